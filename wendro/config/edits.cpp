/*
 * Changes values in a TOML configuration text by replacing spans of it, and turns parsed values
 * into views for a form. A splice holds positions in the text it was computed from, so it must be
 * applied before that text changes. Single settings are spliced together first; the result is
 * parsed again and the teams are written into it, in place where the tables allow it and otherwise
 * table by table. The view functions go the other way, from the parsed file to form fields, and
 * report what the form cannot show.
 */
#include "wendro/config/edits.hpp"

#include <cmath>

#include "wendro/config/migration.hpp"

namespace wendro::config {

namespace {

bool is_section_table(const toml::Value& value) { return value.is_table() && !value.is_inline_table(); }

Result<toml::Document> parse_for_edit(std::string_view text) {
  auto doc = toml::Document::parse(std::string(text));
  if (!doc) return fail(std::move(doc.error()).context("The file is not valid TOML"));
  return doc;
}

// `field` must be a name from team_fields. Any name not listed falls through to `folders`, so a
// new field needs a line of its own here.
nlohmann::json team_value(const TeamDraft& team, std::string_view field) {
  if (field == "name") return team.name;
  if (field == "url") return team.url;
  if (field == "key") return team.key;
  if (field == "remotes") return team.remotes;
  return team.folders;
}

// The teams written in place: same count, every table holding the five keys
// as plain values.
std::optional<std::vector<toml::Splice>> teams_in_place(const toml::Value& root, const std::vector<TeamDraft>& entries,
                                                       Status& error) {
  // No value with `error` left untouched means that the layout does not fit and the caller may
  // rebuild the tables; no value with `error` set means that an entry could not be converted,
  // which ends the edit.
  const toml::Value* teams = root.find("teams");
  if (teams == nullptr || !teams->is_array_of_tables() || teams->items.size() != entries.size()) return std::nullopt;
  for (const auto& table : teams->items)
    for (const auto& field : team_fields()) {
      const toml::Value* value = table.find(field.name);
      if (value == nullptr || !value->is_plain()) return std::nullopt;
    }
  // All splices refer to the same unchanged text, so they are collected here and applied together
  // by the caller.
  std::vector<toml::Splice> out;
  for (std::size_t i = 0; i < entries.size(); ++i)
    for (const auto& field : team_fields()) {
      auto converted = convert_form_value(field.kind, {}, team_value(entries[i], field.name));
      if (!converted) {
        error = tl::unexpected(converted.error());
        return std::nullopt;
      }
      const toml::Value* value = teams->items[i].find(field.name);
      out.push_back(toml::replace_value(*value, std::move(*converted)));
    }
  return out;
}

Status rebuild_teams(toml::Document& doc, const std::vector<TeamDraft>& entries) {
  const std::string line_break(doc.line_break());
  const toml::Value* teams = doc.root().find("teams");
  if (teams != nullptr && !teams->is_array_of_tables())
    return fail("`teams` in the file is not a list of tables: change it in the raw text");
  // Remove the tables beyond the entries, last first.
  while (true) {
    // Looked up anew on each pass, because the edit below changes the document this pointer leads
    // into. With three tables and one entry, the third table goes first and then the second.
    teams = doc.root().find("teams");
    if (teams == nullptr || teams->items.size() <= entries.size()) break;
    auto removed = toml::remove_section(doc, teams->items.back());
    if (!removed) return tl::unexpected(removed.error());
    if (auto done = edit_document(doc, {std::move(*removed)}); !done) return done;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    teams = doc.root().find("teams");
    const std::size_t existing = teams == nullptr ? 0 : teams->items.size();
    // True once the existing tables are used up. Each added table raises the count by one, so with
    // one table and three entries, entry 0 is updated and entries 1 and 2 are appended.
    if (i == existing) {
      // A new [[teams]] table after the last team table, or at the end.
      std::string table = line_break + "[[teams]]" + line_break;
      for (const auto& field : team_fields()) {
        nlohmann::json value = team_value(entries[i], field.name);
        if (value.is_array() && value.empty()) continue;
        auto converted = convert_form_value(field.kind, {}, value);
        if (!converted) return tl::unexpected(converted.error());
        table += std::string(field.name) + " = " + *converted + line_break;
      }
      toml::Splice splice;
      if (existing == 0) {
        splice = toml::append_lines(doc, table);
      } else {
        auto after = toml::insert_after_section(doc, teams->items.back(), table);
        if (!after) return tl::unexpected(after.error());
        splice = std::move(*after);
      }
      if (auto done = edit_document(doc, {std::move(splice)}); !done) return done;
      continue;
    }
    for (const auto& field : team_fields()) {
      nlohmann::json value = team_value(entries[i], field.name);
      // Found again for each field, since the edit for the previous field changed the document.
      const toml::Value& table = doc.root().find("teams")->items[i];
      const toml::Entry* entry = table.find_entry(field.name);
      // An empty list whose key is absent stays absent. If the key is there, its value is
      // overwritten, so clearing a list takes effect.
      if (value.is_array() && value.empty() && entry == nullptr) continue;
      auto converted = convert_form_value(field.kind, {}, value);
      if (!converted) return tl::unexpected(converted.error());
      if (entry != nullptr && !entry->value.is_plain())
        return fail("`" + std::string(field.name) + "` of a team is not a plain value in the file");
      toml::Splice splice;
      if (entry != nullptr) {
        splice = toml::replace_value(entry->value, std::move(*converted));
      } else {
        auto inserted = toml::insert_entry(doc, table, field.name, *converted);
        if (!inserted) return tl::unexpected(inserted.error());
        splice = std::move(*inserted);
      }
      if (auto done = edit_document(doc, {std::move(splice)}); !done) return done;
    }
  }
  return {};
}

}  // namespace

// Walks a dotted path in two stages, first through section tables and then through inline tables.
// For "learning.evolution.enabled" with both tables written as sections, it goes from `learning`
// to `evolution` and stops at the value of `enabled`. A path that ends on a section, names a
// missing key or reaches a list of tables gives null.
const toml::Value* find_config_value(const toml::Document& document, std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (true) {
    auto dot = path.find('.', start);
    segments.push_back(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  const toml::Value* item = document.root().find(segments[0]);
  std::size_t next = 1;
  if (item == nullptr) return nullptr;
  while (is_section_table(*item)) {
    if (next == segments.size()) return nullptr;
    item = item->find(segments[next++]);
    if (item == nullptr) return nullptr;
  }
  if (item->is_array_of_tables()) return nullptr;
  // Segments left over can only lead into an inline table: with `evolution = { enabled = true }`
  // under `[learning]`, `enabled` is resolved here. Below any other value the path gives null.
  while (next < segments.size()) {
    if (!item->is_inline_table()) return nullptr;
    item = item->find(segments[next++]);
    if (item == nullptr) return nullptr;
  }
  return item;
}

Result<std::string> apply_config_edits(const ConfigDraft& draft, std::string_view text) {
  // Raw mode hands the draft's own text back as it is; `text` and the edits play no part.
  if (draft.mode == ConfigDraft::Mode::raw) return draft.raw;
  auto doc = parse_for_edit(text);
  if (!doc) return tl::unexpected(doc.error());

  const std::vector<TeamDraft>* teams = nullptr;
  std::vector<toml::Splice> replacements;
  for (const auto& edit : draft.edits) {
    if (edit.kind == Edit::Kind::teams) {
      // Kept until the other edits are spliced. If there are several team edits, the last one
      // counts.
      teams = &edit.entries;
      continue;
    }
    if (edit.path == "version")
      return fail("`version` is read-only: it names the layout of the file, and only an upgrade changes it");
    const FormSetting* setting = find_form_setting(edit.path);
    if (setting == nullptr) return fail("`" + edit.path + "` is not a setting the form has a field for");
    const toml::Value* value = find_config_value(*doc, edit.path);
    if (value == nullptr) return fail("`" + edit.path + "` is not in the file");
    if (value->span.end < value->span.begin || value->span.end > doc->text().size())
      return fail("`" + edit.path + "` has no place in the file to write to");
    auto converted = convert_form_value(setting->kind, setting->choices, edit.value);
    if (!converted) return tl::unexpected(converted.error());
    replacements.push_back(toml::replace_value(*value, std::move(*converted)));
  }
  auto spliced = splice_value_edits(text, std::move(replacements));
  if (!spliced || teams == nullptr) return spliced;

  // The splices may have shifted the text after them, so the teams need positions from a new
  // parse.
  auto edited = parse_for_edit(*spliced);
  if (!edited) return tl::unexpected(edited.error());
  Status convert_error;
  if (auto in_place = teams_in_place(edited->root(), *teams, convert_error)) {
    return splice_value_edits(*spliced, std::move(*in_place));
  }
  if (!convert_error) return tl::unexpected(convert_error.error());
  if (auto rebuilt = rebuild_teams(*edited, *teams); !rebuilt) return tl::unexpected(rebuilt.error());
  return std::string(edited->text());
}

// ---- form field views ----------------------------------------------------------

std::optional<FormField> form_field_view(std::string path, SettingKind kind,
                                         std::span<const std::string_view> choices, const toml::Value& item,
                                         bool has_position, std::size_t key_offset, std::string_view text) {
  // No value means that the item does not fit `kind` or is not plain; next_team_fields then
  // reports its path as unsupported.
  if (!item.is_plain()) return std::nullopt;
  nlohmann::json value;
  switch (kind) {
    case SettingKind::text:
    case SettingKind::secret:
    case SettingKind::enum_:
      if (item.kind != toml::Kind::string) return std::nullopt;
      value = item.string;
      break;
    case SettingKind::integer: {
      if (item.kind != toml::Kind::integer) return std::nullopt;
      // The unsigned reading takes over for values above the signed 64-bit range, such as 2^63.
      if (auto i = item.integer.as_i64()) value = *i;
      else if (auto u = item.integer.as_u64()) value = *u;
      else return std::nullopt;
      break;
    }
    case SettingKind::number:
    case SettingKind::fraction: {
      // Whole numbers are accepted here too: `similarity = 1` gives 1.0.
      double number = 0;
      if (item.kind == toml::Kind::floating) {
        number = item.floating;
      } else if (item.kind == toml::Kind::integer) {
        auto i = item.integer.as_i64();
        auto u = item.integer.as_u64();
        if (i) number = static_cast<double>(*i);
        else if (u) number = static_cast<double>(*u);
        else return std::nullopt;
      } else {
        return std::nullopt;
      }
      // JSON has no infinity or NaN, so those become null.
      value = std::isfinite(number) ? nlohmann::json(number) : nlohmann::json(nullptr);
      break;
    }
    case SettingKind::boolean:
      if (item.kind != toml::Kind::boolean) return std::nullopt;
      value = item.boolean;
      break;
    case SettingKind::string_list: {
      if (item.kind != toml::Kind::array || item.of_tables) return std::nullopt;
      value = nlohmann::json::array();
      for (const auto& element : item.items) {
        if (element.kind != toml::Kind::string) return std::nullopt;
        value.push_back(element.string);
      }
      break;
    }
  }
  FormField field;
  field.path = std::move(path);
  field.kind = std::string(setting_kind_name(kind));
  field.value = std::move(value);
  if (kind == SettingKind::enum_) field.choices = std::vector<std::string>(choices.begin(), choices.end());
  if (has_position) {
    auto comment = setting_comment(text, key_offset);
    if (comment) field.comment = *comment;
    // Lines count from 1. With "a = 1" on the first line, the key `b` on the next starts at offset
    // 6; one line break lies before it, so its line is 2.
    std::size_t lines = 1;
    for (std::size_t i = 0; i < key_offset && i < text.size(); ++i)
      if (text[i] == '\n') ++lines;
    field.line = lines;
  }
  return field;
}

std::optional<std::vector<FormField>> next_team_fields(const toml::Value& teams, std::size_t& counter,
                                                       std::string_view text, std::vector<std::string>& unsupported) {
  // `counter` is the caller's cursor: each call handles one table and moves it on, and no value
  // marks the end of the list.
  if (counter >= teams.items.size()) return std::nullopt;
  const std::size_t i = counter++;
  const toml::Value& table = teams.items[i];
  const std::string prefix = "teams[" + std::to_string(i) + "].";
  for (const auto& entry : table.entries) {
    bool known = false;
    // A key outside team_fields gets no view, only an entry in `unsupported` such as
    // "teams[0].extra".
    for (const auto& field : team_fields()) known = known || field.name == entry.key;
    if (!known) unsupported.push_back(prefix + entry.key);
  }
  std::vector<FormField> views;
  for (const auto& field : team_fields()) {
    std::string path = prefix + std::string(field.name);
    // Each field of team_fields yields one view, in that order. When the key is absent or its
    // value cannot be shown, this one with only a path and a kind takes its place; in the second
    // case the path is also added to `unsupported`.
    FormField missing;
    missing.path = path;
    missing.kind = std::string(setting_kind_name(field.kind));
    const toml::Entry* entry = table.find_entry(field.name);
    if (entry == nullptr) {
      views.push_back(std::move(missing));
      continue;
    }
    if (entry->value.is_plain()) {
      if (auto view = form_field_view(path, field.kind, {}, entry->value, true, entry->key_span.begin, text)) {
        views.push_back(std::move(*view));
        continue;
      }
    }
    unsupported.push_back(path);
    views.push_back(std::move(missing));
  }
  return views;
}

}  // namespace wendro::config
