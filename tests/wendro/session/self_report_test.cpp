/*
 * Feeds status lines into a turn's state and checks what the turn then says about itself. Each
 * call replaces the progress state, plan signal, reason and handoff, so nothing from an earlier
 * report survives a line that is absent, ignored or unknown. Used memory ids behave differently:
 * they add to those the turn already has.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "wendro/session/self_report.hpp"

namespace wendro::session {
namespace {

using record::PlanSignal;
using record::ProgressState;

record::Status status_line(std::string state, nlohmann::json fields = nlohmann::json::object()) {
  record::Status s;
  s.state = std::move(state);
  for (auto& [key, value] : fields.items()) s.fields.emplace(key, codec::JsonValue(value));
  return s;
}

// All four fields start with old values, so a field that the call forgets to clear shows up in the
// checks.
record::TurnState turn_with_report() {
  record::TurnState turn;
  turn.last_self_report = ProgressState::blocked;
  turn.pending_plan_signal = PlanSignal::reassess;
  turn.last_self_report_reason = "old";
  turn.last_self_report_handoff = record::SelfReportHandoff{.focus = "f", .next = "n", .carry = {"c"}};
  return turn;
}

TEST(SelfReport, TakesStatePlanMemoriesAndHandoff) {
  record::TurnState turn;
  // Only recalled memories can be reported as used, so `m1` and `m2` are the ids a status line may
  // name here.
  turn.recalled_refs = {{"m1", "a", "b", "c"}, {"m2", "", "", ""}};
  turn.used_memory_ids = {"m0"};
  // Of the four entries only the first counts: it is trimmed to `m1`. The 5 is no string, and
  // neither `m9` nor `m2x` was recalled, since ids must match whole. `m0` stays from before.
  record::Status s = status_line("done", {{"plan", "phase_complete"}, {"memories", {"  m1 ", 5, "m9", "m2x"}}});
  s.focus = "wiring the parser";
  s.carry = {"one", "two"};
  take_in_status_line(turn, true, s);
  EXPECT_EQ(turn.last_self_report, ProgressState::done);
  EXPECT_EQ(turn.pending_plan_signal, PlanSignal::phase_complete);
  EXPECT_EQ(turn.used_memory_ids, (std::set<std::string>{"m0", "m1"}));
  EXPECT_EQ(turn.last_self_report_reason, "wiring the parser");
  ASSERT_TRUE(turn.last_self_report_handoff);
  EXPECT_EQ(turn.last_self_report_handoff->focus, "wiring the parser");
  EXPECT_EQ(turn.last_self_report_handoff->next, "");
  EXPECT_EQ(turn.last_self_report_handoff->carry, (std::vector<std::string>{"one", "two"}));
}

TEST(SelfReport, NoLineOrAnUnknownStateClearsTheFourFields) {
  struct Case {
    const char* name;
    bool supervising;
    std::optional<record::Status> status;
  };
  // Each row fails one condition alone: the first has a valid state but no supervision, the second
  // no line, the third a state outside the known set.
  const Case cases[] = {
      {"supervisor off", false, status_line("progressing")},
      {"no status line", true, std::nullopt},
      {"not a progress state", true, status_line("finished")},
  };
  for (const Case& c : cases) {
    record::TurnState turn = turn_with_report();
    turn.recalled_refs = {{"m1", "", "", ""}};
    take_in_status_line(turn, c.supervising, c.status);
    EXPECT_FALSE(turn.last_self_report) << c.name;
    EXPECT_FALSE(turn.pending_plan_signal) << c.name;
    EXPECT_FALSE(turn.last_self_report_reason) << c.name;
    EXPECT_FALSE(turn.last_self_report_handoff) << c.name;
  }
}

TEST(SelfReport, PlanSignalOfEveryShape) {
  // A signal is a known word or an object with exactly one member, whose key is the word and whose
  // value is ignored. Two members are ambiguous and give none, and an array is not unpacked.
  const std::pair<nlohmann::json, std::optional<PlanSignal>> cases[] = {
      {"request", PlanSignal::request},
      {{{"reassess", nullptr}}, PlanSignal::reassess},
      {{{"reassess", 1}, {"request", 2}}, std::nullopt},
      {"replan", std::nullopt},
      {nullptr, std::nullopt},
      {true, std::nullopt},
      {3, std::nullopt},
      {nlohmann::json::array({"request"}), std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    record::TurnState turn = turn_with_report();
    take_in_status_line(turn, true, status_line("exploring", {{"plan", value}}));
    EXPECT_EQ(turn.pending_plan_signal, expected) << value.dump();
    // A plan that cannot be read does not spoil the rest of the line; the state is still taken.
    EXPECT_EQ(turn.last_self_report, ProgressState::exploring);
  }
  record::TurnState turn = turn_with_report();
  record::Status empty_focus = status_line("progressing");
  // An empty focus gives no reason, but `next` is enough for a handoff, which then carries the
  // empty focus along.
  empty_focus.focus = "";
  empty_focus.next = "run tests";
  take_in_status_line(turn, true, empty_focus);
  EXPECT_FALSE(turn.pending_plan_signal);
  EXPECT_FALSE(turn.last_self_report_reason);
  ASSERT_TRUE(turn.last_self_report_handoff);
  EXPECT_EQ(turn.last_self_report_handoff->focus, "");
  EXPECT_EQ(turn.last_self_report_handoff->next, "run tests");
}

}  // namespace
}  // namespace wendro::session
