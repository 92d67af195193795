/*
 * Lets the user pick the main and the decision model at the terminal and writes the choice into
 * the configuration file. run_configure reads the file's text before the first screen, then asks
 * for both models through run_configure_command, which moves between a provider list, a model list
 * and a typed id. Nothing is written until both are chosen. save_model_choices then edits the text
 * read earlier and replaces the file under a lock, provided the file still holds that same text.
 * Throughout, an empty optional means the user pressed Esc, while a cancel or a failure travels as
 * an error.
 */
#include "wendro/commands/configure.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "lumolib/terminal/picker.hpp"
#include "lumolib/terminal/terminal.hpp"
#include "wendro/config/folders.hpp"
#include "wendro/config/load.hpp"
#include "wendro/config/model_choice.hpp"
#include "wendro/config/providers.hpp"
#include "wendro/config/show.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/terminal.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/toml/document.hpp"
#include "wendro/toml/edit.hpp"
#include "wendro/core/ascii.hpp"

namespace wendro::commands {

namespace {

namespace fs = std::filesystem;
namespace term = lumolib::terminal;
using KeyEvent = term::KeyEvent;

constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kOtherEntry = "other — type a model id that is not in this list";

// True as well for a provider that names no key variables, since all_of holds on an empty range;
// such providers sort with the ready ones.
bool choice_ready(const config::ProviderChoice& choice) {
  return std::all_of(choice.key_variables.begin(), choice.key_variables.end(),
                     [](const std::string& v) { return config::env_var_present(v.c_str()); });
}

std::string provider_label(const config::ProviderChoice& choice, bool color) {
  // Has to come before the readiness test, which also passes with no variables and would label the
  // provider "key set".
  if (choice.key_variables.empty()) return choice.name;
  if (choice_ready(choice)) return choice.name + " — " + terminal::paint_text(color, kGreen, "key set");
  std::vector<std::string> missing;
  for (const std::string& v : choice.key_variables)
    if (!config::env_var_present(v.c_str())) missing.push_back(v);
  return choice.name + " — " + terminal::paint_text(color, kDim, fmt::format("needs {}", fmt::join(missing, ", ")));
}

std::string heading(bool color, std::string_view title, std::string_view hint) {
  return terminal::paint_text(color, kBold, title) + "\n" + terminal::paint_text(color, kDim, hint);
}

std::string error_text(const Error& error) { return error.to_string(); }

// The list of model ids to offer: the fixed one, or the provider's published
// list (empty when it cannot be had).
std::vector<std::string> model_list(const config::ProviderChoice& choice) {
  std::vector<std::string> models;
  // A fixed list wins over the published one: the fetch happens only when there is an address and
  // no fixed models. An empty answer sends the caller to typing the id.
  if (choice.list_address && choice.models.empty()) {
    std::cerr << "Loading " << choice.name << "'s model list…" << std::flush;
    auto fetched = config::fetch_model_list(*choice.list_address);
    if (fetched) {
      models = std::move(*fetched);
    } else {
      std::cerr << "Could not load " << choice.name << "'s model list (" << error_text(fetched.error())
                << "); type the model id instead.\n";
    }
  } else {
    models = choice.models;
  }
  // The loading text has no newline, so this wipes it once the list is there. After a failure the
  // message has already moved the cursor to a fresh line, and it stays readable.
  std::cerr << "\r\x1b[2K" << std::flush;
  return models;
}

enum class TypedEnd { text, back };

// One line of typing in raw mode; Esc goes back, Ctrl-C and Ctrl-D cancel.
Result<std::pair<TypedEnd, std::string>> read_typed_line(term::Terminal& terminal) {
  if (auto raw = terminal.enable_raw_mode(); !raw) return fail(raw.error());
  std::string text;
  // A placeholder: each way out of the loop sets the result first. The exits below break instead
  // of returning, so that raw mode is switched off again on all of them.
  Result<std::pair<TypedEnd, std::string>> result = fail("no input");
  while (true) {
    auto event = terminal.read_event();
    if (!event) {
      result = fail(event.error());
      break;
    }
    // Some terminals report the release of a key as well as its press; without this test one
    // keystroke would count twice.
    if (event->kind != term::InputEvent::Kind::Key || event->key.kind == KeyEvent::Kind::Release) continue;
    const KeyEvent& key = event->key;
    bool done = false;
    switch (key.key) {
      case KeyEvent::Key::Char:
        // In raw mode Ctrl-C arrives as a key, not as a signal, so cancelling is handled here.
        // Other Ctrl combinations are dropped and do not enter the text.
        if (key.ctrl) {
          if (key.ch == U'c' || key.ch == U'd') {
            result = fail(std::string(term::picker_cancelled_message));
            done = true;
          }
          break;
        }
        {
          std::string ch;
          utf8::append(ch, key.ch);
          text += ch;
          (void)terminal.write(ch);
        }
        break;
      case KeyEvent::Key::Backspace:
        if (!text.empty()) {
          // Removes one whole code point: the cut moves back over continuation bytes to the lead
          // byte. With "aé" (61 C3 A9) it starts at index 2, steps to 1 and erases both bytes of
          // the é, leaving "a".
          std::size_t cut = text.size() - 1;
          while (cut > 0 && utf8::is_continuation(static_cast<unsigned char>(text[cut]))) --cut;
          text.erase(cut);
          (void)terminal.write("\x1b[1G\x1b[K" + text);
        }
        break;
      case KeyEvent::Key::Enter:
        // An empty line is a valid result here; the caller decides whether it means "keep the
        // current id" or is an error.
        result = std::pair{TypedEnd::text, text};
        done = true;
        break;
      case KeyEvent::Key::Esc:
        result = std::pair{TypedEnd::back, std::string()};
        done = true;
        break;
      default: break;
    }
    (void)terminal.flush();
    // A break inside the switch leaves just the switch, hence the flag. The flush before it makes
    // the echo of this key visible before the next read blocks.
    if (done) break;
  }
  (void)terminal.disable_raw_mode();
  (void)terminal.write("\n");
  (void)terminal.flush();
  return result;
}

// The typed model id: the checked "provider:model", or nothing for Esc.
Result<std::optional<std::string>> typed_model_id(term::Terminal& terminal, bool for_decision,
                                                  const config::ProviderChoice& choice,
                                                  const std::optional<std::string>& current) {
  const std::string role_word = for_decision ? "decision" : "main";
  // Asks again until an id passes the check. Esc and a failed read, Ctrl-C included, are the other
  // ways out.
  while (true) {
    const std::string prompt =
        current ? fmt::format("{} model id on {} [{}] (Enter keeps it, Esc to go back):", role_word, choice.name,
                              *current)
                : fmt::format("{} model id on {} (Esc to go back):", role_word, choice.name);
    std::cout << prompt << "\n" << std::flush;
    auto typed = read_typed_line(terminal);
    if (!typed) return fail(typed.error());
    if (typed->first == TypedEnd::back) return std::optional<std::string>();
    std::string id(utf8::trim_space(typed->second));
    // Enter on an empty line takes the current id, which then goes through the same check as a
    // typed one. Without a current id it is an error, and the prompt returns.
    if (id.empty() && current) id = *current;
    Result<std::string> checked = id.empty() ? Result<std::string>(fail("A non-empty model id is required"))
                                             : config::check_model_choice(for_decision, choice.name, id);
    if (checked) return std::optional<std::string>(std::move(*checked));
    std::cerr << error_text(checked.error()) << "\n";
    // The provider's note is about ids it refuses, so it is left out when nothing was typed.
    if (auto note = config::refused_id_note(choice); note && !id.empty()) std::cerr << *note << "\n";
    std::cerr << std::flush;
  }
}

const toml::Value* find_table(const toml::Value& root, std::string_view name) {
  // A key of that name holding something other than a table gives null too, so callers have one
  // case to test.
  const toml::Value* table = root.find(name);
  return table != nullptr && table->kind == toml::Kind::table ? table : nullptr;
}

}  // namespace

// Asks for one model and returns it as "provider:model". Esc in the provider list returns an empty
// optional; Esc further in returns to the provider list. Ctrl-C while typing an id comes back as
// an error, not as an empty optional.
Result<std::optional<std::string>> run_configure_command(term::Terminal& terminal, bool for_decision,
                                                         std::string_view current_spec, bool color) {
  // Splits at the first colon, so a model id may contain colons itself: "a:b:c" gives provider "a"
  // and model "b:c". Without a colon the whole text is the provider and the model is empty.
  const std::size_t colon = current_spec.find(':');
  const std::string configured_provider(utf8::trim_space(current_spec.substr(0, colon)));
  const std::string configured_model(colon == std::string_view::npos ? std::string_view()
                                                                     : current_spec.substr(colon + 1));

  std::vector<config::ProviderChoice> choices = config::model_provider_choices(for_decision);
  // Providers ready for use come first, each group keeping its order. This must precede the search
  // and the labels below: selection is an index into the sorted list, and labels run parallel to
  // it.
  std::stable_partition(choices.begin(), choices.end(), choice_ready);
  std::size_t selection = 0;
  for (std::size_t i = 0; i < choices.size(); ++i)
    if (wendro::ascii::iequals(choices[i].name, configured_provider)) {
      selection = i;
      break;
    }
  std::vector<std::string> labels;
  for (const auto& choice : choices) labels.push_back(provider_label(choice, color));
  const std::string provider_heading =
      for_decision
          ? heading(color,
                    "Choose the decision model's provider. The decision model answers Wendro's short yes-or-no "
                    "questions and writes no text, for example ReroZiva's jev (`reroziva:jev-latest`).",
                    "Type to filter, ↑/↓ to move, Enter to choose, Esc to go back.")
          : heading(color,
                    "Choose the main model's provider. The main model writes Wendro's text: the completion check, "
                    "plans and lessons.",
                    "Type to filter, ↑/↓ to move, Enter to choose, Esc to leave without changes.");

  while (true) {
    auto picked = term::pick_in_terminal(terminal, provider_heading, labels, selection);
    if (!picked) return fail(picked.error());
    if (!*picked) return std::optional<std::string>();
    // Remembered so that coming back with Esc puts the cursor on the provider just picked, not on
    // the configured one.
    selection = **picked;
    const config::ProviderChoice& choice = choices[selection];
    std::optional<std::string> current;
    // Set just for the configured provider: another provider's list has no current model to start
    // on, and its prompt offers none to keep.
    if (wendro::ascii::iequals(choice.name, configured_provider)) current = std::string(utf8::trim_space(configured_model));

    std::optional<std::string> result;
    const std::vector<std::string> models = model_list(choice);
    // With no list to show, the typed prompt follows the provider list directly.
    bool type_id = models.empty();
    if (!models.empty()) {
      std::vector<std::string> model_labels;
      std::size_t model_selection = 0;
      for (std::size_t i = 0; i < models.size(); ++i) {
        // Control characters are stripped for display alone; the result is built from models[i]
        // itself. Both vectors share their indices, so no entry may be left out here.
        model_labels.push_back(term::strip_control_characters(models[i]));
        if (current && model_selection == 0 && models[i] == *current) model_selection = i;
      }
      // A provider that takes no other id says so beside the entry.
      const auto note = config::other_entry_note(choice);
      // The last label has no counterpart in models: its index equals models.size(), which is how
      // the test below recognises it.
      model_labels.push_back(note ? fmt::format("{} ({})", kOtherEntry, *note) : std::string(kOtherEntry));
      const std::string model_heading =
          heading(color, fmt::format("Choose the {} model on {}.", for_decision ? "decision" : "main", choice.name),
                  "Type to filter, ↑/↓ to move, Enter to choose, Esc to go back.");
      auto model = term::pick_in_terminal(terminal, model_heading, model_labels, model_selection);
      if (!model) return fail(model.error());
      if (!*model) continue;
      if (**model < models.size())
        result = choice.name + ":" + models[**model];
      else
        type_id = true;
    }
    if (type_id) {
      auto typed = typed_model_id(terminal, for_decision, choice, current);
      if (!typed) return fail(typed.error());
      // Back to the provider list, even when the typed prompt was reached from the model list.
      if (!*typed) continue;
      result = std::move(*typed);
    }
    // The configured model chosen again keeps the configured text as it stands.
    if (current && *result == choice.name + ":" + *current) return std::optional<std::string>(std::string(current_spec));
    // The result is set by now, from the list or from the prompt; the other paths have returned or
    // started the loop again. A typed id was checked by config::check_model_choice, whereas a
    // listed one is taken as listed.
    return result;
  }
}

// Returns the new file text without touching the disk. Just the two value spans are replaced, so
// comments, order and layout elsewhere in the file stay as they were.
Result<std::string> model_choices_text(const fs::path& path, std::string_view read_before,
                                       std::string_view main_model, std::string_view decision_model) {
  auto doc = toml::Document::parse(std::string(read_before));
  if (!doc) return fail(Error("Failed to parse " + path.string()).caused_by(doc.error()));
  struct Edit {
    std::string_view table, key, value;
  };
  std::vector<toml::Splice> splices;
  for (const Edit& edit : {Edit{"model", "name", main_model}, Edit{"decision", "model", decision_model}}) {
    const toml::Value* table = find_table(doc->root(), edit.table);
    const toml::Value* value = table ? table->find(edit.key) : nullptr;
    // Both keys must already be there as strings: this edits existing values and does not add a
    // missing key or table.
    if (value == nullptr || !value->is_plain() || value->kind != toml::Kind::string)
      return fail(fmt::format("{}.{}: string required", edit.table, edit.key));
    // Values that differ in outer spaces alone count as equal, and the file's own spelling is
    // kept.
    if (utf8::trim_space(value->string) == utf8::trim_space(edit.value)) continue;
    if (value->span.size() == 0) return fail(fmt::format("Missing source span for {}.{}", edit.table, edit.key));
    // The spans are offsets into read_before, so the splices must be applied to that same text, as
    // happens below. Collecting them first keeps the second span from being shifted by the first
    // edit.
    splices.push_back(toml::replace_value(*value, toml::render_string(edit.value)));
  }
  if (splices.empty()) return std::string(read_before);
  return toml::apply_splices(read_before, std::move(splices));
}

// Precondition: read_before is the text the user's choices were based on. It serves both as the
// text to edit and as the proof that nobody else has written since.
Status save_model_choices(const fs::path& path, std::string_view read_before, std::string_view main_model,
                          std::string_view decision_model) {
  // Done before locking, so a file that cannot be parsed or edited fails without the lock being
  // taken.
  auto text = model_choices_text(path, read_before, main_model, decision_model);
  if (!text) return fail(text.error());
  const auto failed = [&](Error cause) { return fail(Error("Failed to update " + path.string()).caused_by(cause)); };
  std::error_code ec;
  // Follows symbolic links, so the lock and the replacement apply to the real file and a linked
  // configuration stays a link. It fails when the file does not exist.
  const fs::path resolved = fs::canonical(path, ec);
  if (ec) return failed(Error(ec.message()));
  if (auto made = files::create_dirs(resolved.parent_path()); !made) return failed(std::move(made.error()));
  auto lock = config::lock_configuration(resolved);
  if (!lock) return failed(lock.error());
  // Read again after taking the lock. The new text derives from read_before, so writing it over a
  // file changed in the meantime would lose that change.
  auto now = config::read_config_file(path);
  if (!now) return failed(now.error());
  if (*now != read_before)
    return failed(Error(fmt::format("{} changed during setup; run `wendro configure` again", path.string())));
  struct stat st{};
  // The current file's mode is handed to the replacement. errno is read straight after the failed
  // call, before something else can overwrite it.
  if (::stat(resolved.c_str(), &st) != 0) return failed(Error(std::error_code(errno, std::system_category()).message()));
  if (auto written = config::replace_config_file(resolved, *text, st.st_mode); !written) return failed(written.error());
  return {};
}

Status run_configure(bool color) {
  auto path = config::config_file_path();
  if (!path) return fail(path.error());
  // Both ends are needed: keys are read from standard input and the prompts go to standard output.
  // The error names the file so that it can be edited by hand.
  if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO))
    return fail(fmt::format("wendro configure needs an interactive terminal; edit {} instead", path->string()));
  auto loaded = config::load_config();
  if (!loaded) return fail(loaded.error());
  // Taken before the first screen, however long the user then spends choosing; save_model_choices
  // compares the file with this text.
  auto before = config::read_config_file(*path);
  if (!before) return fail(before.error());
  const std::string configured_main = loaded->model.name;
  const std::string configured_decision = loaded->decision.model;
  if (configured_decision.empty()) return fail("Missing decision.model");

  // One terminal for every screen: a key sequence cut at the end of one
  // screen is the next one's.
  const auto terminal = term::process_terminal();
  std::string main_choice = configured_main, decision_choice = configured_decision;
  bool changed = false;
  while (true) {
    auto main = run_configure_command(*terminal, false, configured_main, color);
    if (!main) return fail(main.error());
    // Esc at the main provider list ends the command without an error, and the summary of the
    // configured models is still printed.
    if (!*main) {
      std::cout << "Nothing changed. Run `wendro configure` when you are ready.\n" << std::flush;
      main_choice = configured_main;
      decision_choice = configured_decision;
      break;
    }
    auto decision = run_configure_command(*terminal, true, configured_decision, color);
    if (!decision) return fail(decision.error());
    // Esc at the decision provider list returns to the main model's screens. The main choice just
    // made is dropped, and they start again from the configured one.
    if (!*decision) continue;
    main_choice = **main;
    decision_choice = **decision;
    // An unchanged choice comes back from run_configure_command as the configured text itself, so
    // plain equality is enough. The file is then not opened for writing.
    if (main_choice == configured_main && decision_choice == configured_decision) {
      std::cout << "Nothing changed.\n" << std::flush;
    } else {
      // The one place that saves, reached with both choices made, so cancelling at the decision
      // model leaves the file as it was.
      if (auto saved = save_model_choices(*path, *before, main_choice, decision_choice); !saved) return saved;
      changed = true;
    }
    break;
  }
  return config::print_model_summary(*path, main_choice, decision_choice, changed, color);
}

}  // namespace wendro::commands
