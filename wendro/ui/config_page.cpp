/*
 * Turns the text of the configuration file into a JSON page, and posted drafts into checked or
 * saved text. For a page, the text is parsed, its tables are walked into form sections, and a
 * verdict with a flattened, masked message is added. A draft goes from body to JSON to ConfigDraft
 * and then to check_draft, which takes the configuration lock, compares revisions and applies the
 * edits. Validating answers with a page of the resulting text; saving also demands that this text
 * is valid and replaces the file before the lock is let go. A separate route lists providers and
 * models.
 */
#include "wendro/ui/config_page.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "wendro/config/config_file.hpp"
#include "wendro/config/folders.hpp"
#include "wendro/config/form_settings.hpp"
#include "wendro/config/load.hpp"
#include "wendro/config/model_choice.hpp"
#include "wendro/config/providers.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/sha256.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/toml/document.hpp"

namespace wendro::ui {

namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;
namespace fs = std::filesystem;

// Four bullets stand for a secret of any length, so the masked text does not show how long it was.
// Each takes three bytes in UTF-8, which makes size() 12, not 4.
constexpr std::string_view kBullets = "\u2022\u2022\u2022\u2022";

// A fault the user can mend in the draft: answered 422.
struct DraftInvalid {
  std::string message;
};

ojson field_json(const config::FormField& field) {
  ojson out;
  out["path"] = field.path;
  out["kind"] = field.kind;
  out["value"] = field.value;
  out["choices"] = field.choices;
  out["comment"] = field.comment;
  out["line"] = field.line;
  return out;
}

// An inline table such as `a = { b = 1 }` counts as a value of its parent, not as a section, so it
// goes through the form setting lookup.
bool is_section(const toml::Value& value) { return value.is_table() && !value.is_inline_table(); }

// Adds a section for the table at `path`, then recurses into its child tables with dotted paths:
// entry `b` of table `a` becomes `a.b`. What the form cannot show is listed in `unsupported`, so
// the page can still name it. `text` must be the text the values were parsed from, because the key
// and table spans refer to it.
void collect_config_sections(const toml::Value& table, const std::string& path, std::string_view text, ojson& sections,
                             ojson& unsupported) {
  ojson fields = ojson::array();
  // Null means that the table holds no `teams` list; an empty array means that it holds one with
  // nothing to show. The difference decides below whether a section is written.
  ojson teams = nullptr;
  // Child tables wait here until this table's own section is pushed, so a parent comes before its
  // children in `sections`. The pointers lead into the parsed document, which must outlive the
  // walk.
  std::vector<std::pair<std::string, const toml::Value*>> tables;
  for (const auto& entry : table.entries) {
    const std::string key_path = path.empty() ? entry.key : path + "." + entry.key;
    if (path.empty() && entry.key == "version") continue;
    const toml::Value& value = entry.value;
    if (is_section(value)) {
      tables.emplace_back(key_path, &value);
    } else if (value.is_array_of_tables()) {
      if (key_path == "teams") {
        std::vector<std::string> skipped;
        teams = ojson::array();
        std::size_t counter = 0;
        // `counter` and `skipped` live outside the loop because they carry the position in the
        // list and the paths left out from one call to the next.
        while (auto views = config::next_team_fields(value, counter, text, skipped)) {
          ojson entry_fields = ojson::array();
          for (const auto& view : *views)
            if (!view.value.is_null()) entry_fields.push_back(field_json(view));
          teams.push_back(ojson{{"fields", std::move(entry_fields)}});
        }
        for (auto& s : skipped) unsupported.push_back(std::move(s));
      } else {
        unsupported.push_back(key_path);
      }
    } else {
      // Two cases end in `unsupported`: a path that is no form setting, and a form setting whose
      // value form_field_view gives no view for.
      const config::FormSetting* setting = config::find_form_setting(key_path);
      std::optional<config::FormField> view;
      if (setting != nullptr)
        view = config::form_field_view(key_path, setting->kind, setting->choices, value, true, entry.key_span.begin,
                                       text);
      if (view) fields.push_back(field_json(*view));
      else unsupported.push_back(key_path);
    }
  }
  // A table that holds only further tables gets no section of its own, but its children are still
  // visited.
  if (!fields.empty() || !teams.is_null()) {
    ojson section;
    section["name"] = path;
    std::optional<std::string> doc;
    if (table.form == toml::TableForm::header) doc = config::setting_comment(text, table.span.begin);
    section["doc"] = doc ? ojson(*doc) : ojson(nullptr);
    section["fields"] = std::move(fields);
    section["teams"] = std::move(teams);
    sections.push_back(std::move(section));
  }
  for (const auto& [child_path, child] : tables) collect_config_sections(*child, child_path, text, sections, unsupported);
}

std::vector<std::string> text_secrets(std::string_view text) {
  std::vector<std::string> out;
  auto doc = toml::Document::parse(std::string(text));
  if (!doc) return out;
  for (const auto& setting : config::form_settings()) {
    if (setting.kind != config::SettingKind::secret) continue;
    if (const toml::Value* value = config::find_config_value(*doc, setting.path);
        value != nullptr && value->kind == toml::Kind::string)
      out.push_back(value->string);
  }
  if (const toml::Value* teams = doc->root().find("teams"); teams != nullptr && teams->is_array_of_tables())
    for (const auto& team : teams->items)
      if (const toml::Value* key = team.find("key"); key != nullptr && key->kind == toml::Kind::string)
        out.push_back(key->string);
  // This filter also keeps the empty string out of the masking loop in config_error_message. An
  // empty secret would match at every position there, and the loop would never end.
  std::erase_if(out, [](const std::string& s) { return s.size() < 4; });
  return out;
}

std::string trim_copy(std::string_view text) { return std::string(utf8::trim_space(text)); }

// Bytes that are not valid UTF-8 come out as the replacement character. With the default handler
// dump would throw, and a text with one bad byte could not be shown at all.
std::string json_text(const ojson& value) { return value.dump(-1, ' ', false, ojson::error_handler_t::replace); }

// Adds the fields that the text alone cannot give. `path` stays an empty string when the location
// cannot be found, so that case does not turn the answer into a failure.
ojson page_for_answer(std::string_view text) {
  ojson page = config_page_from_text(text);
  page["path"] = "";
  if (auto path = config::config_file_path()) page["path"] = path->string();
  page["server"] = ojson{{"path", ""}, {"running", false}};
  return page;
}

// ---- draft reading ----

struct DraftError {
  // Follows a fixed prefix in the 400 answer. The readers below throw this type and
  // read_config_draft_body catches it, so they must be called from inside its try block.
  std::string description;
};

// The returned reference points into `object`, which must outlive it. A key whose value is null
// counts as present; refusing null is left to the type check of the caller, where it makes one.
const json& require(const json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  if (it == object.end()) throw DraftError{"missing field `" + std::string(key) + "`"};
  return *it;
}

// For drafts and edits this runs once the `mode` or `kind` is known, since each variant allows its
// own keys: a `raw` draft that also carries `edits` is refused instead of having them silently
// ignored.
void refuse_unknown(const json& object, std::initializer_list<std::string_view> known) {
  for (const auto& [key, value] : object.items())
    if (std::find(known.begin(), known.end(), key) == known.end()) throw DraftError{"unknown field `" + key + "`"};
}

std::string string_of(const json& value, std::string_view key) {
  if (!value.is_string()) throw DraftError{"invalid type for `" + std::string(key) + "`: expected a string"};
  return value.get<std::string>();
}

// One item that is not a string refuses the whole list; the message names the list, not the
// position of the item.
std::vector<std::string> strings_of(const json& value, std::string_view key) {
  if (!value.is_array()) throw DraftError{"invalid type for `" + std::string(key) + "`: expected a list of strings"};
  std::vector<std::string> out;
  for (const auto& item : value) out.push_back(string_of(item, key));
  return out;
}

const json& object_of(const json& value, std::string_view what) {
  if (!value.is_object()) throw DraftError{"invalid type: expected " + std::string(what) + " as an object"};
  return value;
}

config::Edit read_edit(const json& value) {
  const json& object = object_of(value, "an edit");
  std::string kind = string_of(require(object, "kind"), "kind");
  config::Edit edit;
  if (kind == "value") {
    refuse_unknown(object, {"kind", "path", "value"});
    edit.kind = config::Edit::Kind::value;
    edit.path = string_of(require(object, "path"), "path");
    // Kept as JSON with no check of its type: a number, a list or null passes this reader and
    // reaches config::apply_config_edits as it is.
    edit.value = require(object, "value");
  } else if (kind == "teams") {
    refuse_unknown(object, {"kind", "entries"});
    edit.kind = config::Edit::Kind::teams;
    const json& entries = require(object, "entries");
    if (!entries.is_array()) throw DraftError{"invalid type for `entries`: expected a list"};
    for (const auto& item : entries) {
      const json& team = object_of(item, "a team");
      refuse_unknown(team, {"name", "url", "key", "remotes", "folders"});
      config::TeamDraft draft;
      // Every key of a team is required, so an entry without folders still has to send an empty
      // `folders` list.
      draft.name = string_of(require(team, "name"), "name");
      draft.url = string_of(require(team, "url"), "url");
      draft.key = string_of(require(team, "key"), "key");
      draft.remotes = strings_of(require(team, "remotes"), "remotes");
      draft.folders = strings_of(require(team, "folders"), "folders");
      edit.entries.push_back(std::move(draft));
    }
  } else {
    throw DraftError{"unknown variant `" + kind + "`, expected `value` or `teams`"};
  }
  return edit;
}

config::ConfigDraft read_draft(const json& body) {
  const json& object = object_of(body, "the draft");
  std::string mode = string_of(require(object, "mode"), "mode");
  config::ConfigDraft draft;
  if (mode == "raw") {
    refuse_unknown(object, {"mode", "revision", "raw"});
    draft.mode = config::ConfigDraft::Mode::raw;
    draft.revision = string_of(require(object, "revision"), "revision");
    draft.raw = string_of(require(object, "raw"), "raw");
  } else if (mode == "form") {
    refuse_unknown(object, {"mode", "revision", "edits"});
    draft.mode = config::ConfigDraft::Mode::form;
    draft.revision = string_of(require(object, "revision"), "revision");
    const json& edits = require(object, "edits");
    if (!edits.is_array()) throw DraftError{"invalid type for `edits`: expected a list"};
    for (const auto& edit : edits) draft.edits.push_back(read_edit(edit));
  } else {
    throw DraftError{"unknown variant `" + mode + "`, expected `raw` or `form`"};
  }
  return draft;
}

// ---- the draft check under the configuration lock ----

struct CheckedDraft {
  // Keeps the configuration locked for as long as the struct lives. As the first member it is
  // destroyed last, after the path and both texts.
  files::LockFile lock;
  fs::path path;
  std::string current;
  std::string next;
};

// Gives the present text and the text the draft would make of it, with the lock held, or the
// refusal. The lock is taken before the file is read, so no other holder of it can change the file
// between the revision check and the replacement in save_config_route. The new text is not
// validated as a configuration here, because validate_config_route has to show an invalid draft
// together with its error.
std::variant<CheckedDraft, ApiFailure> check_draft(const config::ConfigDraft& draft) {
  auto path = config::config_file_path();
  if (!path) return api_failure_from_error(path.error());
  if (auto made = files::create_dirs(path->parent_path()); !made)
    return new_api_failure(500, files::failure_reason(made.error()));
  auto lock = config::lock_configuration(*path);
  if (!lock) return api_failure_from_error(lock.error());
  auto current = config::read_config_file(*path);
  if (!current) return api_failure_from_error(current.error());
  // The edits were made against the text with the draft's revision. Applying them to any other
  // text could undo a change made in the meantime, so a mismatch ends in 409 before anything is
  // applied.
  if (config_revision(*current) != draft.revision)
    return new_api_failure(409, "The file changed on disk since it was read. Your edits are kept.");
  auto next = config::apply_config_edits(draft, *current);
  if (!next) return new_api_failure(422, config_error_message(next.error(), *current));
  if (auto same = check_layout_version_unchanged(*current, *next); !same)
    return new_api_failure(422, same.error().to_string());
  return CheckedDraft{std::move(*lock), std::move(*path), std::move(*current), std::move(*next)};
}

}  // namespace

