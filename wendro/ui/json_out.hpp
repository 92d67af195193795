#pragma once
// The compact JSON writer of the pages written field by field (health, rules,
// boards; the view records have field tables in views.cpp): values written in
// the order the code gives them, commas placed by the writer, a number that is
// not finite written as null.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wendro/codec/writer.hpp"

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

 private:
  void separate() {
    if (!first_) w_.raw(',');
    first_ = false;
  }
  codec::Writer w_;
  bool first_ = true;
};

}  // namespace wendro::ui
