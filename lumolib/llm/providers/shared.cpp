/*
 * Carries out the steps around a provider's request: finding its key, merging the caller's extra
 * headers, sending it, and writing JSON members as text. A missing key or a failed transport comes
 * back as an error value. send_provider_request merges the extra headers itself just before
 * sending, so they override what the provider set.
 */
#include "lumolib/llm/providers/shared.hpp"

#include <cstdlib>

#include "lumolib/llm/log_event.hpp"
#include "lumolib/llm/reference_models.hpp"
#include "wendro/core/utf8.hpp"

namespace lumolib::llm {

namespace {


}  // namespace

std::optional<std::string> valid_env_text(const char* variable) {
  const char* value = std::getenv(variable);
  if (!value || !wendro::utf8::valid(value)) return std::nullopt;
  return std::string(value);
}

wendro::Result<std::string> env_api_key(std::string_view provider, const char* variable) {
  if (auto value = valid_env_text(variable)) return *value;
  return tl::unexpected(provider_failure(api_key_not_found_error(provider, variable)));
}

wendro::Result<std::string> resolve_api_key(const ChatRequest& request, const LlmProvider& provider) {
  if (request.per_call_api_key) return *request.per_call_api_key;
  return provider.api_key();
}

void apply_extra_headers(http::Request& request, const std::optional<std::map<std::string, std::string>>& extra) {
  if (!extra || extra->empty()) return;
  // Gathering the headers here first makes names that differ only in case one header: of "X-A" and
  // "x-a" the second wins, because the map visits upper case first.
  std::map<std::string, std::string> fresh;  // lower-cased names
  for (const auto& [name, value] : *extra) {
    if (!http::is_valid_header_name(name) || !http::is_valid_header_value(value)) {
      log_warning(kSharedProvidersTarget, "skipping invalid extra header", {{"header", name}});
      continue;
    }
    fresh[ascii_lowercase(name)] = value;
  }
  for (auto& [name, value] : fresh) http::set_header(request.headers, name, value);
}

wendro::Result<ProviderHttpResponse> send_provider_request(
    http::Request request, std::optional<Duration> time_limit,
    const std::optional<std::map<std::string, std::string>>& extra_headers) {
  apply_extra_headers(request, extra_headers);
  // Rounding up with a floor of 1 ms keeps a tiny limit from turning into zero: 0.2 ms gives 1 ms,
  // 1500.3 ms gives 1501 ms.
  if (time_limit)
    request.timeout = std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(*time_limit));
  auto answer = http::shared_http_client().send(request);
  if (!answer) return tl::unexpected(http::to_error(answer.error()));
  ProviderHttpResponse response;
  response.status = answer->status;
  for (const auto& header : answer->headers) response.headers.emplace_back(header.name, header.value);
  response.body = http::decode_body_text(answer->body, answer->header("content-type"));
  return response;
}

void JsonObjectWriter::key(std::string_view name) {
  if (!first_) out_ += ',';
  first_ = false;
  // dump() adds the quotes and escapes; it throws on invalid UTF-8, so names must be valid.
  out_ += Json(std::string(name)).dump();
  out_ += ':';
}

void write_reasoning_effort_field(JsonObjectWriter& writer, std::optional<std::string_view> effort) {
  writer.key("reasoning_effort");
  // Unlike in key(), invalid UTF-8 in the effort is replaced by U+FFFD instead of throwing.
  if (effort) writer.out() += Json(std::string(*effort)).dump(-1, ' ', false, Json::error_handler_t::replace);
  else writer.out() += "null";
}

}  // namespace lumolib::llm
