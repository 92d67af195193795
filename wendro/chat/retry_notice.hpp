#pragma once
// The texts of a failed model request: the pattern that finds an HTTP status
// in a provider's error text, and the notice printed before each retry.
#include <string>
#include <string_view>

#include "lumolib/llm/chat_records.hpp"

namespace re2 {
class RE2;
}

namespace wendro::chat {

// "(?i)\b(?:status|error|http)\b\D{0,4}\b([45]\d\d)\b", compiled once; group 1
// is the status.
const re2::RE2& status_code_pattern();

// Which model a request goes to, with its provider and model names.
struct RetryNoticeContext {
  std::string_view role;  // "main", "supervisor" or "compression"
  std::string provider;
  std::string model;
};

// "main model anthropic:claude request failed (reason), retry 1/3 in 2s"
std::string retry_notice_text(const RetryNoticeContext& context, const lumolib::llm::RetryNotice& retry);

// Prints the notice in cyan on standard error when the current configuration
// (the session's snapshot, else the thread's) logs at info or debug.
void print_retry_notice(const RetryNoticeContext& context, const lumolib::llm::RetryNotice& retry);

// The notifier of one request: every retry of it prints its notice.
lumolib::llm::RetryNotifier retry_notifier_for(RetryNoticeContext context);

}  // namespace wendro::chat
