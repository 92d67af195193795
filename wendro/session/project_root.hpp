#pragma once
// The project a folder belongs to: the nearest folder at or above it that
// holds a `.git` entry, never looked for at or above the home folder, and
// that folder's name.
#include <filesystem>
#include <optional>
#include <string>

namespace wendro::session {

// The folder itself or the ancestor holding `.git`; the folder unchanged
// when the walk reaches the home folder or the root first.
std::filesystem::path find_project_root(const std::filesystem::path& folder);

// The last component of the folder's project root; "unknown" when it has
// none or it is not valid UTF-8. Without a folder: the current task's
// working folder.
std::string project_name(const std::optional<std::filesystem::path>& folder = std::nullopt);

}  // namespace wendro::session
