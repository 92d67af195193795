/*
 * Serves a small set of mimo models over either of two wire formats, OpenAI or Anthropic, chosen
 * by environment settings. resolve_xiaomi_endpoint turns the mode and URL settings into one
 * endpoint, and chat_completion passes it with the settings for both formats to
 * run_dual_mode_chat. Capability queries that depend on the format go through xiaomi_query_mode,
 * which has no way to report an error and falls back instead. The endpoint is resolved again for
 * each call or query, and the shared tables and config are constant.
 */
#include "lumolib/llm/providers/xiaomi.hpp"
#include "lumolib/llm/capabilities.hpp"

#include "lumolib/llm/key_variables.hpp"


#include <array>

namespace lumolib::llm {

namespace {

constexpr std::array<std::string_view, 3> kXiaomiModels = {"mimo-v2.6-pro-ultraspeed", "mimo-v2.6-pro",
                                                           "mimo-v2.6-flash"};
constexpr uint64_t kXiaomiContextWindow = 1048576;

bool in_table(std::string_view model) { return find_xiaomi_model(model).has_value(); }
uint8_t xiaomi_image_support(std::string_view model) { return in_table(model) ? 2 : 0; }
std::optional<double> xiaomi_usage_cost(std::string_view model, const CompatUsageCounts& usage) {
  return plain_usage_cost(lookup_price_table(model, xiaomi_price_table()), usage);
}

// The mode a capability query assumes: a bad mode text counts as unset.
ApiMode xiaomi_query_mode() {
  auto endpoint = resolve_xiaomi_endpoint();
  if (endpoint) return endpoint->mode;
  std::string url = env_var_or_empty("XIAOMI_API_URL");
  if (url.empty()) return ApiMode::OpenAi;
  if (auto mode = api_mode_from_url(url)) return *mode;
  if (auto base = split_xiaomi_base_url(url)) return base->mode;
  return ApiMode::OpenAi;
}

}  // namespace

std::span<const PriceRow> xiaomi_price_table() {
  static constexpr PriceRow rows[] = {
      {"mimo-v2.6-pro-ultraspeed", {4.35, 8.7, 4.35, 0.036}},
      {"mimo-v2.6-pro", {0.435, 0.87, 0.435, 0.0036}},
      {"mimo-v2.6-flash", {0.14, 0.28, 0.14, 0.0028}},
  };
  return rows;
}

// The view returned points into the constant table, not at the lowercased local, so it stays valid
// after the call.
std::optional<std::string_view> find_xiaomi_model(std::string_view model) {
  std::string lower = ascii_lowercase(model);
  for (std::string_view name : kXiaomiModels)
    if (lower == name) return name;
  return std::nullopt;
}

// Splits off a last path segment of "anthropic" or "v1". A path of "/x/anthropic/" loses its
// trailing slash and gives Anthropic mode, with scheme, host and "/x" as the base. No scheme, no
// path or another last segment gives nullopt.
std::optional<XiaomiBase> split_xiaomi_base_url(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  size_t slash = url.find('/', scheme + 3);
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view path = url.substr(slash);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t last = path.rfind('/');
  if (last == std::string_view::npos) return std::nullopt;
  std::string_view segment = path.substr(last + 1);
  XiaomiBase base;
  if (segment == "anthropic") {
    base.mode = ApiMode::Anthropic;
  } else if (segment == "v1") {
    base.mode = ApiMode::OpenAi;
  } else {
    return std::nullopt;
  }
  base.base = std::string(url.substr(0, slash)) + std::string(path.substr(0, last));
  return base;
}

std::string xiaomi_endpoint_url(std::string_view base, ApiMode mode) {
  return std::string(base) + (mode == ApiMode::Anthropic ? "/anthropic/v1/messages" : "/v1/chat/completions");
}

// An explicit mode beats one implied by the URL. A URL that splits is rebuilt for the chosen mode,
// so one ending in "/v1" with the mode set to Anthropic ends in "/anthropic/v1/messages". A URL
// that does not split is used exactly as given.
wendro::Result<DualModeEndpoint> resolve_xiaomi_endpoint() {
  auto set_mode = read_api_mode("XIAOMI_API_MODE");
  if (!set_mode) return tl::unexpected(set_mode.error());
  std::string url = env_var_or_empty("XIAOMI_API_URL");
  DualModeEndpoint endpoint;
  if (url.empty()) {
    endpoint.mode = set_mode->value_or(ApiMode::OpenAi);
    endpoint.url = xiaomi_endpoint_url(kXiaomiBaseUrl, endpoint.mode);
    return endpoint;
  }
  auto base = split_xiaomi_base_url(url);
  if (*set_mode) {
    endpoint.mode = **set_mode;
  } else if (auto from_url = api_mode_from_url(url)) {
    endpoint.mode = *from_url;
  } else {
    endpoint.mode = base ? base->mode : ApiMode::OpenAi;
  }
  endpoint.url = base ? xiaomi_endpoint_url(base->base, endpoint.mode) : url;
  return endpoint;
}

// The effort is reduced to on or off: each level other than None sends "enabled". An unset effort
// leaves the body alone.
void apply_xiaomi_thinking(std::string_view, std::optional<ReasoningEffort> effort, Json& body) {
  if (!effort) return;
  body["thinking"] = {{"type", *effort == ReasoningEffort::None ? "disabled" : "enabled"}};
}

const AnthropicCompatConfig& xiaomi_compat_config() {
  static const AnthropicCompatConfig config{
      .provider_name = "xiaomi",
      .default_system = "",
      .image_support = xiaomi_image_support,
      .supports_video = in_table,
      .supports_native_output_format = never,
      .apply_reasoning = apply_xiaomi_thinking,
      .estimate_cost = xiaomi_usage_cost,
      .cache_mode = 2,
      .requires_max_tokens = false,
  };
  return config;
}

bool XiaomiProvider::supports_model(std::string_view model) const { return in_table(model); }

wendro::Result<std::string> XiaomiProvider::api_key() const {
  return dual_mode_api_key("xiaomi", key_variable_of("xiaomi"));
}

// The lifetime follows the wire format, not the model: an hour in OpenAi mode, five minutes in
// Anthropic mode.
std::optional<Duration> XiaomiProvider::cache_ttl(std::string_view, bool) const {
  return xiaomi_query_mode() == ApiMode::OpenAi ? seconds(3600) : seconds(300);
}

uint64_t XiaomiProvider::max_input_tokens(std::string_view) const { return kXiaomiContextWindow; }

bool XiaomiProvider::supports_strict_schema(std::string_view) const { return xiaomi_query_mode() == ApiMode::OpenAi; }

std::optional<ModelPricing> XiaomiProvider::model_pricing(std::string_view model) const {
  return lookup_price_table(model, xiaomi_price_table());
}

wendro::Result<ProviderResponse> XiaomiProvider::chat_completion(ChatRequest request) const {
  auto key = resolve_api_key(request, *this);
  if (!key) return tl::unexpected(key.error());
  auto endpoint = resolve_xiaomi_endpoint();
  if (!endpoint) return tl::unexpected(endpoint.error());
  // Replaces the caller's spelling with the table's lowercase name. A name not in the table is
  // passed on unchanged rather than refused here.
  if (auto name = find_xiaomi_model(request.model)) request.model = std::string(*name);
  OpenAiModeSettings openai;
  openai.key_variable = key_variable_of("xiaomi");
  openai.strict_schema = true;
  openai.parallel_tool_calls = true;
  openai.price = [this](std::string_view model, const TokenUsage& usage) {
    return usage_cost_at(model_pricing(model), usage);
  };
  return run_dual_mode_chat("xiaomi", std::move(*key), *endpoint, std::move(request), xiaomi_compat_config(), false,
                            openai);
}

}  // namespace lumolib::llm
