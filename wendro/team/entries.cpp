/*
 * Turns names from the configuration, the session and the server into lookups and paths under the
 * learning store. Team, project and role are cleaned first and then checked, and a path is joined
 * only from parts that passed. team_lessons_dir is the base on which the team-wide and the role
 * folders build, so its refusals reach their callers as well.
 */
#include "wendro/team/entries.hpp"

#include <fmt/format.h>

#include "wendro/core/utf8.hpp"
#include "wendro/memory/store.hpp"
#include "wendro/supervisor/learning/evolution/registry.hpp"

namespace wendro::team {

namespace {

// One plain folder name: not empty, not "." or "..", no '/', '\' or NUL.
Status check_folder_component(std::string_view name, std::string_view what) {
  // The length 3 is given because the set ends in a NUL; built from the bare literal, the view
  // would stop before it and NUL would pass.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
    return fail(fmt::format("{} {} cannot name a folder", what, utf8::debug_quoted(name)));
  return {};
}

}  // namespace

Result<config::TeamLink> find_team_link(const std::vector<config::TeamLink>& teams, std::string_view name) {
  for (const config::TeamLink& link : teams)
    if (link.name == name) return link;
  return fail(fmt::format("no [[teams]] entry is named `{}`", name));
}

std::string team_folder_name(std::string_view text) { return evolution::team_folder_name(text); }

// "reviewer:fast" gives "reviewer". Without a colon find returns npos, and substr then keeps the
// whole role.
std::string plain_role_name(std::string_view role) { return std::string(role.substr(0, role.find(':'))); }

Result<std::filesystem::path> team_lessons_dir(std::string_view team) {
  auto root = memory::learning_root();
  if (!root) return fail(root.error());
  const std::string folder = team_folder_name(team);
  if (auto ok = check_folder_component(folder, "team name"); !ok) return fail(ok.error());
  return *root / ".teams" / folder;
}

Result<std::filesystem::path> team_wide_lessons_dir(std::string_view team) {
  auto base = team_lessons_dir(team);
  if (!base) return base;
  return *base / "_";
}

Result<std::filesystem::path> team_role_lessons_dir(const record::TeamSession& team, std::string_view role) {
  auto base = team_lessons_dir(team.name);
  if (!base) return base;
  // A project folder "_" is handed to the check as an empty name, which makes it fail; otherwise
  // roles of that project would lie inside the team-wide folder.
  const std::string project = team_folder_name(team.project);
  // "_" is the team-wide folder.
  if (auto ok = check_folder_component(project == "_" ? std::string() : project, "team project"); !ok)
    return fail(ok.error());
  const std::string plain = plain_role_name(role);
  if (auto ok = check_folder_component(plain, "role"); !ok) return fail(ok.error());
  return *base / project / plain;
}

Result<std::string> team_lesson_file_name(std::string_view id) {
  // The test for empty is needed because all_of is true for an empty range, which would let ""
  // become ".md".
  const bool plain = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (!plain)
    return fail(fmt::format("the team server sent a lesson id that is not a file name: {}", utf8::debug_quoted(id)));
  return std::string(id) + ".md";
}

}  // namespace wendro::team
