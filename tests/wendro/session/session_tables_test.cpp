// Per-session tables and their teardown.
#include <gtest/gtest.h>

#include <thread>

#include "tests/wendro/session/table_fill.hpp"
#include "wendro/config/snapshots.hpp"
#include "wendro/config/template.hpp"
#include "wendro/session/context.hpp"
#include "wendro/session/guardrails.hpp"
#include "wendro/session/handler_helpers.hpp"
#include "wendro/session/live_table.hpp"
#include "wendro/session/session_tables.hpp"

namespace wendro::session {
namespace {

namespace fs = std::filesystem;

TEST(SessionTables, FoldersSkillsAndToolsPerSession) {
  const std::string id = "tables-basic";
  EXPECT_EQ(lookup_session_workdir(id), std::nullopt);
  set_session_workdir(id, {"/work/a", false});
  // The second call replaces the first, so the lookup gives "/work/b" with its flag true.
  set_session_workdir(id, {"/work/b", true});
  EXPECT_EQ(lookup_session_workdir(id), (SessionFolder{"/work/b", true}));
  EXPECT_EQ(resolve_workdir(), fs::current_path());  // outside any session
  with_session_id(id, [] {
    EXPECT_EQ(resolve_workdir(), "/work/b");
    EXPECT_EQ(resolve_base_workdir(), "/work/b");
  });
  with_session_id("tables-no-folder", [] { EXPECT_EQ(resolve_workdir(), fs::current_path()); });

  add_session_active_skill(id, "deploy");
  add_session_active_skill(id, "Deploy");
  // An exact repeat is dropped, while "Deploy" counts as another skill because case matters. The
  // list keeps the order in which the names were first added.
  add_session_active_skill(id, "deploy");
  EXPECT_EQ(session_active_skills(id), (std::vector<std::string>{"deploy", "Deploy"}));

  EXPECT_TRUE(session_tools("tables-unknown").empty());
  record::ToolInfo tool;
  tool.name = "plan";
  set_session_tools(id, {tool, tool});
  // Setting replaces the whole list: two entries followed by one leave one, not three.
  set_session_tools(id, {tool});
  EXPECT_EQ(session_tools(id).size(), 1u);

  forget_session_workdir(id);
  // Forgetting twice, or forgetting an id that was never set, does nothing.
  forget_session_workdir(id);
  forget_session_workdir("tables-never-seen");
  EXPECT_EQ(lookup_session_workdir(id), std::nullopt);
  clear_watched_resources(id);
}

TEST(SessionTables, TeardownRemovesEveryEntryOfTheSessionOnly) {
  const std::string id = "tables-teardown";
  const std::string keep = "tables-teardown-other";
  test::fill_every_session_table(id);
  test::fill_every_session_table(keep);
  // The slot is held here across the teardown, so a new slot cannot get the same address and upset
  // the comparison below.
  auto slot = session_plan_slot(id);

  clear_watched_resources(id);
  EXPECT_NE(session_plan_slot(id), slot);  // the old slot stays with its holder
  EXPECT_EQ(slot->plan->title, "t");
  test::expect_no_table_holds(id);

  EXPECT_TRUE(lookup_session_workdir(keep));
  EXPECT_EQ(find_task_start_index(keep), 4u);
  EXPECT_TRUE(config::session_config(keep));
  EXPECT_NE(lookup_session_guardrails(keep), nullptr);
  EXPECT_TRUE(session_plan_slot(keep)->plan);

  clear_watched_resources(id);  // twice: nothing left, nothing fails
  clear_watched_resources(keep);
}

TEST(SessionTables, ReleasingALiveSessionClearsItsEntries) {
  SessionTable table;
  const std::string id = "tables-release";
  auto handle = table.insert_live_session(attach_session_state(id, "m", nullptr), false);
  set_session_workdir(id, {"/w", false});
  // The caller's own handle does not block a release, but one more holder does. The refused
  // release leaves the folder entry in place; the successful one clears it too.
  auto other = handle;  // a second holder keeps the entry
  EXPECT_FALSE(table.release_live_session(id, handle));
  EXPECT_TRUE(lookup_session_workdir(id));
  other.reset();
  EXPECT_TRUE(table.release_live_session(id, handle));
  EXPECT_EQ(lookup_session_workdir(id), std::nullopt);
}

TEST(SessionTables, ConcurrentFirstCallsShareOnePlanSlot) {
  for (int round = 0; round < 20; ++round) {
    // A new id each round makes the eight threads race to create the slot again.
    const std::string id = "tables-slot-" + std::to_string(round);
    std::vector<std::shared_ptr<PlanSlot>> slots(8);
    std::vector<std::thread> threads;
    // Each thread writes to its own element, and the joins come before the comparison, so the
    // vector needs no lock.
    for (auto& s : slots) threads.emplace_back([&s, &id] { s = session_plan_slot(id); });
    for (auto& t : threads) t.join();
    for (const auto& s : slots) EXPECT_EQ(s, slots.front()) << round;
    clear_watched_resources(id);
  }
}

SidecarPlan three_task_plan() {
  SidecarPlan plan;
  plan.title = "Ship";
  plan.tasks = {
      {.title = "Write", .done_when = "Done when: tests pass", .done = true},
      {.title = "Review", .done_when = "Done when: approved", .valid_if = "branch open"},
      {.title = "Merge", .done_when = "Done when: merged", .valid_if = "ci green", .valid = false},
  };
  plan.current = 1;
  plan.touched_at = 77;
  return plan;
}

TEST(SessionPlan, RendersAndSnapshotsTheSlot) {
  const std::string id = "tables-plan";
  EXPECT_EQ(render_plan_for_session(id), "No active plan");
  EXPECT_EQ(snapshot_session_plan(id), std::nullopt);

  session_plan_slot(id)->plan = three_task_plan();
  set_plan_task_start_index(id, 12);
  // One of three tasks is done, hence "1/3". Only the current task, index 1, shows its done_when.
  // The valid_if lines follow the task list and count from one, so index 1 reads "task 2"; the
  // first task has no valid_if and gets no line.
  EXPECT_EQ(render_plan_for_session(id),
            "Live plan (1/3 done):\n"
            "\u2705 Write\n"
            "\U0001F504 Review \u2190 current\n"
            "   Done when: approved\n"
            "\u23F3 Merge\n"
            "   \u2937 task 2 valid if: branch open\n"
            "   \u2937 task 3 valid if: ci green\n");
  EXPECT_EQ(render_live_plan(), std::nullopt);  // outside the session: the process-wide slot

  const auto state = snapshot_session_plan(id);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->title, "Ship");
  ASSERT_EQ(state->tasks.size(), 3u);
  // The snapshot drops the "Done when: " prefix that the rendering shows.
  EXPECT_EQ(state->tasks[0].done_when, "tests pass");
  EXPECT_EQ(state->tasks[2].valid, false);
  EXPECT_EQ(state->current, 1u);
  EXPECT_EQ(state->touched_at, 77u);
  EXPECT_EQ(state->task_start_index, 12u);

  // An index of 3 is one past the last of three tasks, so no task is marked as current.
  session_plan_slot(id)->plan->current = 3;
  EXPECT_EQ(render_plan_for_session(id).find("\u2190"), std::string::npos);
  // A finished plan still sits in the slot, yet both functions treat it as no plan.
  session_plan_slot(id)->plan->finished = true;
  EXPECT_EQ(snapshot_session_plan(id), std::nullopt);
  EXPECT_EQ(render_plan_for_session(id), "No active plan");
  clear_watched_resources(id);
}

}  // namespace
}  // namespace wendro::session
