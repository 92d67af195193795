#pragma once
// Drafts of config.toml from the web UI turned into the new text of the file:
// a raw text taken whole, or form edits that touch only the bytes of the
// values they write.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "wendro/config/form_settings.hpp"
#include "wendro/core/result.hpp"
#include "wendro/toml/document.hpp"

namespace wendro::config {

struct TeamDraft {
  std::string name;
  std::string url;
  std::string key;
  std::vector<std::string> remotes;
  std::vector<std::string> folders;
};

struct Edit {
  enum class Kind { value, teams };
  Kind kind = Kind::value;
  std::string path;         // value
  nlohmann::json value;     // value
  std::vector<TeamDraft> entries;  // teams
};

struct ConfigDraft {
  enum class Mode { raw, form };
  Mode mode = Mode::form;
  std::string revision;
  std::string raw;
  std::vector<Edit> edits;
};

// The new text of the file, or the first error met. Writes nothing.
Result<std::string> apply_config_edits(const ConfigDraft& draft, std::string_view text);

// The plain value at a dotted path, or nothing (a table, an array of tables on
// the way, or a missing key).
const toml::Value* find_config_value(const toml::Document& document, std::string_view path);

// ---- form field views ----------------------------------------------------------

struct FormField {
  std::string path;
  std::string kind;
  nlohmann::json value;    // null when there is none
  nlohmann::json choices;  // list of texts for "enum", else null
  nlohmann::json comment;  // text or null
  std::size_t line = 0;    // 1-based; 0 without a recorded position
};

// The view of one field, or nothing when the value does not fit the kind.
std::optional<FormField> form_field_view(std::string path, SettingKind kind,
                                         std::span<const std::string_view> choices, const toml::Value& item,
                                         bool has_position, std::size_t key_offset, std::string_view text);

// The five views of the next table of the `teams` array of tables; nothing
// when no table is left. Paths the form cannot show go to `unsupported`.
std::optional<std::vector<FormField>> next_team_fields(const toml::Value& teams, std::size_t& counter,
                                                       std::string_view text, std::vector<std::string>& unsupported);

}  // namespace wendro::config
