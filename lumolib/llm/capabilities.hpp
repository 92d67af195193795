#pragma once
// Small rules that depend on the model name and that several providers share:
// effort texts, models that cannot switch reasoning off, models that need
// their reasoning sent back, Gemini context windows, the Google catalog and
// prices, and the model lists the provider catalog draws from price tables.
// Every rule is a pure function of its arguments.
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumolib/llm/chat_records.hpp"
#include "lumolib/llm/reference_models.hpp"

namespace lumolib::llm {

// The model rule that holds for no model.
inline bool never(std::string_view) { return false; }

// ---- reasoning effort ----

// The effort text an OpenAI model expects, or none (the field is left out).
std::optional<std::string_view> openai_reasoning_effort_value(std::string_view model,
                                                              std::optional<ReasoningEffort> effort);
// Exactly "gpt-5", or "gpt-5-20…" (a dated base name); takes a lower-cased name.
bool is_gpt5_base_model(std::string_view lower_model);
// Names beginning with "gpt-5.6", "gpt-6" or "gpt-daybreak"; takes a lower-cased name.
bool openai_model_takes_max_effort(std::string_view lower_model);

// One model of a vendor catalog with its (level, effort text) pairs in level order.
struct EffortCatalogEntry {
  std::string id;
  std::vector<std::pair<ReasoningEffort, std::string>> efforts;
};
// The effort text from the model's catalog entry: the entries registered at
// run time are searched first (when there are any), then the built-in ones;
// ids compare ignoring ASCII case. Takes the highest listed level not above
// the request, else the lowest listed one.
std::optional<std::string> catalog_effort_name(std::span<const EffortCatalogEntry> registered,
                                               std::span<const EffortCatalogEntry> builtin, std::string_view model,
                                               ReasoningEffort effort);

struct ReasoningOnlyModel {
  std::string_view provider;
  std::string_view pattern;
};
std::span<const ReasoningOnlyModel> reasoning_only_models();
// Raises none to low for models that cannot switch reasoning off.
std::optional<ReasoningEffort> raise_effort_for_reasoning_only_models(std::string_view provider,
                                                                      std::string_view model,
                                                                      std::optional<ReasoningEffort> effort);

std::optional<std::string_view> minimax_reasoning_effort_value(std::string_view model, ReasoningEffort effort);
bool is_minimax_m3_model(std::string_view model);
bool alibaba_model_replays_reasoning(std::string_view model);

// ---- Google ----

struct GoogleCatalogModel {
  std::string name;
  std::optional<uint64_t> input_token_limit;
};
// Absent until the provider has fetched its model list.
using GoogleModelCatalog = std::optional<std::vector<GoogleCatalogModel>>;

enum class CatalogListing : uint8_t { Listed, NotListed, Unknown };

uint64_t gemini_context_window(std::string_view model);
std::optional<uint64_t> google_catalog_token_limit(const GoogleModelCatalog& catalog, std::string_view model);
CatalogListing google_catalog_has_model(const GoogleModelCatalog& catalog, std::string_view model);
bool gemini_supports_caching(std::string_view model);
bool gemini_supports_vision(std::string_view model);

std::span<const PriceRow> google_price_table();
std::optional<ModelPricing> google_model_pricing(std::string_view model);
// Prompts over 200,000 tokens to "-pro" models cost more (input x2, output x1.5).
std::optional<double> google_request_cost(std::string_view model, uint64_t input_tokens, uint64_t cache_write_tokens,
                                          uint64_t cache_read_tokens, uint64_t output_tokens);

// ---- fixed answers shared by several providers ----

inline constexpr uint64_t wide_window_max_input_tokens = 1'048'576;  // Meta; the stavrin gateway
inline constexpr uint64_t ten_minute_cache_ttl_seconds = 600;        // Reflection; Z.ai

// ---- catalog model-list filters ----

// Walks one price table's patterns in order and yields, one at a time, those
// the catalog entry should list: not excluded by the filter's rule and not in
// the set of names the entry lists already. None when the table is exhausted.
using ListedNames = std::set<std::string, std::less<>>;
class CatalogModelFilter {
 public:
  using Rule = bool (*)(std::string_view pattern);  // true: keep
  CatalogModelFilter(std::span<const std::string_view> patterns, Rule keep) : patterns_(patterns), keep_(keep) {}
  std::optional<std::string_view> next(const ListedNames& listed);

 private:
  std::span<const std::string_view> patterns_;
  Rule keep_;
  size_t position_ = 0;
};
CatalogModelFilter featherless_catalog_models();
CatalogModelFilter google_catalog_models();
CatalogModelFilter amazon_catalog_models();
CatalogModelFilter byteplus_catalog_models();
CatalogModelFilter moonshot_catalog_models();

// The ordered patterns these filters walk (the providers' own tables keep
// the prices).
std::span<const std::string_view> featherless_price_patterns();
std::span<const std::string_view> amazon_price_patterns();
std::span<const std::string_view> byteplus_price_patterns();
std::span<const std::string_view> moonshot_price_patterns();

}  // namespace lumolib::llm
