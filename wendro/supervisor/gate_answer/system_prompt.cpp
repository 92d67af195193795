/*
 * Assembles the system prompt from fixed texts, filling their placeholders according to the
 * encoding and to whether there are conditions.
 */
#include "wendro/supervisor/gate_answer/system_prompt.hpp"

#include <string_view>

namespace wendro::supervisor::gate_answer {
namespace {

#include "wendro/supervisor/gate_answer/system_prompt_texts.inc"

// The search resumes after the inserted text, so a replacement that itself contains the
// placeholder is not expanded again and the loop ends.
void replace_placeholder(std::string& text, std::string_view placeholder, std::string_view with) {
  for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + with.size())) {
    text.replace(at, placeholder.size(), with);
  }
}

}  // namespace

// Hand-back mode ignores condition_count; otherwise only zero or non-zero matters, not the number
// itself.
std::string build_verifier_system_prompt(bool tags, std::uint64_t condition_count, bool hand_back) {
  if (hand_back) {
    std::string prompt(kHandBackText);
    prompt.push_back('\n');
    prompt.append(tags ? kTagClosing : kJsonClosing);
    return prompt;
  }
  const bool conditions = condition_count >= 1;
  std::string prompt(kMainTemplate);
  // An empty replacement still has to be made, or the literal marker would remain in the prompt.
  replace_placeholder(prompt, "{condition_checklist}", conditions ? kConditionChecklist : "");
  replace_placeholder(prompt, "{condition_response}", conditions ? kConditionResponse : "");
  std::string encoding(tags ? kTagEncoding : kJsonEncoding);
  // Without conditions the tag encoding drops its condition line, while the JSON encoding puts in
  // a separate text for the empty case.
  replace_placeholder(encoding, "{condition_encoding}",
                      tags ? (conditions ? kTagConditionLine : "") : (conditions ? kJsonConditionsItem : kJsonEmptyConditionsItem));
  prompt.push_back('\n');
  prompt += encoding;
  prompt.push_back('\n');
  prompt.append(kVisibilityRules);
  return prompt;
}

}  // namespace wendro::supervisor::gate_answer
