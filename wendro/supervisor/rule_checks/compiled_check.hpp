#pragma once
// Matching one text against a rule's program check. Every caller (the
// tool-before checks, the final-message check, the generator's proofs) uses
// these two operations, so a check means the same everywhere.
#include <memory>
#include <string>
#include <string_view>

#include "wendro/core/result.hpp"
#include "wendro/supervisor/rule_checks/rule_check.hpp"

namespace re2 {
class RE2;
}

namespace wendro::supervisor::rule_checks {

// The most memory one compiled pattern may take; a pattern that needs more
// does not compile, and its check is inert.
inline constexpr std::int64_t kPatternMemoryLimit = 8 << 20;

struct CompiledCheck {
  std::shared_ptr<const re2::RE2> matches;  // null: absent
  std::shared_ptr<const re2::RE2> unless;   // null: absent
};

// The compiled form, or the reason the check cannot run.
Result<CompiledCheck> compile_rule_check(const Check& check);

// True when the text breaks the rule. A check that does not compile never
// breaks anything. A command check reads strip_shell_noise of the text.
bool check_call_against_rules(const Check& check, std::string_view text);

}  // namespace wendro::supervisor::rule_checks
