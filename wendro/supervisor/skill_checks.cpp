/*
 * Decides whether one skill condition holds, by handing its kind to a check on the text, the
 * similarity scores, the working folder or the process environment. Input that a check cannot use,
 * such as an empty name or a pattern that does not compile, makes the answer false. The folder
 * checks share one bounded walk, so a match beyond its limit is not found. No results are kept
 * between calls.
 */
#include "wendro/supervisor/skill_checks.hpp"

#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

#include <re2/re2.h>

#include "wendro/core/ascii.hpp"
#include "wendro/core/files.hpp"

namespace wendro::supervisor {

namespace {

namespace fs = std::filesystem;

// How far a check looks into the working folder.
constexpr std::size_t kWalkEntries = 20000;
// One MiB. A larger file is passed over and does not count towards kGrepFiles.
constexpr std::uintmax_t kGrepFileBytes = 1 << 20;
constexpr std::size_t kGrepFiles = 4096;

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = wendro::ascii::lower(c);
  return out;
}

// Letters, digits, '_' and every byte of a non-ASCII character.
bool word_byte(char c) {
  // std::isalnum is undefined for negative values, which a plain char can hold for non-ASCII
  // bytes.
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x80 || std::isalnum(b) != 0 || c == '_';
}

// Whether `words` stands in `text` with no word character joined to it on
// either side; letters compared without case.
bool contains_whole(std::string_view text, std::string_view words) {
  const std::string hay = lowered(text);
  const std::string needle = lowered(words);
  if (needle.empty()) return false;
  // Moves on by one byte after a joined hit: for `go` in `cargo go` the hit at 3 fails and the one
  // at 6 counts.
  for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) {
    const std::size_t end = at + needle.size();
    // An edge is tested only if the searched words have a word character there, so `c++` is found
    // in `c++11`.
    const bool open = at == 0 || !word_byte(needle.front()) || !word_byte(hay[at - 1]);
    const bool close = end == hay.size() || !word_byte(needle.back()) || !word_byte(hay[end]);
    if (open && close) return true;
  }
  return false;
}

bool regex_finds(std::string_view pattern, std::string_view text) {
  // An empty pattern would match every text.
  if (pattern.empty()) return false;
  RE2 re(pattern, RE2::Quiet);
  return re.ok() && RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

// A pattern that stays inside the working folder: relative, no ".." part.
bool pattern_inside(std::string_view pattern) {
  if (pattern.empty() || pattern.front() == '/') return false;
  // Compares whole path parts: `a..b` is allowed, `a/../b` is not.
  for (const fs::path& part : fs::path(pattern))
    if (part == "..") return false;
  return true;
}

bool has_glob(std::string_view pattern) { return pattern.find_first_of("*?[") != std::string_view::npos; }

// Whether an entry, by its path below the working folder, fits the pattern.
bool path_fits(const std::string& pattern, const fs::path& relative) {
  if (pattern.find('/') == std::string::npos)
    return ::fnmatch(pattern.c_str(), relative.filename().c_str(), 0) == 0;
  return ::fnmatch(pattern.c_str(), relative.c_str(), FNM_PATHNAME) == 0;
}

// Walks the working folder (not `.git`, not linked folders) until `visit`
// answers true or the walk's bound is reached; whether `visit` did.
bool walk_folder(const fs::path& root, const std::function<bool(const fs::directory_entry&, const fs::path&)>& visit) {
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  if (ec) return false;
  std::size_t seen = 0;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec || ++seen > kWalkEntries) return false;
    const fs::directory_entry& entry = *it;
    std::error_code status_ec;
    // Looks at the link itself, so a link to a folder is not taken for a folder.
    const fs::file_status status = entry.symlink_status(status_ec);
    if (status_ec) continue;
    if (fs::is_directory(status) && entry.path().filename() == ".git") {
      // Applies to the next increment only, so it has to be called while the iterator still stands
      // on this folder.
      it.disable_recursion_pending();
      continue;
    }
    if (visit(entry, entry.path().lexically_relative(root))) return true;
  }
  return false;
}

