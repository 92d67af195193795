/*
 * Stores, finds, replaces and prints the notes and lessons kept as files under the data folder. A
 * store request passes through memory_store_action, which picks the folder, has store_memory_note
 * build the lesson, compares it with load_context_notes, and only then touches the disk. Lookups
 * go the other way: folders are loaded into lessons, lessons_to_memory_entries gives them ids, and
 * the render functions turn entries into text. No state is held between calls, so the files
 * themselves are the record and each call reads the folders anew through load_lesson_folder.
 */
#include "wendro/memory/notes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "wendro/config/folders.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/memory/archive.hpp"
#include "wendro/memory/clock.hpp"
#include "wendro/memory/lesson_file.hpp"
#include "wendro/memory/provenance.hpp"
#include "wendro/memory/ranking.hpp"
#include "wendro/memory/store.hpp"

namespace wendro::memory {

namespace {

// The limits on note, tag and excerpt length count Unicode scalars, not bytes. kSessionKeyChars is
// compared with a byte length, which is the same number for the ASCII ids that session_file_key
// keeps.
constexpr std::size_t kNoteChars = 4000;
constexpr std::size_t kSessionNoteChars = 200;
constexpr std::size_t kSessionTotalChars = 2000;
constexpr std::size_t kTagChars = 40;
constexpr std::size_t kSessionKeyChars = 128;
constexpr std::size_t kExcerptChars = 600;

// Splits a path into its components so that two spellings of one folder compare equal: `a//b/` and
// `a/./b` both give `a`, `b`. A leading `.` is kept and `..` is not resolved; no disk access takes
// place.
std::vector<std::string> path_names(const fs::path& path) {
  std::vector<std::string> names;
  bool first = true;
  for (const auto& part : path) {
    std::string name = part.string();
    if (name.empty() || (name == "." && !first)) continue;
    names.push_back(name);
    first = false;
  }
  return names;
}


bool is_session_note(const Lesson& lesson) { return lesson.scope == "session"; }

// Joins a folder's live lessons with its archived ones and appends them to `out` as entries. With
// `project_view` set, every lesson goes through validate_user_rule_statement for that project, and
// one that yields nothing is dropped. Loading errors return before `out` is changed.
Status append_folder_entries(std::vector<MemoryEntry>& out, const fs::path& folder, EntryOrigin origin,
                             std::optional<std::string_view> project_view) {
  auto lessons = load_lesson_folder(folder);
  if (!lessons) return fail(lessons.error());
  auto archived = list_archive_files(folder);
  if (!archived) return fail(archived.error());
  for (auto& lesson : *archived) lessons->push_back(std::move(lesson));
  std::vector<Lesson> kept;
  for (auto& lesson : *lessons) {
    if (project_view) {
      if (auto view = validate_user_rule_statement(lesson, *project_view)) kept.push_back(std::move(*view));
    } else {
      kept.push_back(std::move(lesson));
    }
  }
  for (auto& entry : lessons_to_memory_entries(std::move(kept), origin)) out.push_back(std::move(entry));
  return {};
}

}  // namespace

// Expects a tag that is already trimmed, since spaces count as allowed characters. Invalid UTF-8
// is refused at the first bad position, and an empty tag fails because at least one character must
// be counted.
bool tag_allowed(std::string_view tag) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < tag.size();) {
    auto d = utf8::decode(tag, i);
    if (!d.valid) return false;
    char32_t c = d.scalar;
    if (!(is_alnum(c) || c == ' ' || c == '-' || c == '_' || c == '.')) return false;
    ++chars;
    i += d.length;
  }
  return chars >= 1 && chars <= kTagChars;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  // Two digits per byte with a leading zero, so the byte 10 becomes `0a` and the 32 bytes always
  // give 64 digits.
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

// An absolute `name` would replace `base` altogether, as the path operator does, so the callers
// here run a project key through check_plain_component first. The fixed name `_` holds the global
// notes.
fs::path join_memory_path(const fs::path& base, std::string_view name) { return base / "memory" / std::string(name); }

