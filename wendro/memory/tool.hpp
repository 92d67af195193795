#pragma once
// The memory tool: its parameters, their call key, and the body that runs an
// action (search, show, store, delete) for one call.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "wendro/core/result.hpp"
#include "wendro/memory/notes.hpp"

namespace wendro::memory {

enum class MemoryAction { search, show, store, remove };

struct MemoryParams {
  MemoryAction action = MemoryAction::search;
  std::optional<std::vector<std::string>> query;
  std::optional<std::string> id;
  std::optional<std::string> content;
  std::optional<std::string> title;
  std::optional<std::vector<std::string>> tags;
  std::optional<NoteScope> scope;
  std::optional<std::vector<std::string>> supersedes;
  std::optional<std::uint64_t> limit;
  bool operator==(const MemoryParams&) const = default;
};

// Reads a call's arguments; only types and the names of `action` and `scope`
// are checked.
Result<MemoryParams> deserialize_memory_params(const nlohmann::json& arguments);
// The same from the arguments as JSON text, where a key given twice is
// refused ("duplicate field `x`"); the reason carries no position.
Result<MemoryParams> read_memory_params_text(std::string_view arguments);
// The canonical compact JSON of the parameters: all nine keys, absent ones null.
std::string canonical_memory_params(const MemoryParams& params);
// The memory call key: SHA-256 of the canonical JSON in lower-case hex.
std::string serialize_memory_params(const MemoryParams& params);
// Nothing, or "a memory call key is 64 hexadecimal characters".
Status check_memory_call_key(std::string_view key);

// The trimmed value when it is present and not blank; else the message
// "<argument>: required for action=<action>".
Result<std::string> required_for_action_error(const std::optional<std::string>& value, std::string_view argument,
                                              std::string_view action);

struct MemoryAnswer {
  std::string text;
  bool is_error = false;
};

MemoryAnswer run_memory_tool(const MemoryContext& context, MemoryParams params);

// The search answer over notes, lessons and the project's documents.
Result<std::string> memory_search(const MemoryContext& context, const std::vector<std::string>& queries,
                                  std::size_t limit);
// Round-robin over the lists, skipping a content already taken, up to `limit`.
std::vector<MemoryEntry> merge_entry_lists(std::vector<std::vector<MemoryEntry>> lists, std::size_t limit);

}  // namespace wendro::memory
