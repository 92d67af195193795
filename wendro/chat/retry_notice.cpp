/*
 * Turns retries of a model request into log lines when the level allows it, and supplies the
 * pattern that picks a failure status out of error text.
 */
#include "wendro/chat/retry_notice.hpp"

#include <memory>

#include <fmt/format.h>
#include <re2/re2.h>

#include "wendro/activity/report.hpp"
#include "wendro/config/snapshots.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/terminal.hpp"

namespace wendro::chat {

const re2::RE2& status_code_pattern() {
  // Only 4xx and 5xx count, with at most four non-digits before them: "status: 429" gives 429,
  // "status 200" no match.
  static const re2::RE2 pattern(R"((?i)\b(?:status|error|http)\b\D{0,4}\b([45]\d\d)\b)");
  return pattern;
}

std::string retry_notice_text(const RetryNoticeContext& context, const lumolib::llm::RetryNotice& retry) {
  auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(retry.delay).count();
  // A negative delay is raised to 0 first, since the unsigned cast would turn it into a huge wait.
  return fmt::format("{} model {}:{} request failed ({}), retry {}/{} in {}", context.role, context.provider,
                     context.model, retry.message, retry.attempt, retry.max_retries,
                     activity::shorten_duration(static_cast<std::uint64_t>(std::max<std::int64_t>(wait_ms, 0))));
}

void print_retry_notice(const RetryNoticeContext& context, const lumolib::llm::RetryNotice& retry) {
  auto level = config::with_current_config([](const config::LoadedConfig& c) { return c.log_level; });
  if (!level || (*level != config::LogLevel::info && *level != config::LogLevel::debug)) return;
  log::styled(terminal::kCyan, retry_notice_text(context, retry));
}

lumolib::llm::RetryNotifier retry_notifier_for(RetryNoticeContext context) {
  // The closure owns provider and model, but role is only a view, so its text must outlive the
  // notifier.
  return std::make_shared<const std::function<void(const lumolib::llm::RetryNotice&)>>(
      [context = std::move(context)](const lumolib::llm::RetryNotice& retry) { print_retry_notice(context, retry); });
}

}  // namespace wendro::chat
