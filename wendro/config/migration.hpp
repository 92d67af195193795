#pragma once
// The upgrade of an older configuration text to the layout of the embedded
// template: version reading, the chain of steps, and the text edits the steps
// make. Comments, order and spacing of untouched parts stay as they were.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/config/backup.hpp"
#include "wendro/core/result.hpp"
#include "wendro/toml/document.hpp"
#include "wendro/toml/edit.hpp"

namespace wendro::config {

// A step changes the user's document in place (through toml edits, which
// parse the text again) and reads the template's.
using MigrationStepFn = std::function<Status(toml::Document& user, const toml::Document& defaults)>;

struct MigrationStep {
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  MigrationStepFn run;
};

struct MigrationSpec {
  std::string program;
  std::vector<MigrationStep> steps;
  std::optional<std::uint32_t> assumed_version;
};

// Nothing when the user's version equals the template's; else the upgraded
// text with both versions. Writes nothing.
Result<std::optional<MigratedConfiguration>> migrate_configuration(const MigrationSpec& spec,
                                                                   std::string_view user_text,
                                                                   std::string_view default_text);

// Applies edits to a document, which is then the parsed new text.
Status edit_document(toml::Document& doc, std::vector<toml::Splice> splices);

// A top-level table of the template (a table, not an inline one).
Result<const toml::Value*> default_config_table(const toml::Document& defaults, std::string_view name);
// A top-level table of the user's document (a table, not an inline one).
Result<const toml::Value*> user_config_table(const toml::Document& user, std::string_view name);

// When the user's table (the root when `table` is empty) lacks `key`, appends
// the template's key there with the comment lines above it and its value; a
// key that names a whole table appends the template's table section.
Status copy_default_key(toml::Document& user, const toml::Document& defaults, std::string_view table,
                        std::string_view key);

}  // namespace wendro::config
