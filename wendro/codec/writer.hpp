#pragma once
// The compact JSON writer every record writer appends to: no white space,
// strings escaped (quotation mark, backslash, control characters; the solidus
// and non-ASCII text as they are), integers in plain decimal, floats in the one
// number form of msg::float_text, non-finite floats as null.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "wendro/codec/json_value.hpp"

namespace wendro::codec {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void raw(char c) { out_.push_back(c); }
  void raw(std::string_view text) { out_.append(text); }
  // `"key":` for a key that needs no escaping (the keys of field tables).
  void key(std::string_view plain_key) {
    out_.push_back('"');
    out_.append(plain_key);
    out_.append("\":", 2);
  }

  // A JSON string. Bytes that are not valid UTF-8 are written as U+FFFD, so
  // that whatever is written reads back.
  void string(std::string_view text);
  void u64(std::uint64_t value);
  void i64(std::int64_t value);
  void f64(double value);  // null when not finite
  void boolean(bool value) { out_.append(value ? "true" : "false"); }
  void null() { out_.append("null"); }
  // A free-shape value; objects in ascending byte order of their keys. Iterative.
  void generic(const JsonValue& value);
  void generic(const nlohmann::json& value);
  // A path as a string; one that is not valid UTF-8 fails the whole write.
  void path(const std::filesystem::path& value);

  // Marks the write as failed; the first message is kept.
  void fail(std::string message);
  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }

  std::string& out() { return out_; }

 private:
  std::string& out_;
  bool failed_ = false;
  std::string error_;
};

}  // namespace wendro::codec
