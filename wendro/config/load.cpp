/*
 * Turns the configuration path into a validated configuration, creating or upgrading the file on
 * the way. With no file there, the embedded template, merged with matching settings from a sibling
 * program, is created exclusively and validated from memory. With a file there, the migration
 * steps are tried without a lock, and just a positive answer leads to the locked upgrade, which
 * reads and migrates the file again. The final read then takes whatever is on disk. Trouble with
 * the sibling's settings goes to stderr and never stops a first run, while trouble with the
 * configuration file itself is returned as an error.
 */
#include "wendro/config/load.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "wendro/config/folders.hpp"
#include "wendro/config/template.hpp"
#include "wendro/config/text.hpp"
#include "wendro/core/utf8.hpp"

namespace wendro::config {

namespace fs = std::filesystem;

namespace {


// Size is capped during the read and UTF-8 is checked before a caller gets the text, so the
// parsers and line scanners below work on bounded, valid text.
Result<std::string> read_text(const fs::path& path) {
  auto bytes = files::read_file(path, {.max_size = files::kSettingsFileLimit});
  if (!bytes) return bytes;
  if (auto bad = utf8::find_invalid(*bytes)) return fail(*bad);
  return bytes;
}

// Wraps an error on its way out; taking it by value leaves the caller's result intact while the
// copy gains the outer message.
tl::unexpected<Error> with(Error error, const std::string& message) {
  return tl::unexpected<Error>(std::move(error).context(message));
}

// ---- migration steps -------------------------------------------------------

// Adds one key (table, key) from the template; `own_error` is the step's
// message for a template that lacks a plain value there.
Status add_default_key(toml::Document& user, const toml::Document& defaults, std::string_view table,
                       std::string_view key, std::string_view own_error) {
  auto default_table = default_config_table(defaults, table);
  if (!default_table) return tl::unexpected(default_table.error());
  const toml::Value* user_value = user.root().find(table);
  if (user_value != nullptr && user_value->is_inline_table()) {
    // An inline table such as `gate = { a = 1 }` is one value, so the new key has to be spliced
    // between its braces. A missing table or one of another form goes to copy_default_key below,
    // and `own_error` is used just in this branch.
    const toml::Value* default_value = (*default_table)->find(key);
    if (default_value == nullptr || !default_value->is_plain() || default_value->is_table())
      return fail(std::string(own_error));
    // A key the user already has wins over the template. The template is checked first, so a
    // template without a plain value fails even for such a user.
    if (user_value->find_entry(key) != nullptr) return {};
    // Takes the value's source text out of the template instead of rendering the parsed value, so
    // its spelling there is kept.
    auto value_text = std::string_view(defaults.text()).substr(default_value->span.begin, default_value->span.size());
    auto splice = toml::insert_entry(user, *user_value, key, value_text);
    if (!splice) return tl::unexpected(splice.error());
    return edit_document(user, {std::move(*splice)});
  }
  return copy_default_key(user, defaults, table, key);
}

// Turns a named mode into a number: "off" and "shadow" both give 0.0, "selective" gives 0.35. A
// value that isn't a string is left alone, so a number passes unchanged, while an unknown name or
// a missing key fails the step.
Status similarity_mode_to_number(toml::Document& user, const toml::Document&) {
  const toml::Value* authorizer = user.root().find("authorizer");
  const toml::Value* similarity =
      authorizer != nullptr && authorizer->is_table() ? authorizer->find("similarity") : nullptr;
  if (similarity == nullptr) return fail("missing authorizer.similarity");
  if (similarity->kind != toml::Kind::string) return {};
  double number = 0;
  if (similarity->string == "off" || similarity->string == "shadow") {
    number = 0.0;
  } else if (similarity->string == "selective") {
    number = 0.35;
  } else {
    return fail("unknown authorizer.similarity mode: " + similarity->string);
  }
  return edit_document(user, {toml::replace_value(*similarity, toml::render_float(number))});
}

// ---- carry-over --------------------------------------------------------------

struct CarryPair {
  // The arrays have fixed room so the table can be constexpr; the sizes tell how many leading
  // names count. {"supervisor", "model"} with size 2 leaves the third slot empty, and reading it
  // as a name would make the lookup fail.
  std::array<std::string_view, 3> source;
  std::size_t source_size;
  std::array<std::string_view, 2> destination;
  std::size_t destination_size;
};

// Nested tables need a pair of their own, because carrying a table skips entries that are tables:
// the `learning` pair doesn't bring `learning.evolution` along. `decision` is the one source
// outside `supervisor`. Each destination must exist in the template as a table with its own header
// line, or the carry-over fails once the source has that table.
constexpr std::array<CarryPair, 10> kCarryPairs{{
    {{"supervisor", "model"}, 2, {"model"}, 1},
    {{"decision"}, 1, {"decision"}, 1},
    {{"supervisor", "learning"}, 2, {"learning"}, 1},
    {{"supervisor", "learning", "evolution"}, 3, {"learning", "evolution"}, 2},
    {{"supervisor", "gate"}, 2, {"gate"}, 1},
    {{"supervisor", "authorizer"}, 2, {"authorizer"}, 1},
    {{"supervisor", "pellomar"}, 2, {"pellomar"}, 1},
    {{"supervisor", "advise"}, 2, {"advise"}, 1},
    {{"supervisor", "plan"}, 2, {"plan"}, 1},
    {{"supervisor", "condense"}, 2, {"condense"}, 1},
}};

// Kinds are compared exactly, with no widening: an integer 1 doesn't fit a key whose template
// value is a float. `other` covers lists and tables, which aren't carried.
enum class ValueKind { string, integer, floating, boolean, datetime, other };

std::string_view kind_name(ValueKind kind) {
  switch (kind) {
    case ValueKind::string: return "a string";
    case ValueKind::integer: return "an integer";
    case ValueKind::floating: return "a float";
    case ValueKind::boolean: return "a boolean";
    case ValueKind::datetime: return "a date-time";
    case ValueKind::other: break;
  }
  return "a list or a table";
}

ValueKind kind_of(const toml::Value& value) {
  if (value.is_datetime()) return ValueKind::datetime;
  switch (value.kind) {
    case toml::Kind::string: return ValueKind::string;
    case toml::Kind::integer: return ValueKind::integer;
    case toml::Kind::floating: return ValueKind::floating;
    case toml::Kind::boolean: return ValueKind::boolean;
    default: return ValueKind::other;
  }
}

// Finds sibling settings to carry; nothing when there is no source.
std::optional<toml::Document> carry_source() {
  fs::path sibling_config;
  // An empty variable counts as unset and falls through to the sibling's default folder.
  const char* variable = std::getenv("SENTREL_CONFIG_PATH");
  if (variable != nullptr && variable[0] != '\0') {
    sibling_config = variable;
  } else if (auto dir = sentrel_config_dir()) {
    sibling_config = *dir / "config.toml";
  } else {
    return std::nullopt;
  }
  auto parent = config_path_parent(sibling_config);
  if (!parent) return std::nullopt;
  // A handover file beside the sibling's configuration wins over it: for /a/config.toml that is
  // /a/wendro-carry/supervisor.toml. It is taken without the [supervisor] check below; if it holds
  // none of the source tables, the carry-over simply changes nothing.
  if (auto handover = read_optional_toml_table(*parent / "wendro-carry" / "supervisor.toml")) return handover;
  auto config = read_optional_toml_table(sibling_config);
  if (!config) return std::nullopt;
  const toml::Value* supervisor = config->root().find("supervisor");
  if (supervisor == nullptr || !supervisor->is_table()) {
    // Its [decision] table alone is not taken: say so, as a setting the
    // user may have meant to keep.
    const toml::Value* decision = config->root().find("decision");
    if (decision != nullptr && decision->is_table() && !decision->entries.empty())
      std::cerr << "wendro: settings of sentrel were not carried over: " << sibling_config.string()
                << " has a [decision] table but no [supervisor] table, and only a configuration with a [supervisor] "
                   "table is carried over\n";
    return std::nullopt;
  }
  return config;
}

// The text of the first run: the template, with the sibling's settings when
// any carry over.
std::string first_run_text() {
  std::string text(default_config_template());
  auto source = carry_source();
  if (!source) return text;
  std::vector<std::string> dropped;
  // Three outcomes: an error, an empty optional when no key was carried, or the merged text. The
  // first two fall back to the plain template, so this function always has a text to return.
  auto carried = carry_over_settings(source->root(), text, &dropped);
  if (!carried) {
    std::cerr << "wendro: settings of sentrel were not carried over: " << carried.error().to_string() << "\n";
    return text;
  }
  if (!dropped.empty()) {
    std::string why;
    for (const std::string& reason : dropped) why += (why.empty() ? "" : "; ") + reason;
    std::cerr << (*carried ? "wendro: not every setting of sentrel was carried over: "
                           : "wendro: settings of sentrel were not carried over: ")
              << why << "\n";
  }
  if (*carried) return std::move(**carried);
  return text;
}

Result<LoadedConfig> read_for_use(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return with(text.error(), "Failed to read " + path.string());
  auto loaded = validate_config_file(*text);
  if (!loaded) return with(loaded.error(), "Invalid configuration in " + path.string());
  return loaded;
}

// D: the upgrade under the configuration lock.
Status upgrade(const fs::path& path, const MigrationSpec& spec) {
  // The folder has to exist before locking, since the lock file is created inside it.
  auto parent = config_path_parent(path);
  if (!parent) return tl::unexpected(parent.error());
  if (auto made = files::create_dirs(*parent); !made) return made;
  auto lock = lock_configuration(path);
  if (!lock) return tl::unexpected(lock.error());
  // Read again under the lock, because the caller's text was read without it and another process
  // may have upgraded the file since. In that case no migration is due any more and the function
  // returns success without touching the file.
  auto text = read_text(path);
  if (!text) return with(text.error(), "Failed to read " + path.string());
  auto migrated = migrate_configuration(spec, *text, default_config_template());
  if (!migrated) return tl::unexpected(migrated.error());
  if (!*migrated) return {};
  // Validation comes before the backup step, so a migrated text that doesn't load ends the upgrade
  // with the user's file unchanged.
  if (auto valid = validate_config_file((*migrated)->text); !valid)
    return with(valid.error(), "The upgraded configuration does not load, so " + path.string() + " was left as it was");
  auto backup = backup_configuration(path, *text, **migrated);
  if (!backup) return tl::unexpected(backup.error());
  std::cerr << "Wendro upgraded " << path.string() << " from configuration version " << (*migrated)->from_version
            << " to " << (*migrated)->to_version << ". The file as it was: " << backup->string() << "\n"
            << std::flush;
  return {};
}

}  // namespace

// The steps chain without a gap from version 1 to 6, each one's target being the next one's start,
// and a new step has to continue from 6. Order matters: 4 to 5 adds `authorizer.similarity` where
// it is absent, and 5 to 6 fails when it is missing.
MigrationSpec wendro_migration_spec() {
  MigrationSpec spec;
  spec.program = "wendro";
  spec.steps.push_back({1, 2, [](toml::Document& user, const toml::Document& defaults) {
                          return add_default_key(user, defaults, "decision", "compaction",
                                                 "embedded default configuration must contain 'decision.compaction'");
                        }});
  spec.steps.push_back({2, 3, [](toml::Document& user, const toml::Document& defaults) {
                          return copy_default_key(user, defaults, "", "activity");
                        }});
  spec.steps.push_back({3, 4, [](toml::Document& user, const toml::Document& defaults) {
                          return add_default_key(user, defaults, "gate", "max_unsettled_notes",
                                                 "embedded default configuration must contain 'gate.max_unsettled_notes'");
                        }});
  spec.steps.push_back({4, 5, [](toml::Document& user, const toml::Document& defaults) {
                          return add_default_key(user, defaults, "authorizer", "similarity",
                                                 "missing authorizer.similarity");
                        }});
  spec.steps.push_back({5, 6, similarity_mode_to_number});
  return spec;
}

// The lock is a separate hidden file next to the configuration: config.toml is guarded by
// .config.toml.lock. The returned object holds the lock, so the caller must keep it alive for as
// long as the work needs it. `names` just selects which path the failure message shows.
Result<files::LockFile> lock_configuration(const fs::path& config_path, LockFailureNames names) {
  auto parent = config_path_parent(config_path);
  if (!parent) return tl::unexpected(parent.error());
  auto name = config_path_file_name(config_path);
  if (!name) return tl::unexpected(name.error());
  const fs::path lock_path = *parent / ("." + *name + ".lock");
  // Opened once merely to make sure the file exists, with access for the owner alone; O_NOFOLLOW
  // makes a symbolic link at that name an error. The descriptor is closed at once, as acquire
  // takes the path.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return fail(Error("failed to open configuration lock " + lock_path.string()).caused_by(errno_text(errno)));
  ::close(fd);
  auto lock = files::LockFile::acquire(lock_path, files::LockFile::Wait::block);
  if (!lock || !*lock)
    return fail(Error("failed to lock configuration at " +
                      (names == LockFailureNames::guarded_file ? config_path : lock_path).string())
                    .caused_by(lock ? std::string("the lock was not granted") : lock.error().to_string()));
  return std::move(**lock);
}

// A path that is absent or not a regular file gives nothing, silently, as that is an ordinary
// case. A file that exists but can't be read or parsed also gives nothing, but is named on stderr
// so the user learns why its settings are missing.
std::optional<toml::Document> read_optional_toml_table(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = read_text(path);
  if (!text) {
    std::cerr << "wendro: " << path.string() << " was skipped: " << text.error().to_string() << "\n";
    return std::nullopt;
  }
  auto doc = toml::Document::parse(std::move(*text));
  if (!doc) {
    std::cerr << "wendro: " << path.string() << " was skipped: " << doc.error().to_string() << "\n";
    return std::nullopt;
  }
  return std::move(*doc);
}

// Each name must lead to a table, otherwise the result is null, as it is for an empty path. The
// pointer refers into `table`, so the document must outlive it.
const toml::Value* table_at_path(const toml::Value& table, std::span<const std::string_view> names) {
  if (names.empty()) return nullptr;
  const toml::Value* current = &table;
  for (std::string_view name : names) {
    const toml::Value* next = current->find(name);
    if (next == nullptr || !next->is_table()) return nullptr;
    current = next;
  }
  return current;
}

// Edits the template as lines, so its comments and layout survive, and uses the parsed template to
// know which keys exist and their kinds. Source keys unknown to the template are ignored without a
// reason in `dropped`.
Result<std::optional<std::string>> carry_over_settings(const toml::Value& source, std::string_view template_text,
                                                       std::vector<std::string>* dropped) {
  auto parsed = toml::Document::parse(std::string(template_text));
  if (!parsed) return fail("the template does not parse");
  std::vector<std::string> lines;
  {
    std::size_t start = 0;
    // Splits without line ends: "a\r\nb\n" gives "a" and "b", with no empty last line, because the
    // output adds "\n" after each.
    while (start <= template_text.size()) {
      auto nl = template_text.find('\n', start);
      std::string_view line = template_text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (nl == std::string_view::npos) {
        if (!line.empty()) lines.emplace_back(line);
        break;
      }
      lines.emplace_back(line);
      start = nl + 1;
    }
  }
  bool changed = false;
  for (const auto& pair : kCarryPairs) {
    std::span<const std::string_view> source_path(pair.source.data(), pair.source_size);
    std::span<const std::string_view> destination_path(pair.destination.data(), pair.destination_size);
    const toml::Value* from = table_at_path(source, source_path);
    if (from == nullptr) continue;
    std::string dotted;
    for (std::string_view part : destination_path) dotted += (dotted.empty() ? "" : ".") + std::string(part);
    const toml::Value* destination = table_at_path(parsed->root(), destination_path);
    if (destination == nullptr) return fail("the template has no [" + dotted + "]");
    const std::string header = "[" + dotted + "]";
    std::size_t header_line = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (trim_unicode_space(lines[i]) == header) {
        header_line = i;
        break;
      }
    if (header_line == lines.size()) return fail("the template has no " + header + " line");
    // The section runs up to the next line starting with "[", or the end. This keeps a key of the
    // same name in a following table, such as [learning.evolution] after [learning], from being
    // matched.
    std::size_t section_end = header_line + 1;
    while (section_end < lines.size() && trim_unicode_space_start(lines[section_end]).substr(0, 1) != "[")
      ++section_end;

    std::vector<const toml::Entry*> keys;
    for (const auto& entry : destination->entries) keys.push_back(&entry);
    // Sorting by key makes the order of the dropped reasons independent of the template's layout.
    std::sort(keys.begin(), keys.end(), [](const toml::Entry* a, const toml::Entry* b) { return a->key < b->key; });
    for (const toml::Entry* entry : keys) {
      const toml::Value* value = from->find(entry->key);
      if (value == nullptr) continue;
      if (entry->value.kind == toml::Kind::array || entry->value.is_table()) continue;
      ValueKind want = kind_of(entry->value);
      if (want == ValueKind::other) continue;
      // Never carried, whatever their kind: sentrel's own recall switch and
      // its default decision model.
      if (dotted == "decision") {
        if (entry->key == "recall") continue;
        if (entry->key == "model" && value->kind == toml::Kind::string && value->string == "cloudflare:reroziva/jev")
          continue;
      }
      // A mismatch drops this one key, which keeps its template value, and the others still carry
      // over.
      if (const ValueKind got = kind_of(*value); got != want) {
        if (dropped)
          dropped->push_back("`" + dotted + "." + entry->key + "` is " + std::string(kind_name(got)) +
                             " in sentrel's settings and " + std::string(kind_name(want)) + " in wendro's");
        continue;
      }
      // `section_end` doubles as the "not found" mark, since the search stops before it.
      std::size_t found = section_end;
      for (std::size_t i = header_line + 1; i < section_end; ++i) {
        std::string_view line = lines[i];
        if (trim_unicode_space_start(line).substr(0, 1) == "#") continue;
        auto eq = line.find('=');
        if (trim_unicode_space(line.substr(0, eq)) == entry->key) {
          found = i;
          break;
        }
      }
      if (found == section_end)
        return fail("the template has no line for `" + entry->key + "` in " + header);
      // Replaces one line in place, so the line count and the indexes found above stay valid.
      lines[found] = entry->key + " = " + toml::render_value(*value);
      changed = true;
    }
  }
  if (!changed) return std::optional<std::string>{};
  std::string text = "# Settings carried over from sentrel on first run.\n";
  for (const auto& line : lines) text += line + "\n";
  // Single values passed the kind check, but ranges and checks between values can still fail, so
  // the merged text is validated as a whole before anyone writes it.
  if (auto valid = validate_config_file(text); !valid)
    return fail(std::move(valid.error()).context("the carried settings do not make a valid configuration"));
  return std::optional<std::string>(std::move(text));
}

Result<LoadedConfig> load_config() {
  auto path_result = config_file_path();
  if (!path_result) return tl::unexpected(path_result.error());
  const fs::path path = *path_result;
  remove_stale_configuration_temps(path);

  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    int error = errno;
    // Just a missing file means a first run. Any other failure, such as a denied folder, is
    // reported, so an existing but unreachable configuration isn't taken for a new one.
    if (error != ENOENT) return with(Error(errno_text(error)), "Failed to read " + path.string());
    // First run.
    std::string text = first_run_text();
    fs::path folder = path.parent_path();
    if (!folder.empty()) {
      if (auto made = files::create_dirs(folder); !made)
        return with(made.error(), "Failed to create config directory: " + folder.string());
    }
    // Exclusive creation settles a race between two first runs: the loser gets false rather than
    // an error, leaves the winner's file alone and goes on to the normal read below.
    auto created = files::create_file_exclusive(path, text, 0600);
    if (!created) return with(created.error(), "Failed to write the first configuration to " + path.string());
    if (*created) {
      auto loaded = validate_config_file(text);
      if (!loaded) return with(loaded.error(), "Failed to parse the first configuration");
      return loaded;
    }
    // Another process wrote the first file meanwhile: read that one.
  }

  auto text = read_text(path);
  if (!text) return with(text.error(), "Failed to read " + path.string());
  const MigrationSpec spec = wendro_migration_spec();
  // A trial run without the lock, so a start with a current file takes no lock. Its result just
  // decides whether to upgrade; the migrated text is discarded.
  auto migrated = migrate_configuration(spec, *text, default_config_template());
  if (!migrated) return with(migrated.error(), "Invalid configuration in " + path.string());
  if (*migrated) {
    if (auto upgraded = upgrade(path, spec); !upgraded)
      return with(upgraded.error(), "Failed to upgrade " + path.string());
  }
  return read_for_use(path);
}

}  // namespace wendro::config
