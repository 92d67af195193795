// The own members of subagent.start, subagent.end, command and judge.
#include "wendro/hooks/event_codec.hpp"

namespace wendro::codec {

namespace {

using hooks::Question;

// The tag of a question: its name, or its index 0 or 1.
ReadResult<Question::Kind> read_question_tag(const nlohmann::json& tag) {
  // The order here is the numbering: an index into this list is cast straight to Question::Kind,
  // so a new or moved name must keep the same place as its enumerator.
  static constexpr std::array<std::string_view, 2> tags{"yes_no", "choice"};
  if (tag.is_string()) {
    const auto& name = tag.get_ref<const std::string&>();
    int index = detail::match_key(tags, name);
    if (index < 0) return read_fail(msg::unknown_variant(name, tags));
    return static_cast<Question::Kind>(index);
  }
  // A non-negative integer counts as an index even when the JSON value holds it as signed. So 1
  // gives the second tag and 2 fails the range check below, while a negative or fractional number
  // falls through to the last error.
  if (tag.is_number_unsigned() || (tag.is_number_integer() && tag.get<std::int64_t>() >= 0)) {
    auto index = tag.get<std::uint64_t>();
    if (index >= tags.size()) {
      return read_fail(msg::invalid_value(msg::found_unsigned(index), "variant index 0 <= i < 2"));
    }
    return static_cast<Question::Kind>(index);
  }
  return read_fail(hooks::reading::found_text(tag, "variant identifier"));
}

// The counts are the elements that follow the tag, not the length of the whole array, and must
// agree with `wanted` in the array form of the reader.
std::string variant_expecting(Question::Kind kind) {
  return kind == Question::Kind::YesNo ? msg::with_elements("struct variant Question::YesNo", 1)
                                       : msg::with_elements("struct variant Question::Choice", 2);
}

}  // namespace

// Accepts an object with a "type" member or an array that starts with the tag. The whole value is
// read into memory first because an object may give "type" after the members whose meaning depends
// on it.
ReadResult<void> Codec<hooks::Question>::read(Source& src, hooks::Question& out) {
  auto kind = src.peek();
  if (!kind) return read_fail(std::move(kind.error()));
  if (*kind != Kind::Object && *kind != Kind::Array) return read_fail(src.invalid_type(expecting));
  auto held = src.read_generic();
  if (!held) return read_fail(std::move(held.error()));
  const nlohmann::json& value = held->get();
  // Starts from an empty question so that nothing from an earlier use of `out` survives. A later
  // failure can still leave it partly filled.
  out = hooks::Question{};

  if (value.is_array()) {
    if (value.empty()) return read_fail(msg::missing_field("type"));
    auto tag = read_question_tag(value[0]);
    if (!tag) return read_fail(std::move(tag.error()));
    out.kind = *tag;
    // The tag is not counted: a choice array such as ["choice", text, options] has size 3, so
    // `given` is 2 and equals `wanted`. Once this check has passed, value[1] and value[2] exist
    // for the kinds that read them.
    std::size_t wanted = out.kind == Question::Kind::YesNo ? 1 : 2;
    std::size_t given = value.size() - 1;
    if (given != wanted) return read_fail(msg::invalid_length(given, variant_expecting(out.kind)));
    if (auto r = hooks::reading::read_from(value[1], out.text); !r) return r;
    if (out.kind == Question::Kind::Choice) return hooks::reading::read_from(value[2], out.options);
    return {};
  }

  auto type = value.find("type");
  if (type == value.end()) return read_fail(msg::missing_field("type"));
  auto tag = read_question_tag(*type);
  if (!tag) return read_fail(std::move(tag.error()));
  out.kind = *tag;
  bool choice = out.kind == Question::Kind::Choice;
  // These flags record presence, since an empty text or an empty list of options is not the same
  // as a missing member.
  bool has_text = false;
  bool has_options = false;
  // Other keys are skipped without an error. That includes "options" on a yes_no question, whose
  // value is not even checked for its type.
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.key() == "text") {
      if (auto r = hooks::reading::read_from(it.value(), out.text); !r) return r;
      has_text = true;
    } else if (choice && it.key() == "options") {
      if (auto r = hooks::reading::read_from(it.value(), out.options); !r) return r;
      has_options = true;
    }
  }
  // When a choice lacks both members, "text" is the one reported.
  if (!has_text) return read_fail(msg::missing_field("text"));
  if (choice && !has_options) return read_fail(msg::missing_field("options"));
  return {};
}

}  // namespace wendro::codec

namespace wendro::hooks::reading {

// Explicit instantiations place the code of the template in this translation unit for these
// parameter types.
template codec::ReadResult<void> read_own<SubagentStartParams>(const nlohmann::json&, EventPayload&);
template codec::ReadResult<void> read_own<SubagentEndParams>(const nlohmann::json&, EventPayload&);
template codec::ReadResult<void> read_own<CommandParams>(const nlohmann::json&, EventPayload&);
template codec::ReadResult<void> read_own<JudgeParams>(const nlohmann::json&, EventPayload&);

}  // namespace wendro::hooks::reading
