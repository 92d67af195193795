#pragma once
// A free-shape JSON value held by a record (tool-call lists, provider items,
// inherited state). The value lives behind a pointer so that record headers
// need only the forward declaration of nlohmann::json.
#include <memory>

#include <nlohmann/json_fwd.hpp>

namespace wendro::codec {

class JsonValue {
 public:
  JsonValue();  // JSON null
  explicit JsonValue(const nlohmann::json& value);
  explicit JsonValue(nlohmann::json&& value);
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue();

  // An empty JSON object.
  static JsonValue empty_object();

  bool is_null() const;
  // The held value; a shared null when nothing is held.
  const nlohmann::json& get() const;
  nlohmann::json& get_mut();

  bool operator==(const JsonValue& other) const;

 private:
  std::unique_ptr<nlohmann::json> value_;
};

}  // namespace wendro::codec
