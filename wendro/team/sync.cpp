/*
 * Fetches a team's lessons and rules and makes the local copies match them. spawn_team_sync limits
 * how often a key is synced and starts the task, run_team_sync records the outcome, and sync_once
 * does the request, the checks and the writing. The sync records are shared between threads and
 * are reached through lock_sync_records, which is not held while the request runs.
 */
#include "wendro/team/sync.hpp"

#include <fmt/format.h>

#include "wendro/core/detached_threads.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/memory/lesson_file.hpp"
#include "wendro/supervisor/learning/recall_render.hpp"
#include "wendro/team/client.hpp"
#include "wendro/team/entries.hpp"

namespace wendro::team {

namespace fs = std::filesystem;
using supervisor::learning::lock_sync_records;
using supervisor::learning::sync_record_key;

namespace {

// A red line of team work; texts from a server are made safe to print.
void team_failure_line(std::string_view line) { log::failure(utf8::replace_controls(line)); }

// "a.md" passes; "a.md.tmp" fails because the last dot counts, and ".md" fails because a leading
// dot starts a hidden name, not an extension.
bool has_md_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "md";
}

Status sync_once(const config::TeamLink& link, const record::TeamSession& team, const std::string& role,
                 std::stop_token stop) {
  auto client = new_team_client(link.url, link.key);
  if (!client) return fail(client.error());
  client->set_stop(stop);
  auto body = team_get_body(*client, {"sync"}, {{"project", team.project}, {"role", role}});
  if (!body) return fail(body.error().to_error());
  auto answer = read_sync_answer(*body);
  if (!answer) return fail(unreadable_answer(answer.error().to_string()).to_error());

  std::vector<SyncedLesson> role_lessons;
  std::vector<SyncedLesson> wide_lessons;
  // Splits the answer by scope, since the two kinds live in different folders. Any other scope
  // fails the sync before a file is touched.
  for (SyncedLesson& lesson : answer->lessons) {
    if (lesson.scope == TeamLessonScope::team_project) {
      role_lessons.push_back(std::move(lesson));
    } else if (lesson.scope == TeamLessonScope::team) {
      wide_lessons.push_back(std::move(lesson));
    } else {
      return fail(fmt::format("the team server sent lesson '{}' of scope {}", lesson.id,
                              team_lesson_scope_type_name(lesson.scope)));
    }
  }
  auto wide = team_wide_lessons_dir(team.name);
  if (!wide) return fail(wide.error());
  // Both folders are checked before anything is written.
  auto role_folder = team_role_lessons_dir(team, role);
  if (!role_folder) return fail(role_folder.error());
  if (auto ok = mirror_team_lessons(*wide, wide_lessons); !ok) return ok;
  if (auto ok = mirror_team_lessons(*role_folder, role_lessons); !ok) return ok;
  // The project and role are passed in the same cleaned form that the lesson folders use.
  return apply_synced_rules(team.name, team_folder_name(team.project), plain_role_name(role), std::move(answer->rules));
}

}  // namespace

// New files are written before old ones are removed, so an error while writing leaves the earlier
// copies in place. With a.md and b.md in the folder and lessons b and c sent, b.md is rewritten,
// c.md is added and a.md goes.
Status mirror_team_lessons(const fs::path& folder, const std::vector<SyncedLesson>& lessons) {
  std::set<std::string> written;
  for (const SyncedLesson& synced : lessons) {
    auto name = team_lesson_file_name(synced.id);
    if (!name) return fail(name.error());
    if (auto ok = memory::write_lesson_file(folder / *name, memory::lesson_of(synced.lesson)); !ok) return ok;
    written.insert(*name);
  }
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  // A missing folder has nothing to remove, as when an empty list meets a folder that was never
  // made.
  if (ec == std::errc::no_such_file_or_directory) return {};
  if (ec) return fail(Error(fmt::format("read team lessons in {}", folder.string())).caused_by(ec.message()));
  for (const fs::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().native();
    // Files that are not `.md`, or whose names are not valid UTF-8, are left alone.
    if (!utf8::valid(name) || !has_md_extension(name) || written.contains(name)) continue;
    if (entry.is_directory(ec)) continue;
    fs::remove(entry.path(), ec);
    if (ec) return fail(Error(fmt::format("remove {}", entry.path().string())).caused_by(ec.message()));
  }
  return {};
}

Status run_team_sync(const config::TeamLink& link, const record::TeamSession& team, const std::string& role,
                     std::stop_token stop) {
  Status outcome = sync_once(link, team, role, stop);
  if (!outcome)
    team_failure_line(fmt::format("team `{}` not synced; sessions in its repositories use the local store alone: {}",
                                  team.name, outcome.error().to_string()));
  // Taken only after the sync has ended, so other threads can read the records during the request.
  auto records = lock_sync_records();
  auto& record = (*records)[sync_record_key(team.name, team.project, plain_role_name(role))];
  // Starts the interval again from the end of the run: a sync that took 20 seconds holds off the
  // next for 60 seconds after it finished.
  record.started = std::chrono::steady_clock::now();
  record.synced = outcome.has_value();
  return outcome;
}

void spawn_team_sync(const std::vector<config::TeamLink>& teams, const record::TeamSession& team,
                     std::string_view role) {
  auto link = find_team_link(teams, team.name);
  if (!link) {
    team_failure_line(link.error().to_string());
    return;
  }
  {
    auto records = lock_sync_records();
    const std::string key = sync_record_key(team.name, team.project, plain_role_name(role));
    const auto now = std::chrono::steady_clock::now();
    auto found = records->find(key);
    // The cast drops fractions, so 59.9 seconds counts as 59 and still returns; from 60 on a new
    // sync starts.
    if (found != records->end() &&
        std::chrono::duration_cast<std::chrono::seconds>(now - found->second.started) < kSyncInterval)
      return;
    auto& record = (*records)[key];
    // Set under the same lock as the test, so of two callers at once only one starts a task.
    // `synced` is not touched and keeps the last result until the run ends.
    record.started = now;
  }
  // The block above has released the lock by now. The task owns copies of link, team and role,
  // because it can outlive the caller's references.
  detached_threads::start([link = std::move(*link), team, role = std::string(role)](std::stop_token stop) {
    (void)run_team_sync(link, team, role, stop);
  });
}

}  // namespace wendro::team
