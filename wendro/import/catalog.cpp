// The import sources of each scope, passage cutting and the catalog build.
#include "wendro/import/catalog.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include <fmt/format.h>

#include "wendro/codec/codec.hpp"
#include "wendro/config/folders.hpp"
#include "wendro/core/sha256.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/import/files.hpp"
#include "wendro/memory/lesson_file.hpp"
#include "wendro/session/request_queries.hpp"

namespace wendro::memory_import {

namespace {

// This limit counts directory entries over the whole build, across the folders and clients listed,
// and not per folder. kBuildBytes and kDisplayBytes are running totals of the same kind, while
// kFileBytes and kPassageBytes bound a single file and a single passage.
constexpr std::uint64_t kEntryScanLimit = 4096;
constexpr std::uint64_t kBuildBytes = 4'194'304;
constexpr std::uint64_t kFileBytes = 524'288;
constexpr std::size_t kEntryLimit = 4096;
constexpr std::size_t kPassageBytes = 16'000;
constexpr std::uint64_t kDisplayBytes = 4'194'304;
constexpr std::size_t kNotesPerClient = 8;

constexpr std::string_view kSentrel = "Sentrel";
constexpr std::string_view kClaude = "Claude Code";
constexpr std::string_view kCodex = "Codex";
constexpr std::string_view kOpenCode = "OpenCode";
constexpr std::string_view kPi = "pi";

struct InstructionRow {
  std::string_view name;
  std::vector<std::string_view> clients;
};
// Row order is scan order, since instruction_names keeps it. A file that several clients read
// needs one row that names them; its passages then carry the list of clients.
const std::vector<InstructionRow>& instruction_rows() {
  static const std::vector<InstructionRow> rows{
      {"AGENTS.override.md", {kCodex, kPi}},
      {"AGENTS.md", {kSentrel, kCodex, kOpenCode, kPi}},
      {"AGENTS.MD", {kPi}},
      {"CLAUDE.md", {kClaude, kOpenCode, kPi}},
      {"CLAUDE.MD", {kPi}},
      {".claude/CLAUDE.md", {kClaude}},
      {"CLAUDE.local.md", {kClaude}},
  };
  return rows;
}

// For "Claude Code" this gives CLAUDE.md, .claude/CLAUDE.md and CLAUDE.local.md, in table order.
// An unknown client gives an empty list.
std::vector<fs::path> instruction_names(std::string_view client) {
  std::vector<fs::path> out;
  for (const auto& row : instruction_rows())
    if (std::find(row.clients.begin(), row.clients.end(), client) != row.clients.end()) out.emplace_back(row.name);
  return out;
}

bool is_absolute_text(const char* value) { return value && value[0] == '/'; }

// Paths compared component by component.
bool same_path(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

// ---- metadata files ----

struct ClaudeJson {
  std::map<std::string, codec::JsonValue> projects;
};
struct SessionsIndex {
  std::string originalPath;
};
struct CodexScope {
  std::string cwd;
};

}  // namespace
}  // namespace wendro::memory_import

namespace wendro::codec {
// The specialisations have to live in wendro::codec and be declared before read_json is
// instantiated for these types further down, which is why memory_import is closed here and opened
// again below.
template <>
struct Record<memory_import::ClaudeJson> {
  static constexpr std::string_view display = "ClaudeJson";
  static constexpr auto fields = std::tuple{required("projects", &memory_import::ClaudeJson::projects)};
};
template <>
struct Record<memory_import::SessionsIndex> {
  static constexpr std::string_view display = "Index";
  static constexpr auto fields = std::tuple{required("originalPath", &memory_import::SessionsIndex::originalPath)};
};
template <>
struct Record<memory_import::CodexScope> {
  static constexpr std::string_view display = "Scope";
  static constexpr auto fields = std::tuple{required("cwd", &memory_import::CodexScope::cwd)};
};
}  // namespace wendro::codec

namespace wendro::memory_import {

std::string_view source_kind_word(SourceKind kind) {
  switch (kind) {
    case SourceKind::instruction: return "instruction";
    case SourceKind::memory: return "memory";
    case SourceKind::lesson: return "lesson";
  }
  return "instruction";
}

// An unset, empty or relative value falls back, so the result does not depend on the current
// directory as long as the fallback is absolute.
fs::path agent_folder(const char* variable, const fs::path& fallback) {
  const char* value = std::getenv(variable);
  if (is_absolute_text(value)) return fs::path(value);
  return fallback;
}

Result<AgentFolders> locate_agent_folders() {
  auto home = config::profile_folder();
  // The fallbacks below hang off the home folder, so without one nothing is located, even when the
  // variables are set.
  if (!home) return fail("no home directory");
  AgentFolders f;
  f.home = *home;
  f.claude = agent_folder("CLAUDE_CONFIG_DIR", *home / ".claude");
  f.codex = agent_folder("CODEX_HOME", *home / ".codex");
  f.pi = agent_folder("PI_CODING_AGENT_DIR", *home / ".pi/agent");
  // The last component is added to the variable's value as well as to the fallback:
  // XDG_CONFIG_HOME=/x gives /x/opencode.
  f.opencode = agent_folder("XDG_CONFIG_HOME", *home / ".config") / "opencode";
  f.sentrel = config::sentrel_data_dir();
  return f;
}

void append_compact_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char ch : text) {
    // Where char is signed, a byte of a multi-byte character would be negative, compare below 0x20
    // and be escaped as a control character.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20)
          out += fmt::format("\\u{:04x}", c);
        else
          out.push_back(ch);
    }
  }
  out.push_back('"');
}

