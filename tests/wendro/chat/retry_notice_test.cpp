// The status pattern of failed requests and the notice before a retry.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include "wendro/chat/retry_notice.hpp"
#include "wendro/config/snapshots.hpp"

namespace wendro::chat {
namespace {

TEST(StatusCodePattern, FindsAFourOrFiveHundredStatusAfterItsWord) {
  // An expected 0 means no match. "Error 4000" must not be read as 400, and "status 200" has the
  // word but is no failure.
  const std::pair<const char*, int> cases[] = {
      {"HTTP 429 Too Many Requests", 429}, {"status: 503", 503}, {"provider returned error (502)", 502},
      {"Status=500", 500},                {"error code 404", 0}, {"Error 4000", 0},
      {"status 200", 0},
  };
  for (const auto& [text, expected] : cases) {
    int status = 0;
    // PartialMatch searches the whole text and writes the captured digits into status as a number.
    // For "status: 503" that is 503.
    bool found = RE2::PartialMatch(text, status_code_pattern(), &status);
    EXPECT_EQ(found ? status : 0, expected) << text;
  }
}

TEST(RetryNotice, IsPrintedOnlyWhenTheConfigurationLogs) {
  RetryNoticeContext context{"main", "anthropic", "claude-x"};
  // 1500 ms is shown as "1.5s", and the last two numbers become "1/3".
  lumolib::llm::RetryNotice retry{"rate limited", std::chrono::milliseconds(1500), 1, 3};
  EXPECT_EQ(retry_notice_text(context, retry),
            "main model anthropic:claude-x request failed (rate limited), retry 1/3 in 1.5s");

  config::install_thread_config(std::nullopt);
  ::testing::internal::CaptureStderr();
  print_retry_notice(context, retry);  // no configuration at all
  config::LoadedConfig quiet;
  quiet.log_level = config::LogLevel::none;
  // One capture spans both silent cases, so a line printed with no configuration or at level none
  // would fail the same check.
  config::install_thread_config(quiet);
  print_retry_notice(context, retry);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  config::LoadedConfig info;
  info.log_level = config::LogLevel::info;
  config::install_thread_config(info);
  ::testing::internal::CaptureStderr();
  (*retry_notifier_for(context))(retry);
  // The printed form is the text of retry_notice_text plus a line break.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "main model anthropic:claude-x request failed (rate limited), retry 1/3 in 1.5s\n");
  // The configuration is cleared again so that a later test on this thread does not start with
  // logging switched on.
  config::install_thread_config(std::nullopt);
}

}  // namespace
}  // namespace wendro::chat
