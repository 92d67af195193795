/*
 * Climbs from a folder by parent paths until a level holds .git, and takes a project's name from
 * where that climb ends. Paths are not made absolute and links in them are not resolved.
 */
#include "wendro/session/project_root.hpp"

#include <sys/stat.h>

#include "wendro/config/folders.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/session/session_tables.hpp"

namespace wendro::session {

namespace fs = std::filesystem;

fs::path find_project_root(const fs::path& folder) {
  const std::optional<fs::path> home = config::home_folder();
  fs::path current = folder;
  for (;;) {
    // Compared component by component: "/home/u/" is the home "/home/u".
    if (home && current.lexically_normal() == home->lexically_normal()) return folder;
    struct stat st{};
    // Only existence counts, so a .git that is a plain file, as in a linked worktree, marks the
    // root too.
    if (::lstat((current / ".git").c_str(), &st) == 0) return current;
    fs::path parent = current.parent_path();
    // The root directory is its own parent, which ends the loop; a relative a/b ends at an empty
    // parent instead.
    if (parent == current || parent.empty()) return folder;
    current = parent;
  }
}

std::string project_name(const std::optional<fs::path>& folder) {
  fs::path root = find_project_root(folder ? *folder : resolve_workdir());
  fs::path name = root.filename();
  if (name.empty()) name = root.parent_path().filename();  // a trailing separator
  std::string text = name.string();
  if (text.empty() || text == "." || text == ".." || !utf8::valid(text)) return "unknown";
  return text;
}

}  // namespace wendro::session
