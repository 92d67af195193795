#pragma once
// Untrusted text placed inside a prompt's tagged blocks or tag attributes.
#include <string>
#include <string_view>

namespace wendro::supervisor {

// "&", "<" and ">" as entities (the entities made are never escaped again).
std::string escape_prompt_text(std::string_view text);
// escape_prompt_text, then '"' as "&quot;" and "'" as "&apos;".
std::string escape_prompt_attribute(std::string_view text);

}  // namespace wendro::supervisor
