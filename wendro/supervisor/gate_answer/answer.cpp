/*
 * Reads the verifier's reply, as tag lines or as a JSON object, into one `VerifierAnswer`. Reading
 * is lenient: a missing or mistyped part becomes an empty string, an empty list or no number, and
 * judging that is left to the caller. The tag path scans the text once for each kind of element
 * and takes values from the attributes. The JSON path parses once, picks a reader by mode and
 * fills in `raw_text` last. Both paths share the number parser, so they accept the same digits.
 */
#include "wendro/supervisor/gate_answer/answer.hpp"

#include <nlohmann/json.hpp>

#include "wendro/core/tag_markup.hpp"
#include "wendro/core/utf8.hpp"

namespace wendro::supervisor::gate_answer {
namespace {

std::string owned_trimmed(std::string_view text) { return std::string(utf8::trim_space(text)); }

}  // namespace

// Removes at most one plus sign, so "+7" gives 7, while "+", "++7", "-7" and "7a" give nothing.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. At 1844674407370955161 a next digit 5 still fits and
    // gives the 64-bit maximum, while for 6 the bound drops to 1844674407370955160 and the number
    // is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The results are views into `text`, which must outlive them. Elements don't nest: a body runs to
// the first closing tag, even if another opening tag of the same name stands inside it.
std::vector<TaggedElement> find_tagged_elements(std::string_view text, std::string_view tag_name) {
  std::vector<TaggedElement> elements;
  const std::string opening = "<" + std::string(tag_name);
  const std::string closing = "</" + std::string(tag_name) + ">";
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = text.find(opening, pos);
    if (open == std::string_view::npos) break;
    const auto end = tag_markup::find_tag_end(text.substr(open));
    // An opening tag that never ends stops the scan; the elements found so far are kept.
    if (!end) break;
    const std::size_t after_name = open + opening.size();
    const std::size_t gt = open + *end;
    // The search matches a prefix, so looking for "gap" also hits a tag named "gaps". The name
    // must be followed by the tag's end or a space; otherwise the scan resumes behind that tag.
    if (gt != after_name && text[after_name] != ' ') {
      pos = gt + 1;
      continue;
    }
    const std::size_t close = text.find(closing, gt + 1);
    // If no closing tag follows this one, none follows a later one either, so the scan can end.
    if (close == std::string_view::npos) break;
    elements.push_back({text.substr(after_name, gt - after_name), utf8::trim_space(text.substr(gt + 1, close - gt - 1))});
    pos = close + closing.size();
  }
  return elements;
}

// A missing attribute, an unterminated value and an empty value all come back as an empty string.
std::string tag_attribute_value(std::string_view attributes, std::string_view name) {
  const std::string needle = std::string(name) + "=\"";
  const std::size_t at = attributes.find(needle);
  if (at == std::string_view::npos) return {};
  std::string_view rest = attributes.substr(at + needle.size());
  // Cuts at a second attribute of the same name, so the first one wins and the search for its
  // closing quote can't run on into the repeat.
  rest = rest.substr(0, rest.find(needle));
  const auto end = tag_markup::find_attribute_value_end(rest);
  if (!end) return {};
  return owned_trimmed(rest.substr(0, *end));
}

// Blank parts vanish: "a; ;b" gives "a" and "b", and an empty text gives no parts.
std::vector<std::string> split_case_list(std::string_view text) {
  std::vector<std::string> parts;
  while (true) {
    const std::size_t semi = text.find(';');
    const auto part = utf8::trim_space(text.substr(0, semi));
    if (!part.empty()) parts.emplace_back(part);
    if (semi == std::string_view::npos) break;
    text.remove_prefix(semi + 1);
  }
  return parts;
}

VerifierAnswer read_tag_answer(std::string_view text) {
  VerifierAnswer answer;
  answer.raw_text = std::string(text);
  // Only the first stop element counts. Reading goes on after it, so an answer can hold both a
  // stop and conditions.
  const auto stops = find_tagged_elements(text, "unverified");
  if (!stops.empty()) {
    if (stops.front().body.empty()) {
      answer.stop = AnswerStop::malformed;
      answer.stop_text = "unverified stop without a reason";
    } else {
      answer.stop = AnswerStop::unverified;
      answer.stop_text = std::string(stops.front().body);
    }
  }
  for (const auto& e : find_tagged_elements(text, "condition")) {
    VerdictCondition c;
    const std::string n = tag_attribute_value(e.attributes, "n");
    c.n = parse_unsigned_decimal(n);
    c.status = tag_attribute_value(e.attributes, "status");
    c.basis = tag_attribute_value(e.attributes, "basis");
    c.sources = tag_attribute_value(e.attributes, "sources");
    c.observation = std::string(e.body);
    // Tag answers always set this list, if only to an empty one; in the JSON path it can also be
    // absent.
    c.unchecked = split_case_list(tag_attribute_value(e.attributes, "unchecked"));
    answer.conditions.push_back(std::move(c));
  }
  for (const auto& e : find_tagged_elements(text, "shape")) {
    answer.shapes.push_back({tag_attribute_value(e.attributes, "name"), tag_attribute_value(e.attributes, "found"),
                             std::string(e.body), tag_attribute_value(e.attributes, "settles"),
                             tag_attribute_value(e.attributes, "sources")});
  }
  for (const auto& e : find_tagged_elements(text, "gap")) {
    answer.gaps.push_back(
        {tag_attribute_value(e.attributes, "settles"), tag_attribute_value(e.attributes, "sources"), std::string(e.body)});
  }
  // Any verdict tag counts as a ruling, but a pass needs exactly PASS with no space around it.
  // Other verdict text therefore reads as ruled and not passed.
  answer.ruled = text.find("<verdict>") != std::string_view::npos;
  answer.passed = text.find("<verdict>PASS</verdict>") != std::string_view::npos;
  for (const auto& e : find_tagged_elements(text, "readback")) {
    const std::string seq_text = tag_attribute_value(e.attributes, "seq");
    // Accepts "#12" as well as "12"; an entry that is no number is dropped.
    std::string_view seq = seq_text;
    while (seq.starts_with('#')) seq.remove_prefix(1);
    if (const auto n = parse_unsigned_decimal(seq)) answer.readback.push_back(*n);
  }
  return answer;
}

