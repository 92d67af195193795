/*
 * Runs one exchange with the stavrin gateway and turns the answer into a ProviderResponse.
 * chat_completion settles the address, body, key and headers once, then sends them over HTTP or
 * the WebSocket under the retry rules, and assemble_gateway_response reads whichever answer comes
 * back. Statuses 429 and 5xx become errors inside an attempt so that the retry loop sees them;
 * other refusals travel on as answers and are worded at the end. The key that was sent goes along
 * to the end so that it can be removed from error texts.
 */
#include "lumolib/llm/providers/stavrin.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "lumolib/http/status.hpp"
#include "lumolib/llm/factory.hpp"
#include "lumolib/llm/providers/shared.hpp"
#include "lumolib/llm/providers/stavrin_websocket.hpp"
#include "lumolib/llm/providers/stavrin_wire.hpp"
#include "lumolib/llm/retry.hpp"
#include "lumolib/llm/schema_enforcement.hpp"
#include "lumolib/llm/text_helpers.hpp"
#include "lumolib/llm/tool_calls.hpp"

namespace lumolib::llm {

namespace {

using wendro::Error;
using wendro::fail;

// These texts are fixed and do not quote the address, so a password written into it is not
// repeated in the error.
constexpr std::string_view kInvalidUrl = "Invalid STAVRIN_API_URL";
constexpr std::string_view kUrlScheme = "STAVRIN_API_URL must use http, https, ws, or wss";
constexpr std::string_view kUrlCredentials =
    "STAVRIN_API_URL must have a host and no embedded credentials; use STAVRIN_API_KEY";

// What the URL standard strips from both ends of an address first.
std::string_view trim_c0_and_space(std::string_view text) {
  // Without the cast, bytes of 0x80 and above would be negative where char is signed, and
  // non-ASCII text would be stripped as if it were control characters.
  auto strip = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && strip(text.front())) text.remove_prefix(1);
  while (!text.empty() && strip(text.back())) text.remove_suffix(1);
  // The result is a view into the caller's text and must not outlive it.
  return text;
}

// The key of the exchange: the request's own, else STAVRIN_API_KEY.
std::string exchange_key(const ChatRequest& request) {
  // A per-call key that is present but empty still wins, and gateway_headers then sends no
  // Authorization header even if the environment has a key.
  if (request.per_call_api_key) return *request.per_call_api_key;
  return env_var_or_empty("STAVRIN_API_KEY");
}

std::optional<std::string> as_redaction_key(const std::string& key) {
  // An empty key means there is nothing to redact, so it becomes "no key" rather than an empty
  // search text.
  if (key.empty()) return std::nullopt;
  return key;
}

// Builds the headers on a throwaway request because apply_extra_headers works on one. The extra
// headers go last, so a caller's "authorization" replaces the Bearer value set here.
http::Headers gateway_headers(const std::string& key, const std::optional<std::map<std::string, std::string>>& extra) {
  http::Request request;
  request.headers.push_back({"Content-Type", "application/json"});
  if (!key.empty()) request.headers.push_back({"Authorization", "Bearer " + key});
  constexpr std::pair<const char*, const char*> kAttribution[] = {
      {"X-Title", "OPENROUTER_APP_TITLE"},
      {"HTTP-Referer", "OPENROUTER_HTTP_REFERER"},
      {"X-OpenRouter-Categories", "OPENROUTER_APP_CATEGORIES"},
  };
  for (const auto& [header, variable] : kAttribution)
    if (auto value = valid_env_text(variable)) request.headers.push_back({header, *value});
  apply_extra_headers(request, extra);
  return std::move(request.headers);
}

// One HTTP attempt, called again for each retry. It copies the headers and body into a new
// request, so that every attempt sends the same content.
wendro::Result<ProviderHttpResponse> gateway_http_attempt(const std::string& url, const http::Headers& headers,
                                                          const std::string& body,
                                                          const std::optional<Duration>& timeout,
                                                          std::stop_token stop) {
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = headers;
  request.body = body;
  request.stop = std::move(stop);
  // No extra headers are passed here, since gateway_headers has already merged them.
  auto answer = send_provider_request(std::move(request), timeout, std::nullopt);
  if (!answer) return answer;
  // Only these statuses are turned into errors for the retry loop; a 401 or 404 is returned as an
  // answer and worded by assemble_gateway_response.
  if (answer->status == 429 || answer->status >= 500)
    return tl::unexpected(gateway_retryable_status(*answer, true));
  return answer;
}

// Tool calls, content and reasoning of the answer's items.
struct GatewayOutput {
  std::string content;
  // Stays unset when no reasoning text came, which leaves the response without a thinking block.
  std::optional<std::string> reasoning;
  std::vector<LlmToolCall> calls;
};

// Hands over the texts in order, passing by parts of another type and parts without a text.
void append_output_texts(const OutputItem& item, const std::function<void(const std::string&)>& take) {
  if (!item.content) return;
  for (const OutputContent& part : *item.content)
    if (part.type == "output_text" && part.text) take(*part.text);
}

// Sorts the items by type and ignores types it does not know. A function call counts only when its
// id, name and arguments are all present.
GatewayOutput read_gateway_output(const std::vector<OutputItem>& items) {
  GatewayOutput out;
  for (const OutputItem& item : items) {
    if (item.type == "message") {
      append_output_texts(item, [&](const std::string& text) {
        // The line break goes in only once there is content: "A" and "B" give "A\nB", while an
        // empty text followed by "B" gives just "B".
        if (!out.content.empty()) out.content += '\n';
        out.content += text;
      });
    } else if (item.type == "reasoning") {
      // Each text replaces the one before, so the last reasoning text is the one kept.
      append_output_texts(item, [&](const std::string& text) { out.reasoning = text; });
    } else if (item.type == "function_call" && item.call_id && item.name && item.arguments) {
      // Arguments may arrive as a JSON value or as text holding JSON; only the text form needs
      // parsing.
      const Json& raw = item.arguments->get();
      // A text that is not JSON keeps the model's words under "raw_arguments".
      Json arguments = raw.is_string() ? parse_tool_call_arguments(raw.get_ref<const std::string&>()) : raw;
      out.calls.push_back(LlmToolCall{*item.call_id, *item.name, std::move(arguments)});
    }
  }
  return out;
}

}  // namespace

