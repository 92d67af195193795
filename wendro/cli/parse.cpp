/*
 * Turns the program's arguments into a typed command record, or into an exit report with a status
 * and the text to print. One static tree of specs describes the commands, and it drives both the
 * help and usage texts and the matching. Matching walks the arguments down that tree and keeps one
 * level of options and words per command entered; values with a check are tested here. A filling
 * step then reads those levels by depth and name to build the record. Names and defaults appear
 * both in the tree and in the filling step, so a change to one needs the same change in the other.
 */
#include "wendro/cli/parse.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "wendro/core/utf8.hpp"

namespace wendro::cli {

namespace {

// ---------------------------------------------------------------------------
// The grammar, declared once as a tree.

// Checks an option's value; gives the reason when the value is refused.
using ValueCheck = std::optional<std::string> (*)(std::string_view value);

// One long option. An empty `value_name` is what makes it a flag: matching then refuses an
// attached value and never takes the next argument for it.
struct OptionSpec {
  std::string_view name;        // "--days"
  std::string_view value_name;  // "N"; empty for a flag
  std::string_view help;
  // Display text that never becomes a value. The default that takes effect for `--days` and
  // `--port` is the fallback that `fill` passes to `number`, so the two have to be kept equal.
  std::string_view default_shown = {};  // shown in the help as "[default: …]"
  std::string_view group = {};          // at most one option of a group per command line
  bool required = false;
  ValueCheck check = nullptr;
};

// One positional argument. Matching looks at `trailing` on a command's first positional only, so a
// trailing one has to stand first.
struct PositionalSpec {
  std::string_view value_name;  // "ID"
  std::string_view help = {};
  bool required = false;
  bool trailing = false;  // takes the rest of the line, whatever it looks like
};

// One node of the command tree; the program itself is the root node. Nodes hold views of their
// texts, which are string literals here, so a text built at run time would have to outlive the
// tree.
struct CommandSpec {
  std::string_view name;
  std::string_view about;
  std::string_view more_about = {};  // a paragraph after `about` in the command's own help
  std::vector<OptionSpec> options = {};
  std::vector<PositionalSpec> positionals = {};
  std::vector<CommandSpec> subcommands = {};
  // When set, a line that stops at this command is not accepted and the usage shows `<COMMAND>`.
  // `instance` leaves it false, because it also runs without a subcommand.
  bool subcommand_required = false;
  // Keeps the command out of its parent's command list. It is still matched by name, and `help`
  // followed by its name still prints its help.
  bool hidden = false;
  bool version = false;       // -V, --version (the program level only)
  bool help_command = false;  // this is a `help` command
};

constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

// Gives nothing when the value is accepted and the reason when it is not, so a true result means
// refusal. Only the digits 0 to 9 pass: "", "+5" and "-1" are refused, while "007" is accepted as
// 7. A number too large for 64 bits makes `from_chars` report an error and ends in the same
// refusal as one above `max`.
std::optional<std::string> decimal_check(std::string_view value, std::uint64_t max) {
  std::uint64_t number = 0;
  bool digits_only = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits_only) {
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (ec == std::errc() && end == value.data() + value.size() && number <= max) return std::nullopt;
  }
  return fmt::format("expected a whole number from 0 to {}", max);
}

// The limits of this check and the next match the types that `fill` reads the values into, so a
// checked value always fits its field.
std::optional<std::string> check_u32(std::string_view value) { return decimal_check(value, 4294967295u); }
std::optional<std::string> check_u16(std::string_view value) { return decimal_check(value, 65535u); }

// What `stats` counts rather than the type's range: 0 is let through, for the
// period to refuse in its own words.
std::optional<std::string> check_days(std::string_view value) {
  // No reason from `check_u32` means the value is good. Otherwise its general range text is
  // replaced by one that explains how days are counted.
  if (!check_u32(value)) return std::nullopt;
  return std::string("--days takes a whole number of days, counting today: 1 for today alone, 7 for the last week");
}

}  // namespace

