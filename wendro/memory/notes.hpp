#pragma once
// Notes: lessons of memory type "note" that the agent, the user or memory
// import keep in the notes folders, and the entries the memory tool shows.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/core/result.hpp"
#include "wendro/memory/lesson.hpp"

namespace wendro::memory {

namespace fs = std::filesystem;

// Who calls the memory tool.
struct MemoryContext {
  std::string role;
  std::string project;
  fs::path workdir;
  std::optional<std::string> session_id;  // only when the client names its session
};

enum class NoteScope { session, project, global };

struct NoteRequest {
  std::string content;
  std::optional<std::string> title;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::vector<std::string>> supersedes;
  NoteScope scope = NoteScope::project;
};

enum class EntryOrigin { note, lesson, team };

struct MemoryEntry {
  std::string id;
  Lesson lesson;
  std::optional<float> score;
  EntryOrigin origin = EntryOrigin::note;
};

// The SHA-256 digest of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Whether a trimmed tag is 1 to 40 letters, digits, spaces, `-`, `_` or `.`.
bool tag_allowed(std::string_view tag);

// `<base>/memory/<name>`.
fs::path join_memory_path(const fs::path& base, std::string_view name);
// The session id itself when it can name a folder, else its SHA-256 in hex.
std::string session_file_key(std::string_view session_id);
Result<fs::path> session_memory_dir(std::string_view session_key);
// Project notes, global notes and, with a session id, the session's notes.
Result<std::vector<fs::path>> note_folders(const MemoryContext& context);
Result<std::vector<MemoryEntry>> load_context_notes(const MemoryContext& context);

// The notes whose file lies directly in `folder`, in their order.
std::vector<const MemoryEntry*> notes_in_folder(const std::vector<MemoryEntry>& notes, const fs::path& folder);

Result<Lesson> store_memory_note(const NoteRequest& request, std::string_view role, std::string_view project,
                                 std::string_view source);
Status check_note_removable(const MemoryEntry& entry);
Status delete_replaced_notes(const std::vector<fs::path>& paths);

struct StoreOutcome {
  bool stored = false;          // false: an existing note already holds the text
  std::string id;               // the new note's id, or the existing note's
  std::size_t replaced = 0;
};
Result<StoreOutcome> memory_store_action(const MemoryContext& context, const NoteRequest& request,
                                         std::string_view source);

// ---- entries ----

std::vector<MemoryEntry> lessons_to_memory_entries(std::vector<Lesson> lessons, EntryOrigin origin);
// "[kind] id: <id> (<scope>[, relevance N%])".
std::string render_memory_entry(const MemoryEntry& entry);
// The entry as `show` answers it.
std::string memory_entry_in_full(const MemoryEntry& entry);
struct EntryExcerpt {
  std::string text;
  bool cut = false;
};
EntryExcerpt memory_entry_excerpt(const MemoryEntry& entry);
// The entry with the id: the context's notes, then the project's, the global
// and the team lesson folders with their archives.
Result<std::optional<MemoryEntry>> find_memory_entry(const MemoryContext& context, std::string_view id);

}  // namespace wendro::memory
