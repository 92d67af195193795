/*
 * Gives a JSON value copy and move semantics over an owning pointer, where an empty pointer stands
 * for null. Construction from a null allocates nothing, copies are deep, and get() answers an
 * empty holder with one shared static null, so an empty holder and one that holds a JSON null
 * compare equal.
 */
#include "wendro/codec/json_value.hpp"

#include <nlohmann/json.hpp>

namespace wendro::codec {

namespace {
const nlohmann::json& shared_null() {
  static const nlohmann::json null_value;
  return null_value;
}
}  // namespace

JsonValue::JsonValue() = default;
JsonValue::JsonValue(const nlohmann::json& value) {
  if (!value.is_null()) value_ = std::make_unique<nlohmann::json>(value);
}
JsonValue::JsonValue(nlohmann::json&& value) {
  if (!value.is_null()) value_ = std::make_unique<nlohmann::json>(std::move(value));
}
JsonValue::JsonValue(const JsonValue& other)
    : value_(other.value_ ? std::make_unique<nlohmann::json>(*other.value_) : nullptr) {}
// The source is left with an empty pointer and so reads as null.
JsonValue::JsonValue(JsonValue&& other) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) value_ = other.value_ ? std::make_unique<nlohmann::json>(*other.value_) : nullptr;
  return *this;
}
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept = default;
JsonValue::~JsonValue() = default;

JsonValue JsonValue::empty_object() { return JsonValue(nlohmann::json::object()); }

bool JsonValue::is_null() const { return !value_ || value_->is_null(); }
const nlohmann::json& JsonValue::get() const { return value_ ? *value_ : shared_null(); }
// Allocates a null for the caller to fill when nothing is held, which is why is_null() has to look
// at the value as well as the pointer.
nlohmann::json& JsonValue::get_mut() {
  if (!value_) value_ = std::make_unique<nlohmann::json>();
  return *value_;
}
bool JsonValue::operator==(const JsonValue& other) const { return get() == other.get(); }

}  // namespace wendro::codec
