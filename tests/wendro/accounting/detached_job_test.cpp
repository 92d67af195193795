// Detached jobs: counted until their work and its state are gone, run as
// their session's background work, collecting into the session's sink with
// nobody waiting; and the collector scopes they run in.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "wendro/accounting/accounting.hpp"
#include "wendro/accounting/detached_job.hpp"
#include "wendro/core/background_jobs.hpp"
#include "wendro/session/context.hpp"

namespace wendro::accounting {
namespace {

TEST(DetachedJob, RunsInItsSessionAndCollectsIntoItsSink) {
  auto sink = session::new_pending_answer();
  std::optional<std::string> seen_session;
  std::optional<bool> blocking;
  bool background = false;
  std::promise<void> release;
  auto released = release.get_future().share();
  start_detached_job("bg-1", "a job", sink, [&, released](std::stop_token) {
    released.wait();
    seen_session = session::current_session_id();
    blocking = session::current_call_blocking();
    background = in_background();
    session::push_supervisor_notice("from the job");
    session::push_answer_note("a note");
  });
  // Counted from the start, before the work has run.
  EXPECT_FALSE(BackgroundJobs::instance().idle("bg-1"));
  release.set_value();
  BackgroundJobs::instance().wait_until_idle("bg-1");
  EXPECT_EQ(seen_session, "bg-1");
  EXPECT_EQ(blocking, false);
  EXPECT_TRUE(background);
  auto parts = sink->take();
  EXPECT_EQ(parts.notices, std::vector<std::string>{"from the job"});
  EXPECT_EQ(parts.notes, std::vector<std::string>{"a note"});
}

TEST(DetachedJob, ItsStateIsGoneBeforeTheCountDropsAndAFailureEndsOnlyItsJob) {
  // A promise held by the work is broken (the receiver sees a closed
  // channel) by the time a waiter is released.
  auto promise = std::make_shared<std::promise<int>>();
  std::future<int> answer = promise->get_future();
  start_detached_job("bg-2", "a job", nullptr, [promise](std::stop_token) {});
  promise.reset();
  BackgroundJobs::instance().wait_until_idle("bg-2");
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_THROW(answer.get(), std::future_error);

  testing::internal::CaptureStderr();
  start_detached_job("bg-3", "a job", nullptr, [](std::stop_token) { throw std::runtime_error("boom"); });
  BackgroundJobs::instance().wait_until_idle("bg-3");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("boom"), std::string::npos);
}

TEST(CollectorScopes, ToolsAndResultNotesApplyToTheirCopyOnly) {
  auto sink = session::new_pending_answer();
  session::collect_event(sink, [&] {
    EXPECT_EQ(session::current_call_blocking(), true);
    session::collect_with_tools({"Bash"}, [&] {
      EXPECT_EQ(session::current_call_tools(), std::vector<std::string>{"Bash"});
      EXPECT_EQ(session::current_call_blocking(), true);
    });
    EXPECT_EQ(session::current_call_tools(), std::vector<std::string>{});
    session::collect_result_notes([] { session::push_answer_note("to the result"); });
    session::push_answer_note("to the answer");
  });
  EXPECT_FALSE(session::current_call_tools());
  session::push_answer_note("dropped");  // outside any scope
  session::collect_with_tools({"Read"}, [] { EXPECT_FALSE(session::current_call_tools()); });
  auto parts = sink->take();
  EXPECT_EQ(parts.result_notes, std::vector<std::string>{"to the result"});
  EXPECT_EQ(parts.notes, std::vector<std::string>{"to the answer"});
}

}  // namespace
}  // namespace wendro::accounting
