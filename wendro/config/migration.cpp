#include "wendro/config/migration.hpp"

#include <limits>

namespace wendro::config {

namespace {

constexpr std::string_view kUserLabel = "user configuration";
constexpr std::string_view kDefaultLabel = "embedded default configuration";

Result<toml::Document> parse_config_document(std::string_view text, std::string_view label) {
  auto doc = toml::Document::parse(std::string(text));
  if (!doc) return fail(std::move(doc.error()).context("failed to parse " + std::string(label)));
  return doc;
}

Result<std::uint32_t> read_config_version(const toml::Value& root, std::string_view label,
                                          std::optional<std::uint32_t> assumed) {
  const std::string must = std::string(label) + " must contain an integer 'version' field";
  const toml::Value* version = root.find("version");
  if (version == nullptr) {
    if (assumed) return *assumed;
    return fail(must);
  }
  if (version->kind != toml::Kind::integer) return fail(must);
  auto value = version->integer.as_u64();
  if (!value || *value > std::numeric_limits<std::uint32_t>::max())
    return fail(std::string(label) + " contains invalid version " + version->integer.to_string());
  return static_cast<std::uint32_t>(*value);
}

std::size_t line_start(std::string_view text, std::size_t offset) {
  auto nl = offset == 0 ? std::string_view::npos : text.rfind('\n', offset - 1);
  return nl == std::string_view::npos ? 0 : nl + 1;
}

// The comment and blank lines directly above the line at `start`, up to the
// previous line that holds TOML.
std::size_t decoration_start(std::string_view text, std::size_t start) {
  std::size_t at = start;
  while (at > 0) {
    std::size_t above = line_start(text, at - 1);
    std::string_view line = text.substr(above, at - above);
    std::size_t first = line.find_first_not_of(" \t\r\n");
    if (first != std::string_view::npos && line[first] != '#') break;
    at = above;
  }
  return at;
}

std::string_view span_text(const toml::Document& doc, toml::Span span) {
  return std::string_view(doc.text()).substr(span.begin, span.size());
}

// Where a new line goes at `at`: a line break first when `at` is not the
// start of a line.
std::string line_prefix(std::string_view text, std::size_t at, std::string_view line_break) {
  if (at > 0 && text[at - 1] != '\n') return std::string(line_break);
  return {};
}

const toml::Value* find_table_any(const toml::Value& root, std::string_view name) {
  const toml::Value* value = root.find(name);
  if (value == nullptr || !value->is_table()) return nullptr;
  return value;
}

}  // namespace

Result<EditableDocument> EditableDocument::parse(std::string text) {
  auto doc = toml::Document::parse(std::move(text));
  if (!doc) return tl::unexpected(doc.error());
  return EditableDocument(std::move(*doc));
}

Status EditableDocument::splice(std::vector<Replacement> replacements) {
  auto text = splice_value_edits(doc_.text(), std::move(replacements));
  if (!text) return tl::unexpected(text.error());
  auto doc = toml::Document::parse(std::move(*text));
  if (!doc) return tl::unexpected(doc.error());
  doc_ = std::move(*doc);
  return {};
}

Status EditableDocument::insert(std::size_t at, std::string text) {
  return splice({Replacement{at, at, std::move(text)}});
}

Result<const toml::Value*> default_config_table(const toml::Document& defaults, std::string_view name) {
  const toml::Value* table = find_table_any(defaults.root(), name);
  if (table == nullptr || table->is_inline_table())
    return fail(std::string(kDefaultLabel) + " must contain a '" + std::string(name) + "' table");
  return table;
}

Result<const toml::Value*> user_config_table(const EditableDocument& user, std::string_view name) {
  const toml::Value* table = find_table_any(user.root(), name);
  if (table == nullptr || table->is_inline_table())
    return fail(std::string(kUserLabel) + " must contain a '" + std::string(name) + "' table");
  return table;
}

Status copy_default_key(EditableDocument& user, const toml::Document& defaults, std::string_view table,
                        std::string_view key) {
  const toml::Value* user_table = &user.root();
  const toml::Value* default_table = &defaults.root();
  if (!table.empty()) {
    auto u = user_config_table(user, table);
    if (!u) return tl::unexpected(u.error());
    auto d = default_config_table(defaults, table);
    if (!d) return tl::unexpected(d.error());
    user_table = *u;
    default_table = *d;
  }
  if (user_table->find_entry(key) != nullptr) return {};
  const toml::Entry* source = default_table->find_entry(key);
  if (source == nullptr) return fail(std::string(kDefaultLabel) + " is missing '" + std::string(key) + "'");

  std::string_view dtext = defaults.text();
  const std::string& utext = user.text();
  const std::string line_break(user.document().line_break());
  std::string added;
  if (source->value.is_table() && !source->value.is_inline_table()) {
    // A whole table: its comment block, header and key lines, at the end of
    // the user's document.
    std::size_t header = line_start(dtext, source->value.span.begin);
    std::size_t from = decoration_start(dtext, header);
    std::size_t to = source->value.insert_at;
    added = std::string(dtext.substr(from, to - from));
    if (!utext.empty() && utext.back() != '\n') added.insert(0, line_break);
    if (line_break != "\n") {
      std::string converted;
      for (char c : added) {
        if (c == '\n') converted += line_break;
        else converted.push_back(c);
      }
      added = std::move(converted);
    }
    return user.insert(utext.size(), std::move(added));
  }
  std::size_t key_line = line_start(dtext, source->statement.begin);
  std::size_t from = decoration_start(dtext, key_line);
  std::string_view decoration = dtext.substr(from, key_line - from);
  std::string_view statement = span_text(defaults, source->statement);
  if (user_table->is_inline_table())
    return add_inline_key(user, table, key, source->value, defaults);
  std::size_t at = user_table->form == toml::TableForm::root ? utext.size() : user_table->insert_at;
  std::string dotted;
  for (const auto& part : user_table->dotted_path) dotted += part + ".";
  added = line_prefix(utext, at, line_break);
  for (char c : decoration) {
    if (c == '\n') added += line_break;
    else added.push_back(c);
  }
  added += dotted;
  added.append(statement);
  added += line_break;
  return user.insert(at, std::move(added));
}

Status add_inline_key(EditableDocument& user, std::string_view table, std::string_view key,
                      const toml::Value& default_value, const toml::Document& defaults) {
  const toml::Value* inline_table = user.root().find(table);
  if (inline_table == nullptr || !inline_table->is_inline_table())
    return fail(std::string(kUserLabel) + " must contain a '" + std::string(table) + "' table");
  if (inline_table->find_entry(key) != nullptr) return {};
  std::string entry = std::string(key) + " = " + std::string(span_text(defaults, default_value.span));
  if (inline_table->entries.empty()) {
    // "{}" becomes "{ key = value }".
    return user.insert(inline_table->span.end - 1, " " + entry + " ");
  }
  return user.insert(inline_table->entries.back().statement.end, ", " + entry);
}

Result<std::optional<MigratedConfiguration>> migrate_configuration(const MigrationSpec& spec,
                                                                   std::string_view user_text,
                                                                   std::string_view default_text) {
  auto user_doc = parse_config_document(user_text, kUserLabel);
  if (!user_doc) return tl::unexpected(user_doc.error());
  auto defaults = parse_config_document(default_text, kDefaultLabel);
  if (!defaults) return tl::unexpected(defaults.error());
  auto current = read_config_version(user_doc->root(), kUserLabel, spec.assumed_version);
  if (!current) return tl::unexpected(current.error());
  auto target = read_config_version(defaults->root(), kDefaultLabel, std::nullopt);
  if (!target) return tl::unexpected(target.error());
  if (*current > *target)
    return fail("configuration version " + std::to_string(*current) + " is newer than this " + spec.program +
                " binary supports (" + std::to_string(*target) + ")");
  if (*current == *target) return std::optional<MigratedConfiguration>{};

  EditableDocument user = *EditableDocument::parse(user_doc->text());
  const std::uint32_t first = *current;
  std::uint32_t version = first;
  while (version < *target) {
    const MigrationStep* step = nullptr;
    for (const auto& candidate : spec.steps)
      if (candidate.from == version) {
        step = &candidate;
        break;
      }
    if (step == nullptr) return fail("no configuration migration exists from version " + std::to_string(version));
    if (step->to <= version || step->to > *target)
      return fail("invalid configuration migration " + std::to_string(step->from) + " -> " +
                  std::to_string(step->to) + " (target version is " + std::to_string(*target) + ")");
    if (auto ran = step->run(user, *defaults); !ran)
      return fail(std::move(ran.error())
                      .context("migrating configuration " + std::to_string(step->from) + " -> " +
                               std::to_string(step->to)));
    const toml::Entry* entry = user.root().find_entry("version");
    Status set = entry != nullptr && entry->value.is_plain()
                     ? user.splice({Replacement{entry->value.span.begin, entry->value.span.end,
                                                std::to_string(step->to)}})
                     : user.insert(0, "version = " + std::to_string(step->to) +
                                          std::string(user.document().line_break()));
    if (!set) return tl::unexpected(set.error());
    version = step->to;
  }
  return std::optional<MigratedConfiguration>(MigratedConfiguration{user.text(), first, version});
}

}  // namespace wendro::config
