#pragma once
// A project is named after the folder that holds its repository: the
// nearest folder, from a starting folder upwards, with a `.git` entry. Every
// area that files something under a project finds it with these two.
#include <filesystem>
#include <string>

namespace wendro::project {

// The nearest folder, from `folder` itself upwards, that holds a `.git`
// entry (a folder or a file). The home folder is never tested, and a walk
// that reaches it stops there: a start inside the home folder never finds a
// repository at or above it. Without one, `folder` itself.
std::filesystem::path find_project_root(const std::filesystem::path& folder);

// The last component of the project root, or "unknown" when it has none or
// it is not valid UTF-8.
std::string project_name(const std::filesystem::path& folder);

}  // namespace wendro::project