std::string config_revision(std::string_view text) { return sha256::hex_digest(text).substr(0, 16); }

// Nullopt stands for several cases alike: a text that does not parse, no `version` at the root, or
// one that is not an integer.
std::optional<std::int64_t> layout_version_of_text(std::string_view text) {
  auto doc = toml::Document::parse(std::string(text));
  if (!doc) return std::nullopt;
  const toml::Value* version = doc->root().find("version");
  if (version == nullptr || version->kind != toml::Kind::integer) return std::nullopt;
  return version->integer.as_i64();
}

// With 1 in the file and 2 in the draft this fails; with a readable version on one side only there
// is nothing to compare, and it passes.
Status check_layout_version_unchanged(std::string_view current, std::string_view next) {
  auto old_version = layout_version_of_text(current);
  auto new_version = layout_version_of_text(next);
  if (old_version && new_version && *old_version != *new_version)
    return fail(
        "`version` is read-only: it names the layout of the file, and only an upgrade changes it. The file names " +
        std::to_string(*old_version) + " and the draft " + std::to_string(*new_version));
  return {};
}

std::string config_error_message(const Error& error, std::string_view text) {
  std::string rendered = error.to_string();
  std::vector<std::string> pieces;
  std::string_view rest = rendered;
  while (true) {
    auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = utf8::trim_space_start(line);
    bool snippet = false;
    if (auto bar = line.find('|'); bar != std::string_view::npos) {
      std::string_view before = utf8::trim_space(line.substr(0, bar));
      // A snippet line has only digits, or nothing, before its first bar: `3 | a =` and `  |   ^`
      // are dropped, while `a | b` is kept.
      snippet = std::all_of(before.begin(), before.end(), [](char c) { return c >= '0' && c <= '9'; });
    }
    if (!snippet) {
      std::string piece;
      if (auto at = line.find("TOML parse error"); at != std::string_view::npos) {
        std::string_view before = line.substr(0, at);
        // 16 is the length of `TOML parse error`. Text that stood before it on the line is kept in
        // front of the piece.
        std::string_view after = line.substr(at + 16);
        while (!after.empty() && (after.front() == ':' || after.front() == ' ')) after.remove_prefix(1);
        if (after.starts_with("at ")) piece = std::string(before) + trim_copy(after.substr(3));
        else if (!after.empty()) piece = std::string(before) + std::string(after);
        else piece = std::string(utf8::trim_space_end(before));
      } else {
        piece = trim_copy(line);
      }
      if (!piece.empty()) pieces.push_back(std::move(piece));
    }
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  std::string message;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i == 1) message += ": ";
    else if (i > 1) message += " ";
    message += pieces[i];
  }
  for (const auto& secret : text_secrets(text)) {
    for (std::size_t at = 0; (at = message.find(secret, at)) != std::string::npos;) {
      message.replace(at, secret.size(), kBullets);
      // Continues behind the inserted bullets, so the replacement itself is not searched again.
      at += kBullets.size();
    }
  }
  return message;
}

