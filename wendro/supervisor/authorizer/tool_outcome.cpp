/*
 * Turns a tool call's content parts and structured content into one text, keeping image data out
 * of it. Image parts are gathered while the text parts are joined, then used to filter the
 * structured content.
 */
#include "wendro/supervisor/authorizer/tool_outcome.hpp"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace wendro::supervisor::authorizer {

namespace {

using nlohmann::json;

constexpr const char* kImageOmitted = "[image data omitted: attached as an image]";

// A copy of the value with every string that repeats an image's data
// replaced by the omission text.
json without_image_data(const json& value, const std::set<std::string>& images) {
  if (value.is_string())
    return images.count(value.get_ref<const std::string&>()) ? json(kImageOmitted) : value;
  if (value.is_array()) {
    json out = json::array();
    for (const json& item : value) out.push_back(without_image_data(item, images));
    return out;
  }
  if (value.is_object()) {
    json out = json::object();
    // Only values are filtered; keys are copied unchanged.
    for (const auto& [key, item] : value.items()) out[key] = without_image_data(item, images);
    return out;
  }
  return value;
}

}  // namespace

ToolResult text_tool_result(std::string text, bool is_error) {
  ToolResult result;
  result.content.push_back({ContentPart::Kind::text, std::move(text)});
  result.is_error = is_error;
  return result;
}

std::string tool_outcome_text(const ToolResult& result) {
  std::string text;
  bool first = true;
  std::set<std::string> images;
  for (const ContentPart& part : result.content) {
    if (part.kind == ContentPart::Kind::image) images.insert(part.text);
    if (part.kind != ContentPart::Kind::text) continue;
    // A flag rather than a test for empty text, so an empty first part still counts: "" and "b"
    // give a line feed and then "b".
    if (!first) text += '\n';
    text += part.text;
    first = false;
  }
  if (!result.structured || result.structured->is_null()) return text;
  const json& structured = result.structured->get();
  // Without images the recursive walk is skipped.
  const json shown = images.empty() ? structured : without_image_data(structured, images);
  return fmt::format("{}\n\n[Metadata: {}]", text, shown.dump(2, ' ', false, json::error_handler_t::replace));
}

}  // namespace wendro::supervisor::authorizer
