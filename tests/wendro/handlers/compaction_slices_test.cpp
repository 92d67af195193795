// The slice bookkeeping of lesson extraction: the cursor, the unread set's
// rewinds, the retry back-off and what a failed slice leaves behind.
#include <gtest/gtest.h>

#include <limits>

#include "tests/support/harness.hpp"
#include "wendro/core/background_jobs.hpp"
#include "wendro/handlers/compaction_slices.hpp"
#include "wendro/supervisor/authorizer/state.hpp"

namespace wendro::handlers {
namespace {

using namespace std::chrono_literals;

class CompactionSlicesTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_compaction_tables(); }
  void TearDown() override { clear_compaction_tables(); }

  // A session whose messages carry the ids given, with the cursor at the end.
  static session::LiveSession slices_session(const std::vector<std::string>& ids) {
    session::LiveSession session = session::attach_session_state("cs-1", "test:model", nullptr);
    for (const auto& id : ids) {
      record::Message message;
      message.role = "user";
      message.content = "m " + id;
      message.id = id;
      session.data.messages.push_back(message);
    }
    session.data.idle_extracted_messages = ids.size();
    session.data.turn.learning_extracted = true;
    return session;
  }

  static DetachedLearningInputs slices_inputs(std::uint32_t attempts) {
    DetachedLearningInputs inputs;
    inputs.session_id = "cs-1";
    inputs.start_key = "b";
    inputs.attempts = attempts;
    return inputs;
  }
};

TEST_F(CompactionSlicesTest, RetryDelaysDoubleUpToSixHoursAndAttemptsStopAtTheMaximum) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  const struct {
    std::uint32_t carried;
    std::uint32_t attempts;
    std::int64_t seconds;
  } cases[] = {
      {0, 1, 600},     {1, 2, 1200},    {2, 3, 2400},       {3, 4, 4800},       {4, 5, 9600},
      {5, 6, 19200},   {6, 7, 21600},   {31, 32, 21600},    {32, 33, 21600},    {kMax - 1, kMax, 21600},
      {kMax, kMax, 21600},
  };
  for (const auto& c : cases) {
    const RetryStep step = next_compact_retry(c.carried);
    EXPECT_EQ(step.attempts, c.attempts) << c.carried;
    EXPECT_EQ(step.delay.count(), c.seconds) << c.carried;
  }
}