bool file_check(std::string_view workdir, const std::string& pattern) {
  if (workdir.empty() || !pattern_inside(pattern)) return false;
  const fs::path root(workdir);
  // A plain path with a slash is looked up directly, so neither the walk's limit nor its skipping
  // of `.git` applies. A dangling link counts as present. A bare name such as `Makefile` goes
  // through the walk and is found at any depth.
  if (!has_glob(pattern) && pattern.find('/') != std::string::npos) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(root / pattern, ec));
  }
  return walk_folder(root, [&](const fs::directory_entry&, const fs::path& relative) {
    return path_fits(pattern, relative);
  });
}

bool file_holds(const fs::path& path, const RE2& re) {
  auto text = files::read_file(path, {.follow_links = false});
  return text && RE2::PartialMatch(*text, re);
}

bool grep_check(std::string_view workdir, const std::string& pattern, const std::optional<std::string>& files) {
  if (workdir.empty() || pattern.empty()) return false;
  if (files && !pattern_inside(*files)) return false;
  // A file is matched as one string; `(?m)` lets `^` and `$` match at each of its lines.
  RE2 re("(?m)" + pattern, RE2::Quiet);
  if (!re.ok()) return false;
  std::size_t read = 0;
  return walk_folder(fs::path(workdir), [&](const fs::directory_entry& entry, const fs::path& relative) {
    std::error_code ec;
    const fs::file_status status = entry.symlink_status(ec);
    if (ec || !fs::is_regular_file(status)) return false;
    if (files && !files->empty() && !path_fits(*files, relative)) return false;
    // The size call sets `ec`, so `ec` is tested after it. Once kGrepFiles files have been read,
    // the walk goes on without opening more.
    if (entry.file_size(ec) > kGrepFileBytes || ec || read >= kGrepFiles) return false;
    ++read;
    return file_holds(entry.path(), re);
  });
}

bool env_check(const std::string& name, const std::optional<std::string>& value) {
  if (name.empty()) return false;
  const char* set = std::getenv(name.c_str());
  // Without an expected value it is enough that the variable is set, even to an empty text.
  return set != nullptr && (!value || *value == set);
}

bool bin_check(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return false;
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest(path);
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    if (!folder.empty()) {
      const std::string candidate = std::string(folder) + "/" + name;
      struct stat info {};
      // stat follows links, so a link to a program counts. The regular-file test is needed because
      // folders can have execute permission too.
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return true;
    }
    // The last folder has no colon after it; substr with npos has already taken all that was left.
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

bool skill_check_matches(const SkillCondition& check, const SkillCheckSubject& subject) {
  using Kind = SkillCondition::Kind;
  switch (check.kind) {
    case Kind::content: return contains_whole(subject.text, check.text);
    case Kind::match: return regex_finds(check.text, subject.text);
    case Kind::semantic: {
      if (subject.similarities == nullptr) return false;
      auto found = subject.similarities->find(check.text);
      // The threshold itself is enough. A text without a score does not match.
      return found != subject.similarities->end() && found->second >= check.threshold;
    }
    case Kind::file: return file_check(subject.workdir, check.text);
    case Kind::grep: return grep_check(subject.workdir, check.text, check.second);
    case Kind::env: return env_check(check.text, check.second);
    case Kind::bin: return bin_check(check.text);
    case Kind::session:
      // A plain substring without word edges, unlike `content`: `test` is found in `latest`. Case
      // is ignored here but counts for `workdir`.
      return !check.text.empty() && lowered(subject.context).find(lowered(check.text)) != std::string::npos;
    case Kind::workdir: return !check.text.empty() && subject.workdir.find(check.text) != std::string_view::npos;
  }
  return false;
}

}  // namespace wendro::supervisor
