#include "wendro/record/session_records.hpp"

#include <nlohmann/json.hpp>

namespace wendro::record {

SessionExposure new_generated_behaviour_state() { return SessionExposure{}; }

}  // namespace wendro::record

namespace wendro::codec {

namespace {
constexpr std::string_view kPinItemMismatch = "data did not match any variant of untagged enum PinItemWire";
constexpr std::array<std::string_view, 2> kProjectKindNames{"Personal", "Team"};
}  // namespace

// A pinned item is read whole first, then taken as a bare string or as the
// object form; any fault of the object form is the one untagged-enum message.
ReadResult<void> Codec<record::PinItemWire>::read(Source& src, record::PinItemWire& out) {
  auto kind = src.peek();
  if (!kind) return read_fail(std::move(kind.error()));
  if (*kind == Kind::String) {
    out = record::PinItemWire{};
    return Codec<std::string>::read(src, out.text);
  }
  bool duplicate = false;
  auto value = src.read_generic(&duplicate);
  if (!value) return read_fail(std::move(value.error()));
  const nlohmann::json& j = value->get();
  auto mismatch = [] { return read_fail(ReadError{std::string(kPinItemMismatch)}); };
  if (!j.is_object() || duplicate) return mismatch();
  record::PinItemWire item;
  auto text = j.find("text");
  if (text == j.end() || !text->is_string()) return mismatch();
  item.text = text->get<std::string>();
  if (auto label = j.find("label"); label != j.end()) {
    if (label->is_string()) {
      item.label = label->get<std::string>();
    } else if (!label->is_null()) {
      return mismatch();
    }
  }
  if (auto from = j.find("from_request"); from != j.end()) {
    if (!from->is_boolean()) return mismatch();
    item.from_request = from->get<bool>();
  }
  out = std::move(item);
  return {};
}

void Codec<record::PinItemWire>::write(Writer& w, const record::PinItemWire& value) {
  if (!value.label && !value.from_request) {
    w.string(value.text);
    return;
  }
  w.raw('{');
  w.key("text");
  w.string(value.text);
  if (value.label) {
    w.raw(',');
    w.key("label");
    w.string(*value.label);
  }
  if (value.from_request) {
    w.raw(',');
    w.key("from_request");
    w.boolean(true);
  }
  w.raw('}');
}

ReadResult<void> Codec<record::ProjectKind>::read(Source& src, record::ProjectKind& out) {
  std::string scratch;
  auto tag = src.begin_variant(scratch);
  if (!tag) return read_fail(std::move(tag.error()));
  int index = detail::match_key(kProjectKindNames, tag->name);
  if (index < 0) return read_fail(src.locate(ReadError{msg::unknown_variant(tag->name, kProjectKindNames)}, Closing::None));
  if (index == 0) {
    if (!tag->bare) {
      auto kind = src.peek();
      if (!kind) return read_fail(std::move(kind.error()));
      if (*kind != Kind::Null) return read_fail(src.invalid_type("unit"));
      if (auto r = src.read_null(); !r) return r;
      if (auto r = src.end_variant(); !r) return r;
    }
    out = record::ProjectKind::personal();
    return {};
  }
  if (tag->bare) return read_fail(ReadError{msg::invalid_type(msg::found_unit_variant, "struct variant")});
  record::TeamKindFields fields;
  if (auto r = Codec<record::TeamKindFields>::read(src, fields); !r) return r;
  if (auto r = src.end_variant(); !r) return r;
  out = record::ProjectKind::team(fields.committers);
  return {};
}

void Codec<record::ProjectKind>::write(Writer& w, const record::ProjectKind& value) {
  if (value.kind == record::ProjectKind::Kind::Personal) {
    w.string("Personal");
    return;
  }
  w.raw("{\"Team\":{\"committers\":");
  w.u64(value.committers);
  w.raw("}}");
}

}  // namespace wendro::codec