// Turns a path into the folder name form that resolve_claude_project compares with: "/srv/my.app"
// gives "-srv-my-app". A multi-byte character yields one dash, not one per byte. The mapping loses
// information, as "/srv/my-app" gives the same slug, so it cannot simply be reversed.
std::string claude_project_slug(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    auto d = utf8::decode(text, at);
    char c = text[at];
    at += d.length;
    bool alnum = d.length == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
    out.push_back(alnum ? c : '-');
  }
  return out;
}

// Names the project that an absolute folder belongs to, or none. The text is checked first without
// touching the folder; then the name is taken from the project root found for it, so a sub-folder
// of a project yields the project's name and not its own.
std::optional<std::string> project_from_folder(std::string_view text) {
  // The POSIX form of a drive-rooted path: one leading "/", never "//".
  if (!text.starts_with('/') || text.starts_with("//")) return std::nullopt;
  if (text.size() > 4096) return std::nullopt;
  fs::path path{std::string(text)};
  // Refuses the root folder "/" itself, which has neither a file name nor a relative part.
  if (!path.has_filename() && path.relative_path().empty()) return std::nullopt;
  // Compares whole components, so "/srv/../etc" is refused while "/srv/..cache" passes.
  for (const auto& part : path)
    if (part == "..") return std::nullopt;
  // Work done directly in the home folder belongs to no project.
  if (auto home = config::profile_folder(); home && same_path(path, *home)) return std::nullopt;
  fs::path root = session::find_project_root(path);
  std::string name = root.filename().string();
  // A root that ends in a separator has an empty file name: "/srv/app/" has the parent path
  // "/srv/app", which gives "app".
  if (name.empty()) name = root.parent_path().filename().string();
  if (!utf8::valid(name) || !is_plain_file_name(name)) return std::nullopt;
  return name;
}

// The stricter form for paths written into notes by hand or by a model. Such text may hold a
// pattern or a list of paths, as in "/srv/{web,api}", and then names no single project.
std::optional<std::string> project_from_path_text(std::string_view text) {
  if (text.find_first_of("*?[]{}|,\n") != std::string_view::npos) return std::nullopt;
  if (text.starts_with("//")) return std::nullopt;
  auto project = project_from_folder(text);
  if (!project) return std::nullopt;
  bool has_space = false;
  for (std::size_t at = 0; at < text.size();) {
    auto d = utf8::decode(text, at);
    at += d.length;
    if (d.valid && utf8::is_space(d.scalar)) has_space = true;
  }
  // White space may mean that prose follows the path, as in "/srv/app and its tools". Such text
  // counts as a path only if a directory of exactly that name exists.
  if (has_space) {
    std::error_code ec;
    if (!fs::is_directory(fs::path(std::string(text)), ec)) return std::nullopt;
  }
  return project;
}

