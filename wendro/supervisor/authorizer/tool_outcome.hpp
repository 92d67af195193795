#pragma once
// A tool call's result as the agent's tool protocol gives it (content
// parts, optional structured content, an optional error flag) and its one
// text, as the authorizer, the steering and the condensing read it.
#include <optional>
#include <string>
#include <vector>

#include "wendro/codec/json_value.hpp"

namespace wendro::supervisor::authorizer {

struct ContentPart {
  enum class Kind { text, image, other };
  Kind kind = Kind::text;
  std::string text;  // a text part's text; an image part's data
};

struct ToolResult {
  std::vector<ContentPart> content;
  std::optional<codec::JsonValue> structured;
  std::optional<bool> is_error;
};

// A result of exactly one text part, without structured content.
ToolResult text_tool_result(std::string text, bool is_error);

// The texts of the text parts joined by line feeds; when there is structured
// content other than null, followed by a blank line and "[Metadata: ...]"
// with that content as indented JSON, keys in order, any string equal to an
// image part's data replaced by "[image data omitted: attached as an image]".
std::string tool_outcome_text(const ToolResult& result);

}  // namespace wendro::supervisor::authorizer
