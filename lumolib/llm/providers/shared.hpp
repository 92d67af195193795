#pragma once
// The steps every vendor exchange shares after the provider has built its
// request: the key of one call, the caller's extra headers, sending one
// request and reading the whole answer, and the effort member of two
// providers' request writers. Redaction of the per-call key is
// `redact_call_key` (lumolib/llm/error.hpp).
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lumolib/http/client.hpp"
#include "lumolib/llm/chat_records.hpp"
#include "lumolib/llm/traits.hpp"

namespace lumolib::llm {

// The per-call key when the request carries one (even empty), else the
// provider's own `api_key` result unchanged.
wendro::Result<std::string> resolve_api_key(const ChatRequest& request, const LlmProvider& provider);

// The variable's value when set and valid UTF-8; anything else counts as unset.
std::optional<std::string> valid_env_text(const char* variable);
// The key in `variable` as valid_env_text reads it, else `ApiKeyNotFound` for the provider.
wendro::Result<std::string> env_api_key(std::string_view provider, const char* variable);

// Sets the extra headers last, each replacing every value the request had
// under its name; an invalid name or value is skipped with the warning
// "skipping invalid extra header".
void apply_extra_headers(http::Request& request, const std::optional<std::map<std::string, std::string>>& extra);

// Sends one prepared request (method, URL, body and the provider's own
// headers set) and reads the whole answer. Any status is an answer; only
// transport failures are errors (carrying the `http::Error` detail).
wendro::Result<ProviderHttpResponse> send_provider_request(
    http::Request request, std::optional<Duration> time_limit,
    const std::optional<std::map<std::string, std::string>>& extra_headers);

// The members of one JSON object being written as text.
class JsonObjectWriter {
 public:
  explicit JsonObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  // Writes the separating comma (unless first) and `"key":`.
  void key(std::string_view name);
  void finish() { out_ += '}'; }
  std::string& out() { return out_; }

 private:
  std::string& out_;
  bool first_ = true;
};

// `"reasoning_effort":"<effort>"`, or `"reasoning_effort":null` with no effort.
void write_reasoning_effort_field(JsonObjectWriter& writer, std::optional<std::string_view> effort);

}  // namespace lumolib::llm
