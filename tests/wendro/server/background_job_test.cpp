// Background jobs: counted until their body is done, run in their session's
// context, collecting into the session's sink with nobody waiting.
#include <gtest/gtest.h>

#include "wendro/accounting/accounting.hpp"
#include "wendro/config/snapshots.hpp"
#include "wendro/server/background_job.hpp"
#include "wendro/server/sync.hpp"
#include "wendro/session/context.hpp"

namespace wendro::server {
namespace {

// The promise holds the body back, so the check that the job already counts as running cannot race
// with the body finishing.
TEST(BackgroundJob, RunsInItsSessionAndCollectsIntoItsSink) {
  auto sink = session::new_pending_answer();
  std::optional<std::string> seen_session;
  std::optional<bool> blocking;
  bool background = false;
  std::promise<void> release;
  // A shared_future can be copied, so the lambda takes its own copy while it captures the other
  // locals by reference.
  auto released = release.get_future().share();
  start_background_job("bg-1", sink, BackgroundFlag::around_body, [&, released] {
    released.wait();
    seen_session = session::current_session_id();
    blocking = session::current_call_blocking();
    background = accounting::in_background();
    session::push_supervisor_notice("from the job");
    session::push_answer_note("a note");
  });
  // Counted from the start, before the body has run.
  EXPECT_FALSE(BackgroundJobs::instance().idle("bg-1"));
  release.set_value();
  // Must come before the locals are read or go out of scope: the job writes to them from its body,
  // and they have no lock of their own.
  BackgroundJobs::instance().wait_until_idle("bg-1");
  EXPECT_EQ(seen_session, "bg-1");
  // The optional tells a body that saw false from one that saw no value or never ran.
  EXPECT_EQ(blocking, false);
  EXPECT_TRUE(background);
  auto parts = sink->take();
  EXPECT_EQ(parts.notices, std::vector<std::string>{"from the job"});
  EXPECT_EQ(parts.notes, std::vector<std::string>{"a note"});
}

TEST(BackgroundJob, AJobWithoutItsOperationSendsNothingAndIsReleased) {
  auto resolution = lesson_credit_job("bg-2", session::new_pending_answer());
  BackgroundJobs::instance().wait_until_idle("bg-2");
  // The promise behind the future was dropped without a value, so get() throws instead of blocking
  // forever.
  EXPECT_THROW(resolution.get(), std::future_error);  // a closed channel
}

TEST(BackgroundJob, AFailingBodyEndsOnlyItsJob) {
  testing::internal::CaptureStderr();
  start_background_job("bg-3", session::new_pending_answer(), BackgroundFlag::left_to_body,
                       [] { throw std::runtime_error("boom"); });
  // The error text is collected only after the job has ended, otherwise "boom" might not have been
  // written yet.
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
    // The tool list ends with its inner scope. Here it is empty but present, whereas outside
    // collect_event it has no value at all.
    EXPECT_EQ(session::current_call_tools(), std::vector<std::string>{});
    session::collect_result_notes([] { session::push_answer_note("to the result"); });
    session::push_answer_note("to the answer");
  });
  EXPECT_FALSE(session::current_call_tools());
  session::push_answer_note("dropped");  // outside any scope
  // With no surrounding collect_event there is no context to copy, so the tools given here do not
  // become visible.
  session::collect_with_tools({"Read"}, [] { EXPECT_FALSE(session::current_call_tools()); });
  auto parts = sink->take();
  EXPECT_EQ(parts.result_notes, std::vector<std::string>{"to the result"});
  EXPECT_EQ(parts.notes, std::vector<std::string>{"to the answer"});
}

}  // namespace
}  // namespace wendro::server
