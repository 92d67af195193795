#pragma once
// The team address check: asks each configured team server who the caller
// is (GET <url>/v1/me with the team key) and tells whether it answers as a
// team server and takes the key.
#include <chrono>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/url/url.hpp>
#include <nlohmann/json_fwd.hpp>

#include "wendro/core/result.hpp"

namespace wendro::config {
struct TeamLink;
}

namespace wendro::ui {

inline constexpr std::size_t kTeamIdentityLimit = 65536;  // team_identity_limit

struct TeamProbe {
  struct Ok {};
  struct KeyRefused {};
  struct Problem {
    std::string message;
  };
  using Outcome = std::variant<Ok, KeyRefused, Problem>;

  std::string name;
  std::string host;
  bool answered_200 = false;
  Outcome outcome;
};

// A team entry's `url` read as the setup page reads it: the URL and its
// host as the page shows it. Errors: "Invalid team URL" (the parser's reason
// as cause), "Team URL has no host".
struct TeamAddress {
  boost::urls::url url;
  std::string host;
};
Result<TeamAddress> read_team_url(std::string_view text);

// A `Me` answer: its `mode` ("local" or "team").
Result<std::string> parse_me_answer(std::string_view body);

// What the check does with a user name or password in a team address: the
// setup page refuses the address (its team check and its support file), the
// `diagnostics` command leaves them out of the probe. They are never sent.
enum class TeamUserInfo { refuse, leave_out };
// Where the probe asks: the setup page appends `v1/me` to the address's
// path; the `diagnostics` command asks `/v1/me` on the address's host,
// whatever path the address has.
enum class TeamProbePath { append, replace };

// One probe per entry, in order, one at a time, each bounded by `limit`.
// Each entry's address is read when its turn comes; one that is not a usable
// team address fails the whole call (the results so far are dropped): the
// errors of `read_team_url`, and with `refuse` "Invalid team URL username"
// and "Invalid team URL password", each with a cause that names the team.
// What a server does, or fails to do, is that entry's outcome; so is an
// address over which the key would go in clear text.
Result<std::vector<TeamProbe>> probe_team_addresses(const std::vector<config::TeamLink>& teams, TeamUserInfo user_info,
                                                    TeamProbePath path = TeamProbePath::append,
                                                    std::chrono::milliseconds limit = std::chrono::seconds(5));

// [{name, host, answered_200}, ...]
nlohmann::json team_probes_json(const std::vector<TeamProbe>& probes);
// [{name, host, state, error?}, ...] with state "accepted", "refused" or "unreachable".
nlohmann::json team_checks_json(const std::vector<TeamProbe>& probes);

}  // namespace wendro::ui
