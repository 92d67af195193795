#pragma once
// The `team` command: a team server's lessons, generated rules, people and
// keys from the terminal. It picks the server (a `[[teams]]` entry or
// `--url`), the key (the entry's person key, or the admin key from
// WENDRO_ADMIN_KEY for the admin's subcommands), makes one call (two for
// `remove` and `key`) and prints a table, JSON or a confirmation.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wendro/config/config_file.hpp"
#include "wendro/core/result.hpp"
#include "wendro/team/client.hpp"
#include "wendro/team/command_records.hpp"

namespace wendro::team {

inline constexpr std::string_view kAdminKeyVariable = "WENDRO_ADMIN_KEY";

// The parsed command line: options, then one subcommand.
namespace subcommand {
struct Lessons { std::optional<std::string> project; };
struct Flag { std::string id; };
struct Delete { std::string id; };
struct Rules {};
struct Retire { std::string id; };
struct People {};
struct Add { std::string name; };
struct Remove { std::string person; };
struct Key { std::string person; };
struct Revoke { std::string key; };
}  // namespace subcommand
using TeamCommand = std::variant<subcommand::Lessons, subcommand::Flag, subcommand::Delete, subcommand::Rules,
                                 subcommand::Retire, subcommand::People, subcommand::Add, subcommand::Remove,
                                 subcommand::Key, subcommand::Revoke>;
struct TeamArgs {
  std::optional<std::string> team;
  std::optional<std::string> url;
  bool json = false;
  TeamCommand command;
};

// The server of one run; `key` is the person's key of the chosen entry, none
// when the address came from --url alone.
struct TeamTarget {
  std::string url;
  std::optional<std::string> key;
};

// Every entry's name in backticks, in file order, joined by ", ".
std::string listed_team_names(const std::vector<config::TeamLink>& teams);

Result<TeamTarget> choose_team_target(const std::vector<config::TeamLink>& teams,
                                      const std::optional<std::string>& team, const std::optional<std::string>& url);

Result<TeamClient> person_team_client(const TeamTarget& target);
// `admin_key` is the raw value of WENDRO_ADMIN_KEY (none when unset); it is
// trimmed of white space, and refused when empty or not valid UTF-8.
Result<TeamClient> admin_team_client(const TeamTarget& target, const std::optional<std::string>& admin_key);

// A Git remote in any form, or a bare host/owner/repo text, as a project key.
Result<std::string> resolve_project_key(std::string_view project);
// The person whose id is `typed`, else the one person so named.
Result<PersonView> resolve_person(const std::vector<PersonView>& people, std::string_view typed);

// The whole run; errors are the texts to show after "wendro: ".
Status run_team_command(const TeamArgs& args, const config::ConfigFile& config, bool color);

}  // namespace wendro::team
