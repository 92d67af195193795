/*
 * Serves a user-run model server by resolving the protocol and URL from the environment and
 * handing the request to the matching shared engine. Settings are read again on each call, so a
 * changed variable takes effect without a restart. The free functions for images, video, effort
 * and cost are hooks that local_compat_config passes to the Anthropic engine; the OpenAI route
 * does not receive them.
 */
#include "lumolib/llm/providers/local.hpp"
#include "lumolib/llm/capabilities.hpp"

#include "lumolib/llm/key_variables.hpp"
#include "lumolib/llm/providers/openai_compat.hpp"
#include "lumolib/llm/providers/shared.hpp"
#include "lumolib/llm/reference_models.hpp"
#include "lumolib/llm/text_helpers.hpp"

namespace lumolib::llm {

// A model absent from the reference table reports no image support; the video hook follows the
// same rule.
uint8_t local_image_support(std::string_view model) {
  auto limits = reference_model_limits(model);
  return limits && limits->vision ? 1 : 0;
}

bool local_video_support(std::string_view model) {
  auto limits = reference_model_limits(model);
  return limits && limits->video;
}

void apply_local_effort(std::string_view, std::optional<ReasoningEffort> effort, Json& body) {
  if (!effort) return;
  const char* level = nullptr;
  switch (*effort) {
    case ReasoningEffort::None: body["thinking"] = {{"type", "disabled"}}; return;
    case ReasoningEffort::Low: level = "low"; break;
    case ReasoningEffort::Medium: level = "medium"; break;
    // The three upper levels all become "high", so XHigh and Max ask for no more than High does.
    case ReasoningEffort::High:
    case ReasoningEffort::XHigh:
    case ReasoningEffort::Max: level = "high"; break;
  }
  // Indexing creates a null member when the key is missing, so anything that is not an object is
  // replaced first. An existing object keeps its other keys.
  Json& config = body["output_config"];
  if (!config.is_object()) config = Json::object();
  config["effort"] = level;
}

std::optional<double> local_estimate_cost(std::string_view model, const CompatUsageCounts& usage) {
  return estimate_request_cost(model, usage.input_tokens, 0, usage.cache_read_tokens, usage.output_tokens);
}

namespace {


}  // namespace

// Built once on first use and returned by reference, so callers share a single constant object.
const AnthropicCompatConfig& local_compat_config() {
  static const AnthropicCompatConfig config{
      .provider_name = "local",
      .default_system = "",
      .image_support = local_image_support,
      .supports_video = local_video_support,
      .supports_native_output_format = never,
      .apply_reasoning = apply_local_effort,
      .estimate_cost = local_estimate_cost,
      .cache_mode = 0,
      .requires_max_tokens = true,
  };
  return config;
}

wendro::Result<LocalEndpoint> resolve_local_endpoint(std::string_view model) {
  std::optional<ApiMode> mode;
  std::string mode_text = env_var_or_empty("LOCAL_API_MODE");
  if (!mode_text.empty()) {
    // A bad mode text fails here even for a model in LOCAL_ANTHROPIC_MODELS, because the list is
    // consulted later.
    auto parsed = parse_api_mode("LOCAL_API_MODE", mode_text);
    if (!parsed) return tl::unexpected(parsed.error());
    mode = *parsed;
  }
  std::string url = env_var_or_empty("LOCAL_API_URL");

  bool listed = false;
  if (!model.empty()) {
    std::string list = env_var_or_empty("LOCAL_ANTHROPIC_MODELS");
    std::string_view rest = list;
    while (!listed) {
      size_t comma = rest.find(',');
      // Each piece is trimmed and compared with exact case: in "a, b ,c" the second piece matches
      // "b". Without a further comma, substr takes the rest of the text, so the last name is
      // tested before the loop ends.
      if (trim_unicode_whitespace(rest.substr(0, comma)) == model) listed = true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // Being listed overrides LOCAL_API_MODE. The URL is examined just when neither the list nor the
  // variable chose a mode, and OpenAI is the final default.
  if (listed) {
    mode = ApiMode::Anthropic;
  } else if (!mode && !url.empty()) {
    mode = api_mode_from_url(url);
  }
  LocalEndpoint endpoint;
  endpoint.mode = mode.value_or(ApiMode::OpenAi);
  endpoint.url = !url.empty() ? url
                 : endpoint.mode == ApiMode::Anthropic ? std::string(kLocalAnthropicUrl)
                                                        : std::string(kLocalOpenAiUrl);
  return endpoint;
}

// An unset key is returned as an empty string, not as an error, so a server without a key can be
// used.
wendro::Result<std::string> LocalProvider::api_key() const { return env_var_or_empty(key_variable_of("local")); }

wendro::Result<ProviderResponse> LocalProvider::chat_completion(ChatRequest request) const {
  auto key = resolve_api_key(request, *this);
  if (!key) return tl::unexpected(key.error());
  auto endpoint = resolve_local_endpoint(request.model);
  if (!endpoint) return tl::unexpected(endpoint.error());
  if (endpoint->mode == ApiMode::Anthropic)
    return run_anthropic_compat_chat(std::move(*key), std::move(endpoint->url), std::move(request),
                                     local_compat_config(), false);
  OpenAiCompatConfig config;
  config.provider_name = "local";
  config.api_key = std::move(*key);
  config.key_variable = key_variable_of("local");
  config.api_url = std::move(endpoint->url);
  return run_openai_compat_chat(std::move(config), std::move(request));
}

}  // namespace lumolib::llm