// A socket address as typed: "a.b.c.d:port" or "[ipv6]:port" (an IPv6 zone
// may follow the address as "%N"). Host names are refused.
std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  // The last colon separates the port, because an IPv6 address has colons of its own: "[::1]:8080"
  // splits into "[::1]" and "8080".
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  // A returned reason means the port is not a number from 0 to 65535. Once past this test, the
  // conversion below cannot fail and the cast to 16 bits loses nothing.
  if (decimal_check(port_text, 65535u)) return std::nullopt;
  SocketAddress address;
  unsigned port = 0;
  std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  address.port = static_cast<std::uint16_t>(port);
  // Receives the binary address from `inet_pton`, which is called just to validate the text.
  // Sixteen bytes are enough for either family, and the result keeps the address as text.
  unsigned char buffer[16];
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string_view inner = host.substr(1, host.size() - 2);
    // The zone is cut off before validation, since `inet_pton` does not take one. "[fe80::1%3]:80"
    // gives the address "fe80::1" with scope 3; an interface name such as "%eth0" is refused
    // because the zone must be a decimal number.
    if (size_t percent = inner.find('%'); percent != std::string_view::npos) {
      std::string_view zone = inner.substr(percent + 1);
      if (decimal_check(zone, 4294967295u)) return std::nullopt;
      std::from_chars(zone.data(), zone.data() + zone.size(), address.scope_id);
      inner = inner.substr(0, percent);
    }
    // `inet_pton` needs a NUL-terminated string, which a view into the middle of the argument does
    // not give.
    std::string ip(inner);
    if (::inet_pton(AF_INET6, ip.c_str(), buffer) != 1) return std::nullopt;
    address.family = SocketAddress::Family::ipv6;
    address.ip = ip;
    return address;
  }
  // Without brackets only IPv4 is tried. "::1:80" splits into "::1" and "80", and "::1" then fails
  // as an IPv4 address.
  std::string ip(host);
  if (::inet_pton(AF_INET, ip.c_str(), buffer) != 1) return std::nullopt;
  address.family = SocketAddress::Family::ipv4;
  address.ip = ip;
  return address;
}