// ---- the provider's operations ----

wendro::Result<std::string> StavrinProvider::api_key() const { return env_var_or_empty("STAVRIN_API_KEY"); }

std::optional<Duration> StavrinProvider::cache_refresh_interval(std::string_view, bool long_ttl) const {
  return refresh_before_expiry(long_ttl);
}

std::optional<Duration> StavrinProvider::cache_ttl(std::string_view, bool long_ttl) const {
  return hour_or_five_minute_cache_ttl(long_ttl);
}

bool StavrinProvider::supports_strict_schema(std::string_view model) const {
  auto limits = reference_model_limits(model);
  return !limits || limits->structured_output;
}

// ---- the address ----

wendro::Result<std::string> gateway_http_url(const std::optional<std::string>& base) {
  std::string_view text = trim_c0_and_space(base ? std::string_view(*base) : kDefaultStavrinApiUrl);
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return fail(std::string(kInvalidUrl));
  // An owning copy, because the parsed result is only a view of the text and the steps below
  // change the address.
  boost::urls::url url(*parsed);
  std::string scheme = ascii_lowercase(url.scheme());
  std::string mapped;
  if (scheme == "http" || scheme == "ws") mapped = "http";
  else if (scheme == "https" || scheme == "wss") mapped = "https";
  else return fail(std::string(kUrlScheme));
  // A user name without a password is refused too, so credentials cannot slip through in either
  // form.
  if (!url.has_authority() || url.encoded_host().empty() || url.has_password() || !url.encoded_user().empty())
    return fail(std::string(kUrlCredentials));
  // The setters report unacceptable input by throwing; the catch turns that into an ordinary
  // failure.
  try {
    url.set_scheme(mapped);
    // Clears a bare "@" before the host, which passes the check above because both user and
    // password are empty.
    url.remove_userinfo();
    // Host names ignore case, so lower-casing gives one spelling per host. The address is also
    // part of the WebSocket session key, where two spellings would count as two sessions.
    if (url.host_type() == boost::urls::host_type::name) url.set_encoded_host(ascii_lowercase(url.encoded_host()));
    // The default port follows the mapped scheme: wss with port 443 loses the port, while http
    // with port 443 keeps it.
    std::string_view default_port = mapped == "http" ? "80" : "443";
    if (url.has_port() && (url.port().empty() || url.port() == default_port)) url.remove_port();
  } catch (const std::exception&) {
    return fail("Invalid STAVRIN_API_URL scheme");
  }
  // Dropping the trailing slashes avoids doubled ones: "/gw//" becomes "/gw/v1/completions", and
  // both "" and "/" become "/v1/completions". A query in the address is kept.
  std::string path(url.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  url.set_encoded_path(path + "/v1/completions");
  url.remove_fragment();
  return std::string(url.buffer());
}

// ---- status failures ----

std::string gateway_status_text(uint16_t status) {
  std::string_view phrase = http::reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

wendro::Error gateway_status_error(uint16_t status, std::string_view body, bool own_key) {
  // Starts as the whole body and is narrowed only when error.message is a string:
  // {"error":{"message":"bad"}} gives "bad", while {"error":"bad"} stays whole.
  std::string said(body);
  try {
    Json parsed = Json::parse(body);
    if (parsed.is_object()) {
      auto error = parsed.find("error");
      if (error != parsed.end() && error->is_object()) {
        auto message = error->find("message");
        if (message != error->end() && message->is_string()) said = message->get<std::string>();
      }
    }
  } catch (const Json::exception&) {
    // Not JSON: the whole body is the server's message.
  }
  if (status != 401) return Error(fmt::format("Stavrin API error {}: {}", status, said));
  std::string_view hint;
  // The request's own key is considered first, because the state of the environment variable says
  // nothing about a key passed with the call.
  if (own_key) {
    hint = "the Stavrin key passed for this request was rejected";
  } else if (blank(env_var_or_empty("STAVRIN_API_KEY"))) {
    hint = "no Stavrin key is set — run `sentrel login` to sign in";
  } else {
    hint = "the stored Stavrin key was rejected (revoked, or replaced by a newer login) — run `sentrel login` to sign in again";
  }
  return Error(fmt::format("Stavrin API error {}: {}. Server said: {}", status, hint, said));
}

// Does not redact the quoted body itself; chat_completion removes the key from the error after the
// retry loop ends.
wendro::Error gateway_retryable_status(const ProviderHttpResponse& answer, bool quote_body) {
  std::string message = "Stavrin API error " + gateway_status_text(answer.status);
  if (quote_body) message += ": " + answer.body;
  return retry_after_from_response(answer, std::move(message));
}

// ---- the answer ----

wendro::Result<ProviderResponse> assemble_gateway_response(uint16_t status, std::string_view body,
                                                           const GatewayAnswerContext& context) {
  // The start was taken before the first attempt, so this time includes retries and the waits
  // between them. It is used only when the gateway reports no time of its own.
  auto elapsed = std::chrono::steady_clock::now() - context.started;
  const uint64_t measured_ms =
      static_cast<uint64_t>(std::max<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 0));
  std::optional<std::string> key = as_redaction_key(context.key);
  // The body is redacted before the error text is built, so the server's message cannot carry the
  // key into it.
  if (status < 200 || status > 299) return fail(gateway_status_error(status, redact_call_key(body, key), context.own_key));

  auto answer = read_stavrin_response(body);
  if (!answer) return fail(redact_call_key_in_error(std::move(answer.error()), key));
  // The body is parsed a second time as plain JSON, because the exchange record keeps the raw
  // answer beside the typed reading.
  auto raw = parse_response_json(body, key);
  if (!raw) return fail(std::move(raw.error()));

  GatewayOutput output = read_gateway_output(answer->output);
  // This must come before the calls are moved into the response below, or there would be nothing
  // left to attach.
  if (!output.calls.empty()) attach_tool_calls_json(*raw, output.calls, std::nullopt);

  const StavrinUsage& u = answer->usage;
  TokenUsage usage;
  usage.input_tokens = u.input_tokens;
  usage.output_tokens = u.output_tokens;
  usage.total_tokens = u.total_tokens;
  // Counts the gateway leaves out are recorded as 0.
  usage.cached_tokens = u.cache_read_tokens.value_or(0);
  usage.cache_write_tokens = u.cache_write_tokens.value_or(0);
  usage.reasoning_tokens = u.reasoning_tokens.value_or(0);
  usage.cost = u.cost;
  usage.request_time_ms = u.request_time_ms.value_or(measured_ms);

  ProviderResponse response;
  response.content = std::move(output.content);
  if (output.reasoning) response.thinking = ThinkingBlock{std::move(*output.reasoning), usage.reasoning_tokens};
  if (!output.calls.empty()) response.tool_calls = std::move(output.calls);
  response.finish_reason = answer->finish_reason;
  response.response_id = answer->id;
  // The gateway's own structured value takes precedence. The fallback reads response.content,
  // since output.content has already been moved from.
  if (answer->structured_output) response.structured_output = answer->structured_output->get();
  else response.structured_output = parse_structured_output(response.content);
  response.exchange = new_provider_exchange(context.request_body ? *context.request_body : Json::object(),
                                            std::move(*raw), usage, std::string(kStavrinProviderName));
  return response;
}

// ---- one exchange ----

wendro::Result<ProviderResponse> StavrinProvider::chat_completion(ChatRequest request) const {
  // A value that is not valid UTF-8 counts as unset here, so the default address is used.
  auto url = gateway_http_url(valid_env_text("STAVRIN_API_URL"));
  if (!url) return fail(std::move(url.error()));
  // Body and headers are built once, outside the retry loop, so both transports and all attempts
  // share them.
  const Json body = build_gateway_request_body(request);
  const std::string body_text = gateway_body_text(body);
  const std::string key = exchange_key(request);
  // Tells whether a key was passed, even an empty one; it picks the explanation given for a 401.
  const bool own_key = request.per_call_api_key.has_value();
  const http::Headers headers = gateway_headers(key, request.extra_headers);
  // A header that fails this check ends the call before anything is sent or retried.
  if (auto checked = http::check_request_headers(headers); !checked) return fail(http::to_error(checked.error()));
  const auto started = std::chrono::steady_clock::now();

  // Every text that leaves the call is kept clear of the key it sent,
  // whether the request brought it or it came from STAVRIN_API_KEY.
  RetryInputs retry = RetryInputs::from(request);
  retry.per_call_api_key = as_redaction_key(key);
  wendro::Result<ProviderHttpResponse> answer;
  if (request.stavrin_websocket) {
    GatewayWebSocketCall call{*url, headers, body_text, key, own_key, request.session_id, request.request_timeout};
    answer = run_gateway_websocket(call, retry);
  } else {
    // The lambda borrows local variables by reference, which holds because they outlive the retry
    // loop.
    answer = run_with_retry(retry, [&](std::stop_token stop) {
      return gateway_http_attempt(*url, headers, body_text, request.request_timeout, std::move(stop));
    });
  }
  if (!answer) return fail(redact_call_key_in_error(std::move(answer.error()), retry.per_call_api_key));
  return assemble_gateway_response(answer->status, answer->body,
                                   GatewayAnswerContext{&body, started, key, own_key});
}

}  // namespace lumolib::llm
