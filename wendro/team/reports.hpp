#pragma once
// Team reports: what a team's lessons and rules did in a session, under a
// hashed session id, each sent by a detached task and forgotten.
#include <string>
#include <string_view>
#include <vector>

#include "wendro/config/config_file.hpp"
#include "wendro/team/wire.hpp"

namespace wendro::team {

// The first 16 lower-case hexadecimal digits of the SHA-256 of the session id.
std::string hash_session_id(std::string_view session_id);

// Find the team's entry and start the delivery; return at once, never fail.
void report_injection_to_team(const std::vector<config::TeamLink>& teams, std::string_view team,
                              InjectionReport report);
void report_verdict_to_team(const std::vector<config::TeamLink>& teams, std::string_view team, VerdictReport report);

}  // namespace wendro::team