namespace {

// ---- cutting ----

std::vector<std::string_view> split_lines(std::string_view body) {
  // The views point into body, which has to outlive them. There is at least one line even for an
  // empty body, and a trailing line feed adds an empty last line.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    auto lf = body.find('\n', start);
    lines.push_back(body.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

// The hint of the block that starts at line `from`.
std::optional<std::string> project_hint(const std::vector<std::string_view>& lines, std::size_t from,
                                        std::string_view prefix) {
  // Only the block right below the starting point is searched, up to a blank line or a line
  // starting with "#". The lines are untrimmed here, so the prefix must stand in the first column.
  std::optional<std::string_view> found;
  int count = 0;
  for (std::size_t i = from; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (utf8::trim_space(line).empty() || line.starts_with('#')) break;
    if (line.starts_with(prefix)) {
      ++count;
      found = line.substr(prefix.size());
    }
  }
  // Two hints in one block leave the project open, so the block gets none rather than the first or
  // last of them.
  if (count != 1) return std::nullopt;
  std::string_view value = *found;
  // More fields may follow on this line: "applies_to: cwd=/srv/app; reuse" is cut to "/srv/app".
  // Without a semicolon find gives npos and the value stays whole.
  if (prefix == "applies_to: cwd=") value = value.substr(0, value.find(';'));
  return project_from_path_text(value);
}

// Hashes the chain as JSON, for example [[1,"# A"],[2,"## B"]]. The quoting and brackets keep
// different chains from running together into the same text.
std::string heading_chain_key(const std::vector<std::pair<int, std::string>>& stack) {
  std::string json = "[";
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (i) json += ',';
    json += '[' + std::to_string(stack[i].first) + ',';
    append_compact_json_string(json, stack[i].second);
    json += ']';
  }
  json += ']';
  return sha256::hex_digest(json);
}

}  // namespace

// Cuts a body into paragraphs and list items, each with the headings and project in force where it
// stands. Blank lines, items and headings end the passage before them; other lines continue it.
// The lines "# A", "- x", "  y", "- z" give two passages under "# A": "- x" joined with "y", and
// "- z".
std::vector<CutPassage> cut_passages(std::string_view body, MemoryLayout layout,
                                     const std::optional<std::string>& starting_project) {
  std::vector<CutPassage> out;
  auto lines = split_lines(body);
  std::string gathered, heading_line, section_key;
  std::vector<std::pair<int, std::string>> stack;
  std::optional<std::string> project = starting_project;
  bool in_memory_list = false;
  // In this layout the first block of the file decides for the whole file. It replaces
  // starting_project even when it yields none, and no heading changes it later.
  if (layout == MemoryLayout::rollout_summary) project = project_hint(lines, 0, "cwd: ");
  // Stores the gathered passage with the section key, heading and project as they stand at that
  // moment. With nothing gathered it does nothing, so repeated blank lines leave no empty
  // passages.
  auto complete = [&]() {
    if (gathered.empty()) return;
    CutPassage p{section_key, gathered, heading_line, {}, project};
    for (const auto& [level, line] : stack) p.headings.push_back(line);
    out.push_back(std::move(p));
    gathered.clear();
  };
  auto gather = [&](std::string_view line) {
    if (!gathered.empty()) gathered.push_back('\n');
    gathered.append(line);
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Trimming drops the indentation, so a nested item such as "  - sub" becomes a passage of its
    // own and not part of its parent.
    std::string_view line = utf8::trim_space(lines[i]);
    bool item = line.starts_with("- ") || line.starts_with("* ");
    bool heading = line.starts_with('#');
    if (!line.empty() && !item && !heading) {
      gather(line);
      continue;
    }
    // This has to come before the heading handling below, or the finished passage would be filed
    // under the heading that follows it.
    complete();
    if (line.empty()) continue;
    if (item) {
      gather(line);
      continue;
    }
    switch (layout) {
      case MemoryLayout::threads:
        // Other headings in this layout leave the project alone, so sub-sections of a thread keep
        // the thread's project.
        if (line.starts_with("## Thread ")) project = project_hint(lines, i + 1, "cwd: ");
        break;
      case MemoryLayout::task_groups:
        if (line.starts_with("# ")) {
          // A different level-one heading ends the task group and clears its project; deeper
          // headings keep it.
          project = line.starts_with("# Task Group:") ? project_hint(lines, i + 1, "applies_to: cwd=") : std::nullopt;
        }
        break;
      case MemoryLayout::memory_summary:
        if (line.starts_with("# ") || line.starts_with("## ")) {
          project.reset();
          // Level-three headings are read as paths only inside this section. There "### /srv/app"
          // sets the project, and "### Older notes" clears it because the text is no absolute
          // path.
          in_memory_list = line == "## What's in Memory";
        } else if (line.starts_with("### ") && in_memory_list) {
          project = project_from_path_text(line.substr(4));
        }
        break;
      default: break;
    }
    int level = 0;
    while (static_cast<std::size_t>(level) < line.size() && line[level] == '#') ++level;
    // Seven or more signs count as level six. The loop below then drops headings of the same or a
    // deeper level, so levels on the stack strictly increase: "# A", "### B", "## C" leaves "# A"
    // and "## C".
    level = std::min(level, 6);
    while (!stack.empty() && stack.back().first >= level) stack.pop_back();
    stack.emplace_back(level, std::string(line));
    section_key = heading_chain_key(stack);
    heading_line = std::string(line);
  }
  // A body without a trailing line feed ends while its last passage is still being gathered.
  complete();
  return out;
}

// Accepts the revision of the passage or the hash of its whole file. The first survives edits
// elsewhere in the file as long as the passage's own id, section, text and project stay the same;
// the second matches only while the file's content is unchanged.
bool source_matches_revision(const SourcePassage& entry, std::string_view revision) {
  return revision == entry.revision || revision == entry.file_hash;
}

namespace {

// ---- the build ----

struct ClaudeProjects {
  bool loaded = false;
  std::map<std::string, std::optional<std::string>> by_slug;  // none: ambiguous
};

class CatalogBuild {
 public:
  // Creates a note list for each client name up front, so a client without notes still appears
  // with an empty list. The folders are kept by reference and must outlive the build.
  CatalogBuild(const AgentFolders& folders, std::stop_token stop) : folders_(folders), stop_(std::move(stop)) {
    for (auto name : kClientNames) catalog_.notes[std::string(name)];
  }

