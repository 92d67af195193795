#pragma once
// The parsed command line: one alternative per command, each carrying the
// values its run needs. Plain records, header-only, so the areas that carry a
// command on can take their record without linking the parser.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace wendro::cli {

// A numeric socket address: an IPv4 address, or an IPv6 address (written in
// square brackets on the command line), and a port. Host names are not
// addresses.
struct SocketAddress {
  enum class Family { ipv4, ipv6 };
  Family family = Family::ipv4;
  std::string ip;  // the address as typed, without brackets or zone
  std::uint32_t scope_id = 0;  // IPv6 zone given as "%N"; 0 when absent
  std::uint16_t port = 0;

  bool operator==(const SocketAddress&) const = default;
};

struct ServeArgs {
  bool stdio = false;
  std::optional<std::filesystem::path> socket;
  std::optional<SocketAddress> http;
};

struct StatsArgs {
  std::uint32_t days = 7;
  bool json = false;
};

struct LearningArgs {
  std::string role = "developer";
  std::vector<std::string> words;
};

struct UiArgs {
  std::uint16_t port = 0;
  bool no_open = false;
};

namespace instance {
struct AdminKey {};
}  // namespace instance
using InstanceCommand = std::variant<instance::AdminKey>;

struct InstanceArgs {
  std::optional<InstanceCommand> command;
};

namespace team {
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
}  // namespace team
using TeamCommand = std::variant<team::Lessons, team::Flag, team::Delete, team::Rules, team::Retire, team::People,
                                 team::Add, team::Remove, team::Key, team::Revoke>;

struct TeamArgs {
  std::optional<std::string> team;
  std::optional<std::string> url;
  bool json = false;
  TeamCommand command;
};

struct DiagnosticsArgs {
  std::optional<std::filesystem::path> output;
};

struct PellomarWorker {
  std::string model;
};

// The commands that carry nothing.
struct UpdateCommand {};
struct ConfigCommand {};
struct ConfigureCommand {};
struct ConnectCommand {};
struct McpCommand {};

// One alternative per command, in the order the help lists them.
using CliCommand = std::variant<ServeArgs, UpdateCommand, ConfigCommand, ConfigureCommand, ConnectCommand, McpCommand,
                                StatsArgs, LearningArgs, UiArgs, InstanceArgs, TeamArgs, DiagnosticsArgs, PellomarWorker>;

struct Cli {
  CliCommand command;
};

}  // namespace wendro::cli
