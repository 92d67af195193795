/*
 * Reports which models and folders are in use and what will not work with them. The report itself
 * goes to standard output through style_labels, while show_config and print_model_start_notes send
 * warnings to standard error with a "wendro: " prefix. decision_model_refusal and missing_key_line
 * build the warning sentences without that prefix or a line feed, and the printing code adds both.
 * A warning does not change the returned status; only a failed lookup of the configuration or of a
 * path does.
 */
#include "wendro/config/show.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <vector>

#include <fmt/format.h>

#include "lumolib/evaluation/selection.hpp"
#include "wendro/config/config_file.hpp"
#include "wendro/config/folders.hpp"
#include "wendro/config/load.hpp"
#include "wendro/config/providers.hpp"
#include "wendro/config/text.hpp"
#include "wendro/core/terminal.hpp"

namespace wendro::config {

// Works line by line and copies everything but the label unchanged, indentation and line feeds
// included. Only the first ": " in a line counts, so "data directory: /a: b" has just "data
// directory" painted, and a line without one is copied whole.
std::string style_labels(bool color, std::string_view text) {
  if (!color) return std::string(text);
  std::string out;
  std::size_t start = 0;
  while (true) {
    auto end = text.find('\n', start);
    std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // The indent is whatever trimming removed, found by the difference in length, so that the
    // colour starts at the label and not at the margin.
    std::string_view rest = trim_unicode_space_start(piece);
    std::string_view indent = piece.substr(0, piece.size() - rest.size());
    if (auto colon = rest.find(": "); colon != std::string_view::npos) {
      out.append(indent);
      out += terminal::paint_text(true, terminal::kCyan, rest.substr(0, colon));
      out.append(rest.substr(colon));
    } else {
      out.append(piece);
    }
    // The break comes after the piece is written, so a last line without a line feed is kept. Text
    // that ends in a line feed yields one empty last piece, which adds nothing.
    if (end == std::string_view::npos) break;
    out.push_back('\n');
    start = end + 1;
  }
  return out;
}

namespace {

// What cannot be written in the data folder, said the way wendro's other
// start lines are: the folder and the system's reason.
std::optional<std::string> unwritable_data_note(const std::filesystem::path& data) {
  // Creating an entry in a directory takes both write and search permission on it, hence the two
  // flags together.
  if (::access(data.c_str(), W_OK | X_OK) != 0) {
    return "nothing can be saved in the data directory " + data.string() + ": " + errno_text(errno);
  }
  const std::filesystem::path sessions = data / "sessions";
  struct stat st{};
  if (::stat(sessions.c_str(), &st) != 0) return std::nullopt;  // made at the first save
  // Reduces both ways of failing to one error number, with 0 for none. A plain file named
  // "sessions" has no system error of its own here, so ENOTDIR stands in for it. Otherwise errno
  // is taken right after access() fails, before another call can change it.
  const int failed = !S_ISDIR(st.st_mode) ? ENOTDIR : ::access(sessions.c_str(), W_OK | X_OK) != 0 ? errno : 0;
  if (failed == 0) return std::nullopt;
  return "no session record can be saved in " + sessions.string() + ": " + errno_text(failed);
}

}  // namespace

// Every lookup that can fail comes before the first output, so an error returns with nothing
// printed by this function.
Status show_config(bool color) {
  auto loaded = load_config();
  if (!loaded) return tl::unexpected(loaded.error());
  auto path = config_file_path();
  if (!path) return tl::unexpected(path.error());
  auto data = data_dir();
  if (!data) return tl::unexpected(data.error());
  const std::string& main_model = loaded->model.name;
  const std::string& decision_model = loaded->decision.model;
  // Each key report is followed directly by the next label, so key_variable_report has to end its
  // own last line; otherwise "decision model: " would run on behind it.
  std::string text = "config file: " + path->string() + "\ndata directory: " + data->string() + "\nmodel: " +
                     main_model + "\n" + key_variable_report(false, main_model) +
                     "decision model: " + decision_model + "\n" + key_variable_report(true, decision_model);
  // Flushed before the warnings, so that the report comes first when both streams go to the same
  // terminal.
  std::cout << style_labels(color, text) << std::flush;
  if (auto refusal = decision_model_refusal(decision_model)) std::cerr << "wendro: " << *refusal << "\n" << std::flush;
  if (auto note = unwritable_data_note(*data)) std::cerr << "wendro: " << *note << "\n" << std::flush;
  return {};
}

// Tries to create the provider and keeps nothing of it but the error, so the answer follows the
// selection code and not a separate list of models. An empty name gives no refusal, and neither
// does a provider that can be created.
std::optional<std::string> decision_model_refusal(std::string_view decision_model, DecisionUse use) {
  const std::string_view model = trim_unicode_space(decision_model);
  if (model.empty()) return std::nullopt;
  auto selection = lumolib::evaluation::create_evaluation_provider(model);
  if (selection) return std::nullopt;
  std::string_view outcome;
  // Each outcome is a clause that must fit after "every question to it goes unanswered, " in the
  // sentence below. A new enumerator needs its own case, or the sentence ends in an empty clause.
  switch (use) {
    case DecisionUse::supervision: outcome = "which lets the agent go on"; break;
    case DecisionUse::memory_import: outcome = "so the memory import reviews and imports no passage"; break;
    case DecisionUse::rule_widening: outcome = "so two people's same rule never becomes one team rule"; break;
  }
  return fmt::format(
      "the decision model {} cannot answer: {}; every question to it goes unanswered, {}. "
      "Choose another with `wendro configure`",
      model, selection.error().message(), outcome);
}

// Collects the missing variables of both models, then builds one sentence from three parts: which
// models lack a key, which variables to set, and where to set them.
std::optional<std::string> missing_key_line(std::string_view main_model, std::string_view decision_model) {
  main_model = trim_unicode_space(main_model);
  decision_model = trim_unicode_space(decision_model);
  const std::vector<std::string> main_keys = missing_model_keys(false, main_model);
  // A decision model its provider refuses is said apart; its key is beside the point.
  const std::vector<std::string> decision_keys =
      decision_model_refusal(decision_model) ? std::vector<std::string>{} : missing_model_keys(true, decision_model);
  // Past this point at least one list has entries, which the last branch below relies on when it
  // blames the decision model.
  if (main_keys.empty() && decision_keys.empty()) return std::nullopt;
  std::string models;
  if (!main_keys.empty() && !decision_keys.empty()) {
    // When both roles use the same model its name is given once. The comparison is on the trimmed
    // names, so stray spaces do not make them differ.
    models = main_model == decision_model
                 ? fmt::format("the main and the decision model {} have", main_model)
                 : fmt::format("the main model {} and the decision model {} have", main_model, decision_model);
  } else if (!main_keys.empty()) {
    models = fmt::format("the main model {} has", main_model);
  } else {
    models = fmt::format("the decision model {} has", decision_model);
  }
  // Joins the two lists without repeats, main model first. If the main model lacks A and the
  // decision model lacks A and B, the text says "A and B".
  std::vector<std::string> variables = main_keys;
  for (const std::string& variable : decision_keys)
    if (std::find(variables.begin(), variables.end(), variable) == variables.end()) variables.push_back(variable);
  const std::string set = fmt::format("{}", fmt::join(variables, " and "));
  std::string where = "the environment";
  // A config directory that cannot be determined only shortens the advice to the environment; the
  // missing key is still reported.
  if (auto dir = config_dir()) where += " or in " + (*dir / ".env").string();
  // The sibling agent's login leaves the gateway's key where wendro reads it.
  std::string login;
  // Signing in covers this one variable. If it is the only one missing, the sign-in is offered as
  // a full alternative; if others are missing too, the hint names the variable it covers, so that
  // nobody expects it to supply the rest.
  if (std::find(variables.begin(), variables.end(), "STAVRIN_API_KEY") != variables.end())
    login = variables.size() == 1 ? ", or sign in with `sentrel login`"
                                  : ", or sign in with `sentrel login` for STAVRIN_API_KEY";
  return fmt::format("{} no key, so each check that needs a model lets the agent go on: set {} in {}{}", models, set,
                     where, login);
}

// Gathers the lines first and writes them together. A refused decision model does not appear
// twice, because missing_key_line leaves its variables out. With nothing to report, the string
// stays empty and no text is written.
void print_model_start_notes(const ConfigFile& config, DecisionUse use) {
  std::string lines;
  if (auto refusal = decision_model_refusal(config.decision.model, use)) lines += "wendro: " + *refusal + "\n";
  if (use == DecisionUse::supervision && config.log_level != LogLevel::none)
    if (auto missing = missing_key_line(config.model.name, config.decision.model))
      lines += "wendro: " + *missing + "\n";
  std::cerr << lines << std::flush;
}

// Prints a block for each model, then advice that depends on what the blocks showed. The key hint
// appears once, however many variables are missing.
Status print_model_summary(const std::filesystem::path& config_path, std::string_view main_model,
                           std::string_view decision_model, bool changed, bool color) {
  bool key_missing = false;
  struct Row {
    const char* label;
    std::string_view model;
    bool for_decision;
  };
  // The flag selects which set of providers the name is looked up in, since the main and the
  // decision model have separate key choices.
  const Row rows[] = {{"main model", main_model, false}, {"decision model", decision_model, true}};
  for (const auto& [label, model, for_decision] : rows) {
    std::string block = std::string(label) + ": " + std::string(model) + "\n" + key_variable_report(for_decision, model);
    std::cout << style_labels(color, block);
    // The provider is the part before the first colon, "stavrin" for "stavrin:auto". Without a
    // colon find() gives npos and the whole name is taken.
    std::string_view provider = trim_unicode_space(model.substr(0, model.find(':')));
    // A provider without a key choice adds nothing to key_missing, so it does not trigger the hint
    // about setting keys.
    if (auto choice = find_key_choice(for_decision, provider)) {
      for (const auto& variable : choice->key_variables)
        if (!env_var_present(variable.c_str())) key_missing = true;
    }
  }
  if (key_missing) {
    auto dir = config_dir();
    // The model blocks are already in the stream by now, so they are flushed before the error is
    // returned. The closing advice below is then left out.
    if (!dir) {
      std::cout << std::flush;
      return tl::unexpected(dir.error());
    }
    std::cout << "Set missing keys in the environment or in " << (*dir / ".env").string() << ".\n";
  }
  if (changed)
    std::cout << "A server that is already running keeps the models it started with until it is started again.\n";
  std::cout << "Change later: `wendro configure` for the two models, or edit " << config_path.string()
            << " for every other setting.\n"
            << std::flush;
  return {};
}

}  // namespace wendro::config