ojson config_page_from_text(std::string_view text) {
  ojson page;
  page["revision"] = config_revision(text);
  page["raw"] = std::string(text);
  ojson sections = ojson::array();
  ojson unsupported = ojson::array();
  // A text that does not parse still gives a page: both lists stay empty, while `raw` and `error`
  // are filled as usual.
  if (auto doc = toml::Document::parse(std::string(text)))
    collect_config_sections(doc->root(), "", doc->text(), sections, unsupported);
  auto valid = config::validate_config_file(text);
  page["valid"] = valid.has_value();
  page["error"] = valid ? ojson(nullptr) : ojson(config_error_message(valid.error(), text));
  auto version = layout_version_of_text(text);
  // Only a number that fits an unsigned 32-bit integer is passed on; -1 or 4294967296 gives null,
  // just as a missing version does.
  page["version"] = version && *version >= 0 && *version <= 4294967295LL ? ojson(*version) : ojson(nullptr);
  page["sections"] = std::move(sections);
  page["unsupported"] = std::move(unsupported);
  return page;
}

std::variant<config::ConfigDraft, ApiFailure> read_config_draft_body(const std::optional<std::string>& body) {
  if (!body) return new_api_failure(400, "The call carries no body.");
  const std::string prefix = "The body is not a draft this page can read: ";
  json parsed;
  try {
    parsed = json::parse(*body);
  } catch (const json::exception& e) {
    return new_api_failure(400, prefix + e.what());
  }
  try {
    return read_draft(parsed);
  } catch (const DraftError& e) {
    return new_api_failure(400, prefix + e.description);
  }
}

