/*
 * Turns lessons into front-matter text files and back, with a process-wide cache of parsed files.
 * A write checks and renders first, then fills a temporary file and renames it, so readers find
 * either the old text or the complete new one. A read asks the cache for a parse with the same
 * stamp; on a miss the file is parsed outside the cache lock and then remembered. A file that
 * fails to parse is moved to `.invalid`, one in a newer format stays in place, and both count as
 * no lesson.
 */
#include "wendro/memory/lesson_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <limits>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "wendro/codec/codec.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/random.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/memory/provenance.hpp"

namespace wendro::memory {

namespace {

// Keeps any text on one line by escaping backslash, quote and line feed, the same three that
// `unescape` turns back. A text of two lines, `a` and `b`, is written as `"a\nb"`.
void append_quoted(std::string& out, std::string_view key, std::string_view value) {
  out.append(key);
  out.append(": \"");
  for (char c : value) {
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '"') {
      out.append("\\\"");
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
  out.append("\"\n");
}

// Bare values are written without escapes, so a line break would end the value early and turn the
// rest into another front-matter line.
Status check_bare(std::string_view field, std::string_view value) {
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    return fail(fmt::format("{}: the value {} cannot be written: it holds a line break", field,
                            utf8::debug_quoted(value)));
  }
  return {};
}

// Writes the value as it is; the caller must have made sure that it holds no line break.
void append_bare(std::string& out, std::string_view key, std::string_view value) {
  out.append(key);
  out.append(": ");
  out.append(value);
  out.push_back('\n');
}

template <typename T>
void append_json(std::string& out, std::string_view key, const T& value) {
  out.append(key);
  out.append(": ");
  (void)codec::write_json(out, value);  // lists of texts and provenances hold no paths
  out.push_back('\n');
}

// The shortest decimal that reads back as the same double, never with an
// exponent; a whole number without a fraction.
std::string importance_text(double value) {
  // Fixed notation of a double can need over 300 characters, for very large and very small values
  // alike; the buffer has room for both.
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// Scans left to right and consumes both characters of an escape, so an escaped backslash followed
// by `n` gives a backslash and an `n`, not a line break. An unknown escape or a lone backslash at
// the end is kept as it stands.
std::string unescape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '\\' && i + 1 < value.size()) {
      char next = value[i + 1];
      if (next == '"' || next == '\\') {
        out.push_back(next);
        ++i;
        continue;
      }
      if (next == 'n') {
        out.push_back('\n');
        ++i;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

// An unsigned decimal with an optional leading "+"; the error reads as the
// integer parser's text.
template <typename U>
Result<U> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return fail("cannot parse integer from empty string");
  // `from_chars` stops at the first character it cannot use and still reports success, so `12a`
  // would read as 12. Testing every character first refuses it.
  for (char c : text) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
  }
  U value = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  // The target type sets the range: 4294967296 is refused for 32 bits but accepted for 64.
  if (res.ec == std::errc::result_out_of_range) return fail("number too large to fit in target type");
  return value;
}

std::optional<double> parse_float(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, so `0.7x` gives no value instead of 0.7.
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Reads a comma list with or without brackets: `[a, , b]` gives `a` and `b`. There is no escaping,
// so an item cannot contain a comma.
std::vector<std::string> split_list(std::string_view value, bool strip_quotes) {
  while (!value.empty() && value.front() == '[') value.remove_prefix(1);
  while (!value.empty() && value.back() == ']') value.remove_suffix(1);
  std::vector<std::string> out;
  std::size_t start = 0;
  // The `<=` lets the last item, which has no comma after it, be handled like the others. An empty
  // value makes one pass and adds nothing.
  while (start <= value.size()) {
    std::size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view piece = utf8::trim_space(value.substr(start, comma - start));
    if (strip_quotes) {
      while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
      while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
    }
    if (!piece.empty()) out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

// Tries JSON first, which keeps commas inside items, then falls back to the plain comma list: `[a,
// "b"]` is not valid JSON but still gives `a` and `b`.
std::vector<std::string> read_loose_list(std::string_view value) {
  if (auto list = codec::read_json<std::vector<std::string>>(value)) return std::move(*list);
  return split_list(value, true);
}

// Makes temporary names differ between threads of this process; the process id in the name does so
// between processes.
std::atomic<std::uint64_t> temp_counter{0};

// ---- the parse cache ----

struct CachedParse {
  std::uintmax_t size = 0;
  std::int64_t mtime_ns = 0;
  std::uint64_t inode = 0;
  std::shared_ptr<const Lesson> lesson;  // null: not a lesson file
};

// Parsed files by folder, then by file name, so that reading a folder looks
// its files up under one lock with short keys.
struct ParseCache {
  // Guards `folders` and `count`. Pointers returned by the lookups point into the maps, so they
  // may be used only while it is held.
  std::mutex mutex;
  std::unordered_map<std::string, std::unordered_map<std::string, CachedParse>> folders;
  // The number of files over all folders, kept by hand so that the limit can be tested without
  // walking the maps.
  std::size_t count = 0;

  // The remembered parse of the file when its stamp is unchanged (the mutex held).
  const CachedParse* find(const std::string& folder, const std::string& name, const FileStamp& stamp) const {
    auto f = folders.find(folder);
    if (f == folders.end()) return nullptr;
    return find_in(f->second, name, stamp);
  }
  static const CachedParse* find_in(const std::unordered_map<std::string, CachedParse>& folder,
                                    const std::string& name, const FileStamp& stamp) {
    auto it = folder.find(name);
    if (it == folder.end()) return nullptr;
    const CachedParse& c = it->second;
    // Size, time and inode must all match. A rewrite through a temporary file has another inode
    // than the file it replaces, so it is noticed even when size and time are equal.
    return c.size == stamp.size && c.mtime_ns == stamp.mtime_ns && c.inode == stamp.inode ? &c : nullptr;
  }
};

ParseCache& parse_cache() {
  static auto* cache = new ParseCache;  // never destroyed: readers may run at exit
  return *cache;
}

// At this many entries the whole cache is emptied, which costs fresh parses but needs no record of
// which entries are old.
constexpr std::size_t kParseCacheMax = 200000;

// Moves a file that cannot be parsed out of the way, so that later reads of the folder do not meet
// it again, and keeps its bytes for a person to look at. Success is reported as no lesson; failure
// to move it is an error.
Result<std::optional<Lesson>> quarantine(const fs::path& path, const Error& reason) {
  fs::path folder = path.parent_path();
  if (folder.empty()) return fail("learning record has no parent directory");
  fs::path invalid = folder / ".invalid";
  if (auto made = files::create_dirs(invalid, 0700); !made) return fail(made.error());
  if (!path.has_filename()) return fail("learning record has no filename");
  // The random prefix lets files of the same name be set aside repeatedly without replacing one
  // another.
  fs::path target = invalid / fmt::format("{}-{}", random::uuid_v4(), utf8::lossy(path.filename().native()));
  if (::rename(path.c_str(), target.c_str()) != 0) {
    int err = errno;
    // The file may have vanished since it was read, for example because another process moved it
    // first. If it is really gone there is nothing left to do; ENOENT with the file still present
    // is an error.
    if (err == ENOENT) {
      std::error_code ec;
      if (!fs::exists(fs::symlink_status(path, ec))) return std::optional<Lesson>{};
    }
    return fail(Error(errno_text(err)).context(fmt::format("quarantine invalid learning record {}", path.string())));
  }
  log::failure(
      fmt::format("Invalid learning record {} moved to {}: {}", path.string(), target.string(), reason.to_string()));
  return std::optional<Lesson>{};
}

Result<std::optional<Lesson>> read_uncached(const fs::path& path, bool& cacheable) {
  // Stays false for the outcomes that must be looked at again: a file that is gone, left in a
  // newer format or moved away.
  cacheable = false;
  auto bytes = files::read_file(path);
  if (!bytes) {
    std::error_code ec;
    // A file deleted between listing and reading counts as no lesson. The link itself is tested,
    // so a dangling link is still a read error.
    if (!fs::exists(fs::symlink_status(path, ec))) return std::optional<Lesson>{};
    return fail(Error(bytes.error().outermost()).context(fmt::format("read learning record {}", path.string())));
  }
  Result<std::optional<Lesson>> parsed = [&]() -> Result<std::optional<Lesson>> {
    // Invalid UTF-8 is handled like a parse error, so such a file is moved aside as well.
    if (auto bad = utf8::find_invalid(*bytes)) {
      return fail(Error(*bad).context("learning record is not valid UTF-8"));
    }
    return parse_lesson_file(*bytes);
  }();
  if (parsed) {
    // A file that is readable but is not a lesson counts too, so it is not parsed again until it
    // changes.
    cacheable = true;
    return parsed;
  }
  // This test must come before the quarantine: a record in a newer format is intact, and the
  // program that wrote it may still need it at its place.
  if (parsed.error().find_detail<UnsupportedRecordFormat>()) {
    log::failure(fmt::format("Learning record {} left unchanged: {}", path.string(), parsed.error().outermost()));
    return std::optional<Lesson>{};
  }
  return quarantine(path, parsed.error());
}

}  // namespace

// Refuses values that the line format cannot carry instead of altering them. Quoted texts need no
// check, since their line breaks are escaped.
Result<std::string> render_lesson_file(const Lesson& lesson) {
  if (auto ok = check_bare("memory_type", lesson.memory_type); !ok) return fail(ok.error());
  if (auto ok = check_bare("confidence", lesson.confidence); !ok) return fail(ok.error());
  if (auto ok = check_bare("scope", lesson.scope); !ok) return fail(ok.error());
  for (const auto& tag : lesson.tags) {
    // Tags are written bare between brackets and split at commas on reading, so the tag `a,b`
    // would come back as two tags.
    if (tag.find_first_of("\r\n,[]") != std::string::npos) {
      return fail(fmt::format("tags: the tag {} cannot be written: a tag holds no line break, `,`, `[` or `]`",
                              utf8::debug_quoted(tag)));
    }
  }
  for (const auto& [key, value] : lesson.extra) {
    // The reader splits a line at its first colon, so a key with a colon would come back
    // shortened, with the rest moved into the value.
    if (key.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      return fail(fmt::format("{}: the value cannot be written: it holds a line break", utf8::debug_quoted(key)));
    }
  }
  std::string out;
  out.reserve(512 + lesson.content.size());
  out.append("---\nformat_version: 1\n");
  append_quoted(out, "title", lesson.title);
  append_quoted(out, "content", lesson.content);
  append_bare(out, "memory_type", lesson.memory_type);
  append_bare(out, "importance", importance_text(lesson.importance));
  append_bare(out, "confidence", lesson.confidence);
  out.append("tags: [");
  for (std::size_t i = 0; i < lesson.tags.size(); ++i) {
    if (i) out.append(", ");
    out.append(lesson.tags[i]);
  }
  out.append("]\n");
  append_quoted(out, "source", lesson.source);
  append_quoted(out, "role", lesson.role);
  append_quoted(out, "project", lesson.project);
  append_bare(out, "scope", lesson.scope);
  append_quoted(out, "created", lesson.created);
  append_json(out, "related", lesson.related);
  append_json(out, "evidence", lesson.evidence);
  append_json(out, "user_rule", lesson.user_rule);
  append_json(out, "supersedes", lesson.supersedes);
  append_json(out, "artifacts", lesson.artifacts);
  append_bare(out, "outcome", outcome_name(lesson.outcome));
  append_quoted(out, "last_used", lesson.last_used);
  append_bare(out, "use_count", std::to_string(lesson.use_count));
  // Unknown keys go back with their raw value, quotes included, in the order of the map and not
  // that of the file they came from.
  for (const auto& [key, value] : lesson.extra) out.append(fmt::format("{}: {}\n", key, value));
  out.append("---\n");
  return out;
}

// The order of steps matters: checks and rendering come before any folder or file is made, the
// data is synced before the rename, and the folder is synced after it.
Status write_lesson_file(const fs::path& path, const Lesson& lesson) {
  if (auto ok = check_user_rule_provenance(lesson); !ok) return ok;
  // A value that cannot be written is refused before anything is created.
  auto text = render_lesson_file(lesson);
  if (!text) return fail(text.error());
  fs::path folder = path.parent_path();
  if (!folder.empty()) {
    if (auto made = files::create_dirs(folder, 0700); !made) {
      return fail(Error(made.error().outermost()).context(fmt::format("create learning directory {}", folder.string())));
    }
  }
  if (folder.empty()) return fail(fmt::format("learning file has no parent: {}", path.string()));
  std::string name = path.has_filename() && utf8::valid(path.filename().native()) ? path.filename().string() : "memory";
  // What writers killed half-way left here goes first, once per process.
  files::remove_stale_temps_once(folder, "lessons", files::is_numbered_temp_name);
  // Filled in by the call below; the rename and the clean-up both use it.
  fs::path temp;
  // Held until it has its final name, so that another process's sweep
  // leaves it alone.
  auto fd = files::create_held_temp(
      [&] { return folder / fmt::format(".{}.{}.{}.tmp", name, ::getpid(), temp_counter.fetch_add(1)); }, temp, 0,
      0600, 32);
  if (!fd) {
    const auto* failure = fd.error().find_detail<files::FileFailure>();
    // An existing name gets a message of its own, because it says that no temporary name could be
    // claimed, not that the folder cannot be written.
    if (failure && failure->code == EEXIST)
      return fail(fmt::format("could not reserve temporary learning file in {}", folder.string()));
    return fail(std::move(fd.error()));
  }
  Status written = files::write_all(fd->get(), *text);
  // Without this sync before the rename, a crash could leave the final name pointing at missing or
  // partial data.
  if (written && ::fsync(fd->get()) != 0) written = fail(errno_text(errno));
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = fail(errno_text(errno));
  // Closed only after the rename, since the open descriptor is what marks the file as in use. It
  // is closed even after an earlier failure, whose error is then the one kept.
  if (::close(fd->release()) != 0 && written) written = fail(errno_text(errno));
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  // The rename is a change to the folder, so the folder is synced to carry the new name to disk.
  files::sync_folder(folder);
  return {};
}

// Tells three outcomes apart: a lesson, no lesson (no front matter or no content) and an error for
// a record that is broken or too new. Text after the closing marker is not read.
Result<std::optional<Lesson>> parse_lesson_file(std::string_view text) {
  text = utf8::trim_space(text);
  if (text.size() < 3 || !text.starts_with("---")) return std::optional<Lesson>{};
  std::string_view rest = text.substr(3);
  // Content cannot close the block by accident: its line breaks are written as escapes, so no line
  // of it starts on its own.
  std::size_t close = rest.find("\n---");
  if (close == std::string_view::npos) return std::optional<Lesson>{};
  std::string_view front = utf8::trim_space(rest.substr(0, close));

  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start <= front.size();) {
    std::size_t end = front.find('\n', start);
    if (end == std::string_view::npos) end = front.size();
    std::string_view line = front.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }

  // The version is looked for in a pass of its own, before other keys are read. Otherwise a newer
  // record could fail on a field with a changed meaning and be treated as broken. Versions 0 and 1
  // and a missing key pass.
  for (std::string_view line : lines) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (utf8::trim_space(line.substr(0, colon)) != "format_version") continue;
    auto version = parse_unsigned<std::uint32_t>(utf8::trim_space(line.substr(colon + 1)));
    if (!version) return fail(std::move(version.error()).context("invalid learning format_version"));
    if (*version >= 2) {
      UnsupportedRecordFormat detail;
      detail.version = *version;
      // The attached detail is what `read_uncached` looks for to leave the file in place.
      return fail(Error(fmt::format("learning record format {} is newer than supported format 1", *version))
                      .with_detail(detail));
    }
  }

  Lesson lesson = default_lesson();
  // Keys may come in any order and missing ones keep their defaults. When a key is repeated the
  // last line wins.
  for (std::string_view raw_line : lines) {
    std::string_view line = utf8::trim_space(raw_line);
    // Only the first colon separates, so values such as times may contain more of them.
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = utf8::trim_space(line.substr(0, colon));
    std::string_view raw = utf8::trim_space(line.substr(colon + 1));
    std::string_view value = raw;
    // One pair of outer quotes is removed, and a lone quote character is left alone. The raw text
    // is kept beside it for unknown keys.
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') value = raw.substr(1, raw.size() - 2);
    if (key == "title") {
      lesson.title = unescape(value);
    } else if (key == "content") {
      lesson.content = unescape(value);
    } else if (key == "source") {
      lesson.source = unescape(value);
    } else if (key == "role") {
      lesson.role = unescape(value);
    } else if (key == "project") {
      lesson.project = unescape(value);
    } else if (key == "created") {
      lesson.created = unescape(value);
    } else if (key == "last_used") {
      lesson.last_used = unescape(value);
    } else if (key == "memory_type") {
      lesson.memory_type = std::string(value);
    } else if (key == "confidence") {
      lesson.confidence = std::string(value);
    } else if (key == "scope") {
      lesson.scope = std::string(value);
    } else if (key == "importance") {
      // An unreadable number does not fail the record: `importance: high` reads as 0.5, and a bad
      // `use_count` becomes 0.
      lesson.importance = parse_float(value).value_or(0.5);
    } else if (key == "use_count") {
      auto count = parse_unsigned<std::uint64_t>(value);
      lesson.use_count = count ? *count : 0;
    } else if (key == "tags") {
      lesson.tags = split_list(value, false);
    } else if (key == "related") {
      lesson.related = read_loose_list(value);
    } else if (key == "evidence") {
      lesson.evidence = read_loose_list(value);
    } else if (key == "artifacts") {
      lesson.artifacts = read_loose_list(value);
    } else if (key == "supersedes") {
      // Read strictly, unlike the lists above: a damaged value here, or in `user_rule`, makes the
      // whole record an error instead of being guessed at.
      auto list = codec::read_json<std::vector<std::string>>(value);
      if (!list) return fail(std::move(list.error()).context("invalid supersedes record IDs"));
      lesson.supersedes = std::move(*list);
    } else if (key == "user_rule") {
      auto rule = codec::read_json<std::optional<UserRuleProvenance>>(value);
      if (!rule) return fail(std::move(rule.error()).context("invalid user_rule provenance"));
      lesson.user_rule = std::move(*rule);
    } else if (key == "outcome") {
      std::string word(utf8::trim_space(value));
      // Folds ASCII capitals only, so `Verified` is accepted; any other word becomes `unknown`.
      for (char& c : word) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      lesson.outcome = word == "verified" ? Outcome::verified : word == "failed" ? Outcome::failed : Outcome::unknown;
    } else if (key == "format_version") {
    } else {
      // Keeps the raw text so that rendering the lesson again writes the same value.
      lesson.extra[std::string(key)] = std::string(raw);
    }
  }
  // The same check runs before writing, so a record that fails it can neither be written nor read
  // here.
  if (auto ok = check_user_rule_provenance(lesson); !ok) return fail(ok.error());
  if (lesson.content.empty()) return std::optional<Lesson>{};
  return std::optional<Lesson>(std::move(lesson));
}

// Takes the stamp itself, for callers that have not listed the folder. A missing file is no
// lesson, not an error.
Result<std::optional<Lesson>> read_lesson_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<Lesson>{};
    return fail(Error(errno_text(errno))
                    .context(fmt::format("read learning record {}", path.string()))
                    .context(fmt::format("load learning record {}", path.string())));
  }
  // The time is kept in nanoseconds, seconds x 1000000000 plus the remainder, so two writes within
  // one second can differ.
  FileStamp stamp{static_cast<std::uintmax_t>(st.st_size),
                  static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                  static_cast<std::uint64_t>(st.st_ino)};
  auto read = read_lesson_file(path, stamp);
  // The cached parse carries its path; this overload hands out its copy without one.
  if (read && *read) (*read)->path.clear();
  return read;
}

