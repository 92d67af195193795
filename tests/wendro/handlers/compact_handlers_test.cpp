// The compaction handlers' bookkeeping: what a compaction's start keeps for
// its end, and what a forced one marks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/harness.hpp"
#include "wendro/config/template.hpp"
#include "wendro/core/background_jobs.hpp"
#include "wendro/handlers/compaction_slices.hpp"
#include "wendro/handlers/handlers.hpp"
#include "wendro/hooks/answer.hpp"

namespace wendro::handlers {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The fields in own replace the defaults key by key, so an empty messages list takes the place of
// all three messages. A bad event is reported with ADD_FAILURE because the ASSERT macros cannot be
// used in a function that returns a value.
hooks::HookEvent compact_test_event(const std::string& method, json own) {
  const json messages = json::array({
      {{"role", "user"}, {"content", "one"}, {"timestamp", 1}, {"id", "k1"}},
      {{"role", "assistant"}, {"content", "two"}, {"timestamp", 2}, {"id", "k2"}},
      {{"role", "user"}, {"content", "three"}, {"timestamp", 3}, {"id", "k3"}},
  });
  json p = {{"session_id", "cx"}, {"role", ""}, {"workdir", "/w"}, {"project", "proj"}, {"messages", messages}};
  p.update(own);
  auto event = hooks::read_hook_event(method, p);
  if (!event) ADD_FAILURE() << event.error().message;
  return event ? *event : hooks::HookEvent{};
}

class CompactHandlers : public ::testing::Test {
 protected:
  void SetUp() override { clear_compaction_tables(); }
  // The jobs must end first: a failing extraction writes to the unread set and the retry table,
  // which would leave entries for the next test. The data folder is also still there at this
  // point, since members are destroyed after TearDown.
  void TearDown() override {
    BackgroundJobs::instance().wait_until_idle("cx");
    clear_compaction_tables();
  }
  Result<hooks::HookAnswer> compact_dispatch(const std::string& method, json own) {
    return dispatch_hook_event(compact_test_event(method, std::move(own)), session_, config_, {});
  }
  config::LoadedConfig config_ = *config::validate_config_file(config::default_config_template());
  session::LiveSession session_ = session::attach_session_state("cx", "m", nullptr);
  // The extractions the handlers start are kept in a data folder of the test's own.
  testing::TempDir folder_;
  // Declared after folder_ because it needs that path, and so undone before the folder is removed.
  testing::ScopedEnv data_{{"WENDRO_DATA_DIR", (folder_ / "data").string()}};
};

TEST_F(CompactHandlers, AnUnforcedCompactionKeepsTheUnreadMessagesForItsEnd) {
  ASSERT_TRUE(config_.learning.enabled);
  set_compact_retry("cx", {std::chrono::steady_clock::now() + 600s, 3});
  // One message counts as read, so the keep holds the other two and its start key is k1, the last
  // one read.
  session_.data.idle_extracted_messages = 1;
  ASSERT_TRUE(compact_dispatch("compact.before", {{"forced", false}}));
  ASSERT_TRUE(session_.compaction_kept);
  const auto& kept = *session_.compaction_kept;
  ASSERT_EQ(kept.messages.size(), 2u);
  EXPECT_EQ(kept.messages[0].content, "two");
  EXPECT_EQ(kept.start_key, "k1");
  EXPECT_EQ(kept.attempts, 3u);

  // An unread entry rewinds the cursor first; the keep starts there.
  record_unread_on_compact("cx", std::nullopt);
  ASSERT_TRUE(compact_dispatch("compact.before", {{"forced", false}, {"messages", json::array()}}));
  ASSERT_TRUE(session_.compaction_kept);
  // The event brings no messages, but the session still has the three from the first one. The
  // absent key moved the cursor to 0, so all three are kept and there is no start key.
  EXPECT_EQ(session_.compaction_kept->messages.size(), 3u);
  EXPECT_EQ(session_.compaction_kept->start_key, std::nullopt);
  EXPECT_FALSE(in_unread_set("cx"));

  // The end hands them to extraction and moves the cursor past them.
  ASSERT_TRUE(compact_dispatch("compact.after", {{"carried_summary", "S"}, {"messages", json::array()}}));
  EXPECT_FALSE(session_.compaction_kept);
  EXPECT_EQ(session_.data.idle_extracted_messages, session_.data.messages.size());
}

TEST_F(CompactHandlers, AForcedCompactionKeepsNothingAndMarksTheSession) {
  // An unforced start comes first, so that the forced one has a keep to discard.
  ASSERT_TRUE(compact_dispatch("compact.before", {{"forced", false}}));
  ASSERT_TRUE(session_.compaction_kept);
  auto answer = compact_dispatch("compact.before", {{"forced", true}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(hooks::answer_result(*answer), "{}");
  EXPECT_FALSE(session_.compaction_kept);
  EXPECT_TRUE(session_.data.turn.learning_extracted);
  EXPECT_EQ(session_.data.idle_extracted_messages, session_.data.messages.size());

  // With learning off nothing is kept.
  config_.learning.enabled = false;
  // The forced compaction above set this flag. Without the reset, the last check could not show
  // that a forced one leaves it alone when learning is off.
  session_.data.turn.learning_extracted = false;
  ASSERT_TRUE(compact_dispatch("compact.before", {{"forced", false}}));
  EXPECT_FALSE(session_.compaction_kept);
  ASSERT_TRUE(compact_dispatch("compact.before", {{"forced", true}}));
  EXPECT_FALSE(session_.data.turn.learning_extracted);
}

}  // namespace
}  // namespace wendro::handlers
