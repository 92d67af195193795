#include <array>
#include <string>

#include <re2/re2.h>

#include "lumolib/http/client.hpp"
#include "lumolib/llm/error.hpp"
#include "lumolib/llm/retry.hpp"
#include "lumolib/llm/sse.hpp"
#include "wendro/chat/completion.hpp"
#include "wendro/chat/retry_notice.hpp"

namespace wendro::chat {

namespace {

namespace llm = lumolib::llm;

struct KindWords {
  FailureKind kind;
  std::array<std::string_view, 5> words;  // empty entries unused
};

// Tried in this order when the text names no usable status.
constexpr std::array<KindWords, 6> kKindWords{{
    {FailureKind::rate_limit, {"rate limit", "rate-limit", "too many requests"}},
    {FailureKind::out_of_credit, {"insufficient", "credit", "quota", "billing", "payment required"}},
    // Every provider's text for a key that is not set says "API key not found".
    {FailureKind::auth, {"unauthorized", "forbidden", "invalid api key", "authentication", "api key not found"}},
    {FailureKind::timeout, {"timed out", "timeout"}},
    {FailureKind::request_too_large, {"context length", "too large", "max_tokens", "maximum context"}},
    {FailureKind::unreadable_answer, {"parse", "schema", "deserializ", "invalid json", "unexpected end"}},
}};

std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// A time limit of the request that ran out, wherever the chain says so: the
// HTTP client's own words for it ("no complete answer within 300000 ms")
// name no timeout.
bool timed_out(const Error& error) {
  if (llm::transport_error_kind(error) == llm::TransportErrorClass::Timeout) return true;
  if (error.find_detail<llm::StreamTimeout>()) return true;
  if (const auto* http = error.find_detail<lumolib::http::Error>(); http && http->kind == lumolib::http::ErrorKind::Timeout)
    return true;
  if (const auto* redacted = error.find_detail<llm::RedactedError>();
      redacted && redacted->transport_error == llm::TransportErrorClass::Timeout)
    return true;
  const auto* provider = error.find_detail<llm::ProviderError>();
  return provider && provider->kind == llm::ProviderError::Kind::TimeoutError;
}

}  // namespace

FailureKind classify_call_failure(const Error& error) {
  const std::string text = ascii_lower(error.to_string());
  if (text.find("cancel") != std::string::npos) return FailureKind::cancelled;
  if (timed_out(error)) return FailureKind::timeout;
  int status = 0;
  if (RE2::PartialMatch(text, status_code_pattern(), &status)) {
    FailureKind kind = accounting::failure_kind_for_status(static_cast<std::uint16_t>(status));
    if (kind != FailureKind::failure) return kind;
  }
  for (const KindWords& entry : kKindWords)
    for (std::string_view word : entry.words)
      if (!word.empty() && text.find(word) != std::string::npos) return entry.kind;
  return FailureKind::failure;
}

}  // namespace wendro::chat
