#pragma once
// The trigger screen of a generated skill: which of a list of texts its
// activation rules match (semantic checks answered by embeddings), and the
// user requests of other local sessions to screen it against.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/core/result.hpp"
#include "wendro/supervisor/skill_file.hpp"

namespace wendro::evolution {

inline constexpr std::size_t kForeignPromptLimit = 200;

// Whether one content, match or semantic check holds for a text; the
// similarity table maps semantic check texts to their similarity with it.
// The checks on the session's surroundings are not replayed: they hold.
bool skill_text_check_matches(const supervisor::SkillCondition& check, std::string_view text,
                              const std::map<std::string, double>* similarities);

Result<std::vector<bool>> match_activation_groups(const std::vector<supervisor::SkillRule>& groups,
                                                  const std::vector<std::string>& texts);
Result<std::vector<std::string>> collect_foreign_prompts(const std::optional<std::string>& project,
                                                         const std::set<std::string>& skip);

}  // namespace wendro::evolution
