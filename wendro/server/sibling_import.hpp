#pragma once
// The one-time import of the sibling agent's lessons and generated
// behaviours when the hook server starts: its lesson files are copied into
// our `learning` folder (ours are never overwritten), its evolution registry
// is merged into ours under the registry lock, and a marker file makes sure
// it never runs again once it succeeded.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "wendro/core/result.hpp"

namespace wendro::server {

// The marker's name in the data folder's `learning` folder.
inline constexpr const char* kSiblingImportMarker = ".imported-from-sentrel";

// None when there was nothing to import (marker present, no sibling data
// folder, or no `learning` folder in it); otherwise the number of files
// copied. An error ends the server's start.
Result<std::optional<std::uint64_t>> import_sentrel_lessons();

// Copies the files under `source` into `target` (created with its parents),
// folder by folder: links are passed over, `skip` and files whose
// destination exists are left alone, every other file is written to a
// staging name beside its destination and renamed into place. Gives the
// number of files copied.
Result<std::uint64_t> copy_lesson_tree(const std::filesystem::path& source, const std::filesystem::path& target,
                                       const std::filesystem::path& skip);

}  // namespace wendro::server
