#pragma once
// The Isoquant model catalog: the records its JSON document is read into and
// the conversion of the listed models into the provider's model entries
// (context window, prices, reasoning efforts and what each API accepts).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumolib/llm/capabilities.hpp"
#include "lumolib/llm/chat_records.hpp"
#include "lumolib/llm/reference_models.hpp"

namespace lumolib::llm {

// ---- the document ----

struct CatalogApi {
  std::vector<std::string> input_modalities;
  std::vector<std::string> structured_outputs;
  std::vector<std::string> tool_choice;
};

struct CatalogApis {
  std::optional<CatalogApi> chat_completions;
  std::optional<CatalogApi> messages;
};

// Nano-US-dollars per token, as decimal texts.
struct CatalogPricing {
  std::optional<std::string> input_nano_usd_per_token;
  std::optional<std::string> output_nano_usd_per_token;
  std::optional<std::string> cached_input_nano_usd_per_token;
};

struct IsoquantCatalogReasoning {
  std::vector<std::string> efforts;
};

struct CatalogDetails {
  std::optional<CatalogApis> apis;
  std::optional<uint64_t> context_length;
  std::optional<CatalogPricing> pricing;
  std::optional<IsoquantCatalogReasoning> reasoning;
};

struct CatalogEntry {
  std::string id;
  std::optional<CatalogDetails> isoquant;
};

struct IsoquantCatalogResponse {
  std::vector<CatalogEntry> data;
};

// Reads the whole answer body; only white space may follow the document.
wendro::Result<IsoquantCatalogResponse> read_isoquant_catalog(std::string_view text);

// ---- the provider's entries ----

struct IsoquantApiSupport {
  bool image_input = false;
  bool json_schema = false;
  bool required_tool_choice = false;
  bool operator==(const IsoquantApiSupport&) const = default;
};

struct IsoquantModelEntry {
  std::string id;
  uint64_t context_window = 0;
  std::optional<ModelPricing> pricing;  // US dollars per million tokens
  std::vector<std::pair<ReasoningEffort, std::string>> efforts;  // level order, each level once
  std::optional<IsoquantApiSupport> chat_completions;
  std::optional<IsoquantApiSupport> messages;
  bool operator==(const IsoquantModelEntry&) const = default;
};

// The usable models of the catalog, in catalog order.
std::vector<IsoquantModelEntry> isoquant_entries_from_catalog(std::vector<CatalogEntry> entries);
std::optional<IsoquantApiSupport> catalog_api_support(const std::optional<CatalogApi>& api);
// The next row of the fixed effort table (none, low, medium, high, xhigh,
// max) at or after `position` whose text is listed; `position` moves past it.
std::optional<std::pair<ReasoningEffort, std::string>> next_listed_effort(size_t& position,
                                                                         const std::vector<std::string>& listed);
// The entry as the shared effort rule reads it.
EffortCatalogEntry effort_catalog_entry(const IsoquantModelEntry& entry);

}  // namespace lumolib::llm