std::string session_file_key(std::string_view id) {
  // `.` and `..` pass the character test below but name the folder itself and its parent, so they
  // are ruled out here. An empty id, one over 128 bytes or one such as `a/b` gets the digest
  // instead, which gives the same folder each time the same id comes back.
  bool plain = !id.empty() && id != "." && id != ".." && id.size() <= kSessionKeyChars;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == ':' || c == '_';
    if (!ok) plain = false;
  }
  return plain ? std::string(id) : sha256_hex(id);
}

// The key is joined as it stands, so it must come from session_file_key, not straight from the
// client.
Result<fs::path> session_memory_dir(std::string_view session_key) {
  auto data = config::data_dir();
  if (!data) return fail(data.error());
  return *data / "session-memory" / std::string(session_key);
}

// The order matters: load_context_notes keeps it, and lookups by id take the first match, so a
// project note wins over a global or session note with the same id.
Result<std::vector<fs::path>> note_folders(const MemoryContext& context) {
  auto data = config::data_dir();
  if (!data) return fail(data.error());
  if (auto ok = check_plain_component(context.project, "project key"); !ok) return fail(ok.error());
  std::vector<fs::path> folders{join_memory_path(*data, context.project), join_memory_path(*data, "_")};
  if (context.session_id) {
    auto session = session_memory_dir(session_file_key(*context.session_id));
    if (!session) return fail(session.error());
    folders.push_back(*session);
  }
  return folders;
}

// One folder that fails to load fails the whole call, so callers never decide about duplicates or
// replacements on a partial list.
Result<std::vector<MemoryEntry>> load_context_notes(const MemoryContext& context) {
  auto folders = note_folders(context);
  if (!folders) return fail(folders.error());
  std::vector<MemoryEntry> notes;
  for (const auto& folder : *folders) {
    auto lessons = load_lesson_folder(folder);
    if (!lessons) return fail(lessons.error());
    for (auto& entry : lessons_to_memory_entries(std::move(*lessons), EntryOrigin::note)) {
      notes.push_back(std::move(entry));
    }
  }
  return notes;
}

// The pointers refer into `notes` and hold only as long as that vector is neither changed nor
// destroyed.
std::vector<const MemoryEntry*> notes_in_folder(const std::vector<MemoryEntry>& notes, const fs::path& folder) {
  std::vector<const MemoryEntry*> out;
  const std::vector<std::string> wanted = path_names(folder);
  for (const auto& note : notes) {
    fs::path path(note.lesson.path);
    std::vector<std::string> names = path_names(path);
    if (names.empty() || (names.size() == 1 && names[0] == "/")) continue;  // no parent
    names.pop_back();
    // With the file name removed, the whole component list must match, so for the folder `/m/a`
    // the note `/m/a/x.md` counts and `/m/a/sub/x.md` does not.
    if (names == wanted) out.push_back(&note);
  }
  return out;
}

// Checks the request and builds the note in memory; nothing is written here. The length is taken
// after trimming, so surrounding blanks do not count, and exactly 4000 characters still pass.
Result<Lesson> store_memory_note(const NoteRequest& request, std::string_view role, std::string_view project,
                                 std::string_view source) {
  std::string_view content = utf8::trim_space(request.content);
  if (content.empty()) return fail("content: the text of the note is required");
  const auto chars = utf8::count_scalars(content);
  if (chars > kNoteChars) {
    return fail(fmt::format(
        "content: a note holds at most {} characters and this one has {}. Store one fact, decision or preference "
        "per note; a longer reference text belongs in a Markdown file under {}/",
        kNoteChars, chars, ".box"));
  }
  Lesson note = default_lesson();
  if (request.tags) {
    for (const auto& tag : *request.tags) {
      std::string_view trimmed = utf8::trim_space(tag);
      if (!tag_allowed(trimmed)) {
        return fail(fmt::format("tags: `{}` is not a tag. A tag is 1 to {} letters, digits, spaces, `-`, `_` or `.`",
                                tag, kTagChars));
      }
      note.tags.emplace_back(trimmed);
    }
  }
  note.content = std::string(content);
  note.title = request.title ? std::string(utf8::trim_space(*request.title)) : std::string();
  note.memory_type = "note";
  note.source = std::string(source);
  note.role = std::string(role);
  note.project = std::string(project);
  // Project scope is stored as `scoped`; is_session_note and render_memory_entry depend on these
  // exact words.
  note.scope = request.scope == NoteScope::global ? "global" : request.scope == NoteScope::session ? "session" : "scoped";
  note.created = format_created(std::chrono::system_clock::now());
  return note;
}

