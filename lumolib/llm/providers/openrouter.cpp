// The OpenRouter provider: prices and capabilities, the model catalog, the
// request body, the call and the reading of its answer.
#include "lumolib/llm/providers/openrouter.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "lumolib/http/client.hpp"
#include "lumolib/llm/capabilities.hpp"
#include "lumolib/llm/factory.hpp"
#include "lumolib/llm/log_event.hpp"
#include "lumolib/llm/providers/anthropic_conversion.hpp"
#include "lumolib/llm/providers/anthropic_send.hpp"
#include "lumolib/llm/providers/catalog_cell.hpp"
#include "lumolib/llm/providers/gateway_common.hpp"
#include "lumolib/llm/providers/shared.hpp"
#include "lumolib/llm/providers/thin_provider.hpp"
#include "lumolib/llm/retry.hpp"
#include "lumolib/llm/schema_enforcement.hpp"
#include "lumolib/llm/sse.hpp"
#include "lumolib/llm/text_helpers.hpp"
#include "lumolib/llm/tool_calls.hpp"
#include "wendro/codec/codec.hpp"

namespace lumolib::llm {

// ---- answer records ----

struct OpenRouterFunction {
  std::string name;
  // Kept as the raw text the model wrote; `read_answer` passes it to `parse_tool_call_arguments`.
  std::string arguments;
};
struct OpenRouterToolCall {
  std::string id;
  // Calls whose type is not "function" are logged and left out of the result.
  std::string type;
  OpenRouterFunction function;
};
struct OpenRouterResponseMessage {
  std::optional<std::string> content;
  std::optional<std::vector<OpenRouterToolCall>> tool_calls;
  // Held as untyped JSON because it is used twice: its texts become the readable thinking, and the
  // value itself is stored with the answer for replay in later turns.
  std::optional<wendro::codec::JsonValue> reasoning_details;
};
struct OpenRouterChoice {
  OpenRouterResponseMessage message;
  std::optional<std::string> finish_reason;
};
struct OpenRouterPromptTokensDetails {
  uint64_t cached_tokens = 0;
};
struct OpenRouterCompletionTokensDetails {
  uint64_t reasoning_tokens = 0;
};
// Token counts can arrive under either of two naming schemes, so each is optional and
// `read_answer` picks between them. Optional fields also keep "not reported" apart from a reported
// zero.
struct OpenRouterUsage {
  std::optional<uint64_t> prompt_tokens;
  std::optional<uint64_t> completion_tokens;
  std::optional<uint64_t> total_tokens;
  std::optional<uint64_t> input_tokens;
  std::optional<uint64_t> output_tokens;
  std::optional<OpenRouterPromptTokensDetails> prompt_tokens_details;
  std::optional<OpenRouterCompletionTokensDetails> completion_tokens_details;
  std::optional<double> cost;
};
// `id`, `choices` and `usage` are required by the record below, so an answer lacking one of them
// fails to parse before any of its content is looked at.
struct OpenRouterResponse {
  std::string id;
  std::vector<OpenRouterChoice> choices;
  OpenRouterUsage usage;
};

// The catalog's reasoning record as read; `supported_efforts` null means
// every effort.
struct CatalogReasoningWire {
  bool mandatory = false;
  // Missing and null differ here: a missing field becomes an empty list through `empty_list`,
  // while an explicit null is expanded to the full ladder by `read_openrouter_catalog`.
  wendro::codec::JsonValue supported_efforts;
};
struct CatalogModelWire {
  std::string id;
  // Absence must survive parsing, because `catalog_supports_parameter` answers Unknown for an
  // absent list and NotSupported for a list that lacks the parameter.
  std::optional<std::vector<std::string>> supported_parameters;
  std::optional<CatalogReasoningWire> reasoning;
};
struct CatalogResponse {
  std::vector<CatalogModelWire> data;
};

}  // namespace lumolib::llm

namespace wendro::codec {

using namespace lumolib::llm;

// These specialisations tell the codec which JSON names fill which members. They have to be
// visible before `read_json` is instantiated for `OpenRouterResponse` or `CatalogResponse` further
// down, so they stay above the functions that parse.
template <>
struct Record<OpenRouterFunction> {
  static constexpr std::string_view display = "OpenRouterFunction";
  static constexpr auto fields = std::tuple{required("name", &OpenRouterFunction::name),
                                            required("arguments", &OpenRouterFunction::arguments)};
};
template <>
struct Record<OpenRouterToolCall> {
  static constexpr std::string_view display = "OpenRouterToolCall";
  static constexpr auto fields = std::tuple{required("id", &OpenRouterToolCall::id),
                                            required("type", &OpenRouterToolCall::type),
                                            required("function", &OpenRouterToolCall::function)};
};
template <>
struct Record<OpenRouterResponseMessage> {
  static constexpr std::string_view display = "OpenRouterResponseMessage";
  static constexpr auto fields = std::tuple{optional("content", &OpenRouterResponseMessage::content),
                                            optional("tool_calls", &OpenRouterResponseMessage::tool_calls),
                                            optional("reasoning_details", &OpenRouterResponseMessage::reasoning_details)};
};
template <>
struct Record<OpenRouterChoice> {
  static constexpr std::string_view display = "OpenRouterChoice";
  static constexpr auto fields = std::tuple{required("message", &OpenRouterChoice::message),
                                            optional("finish_reason", &OpenRouterChoice::finish_reason)};
};
template <>
struct Record<OpenRouterPromptTokensDetails> {
  static constexpr std::string_view display = "OpenRouterPromptTokensDetails";
  // A details object that omits the count is read as zero cached tokens, which leaves the whole
  // prompt counted as ordinary input.
  static constexpr auto fields = std::tuple{defaulted("cached_tokens", &OpenRouterPromptTokensDetails::cached_tokens)};
};
template <>
struct Record<OpenRouterCompletionTokensDetails> {
  static constexpr std::string_view display = "OpenRouterCompletionTokensDetails";
  static constexpr auto fields =
      std::tuple{defaulted("reasoning_tokens", &OpenRouterCompletionTokensDetails::reasoning_tokens)};
};
template <>
struct Record<OpenRouterUsage> {
  static constexpr std::string_view display = "OpenRouterUsage";
  static constexpr auto fields = std::tuple{
      optional("prompt_tokens", &OpenRouterUsage::prompt_tokens),
      optional("completion_tokens", &OpenRouterUsage::completion_tokens),
      optional("total_tokens", &OpenRouterUsage::total_tokens),
      optional("input_tokens", &OpenRouterUsage::input_tokens),
      optional("output_tokens", &OpenRouterUsage::output_tokens),
      optional("prompt_tokens_details", &OpenRouterUsage::prompt_tokens_details),
      optional("completion_tokens_details", &OpenRouterUsage::completion_tokens_details),
      optional("cost", &OpenRouterUsage::cost),
  };
};
template <>
struct Record<OpenRouterResponse> {
  static constexpr std::string_view display = "OpenRouterResponse";
  static constexpr auto fields = std::tuple{required("id", &OpenRouterResponse::id),
                                            required("choices", &OpenRouterResponse::choices),
                                            required("usage", &OpenRouterResponse::usage)};
};
template <>
struct Record<CatalogReasoningWire> {
  static constexpr std::string_view display = "CatalogReasoning";
  // Declared inside the record so that `fields` can take its address, and defined after the class.
  static wendro::codec::JsonValue empty_list();
  static constexpr auto fields =
      std::tuple{required("mandatory", &CatalogReasoningWire::mandatory),
                 defaulted("supported_efforts", &CatalogReasoningWire::supported_efforts, &empty_list)};
};
wendro::codec::JsonValue Record<CatalogReasoningWire>::empty_list() {
  return wendro::codec::JsonValue(nlohmann::json::array());
}
template <>
struct Record<CatalogModelWire> {
  static constexpr std::string_view display = "CatalogModel";
  static constexpr auto fields = std::tuple{required("id", &CatalogModelWire::id),
                                            optional("supported_parameters", &CatalogModelWire::supported_parameters),
                                            optional("reasoning", &CatalogModelWire::reasoning)};
};
template <>
struct Record<CatalogResponse> {
  static constexpr std::string_view display = "CatalogResponse";
  static constexpr auto fields = std::tuple{required("data", &CatalogResponse::data)};
};

}  // namespace wendro::codec