namespace {

// Only tests the value. The parsed address is dropped here, and `fill` parses the same text again
// for the record.
std::optional<std::string> check_socket_address(std::string_view value) {
  if (parse_socket_address(value)) return std::nullopt;
  return std::string("expected an IPv4 address and port, or an IPv6 address in square brackets and port");
}

// Builds the `help` node that the program, `team` and `instance` each carry. Its words are
// trailing, so after the first one even `--json` is kept as a word and looked up as a command
// name.
CommandSpec help_command() {
  return CommandSpec{.name = "help",
                     .about = kHelpAbout,
                     .positionals = {{.value_name = "COMMAND", .trailing = true}},
                     .help_command = true};
}

// Builds the whole tree. The order of commands and options here is the order the help prints them
// in. A command added here also needs a branch in `fill` or `fill_team`; without it the line
// matches but is then refused as an unrecognized subcommand.
CommandSpec build_grammar() {
  // Makes the list for a command that takes exactly one required word, differing only in the name
  // shown for it.
  auto id = [](std::string_view value_name) {
    return std::vector<PositionalSpec>{{.value_name = value_name, .required = true}};
  };
  CommandSpec team{
      .name = "team",
      .about = "Work with a team's server: lessons, generated rules, people and keys",
      .options =
          {
              {.name = "--team",
               .value_name = "TEAM",
               .help = "The team's `name` in `[[teams]]`. May be left out when there is one"},
              {.name = "--url",
               .value_name = "URL",
               .help = "The team server's address, for an admin on a machine with no `[[teams]]` entry. Admin calls "
                       "read the admin key from WENDRO_ADMIN_KEY"},
              {.name = "--json", .help = "Print JSON instead of tables"},
          },
      .subcommands =
          {
              {.name = "lessons",
               .about = "List the lessons you can see on the team server",
               .options = {{.name = "--project",
                            .value_name = "PROJECT",
                            .help = "Only this project: a Git remote in any form"}}},
              {.name = "flag", .about = "Mark a lesson as wrong, for its author and the admin", .positionals = id("ID")},
              {.name = "delete", .about = "Delete a lesson. Its author or the admin may", .positionals = id("ID")},
              {.name = "rules", .about = "List the team's generated rules with their trial counts"},
              {.name = "retire", .about = "Stop a generated rule", .positionals = id("ID")},
              {.name = "people", .about = "List the people and their keys. Admin only"},
              {.name = "add", .about = "Add a person and print their key. Admin only", .positionals = id("NAME")},
              {.name = "remove",
               .about = "Remove a person and revoke their keys. Admin only",
               .positionals = id("PERSON")},
              {.name = "key", .about = "Issue another key for a person. Admin only", .positionals = id("PERSON")},
              {.name = "revoke", .about = "Revoke one key. Admin only", .positionals = id("KEY")},
              help_command(),
          },
      .subcommand_required = true};

  CommandSpec root{
      .name = kProgramName,
      .about = "A supervisor and memory that runs beside a coding agent.",
      .subcommands =
          {
              {.name = "serve",
               .about = "Run the server the agent talks to",
               .more_about = "This build has no socket transport: without an option, or with `--socket`, `serve` ends with "
                             "an error. Use `--stdio` or `--http`",
               .options =
                   {
                       {.name = "--stdio",
                        .help = "Talk over standard input and output, one JSON object per line",
                        .group = "transport"},
                       {.name = "--socket",
                        .value_name = "PATH",
                        .help = "Refused: this build has no socket transport",
                        .group = "transport"},
                       {.name = "--http",
                        .value_name = "ADDR:PORT",
                        .help = "Listen for HTTP requests on this loopback address",
                        .group = "transport",
                        .check = check_socket_address},
                   }},
              {.name = "update", .about = "Check for a newer Wendro release now and install it"},
              {.name = "config",
               .about = "Show where the configuration and the data are kept, and which key variables the models read "
                        "(set or not set, never the value)"},
              {.name = "configure",
               .about = "Choose the main model and the decision model from lists. Every other setting is in the "
                        "config file"},
              {.name = "connect",
               .about = "Serve the agent over standard input and output, as `serve --stdio` does. For an agent that "
                        "starts Wendro as a child process"},
              {.name = "mcp",
               .about = "Serve the `memory`, `fetch` and `board` tools to an agent over standard input and output, as "
                        "an MCP server"},
              {.name = "stats",
               .about = "Show what Wendro did: totals by client, event and purpose of model call, read from the "
                        "activity log",
               .options =
                   {
                       {.name = "--days",
                        .value_name = "N",
                        .help = "How many UTC days to count, including today",
                        .default_shown = "7",
                        .check = check_days},
                       {.name = "--json", .help = "Print one JSON object instead of tables"},
                   }},
              {.name = "learning",
               .about = "List, show or delete what Wendro learned for the project in the current folder, followed by "
                        "the lessons that hold in every project",
               .options = {{.name = "--role",
                            .value_name = "ROLE",
                            .help = "The agent role the lessons belong to. Sentrel sessions use their own",
                            .default_shown = "developer"}},
               .positionals = {{.value_name = "WORDS",
                                .help = "`list [*pattern*] [page]`, `show <number>`, `delete <number>` or `clear`, "
                                        "which deletes the project's lessons and keeps the global ones. Without "
                                        "words, `list`",
                                .trailing = true}}},
              {.name = "ui",
               .about = "Open the record UI in the browser: what Wendro gave the agent and what it stopped, lessons, "
                        "generated rules and their trials, completion checks over time and Wendro's own model spend, "
                        "for this install's sessions",
               .options =
                   {
                       {.name = "--port",
                        .value_name = "PORT",
                        .help = "Port on 127.0.0.1 to serve the UI on. 0 picks a free one",
                        .default_shown = "0",
                        .check = check_u16},
                       {.name = "--no-open", .help = "Print the address and leave the browser closed"},
                   }},
              {.name = "instance",
               .about = "Run this install as a team's server",
               .more_about = "Without a subcommand, `instance` serves the team",
               .subcommands =
                   {
                       {.name = "admin-key",
                        .about = "Replace the admin key and print the new one. The old one stops working"},
                       help_command(),
                   }},
              std::move(team),
              {.name = "diagnostics",
               .about = "Write a support file with the versions, the settings with every key left out, totals and "
                        "recent errors, and no prompt, code, transcript or lesson",
               .options = {{.name = "--output",
                            .value_name = "PATH",
                            .help = "Where to write the file. Without it, a dated file in the current folder"}}},
              {.name = "pellomar-worker",
               .about = "The process that holds the pellomar model for every Wendro process on this machine. Wendro "
                        "starts it itself when pellomar is on",
               .options = {{.name = "--model", .value_name = "MODEL", .help = {}, .required = true}},
               .hidden = true},
              help_command(),
          },
      .subcommand_required = true,
      .version = true};
  return root;
}

// Built on the first call and kept until the process ends. Matching stores pointers to the nodes
// and views of the option names, so the tree must neither move nor change after that.
const CommandSpec& grammar() {
  static const CommandSpec root = build_grammar();
  return root;
}

// ---------------------------------------------------------------------------
// Help, usage and error texts.

using Path = std::vector<const CommandSpec*>;

// Joins the names from the program down to the last command with single spaces, as the user would
// type them without options.
std::string command_path_text(const Path& path) {
  std::string out;
  for (const CommandSpec* spec : path) {
    if (!out.empty()) out += ' ';
    out += spec->name;
  }
  return out;
}

std::string option_label(const OptionSpec& option) {
  if (option.value_name.empty()) return std::string(option.name);
  return fmt::format("{} <{}>", option.name, option.value_name);
}

// `trailing` is tested first, so a trailing positional is shown as optional, "[WORDS]...",
// whatever its `required` says.
std::string positional_label(const PositionalSpec& positional) {
  if (positional.trailing) return fmt::format("[{}]...", positional.value_name);
  if (positional.required) return fmt::format("<{}>", positional.value_name);
  return fmt::format("[{}]", positional.value_name);
}

// Shows the options of the last command only. Required options are spelled out and the optional
// ones are summed up as `[OPTIONS]`: `stats` ends in "stats [OPTIONS]", while `pellomar-worker`,
// whose one option is required, ends in "pellomar-worker --model <MODEL>".
std::string usage_text(const Path& path) {
  const CommandSpec& spec = *path.back();
  std::string out = command_path_text(path);
  bool optional_options = false;
  for (const OptionSpec& option : spec.options) {
    if (!option.required) optional_options = true;
  }
  if (optional_options) out += " [OPTIONS]";
  for (const OptionSpec& option : spec.options) {
    if (option.required) out += " " + option_label(option);
  }
  for (const PositionalSpec& positional : spec.positionals) out += " " + positional_label(positional);
  if (!spec.subcommands.empty()) out += spec.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return out;
}

using Rows = std::vector<std::pair<std::string, std::string>>;

// Adds a titled table with the left column padded to its longest entry. With no rows it adds
// nothing, so a command without arguments gets no empty heading.
void append_section(std::string& out, std::string_view title, const Rows& rows) {
  if (rows.empty()) return;
  size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, left.size());
  out += fmt::format("\n{}:\n", title);
  for (const auto& [left, right] : rows) {
    // A row without a right side is printed unpadded, which avoids trailing blanks.
    if (right.empty()) {
      out += fmt::format("  {}\n", left);
    } else {
      out += fmt::format("  {:<{}}  {}\n", left, width, right);
    }
  }
}

