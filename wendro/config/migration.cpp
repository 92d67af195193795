/*
 * Upgrades a configuration text by parsing it and the template, comparing their version numbers,
 * and running one step after another until the numbers agree. A step edits the user's document,
 * and the loop then writes the step's target number into it, so the document's own version keeps
 * pace with the loop. Edits go through edit_document, which puts a newly parsed document in place
 * of the old one, so table pointers and text views taken from the user's document have to be
 * looked up again afterwards. The template is read and never edited.
 */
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
    // The assumed number stands in for a missing key and for nothing else: with 1 assumed, a text
    // without `version` reads as 1, while `version = "1"` still fails below.
    if (assumed) return *assumed;
    return fail(must);
  }
  if (version->kind != toml::Kind::integer) return fail(must);
  auto value = version->integer.as_u64();
  // The bound keeps the cast below lossless: 4294967295 passes, 4294967296 is refused instead of
  // wrapping to 0.
  if (!value || *value > std::numeric_limits<std::uint32_t>::max())
    return fail(std::string(label) + " contains invalid version " + version->integer.to_string());
  return static_cast<std::uint32_t>(*value);
}

Result<const toml::Value*> section_table(const toml::Document& doc, std::string_view name, std::string_view label) {
  const toml::Value* table = doc.root().find(name);
  // An inline table such as `gate = { enabled = true }` is refused with the same message as a
  // missing one.
  if (table == nullptr || !table->is_table() || table->is_inline_table())
    return fail(std::string(label) + " must contain a '" + std::string(name) + "' table");
  return table;
}

// The view points into the document's own text, so it must be used before that document is edited
// or destroyed.
std::string_view span_text(const toml::Document& doc, toml::Span span) {
  return std::string_view(doc.text()).substr(span.begin, span.size());
}

}  // namespace

// The splices must have been made from the present text of `doc`. The assignment comes last, so a
// failed edit leaves `doc` as it was.
Status edit_document(toml::Document& doc, std::vector<toml::Splice> splices) {
  auto edited = toml::apply_edits(doc, std::move(splices));
  if (!edited) return tl::unexpected(edited.error());
  doc = std::move(*edited);
  return {};
}

Result<const toml::Value*> default_config_table(const toml::Document& defaults, std::string_view name) {
  return section_table(defaults, name, kDefaultLabel);
}

Result<const toml::Value*> user_config_table(const toml::Document& user, std::string_view name) {
  return section_table(user, name, kUserLabel);
}

Status copy_default_key(toml::Document& user, const toml::Document& defaults, std::string_view table,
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
  // Presence alone decides: a value the user already has stays, whatever its kind, and running the
  // same copy twice changes nothing the second time.
  if (user_table->find_entry(key) != nullptr) return {};
  const toml::Entry* source = default_table->find_entry(key);
  if (source == nullptr) return fail(std::string(kDefaultLabel) + " is missing '" + std::string(key) + "'");

  // A table brings its own header, so it can go at the end of the text. A plain key placed there
  // would fall into whichever table comes last, which is why it takes the insert_entry path below.
  if (source->value.is_table() && !source->value.is_inline_table()) {
    // A whole table: its comment block, header and keys, at the end.
    auto section = toml::section_span(defaults, source->value);
    if (!section) return tl::unexpected(section.error());
    std::string lines(span_text(defaults, *section));
    // The section may end the template without a newline; adding one keeps whatever is appended
    // later on a line of its own.
    if (lines.empty() || lines.back() != '\n') lines += "\n";
    return edit_document(user, {toml::append_lines(user, lines)});
  }
  const std::string_view dtext = defaults.text();
  // The search for comment lines starts from the beginning of the key's line, not from the key
  // itself, which may be indented.
  toml::Span leading = toml::leading_trivia(defaults, toml::line_begin_of(dtext, source->statement.begin));
  auto splice = toml::insert_entry(user, *user_table, key, span_text(defaults, source->value.span),
                                   span_text(defaults, leading));
  if (!splice) return tl::unexpected(splice.error());
  return edit_document(user, {std::move(*splice)});
}

Result<std::optional<MigratedConfiguration>> migrate_configuration(const MigrationSpec& spec,
                                                                   std::string_view user_text,
                                                                   std::string_view default_text) {
  auto user = parse_config_document(user_text, kUserLabel);
  if (!user) return tl::unexpected(user.error());
  auto defaults = parse_config_document(default_text, kDefaultLabel);
  if (!defaults) return tl::unexpected(defaults.error());
  auto current = read_config_version(user->root(), kUserLabel, spec.assumed_version);
  if (!current) return tl::unexpected(current.error());
  // The template gets no assumed version: one without a `version` key is an error even when the
  // specification allows that for the user's text.
  auto target = read_config_version(defaults->root(), kDefaultLabel, std::nullopt);
  if (!target) return tl::unexpected(target.error());
  if (*current > *target)
    return fail("configuration version " + std::to_string(*current) + " is newer than this " + spec.program +
                " binary supports (" + std::to_string(*target) + ")");
  // An empty optional inside a successful result means there is nothing to upgrade, which callers
  // must tell apart from an error.
  if (*current == *target) return std::optional<MigratedConfiguration>{};

  const std::uint32_t first = *current;
  std::uint32_t version = first;
  while (version < *target) {
    const MigrationStep* step = nullptr;
    // Steps may be listed in any order; if two start from the same version, the first one listed
    // is taken.
    for (const auto& candidate : spec.steps)
      if (candidate.from == version) {
        step = &candidate;
        break;
      }
    if (step == nullptr) return fail("no configuration migration exists from version " + std::to_string(version));
    // Each step must move forward and stop at or before the target. At version 3 with target 6, a
    // step to 3 would loop without end and one to 7 would overshoot, while 3 to 5 is accepted and
    // skips 4.
    if (step->to <= version || step->to > *target)
      return fail("invalid configuration migration " + std::to_string(step->from) + " -> " +
                  std::to_string(step->to) + " (target version is " + std::to_string(*target) + ")");
    // The step runs while the document still carries the old number. If it fails, the function
    // returns the error alone, so no half-upgraded text reaches the caller.
    if (auto ran = step->run(*user, *defaults); !ran)
      return fail(std::move(ran.error())
                      .context("migrating configuration " + std::to_string(step->from) + " -> " +
                               std::to_string(step->to)));
    // Looked up after the step, because the step may have replaced the document. The key can still
    // be missing here when the starting version was assumed, and then it is inserted at the root.
    const toml::Value* old = user->root().find("version");
    std::vector<toml::Splice> set;
    if (old != nullptr) {
      set.push_back(toml::replace_value(*old, std::to_string(step->to)));
    } else {
      auto inserted = toml::insert_entry(*user, user->root(), "version", std::to_string(step->to));
      if (!inserted) return tl::unexpected(inserted.error());
      set.push_back(std::move(*inserted));
    }
    if (auto done = edit_document(*user, std::move(set)); !done) return tl::unexpected(done.error());
    version = step->to;
  }
  // The loop ends with `version` equal to the target, since no step may pass it; `first` still
  // holds the number the user's text started with.
  return std::optional<MigratedConfiguration>(MigratedConfiguration{user->text(), first, version});
}

}  // namespace wendro::config
