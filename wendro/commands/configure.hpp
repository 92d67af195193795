#pragma once
// `wendro configure`: the main and the decision model chosen from lists in
// the terminal, written into config.toml without touching any other byte.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "wendro/core/result.hpp"

namespace lumolib::terminal {
class Terminal;
}

namespace wendro::commands {

// The whole command: terminal check, the two pickers with a way back, the
// save when something changed, and the model summary.
Status run_configure(bool color);

// One role's choice: a "provider:model" text, nothing when the person left
// the provider list with Esc, or an error ("configure cancelled"). Every
// screen reads the one terminal, so keys that arrive with the Enter that
// ends a screen are the next screen's.
Result<std::optional<std::string>> run_configure_command(lumolib::terminal::Terminal& terminal, bool for_decision,
                                                         std::string_view current_spec, bool color);

// Replaces `[model] name` and `[decision] model` in the text read before and
// writes it under the configuration lock, unless the file changed since.
Status save_model_choices(const std::filesystem::path& path, std::string_view read_before,
                          std::string_view main_model, std::string_view decision_model);

// The new text of the file with the two values replaced; nothing is written.
Result<std::string> model_choices_text(const std::filesystem::path& path, std::string_view read_before,
                                       std::string_view main_model, std::string_view decision_model);

}  // namespace wendro::commands
