#pragma once
// The answer to one hook event: what the agent's plugin is to add, show, deny
// or do. Handlers fill it; the event path folds in the event's answer items,
// then writes it as the JSON-RPC result.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "wendro/codec/codec.hpp"
#include "wendro/record/accounting.hpp"
#include "wendro/record/plan_action.hpp"
#include "wendro/record/session_records.hpp"

namespace wendro::hooks {

struct DenyCall {
  std::string call_id;
  std::string reason;
  bool operator==(const DenyCall&) const = default;
};

struct LiftCall {
  std::string call_id;
  std::vector<std::string> rules;
  bool operator==(const LiftCall&) const = default;
};

struct ReplaceResult {
  std::string call_id;
  std::string text;
  bool keep_original = false;
  bool operator==(const ReplaceResult&) const = default;
};

struct AnswerRow {
  std::string label;
  std::string value;
  bool operator==(const AnswerRow&) const = default;
};

// The view of a command's output.
enum class ViewRowKind { section, pair, line, blank, text };
enum class SpanTone { muted, strong, accent, good, warn, highlight, plain };
enum class ViewStatus { error, ok };

struct ViewSpan {
  std::string text;
  SpanTone tone = SpanTone::plain;  // plain is written without a tone
  bool operator==(const ViewSpan&) const = default;
};

struct ViewRow {
  ViewRowKind kind = ViewRowKind::line;
  std::optional<std::string> key;
  std::vector<ViewSpan> spans;
  bool operator==(const ViewRow&) const = default;
};

struct AnswerViewBody {
  std::optional<std::string> title;
  std::optional<std::string> subtitle;
  std::vector<ViewRow> rows;
  ViewStatus status = ViewStatus::ok;
  std::optional<std::string> summary;
  bool operator==(const AnswerViewBody&) const = default;
};

struct AnswerView {
  std::optional<std::string> text;
  std::optional<codec::JsonValue> data;
  std::optional<AnswerViewBody> view;
  bool operator==(const AnswerView&) const = default;
};

// The answer to one judge question.
struct Judgement {
  enum class Kind { yes_no, choice };
  Kind kind = Kind::yes_no;
  double yes = 0;                             // yes_no: the probability of yes; not finite → null
  std::string choice;                         // choice
  std::map<std::string, double> probabilities;  // choice; not finite → null
  bool operator==(const Judgement&) const = default;
};

struct SkillDir {
  std::string id;
  std::string path;
  std::string mode;
  bool operator==(const SkillDir&) const = default;
};

struct SkillRegistration {
  std::optional<std::string> rules;
  std::vector<SkillDir> skill_dirs;
  bool operator==(const SkillRegistration&) const = default;
};

// The usage report: model usage per supervisor mechanic and in total.
// The figures go out with the report's own names (`api_ms` for the API time).
struct MechanicReport : record::UsageFigures {
  std::vector<std::string> reported_findings;
  std::uint64_t chat_calls = 0;
  std::uint64_t decision_calls = 0;
  std::uint64_t wall_blocking_ms = 0;
  std::uint64_t wall_background_ms = 0;
  record::OutcomeCounts outcome;
  bool operator==(const MechanicReport&) const = default;
};

struct AnswerTotals : record::UsageFigures {
  std::uint64_t chat_calls = 0;
  std::uint64_t decision_calls = 0;
  std::uint64_t wall_blocking_ms = 0;
  std::optional<std::uint64_t> wall_background_ms;
  bool operator==(const AnswerTotals&) const = default;
};

struct AnswerReport {
  std::map<std::string, MechanicReport> mechanics;  // by mechanic name
  AnswerTotals totals;
  bool operator==(const AnswerReport&) const = default;
};

struct HookAnswer {
  std::vector<record::Block> context;
  std::vector<record::Block> pin;
  std::vector<record::Usage> usage;
  std::optional<AnswerReport> report;
  std::vector<std::string> notice;
  std::optional<SkillRegistration> register_;
  bool history = false;
  std::vector<std::string> read;
  std::optional<record::PlanAction> plan;
  std::optional<std::string> replace_prompt;
  std::optional<std::string> block;
  std::vector<DenyCall> deny;
  std::vector<LiftCall> lift;
  std::vector<ReplaceResult> replace;
  std::vector<std::string> note;
  std::vector<std::string> result_note;
  std::optional<std::string> stop;
  std::optional<std::string> continue_;
  std::optional<codec::JsonValue> inherit;
  std::optional<AnswerView> output;
  std::vector<AnswerRow> rows;
  std::optional<bool> verified;
  std::map<std::string, Judgement> judgements;
  std::optional<std::string> compaction_instructions;
  bool operator==(const HookAnswer&) const = default;

  bool empty() const { return *this == HookAnswer{}; }
};

// The answer written as the JSON-RPC result, once, straight to text: compact,
// the members of every object in ascending byte order of their keys; an
// empty answer is {}.
std::string answer_result(const HookAnswer& answer);

// The answer as compact text with its members in declaration order, for the
// debug log; nothing for an empty answer.
std::optional<std::string> answer_text(const HookAnswer& answer);

// The top-level keys of a written result, in its order, without `usage` and
// `report`; none when the result is not an object.
std::vector<std::string> answer_member_names(std::string_view result);

}  // namespace wendro::hooks
