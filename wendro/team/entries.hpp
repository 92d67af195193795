#pragma once
// The small pieces every team feature relies on: the `[[teams]]` entry of a
// name, the folders of a team's lessons under the learning store, and the
// file name of a lesson copy in them. Every folder stays inside
// `<data>/learning/.teams`: names that would climb out are refused.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/config/config_file.hpp"
#include "wendro/core/result.hpp"
#include "wendro/record/session_records.hpp"

namespace wendro::team {

// The first entry named `name` (exact), or "no [[teams]] entry is named `<name>`".
Result<config::TeamLink> find_team_link(const std::vector<config::TeamLink>& teams, std::string_view name);

// A team name or project key as one folder name: '/' becomes '~'; ASCII
// letters, digits, '-', '.' and '_' stay; every other character becomes '_'.
std::string team_folder_name(std::string_view text);
// The role before its first ':'.
std::string plain_role_name(std::string_view role);

// `<data>/learning/.teams/<team folder>`; a team name whose folder would be
// empty, "." or ".." is refused.
Result<std::filesystem::path> team_lessons_dir(std::string_view team);
// The team-wide lessons: team_lessons_dir / "_".
Result<std::filesystem::path> team_wide_lessons_dir(std::string_view team);
// team_lessons_dir / <project folder> / <plain role>; a project folder or a
// plain role that is not one plain folder name is refused.
Result<std::filesystem::path> team_role_lessons_dir(const record::TeamSession& team, std::string_view role);

// "<id>.md" for an id of ASCII letters, digits, '-' and '_'; else
// "the team server sent a lesson id that is not a file name: \"<id>\"".
Result<std::string> team_lesson_file_name(std::string_view id);

}  // namespace wendro::team
