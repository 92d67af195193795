/*
 * Reads and writes the smaller parts of a session record. Two types have hand-written codecs
 * because their JSON has more than one shape: a pinned item is a string or an object, and a
 * project kind is a bare name or an object with one key. Each of these readers picks the shape
 * first and assigns its result only once the value has been accepted. The remaining types are key
 * lists that say which keys may be missing.
 */
#include "wendro/record/session_records.hpp"

#include <nlohmann/json.hpp>

namespace wendro::record {

// Both default_record_file and the default instance of SessionExposure call this, so a new record
// and one with missing keys start from the same state.
SessionExposure new_generated_behaviour_state() { return SessionExposure{}; }

}  // namespace wendro::record

namespace wendro::codec {

namespace {
constexpr std::string_view kPinItemMismatch = "data did not match any variant of untagged enum PinItemWire";
// The order matters: the reader takes index 0 as Personal and any other match as Team.
constexpr std::array<std::string_view, 2> kProjectKindNames{"Personal", "Team"};
}  // namespace

// A pinned item is read whole first, then taken as a bare string or as the
// object form; any fault of the object form is the one untagged-enum message.
ReadResult<void> Codec<record::PinItemWire>::read(Source& src, record::PinItemWire& out) {
  auto kind = src.peek();
  if (!kind) return read_fail(std::move(kind.error()));
  // A string is settled by peeking and read directly. The reset clears a label or flag that out
  // may still hold.
  if (*kind == Kind::String) {
    out = record::PinItemWire{};
    return Codec<std::string>::read(src, out.text);
  }
  // A parsed object keeps one value per key, so a repeated key can no longer be seen in it. The
  // flag carries that fact out of the parse.
  bool duplicate = false;
  auto value = src.read_generic(&duplicate);
  // Malformed JSON keeps its own error; only well-formed values of the wrong shape get the
  // mismatch message.
  if (!value) return read_fail(std::move(value.error()));
  const nlohmann::json& j = value->get();
  auto mismatch = [] { return read_fail(ReadError{std::string(kPinItemMismatch)}); };
  if (!j.is_object() || duplicate) return mismatch();
  record::PinItemWire item;
  auto text = j.find("text");
  if (text == j.end() || !text->is_string()) return mismatch();
  item.text = text->get<std::string>();
  // A null label counts as no label, but any other non-string is a mismatch. Keys other than the
  // three looked up here are ignored.
  if (auto label = j.find("label"); label != j.end()) {
    if (label->is_string()) {
      item.label = label->get<std::string>();
    } else if (!label->is_null()) {
      return mismatch();
    }
  }
  // Unlike label, null is not accepted here: the key is either absent or a boolean.
  if (auto from = j.find("from_request"); from != j.end()) {
    if (!from->is_boolean()) return mismatch();
    item.from_request = from->get<bool>();
  }
  out = std::move(item);
  return {};
}

void Codec<record::PinItemWire>::write(Writer& w, const record::PinItemWire& value) {
  // The short form is used only when nothing but the text would be lost. Text "a" alone is written
  // as "a"; with from_request set it becomes {"text":"a","from_request":true}. A label that is
  // present but empty still needs the object form.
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
  // False is never written, because an absent key already reads as false.
  if (value.from_request) {
    w.raw(',');
    w.key("from_request");
    w.boolean(true);
  }
  w.raw('}');
}

ReadResult<void> Codec<record::ProjectKind>::read(Source& src, record::ProjectKind& out) {
  std::string scratch;
  // A bare tag is a plain string such as "Personal"; otherwise the tag is the key of an object and
  // its value is still to be read.
  auto tag = src.begin_variant(scratch);
  if (!tag) return read_fail(std::move(tag.error()));
  int index = detail::match_key(kProjectKindNames, tag->name);
  if (index < 0) return read_fail(src.locate(ReadError{msg::unknown_variant(tag->name, kProjectKindNames)}, Closing::None));
  if (index == 0) {
    // {"Personal":null} is accepted as well as "Personal". The null must be consumed and the
    // variant ended, or the reader would be left inside the object.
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
  // Team carries a count, so the bare string "Team" is an error; it must look like
  // {"Team":{"committers":3}}.
  if (tag->bare) return read_fail(ReadError{msg::invalid_type(msg::found_unit_variant, "struct variant")});
  record::TeamKindFields fields;
  if (auto r = Codec<record::TeamKindFields>::read(src, fields); !r) return r;
  // Closes the object around the tag, so out is set only after the whole value proved well formed.
  if (auto r = src.end_variant(); !r) return r;
  out = record::ProjectKind::team(fields.committers);
  return {};
}

void Codec<record::ProjectKind>::write(Writer& w, const record::ProjectKind& value) {
  if (value.kind == record::ProjectKind::Kind::Personal) {
    w.string("Personal");
    return;
  }
  // This text must match what the reader takes: the tag from kProjectKindNames and the key from
  // TeamKindFields.
  w.raw("{\"Team\":{\"committers\":");
  w.u64(value.committers);
  w.raw("}}");
}

}  // namespace wendro::codec

namespace wendro::codec {

template <>
struct Record<record::Usage> {
  using T = record::Usage;
  static constexpr std::string_view display = "Usage";
  // Reasoning tokens, wall time and the blocking flag may be missing; the label, the counts and
  // the cost may not.
  static constexpr auto fields = std::tuple{
      required("label", &T::label),
      required("calls", &T::calls),
      required("input_tokens", &T::input_tokens),
      required("output_tokens", &T::output_tokens),
      defaulted("reasoning_tokens", &T::reasoning_tokens),
      required("cost", &T::cost),
      defaulted("wall_ms", &T::wall_ms),
      defaulted("blocking", &T::blocking),
  };
};

template <>
struct Record<record::LiveUnit> {
  using T = record::LiveUnit;
  static constexpr std::string_view display = "LiveUnit";
  static constexpr auto fields = std::tuple{
      required("rev", &T::rev),
      required("tokens", &T::tokens),
  };
};

template <>
struct Record<record::SavedInject> {
  using T = record::SavedInject;
  static constexpr std::string_view display = "SavedInject";
  static constexpr auto fields = std::tuple{
      defaulted("loaded", &T::loaded),
      defaulted("live", &T::live),
  };
};

template <>
struct Record<record::Block> {
  using T = record::Block;
  static constexpr std::string_view display = "Block";
  // Only the name is required. Absent text and empty lists are left out on writing and return as
  // defaults.
  static constexpr auto fields = std::tuple{
      required("name", &T::name),
      defaulted("text", &T::text).omit_when_none(),
      defaulted("items", &T::items).omit_when_empty(),
      defaulted("standing", &T::standing).omit_when_empty(),
  };
};

template <>
struct Record<record::TeamSession> {
  using T = record::TeamSession;
  static constexpr std::string_view display = "TeamSession";
  static constexpr auto fields = std::tuple{
      required("name", &T::name),
      required("project", &T::project),
  };
};

template <>
struct Record<record::TeamKindFields> {
  using T = record::TeamKindFields;
  static constexpr std::string_view display = "ProjectKind::Team";
  // Replaces the usual struct wording in type errors, since this type stands for the body of a
  // variant.
  static constexpr std::string_view expecting = "struct variant ProjectKind::Team";
  static constexpr auto fields = std::tuple{
      required("committers", &T::committers),
  };
};

template <>
struct Record<record::ArmExposure> {
  using T = record::ArmExposure;
  static constexpr std::string_view display = "ArmExposure";
  static T default_instance() { return {}; }
  static constexpr auto fields = std::tuple{
      defaulted("reached", &T::reached),
      defaulted("pending", &T::pending),
  };
};

template <>
struct Record<record::SessionExposure> {
  using T = record::SessionExposure;
  static constexpr std::string_view display = "SessionExposure";
  static T default_instance() { return record::new_generated_behaviour_state(); }
  static constexpr auto fields = std::tuple{
      defaulted("treatment", &T::treatment),
      defaulted("control", &T::control),
  };
};

template <>
struct Record<record::GuidanceBinding> {
  using T = record::GuidanceBinding;
  static constexpr std::string_view display = "GuidanceBinding";
  static constexpr auto fields = std::tuple{
      required("id", &T::id),
      required("shadow", &T::shadow),
      required("path", &T::path),
  };
};

template <>
struct Record<record::CallHistory> {
  using T = record::CallHistory;
  static constexpr std::string_view display = "CallHistory";
  // A record may lack the whole history, but a history that is present needs both keys.
  static constexpr auto fields = std::tuple{
      required("calls", &T::calls),
      required("servers", &T::servers),
  };
};

}  // namespace wendro::codec

WENDRO_RECORD_CODEC_DEFINE(wendro::record::Usage)
WENDRO_RECORD_CODEC_DEFINE(wendro::record::LiveUnit)
WENDRO_RECORD_CODEC_DEFINE(wendro::record::SavedInject)
WENDRO_RECORD_CODEC_DEFINE(wendro::record::Block)
WENDRO_RECORD_CODEC_DEFINE(wendro::record::TeamSession)
WENDRO_RECORD_CODEC_DEFINE(wendro::record::TeamKindFields)
WENDRO_RECORD_CODEC_DEFINE(wendro::record::ArmExposure)
WENDRO_RECORD_CODEC_DEFINE(wendro::record::SessionExposure)
WENDRO_RECORD_CODEC_DEFINE(wendro::record::GuidanceBinding)
WENDRO_RECORD_CODEC_DEFINE(wendro::record::CallHistory)