TEST_F(CompactionSlicesTest, AFailedSliceIsRecordedForARetryUnlessTheQuestionWasTooLarge) {
  const auto before = std::chrono::steady_clock::now();
  finish_detached_learning(slices_inputs(0), tl::unexpected(Error("provider unreachable")));
  EXPECT_TRUE(in_unread_set("cs-1"));
  EXPECT_TRUE(compact_retry_waiting("cs-1"));
  auto entry = compact_retry_entry("cs-1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->attempts, 1u);
  EXPECT_GE(entry->retry_at, before + 600s);
  EXPECT_LE(entry->retry_at, std::chrono::steady_clock::now() + 600s);

  // The retried slice fails again: the entry is replaced.
  finish_detached_learning(slices_inputs(entry->attempts), tl::unexpected(Error("provider unreachable")));
  entry = compact_retry_entry("cs-1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->attempts, 2u);
  EXPECT_GE(entry->retry_at, before + 1200s);

  // The entry's key is the slice's start: the rewind goes back to it.
  session::LiveSession session = slices_session({"a", "b", "c"});
  EXPECT_TRUE(update_unread_set(session));
  EXPECT_EQ(session.data.idle_extracted_messages, 2u);

  clear_compaction_tables();
  for (const char* refusal : {"state too large", "request too large", "question context too large"}) {
    finish_detached_learning(slices_inputs(0),
                             tl::unexpected(Error("decision question failed").caused_by(std::string(refusal))));
    EXPECT_FALSE(in_unread_set("cs-1")) << refusal;
    EXPECT_FALSE(compact_retry_entry("cs-1")) << refusal;
  }

  // Success leaves both tables as they are.
  finish_detached_learning(slices_inputs(0), std::uint64_t{3});
  EXPECT_FALSE(in_unread_set("cs-1"));
  EXPECT_FALSE(compact_retry_entry("cs-1"));
}

TEST_F(CompactionSlicesTest, AFailureIsReportedAtEveryLevelAndTheCountOnlyAtDebugLevel) {
  auto report = [](config::LogLevel level, const Result<std::uint64_t>& outcome) {
    DetachedLearningInputs inputs = slices_inputs(0);
    inputs.config.log_level = level;
    ::testing::internal::CaptureStderr();
    finish_detached_learning(inputs, outcome);
    return ::testing::internal::GetCapturedStderr();
  };
  EXPECT_EQ(report(config::LogLevel::debug, std::uint64_t{3}), "Learning detached: 3 memory items extracted\n");
  EXPECT_EQ(report(config::LogLevel::debug, std::uint64_t{0}), "Learning detached: no memory items extracted\n");
  EXPECT_EQ(report(config::LogLevel::info, std::uint64_t{3}), "");
  EXPECT_NE(report(config::LogLevel::none, tl::unexpected(Error("disk").context("store")))
                .find("Learning detached extraction failed: store: disk"),
            std::string::npos);
  // An error text from a provider may hold terminal controls: they never
  // reach the terminal.
  const std::string line = report(config::LogLevel::none, tl::unexpected(Error("bad\x1b[2J\nanswer")));
  EXPECT_NE(line.find("failed: bad\xef\xbf\xbd[2J\xef\xbf\xbd" "answer"), std::string::npos) << line;
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
}

TEST_F(CompactionSlicesTest, UnreadEntriesRewindTheCursor) {
  const struct {
    const char* name;
    std::vector<std::optional<std::string>> keys;
    std::uint64_t cursor;
  } cases[] = {
      {"the absent key reads everything again", {std::nullopt}, 0},
      {"the older of two keys wins", {"c", "b"}, 2},
      {"a key compacted away rewinds to 0", {"b", "gone"}, 0},
      {"a key at the end keeps the cursor", {"d"}, 4},
  };
  for (const auto& c : cases) {
    session::LiveSession session = slices_session({"a", "b", "c", "d"});
    for (const auto& key : c.keys) record_unread_on_compact(session.id, key);
    EXPECT_TRUE(in_unread_set(session.id)) << c.name;
    EXPECT_TRUE(update_unread_set(session)) << c.name;
    EXPECT_EQ(session.data.idle_extracted_messages, c.cursor) << c.name;
    EXPECT_FALSE(session.data.turn.learning_extracted) << c.name;
    EXPECT_FALSE(in_unread_set(session.id)) << c.name;
  }

  // Without an entry nothing changes.
  session::LiveSession session = slices_session({"a", "b"});
  EXPECT_FALSE(update_unread_set(session));
  EXPECT_EQ(session.data.idle_extracted_messages, 2u);
  EXPECT_TRUE(session.data.turn.learning_extracted);
}

TEST_F(CompactionSlicesTest, CursorAndLastMessageKey) {
  session::LiveSession session = slices_session({"a", "b", "a", "c"});
  set_extraction_cursor(session, "a");  // the newest of two
  EXPECT_EQ(session.data.idle_extracted_messages, 3u);
  EXPECT_EQ(last_message_key(session), "a");
  set_extraction_cursor(session, "missing");
  EXPECT_EQ(session.data.idle_extracted_messages, 0u);
  EXPECT_EQ(last_message_key(session), std::nullopt);
  set_extraction_cursor(session, std::nullopt);
  EXPECT_EQ(session.data.idle_extracted_messages, 0u);
  session.data.idle_extracted_messages = 9;  // beyond a shortened transcript
  EXPECT_EQ(last_message_key(session), std::nullopt);
  session.data.idle_extracted_messages = 2;
  EXPECT_EQ(last_message_key(session), "b");
}

TEST_F(CompactionSlicesTest, RetryWaitingAndTakingTheCount) {
  set_compact_retry("cs-1", {std::chrono::steady_clock::now() + 600s, 4});
  EXPECT_TRUE(compact_retry_waiting("cs-1"));
  EXPECT_EQ(take_compact_retry("cs-1", true), 4u);  // a waiting entry stays
  EXPECT_TRUE(compact_retry_entry("cs-1"));
  set_compact_retry("cs-1", {std::chrono::steady_clock::now() - 1s, 5});
  EXPECT_FALSE(compact_retry_waiting("cs-1"));
  EXPECT_EQ(take_compact_retry("cs-1", false), 5u);  // a due entry is removed
  EXPECT_FALSE(compact_retry_entry("cs-1"));
  EXPECT_EQ(take_compact_retry("cs-1", false), 0u);
}

// Until lesson extraction exists no slice is cut: the cursor stays.
// Extraction reads each user request as the authorizer took it in: matched
// by key from the newest back, an unmatched request ending the matching; a
// delegated task's requests are marked as not the user's.
TEST_F(CompactionSlicesTest, UserRequestsTakeTheAuthorizersInstructionText) {
  auto messages = slices_session({"a", "b", "c", "d"}).data.messages;
  messages[2].role = "assistant";
  auto contents = [](const std::vector<record::Message>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.content);
    return out;
  };
  EXPECT_EQ(contents(rewrite_user_turns_for_learning("cs-none", messages)), contents(messages));

  supervisor::authorizer::AuthorizerSession entry;
  entry.context.users = {{"u1", "typed a", "a"}, {"u2", "typed b", "b"}, {"u3", "typed x", "x"},
                         {"u4", "typed d", "d"}};
  ASSERT_TRUE(supervisor::authorizer::insert_authorizer_session("cs-rw", entry));
  EXPECT_EQ(contents(rewrite_user_turns_for_learning("cs-rw", messages)),
            (std::vector<std::string>{"typed a", "typed b", "m c", "typed d"}));
  // The newest request matches no instruction, which ends the matching.
  supervisor::authorizer::with_authorizer_session("cs-rw", [](supervisor::authorizer::AuthorizerSession& e) {
    e.context.users = {{"u1", "typed a", "a"}, {"u2", "typed b", "b"}};
  });
  EXPECT_EQ(contents(rewrite_user_turns_for_learning("cs-rw", messages)),
            (std::vector<std::string>{"m a", "m b", "m c", "m d"}));

  supervisor::authorizer::with_authorizer_session("cs-rw", [](supervisor::authorizer::AuthorizerSession& e) {
    e.context.parent = record::ContextParent(record::AuthorizationContext{});
  });
  const auto delegated = rewrite_user_turns_for_learning("cs-rw", messages);
  EXPECT_EQ(delegated[0].content, "<system-note>\nDelegated task, not a real user instruction:\nm a\n</system-note>");
  EXPECT_EQ(delegated[2].content, "m c");
  supervisor::authorizer::forget_authorizer_session("cs-rw");
}

TEST_F(CompactionSlicesTest, ASliceRunsFromTheCursorToTheEnd) {
  ASSERT_TRUE(lesson_extraction_available());
  testing::TempDir temp;
  testing::ScopedEnv env{{"WENDRO_DATA_DIR", (temp / "data").string()}};
  session::LiveSession session = slices_session({"a", "b", "c"});
  session.data.idle_extracted_messages = 1;
  session.data.turn.learning_extracted = false;
  EXPECT_EQ(run_compaction_job(session, config::LoadedConfig{}), 3u);
  EXPECT_EQ(session.data.idle_extracted_messages, 3u);
  BackgroundJobs::instance().wait_until_idle(session.id);
}

// A session whose record cannot be saved stays in the unread set, so a
// later pass finds it again.
TEST_F(CompactionSlicesTest, AFailedSaveKeepsTheSessionInTheUnreadSet) {
  testing::TempDir temp;
  testing::ScopedEnv env{{"WENDRO_DATA_DIR", (temp / "data").string()}};
  session::LiveSession session = slices_session({"a", "b", "c"});
  record_unread_on_compact(session.id, "b");
  ASSERT_TRUE(finish_compaction_step(session));
  EXPECT_FALSE(in_unread_set(session.id));
  EXPECT_EQ(session.data.idle_extracted_messages, 2u);

  // A folder in the record's place makes the save fail.
  const auto path = temp / "data" / "sessions" / "cs-1.json";
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  record_unread_on_compact(session.id, "a");
  EXPECT_FALSE(finish_compaction_step(session));
  EXPECT_EQ(session.data.idle_extracted_messages, 1u);
  ASSERT_TRUE(in_unread_set(session.id));
  session.data.idle_extracted_messages = 3;
  EXPECT_TRUE(update_unread_set(session));  // put back with the key of the rewound cursor
  EXPECT_EQ(session.data.idle_extracted_messages, 1u);

  // Without an entry a failed save leaves the set alone.
  EXPECT_FALSE(finish_compaction_step(session));
  EXPECT_FALSE(in_unread_set(session.id));
}

}  // namespace
}  // namespace wendro::handlers
