// The Cloudflare provider: built-in tables, the model search catalog, the
// effort choice and the chat operation.
#include "lumolib/llm/providers/cloudflare.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "lumolib/http/client.hpp"
#include "lumolib/llm/factory.hpp"
#include "lumolib/llm/providers/catalog_cell.hpp"
#include "lumolib/llm/providers/gateway_common.hpp"
#include "lumolib/llm/providers/openai_compat.hpp"
#include "lumolib/llm/providers/shared.hpp"
#include "lumolib/llm/providers/thin_provider.hpp"
#include "lumolib/llm/text_helpers.hpp"
#include "wendro/codec/codec.hpp"
#include "wendro/core/ascii.hpp"

namespace lumolib::llm {

// Answers chats through Cloudflare's OpenAI-compatible endpoint and tells callers what each model
// can do and costs. The chat call checks the token and account id, tries to load the account's
// model catalog into a process-wide cell, then hands the request to the shared OpenAI-compatible
// engine. Most capability and price questions look in that catalog first, then in the built-in
// tables, then in the reference data, so answers can change once the catalog is loaded. The JSON
// records below describe one page of the search reply, and normalise_search_entry turns each
// text-generation entry into a CloudflareModel. A catalog that fails to load does not stop the
// chat.
struct CloudflareSearchTask {
  std::string name;
};
struct CloudflareSearchProperty {
  std::string property_id;
  // Kept as raw JSON because the shape depends on the property: context_window is read as a
  // string, price as an array and reasoning_effort as an object.
  wendro::codec::JsonValue value;
};
struct CloudflareSearchEntry {
  std::string name;
  // An entry without a task is dropped by normalise_search_entry, just like one with another task.
  std::optional<CloudflareSearchTask> task;
  std::vector<CloudflareSearchProperty> properties;
};
struct CloudflareSearchResponse {
  std::vector<CloudflareSearchEntry> result;
};

}  // namespace lumolib::llm

namespace wendro::codec {

using namespace lumolib::llm;

// These specialisations must be declared before read_json is first used on the types, which is why
// they stand here, ahead of the functions that read a page.
template <>
struct Record<CloudflareSearchTask> {
  static constexpr std::string_view display = "SearchTask";
  static constexpr auto fields = std::tuple{required("name", &CloudflareSearchTask::name)};
};
template <>
struct Record<CloudflareSearchProperty> {
  static constexpr std::string_view display = "SearchProperty";
  static constexpr auto fields = std::tuple{required("property_id", &CloudflareSearchProperty::property_id),
                                            defaulted("value", &CloudflareSearchProperty::value)};
};
template <>
struct Record<CloudflareSearchEntry> {
  static constexpr std::string_view display = "SearchEntry";
  static constexpr auto fields = std::tuple{required("name", &CloudflareSearchEntry::name),
                                            optional("task", &CloudflareSearchEntry::task),
                                            defaulted("properties", &CloudflareSearchEntry::properties)};
};
template <>
struct Record<CloudflareSearchResponse> {
  static constexpr std::string_view display = "SearchResponse";
  static constexpr auto fields = std::tuple{defaulted("result", &CloudflareSearchResponse::result)};
};

}  // namespace wendro::codec

