#pragma once
// Sharing a lesson that extraction stores: with a team when the session's
// team is attached and the lesson is a project fact, a work memo or a stated
// rule; in the personal store otherwise.
#include <optional>
#include <string>

#include "wendro/config/config_file.hpp"
#include "wendro/core/result.hpp"
#include "wendro/memory/lesson.hpp"
#include "wendro/record/session_records.hpp"
#include "wendro/team/wire.hpp"

namespace wendro::team {

Status share_lesson_with_team(const config::LoadedConfig& config, const memory::Lesson& lesson,
                              const std::optional<record::TeamSession>& team);

// POSTs the lesson to the team's server; the server's id of it.
Result<std::string> post_team_lesson(const config::LoadedConfig& config, const record::TeamSession& team,
                                     const memory::Lesson& lesson, TeamLessonScope scope);

}  // namespace wendro::team
