#pragma once
// What other coding agents keep, as one catalog of passages: the import
// scopes, the five import clients and their folders, the cutting of a file
// into passages, and the catalog build with its budgets and notes.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/core/result.hpp"
#include "wendro/memory/lesson.hpp"

namespace wendro::memory_import {

namespace fs = std::filesystem;

enum class ScopeKind { clients, project, older };
// The scope of one import: client-wide, or the project or older import of
// the process's current folder.
struct ImportScope {
  ScopeKind kind = ScopeKind::clients;
  fs::path folder;  // empty for the client-wide scope
};

// The import clients by display name, in client order.
inline constexpr std::string_view kClientNames[] = {"Sentrel", "Claude Code", "Codex", "OpenCode", "pi"};

struct AgentFolders {
  fs::path home, claude, codex, pi, opencode;
  std::optional<fs::path> sentrel;
};
// Fails with "no home directory" when there is no profile folder.
Result<AgentFolders> locate_agent_folders();
// The variable's value when it is set and absolute, else the default.
fs::path agent_folder(const char* variable, const fs::path& fallback);

enum class SourceKind { instruction, memory, lesson };
std::string_view source_kind_word(SourceKind kind);

enum class MemoryLayout { plain, memory_summary, task_groups, threads, rollout_summary };

// One passage of a file, before it becomes an entry.
struct CutPassage {
  std::string section_key;
  std::string text;
  std::string heading_line;
  std::vector<std::string> headings;  // the heading lines of the chain, outermost first
  std::optional<std::string> project;
};
std::vector<CutPassage> cut_passages(std::string_view body, MemoryLayout layout,
                                     const std::optional<std::string>& project);

// Project names from paths (POSIX form: a leading "/", a leading "//" refused).
std::optional<std::string> project_from_folder(std::string_view path);
std::optional<std::string> project_from_path_text(std::string_view text);
std::string claude_project_slug(std::string_view text);

// One catalog entry.
struct SourcePassage {
  std::string id;
  std::string revision;
  std::vector<std::string> clients;
  fs::path path;
  std::string text;
  std::optional<std::string> project;
  SourceKind kind = SourceKind::instruction;
  bool global = false;
  std::optional<memory::Lesson> lesson;
  fs::path canonical_path;
  std::string file_hash;
  std::vector<std::string> headings;
};

struct PassageCatalog {
  std::vector<SourcePassage> entries;
  std::map<std::string, std::vector<std::string>> notes;  // by client display name
  std::uint64_t bytes_read = 0;
  std::uint64_t entries_scanned = 0;
  std::uint64_t display_bytes = 0;
};

// The scope's catalog; fails only with "no home directory". Once `stop` is
// raised, every further listing and file is passed over: the catalog is then
// incomplete.
Result<PassageCatalog> build_import_catalog(const ImportScope& scope, std::stop_token stop = {});
PassageCatalog scan_import_sources(const AgentFolders& folders, const ImportScope& scope, std::stop_token stop = {});

// Whether `revision` names the entry's current content.
bool source_matches_revision(const SourcePassage& entry, std::string_view revision);

// Compact JSON text of a string, as revisions and section keys hash it.
void append_compact_json_string(std::string& out, std::string_view text);

}  // namespace wendro::memory_import
