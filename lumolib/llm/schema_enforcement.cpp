// The only translation unit that includes valijson.
#define VALIJSON_USE_EXCEPTIONS 1
#include "lumolib/llm/schema_enforcement.hpp"

#include "wendro/core/utf8.hpp"

#include <fmt/format.h>

#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include "lumolib/llm/log_event.hpp"
#include "lumolib/llm/text_helpers.hpp"
#include "wendro/core/ascii.hpp"

namespace lumolib::llm {

namespace {

constexpr std::string_view kEnforcementTarget = "lumolib::llm::schema_enforcement";

// Debug notation of an optional text: None, or Some("…") with escapes.
std::string debug_optional(const std::optional<std::string>& text) {
  return text ? "Some(" + debug_quoted(*text) + ")" : "None";
}


valijson::SchemaParser::Version draft_of(const Json& schema) {
  if (schema.is_object()) {
    auto it = schema.find("$schema");
    if (it != schema.end() && it->is_string()) {
      const auto& uri = it->get_ref<const std::string&>();
      if (uri.find("draft-04") != std::string::npos) return valijson::SchemaParser::kDraft4;
      if (uri.find("draft-03") != std::string::npos) return valijson::SchemaParser::kDraft3;
    }
  }
  return valijson::SchemaParser::kDraft7;
}

// Compiles the schema and validates the candidate; the first violation, or a
// compile error.
struct Verdict {
  std::optional<std::string> compile_error;
  std::optional<std::string> violation;
};

Verdict validate(const Json& schema, const Json& candidate) {
  Verdict verdict;
  valijson::Schema compiled;
  try {
    valijson::SchemaParser parser(draft_of(schema));
    valijson::adapters::NlohmannJsonAdapter schema_adapter(schema);
    parser.populateSchema(schema_adapter, compiled);
  } catch (const std::exception& e) {
    verdict.compile_error = e.what();
    return verdict;
  }
  try {
    valijson::Validator validator;
    valijson::ValidationResults results;
    valijson::adapters::NlohmannJsonAdapter target(candidate);
    if (!validator.validate(compiled, target, &results)) {
      valijson::ValidationResults::Error first;
      if (results.popError(first)) {
        std::string path;
        for (const auto& part : first.context) path += part;
        verdict.violation = path.empty() ? first.description : fmt::format("{} (at {})", first.description, path);
      } else {
        verdict.violation = "the value does not match the schema";
      }
    }
  } catch (const std::exception& e) {
    verdict.violation = e.what();
  }
  return verdict;
}

void close_object_schemas(Json& node) {
  if (!node.is_object()) return;
  auto type = node.find("type");
  if (type != node.end() && type->is_string() && type->get_ref<const std::string&>() == "object" &&
      !node.contains("additionalProperties"))
    node["additionalProperties"] = false;
  if (auto properties = node.find("properties"); properties != node.end() && properties->is_object())
    for (auto& [key, value] : properties->items()) close_object_schemas(value);
  if (auto items = node.find("items"); items != node.end()) close_object_schemas(*items);
  for (const char* combinator : {"allOf", "anyOf", "oneOf"})
    if (auto list = node.find(combinator); list != node.end() && list->is_array())
      for (auto& element : *list) close_object_schemas(element);
}

}  // namespace

ToolDefinition structured_output_tool(const Json& schema) {
  ToolDefinition tool;
  tool.name = std::string(kStructuredToolName);
  tool.description = std::string(kStructuredToolDescription);
  tool.parameters = schema;
  return tool;
}

Message structured_output_instruction(const Json& schema) {
  Message message;
  message.role = "system";
  message.timestamp = unix_now();
  message.content = fmt::format(
      "Call the `{}` function with your final answer \u2014 never respond in plain text. Its arguments must conform "
      "exactly to this JSON schema:\n{}",
      kStructuredToolName, compact_json(schema));
  return message;
}

Redactor call_redactor(const LlmProvider& provider, const ChatRequest& request) {
  Redactor redactor;
  redactor.add(request.per_call_api_key);
  if (auto key = provider.api_key()) redactor.add(*key);
  return redactor;
}

wendro::Result<ProviderResponse> complete_with_schema_tool(const LlmProvider& provider, ChatRequest request) {
  const Json* asked = request.requested_schema();
  if (!asked) return provider.chat_completion(std::move(request));
  Json schema = *asked;
  Redactor redactor = call_redactor(provider, request);
  auto scrub = [&](wendro::Result<ProviderResponse> result) -> wendro::Result<ProviderResponse> {
    if (!result) return tl::unexpected(redact_error(result.error(), redactor));
    return result;
  };
  bool has_tools = request.tools && !request.tools->empty();
  bool native = has_tools || provider.supports_strict_schema(request.model);
  if (native) {
    auto answer = scrub(provider.chat_completion(std::move(request)));
    if (!answer) return answer;
    if (answer->tool_calls && !answer->tool_calls->empty()) return answer;
    return check_structured_output(std::move(*answer), schema, provider.provider_name(), redactor);
  }
  request.tools = std::vector<ToolDefinition>{structured_output_tool(schema)};
  request.response_format.reset();
  request.messages.push_back(structured_output_instruction(schema));
  bool forced = provider.supports_reasoning_effort(request.model);
  auto answer = forced ? scrub(provider.chat_completion_with_tool_choice(std::move(request), ToolChoice::required()))
                       : scrub(provider.chat_completion(std::move(request)));
  if (!answer) return answer;
  return check_structured_output(std::move(*answer), schema, provider.provider_name(), redactor);
}

wendro::Result<ProviderResponse> check_structured_output(ProviderResponse response, const Json& schema,
                                                         std::string_view provider_name,
                                                         const std::optional<std::string>& per_call_api_key) {
  Redactor redactor;
  redactor.add(per_call_api_key);
  return check_structured_output(std::move(response), schema, provider_name, redactor);
}

wendro::Result<ProviderResponse> check_structured_output(ProviderResponse response, const Json& schema,
                                                         std::string_view provider_name, const Redactor& redactor) {
  std::optional<Json> candidate;
  if (response.tool_calls) {
    for (const auto& call : *response.tool_calls)
      if (call.name == kStructuredToolName) {
        candidate = call.arguments;
        break;
      }
  }
  if (!candidate && response.structured_output) candidate = response.structured_output;
  if (!candidate) candidate = parse_structured_output(response.content);
  if (!candidate) {
    std::string finish = redactor.apply(debug_optional(response.finish_reason));
    std::string thinking = response.thinking ? response.thinking->content : std::string();
    std::string content = redactor.apply(response.content);
    log_warning(kEnforcementTarget, "RAW-FAIL: no parseable structured output, final output captured",
                {{"provider", provider_name},
                 {"finish_reason", finish},
                 {"thinking_len", std::to_string(thinking.size())},
                 {"thinking_tail", redactor.apply(std::string(wendro::utf8::last_scalars(thinking, 2000)))},
                 {"content_len", std::to_string(response.content.size())},
                 {"content_head", std::string(wendro::utf8::first_scalars(content, 400))}});
    std::string text = redactor.apply(fmt::format("provider '{}' returned no parseable structured output (finish_reason={})",
                                                  provider_name, debug_optional(response.finish_reason)));
    return tl::unexpected(provider_failure(ProviderError::from(StructuredOutputError::parsing_failed(std::move(text)))));
  }
  Verdict verdict = validate(schema, *candidate);
  if (verdict.compile_error)
    return tl::unexpected(
        wendro::Error(redactor.apply(fmt::format("invalid JSON schema in response_format: {}", *verdict.compile_error))));
  if (verdict.violation) {
    std::string text = redactor.apply(fmt::format(
        "provider '{}' returned structured output that does not match the schema: {}", provider_name, *verdict.violation));
    log_warning(kEnforcementTarget, "structured output did not match requested JSON schema",
                {{"provider", provider_name}, {"error", text}});
    return tl::unexpected(
        provider_failure(ProviderError::from(StructuredOutputError::validation_failed(std::move(text)))));
  }
  response.content = compact_json(*candidate);
  response.tool_calls.reset();
  response.structured_output = std::move(candidate);
  return response;
}

std::optional<Json> parse_structured_output(std::string_view text) {
  std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.size() > kMaxStructuredOutputBytes) {
    log_warning(kSharedProvidersTarget, "Structured output candidate exceeds size limit; skipping JSON parse",
                {{"length", std::to_string(trimmed.size())}});
    return std::nullopt;
  }
  if (trimmed.empty()) return std::nullopt;
  std::string_view body = trimmed;
  if (trimmed.starts_with("```")) {
    size_t newline = trimmed.find('\n', 3);
    if (newline == std::string_view::npos) return std::nullopt;
    std::string_view info = trim_unicode_whitespace(trimmed.substr(3, newline - 3));
    if (!info.empty() && !wendro::ascii::iequals(info, "json")) return std::nullopt;
    if (!trimmed.ends_with("```") || trimmed.size() < newline + 1 + 3) return std::nullopt;
    body = trim_unicode_whitespace(trimmed.substr(newline + 1, trimmed.size() - 3 - (newline + 1)));
    if (body.empty()) return std::nullopt;
  }
  if (body.front() != '{' && body.front() != '[') return std::nullopt;
  try {
    return Json::parse(body);
  } catch (const Json::exception& e) {
    log_debug(kSharedProvidersTarget, "Failed to parse structured output JSON", {{"error", e.what()}});
    return std::nullopt;
  }
}

Json prepare_response_schema(const Json& schema, bool strict) {
  Json copy = schema;
  if (strict) close_object_schemas(copy);
  return copy;
}

}  // namespace lumolib::llm
