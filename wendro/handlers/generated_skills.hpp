#pragma once
// Generated skills at prompt submit: the skill files the evolution runtime
// wrote for the session are matched against the user's request, and the
// text of those that fit goes to the agent as `skill` context blocks.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/core/result.hpp"
#include "wendro/handlers/handlers.hpp"
#include "wendro/supervisor/skill_checks.hpp"
#include "wendro/supervisor/skill_file.hpp"

namespace wendro::handlers {

// The best semantic candidate must lead the next one (or, alone, score) by
// at least this much to be picked.
inline constexpr double kSkillSelectionMargin = 0.05;

// One of the session's generated skills as the evolution runtime keeps it.
struct GeneratedSkillEntry {
  std::string name;
  std::string folder;
  std::string id;       // the record's id
  bool shadow = false;  // not in force for this session
};

// A skill whose matching trigger groups all have semantic checks, with its
// best group score.
struct SkillCandidate {
  std::size_t skill = 0;  // position among the kept skills
  double score = 0;
};

// The candidate picked by score, if any: the best one when it leads the
// second by the margin, or, alone, scores at least the margin.
std::optional<std::size_t> select_skill_candidate(std::vector<SkillCandidate> candidates);

// The marker a shown skill leaves in the transcript: `<skill name="NAME"`.
std::string skill_marker(std::string_view name);

// The `skill` block text of a skill file: the marker, its description (double
// quotes as "&quot;") and the body after the front matter; an error
// "missing closing frontmatter delimiter" when the front matter never closes.
Result<std::string> render_skill_block(std::string_view name, std::string_view description, std::string_view file_text);

// The skills of `skills` (parsed files, in the runtime's order) whose
// trigger groups fit the request and its session, in the order picked. The
// subject's similarities are the semantic scores; without them no semantic
// check passes.
std::vector<std::size_t> pick_generated_skills(const std::vector<supervisor::SkillFile>& skills,
                                               const supervisor::SkillCheckSubject& subject);

// The session's facts that `session(...)` checks read: its role, project,
// client and model, one per line.
std::string skill_session_context(const session::LiveSession& session);

// The step of the prompt-submit handler: adds the picked skills' blocks to
// the answer's context.
void run_generated_skills_step(const HandlerContext& context, hooks::HookAnswer& answer);

}  // namespace wendro::handlers
