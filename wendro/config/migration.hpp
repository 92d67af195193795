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
#include "wendro/config/form_settings.hpp"
#include "wendro/core/result.hpp"
#include "wendro/toml/document.hpp"

namespace wendro::config {

// A parsed document that is edited by replacing byte ranges of its text; it
// is parsed again after every edit so spans always point into the text.
class EditableDocument {
 public:
  static Result<EditableDocument> parse(std::string text);
  const std::string& text() const { return doc_.text(); }
  const toml::Value& root() const { return doc_.root(); }
  const toml::Document& document() const { return doc_; }
  Status splice(std::vector<Replacement> replacements);
  Status insert(std::size_t at, std::string text);

 private:
  explicit EditableDocument(toml::Document doc) : doc_(std::move(doc)) {}
  toml::Document doc_;
};

using MigrationStepFn = std::function<Status(EditableDocument& user, const toml::Document& defaults)>;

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

// A top-level table of the template (a table, not an inline one).
Result<const toml::Value*> default_config_table(const toml::Document& defaults, std::string_view name);
// A top-level table of the user's document (a table, not an inline one).
Result<const toml::Value*> user_config_table(const EditableDocument& user, std::string_view name);

// When the user's table (the root when `table` is empty) lacks `key`, appends
// the template's key there with the comment lines above it and its value.
Status copy_default_key(EditableDocument& user, const toml::Document& defaults, std::string_view table,
                        std::string_view key);

// Adds `key` with the template's value to an inline table of the user's
// document, unless it holds the key already.
Status add_inline_key(EditableDocument& user, std::string_view table, std::string_view key,
                      const toml::Value& default_value, const toml::Document& defaults);

}  // namespace wendro::config
