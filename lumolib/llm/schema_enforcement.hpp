#pragma once
// Structured-output enforcement: every provider returns a schema-shaped
// answer the same way, whether the model honours a schema natively or the
// shape is obtained through one forced tool.
#include <optional>
#include <string>
#include <string_view>

#include "lumolib/llm/chat_records.hpp"
#include "lumolib/llm/traits.hpp"

namespace lumolib::llm {

inline constexpr std::string_view kStructuredToolName = "emit_structured_response";
inline constexpr std::string_view kStructuredToolDescription =
    "Return the final answer as arguments to this function. Arguments MUST conform exactly to the provided JSON "
    "schema.";
inline constexpr size_t kMaxStructuredOutputBytes = 1000000;

// The forced tool for a schema (parameters: the schema unchanged).
ToolDefinition structured_output_tool(const Json& schema);
// The system message appended on the forced-tool path.
Message structured_output_instruction(const Json& schema);

// Runs one completion through `provider` and enforces the request's schema.
// Failures have every credential of the call removed from their texts.
wendro::Result<ProviderResponse> complete_with_schema_tool(const LlmProvider& provider, ChatRequest request);

// Picks the candidate value of an answer, validates it against the schema and
// rewrites the answer (content = compact JSON, no tool calls).
wendro::Result<ProviderResponse> check_structured_output(ProviderResponse response, const Json& schema,
                                                         std::string_view provider_name,
                                                         const std::optional<std::string>& per_call_api_key);
// The same with every secret of `redactor` removed from failure and log texts.
wendro::Result<ProviderResponse> check_structured_output(ProviderResponse response, const Json& schema,
                                                         std::string_view provider_name, const Redactor& redactor);

// A JSON object or array from a model's plain-text answer (optionally in a
// ```json fence); nothing for anything else.
std::optional<Json> parse_structured_output(std::string_view text);

// With `strict`, closes every reachable object schema with
// "additionalProperties": false.
Json prepare_response_schema(const Json& schema, bool strict);

// The secrets one call may use: the per-call key and the provider's own key.
Redactor call_redactor(const LlmProvider& provider, const ChatRequest& request);

}  // namespace lumolib::llm
