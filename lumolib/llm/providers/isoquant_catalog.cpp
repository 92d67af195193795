/*
 * Reads the Isoquant catalog JSON and turns it into the entries the provider searches. The Record
 * specializations map JSON names to struct members, read_isoquant_catalog applies them, and
 * isoquant_entries_from_catalog filters and converts the result. Missing details are mostly
 * tolerated at the reading step and judged in the conversion, where an unusable model is skipped
 * without failing the rest.
 */
#include "lumolib/llm/providers/isoquant_catalog.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "wendro/codec/codec.hpp"
#include "lumolib/llm/text_helpers.hpp"

namespace wendro::codec {

using namespace lumolib::llm;

// These specializations must be declared before read_isoquant_catalog instantiates read_json for
// the outer record.
template <>
struct Record<CatalogApi> {
  static constexpr std::string_view display = "CatalogApi";
  static constexpr auto fields = std::tuple{
      defaulted("input_modalities", &CatalogApi::input_modalities),
      defaulted("structured_outputs", &CatalogApi::structured_outputs),
      defaulted("tool_choice", &CatalogApi::tool_choice),
  };
};

template <>
struct Record<CatalogApis> {
  static constexpr std::string_view display = "CatalogApis";
  static constexpr auto fields = std::tuple{
      optional("chat_completions", &CatalogApis::chat_completions),
      optional("messages", &CatalogApis::messages),
  };
};

template <>
struct Record<CatalogPricing> {
  static constexpr std::string_view display = "CatalogPricing";
  static constexpr auto fields = std::tuple{
      optional("input_nano_usd_per_token", &CatalogPricing::input_nano_usd_per_token),
      optional("output_nano_usd_per_token", &CatalogPricing::output_nano_usd_per_token),
      optional("cached_input_nano_usd_per_token", &CatalogPricing::cached_input_nano_usd_per_token),
  };
};

template <>
struct Record<IsoquantCatalogReasoning> {
  static constexpr std::string_view display = "IsoquantCatalogReasoning";
  static constexpr auto fields = std::tuple{defaulted("efforts", &IsoquantCatalogReasoning::efforts)};
};

template <>
struct Record<CatalogDetails> {
  static constexpr std::string_view display = "CatalogDetails";
  static constexpr auto fields = std::tuple{
      optional("apis", &CatalogDetails::apis),
      optional("context_length", &CatalogDetails::context_length),
      optional("pricing", &CatalogDetails::pricing),
      optional("reasoning", &CatalogDetails::reasoning),
  };
};

// The id is the one field in these records marked required. The "isoquant" object is optional, and
// an entry without it is skipped during conversion.
template <>
struct Record<CatalogEntry> {
  static constexpr std::string_view display = "CatalogEntry";
  static constexpr auto fields = std::tuple{
      required("id", &CatalogEntry::id),
      optional("isoquant", &CatalogEntry::isoquant),
  };
};

template <>
struct Record<IsoquantCatalogResponse> {
  static constexpr std::string_view display = "IsoquantCatalogResponse";
  static constexpr auto fields = std::tuple{defaulted("data", &IsoquantCatalogResponse::data)};
};

}  // namespace wendro::codec

namespace lumolib::llm {

namespace {

// The row order fixes the order of efforts in a model entry, and the texts must match the
// catalog's spelling exactly.
constexpr std::array<std::pair<ReasoningEffort, std::string_view>, 6> kEffortTable = {{
    {ReasoningEffort::None, "none"},
    {ReasoningEffort::Low, "low"},
    {ReasoningEffort::Medium, "medium"},
    {ReasoningEffort::High, "high"},
    {ReasoningEffort::XHigh, "xhigh"},
    {ReasoningEffort::Max, "max"},
}};

// A price text as a finite decimal number.
std::optional<double> read_price(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  const char* begin = text->data();
  const char* end = begin + text->size();
  // std::from_chars does not accept a leading plus sign, so it is stepped over. A lone "+" leaves
  // an empty range, which fails to parse.
  if (*begin == '+') ++begin;
  double value = 0;
  auto [stop, error] = std::from_chars(begin, end, value);
  // Comparing stop with end rejects trailing text such as "0.5x". The finite check is needed
  // because from_chars also accepts "inf" and "nan".
  if (error != std::errc() || stop != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

wendro::Result<IsoquantCatalogResponse> read_isoquant_catalog(std::string_view text) {
  return wendro::codec::read_json<IsoquantCatalogResponse>(text);
}

// An absent API stays absent, which callers can tell apart from an API that is present but accepts
// none of the three features.
std::optional<IsoquantApiSupport> catalog_api_support(const std::optional<CatalogApi>& api) {
  if (!api) return std::nullopt;
  return IsoquantApiSupport{holds(api->input_modalities, "image"), holds(api->structured_outputs, "json_schema"),
                            holds(api->tool_choice, "required")};
}

// Walking the table, not the list, puts levels in table order and removes duplicates and unknown
// texts. For a list of "max", "low", "low", the first call returns Low and leaves position at 2,
// the second returns Max at 6, and the third returns nothing.
std::optional<std::pair<ReasoningEffort, std::string>> next_listed_effort(size_t& position,
                                                                         const std::vector<std::string>& listed) {
  while (position < kEffortTable.size()) {
    const auto& [level, text] = kEffortTable[position++];
    if (holds(listed, text)) return std::make_pair(level, std::string(text));
  }
  return std::nullopt;
}

std::vector<IsoquantModelEntry> isoquant_entries_from_catalog(std::vector<CatalogEntry> entries) {
  std::vector<IsoquantModelEntry> out;
  for (auto& entry : entries) {
    if (!entry.isoquant) continue;
    CatalogDetails& details = *entry.isoquant;
    // A usable model needs at least one API and a context length, since the provider relies on
    // both to choose a protocol and report limits.
    if (!details.apis || (!details.apis->chat_completions && !details.apis->messages) || !details.context_length)
      continue;
    IsoquantModelEntry model;
    model.id = std::move(entry.id);
    model.context_window = *details.context_length;
    if (details.pricing) {
      auto input = read_price(details.pricing->input_nano_usd_per_token);
      auto output = read_price(details.pricing->output_nano_usd_per_token);
      // Input and output prices must both be readable; otherwise the entry has no pricing and
      // model_pricing turns to the reference table.
      if (input && output) {
        auto cached = read_price(details.pricing->cached_input_nano_usd_per_token);
        // Nano-dollars per token divided by 1000 gives dollars per million tokens: a text of "70"
        // becomes 0.07.
        double input_price = *input / 1000;
        // With no readable cached price, the input price takes its place, so cached tokens are not
        // shown as cheaper.
        model.pricing = ModelPricing{input_price, *output / 1000, input_price, cached ? *cached / 1000 : input_price};
      }
    }
    if (details.reasoning) {
      size_t position = 0;
      while (auto effort = next_listed_effort(position, details.reasoning->efforts))
        model.efforts.push_back(std::move(*effort));
    }
    model.chat_completions = catalog_api_support(details.apis->chat_completions);
    model.messages = catalog_api_support(details.apis->messages);
    out.push_back(std::move(model));
  }
  return out;
}

EffortCatalogEntry effort_catalog_entry(const IsoquantModelEntry& entry) { return {entry.id, entry.efforts}; }

}  // namespace lumolib::llm
