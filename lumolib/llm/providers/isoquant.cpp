/*
 * Picks a protocol and URL for an Isoquant model, answers capability queries about it and runs
 * chats through the shared dual-mode engine. Most answers start from find_isoquant_model, which
 * prefers the downloaded catalog in g_catalog and falls back to the built-in entries. A chat call
 * checks the key and mode setting, tries the catalog download, and then resolves the endpoint,
 * because the catalog can decide the protocol. Capability queries start no download, so their
 * answers can change once a chat call has stored the catalog.
 */
#include "lumolib/llm/providers/isoquant.hpp"

#include <atomic>
#include <mutex>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "lumolib/http/client.hpp"
#include "lumolib/http/status.hpp"
#include "lumolib/llm/capabilities.hpp"
#include "lumolib/llm/key_variables.hpp"
#include "lumolib/llm/log_event.hpp"
#include "lumolib/llm/text_helpers.hpp"
#include "wendro/core/ascii.hpp"

namespace lumolib::llm {

namespace {

constexpr std::string_view kIsoquantTarget = "lumolib::llm::providers::isoquant";
constexpr uint32_t kDefaultMaxTokens = 16384;
constexpr size_t kIsoquantQuotedBodyChars = 4096;

// The fetched catalog: set once, never cleared; readers take it without a lock.
std::atomic<const std::vector<IsoquantModelEntry>*> g_catalog{nullptr};
// Held for the whole download, so threads that arrive together wait for the first one instead of
// sending their own requests at the same time.
std::mutex g_fetch_permit;

// Ids match without regard to ASCII case, and the first match wins, so a later duplicate id is not
// reached.
const IsoquantModelEntry* find_in(std::span<const IsoquantModelEntry> entries, std::string_view model) {
  for (const auto& entry : entries)
    if (wendro::ascii::iequals(entry.id, model)) return &entry;
  return nullptr;
}

// The mode a capability query assumes: a bad mode text counts as unset.
ApiMode query_mode(std::string_view model) {
  // Resolution fails on an unreadable ISOQUANT_API_MODE. The lines below then repeat its rules for
  // an unset mode, because a capability query has no way to return an error.
  if (auto endpoint = resolve_isoquant_endpoint(model)) return endpoint->mode;
  std::string url = env_var_or_empty("ISOQUANT_API_URL");
  if (!url.empty()) return api_mode_from_url(url).value_or(ApiMode::OpenAi);
  const IsoquantModelEntry* entry = find_isoquant_model(model);
  return entry && !entry->messages ? ApiMode::OpenAi : ApiMode::Anthropic;
}

// This hook serves the Anthropic configuration, so it reads the messages half of the entry and
// ignores what chat completions accepts.
uint8_t isoquant_image_support(std::string_view model) {
  const IsoquantModelEntry* entry = find_isoquant_model(model);
  return entry && entry->messages && entry->messages->image_input ? 1 : 0;
}
// The hook is a plain function with no provider at hand. A temporary IsoquantProvider is enough,
// as the class holds no data.
std::optional<double> isoquant_usage_cost(std::string_view model, const CompatUsageCounts& usage) {
  return plain_usage_cost(IsoquantProvider().model_pricing(model), usage);
}

wendro::Result<std::vector<IsoquantModelEntry>> load_catalog() {
  std::string base = env_var_or_empty("ISOQUANT_API_URL");
  if (base.empty()) base = std::string(kIsoquantHost) + "/v1/chat/completions";
  http::Request request;
  request.method = "GET";
  request.url = isoquant_models_url(base);
  request.timeout = std::chrono::seconds(10);
  auto answer = http::shared_http_client().send(request);
  if (!answer) return tl::unexpected(http::to_error(answer.error()).context("Failed to fetch Isoquant model catalog"));
  // An answer outside 200 to 299 becomes an error that quotes the body, clipped to
  // kIsoquantQuotedBodyChars so that a long error page does not flood the log.
  if (answer->status < 200 || answer->status > 299) {
    std::string body = http::decode_body_text(answer->body, answer->header("content-type"));
    return wendro::fail(fmt::format("Isoquant models API error {}: {}", http::status_with_reason(answer->status),
                                    clip_middle(body, kIsoquantQuotedBodyChars)));
  }
  auto catalog = read_isoquant_catalog(answer->body);
  if (!catalog) return tl::unexpected(catalog.error().context("Failed to parse Isoquant model catalog"));
  auto entries = isoquant_entries_from_catalog(std::move(catalog->data));
  // An empty list counts as a failure because a stored catalog is not replaced: accepting it would
  // stop later calls from trying again.
  if (entries.empty()) return wendro::fail("Isoquant model catalog lists no models");
  return entries;
}

}  // namespace

std::span<const IsoquantModelEntry> isoquant_builtin_entries() {
  // Built once, on first use, and kept for the rest of the run, so pointers into it from
  // find_isoquant_model stay valid. The flags are image input, JSON schema and required tool
  // choice, in that order; here the two protocols differ just in the last.
  static const std::vector<IsoquantModelEntry> entries = [] {
    IsoquantApiSupport chat{true, true, true};
    IsoquantApiSupport messages{true, true, false};
    using E = ReasoningEffort;
    return std::vector<IsoquantModelEntry>{
        {"deepseek-v4.1-flash-1017-fast", 1048576, ModelPricing{0.035, 0.37, 0.035, 0.005},
         {{E::None, "none"}, {E::Low, "low"}, {E::High, "high"}, {E::Max, "max"}}, chat, messages},
        {"glm-5.3-flash", 1048576, ModelPricing{0.07, 0.15, 0.07, 0.025},
         {{E::Low, "low"}, {E::High, "high"}, {E::Max, "max"}}, chat, messages},
    };
  }();
  return entries;
}

// The result may be null. A non-null pointer stays good for the life of the process, since neither
// the stored catalog nor the built-in list is changed or freed.
const IsoquantModelEntry* find_isoquant_model(std::string_view model) {
  if (const auto* fetched = g_catalog.load(std::memory_order_acquire))
    if (const auto* entry = find_in(*fetched, model)) return entry;
  return find_in(isoquant_builtin_entries(), model);
}

// A base ending in "/v1/chat/completions/?x=1" gives "/v1/models": trailing slashes go first so
// that the tail can match, one known tail is cut, and the query, fragment and user info are
// dropped. Text that does not parse as a URI just gets "/models" appended.
std::string isoquant_models_url(std::string_view base_url) {
  auto parsed = boost::urls::parse_uri(base_url);
  if (!parsed) return std::string(base_url) + "/models";
  boost::urls::url url(*parsed);
  std::string path(url.path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  for (std::string_view tail : {"/chat/completions", "/messages"}) {
    if (path.ends_with(tail)) {
      path.resize(path.size() - tail.size());
      break;
    }
  }
  url.set_path(path + "/models");
  url.remove_query();
  url.remove_fragment();
  url.remove_userinfo();
  return std::string(url.buffer());
}

wendro::Status fetch_isoquant_catalog() {
  if (g_catalog.load(std::memory_order_acquire)) return {};
  std::lock_guard permit(g_fetch_permit);
  // The second look is needed because another thread may have stored the catalog while this one
  // waited for the lock. The acquire loads pair with the release store below, so a reader that
  // sees the pointer also sees the finished vector.
  if (g_catalog.load(std::memory_order_acquire)) return {};
  auto entries = load_catalog();
  if (!entries) {
    log_warning(kIsoquantTarget, "Isoquant model catalog unavailable: " + entries.error().to_string());
    return tl::unexpected(entries.error());
  }
  // Stored for the life of the process.
  g_catalog.store(new std::vector<IsoquantModelEntry>(std::move(*entries)), std::memory_order_release);
  return {};
}

// The mode comes from ISOQUANT_API_MODE, else from the shape of ISOQUANT_API_URL, else from the
// catalog. In the last case a model goes to OpenAI mode if its entry lacks messages support, and
// an unknown model goes to Anthropic mode. With neither variable set, "glm-5.3-flash" has messages
// support and so gets kIsoquantHost plus "/v1/messages".
wendro::Result<DualModeEndpoint> resolve_isoquant_endpoint(std::string_view model) {
  auto mode = read_api_mode("ISOQUANT_API_MODE");
  if (!mode) return tl::unexpected(mode.error());
  std::string url = env_var_or_empty("ISOQUANT_API_URL");
  DualModeEndpoint endpoint;
  // Two layers are opened here: the outer result fails on a bad text, while an empty inner value
  // means the variable is unset.
  if (*mode) {
    endpoint.mode = **mode;
  } else if (!url.empty()) {
    endpoint.mode = api_mode_from_url(url).value_or(ApiMode::OpenAi);
  } else {
    const IsoquantModelEntry* entry = find_isoquant_model(model);
    endpoint.mode = entry && !entry->messages ? ApiMode::OpenAi : ApiMode::Anthropic;
  }
  // A configured URL is used exactly as given, even when the mode was set separately; the path is
  // chosen here just for the default host.
  endpoint.url = !url.empty() ? url
                 : std::string(kIsoquantHost) +
                       (endpoint.mode == ApiMode::Anthropic ? "/v1/messages" : "/v1/chat/completions");
  return endpoint;
}

// A fixed list, independent of the catalog: a newly listed model gets no strict schema until its
// name is added here.
bool isoquant_strict_schema_model(std::string_view model) {
  std::string lower = ascii_lowercase(model);
  return lower == "deepseek-v4.1-flash-1017-fast" || lower == "glm-5.3-flash";
}

std::optional<IsoquantApiSupport> isoquant_protocol_support(std::string_view model) {
  const IsoquantModelEntry* entry = find_isoquant_model(model);
  // In Anthropic mode the entry alone decides, with no fallback to the reference table.
  if (query_mode(model) == ApiMode::Anthropic) return entry ? entry->messages : std::nullopt;
  if (entry && entry->chat_completions) return entry->chat_completions;
  auto limits = reference_model_limits(model);
  if (!limits) return std::nullopt;
  // The reference limits supply vision and structured output. Required tool choice is set to
  // false, which also makes supports_reasoning_effort false for such a model.
  return IsoquantApiSupport{limits->vision, limits->structured_output, false};
}

// The body stays untouched when no effort is asked for or no name is found for the level.
void apply_isoquant_effort(std::string_view model, std::optional<ReasoningEffort> effort, Json& body) {
  if (!effort) return;
  if (auto name = isoquant_effort_name(model, *effort)) set_output_effort(body, *name);
}

std::optional<std::string> isoquant_effort_name(std::string_view model, ReasoningEffort effort) {
  const IsoquantModelEntry* entry = find_isoquant_model(model);
  if (!entry) return std::nullopt;
  // The shared rule takes a span, so this one entry is passed as a span of length one; the local
  // object must outlive the call.
  EffortCatalogEntry shared = effort_catalog_entry(*entry);
  return catalog_effort_name({}, {&shared, 1}, model, effort);
}

const AnthropicCompatConfig& isoquant_compat_config() {
  static const AnthropicCompatConfig config{
      .provider_name = "isoquant",
      .default_system = "",
      .image_support = isoquant_image_support,
      .supports_video = never,
      .supports_native_output_format = isoquant_strict_schema_model,
      .apply_reasoning = apply_isoquant_effort,
      .estimate_cost = isoquant_usage_cost,
      .cache_mode = 0,
      .requires_max_tokens = true,
  };
  return config;
}

wendro::Result<std::string> IsoquantProvider::api_key() const {
  return dual_mode_api_key("isoquant", key_variable_of("isoquant"));
}

bool IsoquantProvider::supports_reasoning_effort(std::string_view model) const {
  auto support = isoquant_protocol_support(model);
  // Both conditions count: "glm-5.3-flash" with its built-in entry gives true in OpenAI mode and
  // false in Anthropic mode.
  return query_mode(model) == ApiMode::OpenAi && support && support->required_tool_choice;
}

bool IsoquantProvider::supports_caching(std::string_view model) const {
  const IsoquantModelEntry* entry = find_isoquant_model(model);
  // Caching counts as supported when a cached read is cheaper than fresh input, as with 0.025
  // against 0.07. A catalog model with no cached price is given its input price there, so the
  // strict comparison yields false.
  return entry && entry->pricing && entry->pricing->input_price > entry->pricing->cache_read_price;
}

// Any model name containing "glm", in any letter case, qualifies, whether or not the catalog lists
// it.
bool IsoquantProvider::needs_reasoning_replay(std::string_view model) const {
  return query_mode(model) == ApiMode::Anthropic && ascii_lowercase(model).find("glm") != std::string::npos;
}

// The lifetimes are fixed per model, and the flag asking for a long one is ignored.
std::optional<Duration> IsoquantProvider::cache_ttl(std::string_view model, bool) const {
  std::string lower = ascii_lowercase(model);
  if (lower == "deepseek-v4.1-flash-1017-fast") return seconds(300);
  if (lower == "glm-5.3-flash") return seconds(180);
  return std::nullopt;
}

// The entry wins over the reference limits; 8192 is the last resort for a model found in neither.
uint64_t IsoquantProvider::max_input_tokens(std::string_view model) const {
  if (const IsoquantModelEntry* entry = find_isoquant_model(model)) return entry->context_window;
  if (auto limits = reference_model_limits(model)) return limits->context_window;
  return 8192;
}

bool IsoquantProvider::supports_vision(std::string_view model) const {
  auto support = isoquant_protocol_support(model);
  return support && support->image_input;
}

bool IsoquantProvider::supports_structured_output(std::string_view model) const {
  auto support = isoquant_protocol_support(model);
  return support && support->json_schema;
}

bool IsoquantProvider::supports_strict_schema(std::string_view model) const {
  return isoquant_strict_schema_model(model);
}

std::optional<ModelPricing> IsoquantProvider::model_pricing(std::string_view model) const {
  const IsoquantModelEntry* entry = find_isoquant_model(model);
  // An entry without prices does not end the search; the reference prices are tried next.
  if (entry && entry->pricing) return entry->pricing;
  return reference_model_pricing(model);
}

wendro::Result<ProviderResponse> IsoquantProvider::chat_completion(ChatRequest request) const {
  auto key = resolve_api_key(request, *this);
  if (!key) return tl::unexpected(key.error());
  // Checked ahead of the download so that a bad mode text fails without a network request.
  if (auto mode = read_api_mode("ISOQUANT_API_MODE"); !mode) return tl::unexpected(mode.error());
  (void)fetch_isoquant_catalog();  // a failure is logged; the built-in entries stand in
  auto endpoint = resolve_isoquant_endpoint(request.model);
  if (!endpoint) return tl::unexpected(endpoint.error());

  // The map compares names by exact case, so a caller's "isoquant-zdr" would sit beside the
  // "Isoquant-ZDR" set below. Comparing in lower case drops such variants, along with key headers
  // that would compete with the resolved key.
  std::map<std::string, std::string> headers;
  if (request.extra_headers) {
    for (auto& [name, value] : *request.extra_headers) {
      std::string lower = ascii_lowercase(name);
      if (lower == "isoquant-zdr" || lower == "authorization" || lower == "x-api-key") continue;
      if (endpoint->mode == ApiMode::Anthropic && lower == "anthropic-version") continue;
      headers.emplace(name, value);
    }
  }
  headers["Isoquant-ZDR"] = "required";
  request.extra_headers = std::move(headers);

  // Anthropic mode requires a token limit, so zero is replaced with 16384; in OpenAI mode the zero
  // is passed on.
  if (endpoint->mode == ApiMode::Anthropic && request.max_tokens == 0) request.max_tokens = kDefaultMaxTokens;
  OpenAiModeSettings openai;
  openai.key_variable = key_variable_of("isoquant");
  // These settings read request.model, so they must be filled in before the request is moved into
  // the final call.
  openai.strict_schema = isoquant_strict_schema_model(request.model);
  openai.supports_reasoning_effort = supports_reasoning_effort(request.model);
  openai.parallel_tool_calls = true;
  openai.price = [this](std::string_view model, const TokenUsage& usage) {
    return usage_cost_at(model_pricing(model), usage);
  };
  return run_dual_mode_chat("isoquant", std::move(*key), *endpoint, std::move(request), isoquant_compat_config(), true,
                            openai);
}

}  // namespace lumolib::llm
