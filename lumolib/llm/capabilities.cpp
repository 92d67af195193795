/*
 * Answers per-model questions from built-in tables: which effort text to send, how large the
 * context is, what a request costs and which models a catalog listing offers. Most lookups
 * lowercase the model name and then test prefixes or substrings, so the order of rows and checks
 * often decides the answer. The Google price table serves both the cost calculation and the model
 * list, so a change to it reaches both. The price pattern lists likewise feed the catalog filters,
 * which hold back some of their entries.
 */
#include "lumolib/llm/capabilities.hpp"
#include "lumolib/llm/text_helpers.hpp"
#include "wendro/core/ascii.hpp"

#include <algorithm>
#include <limits>

namespace lumolib::llm {

namespace {


// One effort text per level: none, low, medium, high, xhigh, max.
using EffortRow = std::array<std::string_view, 6>;

// The enum value is the column index, so the enumerators must start at zero and keep the order of
// the row; there is no bounds check.
std::string_view pick(const EffortRow& row, ReasoningEffort effort) { return row[static_cast<size_t>(effort)]; }

}  // namespace

// ---- reasoning effort ----

bool is_gpt5_base_model(std::string_view lower_model) {
  // Takes "gpt-5" itself and dated names such as "gpt-5-2025-01-01", but not "gpt-5-pro" or
  // "gpt-5.1". The name must already be lowercase.
  return lower_model == "gpt-5" || (lower_model.size() >= 8 && starts_with(lower_model, "gpt-5-20"));
}

// Decides only the last column of the fallback in `openai_reasoning_effort_value`: "max" for these
// families, "xhigh" for the others. Expects a lowercase name.
bool openai_model_takes_max_effort(std::string_view lower_model) {
  return starts_with(lower_model, "gpt-5.6") || starts_with(lower_model, "gpt-6") ||
         starts_with(lower_model, "gpt-daybreak");
}

// Nothing is returned when no effort was asked for or the model is outside the listed families.
// Otherwise the first matching check below picks a row and the effort picks the column, so a level
// the row does not offer is mapped to one it does: for "gpt-5", none becomes "minimal" and max
// becomes "high".
std::optional<std::string_view> openai_reasoning_effort_value(std::string_view model,
                                                              std::optional<ReasoningEffort> effort) {
  if (!effort || model.size() < 2) return std::nullopt;
  if (!starts_with(model, "o3") && !starts_with(model, "gpt-5") && !starts_with(model, "gpt-6") &&
      !starts_with(model, "gpt-daybreak"))
    return std::nullopt;
  std::string lower = ascii_lowercase(model);
  static constexpr EffortRow pro = {"high", "high", "high", "high", "high", "high"};
  static constexpr EffortRow later_pro = {"medium", "medium", "medium", "high", "xhigh", "xhigh"};
  static constexpr EffortRow base = {"minimal", "low", "medium", "high", "high", "high"};
  static constexpr EffortRow five_one = {"none", "low", "medium", "high", "high", "high"};
  static constexpr EffortRow six = {"low", "low", "medium", "high", "xhigh", "max"};
  static constexpr EffortRow o3 = {"low", "low", "medium", "high", "xhigh", "xhigh"};
  static constexpr EffortRow other_max = {"none", "low", "medium", "high", "xhigh", "max"};
  static constexpr EffortRow other = {"none", "low", "medium", "high", "xhigh", "xhigh"};
  if (starts_with(lower, "gpt-5-pro")) return pick(pro, *effort);
  // These must be caught before the fallback, whose row would give "none" and "low" where this one
  // starts at "medium".
  if (starts_with(lower, "gpt-5.2-pro") || starts_with(lower, "gpt-5.4-pro") || starts_with(lower, "gpt-5.5-pro"))
    return pick(later_pro, *effort);
  if (is_gpt5_base_model(lower)) return pick(base, *effort);
  if (lower == "gpt-5.1" || starts_with(lower, "gpt-5.1-20")) return pick(five_one, *effort);
  // The excluded family goes on to the fallback, where `openai_model_takes_max_effort` still
  // matches it through "gpt-6". The two rows differ only at the none level: "none" there, "low"
  // here.
  if (starts_with(lower, "gpt-6") && !starts_with(lower, "gpt-6.1-terra")) return pick(six, *effort);
  if (starts_with(lower, "o3")) return pick(o3, *effort);
  return pick(openai_model_takes_max_effort(lower) ? other_max : other, *effort);
}

// A registered entry for the model hides the built-in one completely: if its effort list is empty
// the result is nothing, and the built-in entry is not consulted.
std::optional<std::string> catalog_effort_name(std::span<const EffortCatalogEntry> registered,
                                               std::span<const EffortCatalogEntry> builtin, std::string_view model,
                                               ReasoningEffort effort) {
  auto find = [&](std::span<const EffortCatalogEntry> entries) -> const EffortCatalogEntry* {
    for (const auto& e : entries)
      if (wendro::ascii::iequals(e.id, model)) return &e;
    return nullptr;
  };
  const EffortCatalogEntry* entry = registered.empty() ? nullptr : find(registered);
  if (!entry) entry = find(builtin);
  if (!entry || entry->efforts.empty()) return std::nullopt;
  // Walking from the end finds the highest level not above the request, which relies on the list
  // being in ascending order. With low and high on offer, medium gives the low name; with only
  // medium and high on offer, none matches nothing and falls to the front entry, medium.
  for (auto it = entry->efforts.rbegin(); it != entry->efforts.rend(); ++it)
    if (it->first <= effort) return it->second;
  return entry->efforts.front().second;
}

// Each pattern is looked for as a substring of the model name, but only for its own provider, so
// the same model family needs a row per provider and in that provider's spelling, as with
// "glm-5.3" and "glm-5p3".
std::span<const ReasoningOnlyModel> reasoning_only_models() {
  static constexpr ReasoningOnlyModel rows[] = {
      {"amazon", "amazon.ergo-1.0"}, {"alibaba", "glm-5.3"},           {"alibaba", "kimi-k3"},
      {"alibaba", "qwen3.8-2.4t-a95b"}, {"zai", "glm-5.3"},            {"ollama", "glm-5.3"},
      {"nvidia", "glm-5.3"},         {"opencode-zen", "glm-5.3"},      {"opencode-go", "glm-5.3"},
      {"fireworks", "glm-5p3"},      {"fireworks", "qwen3p8-2p4t"},    {"reflection", "beam"},
  };
  return rows;
}

std::optional<ReasoningEffort> raise_effort_for_reasoning_only_models(std::string_view provider,
                                                                      std::string_view model,
                                                                      std::optional<ReasoningEffort> effort) {
  std::string lower = ascii_lowercase(model);
  for (const auto& row : reasoning_only_models()) {
    if (!wendro::ascii::iequals(row.provider, provider) || !contains(lower, ascii_lowercase(row.pattern))) continue;
    // None and low both end as low, and higher levels pass unchanged. An unset effort stays unset,
    // leaving the choice to whoever handles the absence.
    if (effort && *effort <= ReasoningEffort::Low) return ReasoningEffort::Low;
    return effort;
  }
  return effort;
}

// Matches whole names only, so a name with any suffix beyond these gets nothing. A request for
// none is sent as "low".
std::optional<std::string_view> minimax_reasoning_effort_value(std::string_view model, ReasoningEffort effort) {
  std::string lower = ascii_lowercase(model);
  if (lower != "minimax-m3.1-flash-preview" && lower != "minimax-m3.1-flash" && lower != "minimax-m4")
    return std::nullopt;
  static constexpr EffortRow row = {"low", "low", "medium", "high", "xhigh", "max"};
  return pick(row, effort);
}

bool is_minimax_m3_model(std::string_view model) { return ascii_lowercase(model) == "minimax-m3"; }

bool alibaba_model_replays_reasoning(std::string_view model) {
  std::string lower = ascii_lowercase(model);
  return contains(lower, "glm") || contains(lower, "qwen4-max");
}

// ---- Google ----

uint64_t gemini_context_window(std::string_view model) {
  std::string lower = ascii_lowercase(model);
  struct Row {
    std::string_view part;
    uint64_t tokens;
  };
  // The first row contained in the name wins, so narrow patterns must stand before wide ones.
  // "gemini-2.5-flash-image" gives 32768 only because it precedes "gemini-2", which would give
  // 1048576; "bison-32k" precedes "bison" for the same reason.
  static constexpr Row rows[] = {
      {"gemini-2.5-flash-image", 32'768},      {"gemini-nano-banana-2.1", 131'072},
      {"gemini-3-pro-image", 65'536},          {"gemini-3.1-flash-image", 131'072},
      {"gemini-3.1-flash-lite-image", 65'536}, {"gemini-nano-banana-3", 131'072},
      {"gemini-4", 1'048'576},                 {"gemini-3", 1'048'576},
      {"gemini-2", 1'048'576},                 {"gemini-1.5", 1'000'000},
      {"gemini-1.0", 32'768},                  {"bison-32k", 32'768},
      {"bison", 8'192},
  };
  for (const auto& row : rows)
    if (contains(lower, row.part)) return row.tokens;
  return 32'768;
}

// Nothing is returned both when there is no catalog and when the model is not in it;
// `google_catalog_has_model` tells the two apart.
std::optional<uint64_t> google_catalog_token_limit(const GoogleModelCatalog& catalog, std::string_view model) {
  if (!catalog) return std::nullopt;
  for (const auto& entry : *catalog)
    if (wendro::ascii::iequals(entry.name, model)) return entry.input_token_limit;
  return std::nullopt;
}

// Unknown means there is no catalog to ask, so it must not be read as a missing model.
CatalogListing google_catalog_has_model(const GoogleModelCatalog& catalog, std::string_view model) {
  if (!catalog) return CatalogListing::Unknown;
  for (const auto& entry : *catalog)
    if (wendro::ascii::iequals(entry.name, model)) return CatalogListing::Listed;
  return CatalogListing::NotListed;
}

bool gemini_supports_caching(std::string_view model) {
  std::string lower = ascii_lowercase(model);
  return contains(lower, "gemini-4") || contains(lower, "gemini-3") || contains(lower, "gemini-2.5");
}

bool gemini_supports_vision(std::string_view model) { return contains(ascii_lowercase(model), "gemini"); }

// Prices are per million tokens, as `google_request_cost` divides. A longer name stands before the
// shorter one it contains, such as "gemini-3.5-flash-lite" before "gemini-3.5-flash". The row
// order is also the order in which `google_catalog_models` offers the names.
std::span<const PriceRow> google_price_table() {
  static constexpr PriceRow rows[] = {
      {"gemini-4-argon", {4, 20, 4, 0.2}},
      {"gemini-4-carbon", {4, 20, 4, 0.2}},
      {"gemini-4-hydrogen", {1.5, 7.5, 1.5, 0.075}},
      {"gemini-4-neon", {3, 15, 3, 0.15}},
      {"gemini-3.8-flash-cyber", {1.5, 7.5, 1.5, 0.15}},
      {"gemini-3.8-flash", {0.75, 3.75, 0.75, 0.075}},
      {"gemini-3.7-flash", {0.75, 3.75, 0.75, 0.075}},
      {"gemini-3.6-flash", {0.75, 3.75, 0.75, 0.075}},
      {"gemini-3.5-flash-lite", {0.3, 2.5, 0.3, 0.03}},
      {"gemini-3.5-flash", {1.5, 9, 1.5, 0.15}},
      {"gemini-omni", {1.5, 9, 1.5, 1.5}},
      {"gemini-robotics-er-2", {1, 5, 1, 0.1}},
      {"gemini-3.1-pro", {2, 12, 2, 0.2}},
      {"gemini-3.1-flash-lite", {0.25, 1.5, 0.25, 0.025}},
      {"gemini-3-flash", {0.5, 3, 0.5, 0.05}},
      {"gemini-3-pro-image", {2, 12, 2, 2}},
      {"gemini-3.1-flash-image", {0.5, 3, 0.5, 0.5}},
      {"gemini-nano-banana-3", {1.5, 7.5, 1.5, 1.5}},
      {"gemini-nano-banana-2.1", {1.5, 7.5, 1.5, 1.5}},
      {"gemini-2.5-flash-image", {0.3, 2.5, 0.3, 0.3}},
      {"gemini-2.5-flash-lite", {0.1, 0.4, 0.1, 0.01}},
      {"gemini-2.5-flash", {0.3, 2.5, 0.3, 0.03}},
      {"gemini-2.5-pro", {1.25, 10, 1.25, 0.125}},
  };
  return rows;
}

std::optional<ModelPricing> google_model_pricing(std::string_view model) {
  return lookup_price_table(model, google_price_table());
}

// Nothing is returned for a model without a price, which callers must keep apart from a cost of
// zero.
std::optional<double> google_request_cost(std::string_view model, uint64_t input_tokens, uint64_t cache_write_tokens,
                                          uint64_t cache_read_tokens, uint64_t output_tokens) {
  auto pricing = google_model_pricing(model);
  if (!pricing) return std::nullopt;
  constexpr uint64_t top = std::numeric_limits<uint64_t>::max();
  // Saturates at the largest value instead of wrapping, since a wrapped sum could look like a
  // small prompt and miss the higher rate below.
  auto add = [](uint64_t a, uint64_t b) { return a > top - b ? top : a + b; };
  uint64_t prompt = add(add(input_tokens, cache_write_tokens), cache_read_tokens);
  ModelPricing p = *pricing;
  // Above 200000 prompt tokens, cached ones included, the higher rates cover the whole request and
  // not just the excess; exactly 200000 keeps the base rates. With an input price of 2 and an
  // output price of 12, 300000 input and 10000 output tokens cost 0.3 * 4 + 0.01 * 18 = 1.38.
  if (contains(ascii_lowercase(model), "-pro") && prompt > 200'000) {
    p.input_price *= 2;
    p.cache_write_price *= 2;
    p.cache_read_price *= 2;
    p.output_price *= 1.5;
  }
  auto part = [](uint64_t tokens, double price) { return static_cast<double>(tokens) / 1'000'000.0 * price; };
  return part(input_tokens, p.input_price) + part(cache_write_tokens, p.cache_write_price) +
         part(cache_read_tokens, p.cache_read_price) + part(output_tokens, p.output_price);
}

// ---- catalog model-list filters ----

std::optional<std::string_view> CatalogModelFilter::next(const ListedNames& listed) {
  // The position moves on before the checks, so a pattern that is skipped or returned is not
  // looked at again. Successive calls continue from there, and once the patterns run out each call
  // returns nothing.
  while (position_ < patterns_.size()) {
    std::string_view pattern = patterns_[position_++];
    if (keep_(pattern) && !listed.contains(pattern)) return pattern;
  }
  return std::nullopt;
}

namespace {

// Compares exactly and with regard to case, so the names in the filters below must be spelled as
// in the pattern lists.
bool is_one_of(std::string_view pattern, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), pattern) != names.end();
}

// The filter walks this array from the front, so its order is the order in which models are
// offered.
constexpr std::string_view kFeatherless[] = {
    "RadixArk/DaisyRose-27B", "Amazon-FMR/Ergo", "deepseek-ai/DeepSeek-V4.1-Flash-1017",
    "deepseek-ai/DeepSeek-V4.1-Flash", "deepseek-ai/DeepSeek-V4-Flash-0731", "deepseek-ai/DeepSeek-V4-Flash",
    "deepseek-ai/DeepSeek-V4-Pro", "deepseek-ai/DeepSeek-V3.2", "zai-org/GLM-5.3-Flash", "zai-org/GLM-5.3",
    "zai-org/GLM-5.2", "zai-org/GLM-5.1", "zai-org/GLM-5", "zai-org/GLM-4.7-Flash", "zai-org/GLM-4.7",
    "moonshotai/Kimi-K3.1-Pro", "moonshotai/Kimi-K3", "moonshotai/Kimi-K2.7-Code", "moonshotai/Kimi-K2.6",
    "moonshotai/Kimi-K2.5", "MiniMaxAI/MiniMax-M3.1-Flash", "MiniMaxAI/MiniMax-M3", "MiniMaxAI/MiniMax-M2.7",
    "Qwen/Qwen4-35B-A3B", "Qwen/Qwen3.8-2.4T-A95B", "Qwen/Qwen3.8-Flash-Next", "Qwen/Qwen3.8-27B",
    "Qwen/Qwen3.6-35B-A3B", "Qwen/Qwen3.6-27B", "Qwen/Qwen3.5-397B-A17B", "Qwen/Qwen3-Coder-480B-A35B-Instruct",
    "nvidia/NVIDIA-Nemotron-3-Super-120B-A12B-BF16", "meta-models/Muse-Glimmer-30B", "stepfun-ai/Step-5-Preview",
    "stepfun-ai/Step-3.7-Flash", "XiaomiMiMo/MiMo-V2.5", "mistralai/Mistral-Medium-3.5-128B",
    "poolside/Laguna-S-2.1", "tencent/Hy4-flash", "tencent/Hy4", "tencent/Hy3",
    "google/gemma-4-31B-it-qat-q4_0-unquantized", "google/gemma-4-26B-A4B-it-qat-q4_0-unquantized",
    "google/gemma-4-31B", "google/gemma-4-26B", "openai/gpt-oss-120b", "openai/gpt-oss-20b",
};

constexpr std::string_view kAmazon[] = {
    "global.amazon.ergo-1.0", "us.amazon.ergo-1.0", "global.moonshotai.kimi-k3.1", "moonshotai.kimi-k3.1",
    "global.moonshotai.kimi-k3", "moonshotai.kimi-k3", "global.xai.grok-4.7", "xai.grok-4.7",
    "global.xai.grok-4.6", "xai.grok-4.6", "qwen.qwen3-235b-a22b-2507", "qwen.qwen3-32b",
    "qwen.qwen3-coder-480b-a35b", "qwen.qwen3-coder-next", "qwen.qwen3-next-80b-a3b", "openai.gpt-oss-120b",
    "openai.gpt-oss-20b", "deepseek.v3.2", "deepseek.v3.1", "deepseek.v3-v1", "deepseek.r1",
    "global.zai.glm-5.3", "zai.glm-5.3", "zai.glm-4.7-flash", "minimax.minimax-m2.1", "google.gemma-4-31b",
    "google.gemma-4-26b-a4b", "google.gemma-4-e2b", "google.gemma-3-27b-it", "google.gemma-3-12b-it",
    "google.gemma-3-4b-it",
};

constexpr std::string_view kBytePlus[] = {
    "seed-2-1-turbo", "seed-2-0-pro", "seed-2-0-code-preview", "seed-2-0-lite", "seed-2-0-mini",
    "dola-seed-2.0-pro", "dola-seed-2.0-lite", "dola-seed-2.0-code", "bytedance-seed-code",
    "deepseek-v4-1-flash-economy", "deepseek-v4-1-flash", "deepseek-v4-pro", "deepseek-v4-flash",
    "glm-5-3-flash-260828", "glm-5-4", "glm-5-2",
};

constexpr std::string_view kMoonshot[] = {
    "kimi-k3.1-pro-highspeed", "kimi-k3.1-pro", "kimi-k3", "kimi-k2.7-code-highspeed", "kimi-k2.7", "kimi-k2.6",
};

// The views are gathered from the price table once, on first use. The vector is static because the
// returned span points into it and must stay valid after the call.
std::span<const std::string_view> google_patterns() {
  static const std::vector<std::string_view> patterns = [] {
    std::vector<std::string_view> out;
    for (const auto& row : google_price_table()) out.push_back(row.pattern);
    return out;
  }();
  return patterns;
}

}  // namespace