  // Moves the catalog out, so this has to be the last call on a build.
  PassageCatalog take() { return std::move(catalog_); }

  // Keeps at most eight different notes per client, the earliest ones; repeats and later notes are
  // dropped silently.
  void note(std::string_view client, const fs::path& path, std::string_view reason) {
    auto& list = catalog_.notes[std::string(client)];
    std::string text = fmt::format("{}: {}", path.string(), reason);
    if (list.size() >= kNotesPerClient) return;
    if (std::find(list.begin(), list.end(), text) != list.end()) return;
    list.push_back(std::move(text));
  }

  // Markdown files (or folders) of base/rel, sorted; paths relative to base.
  std::vector<fs::path> list_folder(std::string_view client, const fs::path& base, const fs::path& rel,
                                    bool folders_only) {
    const fs::path shown = base / rel;
    // A stop request yields an empty list and no note. The scans then run out quickly, and the
    // catalog holds what was gathered so far.
    if (stop_.stop_requested()) return {};
    if (catalog_.entries_scanned > kEntryScanLimit - 1) {
      note(client, shown, "scan limit reached");
      return {};
    }
    auto opened = open_without_links(base, rel, true);
    if (!opened) {
      // A missing folder is normal for a client that is not installed or has no memories, so it
      // leaves no note.
      if (opened.error().kind != OpenFailure::Kind::not_found) note(client, shown, "cannot read directory");
      return {};
    }
    std::uint64_t room = kEntryScanLimit - catalog_.entries_scanned;
    auto listed = list_open_folder(std::move(*opened), room);
    if (!listed) {
      note(client, shown, "cannot read directory");
      return {};
    }
    std::vector<fs::path> kept;
    for (const auto& entry : *listed) {
      ++catalog_.entries_scanned;
      // The entry that brings the count to the limit is itself not used. With 4090 counted before,
      // six more may be listed, and the first five of them are considered.
      if (catalog_.entries_scanned >= kEntryScanLimit) {
        note(client, shown, "directory limit reached");
        break;
      }
      if (entry.unreadable) {
        note(client, shown, "unreadable entry");
        continue;
      }
      if (entry.name.starts_with('.')) continue;
      if (folders_only) {
        if (entry.kind == FileKind::folder) kept.push_back(rel / entry.name);
      } else {
        // The extension must be exactly "md" after the last dot, so "notes.MD" and "notes.md.bak"
        // are left out.
        auto dot = entry.name.rfind('.');
        bool md = dot != std::string::npos && entry.name.substr(dot + 1) == "md";
        if (entry.kind != FileKind::folder && entry.kind != FileKind::link && md) kept.push_back(rel / entry.name);
      }
    }
    // Sorting makes the order of the catalog independent of the order in which the file system
    // lists entries.
    std::sort(kept.begin(), kept.end());
    return kept;
  }

  // Takes one file through opening, limits, duplicate detection, reading and cutting, and hands
  // the passages to add_entries. A missing file is passed over silently, since callers try fixed
  // names that often do not exist; other failures leave a note.
  void scan_file(std::string_view client, const fs::path& base, const fs::path& rel,
                 const std::optional<std::string>& given_project, SourceKind kind, MemoryLayout layout) {
    const fs::path path = base / rel;
    if (stop_.stop_requested()) return;
    if (catalog_.entries_scanned > kEntryScanLimit - 1 || catalog_.bytes_read >= kBuildBytes ||
        catalog_.entries.size() >= kEntryLimit) {
      note(client, path, "catalog limit reached");
      return;
    }
    auto opened = open_without_links(base, rel);
    if (!opened) {
      if (opened.error().kind != OpenFailure::Kind::not_found)
        note(client, path, "cannot open regular file without following links");
      return;
    }
    // The remaining build budget can be smaller than the file limit: after 4,000,000 bytes read,
    // 194,304 are left. The check above ensures that it is at least one.
    std::uint64_t budget = std::min(kFileBytes, kBuildBytes - catalog_.bytes_read);
    auto facts = file_facts(*opened);
    if (!facts || facts->kind != FileKind::regular || facts->size > budget) {
      note(client, path, "not a regular file within size limit");
      return;
    }
    // The path of the opened file is what identifies it, so two routes to the same file meet in
    // the loop below.
    fs::path canonical = final_path(*opened).value_or(path);
    bool seen = false;
    // A file whose passages are already in the catalog is not read again; the client is added to
    // each of its passages. They keep the project and kind of the first scan, which makes the
    // order of the scans matter.
    for (auto& entry : catalog_.entries) {
      if (entry.canonical_path != canonical) continue;
      seen = true;
      if (std::find(entry.clients.begin(), entry.clients.end(), client) == entry.clients.end())
        entry.clients.emplace_back(client);
    }
    if (seen) return;
    // One byte beyond the budget is asked for, so a file that grew after the size check shows up
    // as too large instead of being cut short.
    auto content = read_bounded_text(*opened, budget + 1);
    if (!content || content->size() > budget) {
      note(client, path, "unreadable, oversized or not UTF-8");
      return;
    }
    catalog_.bytes_read += content->size();
    std::string file_hash = sha256::hex_digest(*content);
    std::optional<memory::Lesson> lesson;
    std::string_view text = *content;
    if (kind == SourceKind::lesson) {
      auto parsed = memory::parse_lesson_file(*content);
      // The parse can fail, or succeed without finding a lesson. Both cases, and a lesson with
      // blank content, end here with the same note.
      if (!parsed || !*parsed || utf8::is_blank((*parsed)->content)) {
        note(client, path, "unsupported native record");
        return;
      }
      lesson = std::move(**parsed);
      text = lesson->content;
    }
    std::string_view front, body = text;
    // For "---", "a: 1", "---", "Body" on four lines the closing fence is found at offset 8, so
    // front is "a: 1" and body starts at offset 13. Without a closing fence the whole text stays
    // body.
    if (text.size() >= 4 && text.starts_with("---\n")) {
      auto end = text.find("\n---\n", 4);
      if (end != std::string_view::npos) {
        front = text.substr(4, end - 4);
        body = text.substr(end + 5);
      }
    }
    std::optional<std::string> project;
    bool global = false;
    if (kind == SourceKind::lesson && given_project && *given_project == "_") global = true;
    if (given_project && is_plain_file_name(*given_project)) project = given_project;
    std::vector<CutPassage> passages;
    if (kind == SourceKind::lesson) {
      // A lesson stays one passage, with no heading and an empty section key, however many
      // paragraphs it has.
      passages.push_back({"", std::string(utf8::trim_space(body)), "", {}, project});
    } else {
      passages = cut_passages(body, layout, project);
    }
    add_entries(client, path, canonical, file_hash, kind, front, global, lesson, std::move(passages));
  }