// Composes the page for the last command of the path. `--help` and `--version` are not options in
// the tree: their rows are added by hand here, just as `match` handles them by hand.
std::string help_text(const Path& path) {
  const CommandSpec& spec = *path.back();
  std::string out(spec.about);
  if (!spec.more_about.empty()) out += fmt::format("\n\n{}", spec.more_about);
  out += fmt::format("\n\nUsage: {}\n", usage_text(path));
  Rows commands;
  for (const CommandSpec& sub : spec.subcommands) {
    if (!sub.hidden) commands.emplace_back(std::string(sub.name), std::string(sub.about));
  }
  append_section(out, "Commands", commands);
  Rows arguments;
  for (const PositionalSpec& positional : spec.positionals) {
    arguments.emplace_back(positional_label(positional), std::string(positional.help));
  }
  append_section(out, "Arguments", arguments);
  Rows options;
  for (const OptionSpec& option : spec.options) {
    std::string help(option.help);
    if (!option.default_shown.empty()) help += fmt::format(" [default: {}]", option.default_shown);
    // The four blanks take the place of "-h, " so that the long names line up under `--help`.
    options.emplace_back("    " + option_label(option), help);
  }
  options.emplace_back("-h, --help", "Print help");
  if (spec.version) options.emplace_back("-V, --version", "Print version");
  append_section(out, "Options", options);
  return out;
}

