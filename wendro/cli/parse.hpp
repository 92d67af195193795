#pragma once
// The command-line grammar: every command, option, value type and help text,
// and the reports for help, version and refused command lines.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wendro/cli/args.hpp"
#include "wendro/core/version.hpp"

namespace wendro::cli {

inline constexpr std::string_view kProgramName = "wendro";
inline constexpr std::string_view kVersion = kProgramVersion;

// The process ends without running a command: help or version on request
// (status 0, text on standard output), or a command line the grammar refuses
// (status 2, message and usage on standard error; also a bare `wendro`).
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

using ParseOutcome = std::variant<Cli, ParseExit>;

// `args` are the process arguments as given, the first being the program's
// own path. Reads no file and no configuration.
ParseOutcome parse_command_line(const std::vector<std::string>& args);

// Reads "a.b.c.d:port" or "[ipv6]:port" (a numeric IPv6 zone may follow the
// address as "%N"); nothing for anything else, host names included.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

}  // namespace wendro::cli
