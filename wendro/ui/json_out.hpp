#pragma once
// The one compact JSON writer of the record pages: values written in the
// order the code gives them (the records' declared order), commas placed by
// the writer, a number that is not finite written as null.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/codec/writer.hpp"
#include "wendro/ui/views.hpp"

namespace wendro::ui {


// A small layer over the codec's writer: comma handling for objects and
// arrays written in declared order.
class JsonOut {
 public:
  explicit JsonOut(std::string& out) : w_(out) {}
  void open_object() {
    separate();
    w_.raw('{');
    first_ = true;
  }
  void close_object() {
    w_.raw('}');
    first_ = false;
  }
  void open_array() {
    separate();
    w_.raw('[');
    first_ = true;
  }
  void close_array() {
    w_.raw(']');
    first_ = false;
  }
  void key(std::string_view k) {
    separate();
    w_.key(k);
    first_ = true;  // the value follows without a comma
  }
  void string(std::string_view s) {
    separate();
    w_.string(s);
  }
  void opt_string(const std::optional<std::string>& s) {
    separate();
    if (s)
      w_.string(*s);
    else
      w_.null();
  }
  void u64(std::uint64_t v) {
    separate();
    w_.u64(v);
  }
  void f64(double v) {
    separate();
    if (std::isfinite(v))
      w_.f64(v);
    else
      w_.null();
  }
  void boolean(bool b) {
    separate();
    w_.boolean(b);
  }
  // A generic value whose objects are written in ascending byte order.
  void generic(const nlohmann::json& value) {
    separate();
    w_.generic(value);
  }
  void null() {
    separate();
    w_.null();
  }
  void strings(const std::vector<std::string>& list) {
    open_array();
    for (const auto& s : list) string(s);
    close_array();
  }
  void person(const std::optional<PersonRef>& p) {
    if (!p) return null();
    open_object();
    key("id");
    string(p->id);
    key("name");
    string(p->name);
    close_object();
  }
  void lesson_ref(const LessonRef& ref) {
    open_object();
    key("id");
    string(ref.id);
    key("title");
    opt_string(ref.title);
    key("scope");
    opt_string(ref.scope);
    close_object();
  }
  void checks(const CheckCounts& c) {
    open_object();
    key("pass");
    u64(c.pass);
    key("gaps");
    u64(c.gaps);
    key("unsettled");
    u64(c.unsettled);
    key("indeterminate");
    u64(c.indeterminate);
    close_object();
  }

 private:
  void separate() {
    if (!first_) w_.raw(',');
    first_ = false;
  }
  codec::Writer w_;
  bool first_ = true;
};

}  // namespace wendro::ui