namespace {

// Parses a file the cache does not hold (or holds in an older state) and
// remembers the outcome when it is one that stays until the file changes.
Result<std::shared_ptr<const Lesson>> read_and_remember(const fs::path& path, const FileStamp& stamp) {
  bool cacheable = false;
  // Runs without the cache lock, so slow reads do not hold up other threads. Two threads may parse
  // the same file at once; the later one replaces the entry with its own.
  auto result = read_uncached(path, cacheable);
  if (!result) return fail(std::move(result.error()).context(fmt::format("load learning record {}", path.string())));
  std::shared_ptr<const Lesson> lesson;
  if (*result) {
    (*result)->path = path.native();
    lesson = std::make_shared<const Lesson>(std::move(**result));
  }
  ParseCache& cache = parse_cache();
  std::lock_guard lock(cache.mutex);
  auto& folder = cache.folders[path.parent_path().native()];
  const std::string name = path.filename().native();
  if (cacheable) {
    if (cache.count >= kParseCacheMax) {
      // The stamp was taken before the read, so a file changed in between is stored under its old
      // stamp and parsed again next time. Clearing also destroys the map that `folder` refers to,
      // which is why the folder is looked up anew below.
      cache.folders.clear();
      cache.count = 0;
    }
    auto [it, added] = cache.folders[path.parent_path().native()].insert_or_assign(
        name, CachedParse{stamp.size, stamp.mtime_ns, stamp.inode, lesson});
    (void)it;
    // `added` is false when an older parse of the same file was replaced, so the count rises for
    // new entries only.
    cache.count += added;
  } else if (folder.erase(name) > 0) {
    --cache.count;
  }
  return lesson;
}

}  // namespace

