// The main-model helpers that run a call on a thread of its own: the answer
// handed back, the output limit of one call, the extraction's purpose, and
// the time limit of a JSON request.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>

#include "tests/wendro/chat/scripted_provider.hpp"
#include "wendro/core/detached_threads.hpp"

namespace wendro::chat {
namespace {

using namespace std::chrono_literals;
using testing::Books;
using testing::Script;

// Installs the scripted services for the test and the defaults afterwards.
class PendingCompletionTest : public ::testing::Test {
 protected:
  // The profile limit of 900 is what a call falls back on when it brings no limit of its own; the
  // tests below compare against it.
  PendingCompletionTest() {
    config_.model.name = "fake:model-a";
    config_.model.max_tokens = 900;
    // Without retries, each call is expected to leave one request in the script, and the size
    // checks below count on that.
    config_.model.max_retries = 0;
    install_chat_services(testing::scripted_services(script_, books_));
  }
  // Abandoned calls have ended before the next test (or the exit) begins.
  ~PendingCompletionTest() override {
    // This must come before the members are destroyed: the hook set by hang_until_cancelled writes
    // called_ and stopped_ through `this` from the call's thread.
    detached_threads::stop_all();
    install_chat_services({});
  }

  // The provider waits until the call's cancel signal is raised, then
  // answers nothing.
  void hang_until_cancelled() {
    // The script is captured as a raw pointer, because a shared_ptr held by the script's own hook
    // would form a cycle and keep the Script alive for good.
    script_->on_call = [script = script_.get(), this] {
      // The provider stores the request before it runs the hook, so the last one is the call now
      // running.
      const auto cancel = script->requests.back().cancel_signal;
      called_ = true;
      while (cancel && !cancel->stop_requested()) std::this_thread::sleep_for(2ms);
      stopped_ = true;
    };
  }

  config::LoadedConfig config_;
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::shared_ptr<Books> books_ = std::make_shared<Books>();
  // These are set on the call's thread and polled by the test's thread, hence atomic.
  std::atomic<bool> called_{false};
  std::atomic<bool> stopped_{false};
};

TEST_F(PendingCompletionTest, PollCompleteToTextHandsBackTheAnswerWithTheCallsOwnLimit) {
  script_->answers.push_back(testing::answer("the answer"));
  // 1800 differs from the profile's 900, so the check on max_tokens shows which of the two limits
  // reached the provider.
  TextRequest request{"sys", "user", std::nullopt, CompletionPurpose::resolve, 1800};
  auto pending = poll_complete_to_text(std::move(request), config_);
  auto answer = pending.wait();
  ASSERT_TRUE(answer);
  // There are two layers to open: the outer one says whether the wait gave anything, the inner one
  // is the call's Result. `**answer` is then the text.
  ASSERT_TRUE(*answer) << answer->error().to_string();
  EXPECT_EQ(**answer, "the answer");
  ASSERT_EQ(script_->requests.size(), 1u);
  EXPECT_EQ(script_->requests[0].max_tokens, 1800u);
  ASSERT_EQ(books_->booked.size(), 1u);
  EXPECT_EQ(books_->booked[0].label, "resolve");
}

TEST_F(PendingCompletionTest, DroppingAPendingCallStopsIt) {
  hang_until_cancelled();
  {
    // The block ends only after called_ is set, so the drop meets a request in progress and not
    // one that has yet to start.
    auto pending = poll_complete_to_text(TextRequest{"sys", "user", std::nullopt, CompletionPurpose::resolve, {}},
                                         config_);
    while (!called_) std::this_thread::sleep_for(1ms);
  }
  // The stop arrives on another thread, so it is polled for; the deadline turns a stop that never
  // comes into a failed check.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!stopped_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(stopped_);
}

TEST_F(PendingCompletionTest, ExtractionIsBookedAsDistillWithTheProfileLimit) {
  script_->answers.push_back(testing::answer("lessons"));
  auto text = ask_extraction_model("sys", "user", config_);
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(*text, "lessons");
  ASSERT_EQ(script_->requests.size(), 1u);
  EXPECT_EQ(script_->requests[0].max_tokens, 900u);
  // The signal must be present even though nobody cancels here, and an answered call must not have
  // raised it.
  ASSERT_TRUE(script_->requests[0].cancel_signal);
  EXPECT_FALSE(script_->requests[0].cancel_signal->stop_requested());
  ASSERT_EQ(books_->booked.size(), 1u);
  EXPECT_EQ(books_->booked[0].label, "distill");
}

TEST_F(PendingCompletionTest, ATimedJsonRequestGivesTheAnswerInTimeAndNothingAfterTheLimit) {
  script_->answers.push_back(testing::answer(R"(Here: {"allow":true})"));
  auto in_time = poll_timed_completion("sys", "user", std::nullopt, config_, CompletionPurpose::authorize, 5s);
  ASSERT_TRUE(in_time);
  ASSERT_TRUE(*in_time) << in_time->error().to_string();
  EXPECT_EQ(**in_time, Json({{"allow", true}}));

  // The hook is swapped only after the first request has given its answer, as the provider reads
  // on_call from the call's thread.
  hang_until_cancelled();
  const auto start = std::chrono::steady_clock::now();
  auto late = poll_timed_completion("sys", "user", std::nullopt, config_, CompletionPurpose::authorize, 50ms);
  EXPECT_FALSE(late);
  // The provider hangs until it is cancelled, so returning well under 3s shows that the 50ms limit
  // ended the wait. The bound is wide to allow for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!stopped_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(stopped_) << "the abandoned request is stopped";
}

}  // namespace
}  // namespace wendro::chat
