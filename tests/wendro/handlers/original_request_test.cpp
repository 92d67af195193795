// The user's original request for the authorizer, the inputs of a turn's
// resolution, and the resolution job's start.
#include <gtest/gtest.h>

#include "tests/support/messages.hpp"

#include <chrono>

#include "wendro/core/background_jobs.hpp"
#include "wendro/handlers/handlers.hpp"
#include "wendro/handlers/original_request.hpp"
#include "wendro/session/request_queries.hpp"

namespace wendro::handlers {
namespace {

using wendro::testing::text_message;

using namespace std::chrono_literals;

// One session state goes through three rounds: a first take-in, a repeat of it, and a kept prompt
// that matches nothing. Both user messages enter the authorizer's list, the assistant's are
// skipped, and only the message that matches the kept prompt gets the user's wording.
TEST(OriginalRequest, TheAuthorizerTakesEachRequestInOnceInTheUsersWording) {
  auto s = session::attach_session_state("o1", "m", nullptr);
  s.data.messages = {text_message("user", "earlier"), text_message("assistant", "done"), text_message("user", "fix it", 2),
                     text_message("assistant", "on it")};
  // The pair is the wording as typed, then the text expected in the transcript. The second value
  // equals messages[2], which is how the longer wording finds its message.
  keep_original_prompt("o1", {"fix it please, gently", "fix it"});
  take_in_original_request(s);
  const auto& auth = s.data.info.authorization;
  EXPECT_TRUE(auth.initialized);
  ASSERT_EQ(auth.users.size(), 2u);
  EXPECT_EQ(auth.users[0].text, "earlier");
  EXPECT_EQ(auth.users[0].id, "u1");
  EXPECT_EQ(auth.users[1].text, "fix it please, gently");
  // The key comes from the transcript message, whose content is still "fix it", although the
  // stored text is the longer typed wording.
  EXPECT_EQ(auth.users[1].transcript_key, session::message_id_or_digest(s.data.messages[2]));
  EXPECT_EQ(s.data.messages[2].content, "fix it");  // the transcript is unchanged
  EXPECT_EQ(s.data.messages.size(), 4u);
  // The kept prompt lives outside `s`, under the session id, and the take-in has already consumed
  // it.
  EXPECT_FALSE(take_original_prompt("o1"));

  // No kept prompt is left at this point, so this call has only the transcript to go by and must
  // still add no third user.
  take_in_original_request(s);  // the same request again
  EXPECT_EQ(auth.users.size(), 2u);

  // An entry whose prompt no longer matches the transcript is dropped.
  s.data.messages.push_back(text_message("user", "trimmed text", 3));
  // "the untrimmed text" differs from the new message, so the transcript's own text is stored and
  // "typed" appears nowhere. The entry is consumed all the same and cannot reach a later request.
  keep_original_prompt("o1", {"typed", "the untrimmed text"});
  take_in_original_request(s);
  ASSERT_EQ(auth.users.size(), 3u);
  EXPECT_EQ(auth.users[2].text, "trimmed text");
  EXPECT_FALSE(take_original_prompt("o1"));
}

// The input is built twice from one state: first from the transcript alone with a plan, then with
// a gate task and queued prompts, the last of which joins.
TEST(ResolutionInput, HistoryEarlierRequestsAndTheJoiningPrefix) {
  auto s = session::attach_session_state("o2", "m", nullptr);
  // One character over the limit: `exact`, at 1,000 characters, comes back whole, while this text
  // loses its middle, which is the X.
  const std::string long_request = std::string(500, 'a') + "X" + std::string(500, 'b');  // 1,001 characters
  const std::string exact = std::string(1000, 'c');
  s.data.messages = {text_message("system", "  You are a reviewer.  "),
                     text_message("user", long_request),
                     text_message("assistant", "a1"),
                     text_message("user", exact),
                     text_message("user", "q3"),
                     text_message("assistant", "a3"),
                     text_message("assistant", "a3 later"),
                     text_message("user", "q4"),
                     text_message("user", "now this")};
  s.data.carried_summary = "  summary  ";
  s.data.info.session_rules = {"rule"};
  auto input = build_resolution_input(s, std::string("  Plan: p  "));
  ASSERT_TRUE(input);
  EXPECT_EQ(input->current_user_request, "now this");
  using HistoryItem = supervisor::resolve::HistoryTurn;
  // Of two answers in a row only the later is a candidate, so "a3" gives way to "a3 later". The
  // long request, "a1", `exact`, "q3", "a3 later" and "q4" then compete, and the last four are
  // kept.
  EXPECT_EQ(input->recent_history,
            (std::vector<HistoryItem>{{exact, record::Speaker::User},
                                      {"q3", record::Speaker::User},
                                      {"a3 later", record::Speaker::Assistant},
                                      {"q4", record::Speaker::User}}));
  // Four earlier user requests are listed here too, but answers take up no places, so this list
  // reaches back to the long request that the history has lost.
  ASSERT_EQ(input->recent_user_policy_context.size(), 4u);
  EXPECT_EQ(input->recent_user_policy_context[0], std::string(500, 'a') + "\n\u2026\n" + std::string(500, 'b'));
  EXPECT_EQ(input->recent_user_policy_context[1], exact);
  EXPECT_EQ(input->session_context, "summary");
  EXPECT_EQ(input->active_plan, "Plan: p");
  EXPECT_EQ(input->role_context, "You are a reviewer.");
  EXPECT_EQ(input->session_rules, std::vector<std::string>{"rule"});

  // With this policy the second build must return no earlier user requests, where the first one
  // returned four.
  s.data.info.verification_policy = record::VerificationPolicy::Allowed;
  s.data.turn.gate_task = session::gate_task_from_request("the task", "");
  s.data.resolutions.resize(3);
  s.data.resolutions[0].text = "one";
  s.data.resolutions[1].text = "two";
  s.data.resolutions[2].text = "three";
  // Only the last queued prompt joins. It becomes the current request, and the task's text and the
  // prompts before it move to the history.
  s.data.resolutions[2].joining = true;
  input = build_resolution_input(s, std::nullopt);
  EXPECT_TRUE(input->recent_user_policy_context.empty());
  EXPECT_EQ(input->current_user_request, "three");
  // The prefix is a single user entry at the front of the history, its parts separated by blank
  // lines.
  EXPECT_EQ(input->recent_history.at(0), (HistoryItem{"the task\n\none\n\ntwo", record::Speaker::User}));
}

TEST(TurnResolution, TheJobIsCountedAndItsClosedChannelGivesTheFallback) {
  auto s = session::attach_session_state("o3", "m", nullptr);
  config::LoadedConfig config;
  config.gate.enabled = true;
  s.data.messages = {text_message("user", "build it")};

  s.data.turn.gate_task = session::gate_task_from_request("old", "");
  start_turn_resolution(s, config);  // a gate task and no queued prompt: nothing starts
  EXPECT_TRUE(s.data.resolutions.empty());
  s.data.turn.gate_task.reset();

  // With no prompt queued, the text comes from the last user message, and the call itself adds the
  // resolution and marks the request open.
  start_turn_resolution(s, config);
  ASSERT_EQ(s.data.resolutions.size(), 1u);
  EXPECT_EQ(s.data.resolutions[0].text, "build it");
  EXPECT_TRUE(s.data.resolutions[0].classification_started);
  EXPECT_EQ(s.data.open_user_request, std::optional<bool>(true));
  start_turn_resolution(s, config);  // started already
  EXPECT_EQ(s.data.resolutions.size(), 1u);

  // The job runs in the background under the session id, so the test gives it up to five seconds
  // to end before the request step looks for its result.
  BackgroundJobs::instance().wait_idle("o3", std::chrono::steady_clock::now() + 5s);
  run_request_before(s, {}, RequestStepMode::wait);
  ASSERT_TRUE(s.data.turn.gate_task);
  // A failed classification still yields a gate task, marked as failed and holding the user's
  // text, so the turn does not go on without one.
  EXPECT_TRUE(s.data.turn.gate_task->classification_failed);
  EXPECT_EQ(s.data.turn.gate_task->original_request, "build it");
}

// Each case breaks exactly one precondition and leaves the other two acceptable, so an empty list
// points to that one. An unset `open` is no obstacle by itself: the test above starts its job
// without setting it.
TEST(TurnResolution, NothingStartsWithoutItsPreconditions) {
  struct Case {
    const char* name;
    bool gate;
    bool eligible;
    std::optional<bool> open;
  };
  for (const Case& c : {Case{"no mechanism on", false, true, std::nullopt}, Case{"a system turn", true, false, true},
                        Case{"request closed", true, true, false}}) {
    auto s = session::attach_session_state("o4", "m", nullptr);
    config::LoadedConfig config;
    config.gate.enabled = c.gate;
    s.data.turn.completion_gate_eligible = c.eligible;
    s.data.open_user_request = c.open;
    s.data.messages = {text_message("user", "x")};
    start_turn_resolution(s, config);
    EXPECT_TRUE(s.data.resolutions.empty()) << c.name;
  }
}

}  // namespace
}  // namespace wendro::handlers
