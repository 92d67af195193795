// The kept prompt and joining turns: what retracting the program's own copy
// of a prompt undoes, and when a new prompt joins the open request.
#include <gtest/gtest.h>

#include "tests/support/messages.hpp"

#include "wendro/handlers/kept_prompt.hpp"
#include "wendro/session/request_queries.hpp"

namespace wendro::handlers {
namespace {

using wendro::testing::text_message;

// Sets the two fields that these tests vary; the others keep their defaults.
record::SubmittedPrompt kept_queued(std::string text, bool joining = false) {
  record::SubmittedPrompt p;
  p.text = std::move(text);
  p.joining = joining;
  return p;
}

session::LiveSession kept_session() { return session::attach_session_state("k1", "m", nullptr); }

TEST(RetractKeptPrompt, WithoutAKeptPromptNothingChanges) {
  auto s = kept_session();
  s.data.messages = {text_message("user", "a")};
  s.data.resolutions = {kept_queued("a")};
  s.data.open_user_request = true;
  // The message, the queued prompt and the open request match one another, yet without a kept
  // index nothing may be undone. Comparing whole records covers the fields not named here.
  const auto before = s.data;
  retract_kept_prompt(s);
  EXPECT_EQ(s.data, before);
}

TEST(RetractKeptPrompt, AnUnappliedResolutionDropsTheNewestQueuedPrompt) {
  for (bool joining : {false, true}) {
    auto s = kept_session();
    s.data.messages = {text_message("user", "first"), text_message("assistant", "ok"), text_message("user", "second", 7),
                       text_message("assistant", "later")};
    // Index 2 is "second", which has a message on either side, so the test sees both the removal
    // and the shift of what follows.
    s.data.kept_prompt = 2;
    s.data.idle_extracted_messages = 4;  // covers the last message
    s.data.resolutions = {kept_queued("first"), kept_queued("second", joining)};
    s.data.open_user_request = true;
    // The key has to be taken before the retraction, as the message is gone afterwards. It ties
    // user entry u2 to the kept prompt, while u1 has another key and survives.
    const std::string key = session::message_id_or_digest(s.data.messages[2]);
    s.data.info.authorization.users = {{"u1", "first", "other"}, {"u2", "second", key}};
    retract_kept_prompt(s);
    EXPECT_FALSE(s.data.kept_prompt);
    ASSERT_EQ(s.data.resolutions.size(), 1u);
    EXPECT_EQ(s.data.resolutions[0].text, "first");
    // The dropped prompt's joining flag decides: a joining prompt had been added to a request that
    // stays open, while one that didn't join leaves no open request behind.
    EXPECT_EQ(s.data.open_user_request, std::optional<bool>(joining)) << joining;
    ASSERT_EQ(s.data.messages.size(), 3u);
    EXPECT_EQ(s.data.messages[2].content, "later");
    // The cursor counted all four messages. One of those was removed, so 4 becomes 3 and "later"
    // still counts as covered.
    EXPECT_EQ(s.data.idle_extracted_messages, 3u);  // still the last message
    ASSERT_EQ(s.data.info.authorization.users.size(), 1u);
    EXPECT_EQ(s.data.info.authorization.users[0].id, "u1");
  }
}

TEST(RetractKeptPrompt, ASavedResolutionIsPutBack) {
  auto s = kept_session();
  s.data.messages = {text_message("user", "x")};
  s.data.kept_prompt = 0;
  s.data.open_user_request = true;
  s.data.turn.gate_task = session::gate_task_from_request("changed", "");
  s.data.turn.passed_tree = 9;
  s.data.info.session_rules = {"new rule"};
  s.data.info.verification_policy = record::VerificationPolicy::Forbidden;
  record::PreviousResolution saved;
  saved.task = session::gate_task_from_request("earlier", "");
  saved.passed_tree = 3;
  saved.policy = record::VerificationPolicy::Allowed;
  saved.rules = {"old rule"};
  // A saved resolution selects the other way of undoing: task, passed tree, policy and rules go
  // back to the saved values, and the queue isn't touched. The current values set above all differ
  // from the saved ones, so a field left out would show.
  s.data.previous_resolution = saved;
  s.data.resolutions = {kept_queued("x")};
  retract_kept_prompt(s);
  EXPECT_EQ(s.data.turn.gate_task->original_request, "earlier");
  EXPECT_EQ(s.data.turn.passed_tree, std::optional<std::uint64_t>(3));
  EXPECT_EQ(s.data.info.verification_policy, record::VerificationPolicy::Allowed);
  EXPECT_EQ(s.data.info.session_rules, std::vector<std::string>{"old rule"});
  EXPECT_EQ(s.data.resolutions.size(), 1u);  // the queue is left alone
  EXPECT_EQ(s.data.open_user_request, std::optional<bool>(true));
  // Used up by the retraction, so that a second one can't put the same state back again.
  EXPECT_FALSE(s.data.previous_resolution);
  EXPECT_TRUE(s.data.messages.empty());

  // A saved state without a gate task closes the request.
  s.data.messages = {text_message("user", "x")};
  s.data.kept_prompt = 0;
  // The first retraction removed the message and the index, so both are set anew. This saved state
  // has no task, and therefore "earlier" is cleared and the request closed.
  s.data.previous_resolution = record::PreviousResolution{};
  retract_kept_prompt(s);
  EXPECT_FALSE(s.data.turn.gate_task);
  EXPECT_EQ(s.data.open_user_request, std::optional<bool>(false));
}

TEST(RetractKeptPrompt, AKeptPromptThatNamesNoMessageIsDropped) {
  auto s = kept_session();
  s.data.messages = {text_message("user", "a")};
  // With one message, index 5 names nothing. The index is cleared, while the message and the
  // cursor stay as they were.
  s.data.kept_prompt = 5;
  s.data.idle_extracted_messages = 1;
  retract_kept_prompt(s);
  EXPECT_FALSE(s.data.kept_prompt);
  EXPECT_EQ(s.data.messages.size(), 1u);
  EXPECT_EQ(s.data.idle_extracted_messages, 1u);
}

TEST(JoiningTurns, WhetherThePreviousRequestLiesOutsideTheOpenTurn) {
  struct Case {
    const char* name;
    std::vector<record::Message> messages;
    std::vector<record::SubmittedPrompt> queued;
    // The queued prompts and this request are the texts that the previous request is compared
    // with; if there are none, the result is false.
    std::optional<std::string> gate_request;
    bool outside;
  };
  // A match needs no equal texts: "ship it" is found within "please ship it now", and "fix the
  // bug" is the first line of a longer prompt. "write docs" is found nowhere in "fix the bug", so
  // it lies outside the turn.
  const std::vector<Case> cases = {
      {"no earlier request: joins", {text_message("assistant", "hi")}, {kept_queued("task")}, std::nullopt, false},
      {"no candidates: joins", {text_message("user", "old")}, {}, std::nullopt, false},
      {"previous request is the first line of a queued prompt",
       {text_message("user", "fix the bug")},
       {kept_queued("fix the bug\nand add a test")},
       std::nullopt,
       false},
      {"previous request is the gate task's", {text_message("user", "ship it")}, {}, "please ship it now", false},
      {"an unrelated previous request", {text_message("user", "write docs")}, {kept_queued("fix the bug")}, std::nullopt,
       true},
      {"the new prompt shown last is not the previous request",
       {text_message("user", "write docs"), text_message("user", "new one")},
       {kept_queued("write docs")},
       std::nullopt,
       false},
      {"a system note is no request",
       {text_message("user", "write docs"), text_message("user", "<system-note>\nx\n</system-note>")},
       {kept_queued("fix")},
       std::nullopt,
       true},
  };
  for (const auto& c : cases) {
    auto s = kept_session();
    s.data.messages = c.messages;
    s.data.resolutions = c.queued;
    if (c.gate_request) s.data.turn.gate_task = session::gate_task_from_request(*c.gate_request, "");
    // The new prompt is "new one" in every case. Where it is also the last user message it is
    // skipped, and "write docs" before it is the request that gets compared.
    EXPECT_EQ(previous_request_outside_open_turn(s, "new one"), c.outside) << c.name;
  }
}

}  // namespace
}  // namespace wendro::handlers