Status check_note_removable(const MemoryEntry& entry) {
  if (entry.lesson.source == "user") {
    return fail(fmt::format("`{}` was loaded by the user with /protocol; only the user removes it, with "
                            "`/protocol remove {}`",
                            entry.id, entry.id));
  }
  return {};
}

Status delete_replaced_notes(const std::vector<fs::path>& paths) {
  for (const auto& path : paths) {
    // A file that is already gone counts as deleted. Any other failure stops the loop, and files
    // removed before it stay removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return fail(Error(errno_text(errno)).context(fmt::format("delete the replaced note {}", path.string())));
    }
  }
  return {};
}

// Every check on the request runs before the first change on disk, so a refused request leaves the
// existing notes as they were. The new note is written before the replaced ones are deleted, so a
// failed write does not lose the old text.
Result<StoreOutcome> memory_store_action(const MemoryContext& context, const NoteRequest& request,
                                         std::string_view source) {
  const bool session = request.scope == NoteScope::session;
  fs::path folder;
  if (session) {
    if (!context.session_id) {
      return fail(
          "scope: this client does not tell Wendro which session is calling, so a note cannot be kept for the "
          "session only. Use `project` or `global`.");
    }
    auto dir = session_memory_dir(session_file_key(*context.session_id));
    if (!dir) return fail(dir.error());
    folder = *dir;
  } else {
    auto data = config::data_dir();
    if (!data) return fail(data.error());
    if (request.scope == NoteScope::project) {
      if (auto ok = check_plain_component(context.project, "project key"); !ok) return fail(ok.error());
    }
    folder = join_memory_path(*data, request.scope == NoteScope::global ? "_" : context.project);
  }
  auto note = store_memory_note(request, context.role, context.project, source);
  if (!note) return fail(note.error());
  const auto chars = utf8::count_scalars(note->content);
  if (session && chars > kSessionNoteChars) {
    return fail(fmt::format(
        "content: a session note holds at most {} characters and this one has {}. Keep the rule in one line and put "
        "the detail in a file whose path the note names.",
        kSessionNoteChars, chars));
  }
  auto notes = load_context_notes(context);
  if (!notes) return fail(notes.error());

  // Only the trimmed content is compared; a different title or other tags do not make a new note.
  // Project and global notes count as duplicates of each other, but a session note and a lasting
  // one do not, because the session copy would not serve later sessions.
  const MemoryEntry* duplicate = nullptr;
  for (const auto& entry : *notes) {
    if (is_session_note(entry.lesson) == session && utf8::trim_space(entry.lesson.content) == note->content) {
      duplicate = &entry;
      break;
    }
  }
  std::vector<fs::path> replaced;
  if (request.supersedes) {
    // All ids are resolved and checked first, so one unknown or protected id refuses the request
    // before any file is deleted.
    for (const auto& id : *request.supersedes) {
      const MemoryEntry* named = nullptr;
      for (const auto& entry : *notes) {
        if (entry.id == id) {
          named = &entry;
          break;
        }
      }
      if (!named) return fail(fmt::format("supersedes: no note has the id `{}`. Only notes can be replaced, not lessons", id));
      if (auto ok = check_note_removable(*named); !ok) return fail(ok.error());
      if (session && !is_session_note(named->lesson)) {
        return fail(fmt::format(
            "supersedes: `{}` is kept for later sessions, and a note of this session would take it away with it. "
            "Store the new note with scope `project` or `global` to replace it",
            id));
      }
      fs::path path(named->lesson.path);
      // The duplicate is left out because its file holds the text that the answer will point to.
      // An id named twice is entered once, which keeps the replaced count right.
      if (named == duplicate || std::find(replaced.begin(), replaced.end(), path) != replaced.end()) continue;
      replaced.push_back(path);
    }
  }
  if (duplicate) {
    if (auto ok = delete_replaced_notes(replaced); !ok) return fail(ok.error());
    return StoreOutcome{false, duplicate->id, 0};
  }
  if (session) {
    // `held` is what the session has now, for the message; `remaining` leaves out the notes about
    // to be replaced. With 1950 held, 150 of them replaced and 180 new, 1800 + 180 = 1980 fits
    // within 2000, though 1950 + 180 would not.
    std::size_t held = 0, remaining = 0;
    for (const MemoryEntry* entry : notes_in_folder(*notes, folder)) {
      auto n = utf8::count_scalars(entry->lesson.content);
      held += n;
      if (std::find(replaced.begin(), replaced.end(), fs::path(entry->lesson.path)) == replaced.end()) remaining += n;
    }
    if (remaining + chars > kSessionTotalChars) {
      return fail(fmt::format(
          "scope: the notes of this session hold at most {} characters in all; they hold {} now and this note has "
          "{}. Replace an older one with `supersedes` or `delete` one first.",
          kSessionTotalChars, held, chars));
    }
  }
  // The stem becomes the file name and also the returned id, matching what
  // lessons_to_memory_entries later derives from the path.
  const std::string stem = lesson_file_stem(*note);
  fs::path path = folder / (stem + ".md");
  if (auto made = files::create_dirs(folder, 0700); !made) {
    return fail(Error(made.error().outermost()).context(fmt::format("create the notes folder {}", folder.string())));
  }
  // O_EXCL claims the name with an empty file. write_lesson_file renames over its target, so
  // without this claim a note with the same stem would be overwritten silently.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) {
      return fail(fmt::format(
          "a note that starts with the same words was stored a moment ago as `{}`; change it with supersedes instead",
          stem));
    }
    return fail(Error(errno_text(errno)).context(fmt::format("create the note {}", path.string())));
  }
  ::close(fd);
  // On failure the empty placeholder is removed, or it would keep the name taken for the next
  // attempt.
  if (auto written = write_lesson_file(path, *note); !written) {
    ::unlink(path.c_str());
    return fail(written.error());
  }
  if (auto ok = delete_replaced_notes(replaced); !ok) return fail(ok.error());
  return StoreOutcome{true, stem, replaced.size()};
}

