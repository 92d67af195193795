/*
 * Turns a session's accounting into one row per mechanic plus totals, and attaches it to an answer
 * only when it changed. Main-model calls and decision calls are booked into the same map by
 * mechanic name, the authorization counters join the "authorize" row, and rows without usage are
 * dropped before the totals are summed. The result is compared with the session's last_report,
 * which is replaced whenever a report is sent, so a caller that discards the answer loses that
 * update until the figures change again.
 */
#include "wendro/server/usage_report.hpp"

#include "wendro/accounting/mechanics.hpp"

namespace wendro::server {

namespace {

using record::MechanicOutcome;

// The mechanic an accounting entry is booked to: a main-model call kind by
// its purpose (none for the decision model's own kind, whose calls count
// under the asking mechanic), a decision asker by its mechanic.
std::optional<std::string_view> mechanic_of(record::CallKind kind) {
  if (auto mechanic = accounting::purpose_mechanic(kind)) return accounting::mechanic_purpose_name(*mechanic);
  return std::nullopt;
}

std::string_view mechanic_of(record::DecisionAsker asker) {
  return accounting::mechanic_purpose_name(accounting::seam_mechanic(asker));
}

// Adds one accounting entry to a row, which may already hold others of the same mechanic. Calls go
// to the chat or the decision count; findings are replaced, not joined, so the last entry that has
// some wins.
void book(hooks::MechanicReport& into, const record::MechanicUsage& usage, bool decision) {
  (decision ? into.decision_calls : into.chat_calls) += usage.calls;
  // The cast picks the addition of the shared usage figures alone; calls, wall times and outcomes
  // are booked separately.
  static_cast<record::UsageFigures&>(into) += usage;
  into.wall_blocking_ms += usage.blocking_wall_time_ms;
  into.wall_background_ms += usage.background_wall_time_ms;
  for (const auto& [outcome, count] : usage.outcome) into.outcome[outcome] += count;
  if (!usage.reported_findings.empty()) into.reported_findings = usage.reported_findings;
}

bool has_usage(const hooks::MechanicReport& m) {
  if (!m.reported_findings.empty()) return true;
  if (m.chat_calls || m.decision_calls || m.wall_blocking_ms || m.wall_background_ms || m.api_time_ms || m.input_tokens ||
      m.output_tokens || m.reasoning_tokens)
    return true;
  // A cost that is not a number fails this test, so it does not make a row count as used by
  // itself.
  if (m.cost.value > 0.0) return true;
  for (const auto& [outcome, count] : m.outcome)
    if (count != 0) return true;
  return false;
}

// Costs compare as numbers; two costs that are not numbers count as equal,
// so a damaged figure does not resend the report on every event.
bool same_cost(double a, double b) { return a == b || (a != a && b != b); }

bool same_report(const hooks::AnswerReport& a, const hooks::AnswerReport& b) {
  if (a.mechanics.size() != b.mechanics.size()) return false;
  // Rows are paired by position; the size check above is what keeps `ib` from running past its
  // end.
  for (auto ia = a.mechanics.begin(), ib = b.mechanics.begin(); ia != a.mechanics.end(); ++ia, ++ib) {
    hooks::MechanicReport left = ia->second, right = ib->second;
    if (ia->first != ib->first || !same_cost(left.cost, right.cost)) return false;
    // The costs are already compared, so they are zeroed in the copies: a cost that is not a
    // number would make the whole-row comparison fail even against itself.
    left.cost = right.cost = 0.0;
    if (!(left == right)) return false;
  }
  hooks::AnswerTotals left = a.totals, right = b.totals;
  if (!same_cost(left.cost, right.cost)) return false;
  left.cost = right.cost = 0.0;
  return left == right;
}

}  // namespace

hooks::AnswerReport build_usage_report(const session::LiveSession& state) {
  const auto& accounting = state.data.info.supervisor_accounting;
  std::map<std::string, hooks::MechanicReport> mechanics;
  for (const auto& [kind, usage] : accounting.kinds) {
    if (auto name = mechanic_of(kind)) book(mechanics[std::string(*name)], usage, false);
  }
  for (const auto& [asker, usage] : accounting.seams) book(mechanics[std::string(mechanic_of(asker))], usage, true);

  const auto& authorization = state.data.info.authorization;
  // Creates the row when no call was booked to it, so that the counters have a place; if they are
  // all zero too, the filter below drops it.
  auto& authorize = mechanics["authorize"];
  const std::pair<MechanicOutcome, std::uint64_t> counters[] = {{MechanicOutcome::checked, authorization.checked},
                                                                {MechanicOutcome::blocked, authorization.blocked},
                                                                {MechanicOutcome::cached, authorization.cached},
                                                                {MechanicOutcome::unavailable, authorization.unavailable}};
  // Zero counters are passed over: with 5 checked, 1 blocked and the others 0, only two outcomes
  // are set.
  for (const auto& [outcome, count] : counters)
    if (count != 0) record::set_outcome_count(authorize.outcome, outcome, count);

  hooks::AnswerReport report;
  for (auto& [name, usage] : mechanics) {
    if (!has_usage(usage)) continue;
    auto& totals = report.totals;
    totals.chat_calls += usage.chat_calls;
    totals.decision_calls += usage.decision_calls;
    // The totals must be taken before the row is moved into the report below.
    static_cast<record::UsageFigures&>(totals) += usage;
    report.mechanics.emplace(name, std::move(usage));
  }
  // Wall times come from the session's own figures instead of the rows, so they need not equal the
  // sum of the rows.
  report.totals.wall_blocking_ms = accounting.blocking_wall_time_ms;
  report.totals.wall_background_ms = accounting.background_wall_time_ms;
  return report;
}

void attach_usage_report(session::LiveSession& state, hooks::HookAnswer& answer) {
  hooks::AnswerReport report = build_usage_report(state);
  // With no usage at first, nothing is sent or remembered. A first chat call then sends a report,
  // the same figures on the next event send none, and any later difference does, even a report
  // that became empty.
  const bool send = state.last_report ? !same_report(*state.last_report, report) : !report.mechanics.empty();
  if (!send) return;
  // Stores a copy, since the original is moved into the answer next.
  state.last_report = std::make_shared<const hooks::AnswerReport>(report);
  answer.report = std::move(report);
}

}  // namespace wendro::server
