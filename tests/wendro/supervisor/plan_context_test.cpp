// The plan manager's context object: its fourteen keys in name order, the
// resolution keys, the phase trajectory with its token budget, and the
// middle cut of over-long texts.
#include "wendro/supervisor/plan/plan_context.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/wendro/accounting/support.hpp"
#include "wendro/session/context.hpp"
#include "wendro/session/session_tables.hpp"
#include "wendro/tokens/token_counter.hpp"

namespace wendro::supervisor::plan {
namespace {

using nlohmann::json;

// A message made without a name keeps an empty optional. For a tool message the trajectory then
// prints "unknown" in its place.
record::Message context_message(std::string role, std::string content, std::optional<std::string> name = {}) {
  record::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  m.name = std::move(name);
  return m;
}

// Gives each test a session of its own. The members initialise in the order they are declared, so
// id must stay first: scope and the constructor both use it. The destructor body runs before the
// members go, so the watched resources are cleared while the scope is still in force.
struct ContextSession {
  std::string id = accounting::test::fresh_session_id("plan-context");
  session::SessionIdScope scope{id};
  session::LiveSession live;
  ContextSession() { live.id = id; }
  ~ContextSession() { session::clear_watched_resources(id); }
};

TEST(PlanContext, HoldsFourteenKeysInNameOrder) {
  ContextSession s;
  const json context = build_plan_manager_context(s.live, record::PlanSignal::request, {});
  std::vector<std::string> keys;
  // nlohmann's default object is a sorted map, so items() gives the keys in name order. Comparing
  // the whole vector makes a missing key and an additional one fail alike.
  for (const auto& [key, value] : context.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"active_plan", "answer_only", "current_request", "outcome_conditions",
                                            "phase_trajectory", "prior_turn_context", "request_resolution",
                                            "runtime_evidence", "session_context", "signal",
                                            "specialist_capabilities", "specialist_handoff",
                                            "specialist_instructions", "working_request"}));
  // With no messages and no gate task the request counts as "literal". Values with no source are
  // null, but current_request is an empty string, so a reader must not treat the two alike.
  EXPECT_EQ(context.at("request_resolution"), "literal");
  EXPECT_TRUE(context.at("answer_only").is_null());
  EXPECT_TRUE(context.at("working_request").is_null());
  EXPECT_EQ(context.at("signal"), "request");
  EXPECT_EQ(context.at("current_request"), "");
}

TEST(PlanContext, ReadsTheSessionAndTheGateTask) {
  ContextSession s;
  auto& messages = s.live.data.messages;
  // Each message tests one rule. "System" with a capital is not the system role, and only the
  // first "system" message gives the instructions. The tool result made of white space leaves no
  // entry in the trajectory, and the last one has no name.
  messages = {context_message("System", "not this"), context_message("system", "Be careful."),
              context_message("system", "second"),   context_message("user", "fix the parser"),
              context_message("assistant", "  Looking.  "), context_message("tool", "ok", "Read"),
              context_message("tool", " \n "),       context_message("tool", "no name")};
  record::ResolvedTask task;
  task.scope = record::TurnClassification::FollowUp;
  task.resolved_request = " fix the parser\n";
  task.answer_only = true;
  task.evidence_conditions = {"parser fixed"};
  s.live.data.turn.gate_task = task;
  s.live.data.turn.last_self_report_handoff = record::SelfReportHandoff{"f", "n", {"c"}};
  const std::vector<chat::SessionTool> tools = {{"bash", "Runs commands", json::object(), std::nullopt}};

  const json context = build_plan_manager_context(s.live, record::PlanSignal::phase_complete, tools);
  EXPECT_EQ(context.at("specialist_instructions"), "Be careful.");
  EXPECT_EQ(context.at("current_request"), "fix the parser");
  EXPECT_EQ(context.at("request_resolution"), "follow_up");
  EXPECT_TRUE(context.at("working_request").is_null());  // the same request apart from white space
  EXPECT_EQ(context.at("answer_only"), true);
  EXPECT_EQ(context.at("outcome_conditions"), json({"parser fixed"}));
  // Assistant text is trimmed, and entries are joined by one blank line. System and user messages
  // do not appear here.
  EXPECT_EQ(context.at("phase_trajectory"), "[assistant]\nLooking.\n\n[tool name=Read]\nok\n\n[tool name=unknown]\nno name");
  // The dump is compared as text, so this also shows that a tool passes on its name and
  // description alone, without its empty JSON object.
  EXPECT_EQ(context.at("specialist_capabilities").dump(), R"([{"description":"Runs commands","name":"bash"}])");
  EXPECT_EQ(context.at("specialist_handoff").dump(), R"({"carry":["c"],"focus":"f","next":"n"})");

  // The context is built anew from the live session on each call, so a task changed in place shows
  // at once. This request differs in more than white space, so working_request now carries it.
  s.live.data.turn.gate_task->resolved_request = "fix the parser in src/";
  EXPECT_EQ(build_plan_manager_context(s.live, record::PlanSignal::request, {}).at("working_request"),
            "fix the parser in src/");
}

