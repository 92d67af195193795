// The OpenAI provider's model rules and its Responses API call.
#include "lumolib/llm/providers/openai.hpp"

#include <fmt/format.h>

#include "lumolib/http/client.hpp"
#include "lumolib/llm/error.hpp"
#include "lumolib/llm/providers/anthropic_compat.hpp"
#include "lumolib/llm/providers/responses.hpp"
#include "lumolib/llm/providers/shared.hpp"
#include "lumolib/llm/providers/thin_provider.hpp"
#include "lumolib/llm/reference_models.hpp"
#include "lumolib/llm/retry.hpp"
#include "lumolib/llm/sse.hpp"

namespace lumolib::llm {

namespace {

// Sends a chat request to the Responses API and answers questions about models by matching their
// names. chat_completion settles the credentials, builds the body, runs openai_attempt inside the
// retry loop and parses the final answer. The Redactor made along with the headers follows the
// call through each of these failures. The model rules compare lowercased names in a fixed order,
// so a special name must be tested before the family it belongs to.
constexpr const char* kOpenAiKeyVariable = "OPENAI_API_KEY";
constexpr const char* kOpenAiTokenVariable = "OPENAI_OAUTH_ACCESS_TOKEN";
constexpr const char* kOpenAiAccountVariable = "OPENAI_OAUTH_ACCOUNT_ID";
constexpr const char* kOpenAiUrlVariable = "OPENAI_API_URL";

// The comparison is case-sensitive: the caller lowercases the model name, and the prefixes must be
// written in lower case.
bool openai_prefix_any(std::string_view lowered, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view prefix : prefixes)
    if (lowered.starts_with(prefix)) return true;
  return false;
}

bool openai_contains_any(std::string_view lowered, std::initializer_list<std::string_view> parts) {
  for (std::string_view part : parts)
    if (lowered.find(part) != std::string_view::npos) return true;
  return false;
}

// The headers of every attempt besides Content-Type, and the secrets they carry.
struct OpenAiAuth {
  std::vector<http::Header> headers;
  // Travels with the headers so that whoever reports a failure of the call can strip the
  // credentials from it.
  Redactor redactor;
};

// Picks one credential: the per-call key, then the OAuth token with its account, then the key from
// api_key(). The first that applies is used, and a bad one fails the call without trying the next.
wendro::Result<OpenAiAuth> openai_auth(const OpenAiProvider& provider, const ChatRequest& request) {
  OpenAiAuth auth;
  auth.redactor.add(request.per_call_api_key);
  auto bearer = [&](const std::string& secret, std::string_view source) -> wendro::Status {
    auth.redactor.add(secret);
    std::string value = "Bearer " + secret;
    // The check covers the whole header value, and the failure names the source of the secret, not
    // its text.
    if (!http::is_valid_header_value(value))
      return wendro::fail(fmt::format("failed to parse header value: {}", source));
    auth.headers.push_back({"Authorization", std::move(value)});
    return {};
  };
  if (request.per_call_api_key) {
    if (auto done = bearer(*request.per_call_api_key, "the per-call API key"); !done) return tl::unexpected(done.error());
    return auth;
  }
  // Both variables are needed for OAuth. With the account alone, the call goes on to the API key;
  // with the token alone, it reaches api_key(), which refuses because the token is set.
  auto token = valid_env_text(kOpenAiTokenVariable);
  auto account = valid_env_text(kOpenAiAccountVariable);
  if (token && account) {
    auth.redactor.add(*account).add(*token);
    if (!http::is_valid_header_value(*account))
      return wendro::fail(fmt::format("failed to parse header value: {}", kOpenAiAccountVariable));
    auth.headers.push_back({"ChatGPT-Account-ID", *account});
    if (auto done = bearer(*token, kOpenAiTokenVariable); !done) return tl::unexpected(done.error());
    return auth;
  }
  auto key = provider.api_key();
  if (!key) return tl::unexpected(key.error());
  if (auto done = bearer(*key, kOpenAiKeyVariable); !done) return tl::unexpected(done.error());
  return auth;
}

std::string openai_status_text(const ProviderHttpResponse& answer, const Redactor& redactor) {
  return compat_api_error_text("OpenAI", answer.status, answer.body, redactor);
}

// Runs one attempt. A transport failure, 429 or a status from 500 up comes back as an error for
// the retry loop, while another non-2xx status, such as 400, comes back as an answer that
// chat_completion turns into a failure.
wendro::Result<ProviderHttpResponse> openai_attempt(const std::string& url, const OpenAiAuth& auth,
                                                    const ChatRequest& request, const std::string& body_text,
                                                    std::stop_token stop) {
  http::Request post;
  post.method = "POST";
  post.url = url;
  post.headers = auth.headers;
  post.headers.push_back({"Content-Type", "application/json"});
  post.body = body_text;
  post.stop = std::move(stop);
  auto answer = read_sse_stream(std::move(post), request.request_timeout, request.stream_timeout,
                                request.extra_headers, StreamDialect::Responses);
  // Every secret of the call leaves here, so neither the loop's log line nor
  // the returned failure can show one.
  if (!answer) return tl::unexpected(redact_error(answer.error(), auth.redactor));
  if (answer->status == 429 || answer->status >= 500)
    return tl::unexpected(retry_after_from_response(*answer, openai_status_text(*answer, auth.redactor)));
  if (answer->status < 200 || answer->status > 299) answer->body = auth.redactor.apply(answer->body);
  return answer;
}

}  // namespace

