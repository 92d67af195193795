/*
 * Climbs from a folder one parent at a time, probing the file system at each level, and derives a
 * name from where the climb ends; nothing is cached between calls.
 */
#include "wendro/core/project_root.hpp"

#include <optional>
#include <system_error>

#include "wendro/core/files.hpp"
#include "wendro/core/utf8.hpp"

namespace wendro::project {

namespace fs = std::filesystem;

namespace {

// Equal component by component; a trailing separator makes no difference.
bool same_folder(const fs::path& a, const fs::path& b) {
  auto i = a.begin(), j = b.begin();
  // Empty components are skipped because a trailing separator iterates as one: /srv/a/ ends in an
  // empty part, yet equals /srv/a.
  while (true) {
    while (i != a.end() && i->empty()) ++i;
    while (j != b.end() && j->empty()) ++j;
    if (i == a.end() || j == b.end()) return i == a.end() && j == b.end();
    if (*i != *j) return false;
    ++i;
    ++j;
  }
}

}  // namespace

fs::path find_project_root(const fs::path& folder) {
  const std::optional<fs::path> home = files::profile_folder();
  fs::path current = folder;
  while (true) {
    if (home && same_folder(*home, current)) return folder;
    std::error_code error;
    // The link itself is examined, so a dangling .git link counts.
    if (fs::symlink_status(current / ".git", error).type() != fs::file_type::not_found && !error) return current;
    if (!current.has_relative_path()) return folder;
    fs::path parent = current.parent_path();
    // A relative a/b ends here after a, whose parent is empty; the working directory is never
    // consulted.
    if (parent.empty() || parent == current) return folder;
    current = std::move(parent);
  }
}

std::string project_name(const fs::path& folder) {
  fs::path root = find_project_root(folder);
  while (root.has_relative_path() && !root.has_filename()) root = root.parent_path();  // a trailing separator
  const std::string name = root.has_relative_path() ? root.filename().string() : std::string();
  if (name.empty() || !utf8::valid(name)) return "unknown";
  return name;
}

}  // namespace wendro::project