TEST(PlanContext, TrajectoryKeepsTheNewestLinesWithinItsBudget) {
  ContextSession s;
  std::string big;
  // 3000 repeats of a 17-character phrase make 51,000 characters, more than the trajectory budget
  // holds.
  for (int i = 0; i < 3000; ++i) big += "alpha beta gamma ";
  // The order matters: the over-long line stands between two short ones. "old and short" would fit
  // by itself, so its absence shows that the walk back from the newest line stops at the first
  // line that does not fit.
  s.live.data.messages = {context_message("user", "go"), context_message("assistant", "old and short"),
                          context_message("assistant", big), context_message("assistant", "newest")};
  // The newest line fits, the next one does not: older lines are not looked at.
  EXPECT_EQ(build_plan_manager_context(s.live, record::PlanSignal::request, {}).at("phase_trajectory"),
            "[assistant]\nnewest");
  // The newest line alone is over the budget: it is cut in its middle.
  s.live.data.messages.pop_back();
  const std::string trajectory =
      build_plan_manager_context(s.live, record::PlanSignal::request, {}).at("phase_trajectory");
  EXPECT_TRUE(trajectory.starts_with("[assistant]\nalpha beta"));
  EXPECT_EQ(trajectory.find("old and short"), std::string::npos);
  // The count covers the whole string, so the "[assistant]" heading and the truncation marker are
  // paid for out of the same budget.
  EXPECT_LE(tokens::count_tokens(trajectory), kTrajectoryTokens);
  EXPECT_NE(trajectory.find("\n\u2026 [middle truncated] \u2026\n"), std::string::npos);
}

TEST(PlanContext, ClipMiddleKeepsHeadAndTailWithinTheBudget) {
  std::string text;
  // Numbered words, w0 to w499, make it possible to tell from the result which end of the text a
  // piece came from.
  for (int i = 0; i < 500; ++i) text += "w" + std::to_string(i) + " ";
  EXPECT_EQ(clip_middle_to_tokens("short", 10), "short");
  EXPECT_EQ(clip_middle_to_tokens(text, 0), "");
  const std::uint64_t marker = tokens::count_tokens("\n\u2026 [middle truncated] \u2026\n");
  // With room for only two tokens beside the marker, the middle cut is given up: the result equals
  // a plain cut that keeps the head and has no marker.
  EXPECT_EQ(clip_middle_to_tokens(text, marker + 2), tokens::truncate_to_tokens(text, marker + 2));
  const std::string clipped = clip_middle_to_tokens(text, 100);
  EXPECT_LE(tokens::count_tokens(clipped), 100u);
  EXPECT_TRUE(clipped.starts_with("w0 w1 "));
  EXPECT_TRUE(clipped.ends_with("w499 "));
  const std::size_t mark = clipped.find("\u2026 [middle truncated] \u2026");
  ASSERT_NE(mark, std::string::npos);
  // The right side counts the marker as well as the tail, so the head must be longer in bytes than
  // both together.
  EXPECT_GT(mark, clipped.size() - mark);  // the head takes about two thirds
}

}  // namespace
}  // namespace wendro::supervisor::plan
