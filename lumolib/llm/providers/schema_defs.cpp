/*
 * Replaces "#/$defs/" references in a JSON schema with copies of the definitions they name. One
 * recursive walk does the work for both entry points, rewriting the tree in place and stopping at
 * the first limit exceeded. References that are cyclic, unknown or of another form stay as they
 * are and are no error.
 */
#include "lumolib/llm/providers/schema_defs.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace lumolib::llm {

namespace {

constexpr std::string_view kDefsPrefix = "#/$defs/";

struct Inliner {
  const Json& definitions;
  std::vector<std::string> path;  // definitions being expanded, outermost first
  size_t resolved = 0;
  std::optional<std::string> failure;

  bool walk(Json& value, size_t depth) {
    if (!value.is_array() && !value.is_object()) return true;
    if (depth > kMaxInlinedSchemaDepth) {
      failure = fmt::format("nests deeper than {} levels once its $defs references are inlined",
                            kMaxInlinedSchemaDepth);
      return false;
    }
    if (value.is_array()) {
      for (Json& element : value)
        if (!walk(element, depth + 1)) return false;
      return true;
    }
    for (auto& [key, member] : value.items())
      if (!walk(member, depth + 1)) return false;
    auto ref = value.find("$ref");
    // A non-string "$ref", such as a property of that name under "properties", is not a reference.
    if (ref == value.end() || !ref->is_string()) return true;
    const std::string& text = ref->get_ref<const std::string&>();
    if (!text.starts_with(kDefsPrefix)) return true;
    std::string name = text.substr(kDefsPrefix.size());
    auto definition = definitions.find(name);
    if (definition == definitions.end() || !definition->is_object()) return true;
    if (std::find(path.begin(), path.end(), name) != path.end()) return true;  // a cycle: leave it
    // Counts copies over the whole walk, because nesting alone doesn't bound growth: A using B
    // twice and B using C twice makes 1 + 2 + 4 = 7.
    if (++resolved > kMaxInlinedReferences) {
      failure = fmt::format("expands to more than {} copies of its $defs definitions", kMaxInlinedReferences);
      return false;
    }
    Json replacement = *definition;
    // Keys beside "$ref" override the definition's own, so a local "description" wins.
    for (auto& [key, member] : value.items())
      if (key != "$ref") replacement[key] = member;
    // This ends the life of ref and text, which point into value; name is a separate copy.
    value = std::move(replacement);
    path.push_back(std::move(name));
    // The name stays on path only while its copy is walked, so siblings may reuse the definition.
    bool ok = walk(value, depth);
    path.pop_back();
    return ok;
  }
};

// Nothing, or what went past a limit.
std::optional<std::string> inline_refs(Json& value, const Json& definitions) {
  Inliner inliner{definitions, {}, 0, std::nullopt};
  inliner.walk(value, 0);
  return inliner.failure;
}

}  // namespace

// On failure value may be left partly expanded. The definitions must live outside value, which is
// overwritten during the walk.
wendro::Status inline_schema_refs(Json& value, const Json& definitions) {
  if (auto failure = inline_refs(value, definitions)) return wendro::fail("The schema " + *failure);
  return {};
}

wendro::Result<Json> schema_without_defs(const Json& parameters, std::string_view tool_name) {
  if (!parameters.is_object()) return parameters;
  auto defs = parameters.find("$defs");
  if (defs == parameters.end() || !defs->is_object()) return parameters;
  const Json definitions = *defs;
  Json schema = parameters;
  if (auto failure = inline_refs(schema, definitions))
    return wendro::fail(fmt::format("The parameters schema of tool '{}' {}", tool_name, *failure));
  // Erased last, since a "$ref" at the root carries "$defs" over as a sibling key.
  if (schema.is_object()) schema.erase("$defs");
  return schema;
}

}  // namespace lumolib::llm