// Hands out the cached object itself, shared and read-only. A null pointer means that the file
// holds no lesson, and that answer may come from the cache too.
Result<std::shared_ptr<const Lesson>> read_shared_lesson_file(const fs::path& path, const FileStamp& stamp) {
  {
    ParseCache& cache = parse_cache();
    std::lock_guard lock(cache.mutex);
    if (const CachedParse* hit = cache.find(path.parent_path().native(), path.filename().native(), stamp)) {
      return hit->lesson;
    }
  }
  return read_and_remember(path, stamp);
}

// Answers what it can under one lock, then parses the misses one by one without it. The first file
// that fails ends the call with its error.
Result<std::vector<std::shared_ptr<const Lesson>>> read_shared_lesson_files(const fs::path& folder,
                                                                            const std::vector<StampedFile>& files) {
  // Slots follow the input, so late results land in their place and the order of `files` is kept.
  std::vector<std::shared_ptr<const Lesson>> found(files.size());
  std::vector<std::size_t> misses;
  {
    ParseCache& cache = parse_cache();
    std::lock_guard lock(cache.mutex);
    // The folder is looked up once, not once per file.
    auto held = cache.folders.find(folder.native());
    for (std::size_t i = 0; i < files.size(); ++i) {
      const CachedParse* hit =
          held == cache.folders.end() ? nullptr : ParseCache::find_in(held->second, files[i].name, files[i].stamp);
      if (hit) {
        found[i] = hit->lesson;
      } else {
        misses.push_back(i);
      }
    }
  }
  for (std::size_t i : misses) {
    auto read = read_and_remember(folder / files[i].name, files[i].stamp);
    if (!read) return fail(read.error());
    found[i] = std::move(*read);
  }
  // Empty slots are files without a lesson. They may be removed only now, since the stored indexes
  // would shift; the result can be shorter than `files`.
  std::erase(found, nullptr);
  return found;
}

// Returns a copy that the caller may change without touching the cached lesson.
Result<std::optional<Lesson>> read_lesson_file(const fs::path& path, const FileStamp& stamp) {
  auto shared = read_shared_lesson_file(path, stamp);
  if (!shared) return fail(shared.error());
  if (!*shared) return std::optional<Lesson>{};
  return std::optional<Lesson>(**shared);
}

}  // namespace wendro::memory