// Wraps a message as a report with status 2, meant for standard error. The usage shown is that of
// the deepest command in `path`, so callers pass the path reached when the problem was found.
ParseExit refuse(const Path& path, std::string_view message) {
  return ParseExit{.status = 2,
                   .err = fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message,
                                      usage_text(path))};
}

// ---------------------------------------------------------------------------
// Matching the arguments against the tree.

struct Level {
  // Points into the static tree, never null. It stays valid when the list of levels grows or the
  // matches are moved.
  const CommandSpec* spec;
  // The keys are views of names in the tree, not of the arguments. A flag is stored with an empty
  // value, so being present is what counts, not the text.
  std::map<std::string_view, std::string> options;  // option name → value ("" for a flag)
  std::vector<std::string> positionals;
  // Separates a bare `team`, which gets its full help, from `team --json`, which gets a short
  // refusal. An option together with its separate value counts once.
  size_t arguments_seen = 0;  // arguments read at this level, subcommand names excluded
};

// The commands entered, from the program at index 0 to the deepest one. `match` puts the program
// in first, so the list is not empty while arguments are read.
struct Matches {
  std::vector<Level> levels;

  Path path() const {
    Path out;
    for (const Level& level : levels) out.push_back(level.spec);
    return out;
  }
};

const OptionSpec* find_option(const CommandSpec& spec, std::string_view name) {
  for (const OptionSpec& option : spec.options) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// Finds hidden commands too. Names must match in full; no abbreviation is accepted.
const CommandSpec* find_subcommand(const CommandSpec& spec, std::string_view name) {
  for (const CommandSpec& sub : spec.subcommands) {
    if (sub.name == name) return &sub;
  }
  return nullptr;
}

// Walks the grammar; gives the matches, or the report that ends the process.
std::variant<Matches, ParseExit> match(const std::vector<std::string>& args) {
  const CommandSpec& root = grammar();
  Matches matches;
  matches.levels.push_back(Level{&root, {}, {}, 0});
  // Every argument is checked before the first is interpreted, so bad bytes late in the line win
  // even over an earlier `--help`. Index 0 is skipped because reading starts after the program's
  // name.
  for (size_t i = 1; i < args.size(); ++i) {
    if (!utf8::valid(args[i])) return refuse(matches.path(), "invalid UTF-8 was detected in one or more arguments");
  }
  // A call without arguments prints the full help, but as an error with status 2, unlike `--help`,
  // which gives status 0.
  if (args.size() <= 1) return ParseExit{.status = 2, .err = help_text(matches.path())};

  // Declared outside the loop, so a `--` also holds for the commands entered after it. It ends
  // options only: a command name after it is still recognized.
  bool options_ended = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    Level& level = matches.levels.back();
    const CommandSpec& spec = *level.spec;
    // True once the first trailing word is stored; from then on nothing is interpreted. `learning
    // --role tester list` sets the role, whereas `learning list --role tester` gives the three
    // words list, --role and tester.
    bool trailing = !level.positionals.empty() && !spec.positionals.empty() && spec.positionals.front().trailing;
    if (trailing) {
      level.positionals.push_back(arg);
      continue;
    }
    ++level.arguments_seen;
    if (!options_ended && arg == "--") {
      options_ended = true;
      continue;
    }
    // A lone "-" has size 1 and so counts as a word. After `--`, `team flag -- -x` takes "-x" as
    // the ID.
    if (!options_ended && arg.size() > 1 && arg[0] == '-') {
      // Answered as soon as it is reached: mistakes before it have already been refused, and what
      // follows it is not looked at beyond the UTF-8 check.
      if (arg == "-h" || arg == "--help") return ParseExit{.status = 0, .out = help_text(matches.path())};
      if (spec.version && (arg == "-V" || arg == "--version")) {
        return ParseExit{.status = 0, .out = fmt::format("{} {}\n", kProgramName, kVersion)};
      }
      std::string_view name = arg;
      std::optional<std::string_view> attached;
      if (arg.starts_with("--")) {
        // Splits at the first equals sign, so `--url=a=b` gives the value "a=b". `name` is also
        // what the error below quotes, which leaves the value out of the message.
        if (size_t eq = arg.find('='); eq != std::string::npos) {
          name = std::string_view(arg).substr(0, eq);
          attached = std::string_view(arg).substr(eq + 1);
        }
      }
      // The tree holds long names only, so an argument with a single dash that was not handled
      // above is refused. The lookup covers this level alone: `team --json lessons` works, `team
      // lessons --json` does not.
      const OptionSpec* option = arg.starts_with("--") ? find_option(spec, name) : nullptr;
      if (!option) return refuse(matches.path(), fmt::format("unexpected argument '{}' found", name));
      if (level.options.count(option->name)) {
        return refuse(matches.path(),
                      fmt::format("the argument '{}' cannot be used multiple times", option_label(*option)));
      }
      if (!option->group.empty()) {
        for (const auto& [given, value] : level.options) {
          const OptionSpec* other = find_option(spec, given);
          if (other && other->group == option->group) {
            return refuse(matches.path(),
                          fmt::format("the argument '{}' cannot be used with '{}': both belong to the group '{}'",
                                      option_label(*option), option_label(*other), option->group));
          }
        }
      }
      std::string value;
      if (option->value_name.empty()) {
        // Tests whether a value was attached, not whether it has text, so `--json=` is refused as
        // well as `--json=1`.
        if (attached) {
          return refuse(matches.path(), fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                                    *attached, option->name));
        }
      } else if (attached) {
        value = std::string(*attached);
      } else if (i + 1 < args.size()) {
        // Advances the loop's index so that the value is not read again as an argument. It is
        // taken whatever it looks like: `--project --json` makes "--json" the project.
        value = args[++i];
      } else {
        return refuse(matches.path(), fmt::format("a value is required for '{}' but none was supplied",
                                                  option_label(*option)));
      }
      // The check runs before the value is stored, and `fill` relies on that when it converts
      // numbers and addresses without looking for errors.
      if (option->check) {
        if (auto reason = option->check(value)) {
          return refuse(matches.path(),
                        fmt::format("invalid value '{}' for '{}': {}", value, option_label(*option), *reason));
        }
      }
      level.options.emplace(option->name, std::move(value));
      continue;
    }
    // A word: a command name where the level has commands, else a positional.
    if (!spec.subcommands.empty() && level.positionals.empty()) {
      if (const CommandSpec* sub = find_subcommand(spec, arg)) {
        // A command name does not count as an argument of its parent. This must come before the
        // `push_back`, which may move the levels and leave `level` dangling; `spec` refers to the
        // tree and is not affected.
        --level.arguments_seen;
        matches.levels.push_back(Level{sub, {}, {}, 0});
        continue;
      }
      if (spec.positionals.empty()) {
        return refuse(matches.path(), fmt::format("the subcommand '{}' wasn't recognized", arg));
      }
    }
    // Also takes the first word of a trailing positional; the later ones go through the branch at
    // the top of the loop.
    if (level.positionals.size() < spec.positionals.size()) {
      level.positionals.push_back(arg);
      continue;
    }
    return refuse(matches.path(), fmt::format("unexpected argument '{}' found", arg));
  }

  // Requirements are checked on the deepest command only. The tree fits this, as its required
  // options and words sit on commands that have no subcommands.
  const Level& last = matches.levels.back();
  const CommandSpec& spec = *last.spec;
  if (spec.help_command) {
    // `help [COMMAND]...`: the help of the named command below the parent.
    Path target = matches.path();
    // Drops the `help` node itself, so the words are looked up below its parent: `team help
    // lessons` and `help team lessons` both show the help of `team lessons`. With no words, the
    // parent's own help is shown.
    target.pop_back();
    for (const std::string& word : last.positionals) {
      const CommandSpec* sub = find_subcommand(*target.back(), word);
      if (!sub) return refuse(matches.path(), fmt::format("the subcommand '{}' wasn't recognized", word));
      target.push_back(sub);
    }
    return ParseExit{.status = 0, .out = help_text(target)};
  }
  for (const OptionSpec& option : spec.options) {
    if (option.required && !last.options.count(option.name)) {
      return refuse(matches.path(),
                    fmt::format("the following required argument was not provided: {}", option_label(option)));
    }
  }
  // Starts at the first positional that was not given. Words fill the positionals in order, so the
  // earlier ones are known to be present.
  for (size_t k = last.positionals.size(); k < spec.positionals.size(); ++k) {
    if (spec.positionals[k].required) {
      return refuse(matches.path(), fmt::format("the following required argument was not provided: {}",
                                                positional_label(spec.positionals[k])));
    }
  }
  if (spec.subcommand_required) {
    // Nothing but the command name was typed, so the full help is more use than an error line. The
    // status is still 2 because no command ran.
    if (last.arguments_seen == 0) return ParseExit{.status = 2, .err = help_text(matches.path())};
    return refuse(matches.path(), "a subcommand is required but one was not provided");
  }
  return matches;
}

