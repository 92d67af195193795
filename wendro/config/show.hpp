#pragma once
// The `config` command and the model summary that closes `configure`.
#include <filesystem>
#include <string>
#include <string_view>

#include "wendro/core/result.hpp"

namespace wendro::config {

// Colours the label (the text before the first ": ") of every line.
std::string style_labels(bool color, std::string_view text);

// `wendro config`: loads the configuration (first run included) and prints
// the paths, both models and whether each key variable is set.
Status show_config(bool color);

// The summary the `configure` run ends with.
Status print_model_summary(const std::filesystem::path& config_path, std::string_view main_model,
                           std::string_view decision_model, bool changed, bool color);

}  // namespace wendro::config