std::map<std::string, std::string> openai_rate_limit_map(const ProviderHttpResponse& answer) {
  static constexpr RateLimitHeader kHeaders[] = {
      {"x-ratelimit-limit-requests", "requests_limit"},
      {"x-ratelimit-remaining-requests", "requests_remaining"},
      {"x-ratelimit-limit-tokens", "tokens_limit"},
      {"x-ratelimit-remaining-tokens", "tokens_remaining"},
      {"x-ratelimit-reset-requests", "request_reset"},
  };
  return rate_limit_map(answer, kHeaders);
}

bool OpenAiProvider::supports_model(std::string_view model) const { return openai_model_pricing(model).has_value(); }

std::optional<ModelPricing> OpenAiProvider::model_pricing(std::string_view model) const {
  return openai_model_pricing(model);
}

// The token alone is enough for a refusal, whether or not the account is set.
wendro::Result<std::string> OpenAiProvider::api_key() const {
  if (valid_env_text(kOpenAiTokenVariable))
    return wendro::fail(
        fmt::format("Using OAuth authentication. API key not available when {} is set.", kOpenAiTokenVariable));
  if (auto key = valid_env_text(kOpenAiKeyVariable)) return *key;
  return wendro::fail(fmt::format(
      "OpenAI API key not found in environment variable: {}. Set either {} for API key auth or {} + {} for OAuth.",
      kOpenAiKeyVariable, kOpenAiKeyVariable, kOpenAiTokenVariable, kOpenAiAccountVariable));
}

// The exclusions must come first: gpt-5-pro also contains gpt-5 and would otherwise count as
// caching. The second test looks anywhere in the name, so a prefixed form such as x/gpt-4o matches
// too.
bool OpenAiProvider::supports_caching(std::string_view model) const {
  const std::string m = ascii_lowercase(model);
  if (openai_prefix_any(m, {"gpt-5-pro", "gpt-5.2-pro", "gpt-audio"})) return false;
  return openai_contains_any(m, {"gpt-4o", "gpt-4.1", "gpt-5", "gpt-6", "gpt-daybreak", "chat-latest",
                                 "gpt-rosalind", "gpt-realtime", "o3"});
}

// The lifetime is 30 minutes for long-cache models whatever long_ttl asks; other models give no
// value.
std::optional<Duration> OpenAiProvider::cache_ttl(std::string_view model, bool) const {
  if (!supports_caching(model) || !is_long_cache_model(model)) return std::nullopt;
  return std::chrono::seconds(1800);
}

bool OpenAiProvider::supports_vision(std::string_view model) const {
  return openai_prefix_any(ascii_lowercase(model),
                           {"gpt-4o", "gpt-4.1", "gpt-5", "gpt-6", "gpt-daybreak", "chat-latest", "gpt-realtime"});
}

