/*
 * Picks, from fragments of the model name, the reasoning members of a Messages request body, and
 * rewrites output schemas into the form that API takes. The fragment tables feed the name tests;
 * apply_anthropic_reasoning combines those tests with the effort level and the output limit, and
 * hands the level none to apply_anthropic_no_reasoning. Both write straight into the caller's
 * body. The schema path is separate: anthropic_output_schema makes a strict copy, which
 * clean_anthropic_schema then edits in place, node by node.
 */
#include "lumolib/llm/providers/anthropic_request.hpp"

#include <span>

#include "lumolib/llm/schema_enforcement.hpp"
#include "lumolib/llm/text_helpers.hpp"

namespace lumolib::llm {

namespace {

using Fragments = std::span<const std::string_view>;

// Matches a fragment anywhere in the name, so "opus-5" also matches "opus-5-5". Code that treats
// the longer name differently must test it first.
bool contains_any(std::string_view model, Fragments fragments) {
  for (std::string_view fragment : fragments)
    if (model.find(fragment) != std::string_view::npos) return true;
  return false;
}

constexpr std::string_view kThinkingModels[] = {"fable-5",  "mythos-5", "opus-5",    "opus-4-8",  "opus-4-7", "opus-4-6",
                                       "opus-4-5", "sonnet-5", "sonnet-4-6", "haiku-4-5", "haiku-5-5"};
// A subset of kThinkingModels. The two names left out, opus-4-5 and haiku-4-5, get a manual token
// budget instead.
constexpr std::string_view kAdaptiveModels[] = {"fable-5",  "mythos-5", "opus-5",     "opus-4-8", "opus-4-7",
                                       "opus-4-6", "sonnet-5", "sonnet-4-6", "haiku-5-5"};
constexpr std::string_view kSummarizedModels[] = {"fable-5", "mythos-5", "opus-5", "opus-4-8", "opus-4-7", "sonnet-5",
                                         "haiku-5-5"};
// Of the two manual-budget models only opus-4-5 is listed, so haiku-4-5 gets a budget but no
// effort text.
constexpr std::string_view kEffortModels[] = {"fable-5",  "mythos-5", "opus-5",     "opus-4-8", "opus-4-7",
                                     "opus-4-6", "sonnet-5", "sonnet-4-6", "opus-4-5", "haiku-5-5"};
constexpr std::string_view kXhighModels[] = {"fable-5", "mythos-5", "opus-5", "opus-4-8", "opus-4-7", "sonnet-5", "haiku-5-5"};
constexpr std::string_view kLowFloorModels[] = {"opus-5-5", "fable-5", "mythos-5"};
constexpr std::string_view kThinkingOffModels[] = {"opus-5", "sonnet-5", "haiku-5-5"};

struct MaxTokensRow {
  std::string_view fragment;
  uint32_t value;
};
// Searched from the top, and the first fragment found gives the value. A longer fragment with a
// different limit must stand above a shorter one that it contains.
constexpr MaxTokensRow kMaxTokens[] = {
    {"fable-5", 128000},  {"mythos-5", 128000},   {"opus-5", 128000},    {"opus-4-8", 128000},
    {"opus-4-7", 128000}, {"opus-4-6", 128000},   {"sonnet-5", 128000},  {"sonnet-4-6", 128000},
    {"haiku-5-5", 128000}, {"opus-4-5", 64000},   {"haiku-4-5", 64000},
};
constexpr uint32_t kFallbackMaxTokens = 4096;
constexpr uint32_t kMinimumBudget = 1024;

// The validation keywords the Messages API's schema dialect does not take,
// in the order their notes are written.
constexpr std::string_view kUnsupportedKeywords[] = {"minimum",  "maximum",   "exclusiveMinimum",
                                                     "exclusiveMaximum", "multipleOf", "minLength",
                                                     "maxLength", "maxItems", "uniqueItems"};

}  // namespace

std::optional<uint32_t> anthropic_model_max_tokens(std::string_view model) {
  for (const auto& row : kMaxTokens)
    if (model.find(row.fragment) != std::string_view::npos) return row.value;
  return std::nullopt;
}

uint32_t anthropic_default_max_tokens(std::string_view model) {
  return anthropic_model_max_tokens(model).value_or(kFallbackMaxTokens);
}

bool anthropic_thinking_model(std::string_view model) { return contains_any(model, kThinkingModels); }
bool anthropic_adaptive_thinking_model(std::string_view model) { return contains_any(model, kAdaptiveModels); }
bool anthropic_summarized_thinking_model(std::string_view model) { return contains_any(model, kSummarizedModels); }
bool anthropic_effort_model(std::string_view model) { return contains_any(model, kEffortModels); }

// The top budget of 65536 is above the 64000 table limit of the manual-budget models, so with that
// limit as max_tokens the caller trims it to 62976.
uint32_t anthropic_thinking_budget(ReasoningEffort effort) {
  switch (effort) {
    case ReasoningEffort::None:
    case ReasoningEffort::Low: return 2048;
    case ReasoningEffort::Medium: return 8192;
    case ReasoningEffort::High: return 16384;
    case ReasoningEffort::XHigh: return 32768;
    case ReasoningEffort::Max: return 65536;
  }
  return 2048;
}

std::string_view anthropic_effort_name(std::string_view model, ReasoningEffort level, bool allow_max) {
  switch (level) {
    case ReasoningEffort::None:
    case ReasoningEffort::Low: return "low";
    case ReasoningEffort::Medium: return "medium";
    case ReasoningEffort::High: return "high";
    case ReasoningEffort::XHigh: return contains_any(model, kXhighModels) ? "xhigh" : "high";
    case ReasoningEffort::Max: return allow_max ? "max" : "high";
  }
  return "high";
}

void apply_anthropic_no_reasoning(std::string_view model, Json& body) {
  // The order of these tests matters: "opus-5-5" contains "opus-5" and "sonnet-5-5" contains
  // "sonnet-5", so the longer names must be handled before kThinkingOffModels. A model that
  // matches no branch leaves the body unchanged.
  if (contains_any(model, kLowFloorModels)) {
    body["output_config"] = Json{{"effort", "low"}};
  } else if (model.find("sonnet-5-5") != std::string_view::npos) {
    body["thinking"] = Json{{"type", "between_tools"}};
  } else if (contains_any(model, kThinkingOffModels)) {
    body["thinking"] = Json{{"type", "disabled"}};
  }
}

void apply_anthropic_reasoning(std::string_view model, std::optional<ReasoningEffort> effort, uint32_t max_tokens,
                               bool prewarm, bool own_endpoint, Json& body) {
  if (!effort) return;
  // Handled before the thinking-model test, and returns early, so a "thinking" member written on
  // this path gets no block binding.
  if (*effort == ReasoningEffort::None) {
    apply_anthropic_no_reasoning(model, body);
    return;
  }
  if (!anthropic_thinking_model(model)) return;
  const bool adaptive = anthropic_adaptive_thinking_model(model);
  if (adaptive) {
    Json thinking{{"type", "adaptive"}};
    if (anthropic_summarized_thinking_model(model)) thinking["display"] = "summarized";
    body["thinking"] = std::move(thinking);
  } else {
    uint32_t budget = anthropic_thinking_budget(*effort);
    // High effort (16384) with max_tokens 8192 gives 7168, keeping 1024 tokens for the answer.
    // With max_tokens 2000 the difference is 976, so the floor lifts the budget to 1024. The zero
    // case keeps the unsigned subtraction from wrapping.
    if (budget >= max_tokens) {
      budget = max_tokens >= kMinimumBudget ? max_tokens - kMinimumBudget : 0;
      if (budget <= kMinimumBudget) budget = kMinimumBudget;
    }
    bool manual = true;
    if (budget >= max_tokens) {
      // The Messages API refuses a budget that is not below the output limit:
      // raise the limit past the budget when the model's own limit leaves room,
      // otherwise go without the manual budget.
      std::optional<uint32_t> model_limit = anthropic_model_max_tokens(model);
      // Reached when max_tokens is 1024 or less. For haiku-4-5 with max_tokens 1000, the budget is
      // 1024 and the raised limit is min(64000, 2048) = 2048.
      if (model_limit && *model_limit > budget) {
        uint32_t raised = std::min<uint32_t>(*model_limit, budget + kMinimumBudget);
        if (!prewarm) body["max_tokens"] = raised;
      } else {
        manual = false;
      }
    }
    if (manual) body["thinking"] = Json{{"type", "enabled"}, {"budget_tokens", budget}};
  }
  // The contains test comes first because indexing a missing "thinking" would create one that
  // holds nothing but the binding.
  if (own_endpoint && body.contains("thinking"))
    body["thinking"]["block_binding"] = Json{{"prefix_mismatch_behavior", "drop_block"}};
  // This replaces the whole "output_config" object, so other members such as "format" must be
  // added after this call. Passing `adaptive` as allow_max means opus-4-5 at the max level gets
  // "high".
  if (anthropic_effort_model(model))
    body["output_config"] = Json{{"effort", std::string(anthropic_effort_name(model, *effort, adaptive))}};
}

// Turns each refused keyword into text in the node's description, so the constraint still reaches
// the model. {"minimum": 1, "maximum": 5, "description": "Rating"} keeps only a description:
// "Rating", a blank line, then "{minimum: 1, maximum: 5}". A description that is not a string is
// replaced.
void clean_anthropic_schema(Json& node) {
  if (!node.is_object()) return;
  std::vector<std::string> notes;
  for (std::string_view keyword : kUnsupportedKeywords) {
    auto it = node.find(std::string(keyword));
    if (it == node.end()) continue;
    notes.push_back(std::string(keyword) + ": " + compact_json(*it));
    node.erase(it);
  }
  // A minItems of 0 or 1 stays in the schema; only larger integers move into the notes. The note
  // is built before the erase because `value` refers to the erased member.
  if (auto it = node.find("minItems"); it != node.end()) {
    const Json& value = *it;
    bool above_one = (value.is_number_unsigned() && value.get<uint64_t>() > 1) ||
                     (value.is_number_integer() && !value.is_number_unsigned() && value.get<int64_t>() > 1);
    if (above_one) {
      notes.push_back("minItems: " + compact_json(value));
      node.erase(it);
    }
  }
  if (!notes.empty()) {
    std::string braced = "{";
    for (size_t i = 0; i < notes.size(); ++i) {
      if (i) braced += ", ";
      braced += notes[i];
    }
    braced += "}";
    auto description = node.find("description");
    if (description != node.end() && description->is_string())
      node["description"] = description->get<std::string>() + "\n\n" + braced;
    else
      node["description"] = braced;
  }
  // These members map names to schemas, so the recursion goes into the values and not the map
  // itself. A property that happens to be called "minimum" is therefore kept.
  for (const char* key : {"properties", "$defs", "definitions"}) {
    auto it = node.find(key);
    if (it == node.end() || !it->is_object()) continue;
    for (auto& [name, child] : it->items()) clean_anthropic_schema(child);
  }
  // A boolean "additionalProperties" or an array under "items" passes through unchanged, since the
  // call returns at once for a node that is not an object.
  for (const char* key : {"items", "additionalProperties"}) {
    auto it = node.find(key);
    if (it != node.end()) clean_anthropic_schema(*it);
  }
  for (const char* key : {"anyOf", "allOf", "oneOf"}) {
    auto it = node.find(key);
    if (it == node.end() || !it->is_array()) continue;
    for (Json& child : *it) clean_anthropic_schema(child);
  }
}

Json anthropic_output_schema(const Json& schema) {
  Json strict = prepare_response_schema(schema, true);
  clean_anthropic_schema(strict);
  return strict;
}

}  // namespace lumolib::llm
