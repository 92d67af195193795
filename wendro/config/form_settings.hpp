#pragma once
// The settings the configuration form has a field for, and the conversion of
// a form value into the TOML text written for it.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "wendro/core/result.hpp"
#include "wendro/toml/edit.hpp"

namespace wendro::config {

enum class SettingKind { text, secret, integer, number, fraction, boolean, enum_, string_list };

std::string_view setting_kind_name(SettingKind kind);

struct FormSetting {
  std::string_view path;
  SettingKind kind;
  std::span<const std::string_view> choices;  // "enum" only
};

// The 49 rows, in the order of the keys of the default file.
std::span<const FormSetting> form_settings();
const FormSetting* find_form_setting(std::string_view path);

struct TeamField {
  std::string_view name;
  SettingKind kind;
};
// name, url, key (secret), remotes, folders.
std::span<const TeamField> team_fields();

// The choices of an "enum" setting; none for every other kind.
std::optional<std::vector<std::string>> setting_choices(const FormSetting& setting);

// A form value as the TOML text of a new value: a string in double quotes,
// an integer in decimal, a float with its decimal point, true or false, a
// list of strings between square brackets.
Result<std::string> convert_form_value(SettingKind kind, std::span<const std::string_view> choices,
                                       const nlohmann::json& value);

// Puts each replacement's text in place of its byte range; overlapping ranges
// fail with "two edits write the same value".
Result<std::string> splice_value_edits(std::string_view text, std::vector<toml::Splice> replacements);

// The comment lines directly above the key or header at `offset`, without
// their "#", joined by line feeds; rule lines and empty "#" lines skipped.
std::optional<std::string> setting_comment(std::string_view text, std::size_t offset);

}  // namespace wendro::config
