/*
 * Sends injection and verdict reports to a team server without holding up the caller. Both public
 * functions go through start_report, which looks up the team on the calling thread and leaves
 * client set-up and the POST to a detached task. Failures end as debug lines at most, so a caller
 * learns nothing of the delivery.
 */
#include "wendro/team/reports.hpp"

#include <fmt/format.h>

#include "wendro/config/snapshots.hpp"
#include "wendro/core/detached_threads.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/sha256.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/team/client.hpp"
#include "wendro/team/entries.hpp"

namespace wendro::team {

namespace {

void report_debug(const std::string& line) {
  if (config::debug_log_enabled()) log::write(log::Level::debug, utf8::replace_controls(line));
}

template <typename Report>
void start_report(const std::vector<config::TeamLink>& teams, std::string_view team, std::string segment,
                  Report report) {
  auto link = find_team_link(teams, team);
  if (!link) {
    report_debug(fmt::format("team report dropped: {}", link.error().to_string()));
    return;
  }
  // The task's own debug decision: the thread's configuration is gone there.
  const bool debug = config::debug_log_enabled();
  // Everything is moved or copied into the task, since the caller's `teams` and `team` may be gone
  // before it runs.
  detached_threads::start([link = std::move(*link), segment = std::move(segment), report = std::move(report),
                           debug](std::stop_token stop) {
    auto client = new_team_client(link.url, link.key);
    std::string failure;
    if (!client) {
      failure = client.error().to_string();
    } else {
      // The stop token is handed over before the POST, so that the client has it while the request
      // runs.
      client->set_stop(stop);
      auto sent = team_post_no_answer(*client, {segment}, report);
      if (!sent) failure = sent.error().message;
    }
    if (!failure.empty() && debug)
      log::write(log::Level::debug,
                 utf8::replace_controls(fmt::format("team `{}`: {} not sent: {}", link.name, segment, failure)));
  });
}

}  // namespace

// Keeps 16 of the 64 digits, which is 64 of the 256 bits. The same session id gives the same value
// each time, so reports of one session can be matched.
std::string hash_session_id(std::string_view session_id) { return sha256::hex_digest(session_id).substr(0, 16); }

void report_injection_to_team(const std::vector<config::TeamLink>& teams, std::string_view team,
                              InjectionReport report) {
  start_report(teams, team, "injections", std::move(report));
}

void report_verdict_to_team(const std::vector<config::TeamLink>& teams, std::string_view team, VerdictReport report) {
  start_report(teams, team, "verdicts", std::move(report));
}

}  // namespace wendro::team
