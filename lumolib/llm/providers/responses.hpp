#pragma once
// The Responses API dialect: the request body and its input items, the tool
// list (function tools and freeform grammar tools), the text format, and the
// reading of one complete answer. The OpenAI provider uses all of it; the
// subscription provider assembles a body of its own around the three
// builders and reads its answers with the same parser.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumolib/llm/chat_records.hpp"
#include "lumolib/llm/reference_models.hpp"

namespace lumolib::llm {

// Names starting with gpt-5.6, gpt-6 or gpt-daybreak (any ASCII case): the
// models that take explicit cache breakpoints and a 30-minute cache.
bool is_long_cache_model(std::string_view model);

inline constexpr size_t kMaxCacheBreakpoints = 4;

// The "content" of one message (or a tool result's "output"): parts when it
// carries media or a cache breakpoint, else the plain text.
Json build_responses_content(const Message& message, bool cache_breakpoints);

// The "input" items of a conversation. With a previous response id, the
// assistant message of that id and everything before it are left out. With
// a replay provider, an assistant message whose stored output items came from
// that provider and cover exactly its tool calls is replayed verbatim.
wendro::Result<std::vector<Json>> build_responses_api_request(const std::vector<Message>& messages,
                                                              const std::optional<std::string>& previous_response_id,
                                                              bool cache_breakpoints,
                                                              const std::optional<std::vector<ToolDefinition>>& tools,
                                                              const std::optional<std::string>& replay_provider);

// The "tools" array sorted by name; none for no tools.
std::optional<Json> build_responses_api_tools(const std::optional<std::vector<ToolDefinition>>& tools);

// The "text" object with its "format"; none when no format applies.
std::optional<Json> build_responses_text_format(const std::optional<ResponseFormat>& format);

// An object whose "type" is "function_call" or "custom_tool_call".
bool is_responses_tool_call_item(const Json& item);

// Elements of the input's "content" arrays that carry a cache breakpoint.
size_t count_cache_breakpoints(const Json& input);

// One entry per listed answer header (header name, key in the map) that is
// present and holds only visible ASCII and tabs.
struct RateLimitHeader {
  std::string_view header;
  std::string_view key;
};
std::map<std::string, std::string> rate_limit_map(const ProviderHttpResponse& answer,
                                                  std::span<const RateLimitHeader> headers);

// The OpenAI provider's whole request body; fails for a broken captured item
// and for more cache breakpoints than the vendor takes.
wendro::Result<Json> build_responses_request_body(const ChatRequest& request);

// The OpenAI table price with the long-context surcharge for requests above
// 272,000 input tokens on the models that charge it.
std::optional<ModelPricing> openai_pricing_for_size(std::string_view model, uint64_t input_tokens);

struct ResponsesAnswerContext {
  std::string_view provider_name;  // "openai", or the subscription provider's name
  uint64_t request_time_ms = 0;
  std::map<std::string, std::string> rate_limits;  // may be empty
  const std::optional<std::vector<ToolDefinition>>* tools = nullptr;
  // The answer's text as received, when there is one: a member given twice in
  // one of the answer's records, which the parsed answer keeps once, fails the
  // reading there.
  std::string_view text;
};

// One complete Responses answer into a response. The raw answer receives
// "tool_calls" and, where later requests replay them, "output_items".
wendro::Result<ProviderResponse> parse_responses_api_answer(const Json& request_body, Json answer,
                                                            const ResponsesAnswerContext& context);

}  // namespace lumolib::llm