RouteResult get_config_route() {
  auto path = config::config_file_path();
  if (!path) return api_failure_from_error(path.error());
  auto loaded = config::load_config();
  auto text = config::read_config_file(*path);
  if (!text) return api_failure_from_error(text.error());
  ojson page = page_for_answer(*text);
  // The page's own check judges this text alone. When it finds nothing but load_config failed, the
  // load error is shown instead, and `valid` stays true beside it.
  if (!loaded && page["error"].is_null()) page["error"] = config_error_message(loaded.error(), *text);
  return JsonAnswer{json_text(page)};
}

// A draft that applies but is not a valid configuration still gets a normal answer, with `valid`
// false and the reason in `error`. The configuration file is not replaced.
RouteResult validate_config_route(const std::optional<std::string>& body) {
  auto draft = read_config_draft_body(body);
  if (auto* failure = std::get_if<ApiFailure>(&draft)) return *failure;
  auto checked = check_draft(std::get<config::ConfigDraft>(draft));
  if (auto* failure = std::get_if<ApiFailure>(&checked)) return *failure;
  return JsonAnswer{json_text(page_for_answer(std::get<CheckedDraft>(checked).next))};
}

RouteResult save_config_route(const std::optional<std::string>& body) {
  auto draft = read_config_draft_body(body);
  if (auto* failure = std::get_if<ApiFailure>(&draft)) return *failure;
  // The save runs to its end on this thread even when the browser goes away.
  std::string saved;
  {
    // The enclosing block bounds the lock: `checked` owns it through validation and replacement,
    // and it is let go before the page for the answer is built.
    auto checked = check_draft(std::get<config::ConfigDraft>(draft));
    if (auto* failure = std::get_if<ApiFailure>(&checked)) return *failure;
    auto& c = std::get<CheckedDraft>(checked);
    if (auto valid = config::validate_config_file(c.next); !valid)
      return new_api_failure(422, config_error_message(valid.error(), c.next));
    // The file's present mode is handed to replace_config_file along with the new text, so it has
    // to be read before the replacement.
    struct stat st{};
    if (::stat(c.path.c_str(), &st) != 0)
      return api_failure_from_error(Error("Failed to read the permissions of " + c.path.string()).caused_by(errno_text(errno)));
    if (auto written = config::replace_config_file(c.path, c.next, st.st_mode); !written)
      return api_failure_from_error(written.error());
    saved = std::move(c.next);
  }
  ojson page = page_for_answer(saved);
  page["application"] = ojson{{"state", "next_start"},
                              {"message", "Saved. A server that runs now keeps its settings until it starts again."}};
  return JsonAnswer{json_text(page)};
}

