/*
 * Turns a finished model call into its records. An answered call passes through the usage bank,
 * the activity log, the event's collector and the session's pending cost, in that order; a failed
 * one reaches only the activity log. Both paths read the current collector context to learn
 * whether the agent waits and which tools were involved, and both build their row with the same
 * helper.
 */
#include "wendro/accounting/recording.hpp"

#include <chrono>

#include "wendro/accounting/accounting.hpp"
#include "wendro/accounting/activity_rows.hpp"
#include "wendro/session/context.hpp"
#include "wendro/session/live_table.hpp"

namespace wendro::accounting {

namespace {

// The event's collector doubles as the call collector: its texts are the
// tool names, its first flag says whether the agent waits.
bool collector_blocking(const std::shared_ptr<session::CollectorContext>& collector) {
  return collector && collector->blocking;
}

CallRecord call_row(std::string_view label, std::optional<std::string_view> model, const record::Usage& usage,
                    const std::shared_ptr<session::CollectorContext>& collector) {
  CallRecord row;
  // The time is taken when the call is recorded, after it ended, so the call began roughly `ms`
  // before it.
  row.at = std::chrono::system_clock::now();
  row.session = accounting_key();
  row.label = std::string(label);
  // Without a model name the row's field keeps its default, so no empty name is written.
  if (model) row.model = std::string(*model);
  row.input_tokens = usage.input_tokens;
  row.output_tokens = usage.output_tokens;
  row.reasoning_tokens = usage.reasoning_tokens;
  row.cost = usage.cost;
  row.ms = usage.wall_ms;
  row.blocking = usage.blocking;
  if (collector) row.tools = collector->tools;
  return row;
}

}  // namespace

MechanicUsage call_usage_entry(const record::UsageFigures& call) {
  MechanicUsage entry;
  entry.calls = 1;
  // Assigns only the base part, the figures, and leaves the entry's other members as they are.
  static_cast<record::UsageFigures&>(entry) = call;
  return entry;
}

record::Usage record_model_call(CallPurpose purpose, std::string_view label, std::optional<std::string_view> model,
                                const record::UsageFigures& call) {
  book_mechanic_usage(purpose, call_usage_entry(call));
  // Plan calls are counted a second time, as an outcome of the plan mechanic, besides the usage
  // booked above.
  if (purpose == CallPurpose::plan) count_mechanic_outcome(Mechanic::plan, MechanicOutcome::plan_calls, 1);

  auto collector = session::current_collector_context();
  record::Usage usage;
  usage.label = std::string(label);
  usage.calls = 1;
  usage.input_tokens = call.input_tokens;
  usage.output_tokens = call.output_tokens;
  usage.reasoning_tokens = call.reasoning_tokens;
  usage.cost = call.cost;
  usage.wall_ms = call.api_time_ms;
  usage.blocking = collector_blocking(collector);

  if (activity_log_ready()) write_activity_row(call_row(label, model, usage, collector));
  // Independent of the activity log: the answer's usage block gets the call even when no row can
  // be written.
  if (collector && collector->answer) {
    session::AnswerParts parts;
    parts.usage.push_back(usage);
    collector->answer->add(std::move(parts));
  }
  // Work that has a detached bank adds no pending cost here, and neither does a call that cost
  // nothing.
  if (!task_detached_bank() && call.cost > 0) add_pending_cost(call.cost);
  return usage;
}

void log_model_call(std::string_view label, std::optional<std::string_view> model, std::uint64_t ms,
                    FailureKind kind, std::optional<std::string> cause) {
  if (!activity_log_ready()) return;
  // The call ended because its owner dropped the work, not because it failed.
  if (kind == FailureKind::cancelled && task_dropped()) return;
  auto collector = session::current_collector_context();
  record::Usage usage;
  usage.label = std::string(label);
  usage.calls = 1;
  // Only the time is known for a failed call, so its token counts and cost keep their defaults.
  usage.wall_ms = ms;
  usage.blocking = collector_blocking(collector);
  CallRecord row = call_row(label, model, usage, collector);
  row.failed = true;
  row.failure = kind;
  row.cause = std::move(cause);
  write_activity_row(std::move(row));
}

void log_asker_model_call(DecisionAsker asker, std::string_view model, std::uint64_t ms, FailureKind kind,
                          std::optional<std::string> cause) {
  log_model_call(mechanic_purpose_name(asker_mechanic(asker)), model, ms, kind, std::move(cause));
}

}  // namespace wendro::accounting