// ---------------------------------------------------------------------------
// Filling the command record. The grammar above guarantees every value it
// needs; a gap between the two is still reported as a refused command line.

struct Missing {
  // Thrown while the record is filled and caught in `parse_command_line`, which adds the usage
  // text. It does not leave this code.
  std::string message;
};

// Reads the matches by depth: 0 is the program, 1 the command, 2 its subcommand. It keeps a
// reference, so the matches have to outlive it.
class Filler {
 public:
  explicit Filler(const Matches& matches) : matches_(matches) {}

  const Level* level(size_t depth) const {
    return depth < matches_.levels.size() ? &matches_.levels[depth] : nullptr;
  }
  std::string_view name(size_t depth) const {
    const Level* at = level(depth);
    // An empty name means the line did not go this deep, which callers use to detect a missing
    // subcommand.
    return at ? at->spec->name : std::string_view{};
  }
  // Nothing comes back both when the option was not given and when the level does not exist. An
  // option given with an empty value returns an empty string, which is different.
  std::optional<std::string> text(size_t depth, std::string_view option) const {
    const Level* at = level(depth);
    if (!at) return std::nullopt;
    auto found = at->options.find(option);
    if (found == at->options.end()) return std::nullopt;
    return found->second;
  }
  bool flag(size_t depth, std::string_view option) const { return text(depth, option).has_value(); }
  std::string required_text(size_t depth, std::string_view option, std::string_view field) const {
    if (auto value = text(depth, option)) return *value;
    throw Missing{fmt::format("the following required argument was not provided: {}", field)};
  }
  std::string required_positional(size_t depth, std::string_view field) const {
    const Level* at = level(depth);
    if (!at || at->positionals.empty()) {
      throw Missing{fmt::format("the following required argument was not provided: {}", field)};
    }
    // Returns the first word alone, which is enough because the commands that use it take exactly
    // one.
    return at->positionals.front();
  }
  // Gives the fallback only when the option is absent. The conversion result is not tested, since
  // the option's check has already held the value to the range of `T`; a new numeric option needs
  // such a check too.
  template <typename T>
  T number(size_t depth, std::string_view option, T fallback) const {
    auto value = text(depth, option);
    if (!value) return fallback;
    T out{};
    std::from_chars(value->data(), value->data() + value->size(), out);
    return out;
  }

