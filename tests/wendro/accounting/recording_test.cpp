/*
 * Records model calls and outcomes and checks the places they reach: the session's settled books,
 * the activity rows and the usage of the current collector. `RowRecorder` stands in as the row
 * writer and keeps rows for the whole process, so each test uses a fresh session id and reads only
 * the rows of that id. Successful calls reach both books and rows, while failed ones leave at most
 * a row.
 */
#include <gtest/gtest.h>

#include <thread>

#include "tests/wendro/accounting/support.hpp"
#include "wendro/accounting/recording.hpp"
#include "wendro/session/context.hpp"

namespace wendro::accounting {
namespace {

using test::fresh_session_id;
using test::RowRecorder;
using test::settle;

class Recording : public ::testing::Test {
 protected:
  // Runs before each test; the log registration keeps its first value, so repeating it changes
  // nothing.
  void SetUp() override { RowRecorder::enable(); }
};

TEST_F(Recording, PlanCallsAreCountedOnThePlanMechanic) {
  const std::string id = fresh_session_id("plan");
  {
    session::SessionIdScope scope(id);
    record_model_call(CallPurpose::plan, "plan", "main:m", {.input_tokens = 3, .output_tokens = 4, .api_time_ms = 12});
  }
  auto settled = settle(id);
  const auto& plan = settled.accounting.kinds.at(CallPurpose::plan);
  EXPECT_EQ(plan.calls, 1u);
  EXPECT_EQ(plan.api_time_ms, 12u);
  // Recording the call is enough: the outcome is counted without a separate
  // `count_mechanic_outcome`.
  EXPECT_EQ(plan.outcome.at(MechanicOutcome::plan_calls), 1u);
  EXPECT_DOUBLE_EQ(settled.total_cost, 0.0);  // a free call notes no cost
}

TEST_F(Recording, CollectorFlagDecidesBlockingAndReceivesTheUsage) {
  struct Case {
    bool in_collector;
    bool first;
  };
  for (Case c : {Case{true, true}, Case{true, false}, Case{false, false}}) {
    const std::string id = fresh_session_id("collector");
    // Made even for the case that never enters it, to show that its answer then stays empty.
    auto collector = std::make_shared<session::CollectorContext>();
    collector->tools = {"Bash", "Read"};
    collector->blocking = c.first;
    {
      session::SessionIdScope scope(id);
      // Optional, so that the scope is entered only in some cases yet still lasts until the call
      // is recorded.
      std::optional<session::CollectorScope> in;
      if (c.in_collector) in.emplace(collector);
      record_model_call(CallPurpose::gate, "gate", "main:m", {.input_tokens = 2, .api_time_ms = 5, .cost = 0.5});
    }
    auto usage = collector->answer->usage();
    if (c.in_collector) {
      ASSERT_EQ(usage.size(), 1u);
      // The last field follows the collector's blocking flag.
      EXPECT_EQ(usage[0], (record::Usage{"gate", 1, 2, 0, 0, 0.5, 5, c.first}));
    } else {
      EXPECT_TRUE(usage.empty());
    }
    auto rows = RowRecorder::for_session(id);
    ASSERT_EQ(rows.size(), 1u);
    const auto& row = std::get<CallRecord>(rows[0]);
    // Without a collector the call counts as not blocking and its row lists no tools.
    EXPECT_EQ(row.blocking, c.in_collector && c.first);
    const std::vector<std::string> tools = c.in_collector ? std::vector<std::string>{"Bash", "Read"} : std::vector<std::string>{};
    EXPECT_EQ(row.tools, tools);
    EXPECT_FALSE(row.failed);
    EXPECT_EQ(row.model, "main:m");
    EXPECT_DOUBLE_EQ(settle(id).total_cost, 0.5);
  }
}

// A call cancelled because its owner dropped the work did not fail: it leaves
// no row. A cancelled call of work still wanted, and any other failure of
// dropped work, leave theirs.
TEST_F(Recording, ACancelledCallOfDroppedWorkLeavesNoRow) {
  struct Case {
    bool dropped;
    FailureKind kind;
    std::size_t rows;
  };
  for (Case c : {Case{true, FailureKind::cancelled, 0}, Case{false, FailureKind::cancelled, 1},
                 Case{true, FailureKind::timeout, 1}}) {
    const std::string id = fresh_session_id("dropped");
    std::stop_source owner;
    // Requested before the call is logged, so the owner has already dropped the work by then.
    if (c.dropped) owner.request_stop();
    {
      session::SessionIdScope scope(id);
      DropTokenScope work(owner.get_token());
      log_model_call("gate", "main:m", 40, c.kind);
    }
    EXPECT_EQ(RowRecorder::for_session(id).size(), c.rows) << c.dropped;
  }
  // The mark goes with the work's task values to another thread.
  const std::string id = fresh_session_id("dropped-thread");
  std::stop_source owner;
  owner.request_stop();
  {
    session::SessionIdScope scope(id);
    DropTokenScope work(owner.get_token());
    // Captured while the drop scope is active; `Enter` then applies the values on the new thread.
    // Joining in the same statement keeps `values` alive for the thread that refers to it.
    const TaskValues values = TaskValues::capture();
    std::thread([&values] {
      TaskValues::Enter enter(values);
      log_model_call("gate", "main:m", 40, FailureKind::cancelled);
    }).join();
  }
  EXPECT_TRUE(RowRecorder::for_session(id).empty());
}

TEST_F(Recording, FailedCallsLeaveOnlyARow) {
  const std::string id = fresh_session_id("failed");
  {
    session::SessionIdScope scope(id);
    log_asker_model_call(DecisionAsker::authorizer, "reroziva:m", 5000, FailureKind::timeout);
    // This outcome gives the session its `authorize` entry, which is why `at` below finds one with
    // 0 calls: the timed-out call is not counted there.
    count_mechanic_outcome(Mechanic::authorize, MechanicOutcome::decision_unavailable, 1);
  }
  auto rows = RowRecorder::for_session(id);
  ASSERT_EQ(rows.size(), 2u);
  const auto& call = std::get<CallRecord>(rows[0]);
  // The asker's call is labelled with the purpose of its mechanic, not with the asker's own name,
  // `authorizer`.
  EXPECT_EQ(call.label, "authorize");
  EXPECT_TRUE(call.failed);
  EXPECT_EQ(call.failure, FailureKind::timeout);
  EXPECT_EQ(call.ms, 5000u);
  const auto& outcome = std::get<OutcomeRecord>(rows[1]);
  EXPECT_EQ(outcome.mechanic, Mechanic::authorize);
  EXPECT_EQ(outcome.outcome, MechanicOutcome::decision_unavailable);
  auto settled = settle(id);
  EXPECT_EQ(settled.accounting.kinds.at(CallPurpose::authorize).calls, 0u);
  EXPECT_EQ(settled.accounting.kinds.at(CallPurpose::authorize).outcome.at(MechanicOutcome::decision_unavailable), 1u);
}

TEST_F(Recording, DetachedCostsArriveOnlyWithTheirRun) {
  const std::string id = fresh_session_id("detached-cost");
  std::thread job([&] {
    run_detached(id, [] {
      record_model_call(CallPurpose::distill, "distill", "main:m", {.cost = 0.25});
      flush_task_detached_bank();
    });
  });
  job.join();
  auto settled = settle(id);
  // The flush and the runner's end both hand over work, yet the cost must arrive once: 0.25, not
  // 0.5.
  EXPECT_DOUBLE_EQ(settled.total_cost, 0.25);
  auto rows = RowRecorder::for_session(id);
  ASSERT_EQ(rows.size(), 1u);
  // Detached work has nobody waiting for it, so its row is not blocking.
  EXPECT_FALSE(std::get<CallRecord>(rows[0]).blocking);
}

}  // namespace
}  // namespace wendro::accounting