  // Turns passages into catalog entries while the limits allow. A passage that is too large is
  // skipped and the next one tried, but a full catalog ends the file.
  void add_entries(std::string_view client, const fs::path& path, const fs::path& canonical,
                   const std::string& file_hash, SourceKind kind, std::string_view front, bool global,
                   const std::optional<memory::Lesson>& lesson, std::vector<CutPassage> passages) {
    std::map<std::string, std::uint64_t> per_heading;
    const bool claude_index = client == kClaude && kind == SourceKind::memory && path.filename() == "MEMORY.md";
    for (auto& passage : passages) {
      if (catalog_.entries.size() >= kEntryLimit) {
        note(client, path, "entry limit reached");
        return;
      }
      if (passage.text.size() > kPassageBytes) {
        note(client, path, "passage exceeds display budget");
        continue;
      }
      // Skips index lines of the form "- [Title](file.md)", which point to a note instead of
      // holding one. Other lines of the index file are kept.
      if (claude_index) {
        std::string_view rest = passage.text;
        if (rest.starts_with("- ") || rest.starts_with("* ")) rest.remove_prefix(2);
        if (rest.starts_with('[') && rest.find("](") != std::string_view::npos) continue;
      }
      if (passage.text.empty() || passage.text == "---") continue;
      // The id is built from the path, the heading line and this running number, not from the
      // text, so editing a passage keeps its id. Adding a passage before it under the same heading
      // line shifts the number. The zero bytes keep the three parts apart.
      std::uint64_t n = per_heading[passage.heading_line]++;
      std::string id_text = path.string();
      id_text.push_back('\0');
      id_text += passage.heading_line;
      id_text.push_back('\0');
      id_text += std::to_string(n);
      std::string id = sha256::hex_digest(id_text);
      std::string display;
      if (lesson && lesson->user_rule)
        display = fmt::format("{}\nOriginal quote: {}", passage.text, lesson->user_rule->quote);
      else if (!passage.heading_line.empty())
        display = fmt::format("{}\n{}", passage.heading_line, passage.text);
      else
        display = passage.text;
      // The front matter belongs to the whole file, so it is repeated with each passage; a passage
      // shown alone would otherwise lose it.
      if (kind == SourceKind::instruction && !front.empty()) display = fmt::format("---\n{}\n---\n{}", front, display);
      // Checked again because the heading, quote and front matter have been added since the first
      // size check.
      if (display.size() > kPassageBytes || catalog_.display_bytes + display.size() > kDisplayBytes) {
        note(client, path, "passage exceeds display budget");
        continue;
      }
      catalog_.display_bytes += display.size();
      SourcePassage entry;
      entry.id = id;
      entry.text = std::move(display);
      entry.project = passage.project;
      entry.kind = kind;
      entry.lesson = lesson;
      // revision_of reads the id, text, project, kind and lesson, so these must be set before this
      // line. The clients are not part of it, so another client found later for the same file
      // leaves the revision as it is.
      entry.revision = revision_of(entry, passage.section_key);
      entry.clients = {std::string(client)};
      entry.path = path;
      entry.global = global;
      entry.canonical_path = canonical;
      entry.file_hash = file_hash;
      entry.headings = std::move(passage.headings);
      catalog_.entries.push_back(std::move(entry));
    }
  }

