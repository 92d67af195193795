#include "wendro/config/show.hpp"

#include <iostream>

#include "wendro/config/folders.hpp"
#include "wendro/config/load.hpp"
#include "wendro/config/providers.hpp"
#include "wendro/config/text.hpp"
#include "wendro/core/terminal.hpp"

namespace wendro::config {

std::string style_labels(bool color, std::string_view text) {
  if (!color) return std::string(text);
  std::string out;
  std::size_t start = 0;
  while (true) {
    auto end = text.find('\n', start);
    std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::string_view rest = trim_unicode_space_start(piece);
    std::string_view indent = piece.substr(0, piece.size() - rest.size());
    if (auto colon = rest.find(": "); colon != std::string_view::npos) {
      out.append(indent);
      out += terminal::paint_text(true, terminal::kCyan, rest.substr(0, colon));
      out.append(rest.substr(colon));
    } else {
      out.append(piece);
    }
    if (end == std::string_view::npos) break;
    out.push_back('\n');
    start = end + 1;
  }
  return out;
}

Status show_config(bool color) {
  auto loaded = load_config();
  if (!loaded) return tl::unexpected(loaded.error());
  auto path = config_file_path();
  if (!path) return tl::unexpected(path.error());
  auto data = data_dir();
  if (!data) return tl::unexpected(data.error());
  const std::string& main_model = loaded->model.name;
  const std::string& decision_model = loaded->decision.model;
  std::string text = "config file: " + path->string() + "\ndata directory: " + data->string() + "\nmodel: " +
                     main_model + "\n" + key_variable_report(false, main_model) +
                     "decision model: " + decision_model + "\n" + key_variable_report(true, decision_model);
  std::cout << style_labels(color, text) << std::flush;
  return {};
}

Status print_model_summary(const std::filesystem::path& config_path, std::string_view main_model,
                           std::string_view decision_model, bool changed, bool color) {
  bool key_missing = false;
  struct Row {
    const char* label;
    std::string_view model;
    bool for_decision;
  };
  const Row rows[] = {{"main model", main_model, false}, {"decision model", decision_model, true}};
  for (const auto& [label, model, for_decision] : rows) {
    std::string block = std::string(label) + ": " + std::string(model) + "\n" + key_variable_report(for_decision, model);
    std::cout << style_labels(color, block);
    std::string_view provider = trim_unicode_space(model.substr(0, model.find(':')));
    if (auto choice = find_key_choice(for_decision, provider)) {
      for (const auto& variable : choice->key_variables)
        if (!env_var_present(variable.c_str())) key_missing = true;
    }
  }
  if (key_missing) {
    auto dir = config_dir();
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
