/*
 * Sends chat requests to OpenCode's two endpoints through the shared OpenAI-compatible engine,
 * with `go_` choosing the URL, the provider name and the way cost is settled. A call resolves the
 * key, adapts the request for Kimi models and adds a session header, then hands everything to
 * `run_openai_compat_chat`. When the answer carries a usage object, its cost is settled afterwards
 * from the document or from an estimate. The session id is shared by the whole process, so
 * separate calls carry the same one unless the caller supplies its own header.
 */
#include "lumolib/llm/providers/opencode.hpp"

#include <cmath>

#include <fmt/format.h>

#include "lumolib/llm/factory.hpp"
#include "lumolib/llm/key_variables.hpp"
#include "lumolib/llm/providers/dual_mode.hpp"
#include "lumolib/llm/providers/openai_compat.hpp"
#include "lumolib/llm/providers/shared.hpp"
#include "lumolib/llm/providers/thin_provider.hpp"
#include "lumolib/llm/text_helpers.hpp"
#include "wendro/core/random.hpp"

namespace lumolib::llm {

namespace {

constexpr std::string_view kOpenCodeSessionHeader = "x-opencode-session";

bool opencode_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

// True only when nothing in the turn would be lost by dropping it: blank text, no tool calls, no
// media and no thinking text. A `tool_calls` value that is present but not an empty array keeps
// the turn, even if it is JSON null.
bool empty_assistant_turn(const Message& message) {
  if (message.role != "assistant" || !opencode_blank(message.content)) return false;
  if (message.tool_calls && !(message.tool_calls->is_array() && message.tool_calls->empty())) return false;
  if (message.images && !message.images->empty()) return false;
  if (message.videos && !message.videos->empty()) return false;
  return !message.thinking || opencode_blank(message.thinking->content);
}

// The answer document's own "cost": a number, or a text holding a decimal number.
std::optional<double> opencode_document_cost(const Json& response) {
  if (!response.is_object()) return std::nullopt;
  auto cost = response.find("cost");
  if (cost == response.end()) return std::nullopt;
  if (cost->is_number()) return cost->get<double>();
  if (!cost->is_string()) return std::nullopt;
  const std::string& text = cost->get_ref<const std::string&>();
  try {
    size_t used = 0;
    double value = std::stod(text, &used);
    // `std::stod` stops at the first character it cannot use, so "0.5 USD" leaves `used` at 3 and
    // is refused. The finite check refuses "nan" and "inf"; text with no number at all throws and
    // ends as no cost.
    if (used == text.size() && std::isfinite(value)) return value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

const std::string& opencode_session_id() {
  static const std::string id = wendro::random::uuid_v4();
  return id;
}

void adjust_opencode_kimi_request(ChatRequest& request) {
  const std::string lowered = ascii_lowercase(request.model);
  if (!lowered.starts_with("kimi")) return;
  // Kimi models outside the k3 family lose the effort setting altogether. Within k3, None is sent
  // as no setting, Medium drops to Low and XHigh drops to High, while Low, High and Max pass
  // unchanged.
  if (lowered.find("kimi-k3") == std::string::npos) {
    request.reasoning_effort.reset();
  } else if (request.reasoning_effort) {
    switch (*request.reasoning_effort) {
      case ReasoningEffort::None: request.reasoning_effort.reset(); break;
      case ReasoningEffort::Medium: request.reasoning_effort = ReasoningEffort::Low; break;
      case ReasoningEffort::XHigh: request.reasoning_effort = ReasoningEffort::High; break;
      default: break;
    }
  }
  std::erase_if(request.messages, empty_assistant_turn);
}

wendro::Result<std::string> OpenCodeProvider::api_key() const {
  return dual_mode_api_key(provider_name(), key_variable_of("opencode-zen"));
}

bool OpenCodeProvider::supports_structured_output(std::string_view model) const {
  if (go_) return ascii_lowercase(model) != "minimax-m4";
  return LlmProvider::supports_structured_output(model);
}

bool OpenCodeProvider::supports_strict_schema(std::string_view model) const {
  return supports_structured_output(model);
}

wendro::Result<ProviderResponse> OpenCodeProvider::chat_completion_with_tool_choice(ChatRequest, ToolChoice) const {
  return tl::unexpected(tool_choice_unsupported(provider_name()));
}

wendro::Result<ProviderResponse> OpenCodeProvider::chat_completion(ChatRequest request) const {
  auto key = resolve_api_key(request, *this);
  if (!key) return tl::unexpected(key.error());
  std::string url = go_ ? api_url_from_env("OPENCODE_GO_API_URL", kOpenCodeGoDefaultUrl)
                        : api_url_from_env("OPENCODE_ZEN_API_URL", kOpenCodeZenDefaultUrl);
  adjust_opencode_kimi_request(request);
  if (!request.extra_headers) request.extra_headers.emplace();
  bool has_session = false;
  // Names are compared in lower case because HTTP header names ignore case; a caller's
  // "X-OpenCode-Session" therefore counts and keeps its value.
  for (const auto& [name, value] : *request.extra_headers)
    if (ascii_lowercase(name) == kOpenCodeSessionHeader) has_session = true;
  if (!has_session) (*request.extra_headers)[std::string(kOpenCodeSessionHeader)] = opencode_session_id();

  // Copied before the request is moved into the engine, since the cost estimate below still needs
  // the model id.
  const std::string model = request.model;
  const std::string lowered = ascii_lowercase(model);
  OpenAiCompatConfig config;
  config.provider_name = go_ ? "opencode-go" : "opencode-zen";
  config.api_key = std::move(*key);
  config.key_variable = key_variable_of("opencode-zen");
  config.api_url = std::move(url);
  config.use_reported_cost = true;
  config.supports_strict_schema = lowered != (go_ ? "minimax-m4" : "flint-40b-free");
  config.parallel_tool_calls = true;
  auto answer = run_openai_compat_chat(std::move(config), std::move(request));
  if (!answer) return answer;

  const Json& response = answer->exchange.response;
  // Without a usage object there are no counts to price, so the cost stays as the engine left it.
  // The `contains` test must come first: `[]` on a const Json with a missing key is undefined
  // behaviour.
  if (!response.is_object() || !response.contains("usage") || !response["usage"].is_object()) return answer;
  TokenUsage& usage = answer->exchange.usage;
  auto estimate = [&] {
    return estimate_request_cost(model, usage.input_tokens, usage.cache_write_tokens, usage.cached_tokens,
                                 usage.output_tokens + usage.reasoning_tokens);
  };
  // Zen takes the document's own cost first, even a zero, then the cost already in the usage, then
  // the estimate. Go ignores the document's cost and treats a missing, non-finite, zero or
  // negative usage cost as unknown, so a reported 0 is replaced by the estimate.
  if (!go_) {
    if (auto cost = opencode_document_cost(response)) usage.cost = cost;
    else if (!usage.cost) usage.cost = estimate();
  } else if (!usage.cost || !std::isfinite(*usage.cost) || *usage.cost <= 0) {
    usage.cost = estimate();
  }
  return answer;
}

}  // namespace lumolib::llm