  // Hashes the array of id, section key, text, project, kind and lesson. A missing project is
  // written as a bare null, which differs from a project named "null" in quotes.
  static std::string revision_of(const SourcePassage& entry, const std::string& section_key) {
    std::string json = "[";
    append_compact_json_string(json, entry.id);
    json += ',';
    append_compact_json_string(json, section_key);
    json += ',';
    append_compact_json_string(json, entry.text);
    json += ',';
    if (entry.project)
      append_compact_json_string(json, *entry.project);
    else
      json += "null";
    json += ',';
    append_compact_json_string(json, source_kind_word(entry.kind));
    json += ',';
    json += entry.lesson ? memory::serialize_lesson(*entry.lesson) : "null";
    json += ']';
    return sha256::hex_digest(json);
  }

  void scan_rules_tree(const fs::path& base, const fs::path& rel, const std::optional<std::string>& project,
                       int depth) {
    for (const auto& file : list_folder(kClaude, base, rel, false))
      scan_file(kClaude, base, file, project, SourceKind::instruction, MemoryLayout::plain);
    // With the start at depth 0 this reads the rules folder and four levels below it. The depth
    // bound ends the recursion independently of the entry limit.
    if (depth >= 4) return;
    for (const auto& sub : list_folder(kClaude, base, rel, true)) scan_rules_tree(base, sub, project, depth + 1);
  }

  // The layout follows from the parent folder and, directly in a memory folder, from the file
  // name. Files with other names are cut as plain text.
  void scan_codex_memory_file(const fs::path& base, const fs::path& rel) {
    std::string parent = rel.parent_path().filename().string();
    std::string name = rel.filename().string();
    MemoryLayout layout = MemoryLayout::plain;
    if (parent == "rollout_summaries" || parent == "session_summaries") {
      layout = MemoryLayout::rollout_summary;
    } else if (parent == "memories" || parent == "memories_v2") {
      if (name == "memory_summary.md") layout = MemoryLayout::memory_summary;
      if (name == "MEMORY.md") layout = MemoryLayout::task_groups;
      if (name == "raw_memories.md") layout = MemoryLayout::threads;
    }
    scan_file(kCodex, base, rel, std::nullopt, SourceKind::memory, layout);
  }