namespace lumolib::llm {

namespace {

constexpr const char* kCloudflareKeyVariable = "CLOUDFLARE_API_KEY";
constexpr const char* kAccountVariable = "CLOUDFLARE_ACCOUNT_ID";
constexpr const char* kCloudflareUrlVariable = "CLOUDFLARE_API_URL";
// Must equal the per_page value written in the search URL: a page with fewer entries than this is
// taken for the last one. If the two differed, paging would stop early or ask for pages it doesn't
// need.
constexpr size_t kPageSize = 100;
// Upper bound on one catalog fetch, 20 pages of 100 entries, so at most 2000. Reaching it is not
// an error; the models gathered so far are returned.
constexpr int kMaxPages = 20;

// One row of built-in knowledge, used when the catalog has no answer. The pattern is searched for
// inside the lower-cased model id, so it has to be written in lower case.
struct BuiltinModel {
  std::string_view pattern;
  uint64_t context_window;
  bool vision;
  bool structured_output;
  bool reasoning_effort;
};

// The first matching row wins, so an id that begins with another row's id must stand above it.
// With glm-5.3 ahead of glm-5.3-flash, the flash model would match the shorter pattern and lose
// its vision flag.
constexpr BuiltinModel kModels[] = {
    {"@cf/meta/llama-3.2-1b-instruct", 60000, false, false, false},
    {"@cf/meta/llama-3.2-3b-instruct", 80000, false, false, false},
    {"@cf/meta/llama-3.2-11b-vision-instruct", 128000, true, false, false},
    {"@cf/meta/llama-3.1-8b-instruct-fp8", 32000, false, false, false},
    {"@cf/meta/llama-3.3-70b-instruct-fp8-fast", 24000, false, true, false},
    {"@cf/meta/llama-guard-3-8b", 131072, false, false, false},
    {"@cf/meta/llama-4-scout-17b-16e-instruct", 131000, true, true, false},
    {"@cf/deepseek-ai/deepseek-r1-distill-qwen-32b", 80000, false, false, false},
    {"@cf/deepseek-ai/deepseek-v4-flash-0731", 1048576, false, true, true},
    {"@cf/deepseek-ai/deepseek-v4.1-flash-1017", 1048576, true, true, true},
    {"@cf/thinkingmachines/inkling-2-small", 1048576, true, true, true},
    {"@cf/daily-co/phonellm-mini-alpha-2", 262140, false, true, false},
    {"@cf/deepseek-ai/deepseek-v4-pro-0813", 1048576, false, true, true},
    {"@cf/mistralai/mistral-small-3.1-24b-instruct", 128000, false, true, false},
    {"@cf/google/gemma-4-26b-a4b-it", 256000, true, true, true},
    {"@cf/aisingapore/gemma-sea-lion-v4-27b-it", 128000, false, false, false},
    {"@cf/qwen/qwq-32b", 24000, false, false, false},
    {"@cf/qwen/qwen2.5-coder-32b-instruct", 32768, false, false, false},
    {"@cf/qwen/qwen3-30b-a3b-fp8", 32768, false, true, false},
    {"@cf/qwen/qwen3.8-27b", 262144, true, true, true},
    {"@cf/openai/gpt-oss-120b", 128000, false, true, false},
    {"@cf/openai/gpt-oss-20b", 128000, false, true, false},
    {"@cf/ibm-granite/granite-4.0-h-micro", 131000, false, true, false},
    {"@cf/zai-org/glm-4.7-flash", 131072, false, true, true},
    {"@cf/zai-org/glm-5.2", 262144, false, true, true},
    {"@cf/zai-org/glm-5.3-flash", 1310720, true, true, true},
    {"@cf/zai-org/glm-5.3", 1310720, false, true, true},
    {"@cf/nvidia/nemotron-3-120b-a12b", 256000, false, true, true},
    {"@cf/moonshotai/kimi-k2.6", 262144, true, true, true},
    {"@cf/moonshotai/kimi-k2.7-code", 262144, true, true, true},
};

// Prices per million tokens, in the order input, output, cache write, cache read, as in
// read_pricing. The cache write price equals the input price in every row. A cache read price
// below the input price, such as 0.014 against 0.44, is what makes supports_caching say yes.
constexpr PriceRow kCloudflarePrices[] = {
    {"@cf/meta/llama-3.2-1b-instruct", {0.027, 0.201, 0.027, 0.027}},
    {"@cf/meta/llama-3.2-3b-instruct", {0.0509, 0.335, 0.0509, 0.0509}},
    {"@cf/meta/llama-3.2-11b-vision-instruct", {0.0485, 0.676, 0.0485, 0.0485}},
    {"@cf/meta/llama-3.1-8b-instruct-fp8-fast", {0.045, 0.384, 0.045, 0.045}},
    {"@cf/meta/llama-3.1-8b-instruct-fp8", {0.152, 0.287, 0.152, 0.152}},
    {"@cf/meta/llama-3.1-8b-instruct-awq", {0.123, 0.266, 0.123, 0.123}},
    {"@cf/meta/llama-3.1-8b-instruct", {0.282, 0.827, 0.282, 0.282}},
    {"@cf/meta/llama-3.1-70b-instruct-fp8-fast", {0.293, 2.253, 0.293, 0.293}},
    {"@cf/meta/llama-3.3-70b-instruct-fp8-fast", {0.293, 2.253, 0.293, 0.293}},
    {"@cf/meta/llama-3-8b-instruct-awq", {0.123, 0.266, 0.123, 0.123}},
    {"@cf/meta/llama-3-8b-instruct", {0.282, 0.827, 0.282, 0.282}},
    {"@cf/meta/llama-2-7b-chat-fp16", {0.556, 6.667, 0.556, 0.556}},
    {"@cf/meta/llama-guard-3-8b", {0.484, 0.03, 0.484, 0.484}},
    {"@cf/meta/llama-4-scout-17b-16e-instruct", {0.27, 0.85, 0.27, 0.27}},
    {"@cf/deepseek-ai/deepseek-r1-distill-qwen-32b", {0.497, 4.881, 0.497, 0.497}},
    {"@cf/deepseek-ai/deepseek-v4-flash-0731", {0.44, 1.32, 0.44, 0.014}},
    {"@cf/deepseek-ai/deepseek-v4.1-flash-1017", {0.3, 1.2, 0.3, 0.006}},
    {"@cf/thinkingmachines/inkling-2-small", {0.3, 1.0, 0.3, 0.1}},
    {"@cf/daily-co/phonellm-mini-alpha-2", {0.06, 0.24, 0.06, 0.06}},
    {"@cf/deepseek-ai/deepseek-v4-pro-0813", {1.32, 3.96, 1.32, 0.044}},
    {"@cf/mistral/mistral-7b-instruct-v0.1", {0.11, 0.19, 0.11, 0.11}},
    {"@cf/mistralai/mistral-small-3.1-24b-instruct", {0.351, 0.555, 0.351, 0.351}},
    {"@cf/google/gemma-3-12b-it", {0.345, 0.556, 0.345, 0.345}},
    {"@cf/google/gemma-4-26b-a4b-it", {0.1, 0.3, 0.1, 0.1}},
    {"@cf/aisingapore/gemma-sea-lion-v4-27b-it", {0.351, 0.555, 0.351, 0.351}},
    {"@cf/qwen/qwq-32b", {0.66, 1.0, 0.66, 0.66}},
    {"@cf/qwen/qwen2.5-coder-32b-instruct", {0.66, 1.0, 0.66, 0.66}},
    {"@cf/qwen/qwen3-30b-a3b-fp8", {0.0509, 0.335, 0.0509, 0.0509}},
    {"@cf/qwen/qwen3.8-27b", {0.45, 3.2, 0.45, 0.05}},
    {"@cf/openai/gpt-oss-120b", {0.35, 0.75, 0.35, 0.35}},
    {"@cf/openai/gpt-oss-20b", {0.2, 0.3, 0.2, 0.2}},
    {"@cf/ibm-granite/granite-4.0-h-micro", {0.017, 0.112, 0.017, 0.017}},
    {"@cf/zai-org/glm-4.7-flash", {0.0605, 0.4, 0.0605, 0.0605}},
    {"@cf/zai-org/glm-5.2", {1.4, 4.4, 1.4, 0.26}},
    {"@cf/zai-org/glm-5.3-flash", {0.15, 0.5, 0.15, 0.03}},
    {"@cf/zai-org/glm-5.3", {1.4, 4.4, 1.4, 0.26}},
    {"@cf/nvidia/nemotron-3-120b-a12b", {0.5, 1.5, 0.5, 0.5}},
    {"@cf/moonshotai/kimi-k2.5", {0.6, 3.0, 0.6, 0.1}},
    {"@cf/moonshotai/kimi-k2.6", {0.95, 4.0, 0.95, 0.16}},
    {"@cf/moonshotai/kimi-k2.7-code", {0.95, 4.0, 0.95, 0.19}},
};

// Lower-case patterns searched for inside the model id. Plain glm-5.3 does not match, because the
// listed pattern includes the -flash ending.
constexpr std::string_view kStrictModels[] = {"@cf/zai-org/glm-5.3-flash", "@cf/deepseek-ai/deepseek-v4-flash-0731",
                                              "@cf/moonshotai/kimi-k2.6"};

// Effort names from weakest to strongest, indexed by the numeric value of ReasoningEffort. The
// order must follow that enum, and "none" must stay at index 0, because the searches in
// cloudflare_effort_for_model start at 1 to skip it.
constexpr std::string_view kLevels[] = {"none", "low", "medium", "high", "xhigh", "max"};

// Matches by substring, so an id with extra text around a pattern still finds its row:
// "@cf/meta/llama-3.1-8b-instruct-fp8-fast" gets the row of "@cf/meta/llama-3.1-8b-instruct-fp8".
// Null when no pattern occurs in the id.
const BuiltinModel* find_builtin(std::string_view model) {
  const std::string lowered = ascii_lowercase(model);
  for (const auto& row : kModels)
    if (contains(lowered, row.pattern)) return &row;
  return nullptr;
}

// The catalog shared by all provider objects. It is allocated once and never destroyed, so code
// that runs while the process shuts down can still reach it.
FillOnceCell<std::vector<CloudflareModel>>& cloudflare_catalog_cell() {
  static auto* cell = new FillOnceCell<std::vector<CloudflareModel>>;  // process-wide: never ends
  return *cell;
}

std::mutex& search_base_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Touch the returned reference only while holding search_base_mutex; it leads straight to the
// shared value.
std::optional<std::string>& declared_search_base() {
  static std::optional<std::string> base;
  return base;
}
// Returns a copy made under the lock, so a later declare_cloudflare_search_base cannot change the
// text while a fetch is using it.
std::string search_base() {
  std::lock_guard lock(search_base_mutex());
  return declared_search_base().value_or(std::string(kCloudflareAccountsBase));
}

// A property's value by id: the first property with that id.
const Json* property(const CloudflareSearchEntry& entry, std::string_view id) {
  for (const auto& p : entry.properties)
    if (p.property_id == id) return &p.value.get();
  return nullptr;
}

// Reads a window size given as decimal text. "131072" and "+131072" both give 131072, while a JSON
// number, an empty string, a lone "+" or "128k" gives none, and max_input_tokens then moves on to
// its next source.
std::optional<uint64_t> read_window(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  std::string_view text = value->get_ref<const std::string&>();
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t out = 0;
  // The checks run left to right: the digit must be valid before it is used, and the
  // multiplication stores its result before the addition reads it. For "18446744073709551616" the
  // last step adds 6 to 18446744073709551610, which overflows 64 bits, so the result is none
  // rather than a wrapped number.
  for (char c : text)
    if (c < '0' || c > '9' || __builtin_mul_overflow(out, uint64_t{10}, &out) ||
        __builtin_add_overflow(out, static_cast<uint64_t>(c - '0'), &out))
      return std::nullopt;
  return out;
}

// The `price` of the first element with this unit; none when there is no
// such element or its price is not a number.
std::optional<double> unit_price(const Json& list, std::string_view unit) {
  for (const Json& element : list) {
    if (!element.is_object()) continue;
    auto u = element.find("unit");
    if (u == element.end() || !u->is_string() || u->get_ref<const std::string&>() != unit) continue;
    auto price = element.find("price");
    if (price == element.end() || !price->is_number()) return std::nullopt;
    return price->get<double>();
  }
  return std::nullopt;
}

// Gives a price only when both the input and the output price are known; otherwise the caller
// falls back to the tables. Cache writes are charged as input. With input 0.5, output 1.5 and no
// cached price, the result is {0.5, 1.5, 0.5, 0.5}, which supports_caching reads as no caching.
std::optional<ModelPricing> read_pricing(const Json* value) {
  if (!value || !value->is_array() || value->empty()) return std::nullopt;
  auto input = unit_price(*value, "per M input tokens");
  if (!input) return std::nullopt;
  auto output = unit_price(*value, "per M output tokens");
  if (!output) return std::nullopt;
  double cached = unit_price(*value, "per M cached input tokens").value_or(*input);
  return ModelPricing{*input, *output, *input, cached};
}

// True only for the JSON string "true". A JSON boolean, any other spelling or a missing property
// counts as false.
bool string_true(const Json* value) { return value && value->is_string() && value->get_ref<const std::string&>() == "true"; }

// Turns a search entry into a catalog model, or none when its task is not text generation.
// Unreadable window or price properties stay empty so that later lookups can fall back, but a
// missing vision or function_calling flag becomes a definite false.
std::optional<CloudflareModel> normalise_search_entry(const CloudflareSearchEntry& entry) {
  if (!entry.task || entry.task->name != "Text Generation") return std::nullopt;
  CloudflareModel model;
  model.name = entry.name;
  model.context_window = read_window(property(entry, "context_window"));
  model.pricing = read_pricing(property(entry, "price"));
  // Elements that are not strings are skipped one by one. If nothing usable remains,
  // supported_efforts is empty and cloudflare_effort_for_model chooses no effort for this model.
  if (const Json* effort = property(entry, "reasoning_effort"); effort && effort->is_object()) {
    if (auto list = effort->find("supported_efforts"); list != effort->end() && list->is_array())
      for (const Json& e : *list)
        if (e.is_string()) model.supported_efforts.push_back(e.get<std::string>());
    if (auto map = effort->find("normalizes_to"); map != effort->end() && map->is_object())
      for (auto it = map->begin(); it != map->end(); ++it)  // the JSON object keeps its keys sorted
        if (it.value().is_string()) model.normalizes_to.emplace_back(it.key(), it.value().get<std::string>());
  }
  model.vision = string_true(property(entry, "vision"));
  model.function_calling = string_true(property(entry, "function_calling"));
  return model;
}

bool lists(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace

// ---- operations ----

wendro::Result<std::string> cloudflare_account_id() {
  if (auto value = valid_env_text(kAccountVariable)) return *value;
  return wendro::fail(fmt::format(
      "Cloudflare Account ID not found. Set {} environment variable.\nFind your Account ID in Cloudflare Dashboard → "
      "Workers & Pages (in URL or sidebar)",
      kAccountVariable));
}

// Returns the token alone, but fails when the account id is missing too, since a chat needs both.
// The token is checked first, so with neither set the user reads about the token.
wendro::Result<std::string> CloudflareProvider::api_key() const {
  auto token = valid_env_text(kCloudflareKeyVariable);
  if (!token)
    return wendro::fail(fmt::format(
        "Cloudflare API token not found. Set {} environment variable.\nTo create an API token:\n1. Cloudflare "
        "Dashboard → My Profile → API Tokens\n2. Create Token → Use 'Workers AI' template or create custom\n3. "
        "Ensure token has Workers AI permissions",
        kCloudflareKeyVariable));
  auto account = cloudflare_account_id();
  if (!account) return tl::unexpected(account.error());
  return *token;
}

// Refuses without looking at the request or contacting the service.
wendro::Result<ProviderResponse> CloudflareProvider::chat_completion_with_tool_choice(ChatRequest, ToolChoice) const {
  return tl::unexpected(tool_choice_unsupported("cloudflare"));
}

// Until a catalog is loaded, any non-empty name is accepted, because there is nothing to check it
// against. Afterwards only listed names pass, compared without regard to ASCII case.
bool CloudflareProvider::supports_model(std::string_view model) const {
  if (model.empty()) return false;
  if (!cloudflare_catalog_cell().get()) return true;
  return find_cloudflare_model(model) != nullptr;
}

// Asks the built-in table alone, even when the catalog lists efforts for the model. The catalog
// matters later, when cloudflare_effort_for_model picks the value.
bool CloudflareProvider::supports_reasoning_effort(std::string_view model) const {
  const BuiltinModel* row = find_builtin(model);
  return row && row->reasoning_effort;
}

// Caching counts as supported when a cached token costs less than a fresh one. A catalog entry
// with a price decides alone; an entry without one leaves the question to the price table.
bool CloudflareProvider::supports_caching(std::string_view model) const {
  if (const CloudflareModel* entry = find_cloudflare_model(model); entry && entry->pricing)
    return entry->pricing->input_price > entry->pricing->cache_read_price;
  auto price = lookup_price_table(model, kCloudflarePrices);
  return price && price->input_price > price->cache_read_price;
}

// Takes the first known window from the catalog, the built-in table and the reference data, in
// that order. A catalog entry whose window could not be read does not end the search. A model
// unknown to all three gets 4096.
uint64_t CloudflareProvider::max_input_tokens(std::string_view model) const {
  if (const CloudflareModel* entry = find_cloudflare_model(model); entry && entry->context_window)
    return *entry->context_window;
  if (const BuiltinModel* row = find_builtin(model)) return row->context_window;
  if (auto limits = reference_model_limits(model)) return limits->context_window;
  return 4096;
}

// Once the model is in the catalog, its flag is final: a false there is not overruled by the
// built-in table. The guess from the name applies only to models in neither place.
bool CloudflareProvider::supports_vision(std::string_view model) const {
  if (const CloudflareModel* entry = find_cloudflare_model(model)) return entry->vision;
  if (const BuiltinModel* row = find_builtin(model)) return row->vision;
  const std::string lowered = ascii_lowercase(model);
  if (contains(lowered, "vision") || contains(lowered, "@cf/llava")) return true;
  auto limits = reference_model_limits(model);
  return limits && limits->vision;
}

// The catalog's function_calling flag stands in for structured output here, and, as with vision, a
// listed model never reaches the later sources.
bool CloudflareProvider::supports_structured_output(std::string_view model) const {
  if (const CloudflareModel* entry = find_cloudflare_model(model)) return entry->function_calling;
  if (const BuiltinModel* row = find_builtin(model)) return row->structured_output;
  auto limits = reference_model_limits(model);
  return limits && limits->structured_output;
}

bool CloudflareProvider::supports_strict_schema(std::string_view model) const {
  const std::string lowered = ascii_lowercase(model);
  return std::any_of(std::begin(kStrictModels), std::end(kStrictModels),
                     [&](std::string_view p) { return contains(lowered, p); });
}

std::optional<ModelPricing> CloudflareProvider::model_pricing(std::string_view model) const {
  if (const CloudflareModel* entry = find_cloudflare_model(model); entry && entry->pricing) return entry->pricing;
  if (auto price = lookup_price_table(model, kCloudflarePrices)) return price;
  return reference_model_pricing(model);
}

// ---- catalog ----

wendro::Result<std::pair<std::vector<CloudflareModel>, size_t>> read_cloudflare_search_page(std::string_view text) {
  auto page = wendro::codec::read_json<CloudflareSearchResponse>(text);
  if (!page) return tl::unexpected(page.error());
  std::vector<CloudflareModel> models;
  for (const auto& entry : page->result)
    if (auto model = normalise_search_entry(entry)) models.push_back(std::move(*model));
  return std::make_pair(std::move(models), page->result.size());
}

// Collects all pages or fails as a whole; an error on a later page discards the models already
// read. The limit covers the entire fetch, not each request.
wendro::Result<std::vector<CloudflareModel>> fetch_cloudflare_model_catalog(const std::string& key,
                                                                            const std::string& account_id,
                                                                            std::chrono::milliseconds limit,
                                                                            std::stop_token stop) {
  Redactor redactor;
  redactor.add(key);
  const std::string url = search_base() + "/" + account_id + "/ai/models/search";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<CloudflareModel> out;
  for (int page = 1; page <= kMaxPages; ++page) {
    // Each page gets only the time that is left. The cast rounds down to whole milliseconds, so a
    // remainder under one millisecond ends the fetch instead of being passed on as a zero timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero())
      return wendro::fail("Failed to fetch Cloudflare model catalog: time limit reached");
    http::Request request;
    request.method = "GET";
    request.url = url + "?task=Text+Generation&per_page=100&page=" + std::to_string(page);
    request.headers.push_back({"Authorization", "Bearer " + key});
    request.timeout = left;
    request.stop = stop;
    auto answer = http::shared_http_client().send(request);
    if (!answer)
      return tl::unexpected(redact_error(http::to_error(answer.error()), redactor).context("Failed to fetch Cloudflare model catalog"));
    if (answer->status < 200 || answer->status > 299) {
      // The key is redacted before the body is clipped. In the other order, a key cut by the clip
      // would no longer match and part of it could end up in the message.
      std::string body = http::decode_body_text(answer->body, answer->header("content-type"));
      return wendro::fail(fmt::format("Cloudflare models API error {}: {}", status_text(answer->status),
                                      clip_middle(redactor.apply(body), kGatewayQuotedBodyChars)));
    }
    auto read = read_cloudflare_search_page(answer->body);
    if (!read) return tl::unexpected(read.error().context("Failed to parse Cloudflare model catalog"));
    for (auto& model : read->first) out.push_back(std::move(model));
    if (read->second < kPageSize) break;
  }
  return out;
}

// Null means either that no catalog is loaded or that the model is not in it; supports_model tells
// the two apart by asking the cell itself. The pointer leads into the cell's own vector, not to a
// copy.
const CloudflareModel* find_cloudflare_model(std::string_view model) {
  const auto* catalog = cloudflare_catalog_cell().get();
  if (!catalog) return nullptr;
  for (const auto& entry : *catalog)
    if (wendro::ascii::iequals(entry.name, model)) return &entry;
  return nullptr;
}

// Changes where the catalog search goes; passing none restores the default. The chat URL is built
// separately and does not follow this setting.
void declare_cloudflare_search_base(std::optional<std::string> base) {
  std::lock_guard lock(search_base_mutex());
  declared_search_base() = std::move(base);
}

void forget_cloudflare_catalog() { cloudflare_catalog_cell().forget(); }

// ---- effort and cost ----

std::optional<std::string> cloudflare_effort_for_model(std::string_view model, ReasoningEffort effort) {
  const CloudflareModel* entry = find_cloudflare_model(model);
  if (!entry || entry->supported_efforts.empty()) return std::nullopt;
  const auto& listed = entry->supported_efforts;
  const size_t j = static_cast<size_t>(effort);
  const std::string_view wanted = kLevels[j];
  if (lists(listed, wanted)) return std::string(wanted);
  // When "none" is not listed, the weakest listed level comes closest: a list of "high" and
  // "medium" gives "medium", whatever the list's own order.
  if (effort == ReasoningEffort::None) {
    for (size_t i = 1; i < std::size(kLevels); ++i)
      if (lists(listed, kLevels[i])) return std::string(kLevels[i]);
    return std::nullopt;
  }
  // Returns the requested name, not the mapped one, and only if the mapping does not raise the
  // effort. With "low" and "high" listed, "medium" mapped to "low" is sent as "medium"; mapped to
  // "high" it is passed over, and the search below gives "low".
  for (const auto& [requested, applied] : entry->normalizes_to)
    if (requested == wanted)
      for (size_t i = 1; i <= j; ++i)
        if (applied == kLevels[i]) return std::string(wanted);
  // The None case has already returned, so j is at least 1 and j - 1 cannot wrap below zero. For
  // the weakest level i starts at 0 and the loop does not run.
  for (size_t i = j - 1; i >= 1; --i)
    if (lists(listed, kLevels[i])) return std::string(kLevels[i]);
  for (size_t i = j + 1; i < std::size(kLevels); ++i)
    if (lists(listed, kLevels[i])) return std::string(kLevels[i]);
  return std::nullopt;
}

// The OpenAI-compatible engine asks this for a Cloudflare request's effort.
std::optional<std::string> cloudflare_effort_value(std::string_view model, ReasoningEffort effort) {
  return cloudflare_effort_for_model(model, effort);
}

// Adds four separately priced groups, so input_tokens must not already include the cached or
// cache-write tokens, or they would be charged twice. Reasoning tokens cost the same as output. At
// prices {0.44, 1.32, 0.44, 0.014}, 1000000 input, 500000 cached, 200000 output and 50000
// reasoning tokens cost 0.44 + 0.007 + 0.33 = 0.777. None when no price is known.
std::optional<double> cloudflare_request_cost(std::string_view model, const TokenUsage& usage) {
  auto price = CloudflareProvider().model_pricing(model);
  if (!price) return std::nullopt;
  return static_cast<double>(usage.input_tokens) / 1e6 * price->input_price +
         static_cast<double>(usage.cache_write_tokens) / 1e6 * price->cache_write_price +
         static_cast<double>(usage.cached_tokens) / 1e6 * price->cache_read_price +
         static_cast<double>(usage.output_tokens + usage.reasoning_tokens) / 1e6 * price->output_price;
}

// ---- the call ----

wendro::Result<ProviderResponse> CloudflareProvider::chat_completion(ChatRequest request) const {
  if (auto refused = per_call_key_unsupported_error("cloudflare", request.per_call_api_key))
    return tl::unexpected(std::move(*refused));
  auto token = api_key();
  if (!token) return tl::unexpected(token.error());
  auto account = cloudflare_account_id();
  if (!account) return tl::unexpected(account.error());
  // The account id becomes part of a URL path.
  const std::string account_id(trim_unicode_whitespace(*account));
  // Plain character ranges keep the test independent of the locale. Characters such as '/', '?'
  // and '%' are refused, so the id cannot add path segments or a query to the URL. An id made only
  // of whitespace is empty after trimming and is refused as well.
  const bool path_safe =
      !account_id.empty() && std::all_of(account_id.begin(), account_id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
      });
  if (!path_safe)
    return tl::unexpected(provider_failure(configuration_error(
        fmt::format("{} must consist only of ASCII letters, digits, '.', '_' and '-'", kAccountVariable))));
  const std::string url = api_url_from_env(
      kCloudflareUrlVariable, std::string(kCloudflareAccountsBase) + "/" + account_id + "/ai/v1/chat/completions");

  const auto limit = fetch_time_limit(request);
  // Without a cancel signal, a default stop_token is used, which never reports a stop request.
  std::stop_token stop = request.cancel_signal.value_or(std::stop_token());
  (void)cloudflare_catalog_cell().fill(
      [&]() -> wendro::Result<std::vector<CloudflareModel>> {
        auto models = fetch_cloudflare_model_catalog(*token, account_id, limit, stop);
        // No text-generation model at all is taken for a passing fault:
        // keeping it would refuse every model for the life of the process.
        if (models && models->empty()) return wendro::fail("Cloudflare model search listed no models");
        return models;
      },
      limit, stop);

  OpenAiCompatConfig config;
  config.provider_name = "cloudflare";
  config.api_key = *token;
  config.key_variable = kCloudflareKeyVariable;
  config.api_url = url;
  config.extra_secrets.push_back(*token);
  config.use_reported_cost = true;
  config.supports_strict_schema = supports_strict_schema(request.model);
  config.supports_reasoning_effort = supports_reasoning_effort(request.model);
  config.parallel_tool_calls = true;
  config.cache_marks = CacheMarks::Off;
  // Copied now because the request is moved into the engine on the next line, and the cost
  // estimate still needs the name afterwards.
  const std::string model = request.model;
  auto response = run_openai_compat_chat(std::move(config), std::move(request));
  if (!response) return response;
  // A cost already present in the usage is kept. Otherwise it is worked out from the token counts,
  // and it stays empty when the model has no known price.
  if (!response->exchange.usage.cost) response->exchange.usage.cost = cloudflare_request_cost(model, response->exchange.usage);
  return response;
}

}  // namespace lumolib::llm