// The query decides how far the answer goes: `kind` alone lists the providers, `kind` with
// `provider` lists that provider's models, and an added `id` checks that one model.
RouteResult config_models_route(const std::optional<std::string>& query) {
  auto kind = query_value(query, "kind");
  if (!kind || (*kind != "main" && *kind != "decision"))
    return new_api_failure(400, "The call names no kind of model: `main` or `decision`.");
  const bool decision = *kind == "decision";
  auto provider = query_value(query, "provider");
  if (!provider) {
    auto missing = config::missing_key_variables(config::model_provider_choices(decision));
    // Providers that need nothing more come first, and the stable sort keeps the given order
    // within both groups: if A and C need a key and B and D do not, the list is B, D, A, C.
    std::stable_sort(missing.begin(), missing.end(),
                     [](const auto& a, const auto& b) { return a.second.empty() && !b.second.empty(); });
    ojson providers = ojson::array();
    for (const auto& [name, needs] : missing) providers.push_back(ojson{{"name", name}, {"needs", needs}});
    return JsonAnswer{json_text(ojson{{"kind", *kind}, {"providers", std::move(providers)}})};
  }
  auto choice = config::find_provider_choice(decision, *provider);
  if (!choice) {
    return new_api_failure(404, trim_copy(*provider) + " is not a provider of the " + *kind + " model.");
  }
  if (auto id = query_value(query, "id")) {
    auto checked = config::check_model_choice(decision, choice->name, trim_copy(*id));
    if (!checked) return new_api_failure(422, checked.error().to_string());
    return JsonAnswer{config::model_choice_json(*checked)};
  }
  ojson models = choice->models;
  ojson note = nullptr;
  // The list is fetched only when the provider has an address for it and no built-in models. A
  // failed fetch is still a normal answer, with no models and a note, so the user can type an id.
  if (choice->list_address && choice->models.empty()) {
    auto listed = config::fetch_model_list(*choice->list_address);
    if (listed) {
      models = *listed;
    } else {
      models = ojson::array();
      note = "Could not load " + choice->name + "'s model list (" + listed.error().to_string() +
             "); type the model id instead.";
    }
  }
  ojson out;
  out["kind"] = *kind;
  out["provider"] = choice->name;
  out["models"] = std::move(models);
  out["note"] = std::move(note);
  return JsonAnswer{json_text(out)};
}

}  // namespace wendro::ui