// These four return the full lists, including the entries that the catalog filters hold back.
std::span<const std::string_view> featherless_price_patterns() { return kFeatherless; }
std::span<const std::string_view> amazon_price_patterns() { return kAmazon; }
std::span<const std::string_view> byteplus_price_patterns() { return kBytePlus; }
std::span<const std::string_view> moonshot_price_patterns() { return kMoonshot; }

CatalogModelFilter featherless_catalog_models() {
  return CatalogModelFilter(kFeatherless, [](std::string_view p) {
    return !is_one_of(p, {"google/gemma-4-31B", "google/gemma-4-26B"});
  });
}

// Works by exclusion: a new row in the price table is offered in listings unless its pattern is
// named here. Only the exact pattern is held back, so "gemini-3.1-flash-lite" is still offered.
CatalogModelFilter google_catalog_models() {
  return CatalogModelFilter(google_patterns(), [](std::string_view p) {
    return !is_one_of(p, {"gemini-omni", "gemini-robotics-er-2", "gemini-3.1-pro", "gemini-3-flash"});
  });
}

// Also an exclusion list; the names here remain available through `amazon_price_patterns`.
CatalogModelFilter amazon_catalog_models() {
  return CatalogModelFilter(kAmazon, [](std::string_view p) {
    return !is_one_of(p, {"deepseek.r1", "qwen.qwen3-32b", "deepseek.v3-v1", "openai.gpt-oss-20b",
                          "openai.gpt-oss-120b", "qwen.qwen3-next-80b-a3b", "qwen.qwen3-235b-a22b-2507",
                          "qwen.qwen3-coder-480b-a35b"});
  });
}

// The other way round from the filters above: only these names are offered, so a pattern added to
// `kBytePlus` stays out of listings until it is added here too.
CatalogModelFilter byteplus_catalog_models() {
  return CatalogModelFilter(kBytePlus, [](std::string_view p) {
    return is_one_of(p, {"dola-seed-2.0-pro", "dola-seed-2.0-lite", "dola-seed-2.0-code", "bytedance-seed-code",
                         "glm-5-3-flash-260828"});
  });
}

CatalogModelFilter moonshot_catalog_models() {
  // The comparison is with the whole pattern, so "kimi-k2.7-code-highspeed" is still offered.
  return CatalogModelFilter(kMoonshot, [](std::string_view p) { return p != "kimi-k2.7"; });
}

}  // namespace lumolib::llm