  // A small JSON metadata file read for a client; none for any failure.
  template <typename T>
  std::optional<T> read_metadata(std::string_view client, const fs::path& base, const fs::path& rel,
                                 std::uint64_t limit) {
    auto opened = open_without_links(base, rel);
    if (!opened) return std::nullopt;
    auto facts = file_facts(*opened);
    if (!facts || facts->kind != FileKind::regular) return std::nullopt;
    // The size is tested before reading, and again afterwards on the text itself, in case the file
    // grew in between.
    if (facts->size > limit) {
      note(client, base / rel, "project metadata exceeds the size limit");
      return std::nullopt;
    }
    auto text = read_bounded_text(*opened, limit + 1);
    if (!text) return std::nullopt;
    if (text->size() > limit) {
      note(client, base / rel, "project metadata exceeds the size limit");
      return std::nullopt;
    }
    auto parsed = codec::read_json<T>(*text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
  }

  std::optional<std::string> read_codex_scope(const fs::path& d) {
    auto scope = read_metadata<CodexScope>(kCodex, folders_.codex, d / "scope.json", 65'536);
    if (!scope) return std::nullopt;
    return project_from_folder(scope->cwd);
  }

  void load_claude_projects() {
    // Set before the reading, so a missing or broken file is tried once per build and not again
    // for each project folder.
    claude_.loaded = true;
    auto json = read_metadata<ClaudeJson>(kClaude, folders_.claude, ".claude.json", 4'194'304);
    // The file beside the agent folder is used only when that folder is the default one in the
    // home folder; with a folder set elsewhere it would belong to a different setup.
    if (!json && same_path(folders_.claude, folders_.home / ".claude"))
      json = read_metadata<ClaudeJson>(kClaude, folders_.home, ".claude.json", 4'194'304);
    if (!json) return;
    for (const auto& [key, value] : json->projects) {
      std::string slug = claude_project_slug(key);
      auto [it, fresh] = claude_.by_slug.emplace(slug, key);
      // Two paths with one slug, such as "/srv/a.b" and "/srv/a-b", cancel each other, and a third
      // leaves the slug ambiguous.
      if (!fresh) it->second.reset();
    }
  }

  // The sub-folders of a folder for the project search, listed once per build.
  const std::vector<std::pair<fs::path, std::string>>* search_listing(const fs::path& folder) {
    auto cached = listings_.find(folder);
    if (cached != listings_.end()) return cached->second ? &*cached->second : nullptr;
    // The empty slot is stored before the folder is read, so a failed listing is remembered as
    // well. References into a std::map stay valid on later insertions, so the returned pointer
    // does too.
    auto& slot = listings_[folder];
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return nullptr;
    std::vector<std::pair<fs::path, std::string>> subs;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return nullptr;
      if (search_budget_ == 0) return nullptr;
      --search_budget_;
      // The status of the entry itself is taken, without following links, so linked folders are
      // not searched and cannot lead into a loop.
      auto status = it->symlink_status(ec);
      if (ec) return nullptr;
      if (!fs::is_directory(status)) continue;
      std::string name = it->path().filename().string();
      if (!utf8::valid(name)) continue;
      subs.emplace_back(it->path(), claude_project_slug(name));
    }
    slot = std::move(subs);
    return &*slot;
  }

  // Finds the folder behind a slug by matching real folder names, since a dash may stand for a
  // separator or another character. For "-srv-my-app" the search starts at "/", matches "srv" and
  // goes on with "my-app". That fits a folder "my-app" or "my.app", or "my" with "app" inside it.
  std::optional<std::string> search_claude_project(const std::string& name) {
    std::string home_text = folders_.home.string();
    if (!utf8::valid(home_text)) return std::nullopt;
    std::string home_slug = claude_project_slug(home_text);
    fs::path start;
    std::string rest;
    if (name.size() > home_slug.size() && name.starts_with(home_slug + "-")) {
      start = folders_.home;
      rest = name.substr(home_slug.size() + 1);
    } else if (name.starts_with("-")) {
      start = "/";
      rest = name.substr(1);
    } else {
      return std::nullopt;
    }
    std::vector<std::pair<fs::path, std::string>> stack{{start, rest}};
    std::optional<fs::path> match;
    while (!stack.empty()) {
      auto [folder, remaining] = stack.back();
      stack.pop_back();
      auto subs = search_listing(folder);
      // A folder that cannot be listed, or a spent budget, ends the search with none, because a
      // single match could no longer be shown to be the only one.
      if (!subs) return std::nullopt;
      for (const auto& [sub, slug] : *subs) {
        if (!remaining.starts_with(slug)) continue;
        if (remaining.size() == slug.size()) {
          if (match) return std::nullopt;
          match = sub;
        } else if (remaining[slug.size()] == '-') {
          stack.emplace_back(sub, remaining.substr(slug.size() + 1));
        }
      }
    }
    if (!match) return std::nullopt;
    return project_from_folder(match->string());
  }

  // Asks three sources in turn: the index in the folder, the projects file, then the search on
  // disk. A source that knows the slug settles the matter even when its path yields no project,
  // and an ambiguous slug is not searched for.
  std::optional<std::string> resolve_claude_project(const fs::path& p_rel) {
    std::string name = p_rel.filename().string();
    if (!utf8::valid(name)) return std::nullopt;
    if (auto index = read_metadata<SessionsIndex>(kClaude, folders_.claude, p_rel / "sessions-index.json", 1'048'576);
        index && claude_project_slug(index->originalPath) == name) {
      return project_from_folder(index->originalPath);
    }
    if (!claude_.loaded) load_claude_projects();
    if (auto it = claude_.by_slug.find(name); it != claude_.by_slug.end()) {
      if (!it->second) return std::nullopt;
      return project_from_folder(*it->second);
    }
    return search_claude_project(name);
  }

  // Walks from the scope folder up to the project root and scans the instruction files and rules
  // of each folder on the way. The home folder itself gets no project name.
  void project_walk(const ImportScope& scope) {
    const fs::path root = session::find_project_root(scope.folder);
    std::optional<std::string> project;
    if (!same_path(scope.folder, folders_.home)) project = session::project_name(scope.folder);
    fs::path folder = scope.folder;
    for (;;) {
      std::size_t before = catalog_.entries.size();
      for (auto client : kClientNames)
        for (const auto& name : instruction_names(client))
          scan_file(client, folder, name, project, SourceKind::instruction, MemoryLayout::plain);
      scan_rules_tree(folder, ".claude/rules", project, 0);
      bool at_root = same_path(folder, root);
      if (!at_root) {
        std::string prefix =
            fmt::format("Only in {} within this project:\n", folder.lexically_relative(root).string());
        // Marks the passages added in this folder, those from index before on, as limited to it.
        // For "/srv/app/web" in project "/srv/app" the prefix names "web". The revision is hashed
        // anew with the prefix, so it covers the limit too.
        for (std::size_t i = before; i < catalog_.entries.size(); ++i) {
          auto& entry = catalog_.entries[i];
          entry.text = prefix + entry.text;
          entry.revision = sha256::hex_digest(prefix + entry.revision);
        }
      }
      if (at_root || !folder.has_relative_path()) break;
      fs::path parent = folder.parent_path();
      auto rel = parent.lexically_relative(root);
      // A relative path that is empty or begins with ".." means that the parent lies outside the
      // project, so the walk ends there.
      if (rel.empty() || *rel.begin() == "..") break;
      folder = parent;
    }
  }

  void client_rows() {
    const auto& f = folders_;
    // Row 3: instruction files of the agents' own folders.
    scan_file(kClaude, f.claude, "CLAUDE.md", std::nullopt, SourceKind::instruction, MemoryLayout::plain);
    for (const auto& name : instruction_names(kCodex))
      scan_file(kCodex, f.codex, name, std::nullopt, SourceKind::instruction, MemoryLayout::plain);
    scan_file(kOpenCode, f.opencode, "AGENTS.md", std::nullopt, SourceKind::instruction, MemoryLayout::plain);
    // With the default folder this is the file already scanned for Claude Code above, so its
    // passages just gain a second client.
    scan_file(kOpenCode, f.home, ".claude/CLAUDE.md", std::nullopt, SourceKind::instruction, MemoryLayout::plain);
    for (const auto& name : instruction_names(kPi))
      scan_file(kPi, f.pi, name, std::nullopt, SourceKind::instruction, MemoryLayout::plain);
    // Row 4: the rule tree.
    scan_rules_tree(f.claude, "rules", std::nullopt, 0);
    // Row 5: Claude Code project memories.
    for (const auto& p : list_folder(kClaude, f.claude, "projects", true)) {
      auto files = list_folder(kClaude, f.claude, p / "memory", false);
      // Checked before the project is resolved, because that may read metadata files and search
      // the disk.
      if (files.empty()) continue;
      auto project = resolve_claude_project(p);
      for (const auto& file : files)
        scan_file(kClaude, f.claude, file, project, SourceKind::memory, MemoryLayout::plain);
    }
    // Row 6: Codex memories.
    for (const char* m : {"memories", "memories_v2"}) {
      const fs::path mem = m;
      for (const auto& file : list_folder(kCodex, f.codex, mem, false)) scan_codex_memory_file(f.codex, file);
      for (const char* r : {"resources", "extensions/external_agent_import/resources"}) {
        for (const auto& d : list_folder(kCodex, f.codex, mem / r, true)) {
          // Each resource folder carries its own scope, which applies to the files directly in it;
          // without a usable one they have no project.
          auto project = read_codex_scope(d);
          for (const auto& file : list_folder(kCodex, f.codex, d, false))
            scan_file(kCodex, f.codex, file, project, SourceKind::memory, MemoryLayout::plain);
        }
      }
      for (const char* s : {"rollout_summaries", "session_summaries"})
        for (const auto& file : list_folder(kCodex, f.codex, mem / s, false)) scan_codex_memory_file(f.codex, file);
    }
    // Row 7: the sibling agent's lessons.
    if (!f.sentrel) return;
    for (const auto& l : list_folder(kSentrel, *f.sentrel, "learning", true)) {
      std::string name = l.filename().string();
      std::optional<std::string> project;
      if (utf8::valid(name)) project = name;
      // The "_" folder holds its lessons directly, and scan_file marks them as global. Other
      // folders are project names with one more level of folders between them and the files.
      if (name == "_") {
        for (const auto& file : list_folder(kSentrel, *f.sentrel, l, false))
          scan_file(kSentrel, *f.sentrel, file, project, SourceKind::lesson, MemoryLayout::plain);
        continue;
      }
      for (const auto& role : list_folder(kSentrel, *f.sentrel, l, true))
        for (const auto& file : list_folder(kSentrel, *f.sentrel, role, false))
          scan_file(kSentrel, *f.sentrel, file, project, SourceKind::lesson, MemoryLayout::plain);
    }
  }

 private:
  const AgentFolders& folders_;
  const std::stop_token stop_;
  PassageCatalog catalog_;
  ClaudeProjects claude_;
  // An empty optional stands for a folder that could not be listed, as opposed to a list without
  // sub-folders.
  std::map<fs::path, std::optional<std::vector<std::pair<fs::path, std::string>>>> listings_;
  // Shared by the searches of the whole build, not renewed for each slug.
  std::uint64_t search_budget_ = 4096;
};

}  // namespace

// The project walk comes first, so a file that is also reached through a client's own folder keeps
// the project of the walk. A clients scope skips the walk, and a project scope ends after it.
PassageCatalog scan_import_sources(const AgentFolders& folders, const ImportScope& scope, std::stop_token stop) {
  CatalogBuild build(folders, std::move(stop));
  if (scope.kind != ScopeKind::clients) {
    build.project_walk(scope);
    if (scope.kind == ScopeKind::project) return build.take();
  }
  build.client_rows();
  return build.take();
}

// A stop is not reported as an error: the result is then the part of the catalog built so far.
Result<PassageCatalog> build_import_catalog(const ImportScope& scope, std::stop_token stop) {
  auto folders = locate_agent_folders();
  if (!folders) return fail(folders.error());
  return scan_import_sources(*folders, scope, std::move(stop));
}

}  // namespace wendro::memory_import
