#pragma once
// The model-dependent members of a native Anthropic Messages request body:
// the default output limit, the reasoning members ("thinking" and the
// "effort" of "output_config") and the structured-output schema. Pure
// helpers; every model test is a case-sensitive substring test on the model
// name exactly as the request gives it.
#include <cstdint>
#include <optional>
#include <string_view>

#include "lumolib/llm/chat_records.hpp"

namespace lumolib::llm {

// The output limit when the request gives none: 128,000 for the newest
// families, 64,000 for opus-4-5 and haiku-4-5, else 4,096.
uint32_t anthropic_default_max_tokens(std::string_view model);
// The table value alone; none for a model outside the table.
std::optional<uint32_t> anthropic_model_max_tokens(std::string_view model);

bool anthropic_thinking_model(std::string_view model);
bool anthropic_adaptive_thinking_model(std::string_view model);
bool anthropic_summarized_thinking_model(std::string_view model);
bool anthropic_effort_model(std::string_view model);

// The manual thinking budget of an effort level.
uint32_t anthropic_thinking_budget(ReasoningEffort effort);

// The "effort" text for a level: none and low "low", medium "medium", high
// "high"; xhigh "xhigh" for the xhigh families and "high" otherwise; max
// "max" when `allow_max` (the adaptive form) and "high" otherwise.
std::string_view anthropic_effort_name(std::string_view model, ReasoningEffort level, bool allow_max);

// How a model turns reasoning off for the effort level none: the low effort
// floor, thinking between tool calls only, thinking disabled, or nothing.
void apply_anthropic_no_reasoning(std::string_view model, Json& body);

// Writes "thinking" and "output_config"."effort" for the request's effort
// into `body`. `max_tokens` is the call's output limit; when a manual budget
// would reach it, the limit is raised above the budget where the model
// allows it (the body's "max_tokens" follows unless `prewarm`), else the call
// goes without manual thinking. `own_endpoint` adds the block binding to an
// adaptive or manual "thinking".
void apply_anthropic_reasoning(std::string_view model, std::optional<ReasoningEffort> effort, uint32_t max_tokens,
                               bool prewarm, bool own_endpoint, Json& body);

// The schema sent as "output_config"."format"."schema": the strict copy of
// `schema` with the keywords the Messages API refuses restated in words.
Json anthropic_output_schema(const Json& schema);
// The keyword rewrite of one schema node and the nodes below it.
void clean_anthropic_schema(Json& node);

}  // namespace lumolib::llm
