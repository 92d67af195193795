// The prompt-submit handler in process: the user's own wording kept for the
// authorizer, a prompt that joins the open request, and one that opens a new
// task.
#include <gtest/gtest.h>

#include "tests/support/messages.hpp"

#include <nlohmann/json.hpp>

#include "wendro/handlers/handlers.hpp"
#include "wendro/handlers/original_request.hpp"
#include "wendro/session/request_queries.hpp"

namespace wendro::handlers {
namespace {

using wendro::testing::text_message;

using nlohmann::json;

// The event goes through read_hook_event, so the handler gets parameters decoded from JSON and not
// a struct filled in by hand. Members in `own` replace the defaults.
hooks::HookEvent submit_event(const std::string& session, json own) {
  json p = {{"session_id", session}, {"role", ""}, {"workdir", "/w"}, {"project", "p"}, {"messages", json::array()}};
  p.update(own);
  auto event = hooks::read_hook_event("prompt.submit", p);
  EXPECT_TRUE(event) << (event ? "" : event.error().message);
  return *event;
}

// An original is kept only if it is present, differs from the prompt and the authorizer is on. The
// last three cases each fail one of these.
TEST(PromptSubmit, TheUsersOwnWordingIsKeptOnlyWhenItDiffersAndTheAuthorizerIsOn) {
  struct Case {
    const char* name;
    bool authorizer;
    json params;
    std::optional<OriginalPrompt> kept;
  };
  const std::vector<Case> cases = {
      {"differs", true, {{"prompt", "p1"}, {"original", "typed"}}, OriginalPrompt{"typed", "p1"}},
      {"same text", true, {{"prompt", "p1"}, {"original", "p1"}}, std::nullopt},
      {"no original", true, {{"prompt", "p1"}}, std::nullopt},
      {"authorizer off", false, {{"prompt", "p1"}, {"original", "typed"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = session::attach_session_state("ps1", "m", nullptr);
    config::LoadedConfig config;
    config.authorizer.enabled = c.authorizer;
    // Without this entry the nullopt cases would pass even if the handler did nothing. With it, a
    // submit that keeps no wording must also clear what an earlier prompt left.
    keep_original_prompt("ps1", {"stale", "stale"});
    ASSERT_TRUE(dispatch_hook_event(submit_event("ps1", c.params), s, config, {})) << c.name;
    EXPECT_EQ(take_original_prompt("ps1"), c.kept) << c.name;
  }
}

// The state is that of a request in progress: it is marked open, has a gate task and a queued
// prompt, and the turn already has an answer.
TEST(PromptSubmit, APromptInsideTheOpenRequestJoinsIt) {
  auto s = session::attach_session_state("ps2", "m", nullptr);
  s.data.messages = {text_message("user", "fix the bug"), text_message("assistant", "working")};
  record::SubmittedPrompt queued;
  queued.text = "fix the bug";
  s.data.resolutions = {queued};
  s.data.open_user_request = true;
  s.data.turn.gate_task = session::gate_task_from_request("fix the bug", "");
  s.data.turn.turn_answers = {"working"};
  s.data.prior_answers = {"older"};
  config::LoadedConfig config;
  auto answer = dispatch_hook_event(submit_event("ps2", {{"prompt", "also add a test"}, {"goal", "tested fix"}}), s,
                                    config, {});
  ASSERT_TRUE(answer);
  // The turn's answer moves behind the older one, so answers given before the joining prompt stay
  // with the task.
  EXPECT_EQ(s.data.prior_answers, (std::vector<std::string>{"older", "working"}));
  EXPECT_TRUE(s.data.turn.turn_answers.empty());
  ASSERT_EQ(s.data.resolutions.size(), 2u);
  EXPECT_TRUE(s.data.resolutions[1].joining);
  EXPECT_EQ(s.data.resolutions[1].text, "also add a test");
  EXPECT_TRUE(s.data.turn.gate_task);  // the open task stays
  // Two messages were there before, so the new prompt is at index 2.
  EXPECT_EQ(s.data.kept_prompt, std::optional<std::uint64_t>(2));
  EXPECT_EQ(s.data.messages.back().content, "also add a test");
  EXPECT_EQ(s.data.goal, std::optional<std::string>("tested fix"));
  // The goal is stored twice, on the session and as the anchor's intent, and both must follow the
  // prompt.
  EXPECT_EQ(s.data.info.anchor.intent, "tested fix");
}

// The turn's end closed the request: the next prompt opens a new task.
TEST(PromptSubmit, APromptAfterTheClosedRequestRollsTheFinishedTaskOver) {
  // Every field that belongs to the finished task gets a value other than its reset state, so a
  // field the rollover forgets shows up below.
  auto s = session::attach_session_state("ps3", "m", nullptr);
  s.data.messages = {text_message("user", "write docs"), text_message("assistant", "done")};
  s.data.open_user_request = false;
  s.data.turn.gate_task = session::gate_task_from_request("write docs", "");
  s.data.turn.gate_iterations = 2;
  s.data.turn.turn_answers = {"done"};
  s.data.prior_answers = {"older"};
  s.data.turn.pending_recall = false;
  s.data.info.anchor.intent = "old goal";
  // The next free number is one past the entry's 56. After the rollover both checkpoints are
  // expected at 57, which puts that entry before them.
  s.data.turn.evidence.next_sequence = 57;
  record::LedgerEntry entry;
  entry.last_sequence = 56;
  entry.tool = "bash";
  s.data.turn.evidence.entries.push_back(entry);
  s.data.turn.evidence.tree_at_task_start = record::StampMap{{"f", 1}};
  config::LoadedConfig config;
  ASSERT_TRUE(dispatch_hook_event(submit_event("ps3", {{"prompt", "now fix the bug"}}), s, config, {}));

  // Here the older answers are dropped, whereas a joining prompt adds to them.
  EXPECT_TRUE(s.data.prior_answers.empty());
  EXPECT_TRUE(s.data.turn.turn_answers.empty());
  EXPECT_FALSE(s.data.turn.gate_task);
  EXPECT_EQ(s.data.turn.gate_iterations, 0u);
  EXPECT_TRUE(s.data.turn.pending_recall);
  EXPECT_EQ(s.data.open_user_request, std::optional<bool>(true));
  ASSERT_EQ(s.data.resolutions.size(), 1u);
  EXPECT_FALSE(s.data.resolutions[0].joining);
  EXPECT_EQ(s.data.info.anchor.intent, "");  // no goal
  const auto& ledger = s.data.turn.evidence;
  // The ledger's entries are not lost: they move into one history item under the finished task's
  // request, and the live list starts empty.
  ASSERT_EQ(ledger.history.size(), 1u);
  EXPECT_EQ(ledger.history[0].request, "write docs");
  EXPECT_EQ(ledger.history[0].entries.size(), 1u);
  EXPECT_TRUE(ledger.entries.empty());
  // The stamps taken at the old task's start are kept as those of the earlier task.
  EXPECT_EQ(ledger.tree_at_earlier_task_start, std::optional<record::StampMap>(record::StampMap{{"f", 1}}));
  EXPECT_EQ(ledger.gate_checkpoint, 57u);
  EXPECT_EQ(ledger.collapse_checkpoint, 57u);
}

}  // namespace
}  // namespace wendro::handlers