namespace lumolib::llm {

namespace {

constexpr const char* kOpenrouterKeyVariable = "OPENROUTER_API_KEY";
constexpr const char* kOpenrouterUrlVariable = "OPENROUTER_API_URL";
constexpr std::string_view kOpenrouterTarget = "lumolib::llm::providers::openrouter";
constexpr std::string_view kDefaultReferer = "https://lumolib.dev";
// Ordered from weakest to strongest, and the order carries meaning: `apply_effort` measures the
// distance between efforts by index and starts its searches at 1 to pass over "none". "minimal"
// has no value in `effort_name`, yet it can still be picked as the nearest listed effort.
constexpr std::array<std::string_view, 7> kAllEfforts = {"none", "minimal", "low", "medium", "high", "xhigh", "max"};

// Rows whose prices are given outright; every other row of the table is the
// gateway's batch or free variant of a model priced elsewhere.
constexpr PriceRow kListedPrices[] = {
    {"anthropic/claude-opus-4.5:batch", {2.5, 12.5, 3.125, 0.25}},
    {"anthropic/claude-fable-5.1:batch", {5.0, 25.0, 6.25, 0.125}},
    {"openai/gpt-5.4-pro:batch", {15.0, 90.0, 15.0, 15.0}},
    {"openai/gpt-5:batch", {0.625, 5.0, 0.625, 0.0625}},
    {"google/gemini-3.1-flash-lite-image:batch", {0.125, 0.75, 0.0, 0.0125}},
    {"deepseek/deepseek-v4.1-flash:batch", {0.05, 0.15, 0.05, 0.004}},
    {"moonshotai/kimi-k3.1-pro:batch", {0.372, 5.583, 0.372, 0.1}},
    {"x-ai/grok-4.3:batch", {1.0, 2.0, 1.0, 0.16}},
    {"~recursive/flint-latest:free", {0.0, 0.0, 0.0, 0.0}},
};

// The gate for variant prices: an id missing here never reaches `kListedPrices`, so a row added
// there needs its key here too. Each key ends in ":batch" or ":free", and `price_table_row` relies
// on that when it cuts the suffix. Ids are in lower case because they are compared with a lowered
// id.
constexpr std::string_view kPriceTableKeys[] = {
    "anthropic/claude-fable-5.1:batch", "anthropic/claude-fable-5.2:batch", "anthropic/claude-fable-5:batch",
    "anthropic/claude-haiku-4.5:batch", "anthropic/claude-haiku-5.5:batch", "anthropic/claude-opus-4.1:batch",
    "anthropic/claude-opus-4.5:batch", "anthropic/claude-opus-4.6:batch", "anthropic/claude-opus-4.7:batch",
    "anthropic/claude-opus-4.8:batch", "anthropic/claude-opus-5.5:batch", "anthropic/claude-opus-5:batch",
    "anthropic/claude-sonnet-4.6:batch", "anthropic/claude-sonnet-5.5:batch", "anthropic/claude-sonnet-5:batch",
    "deepseek/deepseek-v4-flash-0731:batch", "deepseek/deepseek-v4.1-flash-1017:batch",
    "deepseek/deepseek-v4.1-flash:batch", "google/gemini-3-flash-preview:batch",
    "google/gemini-3.1-flash-lite-image:batch", "google/gemini-3.1-flash-lite:batch",
    "google/gemini-3.1-pro-preview:batch", "google/gemini-3.5-flash-lite:batch", "google/gemini-3.5-flash:batch",
    "google/gemini-3.6-flash:batch", "google/gemini-3.7-flash:batch", "google/gemini-3.8-flash:batch",
    "google/gemini-4-argon:batch", "google/gemini-4-carbon:batch", "google/gemini-4-hydrogen:batch",
    "google/gemini-4-neon:batch", "google/gemini-nano-banana-2.1:batch", "google/gemma-4-26b-a4b-it:free",
    "google/gemma-4-31b-it:free", "liquid/lfm-3-1.7b:free", "meta/muse-ember-1.1:free", "meta/muse-glimmer-30b:batch",
    "minimax/minimax-m3:batch", "mistralai/codestral-2508:batch", "mistralai/ministral-8b-2512:batch",
    "mistralai/mistral-large-2512:batch", "mistralai/mistral-medium-3-5:batch", "mistralai/mistral-small-2603:batch",
    "moonshotai/kimi-k3.1-pro:batch", "moonshotai/kimi-k3:batch", "morph/morph-v3-fast:batch",
    "morph/morph-v3-large:batch", "nvidia/nemotron-3-nano-omni-30b-a3b-reasoning:free",
    "nvidia/nemotron-3-ultra-550b-a55b:free", "nvidia/nemotron-3.5-lightning:free", "nvidia/nemotron-3.5-super-vl:free",
    "openai/gpt-4.1-mini:batch", "openai/gpt-4.1:batch", "openai/gpt-4o-mini:batch", "openai/gpt-4o:batch",
    "openai/gpt-5-mini:batch", "openai/gpt-5-nano:batch", "openai/gpt-5-pro:batch", "openai/gpt-5.1:batch",
    "openai/gpt-5.2-pro:batch", "openai/gpt-5.2:batch", "openai/gpt-5.4-mini:batch", "openai/gpt-5.4-nano:batch",
    "openai/gpt-5.4-pro:batch", "openai/gpt-5.4:batch", "openai/gpt-5.5-pro:batch", "openai/gpt-5.5:batch",
    "openai/gpt-5.6-luna-pro:batch", "openai/gpt-5.6-luna:batch", "openai/gpt-5.6-sol-pro:batch",
    "openai/gpt-5.6-sol:batch", "openai/gpt-5.6-terra-pro:batch", "openai/gpt-5.6-terra:batch", "openai/gpt-5:batch",
    "openai/gpt-6-astra-pro:batch", "openai/gpt-6-astra:batch", "openai/gpt-6-luna-pro:batch",
    "openai/gpt-6-luna:batch", "openai/gpt-6-sol-pro:batch", "openai/gpt-6-sol:batch",
    "openai/gpt-6.1-sol-pro:batch", "openai/gpt-6.1-sol:batch", "openai/gpt-6.1-terra-pro:batch",
    "openai/gpt-6.1-terra:batch", "openai/gpt-6.2-astra-pro:batch", "openai/gpt-6.2-astra:batch",
    "openai/gpt-6.2-sol-pro:batch", "openai/gpt-6.2-sol:batch", "openai/gpt-6.3-astra:batch",
    "openai/gpt-oss-120b:batch", "openai/gpt-oss-20b:batch", "openai/o3:batch", "particle-ai/particle-1:free",
    "qwen/qwen3.7-plus:batch", "qwen/qwen3.8-27b:batch", "qwen/qwen3.8-max-0902:batch", "recursive/flint-v1.1:free",
    "scaledown/toolcall:free", "thinkingmachines/inkling-small:batch", "x-ai/grok-4.3:batch", "x-ai/grok-4.6:batch",
    "x-ai/grok-4.7:batch", "z-ai/glm-5.3-flash:batch", "z-ai/glm-5.3:batch", "~recursive/flint-latest:free",
};

// Exact ids settled before the family branches of `cascade_pricing`; "openai/gpt-5-image" would
// otherwise go to the OpenAI table. The figures are input, output, cache write and cache read. A
// batch variant can build on them: "meta/muse-glimmer-30b:batch" has no listed price, so it gets
// half of this row, 0.15, 0.6, 0.15 and 0.02.
constexpr PriceRow kFixedPrices[] = {
    {"openai/gpt-5-image", {10.0, 10.0, 10.0, 1.25}},
    {"openai/gpt-5.4-image-2", {8.0, 15.0, 8.0, 2.0}},
    {"meta/muse-glimmer-30b", {0.3, 1.2, 0.3, 0.04}},
    {"google/gemini-3-pro-image", {2.0, 12.0, 0.375, 0.2}},
    {"google/gemini-3-pro-image-preview", {2.0, 12.0, 0.375, 0.2}},
    {"google/gemini-2.5-flash-image", {0.3, 2.5, 0.0833333333333333, 0.03}},
};

// Aliases are priced from the reference data directly. Without this list, an id such as
// "~openai/gpt-sol-latest" would match the "gpt-" test and be looked up in the OpenAI table first.
constexpr std::string_view kAliasIds[] = {
    "~openai/gpt-sol-latest",     "~openai/gpt-luna-latest",       "~openai/gpt-astra-latest",
    "~openai/gpt-terra-latest",   "~google/gemini-neon-latest",    "~google/gemini-carbon-latest",
    "~google/gemini-hydrogen-latest", "~moonshotai/kimi-pro-latest", "~deepseek/deepseek-pro-latest",
};

// Matched as whole ids. The "~google/" aliases need their own entries because the leading tilde
// keeps them from matching the "google/gemini-" prefix below.
constexpr std::string_view kStrictIds[] = {
    "stepfun/step-5",          "amazon/ergo-1.0",
    "radixark/daisyrose-27b",  "upstage/solar-mini-4-5",
    "upstage/solar-pro-4-contributor", "inclusionai/lingsante-3.1-air-vl",
    "~google/gemini-neon-latest", "~google/gemini-carbon-latest",
    "~google/gemini-hydrogen-latest", "~moonshotai/kimi-pro-latest",
};
// Matched at the start of the lowered id, so a new model or a variant suffix is covered without an
// edit: "openai/gpt-5:batch" and "moonshotai/kimi-k3.1-pro" both count as strict. An entry that is
// too short would claim strict support for unrelated models.
constexpr std::string_view kStrictPrefixes[] = {
    "openai/",     "anthropic/claude-", "google/gemini-",       "x-ai/grok-",        "meta/muse-",
    "xiaomi/mimo-", "moonshotai/kimi-k3.1", "deepseek/deepseek-v4.1-flash", "qwen/qwen3.7-plus",
};

ModelPricing scaled(const ModelPricing& p, double factor) {
  return {p.input_price * factor, p.output_price * factor, p.cache_write_price * factor, p.cache_read_price * factor};
}

// Declared early because `price_table_row` prices a batch variant from its base model. The call
// goes one way: the cascade does not return to the variant table.
std::optional<ModelPricing> cascade_pricing(std::string_view model, std::string_view lowered);

// The table row of a lower-cased id: its listed prices, nothing for a free
// variant, or half the base model's price for a batch variant.
std::optional<std::optional<ModelPricing>> price_table_row(std::string_view lowered) {
  // The two optionals mean different things. An empty outer value says the id is not in the table,
  // so `model_pricing` goes on to the cascade; an empty inner value says the id is known but has
  // no price, and the search ends there.
  if (std::find(std::begin(kPriceTableKeys), std::end(kPriceTableKeys), lowered) == std::end(kPriceTableKeys))
    return std::nullopt;
  // Outright prices must be tried before the suffix rules, or "x-ai/grok-4.3:batch" would get half
  // of its base price instead of its own row.
  for (const auto& row : kListedPrices)
    if (row.pattern == lowered) return std::optional<ModelPricing>(row.pricing);
  if (lowered.ends_with(":free")) return std::optional<ModelPricing>(ModelPricing{0, 0, 0, 0});
  // What is left here ends in ":batch", so cutting six characters gives the base id:
  // "openai/gpt-5-mini:batch" becomes "openai/gpt-5-mini". The view is already in lower case and
  // so serves as both arguments of the cascade.
  std::string_view base = lowered.substr(0, lowered.size() - std::string_view(":batch").size());
  auto base_price = cascade_pricing(base, base);
  if (!base_price) return std::optional<ModelPricing>();
  return std::optional<ModelPricing>(scaled(*base_price, 0.5));
}

// The table is chosen by the current time, so the same model can have different prices in two
// calls.
std::optional<ModelPricing> deepseek_pricing(std::string_view model) {
  return lookup_price_table(model, time_window_price_table(std::chrono::system_clock::now()));
}

// Steps after the table lookup.
std::optional<ModelPricing> cascade_pricing(std::string_view model, std::string_view lowered) {
  // The order of the steps decides the result: fixed rows, then aliases, then the vendor families,
  // then the reference data. The family tests look for words anywhere in the id, so an id holding
  // both "claude" and "gpt-" is priced as a Claude model.
  for (const auto& row : kFixedPrices)
    if (row.pattern == lowered) return row.pricing;
  for (std::string_view alias : kAliasIds)
    if (alias == lowered) return reference_model_pricing(model);
  if (lowered.starts_with("anthropic/") || contains(lowered, "claude")) {
    // Dots become dashes for the Anthropic table lookup, so "anthropic/claude-opus-4.5" is sought
    // as "anthropic/claude-opus-4-5". The reference lookup that follows gets the id as the caller
    // wrote it.
    std::string dashed(lowered);
    std::replace(dashed.begin(), dashed.end(), '.', '-');
    auto price = lookup_price_table(dashed, anthropic_price_table());
    if (!price) price = reference_model_pricing(model);
    // The doubling covers all four prices and applies to whichever source supplied them, so it has
    // to come after both lookups.
    if (price && lowered.ends_with("-fast")) price = scaled(*price, 2.0);
    return price;
  }
  if (lowered.starts_with("openai/") || contains(lowered, "gpt-")) {
    if (auto price = openai_model_pricing(model)) return price;
    return reference_model_pricing(model);
  }
  if (lowered.starts_with("deepseek")) {
    if (auto price = deepseek_pricing(model)) return price;
    return reference_model_pricing(model);
  }
  if (lowered.starts_with("google/") || contains(lowered, "gemini")) {
    if (auto price = lookup_price_table(model, google_price_table())) return price;
    return reference_model_pricing(model);
  }
  return reference_model_pricing(model);
}

FillOnceCell<std::vector<CatalogModel>>& openrouter_catalog_cell() {
  // Allocated and not deleted, so no destructor runs at exit and code still running then cannot
  // find the cell destroyed.
  static auto* cell = new FillOnceCell<std::vector<CatalogModel>>;  // process-wide: never ends
  return *cell;
}

// Fetches and parses the model list with the caller's key. Errors from the transport, the server
// and the parser go through the redactor before they are returned, so that the key does not end up
// in an error text.
wendro::Result<std::vector<CatalogModel>> fetch_openrouter_catalog(const std::string& chat_url, const std::string& key,
                                                                   const Redactor& redactor,
                                                                   std::chrono::milliseconds limit,
                                                                   std::stop_token stop) {
  // The catalog address is derived from the chat address: trailing slashes go, the
  // "/chat/completions" ending is replaced by "/models", and a path like
  // "/api/v1/chat/completions/" becomes "/api/v1/models". A URL with another ending is an error,
  // as there is nothing to derive from.
  std::string base = chat_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  constexpr std::string_view kSuffix = "/chat/completions";
  if (!base.ends_with(kSuffix)) return wendro::fail("OpenRouter API URL must end in /chat/completions");
  base.resize(base.size() - kSuffix.size());
  http::Request request;
  request.method = "GET";
  request.url = base + "/models";
  request.headers.push_back({"Authorization", "Bearer " + key});
  request.timeout = limit;
  request.stop = std::move(stop);
  auto answer = http::shared_http_client().send(request);
  if (!answer)
    return tl::unexpected(redact_error(http::to_error(answer.error()), redactor).context("Failed to fetch OpenRouter model catalog"));
  if (answer->status < 200 || answer->status > 299) {
    // Redaction comes before clipping. The other way round, the cut could split a key and leave a
    // fragment that the redactor no longer recognises.
    std::string body = http::decode_body_text(answer->body, answer->header("content-type"));
    return wendro::fail(fmt::format("OpenRouter models API error {}: {}", status_text(answer->status),
                                    clip_middle(redactor.apply(body), kGatewayQuotedBodyChars)));
  }
  auto models = read_openrouter_catalog(answer->body);
  if (!models) return tl::unexpected(redact_error(models.error(), redactor).context("Failed to parse OpenRouter model catalog"));
  // An empty list is treated as a failed fetch and not as a catalog, since it could answer nothing
  // about any model.
  if (models->empty()) return wendro::fail("OpenRouter model catalog lists no models");
  return models;
}

// ---- body ----

Json ephemeral_mark() { return Json{{"type", "ephemeral"}}; }

Json text_part(const Message& message) {
  Json part = {{"type", "text"}, {"text", message.content}};
  // The cache mark sits on a content part, not on the message, which is why cached messages below
  // are written as a list of parts even when they hold a single text.
  if (message.cached) part["cache_control"] = ephemeral_mark();
  return part;
}

// Finds reasoning saved from an earlier answer, in the same shape that `read_answer` writes to
// `output_items`: an object with "provider" set to "openrouter" and an "items" array whose first
// element holds `reasoning_details`. Items from another provider, or of another shape, give
// nothing and the message is sent without reasoning.
std::optional<Json> replayed_details(const Message& message) {
  if (message.role != "assistant" || !message.provider_items || !message.provider_items->is_object()) return std::nullopt;
  const Json& items = *message.provider_items;
  auto provider = items.find("provider");
  auto list = items.find("items");
  if (provider == items.end() || *provider != "openrouter" || list == items.end() || !list->is_array() ||
      list->empty() || !(*list)[0].is_object())
    return std::nullopt;
  auto details = (*list)[0].find("reasoning_details");
  if (details == (*list)[0].end()) return std::nullopt;
  return *details;
}

// Turns one message into its chat form along three paths: tool results, assistant turns with tool
// calls, and everything else. The first two return early, so media parts are added on the last
// path alone.
wendro::Result<Json> convert_openrouter_message(const Message& message) {
  Json out = {{"role", message.role}};
  if (message.role == "tool") {
    if (message.tool_call_id) out["tool_call_id"] = *message.tool_call_id;
    if (message.name) out["name"] = *message.name;
    out["content"] = message.cached ? Json::array({text_part(message)}) : Json(message.content);
    return out;
  }
  if (message.role == "assistant" && message.tool_calls) {
    // A turn that consists of calls alone sends null content instead of an empty string or an
    // empty text part.
    if (blank(message.content))
      out["content"] = nullptr;
    else
      out["content"] = message.cached ? Json::array({text_part(message)}) : Json(message.content);
    auto calls = require_generic_tool_calls(*message.tool_calls, "openrouter");
    if (!calls) return tl::unexpected(calls.error());
    out["tool_calls"] = chat_tool_calls_json(*calls);
    // For turns with tool calls the saved reasoning travels in the first call's `meta`, where
    // `read_answer` has it attached; the other calls are not searched. Turns without calls use
    // `replayed_details` instead.
    if (!calls->empty() && calls->front().meta && calls->front().meta->is_object())
      if (auto details = calls->front().meta->find("reasoning_details"); details != calls->front().meta->end())
        out["reasoning_details"] = *details;
    return out;
  }
  Json parts = Json::array({text_part(message)});
  append_chat_media_parts(message, parts);
  // A lone uncached text is sent as a plain string. With media there is more than one part, and
  // with caching the mark needs a part to sit on, so both of those keep the list.
  out["content"] = parts.size() == 1 && !message.cached ? Json(message.content) : std::move(parts);
  if (auto details = replayed_details(message)) out["reasoning_details"] = std::move(*details);
  return out;
}

std::string_view effort_name(ReasoningEffort effort) {
  switch (effort) {
    case ReasoningEffort::None: return "none";
    case ReasoningEffort::Low: return "low";
    case ReasoningEffort::Medium: return "medium";
    case ReasoningEffort::High: return "high";
    case ReasoningEffort::XHigh: return "xhigh";
    case ReasoningEffort::Max: return "max";
  }
  // The switch covers the named efforts; this line serves a value outside them and keeps the
  // function from ending without a return.
  return "high";
}

size_t ladder_position(std::string_view name) {
  for (size_t i = 0; i < kAllEfforts.size(); ++i)
    if (kAllEfforts[i] == name) return i;
  return 0;
}

// The fitted effort: a `reasoning_effort` text, or nothing with `off` telling
// whether reasoning is switched off instead.
void apply_effort(const ChatRequest& request, const std::vector<CatalogModel>* catalog, Json& body) {
  // No requested effort means no reasoning field in the body, which leaves the choice to the
  // service.
  if (!request.reasoning_effort) return;
  const ReasoningEffort effort = *request.reasoning_effort;
  const Json off = {{"enabled", false}};
  // The lookup ignores a variant suffix, so "x-ai/grok-4.3:batch" is fitted by the entry of
  // "x-ai/grok-4.3".
  const CatalogModel* entry = find_catalog_model(catalog, request.model);
  if (entry && entry->reasoning) {
    const auto& listed = entry->reasoning->supported_efforts;
    if (effort == ReasoningEffort::None) {
      // Reasoning can be switched off only where the catalog does not call it mandatory. Where it
      // is mandatory, the weakest listed effort stands in for "none": a list of "low" and "high"
      // sends "low". An empty list gives nothing to choose from, so no field is sent.
      if (!entry->reasoning->mandatory) {
        body["reasoning"] = off;
        return;
      }
      if (listed.empty()) return;
      for (size_t i = 1; i < kAllEfforts.size(); ++i)
        if (holds(listed, kAllEfforts[i])) {
          body["reasoning_effort"] = kAllEfforts[i];
          return;
        }
      // Reached when the list is not empty but names no effort above "none" that the ladder knows.
      body["reasoning"] = off;
      return;
    }
    std::string_view wanted = effort_name(effort);
    if (holds(listed, wanted)) {
      body["reasoning_effort"] = wanted;
      return;
    }
    // Positions are made signed before subtracting, because the difference of two `size_t` values
    // would wrap around when the listed effort is below the wanted one.
    const long target = static_cast<long>(ladder_position(wanted));
    std::optional<size_t> best;
    // Picks the listed effort nearest to the wanted one. For "medium" at position 3 with "low" at
    // 2 and "high" at 4 listed, both are one step away; "low" is taken first and then replaced by
    // "high", because the comparison accepts equality.
    for (size_t i = 1; i < kAllEfforts.size(); ++i) {
      if (!holds(listed, kAllEfforts[i])) continue;
      // Later (higher) positions win ties.
      if (!best || std::labs(static_cast<long>(i) - target) <= std::labs(static_cast<long>(*best) - target)) best = i;
    }
    if (best) {
      body["reasoning_effort"] = kAllEfforts[*best];
      return;
    }
  }
  // Used when the catalog has no entry or no reasoning record for the model, or when a request
  // other than None finds no listed effort that the ladder knows. XHigh and Max are lowered to
  // "high" here, as nothing confirms that the model takes them.
  switch (effort) {
    case ReasoningEffort::None: body["reasoning"] = off; break;
    case ReasoningEffort::Low: body["reasoning_effort"] = "low"; break;
    case ReasoningEffort::Medium: body["reasoning_effort"] = "medium"; break;
    default: body["reasoning_effort"] = "high"; break;
  }
}

// ---- answer ----

struct OpenRouterAnswer {
  // Holds references, not copies, so the request, the body and the redactor must outlive it.
  // `chat_completion` keeps all three as locals while `read_answer` runs.
  const ChatRequest& request;
  const Json& body;
  const Redactor& redactor;
  uint64_t request_time_ms = 0;
};

// Reads the body twice: once into typed records for the fields used here, and once as a free JSON
// document that is kept in the exchange with any fields the records do not name. A failure in
// either reading fails the whole answer.
wendro::Result<ProviderResponse> read_answer(const ProviderHttpResponse& answer, const OpenRouterAnswer& call) {
  auto parsed = wendro::codec::read_json<OpenRouterResponse>(answer.body);
  if (!parsed) return tl::unexpected(redact_error(parsed.error(), call.redactor));
  OpenRouterResponse& response = *parsed;
  if (response.choices.empty()) return wendro::fail("No choices in OpenRouter response");
  // Further choices are not read.
  OpenRouterChoice& choice = response.choices.front();
  OpenRouterResponseMessage& message = choice.message;

  std::optional<std::string> reasoning;
  // Reasoning stays unset unless at least one text is found, which later decides both the thinking
  // block and the token estimate. Several texts are joined with a blank line between them.
  if (message.reasoning_details && message.reasoning_details->get().is_array()) {
    auto texts = collect_reasoning_detail_texts(message.reasoning_details->get());
    if (!texts.empty()) {
      std::string joined;
      for (size_t i = 0; i < texts.size(); ++i) joined += (i ? "\n\n" : "") + texts[i];
      reasoning = std::move(joined);
    }
  }

  std::vector<LlmToolCall> calls;
  if (message.tool_calls)
    for (const auto& tool : *message.tool_calls) {
      // An unknown kind of call is skipped with a warning, so the remaining calls and the text of
      // the answer are still delivered. The type comes from the answer and is redacted before it
      // is logged.
      if (tool.type != "function") {
        log_warning(kOpenrouterTarget, "Unexpected tool type '" + call.redactor.apply(tool.type) + "' from OpenRouter API");
        continue;
      }
      calls.push_back({tool.id, tool.function.name, parse_tool_call_arguments(tool.function.arguments)});
    }

  const OpenRouterUsage& usage = response.usage;
  // The precedence differs between the two sides: `input_tokens` wins over `prompt_tokens`, but
  // `completion_tokens` wins over `output_tokens`. A side with neither name counts as zero.
  const uint64_t prompt = usage.input_tokens.value_or(usage.prompt_tokens.value_or(0));
  const uint64_t completion = usage.completion_tokens.value_or(usage.output_tokens.value_or(0));
  const uint64_t cached = usage.prompt_tokens_details ? usage.prompt_tokens_details->cached_tokens : 0;
  uint64_t reported = usage.completion_tokens_details ? usage.completion_tokens_details->reasoning_tokens : 0;
  // When no reasoning count is reported but reasoning text came back, the count is estimated at
  // one token per four bytes, so 400 bytes count as 100 tokens.
  if (reported == 0 && reasoning) reported = reasoning->size() / 4;
  TokenUsage tokens;
  tokens.cached_tokens = cached;
  // Cached tokens are taken out of the input so that they are not counted twice: a prompt of 1000
  // with 800 cached leaves 200. If the cached count exceeds the prompt the result is 0, where an
  // unsigned subtraction would wrap.
  tokens.input_tokens = prompt > cached ? prompt - cached : 0;
  // Capping reasoning at the completion count keeps the next subtraction from wrapping. A
  // completion of 50 with 80 reported gives 50 reasoning tokens and 0 output tokens.
  tokens.reasoning_tokens = std::min(reported, completion);
  tokens.output_tokens = completion - tokens.reasoning_tokens;
  uint64_t sum = 0;
  // The service's own total is preferred. Otherwise it is the full prompt, cached part included,
  // plus the completion, held at the maximum if the sum overflows.
  tokens.total_tokens = usage.total_tokens ? *usage.total_tokens
                        : __builtin_add_overflow(prompt, completion, &sum) ? UINT64_MAX
                                                                           : sum;
  tokens.cost = usage.cost;
  tokens.request_time_ms = call.request_time_ms;

  auto document = parse_response_json(answer.body, call.request.per_call_api_key);
  if (!document) return tl::unexpected(redact_error(document.error(), call.redactor));
  Json response_json = std::move(*document);
  std::optional<Json> details;
  if (message.reasoning_details) details = message.reasoning_details->get();
  if (details && response_json.is_object()) {
    // The raw message of the first choice is stored whole, in the shape `replayed_details` looks
    // for. It is written only when reasoning details came back, and the item is null if the
    // document has no such message.
    Json first = nullptr;
    auto choices = response_json.find("choices");
    if (choices != response_json.end() && choices->is_array() && !choices->empty() && (*choices)[0].is_object())
      if (auto m = (*choices)[0].find("message"); m != (*choices)[0].end()) first = *m;
    response_json["output_items"] = {{"provider", "openrouter"}, {"items", Json::array({std::move(first)})}};
  }
  // The calls are attached together with the reasoning details, so that a later turn can send both
  // back through the call's `meta`.
  if (!calls.empty() && response_json.is_object())
    attach_tool_calls_json(response_json, calls, attach_reasoning_details_json(details));

  ProviderResponse out;
  out.content = message.content.value_or("");
  if (reasoning) out.thinking = ThinkingBlock{*reasoning, tokens.reasoning_tokens};
  if (!calls.empty()) out.tool_calls = calls;
  out.finish_reason = choice.finish_reason;
  out.response_id = response.id;
  out.structured_output = parse_structured_output(out.content);
  // Comes last because it moves the JSON document into the exchange; the additions above must
  // already be in it.
  out.exchange = new_provider_exchange(call.body, std::move(response_json), tokens, "openrouter");
  return out;
}

}  // namespace

// ---- operations ----

wendro::Result<std::string> OpenRouterProvider::api_key() const {
  return env_api_key("openrouter", kOpenrouterKeyVariable);
}

wendro::Result<ProviderResponse> OpenRouterProvider::chat_completion_with_tool_choice(ChatRequest, ToolChoice) const {
  // Refuses at once, without resolving a key or sending anything.
  return tl::unexpected(tool_choice_unsupported("openrouter"));
}

bool OpenRouterProvider::supports_caching(std::string_view model) const {
  std::string lowered = ascii_lowercase(model);
  return lowered.starts_with("anthropic") || lowered.starts_with("claude");
}

std::optional<Duration> OpenRouterProvider::cache_ttl(std::string_view model, bool long_ttl) const {
  // Without caching support there is no lifetime, and `cache_refresh_interval` passes that
  // emptiness on. With it, the lifetime is an hour for long caching and five minutes otherwise.
  if (!supports_caching(model)) return std::nullopt;
  return long_ttl ? Duration(std::chrono::seconds(3600)) : Duration(std::chrono::seconds(300));
}

std::optional<Duration> OpenRouterProvider::cache_refresh_interval(std::string_view model, bool long_ttl) const {
  auto ttl = cache_ttl(model, long_ttl);
  if (!ttl) return std::nullopt;
  // Refreshes after nine tenths of the lifetime, before the entry lapses: 3240 of 3600 seconds, or
  // 270 of 300.
  return *ttl - *ttl / 10;
}

uint64_t OpenRouterProvider::max_input_tokens(std::string_view model) const {
  // Known limits win; the tests below are guesses from the name for models the reference data
  // lacks, with 262144 when no name matches.
  if (auto limits = reference_model_limits(model)) return limits->context_window;
  std::string lowered = ascii_lowercase(model);
  if (contains(lowered, "claude")) return 200000;
  if (contains(lowered, "gpt-4o") || contains(lowered, "gpt-4-turbo")) return 128000;
  if (lowered.starts_with("o1") || lowered.starts_with("o3")) return 200000;
  return 262144;
}

bool OpenRouterProvider::supports_vision(std::string_view model) const {
  auto limits = reference_model_limits(model);
  // Unknown models are assumed to take images, whereas `supports_video` assumes they do not take
  // video.
  return limits ? limits->vision : true;
}

bool OpenRouterProvider::supports_video(std::string_view model) const {
  auto limits = reference_model_limits(model);
  return limits ? limits->video : false;
}

bool OpenRouterProvider::supports_structured_output(std::string_view model) const {
  std::string lowered = ascii_lowercase(model);
  // These two ids are answered before the reference data, so an entry there cannot change the
  // result for them.
  if (lowered == "~recursive/flint-latest:free" || lowered == "recursive/flint-v1.1:free") return true;
  auto limits = reference_model_limits(model);
  return limits ? limits->structured_output : true;
}

bool OpenRouterProvider::supports_strict_schema(std::string_view model) const {
  std::string lowered = ascii_lowercase(model);
  for (std::string_view id : kStrictIds)
    if (lowered == id) return true;
  for (std::string_view prefix : kStrictPrefixes)
    if (lowered.starts_with(prefix)) return true;
  return false;
}

std::optional<ModelPricing> OpenRouterProvider::model_pricing(std::string_view model) const {
  std::string lowered = ascii_lowercase(model);
  // A row that was found ends the search even when it holds no price. The cascade gets both
  // spellings: the lowered id for its own tests, and the caller's for the lookups that take the
  // original text.
  if (auto row = price_table_row(lowered)) return *row;
  return cascade_pricing(model, lowered);
}

// ---- catalog ----

wendro::Result<std::vector<CatalogModel>> read_openrouter_catalog(std::string_view text) {
  auto parsed = wendro::codec::read_json<CatalogResponse>(text);
  if (!parsed) return tl::unexpected(parsed.error());
  std::vector<CatalogModel> out;
  out.reserve(parsed->data.size());
  for (auto& wire : parsed->data) {
    CatalogModel model{std::move(wire.id), std::move(wire.supported_parameters), std::nullopt};
    // A model without a reasoning record keeps `reasoning` empty, and `apply_effort` then uses its
    // fixed mapping instead of a fitted one.
    if (wire.reasoning) {
      CatalogReasoning reasoning{wire.reasoning->mandatory, {}};
      const Json& efforts = wire.reasoning->supported_efforts.get();
      // Null is expanded to all seven names, so later code can search the list without a special
      // case for "everything allowed".
      if (efforts.is_null()) {
        for (std::string_view name : kAllEfforts) reasoning.supported_efforts.emplace_back(name);
      } else if (efforts.is_array()) {
        for (const Json& name : efforts) {
          // One entry that is not a string fails the whole catalog, not just the model it belongs
          // to.
          if (!name.is_string()) return wendro::fail("invalid type in supported_efforts, expected a string");
          reasoning.supported_efforts.push_back(name.get<std::string>());
        }
      } else {
        return wendro::fail("invalid type in supported_efforts, expected a sequence");
      }
      model.reasoning = std::move(reasoning);
    }
    out.push_back(std::move(model));
  }
  return out;
}

// Looks without fetching, unlike `openrouter_catalog`, so asking cannot trigger a network call.
const std::vector<CatalogModel>* openrouter_catalog_now() { return openrouter_catalog_cell().get(); }

// Fills the shared cell if needed and returns what it then holds. The result of the fill is
// discarded on purpose: a failed fetch shows up as a null catalog, which the lookups below accept,
// so a chat can go ahead without it.
const std::vector<CatalogModel>* openrouter_catalog(const std::string& chat_url, const std::string& key,
                                                    const ChatRequest& request) {
  Redactor redactor;
  redactor.add(request.per_call_api_key).add(key);
  const auto limit = fetch_time_limit(request);
  // A request without a cancel signal gets an empty token, which can never ask for a stop; the
  // time limit still applies.
  std::stop_token stop = request.cancel_signal.value_or(std::stop_token());
  (void)openrouter_catalog_cell().fill([&] { return fetch_openrouter_catalog(chat_url, key, redactor, limit, stop); }, limit,
                            stop);
  return openrouter_catalog_cell().get();
}

void forget_openrouter_catalog() { openrouter_catalog_cell().forget(); }

const CatalogModel* find_catalog_model(const std::vector<CatalogModel>* catalog, std::string_view model) {
  if (!catalog) return nullptr;
  // The part from the first colon on is dropped, so the ":batch" and ":free" variants share their
  // base model's entry. With no colon, `find` returns `npos` and the whole id is kept.
  std::string base = ascii_lowercase(model.substr(0, model.find(':')));
  for (const auto& entry : *catalog)
    if (ascii_lowercase(entry.id) == base) return &entry;
  return nullptr;
}

ParameterSupport catalog_supports_parameter(const std::vector<CatalogModel>* catalog, std::string_view model,
                                            std::string_view parameter) {
  const CatalogModel* entry = find_catalog_model(catalog, model);
  // Unknown covers a missing catalog, a missing model and a model without a parameter list.
  // Callers that need certainty must compare with Supported, as both uses in the body builder do.
  if (!entry || !entry->supported_parameters) return ParameterSupport::Unknown;
  return holds(*entry->supported_parameters, parameter) ? ParameterSupport::Supported : ParameterSupport::NotSupported;
}

// ---- body ----

wendro::Result<Json> build_openrouter_request_body(const ChatRequest& request,
                                                   const std::vector<CatalogModel>* catalog) {
  // Conversion can fail, for instance on malformed tool calls, and the error is returned before
  // any of the body is built.
  auto converted = chat_messages_json(request, convert_openrouter_message);
  if (!converted) return tl::unexpected(converted.error());
  Json body = Json::object();
  body["stream"] = true;
  body["model"] = request.model;
  body["messages"] = std::move(*converted);
  // Asks for the usage block that `OpenRouterResponse` requires.
  body["usage"] = {{"include", true}};
  // A preference and not a restriction: with fallbacks allowed, other hosts may still serve a
  // model that none of these offers. A schema request adds another key to this object below.
  body["provider"] = {
      {"order", {"Anthropic", "OpenAI", "Amazon Bedrock", "Azure", "Cloudflare", "Google Vertex", "xAI"}},
      {"allow_fallbacks", true}};
  // Sent only when the catalog confirms it, so Unknown leaves the parameter out.
  if (catalog_supports_parameter(catalog, request.model, "repetition_penalty") == ParameterSupport::Supported)
    body["repetition_penalty"] = 1.1;
  // A prewarm call is made to fill the cache, so one token is enough and any requested maximum is
  // ignored. Otherwise a `max_tokens` of 0 means no limit is sent.
  if (request.cache_prewarm)
    body["max_tokens"] = 1;
  else if (request.max_tokens != 0)
    body["max_tokens"] = request.max_tokens;
  // Must run before the schema branch, which may remove the reasoning fields set here.
  apply_effort(request, catalog, body);
  if (request.tools && !request.tools->empty()) {
    body["tools"] = chat_function_tools(*request.tools);
    body["tool_choice"] = "auto";
    body["parallel_tool_calls"] = true;
  }
  if (request.response_format) {
    const ResponseFormat& format = *request.response_format;
    if (format.kind == ResponseFormat::Kind::AnyObject) {
      body["response_format"] = {{"type", "json_object"}};
    } else if (format.schema) {
      body["response_format"] = json_schema_response_format(*format.schema, format.strict);
      // Restricts routing to hosts that support every parameter in the body. Each optional
      // parameter left in could therefore rule hosts out.
      body["provider"]["require_parameters"] = true;
      // Drops the optional fields the catalog does not confirm, so that they cannot leave the
      // request without a host. Unknown counts as unconfirmed: with no catalog all four go, and
      // the requested effort is then not sent. `tools` itself is kept.
      for (const char* key : {"reasoning", "reasoning_effort", "tool_choice", "parallel_tool_calls"})
        if (catalog_supports_parameter(catalog, request.model, key) != ParameterSupport::Supported) body.erase(key);
    }
  }
  return body;
}

std::vector<std::string> collect_reasoning_detail_texts(const Json& details) {
  std::vector<std::string> out;
  // Anything but an array gives an empty list. Elements without a text are skipped and the order
  // of the rest is kept.
  if (!details.is_array()) return out;
  for (const Json& element : details)
    if (auto text = json_text_field(element)) out.push_back(std::move(*text));
  return out;
}

// ---- the call ----

wendro::Result<ProviderResponse> OpenRouterProvider::chat_completion(ChatRequest request) const {
  // The steps depend on each other: the key is needed for the catalog, the catalog shapes the
  // body, and the body is turned into text once so that each retry sends the same bytes. Failing
  // to get a key or to build the body returns before the chat request is sent.
  auto key = resolve_api_key(request, *this);
  if (!key) return tl::unexpected(key.error());
  Redactor redactor;
  redactor.add(request.per_call_api_key).add(*key);
  const std::string url = api_url_from_env(kOpenrouterUrlVariable, kOpenRouterChatUrl);
  const auto* catalog = openrouter_catalog(url, *key, request);
  std::optional<Json> schema;
  if (const Json* wanted = request.requested_schema()) schema = *wanted;
  auto body = build_openrouter_request_body(request, catalog);
  if (!body) return tl::unexpected(body.error());
  // Invalid UTF-8 in a message is replaced by the Unicode replacement character; with the default
  // handler `dump` would throw.
  const std::string body_text = body->dump(-1, ' ', false, Json::error_handler_t::replace);

  // Started outside the retry loop, so the reported request time includes failed attempts and the
  // waits between them.
  const auto started = std::chrono::steady_clock::now();
  auto answer = run_with_retry(RetryInputs::from(request), [&](std::stop_token stop) -> wendro::Result<ProviderHttpResponse> {
    const std::string title = valid_env_text("OPENROUTER_APP_TITLE").value_or("lumolib");
    const std::string referer = valid_env_text("OPENROUTER_HTTP_REFERER").value_or(std::string(kDefaultReferer));
    // The request is built anew on each attempt because sending moves it away. The stop token is
    // the one the retry loop passes in, not the caller's own signal.
    http::Request post;
    post.method = "POST";
    post.url = url;
    post.headers.push_back({"Content-Type", "application/json"});
    post.headers.push_back({"Authorization", "Bearer " + *key});
    post.headers.push_back({"HTTP-Referer", referer});
    post.headers.push_back({"X-Title", title});
    if (auto categories = valid_env_text("OPENROUTER_APP_CATEGORIES"))
      post.headers.push_back({"X-OpenRouter-Categories", *categories});
    post.body = body_text;
    post.stop = std::move(stop);
    return send_chat_stream(std::move(post), request, redactor, "OpenRouter");
  });
  if (!answer) return tl::unexpected(redact_error(answer.error(), redactor));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // A status that is still outside 200 to 299 after the retries becomes an error here, before the
  // body is parsed as an answer.
  if (answer->status < 200 || answer->status > 299)
    return wendro::fail(fmt::format("OpenRouter API error {}: {}", status_text(answer->status), answer->body));
  OpenRouterAnswer context{request, *body, redactor,
                           static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())};
  auto response = read_answer(*answer, context);
  if (!response) return response;
  // The schema applies to a final answer. A reply that asks for tool calls is passed on unchecked,
  // since its text need not match the schema yet.
  if (schema && (!response->tool_calls || response->tool_calls->empty()))
    return check_structured_output(std::move(*response), *schema, "openrouter", redactor);
  return response;
}

}  // namespace lumolib::llm
