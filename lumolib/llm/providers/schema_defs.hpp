#pragma once
// Resolving a tool schema's local "#/$defs/<name>" references in place, for
// endpoints that take parameter schemas without local definitions.
#include <string>

#include "lumolib/llm/chat_records.hpp"

namespace lumolib::llm {

// Limits of one rewrite: nested objects and arrays (inlined ones included),
// and resolved references (each one a copy of its definition).
inline constexpr size_t kMaxInlinedSchemaDepth = 64;
inline constexpr size_t kMaxInlinedReferences = 1000;

// Replaces every object holding a "$ref" of "#/$defs/<name>", where the
// definition is an object, by a copy of it with the object's other members
// laid over it, then resolves references inside the copy. A reference to a
// definition already being expanded on the same path stays as it is, so a
// cycle ends. Fails with a message when the schema nests or grows past the
// limits above; `value` is then partly rewritten.
wendro::Status inline_schema_refs(Json& value, const Json& definitions);

// A tool's parameters ready for such an endpoint: when they are an object
// whose "$defs" member is an object, references are inlined and "$defs"
// removed; anything else is returned unchanged.
wendro::Result<Json> schema_without_defs(const Json& parameters, std::string_view tool_name);

}  // namespace lumolib::llm
