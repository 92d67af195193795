#pragma once
// Loading the configuration: first run (with the carry-over of the sibling
// agent's settings), upgrades of older layouts under the configuration lock,
// and the strict read of the file.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/config/config_file.hpp"
#include "wendro/config/migration.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/result.hpp"

namespace wendro::config {

// Finds, writes on first run, upgrades and reads the configuration file.
Result<LoadedConfig> load_config();

// The five upgrade steps of config.toml, from layout 1 to 6.
MigrationSpec wendro_migration_spec();

// Which path a refused lock names: the lock file's own, or the path of the
// file it guards.
enum class LockFailureNames { lock_file, guarded_file };

// Takes the configuration lock ".<name>.lock" beside `config_path`, waiting.
// Failures: "failed to open configuration lock <lock file>" and "failed to
// lock configuration at <path>", the path chosen by `names`.
Result<files::LockFile> lock_configuration(const std::filesystem::path& config_path,
                                           LockFailureNames names = LockFailureNames::lock_file);

// The sibling agent's settings file parsed, or nothing. Nothing silently when
// the path is not a file; a line "wendro: <path> was skipped: <error>" on
// standard error when it cannot be read or parsed.
std::optional<toml::Document> read_optional_toml_table(const std::filesystem::path& path);

// The table reached by following `names` from `table`; nothing when a name is
// missing or leads to a value that is not a table. An empty list gives nothing.
const toml::Value* table_at_path(const toml::Value& table, std::span<const std::string_view> names);

// The template with the sibling's settings carried over; nothing when no
// line changed. `source` is the sibling's document root. A value that is not
// carried because it is of another kind than the template's (an integer for
// a float, a text for a number) adds to `dropped` why, as
// "`gate.enabled` is a string in sentrel's settings and a boolean in
// wendro's".
Result<std::optional<std::string>> carry_over_settings(const toml::Value& source, std::string_view template_text,
                                                       std::vector<std::string>* dropped = nullptr);

}  // namespace wendro::config