// The first matching rule wins, so the order carries meaning. gpt-5.6-cyber stops at 272000 before
// the gpt-5.6 rule could give 922000, and gpt-5.5-chat-latest gets 128000 before the gpt-5.5 rule.
uint64_t OpenAiProvider::max_input_tokens(std::string_view model) const {
  const std::string m = ascii_lowercase(model);
  if (openai_prefix_any(m, {"gpt-5.6-cyber", "gpt-daybreak-red"})) return 272000;
  if (openai_prefix_any(m, {"gpt-6", "gpt-5.6", "gpt-daybreak-blue"})) return 922000;
  if (m.starts_with("gpt-5") && m.find("chat-latest") != std::string::npos) return 128000;
  if (m.starts_with("gpt-5.5")) return 1050000;
  if (m.starts_with("gpt-5.4") && !openai_prefix_any(m, {"gpt-5.4-mini", "gpt-5.4-nano"})) return 1050000;
  // Plain gpt-5 is compared whole, because as a prefix it would also take names like gpt-5.1,
  // which are meant to reach the 400000 rule below.
  if (m == "gpt-5" || openai_prefix_any(m, {"gpt-5-20", "chat-latest"})) return 272000;
  if (openai_prefix_any(m, {"gpt-5.4-mini", "gpt-5.4-nano", "gpt-5.3-codex", "gpt-5.2-codex", "gpt-5-codex",
                            "gpt-5-mini", "gpt-5-nano"}))
    return 272000;
  if (m.starts_with("gpt-5")) return 400000;
  if (m.starts_with("gpt-realtime-2")) return 128000;
  if (m.starts_with("gpt-realtime")) return 32000;
  if (m.starts_with("gpt-audio")) return 128000;
  // The realtime previews must be tested before gpt-4o, which is a prefix of both.
  if (m.starts_with("gpt-4o-mini-realtime-preview")) return 16000;
  if (m.starts_with("gpt-4o-realtime-preview")) return 32000;
  if (m.starts_with("gpt-4o")) return 128000;
  if (m.starts_with("gpt-4.1")) return 1047576;
  if (m.starts_with("o3")) return 200000;
  // An unknown name gets this small window rather than a failure.
  return 8192;
}

wendro::Result<ProviderResponse> OpenAiProvider::chat_completion_with_tool_choice(ChatRequest, ToolChoice) const {
  return tl::unexpected(tool_choice_unsupported("openai"));
}

// Credentials and body are settled before the first attempt, so a failure in either sends nothing.
wendro::Result<ProviderResponse> OpenAiProvider::chat_completion(ChatRequest request) const {
  auto auth = openai_auth(*this, request);
  if (!auth) return tl::unexpected(auth.error());
  auto body = build_responses_request_body(request);
  if (!body) return tl::unexpected(body.error());
  const std::string url = valid_env_text(kOpenAiUrlVariable).value_or(std::string(kOpenAiResponsesUrl));
  // Invalid UTF-8 becomes the replacement character, where the default handler would throw. The
  // text is made once, so each attempt sends the same bytes.
  const std::string body_text = body->dump(-1, ' ', false, Json::error_handler_t::replace);
  // The clock starts outside the retry loop, so the reported time includes failed attempts and the
  // waits between them.
  const auto started = std::chrono::steady_clock::now();
  auto answer = run_with_retry(RetryInputs::from(request), [&](std::stop_token stop) {
    return openai_attempt(url, *auth, request, body_text, std::move(stop));
  });
  if (!answer) return tl::unexpected(redact_error(answer.error(), auth->redactor));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ResponsesAnswerContext context;
  context.provider_name = "openai";
  context.request_time_ms = static_cast<uint64_t>(elapsed.count());
  context.rate_limits = openai_rate_limit_map(*answer);
  // A pointer to the tools of the local request, which outlives the context.
  context.tools = &request.tools;
  // The status is checked before parsing, so an error body is never read as a model answer.
  if (answer->status < 200 || answer->status > 299) return wendro::fail(openai_status_text(*answer, auth->redactor));
  auto document = parse_response_json(answer->body, request.per_call_api_key);
  if (!document) return tl::unexpected(redact_error(document.error(), auth->redactor));
  context.text = answer->body;
  auto parsed = parse_responses_api_answer(*body, std::move(*document), context);
  if (!parsed) return tl::unexpected(redact_error(parsed.error(), auth->redactor));
  return parsed;
}

}  // namespace lumolib::llm
