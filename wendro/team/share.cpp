/*
 * Decides where a new lesson goes: the personal store, the team's server, or both.
 * share_lesson_with_team picks the route and post_team_lesson does the upload. A failed upload is
 * only a warning, because the lesson is then in the personal store or is put there, so the
 * returned status speaks of local storage and not of the team.
 */
#include "wendro/team/share.hpp"

#include <fmt/format.h>

#include "wendro/core/log.hpp"
#include "wendro/core/terminal.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/memory/lesson_file.hpp"
#include "wendro/memory/store.hpp"
#include "wendro/supervisor/learning/recall_render.hpp"
#include "wendro/team/client.hpp"
#include "wendro/team/entries.hpp"

namespace wendro::team {

namespace {

void share_warning(std::string_view line) { log::styled(terminal::kYellow, utf8::replace_controls(line)); }

}  // namespace

Result<std::string> post_team_lesson(const config::LoadedConfig& config, const record::TeamSession& team,
                                     const memory::Lesson& lesson, TeamLessonScope scope) {
  auto link = find_team_link(config.teams, team.name);
  if (!link) return fail(link.error());
  auto client = new_team_client(link->url, link->key);
  if (!client) return fail(client.error());
  const NewLesson body{team.project, scope, memory::wire_form(lesson)};
  auto created = team_post<Created>(*client, {"lessons"}, body);
  if (!created) return fail(created.error().to_error());
  return std::move(created->id);
}

Status share_lesson_with_team(const config::LoadedConfig& config, const memory::Lesson& lesson,
                              const std::optional<record::TeamSession>& team) {
  if (!team || !supervisor::learning::team_attachment_mode(*team, lesson.role) || lesson.scope == "global")
    return memory::store_lesson(lesson);
  // A user rule is stored here first and sent second, so a failed upload costs nothing locally and
  // a failed store sends nothing.
  if (lesson.user_rule) {
    if (auto stored = memory::store_lesson(lesson); !stored) return stored;
    if (auto sent = post_team_lesson(config, *team, lesson, TeamLessonScope::local); !sent)
      share_warning(fmt::format("team `{}`: rule not sent: {}", team->name, sent.error().to_string()));
    return {};
  }
  if (lesson.memory_type != "orientation" && lesson.memory_type != "experience") return memory::store_lesson(lesson);

  auto id = post_team_lesson(config, *team, lesson, TeamLessonScope::team_project);
  if (!id) {
    share_warning(fmt::format("team `{}`: lesson not sent, stored here instead: {}", team->name, id.error().to_string()));
    return memory::store_lesson(lesson);
  }
  // The copy is named by the server's id and lies in the role folder that sync mirrors, so a later
  // sync that sends this lesson overwrites the file instead of adding a second one.
  Status kept = [&]() -> Status {
    auto folder = team_role_lessons_dir(*team, lesson.role);
    if (!folder) return fail(folder.error());
    auto name = team_lesson_file_name(*id);
    if (!name) return fail(name.error());
    return memory::write_lesson_file(*folder / *name, lesson);
  }();
  if (!kept)
    share_warning(fmt::format("team `{}`: lesson sent but not kept in its copy: {}", team->name, kept.error().to_string()));
  // Success even when the copy failed: the server has accepted the lesson by now.
  return {};
}

}  // namespace wendro::team