// ---- entries ----

std::vector<MemoryEntry> lessons_to_memory_entries(std::vector<Lesson> lessons, EntryOrigin origin) {
  std::vector<MemoryEntry> entries;
  entries.reserve(lessons.size());
  for (auto& lesson : lessons) {
    MemoryEntry entry;
    // A preference without a file has no name to take an id from, so its id is computed from the
    // lesson. Other entries use the file name without its extension: `notes/x.md` gives `x`. A
    // missing file name or one that is not valid UTF-8 gives an empty id.
    if (lesson.memory_type == "preference" && lesson.path.empty()) {
      entry.id = lesson_file_stem(lesson);
    } else {
      fs::path path(lesson.path);
      std::string stem = path.has_filename() ? path.stem().string() : std::string();
      entry.id = utf8::valid(stem) ? stem : std::string();
    }
    // The move comes after the id is worked out, since that step still reads the lesson's fields.
    entry.lesson = std::move(lesson);
    entry.origin = origin;
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string render_memory_entry(const MemoryEntry& entry) {
  const Lesson& l = entry.lesson;
  std::string_view kind;
  // Origin is tested first, so a note is described by its source and never as a rule the user
  // stated, even if its `user_rule` is set.
  if (entry.origin == EntryOrigin::note) {
    kind = l.source == "client-import" ? "imported note, not a user rule"
           : l.source == "user"        ? "note, loaded by the user"
                                       : "note, stored by an agent and not checked";
  } else if (l.user_rule) {
    kind = "rule the user stated";
  } else if (l.memory_type == "orientation") {
    kind = "lesson, an assumption that was not verified";
  } else if (l.memory_type == "experience") {
    kind = "lesson, record of a past task";
  } else {
    kind = "lesson";
  }
  // Team origin overrides the scope in the lesson. Any scope text other than `global` and
  // `session`, including the stored `scoped`, reads as this project.
  std::string_view scope = entry.origin == EntryOrigin::team ? "team"
                           : l.scope == "global"             ? "every project"
                           : l.scope == "session"            ? "this session"
                                                             : "this project";
  std::string relevance;
  // The score is a fraction shown as a rounded percentage: 0.875 becomes 88%. Without a score the
  // part is left out.
  if (entry.score) relevance = fmt::format(", relevance {}%", static_cast<long long>(std::lround(*entry.score * 100.0f)));
  return fmt::format("[{}] id: {} ({}{})", kind, entry.id, scope, relevance);
}

std::string memory_entry_in_full(const MemoryEntry& entry) {
  const Lesson& l = entry.lesson;
  std::string out = render_memory_entry(entry) + "\n";
  if (!l.title.empty()) out += l.title + "\n";
  out += l.content + "\n";
  if (!l.tags.empty()) out += fmt::format("tags: {}\n", join_texts(l.tags, ", "));
  if (!l.created.empty()) out += fmt::format("stored: {}\n", l.created);
  if (!l.evidence.empty()) out += fmt::format("evidence: {}\n", join_texts(l.evidence, ", "));
  return out;
}

// Like the full form, but with the content shortened and the stored and evidence lines omitted; an
// imported note names its first evidence item at the top instead.
EntryExcerpt memory_entry_excerpt(const MemoryEntry& entry) {
  const Lesson& l = entry.lesson;
  EntryExcerpt out;
  if (entry.origin == EntryOrigin::note && l.source == "client-import" && !l.evidence.empty()) {
    out.text += fmt::format("Imported from: {}\n", l.evidence.front());
  }
  out.text += render_memory_entry(entry) + "\n";
  if (!l.title.empty()) out.text += l.title + "\n";
  out.text += truncate_chars(l.content, kExcerptChars) + "\n";
  if (!l.tags.empty()) out.text += fmt::format("tags: {}\n", join_texts(l.tags, ", "));
  out.text += "\n";
  // Set only when the content exceeds 600 characters; exactly 600 is shown whole.
  out.cut = utf8::count_scalars(l.content) > kExcerptChars;
  return out;
}

// Places are searched one after another and the first match ends the search, so later folders are
// not even loaded. An error in a folder reached before a match fails the lookup.
Result<std::optional<MemoryEntry>> find_memory_entry(const MemoryContext& context, std::string_view id) {
  auto notes = load_context_notes(context);
  if (!notes) return fail(notes.error());
  for (auto& entry : *notes) {
    if (entry.id == id) return std::optional<MemoryEntry>(std::move(entry));
  }
  auto project_folder = project_lesson_dir(context.project, context.role);
  if (!project_folder) return fail(project_folder.error());
  auto global_folder = global_lesson_dir();
  if (!global_folder) return fail(global_folder.error());
  struct Place {
    fs::path folder;
    EntryOrigin origin;
    bool global;
  };
  std::vector<Place> places{{*project_folder, EntryOrigin::lesson, false}, {*global_folder, EntryOrigin::lesson, true}};
  for (const auto& team : team_lesson_folders()) places.push_back({team, EntryOrigin::team, false});
  for (const auto& place : places) {
    std::vector<MemoryEntry> entries;
    std::optional<std::string_view> view;
    // Only the global folder is filtered for the calling project; project and team entries are
    // taken as loaded.
    if (place.global) view = context.project;
    if (auto ok = append_folder_entries(entries, place.folder, place.origin, view); !ok) return fail(ok.error());
    for (auto& entry : entries) {
      if (entry.id == id) return std::optional<MemoryEntry>(std::move(entry));
    }
  }
  // An unknown id is a success holding nothing, which lets the caller tell it from a read error.
  return std::optional<MemoryEntry>{};
}

}  // namespace wendro::memory
