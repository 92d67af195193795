#pragma once
// The supervisor's accounting of its own model calls, by call kind and by
// decision asker, with outcome counts by name.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/codec/codec.hpp"
#include "wendro/codec/json_value.hpp"

namespace wendro::record {

// A cost in US dollars. One that is not finite is written as null, and null
// reads back as not-a-number, so a record always reads what its writer wrote.
struct Cost {
  double value = 0.0;
  Cost() = default;
  Cost(double v) : value(v) {}            // NOLINT: stands for the number
  operator double() const { return value; }  // NOLINT
  Cost& operator+=(double more) {
    value += more;
    return *this;
  }
};

enum class CallKind {
  recall, gate, resolve, plan, distill, condense, authorize, evaluate, retention, evolution,
  pellomar, compression, advise
};

enum class DecisionAsker {
  recall, skills, authorizer, condense, compression, distill, plan, gate, capabilities, evolution,
  advise, taps, widening
};

enum class MechanicOutcome {
  runs, pass, fail, stall, refuted_gaps, readback, format_repair, quote_repair, reported, checked,
  blocked, cached, unavailable, skipped_judge, skipped_screen, reads_restricted, reads_unasked,
  condensed, saved_tokens, items, used, lessons, experiences, orientation, plan_calls, started,
  advanced, revised, finished, with_open_task, without_open_task, skips, applied,
  decision_unavailable, replaced, consolidated, archived, advised, advice_skipped, advice_control,
  sent_back, fixed, resent_avoided, hedged, none_proposed, rejected, not_verbatim, no_evidence,
  refused_read, refused_scope, refused_lasting, refused_reusable, restated, user_wide, kept_scoped,
  scope_undecided, check_pass, check_gaps, check_unsettled, check_indeterminate, dropped_findings
};

// Maps keyed by an enumeration are held in its declaration order.
using OutcomeCounts = std::map<MechanicOutcome, std::uint64_t>;

// The figures of model usage that add up wherever usage is summed: one
// call's, a mechanic's in the books, a mechanic's and the total in the usage
// report. Each record that carries them keeps its own key names.
struct UsageFigures {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t reasoning_tokens = 0;
  std::uint64_t api_time_ms = 0;
  Cost cost;
  UsageFigures& operator+=(const UsageFigures& other);
  bool operator==(const UsageFigures&) const = default;
};

struct MechanicUsage : UsageFigures {
  std::vector<std::string> reported_findings;
  OutcomeCounts outcome;
  std::uint64_t calls = 0;
  std::uint64_t blocking_wall_time_ms = 0;
  std::uint64_t background_wall_time_ms = 0;
  bool operator==(const MechanicUsage&) const = default;
};

struct TurnTime {
  std::uint64_t completed = 0;
  std::uint64_t total_time_ms = 0;
  std::uint64_t main_api_time_ms = 0;
  std::uint64_t blocking_supervisor_time_ms = 0;
  bool operator==(const TurnTime&) const = default;
};

struct SupervisorAccounting {
  std::optional<std::uint64_t> background_wall_time_ms;
  TurnTime turn_time;
  std::set<std::string> background_runs;
  std::map<CallKind, MechanicUsage> kinds;
  std::map<DecisionAsker, MechanicUsage> seams;
  std::uint64_t blocking_wall_time_ms = 0;
  bool operator==(const SupervisorAccounting&) const = default;

  // The accounting a new session record starts with: background time present
  // as 0, everything else empty.
  static SupervisorAccounting fresh();
};

// Sets one outcome's count: inserts it or replaces the count already there.
void set_outcome_count(OutcomeCounts& counts, MechanicOutcome outcome, std::uint64_t count);

// The counts as a generic JSON object, one member per outcome name; written
// like any generic value, so its members come in name order.
codec::JsonValue serialize_outcome_counts(const OutcomeCounts& counts);

}  // namespace wendro::record

namespace wendro::codec {

template <>
struct Enum<record::CallKind> {
  static constexpr std::array<std::string_view, 13> names{
      "recall",   "gate",      "resolve",  "plan",        "distill", "condense", "authorize",
      "evaluate", "retention", "evolution", "pellomar", "compression", "advise"};
};

template <>
struct Enum<record::DecisionAsker> {
  static constexpr std::array<std::string_view, 13> names{
      "recall", "skills",       "authorizer", "condense", "compression", "distill", "plan",
      "gate",   "capabilities", "evolution",  "advise",   "taps",        "widening"};
};

template <>
struct Enum<record::MechanicOutcome> {
  static constexpr std::array<std::string_view, 61> names{
      "runs",           "pass",           "fail",           "stall",
      "refuted_gaps",   "readback",       "format_repair",  "quote_repair",
      "reported",       "checked",        "blocked",        "cached",
      "unavailable",    "skipped_judge",  "skipped_screen", "reads_restricted",
      "reads_unasked",  "condensed",      "saved_tokens",   "items",
      "used",           "lessons",        "experiences",    "orientation",
      "plan_calls",     "started",        "advanced",       "revised",
      "finished",       "with_open_task", "without_open_task", "skips",
      "applied",        "decision_unavailable", "replaced", "consolidated",
      "archived",       "advised",        "advice_skipped", "advice_control",
      "sent_back",      "fixed",          "resent_avoided", "hedged",
      "none_proposed",  "rejected",       "not_verbatim",   "no_evidence",
      "refused_read",   "refused_scope",  "refused_lasting", "refused_reusable",
      "restated",       "user_wide",      "kept_scoped",    "scope_undecided",
      "check_pass",     "check_gaps",     "check_unsettled", "check_indeterminate",
      "dropped_findings"};
};

template <>
struct Codec<record::Cost> {
  static constexpr std::string_view expecting = msg::expect_f64;
  static ReadResult<void> read(Source& src, record::Cost& out);
  static void write(Writer& w, const record::Cost& value) { w.f64(value.value); }
};

}  // namespace wendro::codec

WENDRO_RECORD_CODEC(wendro::record::MechanicUsage);
WENDRO_RECORD_CODEC(wendro::record::SupervisorAccounting);
