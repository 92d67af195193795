#pragma once
// The team address check: asks each configured team server who the caller
// is (GET <url>/v1/me with the team key) and tells whether it answers as a
// team server and takes the key.
#include <chrono>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

// A `Me` answer: its `mode` ("local" or "team").
Result<std::string> parse_me_answer(std::string_view body);

// One probe per entry, in order, one at a time, each bounded by `limit`. An
// address the probe cannot use ends only that entry's probe, as a problem.
std::vector<TeamProbe> probe_team_addresses(const std::vector<config::TeamLink>& teams,
                                            std::chrono::milliseconds limit = std::chrono::seconds(5));

// [{name, host, answered_200}, ...]
nlohmann::json team_probes_json(const std::vector<TeamProbe>& probes);
// [{name, host, state, error?}, ...] with state "accepted", "refused" or "unreachable".
nlohmann::json team_checks_json(const std::vector<TeamProbe>& probes);

}  // namespace wendro::ui
