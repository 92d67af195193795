#pragma once
// The `config` command and the model summary that closes `configure`.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "wendro/core/result.hpp"

namespace wendro::config {

struct ConfigFile;

// Colours the label (the text before the first ": ") of every line.
std::string style_labels(bool color, std::string_view text);

// `wendro config`: loads the configuration (first run included) and prints
// the paths, both models and whether each key variable is set.
Status show_config(bool color);

// Who asks the decision model in the process that starts, which decides
// what its unanswered questions mean: the supervisor's checks (`serve`,
// `connect`, and `config`, which speaks of them), the memory import's review
// (`ui`) or the rule widening (`instance`).
enum class DecisionUse { supervision, memory_import, rule_widening };

// Why the decision model cannot answer, asked of the same selection that
// answers its questions, and what that means for `use`, as one line without
// "wendro: " or line feed; none when its provider serves it.
std::optional<std::string> decision_model_refusal(std::string_view decision_model,
                                                  DecisionUse use = DecisionUse::supervision);

// The line a supervisor's start gives when its main or its decision model has
// no key (without "wendro: " or line feed); none when both have theirs.
std::optional<std::string> missing_key_line(std::string_view main_model, std::string_view decision_model);

// What a start says of its models on standard error, before it serves: the
// decision model's refusal, worded for `use`, at every log level, and for the
// supervisor's start, at info and debug, the line of a missing key.
void print_model_start_notes(const ConfigFile& config, DecisionUse use);

// The summary the `configure` run ends with.
Status print_model_summary(const std::filesystem::path& config_path, std::string_view main_model,
                           std::string_view decision_model, bool changed, bool color);

}  // namespace wendro::config