std::string json_trimmed_string(const nlohmann::json& value, std::string_view member) {
  // Also covers a reply that was not valid JSON, which arrives here as null.
  if (!value.is_object()) return {};
  const auto it = value.find(member);
  if (it == value.end() || !it->is_string()) return {};
  return owned_trimmed(it->get_ref<const std::string&>());
}

// Returns copies, so callers can loop over the result without keeping `value` alive for it.
std::vector<nlohmann::json> json_array_field(const nlohmann::json& value, std::string_view member) {
  if (!value.is_object()) return {};
  const auto it = value.find(member);
  if (it == value.end() || !it->is_array()) return {};
  return std::vector<nlohmann::json>(it->begin(), it->end());
}

std::optional<std::uint64_t> json_sequence_number(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  // Must come before the signed test, which is also true for unsigned numbers: a value above the
  // signed maximum would be misread there. Fractions pass neither test and are refused.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const auto n = value->get<std::int64_t>();
    return n >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(n)) : std::nullopt;
  }
  if (!value->is_string()) return std::nullopt;
  std::string_view text = utf8::trim_space(value->get_ref<const std::string&>());
  while (text.starts_with('#')) text.remove_prefix(1);
  return parse_unsigned_decimal(text);
}

namespace {

// The pointer leads into `value` and is valid only as long as that lives. Null means absent, which
// `json_sequence_number` accepts.
const nlohmann::json* json_member(const nlohmann::json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

// No value means the list is missing or malformed; an empty list means that no case was left open.
// One item that is not a string voids the whole list.
std::optional<std::vector<std::string>> json_unchecked_cases(const nlohmann::json& entry) {
  const auto* list = json_member(entry, "unchecked");
  if (list == nullptr || !list->is_array()) return std::nullopt;
  std::vector<std::string> cases;
  for (const auto& item : *list) {
    if (!item.is_string()) return std::nullopt;
    auto text = owned_trimmed(item.get_ref<const std::string&>());
    if (!text.empty()) cases.push_back(std::move(text));
  }
  return cases;
}

VerifierAnswer read_json_verdict(const nlohmann::json& reply) {
  VerifierAnswer answer;
  const std::string verdict = json_trimmed_string(reply, "verdict");
  // The match is exact, so "pass" or a missing verdict leaves all three flags false. READBACK is
  // not a ruling.
  answer.ruled = verdict == "PASS" || verdict == "GAPS";
  answer.passed = verdict == "PASS";
  answer.readback_verdict = verdict == "READBACK";
  for (const auto& e : json_array_field(reply, "conditions")) {
    // The values follow the member order of `VerdictCondition`. Its strings stand side by side, so
    // swapping two would still compile.
    answer.conditions.push_back({json_sequence_number(json_member(e, "n")), json_trimmed_string(e, "status"),
                                 json_trimmed_string(e, "observation"), json_trimmed_string(e, "basis"),
                                 json_trimmed_string(e, "sources"), json_unchecked_cases(e)});
  }
  for (const auto& e : json_array_field(reply, "shapes")) {
    answer.shapes.push_back({json_trimmed_string(e, "name"), json_trimmed_string(e, "found"),
                             json_trimmed_string(e, "reason"), json_trimmed_string(e, "settles"),
                             json_trimmed_string(e, "sources")});
  }
  for (const auto& e : json_array_field(reply, "gaps")) {
    answer.gaps.push_back(
        {json_trimmed_string(e, "settles"), json_trimmed_string(e, "sources"), json_trimmed_string(e, "gap")});
  }
  for (const auto& e : json_array_field(reply, "readback")) {
    if (const auto seq = json_sequence_number(json_member(e, "seq"))) answer.readback.push_back(*seq);
  }
  return answer;
}

}  // namespace

VerifierAnswer read_json_answer(std::string_view text, VerifierMode mode, std::uint64_t condition_count) {
  // Parsing without exceptions marks bad text as discarded. It is turned into null so that the
  // readers find no members and `raw_text` becomes "null".
  nlohmann::json reply = nlohmann::json::parse(text, nullptr, false);
  if (reply.is_discarded()) reply = nullptr;
  // The hand-back reader also needs the original text, because the parsed object no longer shows
  // that a key was given twice.
  VerifierAnswer answer = mode == VerifierMode::hand_back ? read_hand_back_decision(reply, text, condition_count)
                                                          : read_json_verdict(reply);
  // nlohmann::json keeps object members in ascending byte order of their names.
  answer.raw_text = reply.dump();
  return answer;
}

}  // namespace wendro::supervisor::gate_answer
