/*
 * Books supervisor work under a session and checks what a settlement folds into that session's
 * accounting and cost. A test enters a session scope, records calls, outcomes or intervals, then
 * drains them with `settle` or `settle_at`, which start from fresh books. Pending work is kept by
 * session id outside the test bodies, so the ids come from `fresh_session_id`. Most clock tests
 * pass explicit instants to make the expected milliseconds exact; the one that sleeps checks a
 * lower bound.
 */
#include <gtest/gtest.h>

#include <thread>

#include "tests/wendro/accounting/support.hpp"
#include "wendro/accounting/accounting.hpp"
#include "wendro/accounting/mechanics.hpp"
#include "wendro/accounting/recording.hpp"
#include "wendro/session/context.hpp"

namespace wendro::accounting {
namespace {

using namespace std::chrono_literals;
using test::fresh_session_id;
using test::settle;
using test::settle_at;

TEST(Mechanics, StatusesMapToFailureKinds) {
  // The cases sit on the edges: 500 and 599 are provider errors, while 499 and 600 just outside
  // fall back to the general failure. So does 200, since the function does not treat success
  // apart.
  const std::pair<std::uint16_t, FailureKind> cases[] = {
      {401, FailureKind::auth},          {403, FailureKind::auth},
      {402, FailureKind::out_of_credit}, {408, FailureKind::timeout},
      {413, FailureKind::request_too_large}, {429, FailureKind::rate_limit},
      {500, FailureKind::provider_error}, {599, FailureKind::provider_error},
      {400, FailureKind::failure},       {404, FailureKind::failure},
      {499, FailureKind::failure},       {600, FailureKind::failure},
      {200, FailureKind::failure},
  };
  for (auto [status, kind] : cases) EXPECT_EQ(failure_kind_for_status(status), kind) << status;
}

TEST(Mechanics, NamesAndReading) {
  EXPECT_EQ(read_failure_kind("timeout"), FailureKind::timeout);
  EXPECT_EQ(read_failure_kind("cancelled"), FailureKind::cancelled);
  // Reading is exact: a capital or an extra letter gives the fallback, so `failure` may mean
  // either that name or an unknown one.
  EXPECT_EQ(read_failure_kind("Timeout"), FailureKind::failure);
  EXPECT_EQ(read_failure_kind("timeouts"), FailureKind::failure);
  EXPECT_EQ(read_failure_kind("failure"), FailureKind::failure);

  EXPECT_EQ(mechanic_purpose_name(Mechanic::authorize), "authorize");
  EXPECT_EQ(decision_asker_name(DecisionAsker::authorizer), "authorizer");
  EXPECT_EQ(asker_mechanic(DecisionAsker::authorizer), Mechanic::authorize);
  EXPECT_EQ(mechanic_purpose_name(static_cast<Mechanic>(9)), "pellomar");
  EXPECT_EQ(codec::enum_name(static_cast<CallPurpose>(10)), "pellomar");
  EXPECT_EQ(mechanic_purpose_name(Mechanic::widening), "widening");

  // The report's view: each purpose but `evaluate` feeds its mechanic.
  EXPECT_EQ(purpose_mechanic(CallPurpose::evaluate), std::nullopt);
  EXPECT_EQ(purpose_mechanic(CallPurpose::compression), Mechanic::compression);
  EXPECT_EQ(purpose_mechanic(CallPurpose::authorize), Mechanic::authorize);
}

TEST(Merging, FindingsFollowTheLatestReport) {
  MechanicUsage base;
  base.reported_findings = {"a", "b"};
  MechanicUsage reported_none;
  // A report without findings says that nothing was found, so it clears the older list.
  reported_none.outcome[MechanicOutcome::reported] = 1;
  MechanicUsage silent;
  // Calls without a report say nothing about findings, so {a, b} must survive.
  silent.calls = 1;

  MechanicUsage cleared = base;
  merge_usage(cleared, reported_none);
  EXPECT_TRUE(cleared.reported_findings.empty());
  MechanicUsage kept = base;
  merge_usage(kept, silent);
  EXPECT_EQ(kept.reported_findings, base.reported_findings);
  MechanicUsage replaced = base;
  MechanicUsage newer;
  // A newer list replaces the older one even without a `reported` count: {a, b} merged with {c}
  // gives {c}, not all three.
  newer.reported_findings = {"c"};
  merge_usage(replaced, newer);
  EXPECT_EQ(replaced.reported_findings, std::vector<std::string>{"c"});
}

TEST(Merging, UnmeasuredBackgroundTimeStaysUnmeasured) {
  SupervisorAccounting unmeasured = SupervisorAccounting::fresh();
  // Empty means not measured, which differs from 0. Merging in 500 must not give 500, which would
  // read as a complete measurement; the other fields still merge.
  unmeasured.background_wall_time_ms.reset();
  SupervisorAccounting other = SupervisorAccounting::fresh();
  other.background_wall_time_ms = 500;
  other.turn_time = {1, 2, 3, 4};
  other.background_runs = {"r"};
  merge_accounting(unmeasured, other);
  EXPECT_EQ(unmeasured.background_wall_time_ms, std::nullopt);
  EXPECT_EQ(unmeasured.turn_time, (record::TurnTime{1, 2, 3, 4}));
  EXPECT_EQ(unmeasured.background_runs, std::set<std::string>{"r"});
}

TEST(Booking, UsageAddsUpAndOutcomesGoToTheMechanicsEntry) {
  const std::string id = fresh_session_id("booking");
  session::SessionIdScope scope(id);
  // Two equal bookings must sum: 2 calls, 20 tokens, 0.5 cost, 14 ms.
  for (int i = 0; i < 2; ++i) {
    MechanicUsage usage;
    usage.calls = 1;
    usage.input_tokens = 10;
    usage.cost = 0.25;
    usage.api_time_ms = 7;
    book_mechanic_usage(CallPurpose::gate, usage);
  }
  count_mechanic_outcome(Mechanic::gate, MechanicOutcome::pass, 0);
  // Read back below from `seams` under the asker, not from `kinds`: a mechanic's outcomes do not
  // always live under a call purpose.
  count_mechanic_outcome(Mechanic::skills, MechanicOutcome::used, 3);
  count_mechanic_outcome(Mechanic::condense, MechanicOutcome::saved_tokens, 40);
  // The first count is consolidated, the second archived; the zero must leave no key behind.
  book_retention_counts(0, 2);

  auto settled = settle(id);
  const auto& gate = settled.accounting.kinds.at(CallPurpose::gate);
  EXPECT_EQ(gate.calls, 2u);
  EXPECT_EQ(gate.input_tokens, 20u);
  EXPECT_DOUBLE_EQ(gate.cost, 0.5);
  EXPECT_EQ(gate.api_time_ms, 14u);
  EXPECT_TRUE(gate.outcome.empty());  // a count of 0 creates nothing
  EXPECT_EQ(settled.accounting.seams.at(DecisionAsker::skills).outcome.at(MechanicOutcome::used), 3u);
  EXPECT_FALSE(settled.accounting.kinds.contains(CallPurpose::recall));
  const auto& retention = settled.accounting.kinds.at(CallPurpose::retention).outcome;
  EXPECT_EQ(retention.at(MechanicOutcome::archived), 2u);
  EXPECT_FALSE(retention.contains(MechanicOutcome::consolidated));
  EXPECT_EQ(pick_summary_counters(settled.accounting).saved_tokens, 40u);
  EXPECT_EQ(pick_summary_counters(settled.accounting).blocked, 0u);

  // Nothing booked since: a second settlement changes nothing.
  auto again = test::Settled{settled.accounting, settled.total_cost};
  // Folding into a copy of the first result, rather than into fresh books, would expose anything
  // the first settlement had left pending.
  take_session_accounting(id, again.accounting, again.total_cost);
  EXPECT_EQ(again.accounting, settled.accounting);
  EXPECT_DOUBLE_EQ(again.total_cost, settled.total_cost);
}

// Intervals at chosen instants: [from, to) in milliseconds after t0.
struct Span {
  Mechanic mechanic;
  // Either `kNoAsker` or an asker's `asker_byte`.
  std::uint8_t asker;
  int from;
  int to;
};

// Turns the spans into open and close steps, runs them in time order on this thread and returns
// the settled books. `background` applies to the whole set. Each span needs `from` < `to`; with
// equal ends its close would sort before its open.
SupervisorAccounting run_spans(const std::string& id, const std::vector<Span>& spans, bool background = false) {
  const Instant t0 = std::chrono::steady_clock::now();
  session::SessionIdScope scope(id);
  BackgroundScope kind(background);
  std::vector<std::pair<int, std::function<void()>>> steps;
  // One slot per span, so that the close step finds the interval its open step stored at the same
  // index.
  std::vector<MechanicInterval> open(spans.size());
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const Span s = spans[i];
    steps.emplace_back(s.from * 2, [&, i, s] { open[i] = open_mechanic_interval_at(s.mechanic, s.asker, t0 + std::chrono::milliseconds(s.from)); });
    // Doubled keys order steps at the same instant: a close at 100 gets key 199 and an open at 100
    // gets 200, so touching spans never overlap. `s` is captured by value because it dies with the
    // iteration.
    steps.emplace_back(s.to * 2 - 1, [&, i, s] { open[i].close_at(t0 + std::chrono::milliseconds(s.to)); });
  }
  std::stable_sort(steps.begin(), steps.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& step : steps) step.second();
  // Every span is closed by now, so the late instant adds no time.
  return settle_at(id, t0 + 1h).accounting;
}

TEST(SupervisorClock, OverlappingIntervalsCountOncePerSessionAndMechanic) {
  // [0, 100) and [50, 150) cover 150 ms; adding the durations would give 200.
  auto same = run_spans(fresh_session_id("clock"), {{Mechanic::gate, kNoAsker, 0, 100}, {Mechanic::gate, kNoAsker, 50, 150}});
  EXPECT_EQ(same.blocking_wall_time_ms, 150u);
  EXPECT_EQ(same.kinds.at(CallPurpose::gate).blocking_wall_time_ms, 150u);

  // The session's clock takes the union, 150 ms, while each mechanic keeps its own 100, so the
  // entries may sum to more than the session total.
  auto mixed = run_spans(fresh_session_id("clock"), {{Mechanic::gate, kNoAsker, 0, 100}, {Mechanic::recall, kNoAsker, 50, 150}});
  EXPECT_EQ(mixed.blocking_wall_time_ms, 150u);
  EXPECT_EQ(mixed.kinds.at(CallPurpose::gate).blocking_wall_time_ms, 100u);
  EXPECT_EQ(mixed.kinds.at(CallPurpose::recall).blocking_wall_time_ms, 100u);
  EXPECT_EQ(mixed.background_wall_time_ms, 0u);

  auto background = run_spans(fresh_session_id("clock"), {{Mechanic::distill, kNoAsker, 0, 80}}, true);
  EXPECT_EQ(background.background_wall_time_ms, 80u);
  EXPECT_EQ(background.blocking_wall_time_ms, 0u);
  EXPECT_EQ(background.kinds.at(CallPurpose::distill).background_wall_time_ms, 80u);
}

TEST(SupervisorClock, AskersGetEachQuestionsFullDuration) {
  const auto authorizer = asker_byte(DecisionAsker::authorizer);
  // The mechanic counts the nested question once, for 200 ms. The asker gets both durations in
  // full, 200 + 100 = 300.
  auto nested = run_spans(fresh_session_id("asker"), {{Mechanic::authorize, authorizer, 0, 200},
                                                      {Mechanic::authorize, authorizer, 50, 150}});
  EXPECT_EQ(nested.kinds.at(CallPurpose::authorize).blocking_wall_time_ms, 200u);
  EXPECT_EQ(nested.seams.at(DecisionAsker::authorizer).blocking_wall_time_ms, 300u);

  // A mechanic that books into its asker's own entry is not counted twice.
  auto widening = run_spans(fresh_session_id("asker"), {{Mechanic::widening, asker_byte(DecisionAsker::widening), 0, 100}});
  // Booking through both routes would show 200 here.
  EXPECT_EQ(widening.seams.at(DecisionAsker::widening).blocking_wall_time_ms, 100u);
}

TEST(SupervisorClock, SubMillisecondRemaindersCarryOver) {
  const Instant t0 = std::chrono::steady_clock::now();
  {
    const std::string id = fresh_session_id("remainder");
    session::SessionIdScope scope(id);
    auto alone = open_mechanic_interval_at(Mechanic::gate, kNoAsker, t0);
    alone.close_at(t0 + 600us);
    // 600 us is less than a whole millisecond, and the settlement truncates rather than rounds up.
    EXPECT_EQ(settle_at(id, t0 + 1s).accounting.blocking_wall_time_ms, 0u);
  }
  {
    const std::string id = fresh_session_id("remainder");
    session::SessionIdScope scope(id);
    auto first = open_mechanic_interval_at(Mechanic::gate, kNoAsker, t0);
    auto second = open_mechanic_interval_at(Mechanic::recall, kNoAsker, t0 + 600us);  // settles 0 ms
    second.close_at(t0 + 900us);
    first.close_at(t0 + 1200us);
    // The intervals cover 0 to 1200 us without a gap. The opens and closes cut that into 600, 300
    // and 300 us, each of which alone truncates to 0, so the 1 ms appears only if remainders are
    // kept.
    EXPECT_EQ(settle_at(id, t0 + 1s).accounting.blocking_wall_time_ms, 1u);
  }
}

TEST(SupervisorClock, SettlementBooksOpenIntervalsSoFarAndKeepsTheMeter) {
  const std::string id = fresh_session_id("open");
  const Instant t0 = std::chrono::steady_clock::now();
  session::SessionIdScope scope(id);
  auto interval = open_mechanic_interval_at(Mechanic::plan, kNoAsker, t0);
  // The interval is still open: its first 40 ms are booked and it keeps running.
  EXPECT_EQ(settle_at(id, t0 + 40ms).accounting.blocking_wall_time_ms, 40u);
  interval.close_at(t0 + 100ms);
  auto rest = settle_at(id, t0 + 200ms).accounting;
  // Only the part after the last settlement, 100 - 40 = 60 ms; the time from the close to 200 ms
  // does not count.
  EXPECT_EQ(rest.blocking_wall_time_ms, 60u);
  EXPECT_EQ(rest.kinds.at(CallPurpose::plan).blocking_wall_time_ms, 60u);
}

TEST(SupervisorClock, DroppedGuardBooksItsTime) {
  const std::string id = fresh_session_id("drop");
  {
    session::SessionIdScope scope(id);
    // Never closed explicitly: the end of the block destroys it, before the session scope, and
    // that must book the time.
    auto interval = open_mechanic_interval(Mechanic::gate);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(settle(id).accounting.blocking_wall_time_ms, 20u);
}

TEST(Settlement, DetachedRunsAndPendingCostsFoldOnce) {
  const std::string id = fresh_session_id("settle");
  {
    session::SessionIdScope scope(id);
    record_model_call(CallPurpose::gate, "gate", "m", {.input_tokens = 5, .api_time_ms = 3, .cost = 0.01});
    flush_task_detached_bank();  // not detached: nothing happens
  }
  std::thread detached([&] {
    run_detached(id, [] {
      // Still open at the flush below; it closes when the lambda returns.
      auto interval = open_mechanic_interval(Mechanic::distill);
      record_model_call(CallPurpose::distill, "distill", "m", {.output_tokens = 9, .cost = 0.02});
      flush_task_detached_bank();
    });
  });
  // Both runs must be complete before the settlement looks for them.
  detached.join();

  SupervisorAccounting accounting = SupervisorAccounting::fresh();
  // Preset so that the check below can show that settling leaves the turn times alone.
  accounting.turn_time = {3, 9000, 4000, 500};
  // Starts above zero to show that costs are added: 1.0 + 0.01 + 0.02 = 1.03, compared with a
  // tolerance because the sum is in binary floating point.
  record::Cost total = 1.0;
  take_session_accounting(id, accounting, total);
  EXPECT_NEAR(total, 1.03, 1e-12);
  EXPECT_EQ(accounting.kinds.at(CallPurpose::gate).calls, 1u);
  EXPECT_EQ(accounting.kinds.at(CallPurpose::distill).calls, 1u);
  EXPECT_EQ(accounting.kinds.at(CallPurpose::distill).output_tokens, 9u);
  EXPECT_EQ(accounting.background_runs.size(), 2u);  // the flush after the call, then the runner's end
  EXPECT_EQ(accounting.turn_time, (record::TurnTime{3, 9000, 4000, 500}));

  auto before = accounting;
  // Repeating the settlement on the same books must not add the 0.01 or the 0.02 again.
  take_session_accounting(id, accounting, total);
  EXPECT_EQ(accounting, before);
  EXPECT_NEAR(total, 1.03, 1e-12);
}

TEST(Settlement, ARunAlreadyFoldedAddsNothing) {
  const std::string id = fresh_session_id("folded");
  DetachedBank bank(id);
  bank.accounting.kinds[CallPurpose::distill].cost = 0.5;
  bank.accounting.kinds[CallPurpose::distill].calls = 1;
  std::string run;
  {
    std::lock_guard lock(bank.mutex);
    // Called with the bank's mutex held. It returns the run's name and leaves the bank fresh, as
    // the next check shows.
    run = complete_detached_bank(bank);
  }
  EXPECT_EQ(bank.accounting, SupervisorAccounting::fresh());
  SupervisorAccounting accounting = SupervisorAccounting::fresh();
  // Books that already list the run stand for a settlement that has folded it, so its 0.5 and its
  // call must be skipped.
  accounting.background_runs = {run};
  record::Cost total = 0.0;
  take_session_accounting(id, accounting, total);
  EXPECT_DOUBLE_EQ(total, 0.0);
  EXPECT_FALSE(accounting.kinds.contains(CallPurpose::distill));
}

TEST(Settlement, WorkOutsideAnySessionGoesToNoSession) {
  // No session context and no accounting session: the key none.
  std::thread outside([] {
    record_model_call(CallPurpose::retention, "retention", "m", {.input_tokens = 4, .cost = 0.7});
    count_mechanic_outcome(Mechanic::retention, MechanicOutcome::consolidated, 1);
  });
  outside.join();
  const std::string id = fresh_session_id("nobody");
  auto settled = settle(id);
  EXPECT_FALSE(settled.accounting.kinds.contains(CallPurpose::retention));
  // The unattributed call must not drift into the next session that settles, nor may its 0.7 cost.
  EXPECT_TRUE(settled.accounting.kinds.empty());
  EXPECT_DOUBLE_EQ(settled.total_cost, 0.0);
}

TEST(Settlement, AccountingSessionTakesPrecedenceOverTheContext) {
  const std::string event_session = fresh_session_id("event");
  const std::string context_session = fresh_session_id("context");
  {
    session::SessionIdScope scope(context_session);
    AccountingSessionScope accounting(event_session);
    // Both scopes name a session here. The call is booked to the accounting session alone, so it
    // is not counted twice.
    record_model_call(CallPurpose::resolve, "resolve", "m", {.cost = 0.1});
  }
  EXPECT_EQ(settle(event_session).accounting.kinds.at(CallPurpose::resolve).calls, 1u);
  EXPECT_FALSE(settle(context_session).accounting.kinds.contains(CallPurpose::resolve));
}

}  // namespace
}  // namespace wendro::accounting
