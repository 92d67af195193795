#pragma once
// Team sync: one GET /v1/sync per team, team project and plain role at most
// once a minute in a process, mirrored into the team's lesson folders and the
// evolution registry by a detached task. The sync records say whether the
// last sync of a key succeeded (the key is then attached to its team).
#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/config/config_file.hpp"
#include "wendro/core/result.hpp"
#include "wendro/record/session_records.hpp"
#include "wendro/team/wire.hpp"

namespace wendro::team {

inline constexpr std::chrono::seconds kSyncInterval{60};

// Starts a sync of the session's team unless one of the same key started or
// ended less than a minute ago; returns at once. A team the configuration no
// longer lists gets its red line and no sync.
void spawn_team_sync(const std::vector<config::TeamLink>& teams, const record::TeamSession& team,
                     std::string_view role);

// The body of the sync task; its outcome goes to the sync record and, on
// failure, to one red line on standard error. Returns the error for tests.
Status run_team_sync(const config::TeamLink& link, const record::TeamSession& team, const std::string& role,
                     std::stop_token stop = {});

// Writes each lesson as `<id>.md` into `folder` and removes every other
// `.md` file there.
Status mirror_team_lessons(const std::filesystem::path& folder, const std::vector<SyncedLesson>& lessons);

// Puts the team's rules into the evolution registry under its lock: the
// team's records of this project and domain that are not sent again go.
Status apply_synced_rules(std::string_view team, std::string_view project, std::string_view domain,
                          std::vector<SyncedRule> rules);

}  // namespace wendro::team