 private:
  const Matches& matches_;
};

// Options of `team` are read at depth 1, and those of its subcommand at depth 2. The names
// compared here must be spelled as in the tree.
CliCommand fill_team(const Filler& f) {
  std::string_view sub = f.name(2);
  if (sub.empty()) throw Missing{"a subcommand is required but one was not provided"};
  TeamArgs args{.team = f.text(1, "--team"), .url = f.text(1, "--url"), .json = f.flag(1, "--json"), .command = {}};
  if (sub == "lessons") args.command = team::Lessons{f.text(2, "--project")};
  else if (sub == "flag") args.command = team::Flag{f.required_positional(2, "id")};
  else if (sub == "delete") args.command = team::Delete{f.required_positional(2, "id")};
  else if (sub == "rules") args.command = team::Rules{};
  else if (sub == "retire") args.command = team::Retire{f.required_positional(2, "id")};
  else if (sub == "people") args.command = team::People{};
  else if (sub == "add") args.command = team::Add{f.required_positional(2, "name")};
  else if (sub == "remove") args.command = team::Remove{f.required_positional(2, "person")};
  else if (sub == "key") args.command = team::Key{f.required_positional(2, "person")};
  else if (sub == "revoke") args.command = team::Revoke{f.required_positional(2, "key")};
  else throw Missing{fmt::format("the subcommand '{}' wasn't recognized", sub)};
  return args;
}

