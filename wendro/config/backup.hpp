#pragma once
// Files beside the configuration: path helpers, the atomic replacement and
// the upgrade backup.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "wendro/core/result.hpp"

namespace wendro::config {

// The folder of a path, "." when the folder part is empty.
Result<std::filesystem::path> config_path_parent(const std::filesystem::path& path);
// The last component of a path as text.
Result<std::string> config_path_file_name(const std::filesystem::path& path);

// A random version-4 UUID as 32 lower-case hexadecimal digits.
std::string random_uuid_hex();

// Writes `text` to ".<name>.<uuid>.tmp" beside `path` (created exclusively,
// mode 0600), flushes it, applies `mode` when given, and renames it over
// `path`. The temporary file is removed on any failure.
Status replace_configuration_file(const std::filesystem::path& path, std::string_view text,
                                  std::optional<mode_t> mode = std::nullopt);

// Whether `name` is one of the temporary files that the saves of the file
// named `file_name` make beside it: ".<name>.tmp" or ".<name>.new" and six
// letters or digits (files::write_file_atomic, files::create_file_exclusive),
// or ".<name>.<32 hexadecimal digits>.tmp" (replace_configuration_file).
bool is_configuration_temp_name(std::string_view name, std::string_view file_name);

// Removes, once per process, the temporary files of the configuration file
// at `path` that a killed save left beside it and that have not changed for
// an hour; a save running in another process keeps its own, and no other
// file of the folder is touched.
void remove_stale_configuration_temps(const std::filesystem::path& path);

struct MigratedConfiguration {
  std::string text;
  std::uint32_t from_version = 0;
  std::uint32_t to_version = 0;
};

// "<name>.v<from>.<first 4 bytes of SHA-256 of the old text in hex>.bak".
std::string backup_file_name(std::string_view file_name, std::uint32_t from_version, std::string_view old_text);

// Writes the backup of the old text (reusing one of the same name only when
// it holds exactly the old text), then replaces the configuration with the
// migrated text. Gives the backup's path.
Result<std::filesystem::path> backup_configuration(const std::filesystem::path& path, std::string_view old_text,
                                                   const MigratedConfiguration& migrated);

}  // namespace wendro::config
