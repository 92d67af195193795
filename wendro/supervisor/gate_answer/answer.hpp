#pragma once
// The completion verifier's answer, read from either encoding into one record:
// tag lines (the model's text), or one JSON object shaped by the response
// schema (verdict mode, or a hand-back decision). The readers only read; what
// an answer means for the turn is decided by the verifier run.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace wendro::supervisor::gate_answer {

enum class AnswerStop { none, failed, unverified, malformed };

struct VerdictCondition {
  std::optional<std::uint64_t> n;
  std::string status;
  std::string observation;
  std::string basis;
  std::string sources;
  std::optional<std::vector<std::string>> unchecked;
  bool operator==(const VerdictCondition&) const = default;
};

struct EvidenceShape {
  std::string name;
  std::string found;
  std::string reason;
  std::string settles;
  std::string sources;
  bool operator==(const EvidenceShape&) const = default;
};

struct SourceExcerpts {
  std::string request;
  std::string observation;
  bool operator==(const SourceExcerpts&) const = default;
};

// The gap statement (a gap tag or a `gaps` entry), or the request and
// observation excerpts of an AGENT hand-back outcome.
using GapDetail = std::variant<std::string, SourceExcerpts>;

struct AnswerGap {
  std::string settles;
  std::string sources;
  GapDetail detail;
  bool operator==(const AnswerGap&) const = default;
};

struct VerifierAnswer {
  std::string raw_text;
  AnswerStop stop = AnswerStop::none;
  std::string stop_text;
  std::vector<VerdictCondition> conditions;
  std::vector<EvidenceShape> shapes;
  std::vector<AnswerGap> gaps;
  std::vector<std::uint64_t> readback;
  bool ruled = false;
  bool passed = false;
  bool readback_verdict = false;
};

enum class VerifierMode { verdict, hand_back };

// --- the tag encoding ---

struct TaggedElement {
  std::string_view attributes;  // empty, or beginning with a space
  std::string_view body;        // trimmed
};

std::vector<TaggedElement> find_tagged_elements(std::string_view text, std::string_view tag_name);
std::string tag_attribute_value(std::string_view attributes, std::string_view name);
std::vector<std::string> split_case_list(std::string_view text);

// Reads tag lines; the mode is not consulted. `raw_text` is the text itself.
VerifierAnswer read_tag_answer(std::string_view text);

// --- the JSON encoding ---

std::string json_trimmed_string(const nlohmann::json& value, std::string_view member);
std::vector<nlohmann::json> json_array_field(const nlohmann::json& value, std::string_view member);
std::optional<std::uint64_t> json_sequence_number(const nlohmann::json* value);

// An optional "+" then one or more ASCII digits, nothing else, within 64 bits.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

// Reads a JSON reply of either mode from its text; `raw_text` is the reply
// written compactly with every object's members in ascending byte order of
// their names.
VerifierAnswer read_json_answer(std::string_view reply, VerifierMode mode, std::uint64_t condition_count);

// The hand-back decision under the reply's member "decision", checked and
// mapped onto an answer (all but `raw_text`). `text` is the reply's text,
// where a key given twice in one of the decision's records is refused.
VerifierAnswer read_hand_back_decision(const nlohmann::json& reply, std::string_view text,
                                      std::uint64_t condition_count);

}  // namespace wendro::supervisor::gate_answer