// Picks the record by the command's name at depth 1. The last line is reached only by a name that
// the tree has and this chain does not.
CliCommand fill(const Filler& f) {
  std::string_view command = f.name(1);
  if (command.empty()) throw Missing{"a subcommand is required but one was not provided"};
  if (command == "serve") {
    ServeArgs args{.stdio = f.flag(1, "--stdio"), .socket = std::nullopt, .http = std::nullopt};
    if (auto socket = f.text(1, "--socket")) args.socket = std::filesystem::path(*socket);
    // The same parser has already accepted this text during matching, so the result holds an
    // address whenever the option was given.
    if (auto http = f.text(1, "--http")) args.http = parse_socket_address(*http);
    return args;
  }
  if (command == "update") return UpdateCommand{};
  if (command == "config") return ConfigCommand{};
  if (command == "configure") return ConfigureCommand{};
  if (command == "connect") return ConnectCommand{};
  if (command == "mcp") return McpCommand{};
  if (command == "stats") {
    // The 7 repeats the default shown in the help for `--days`.
    return StatsArgs{.days = f.number<std::uint32_t>(1, "--days", 7), .json = f.flag(1, "--json")};
  }
  if (command == "learning") {
    LearningArgs args;
    if (auto role = f.text(1, "--role")) args.role = *role;
    // `level(1)` cannot be null here, because the command name was read from that level. The words
    // are passed on uninterpreted, and the list is empty when none were given.
    args.words = f.level(1)->positionals;
    return args;
  }
  if (command == "ui") return UiArgs{.port = f.number<std::uint16_t>(1, "--port", 0), .no_open = f.flag(1, "--no-open")};
  if (command == "instance") {
    InstanceArgs args;
    // No subcommand is a valid case: `args.command` then keeps its initial state, which stands for
    // serving the team.
    std::string_view sub = f.name(2);
    if (sub == "admin-key") args.command = instance::AdminKey{};
    else if (!sub.empty()) throw Missing{fmt::format("the subcommand '{}' wasn't recognized", sub)};
    return args;
  }
  if (command == "team") return fill_team(f);
  if (command == "diagnostics") {
    DiagnosticsArgs args;
    if (auto output = f.text(1, "--output")) args.output = std::filesystem::path(*output);
    return args;
  }
  if (command == "pellomar-worker") return PellomarWorker{f.required_text(1, "--model", "model")};
  throw Missing{fmt::format("the subcommand '{}' wasn't recognized", command)};
}

}  // namespace

// Joins the two steps: matching may end in a report (help, version or a refusal), and otherwise
// the matches are turned into the record. Nothing is printed here; the caller gets the text and
// the status.
ParseOutcome parse_command_line(const std::vector<std::string>& args) {
  auto matched = match(args);
  if (auto* exit = std::get_if<ParseExit>(&matched)) return std::move(*exit);
  const Matches& matches = std::get<Matches>(matched);
  try {
    return Cli{fill(Filler(matches))};
  } catch (const Missing& missing) {
    // The path still names the deepest command matched, so the usage under the message is the one
    // for that command.
    return refuse(matches.path(), missing.message);
  }
}

}  // namespace wendro::cli
