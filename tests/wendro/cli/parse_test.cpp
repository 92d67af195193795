// The command-line grammar, parsed in process.
#include <gtest/gtest.h>

#include "wendro/cli/parse.hpp"

namespace wendro::cli {
namespace {

// The program's path goes first, as in a real argv, so the words under test start at index 1.
std::vector<std::string> argv_of(std::initializer_list<std::string> words) {
  std::vector<std::string> out{"/usr/bin/wendro"};
  out.insert(out.end(), words);
  return out;
}

// Parses a line that should be accepted and returns its command. A refusal is recorded as a
// failure together with the parser's message.
CliCommand accepted(std::initializer_list<std::string> words) {
  ParseOutcome outcome = parse_command_line(argv_of(words));
  if (auto* exit = std::get_if<ParseExit>(&outcome)) {
    ADD_FAILURE() << "refused: " << exit->err;
    // Only a placeholder to return after the failure. The caller's std::get for another command
    // type then throws, which ends that test.
    return UpdateCommand{};
  }
  return std::get<Cli>(outcome).command;
}

// The counterpart of accepted, for lines that end the program while parsing. Help and version come
// this way as well as refusals, so the status may be 0 or 2 and the text may be in out or in err.
ParseExit exited(std::initializer_list<std::string> words) {
  ParseOutcome outcome = parse_command_line(argv_of(words));
  if (auto* exit = std::get_if<ParseExit>(&outcome)) return *exit;
  ADD_FAILURE() << "accepted";
  return {};
}

TEST(Grammar, DefaultsAndValues) {
  // With no option all three stay unset: the parser does not choose a transport on its own.
  auto serve = std::get<ServeArgs>(accepted({"serve"}));
  EXPECT_FALSE(serve.stdio);
  EXPECT_FALSE(serve.socket);
  EXPECT_FALSE(serve.http);

  // A value may follow an equals sign, as here, or come as the next word, as with --socket below.
  // The brackets only set the address off from the port and are not part of ip.
  serve = std::get<ServeArgs>(accepted({"serve", "--http=[::1]:8080"}));
  ASSERT_TRUE(serve.http);
  EXPECT_EQ(serve.http->family, SocketAddress::Family::ipv6);
  EXPECT_EQ(serve.http->ip, "::1");
  EXPECT_EQ(serve.http->port, 8080);
  serve = std::get<ServeArgs>(accepted({"serve", "--socket", "rel/sock"}));
  // A relative path is kept as typed and not made absolute.
  EXPECT_EQ(serve.socket, std::filesystem::path("rel/sock"));

  auto stats = std::get<StatsArgs>(accepted({"stats"}));
  EXPECT_EQ(stats.days, 7u);
  EXPECT_FALSE(stats.json);
  // 4294967295 is the largest value of an unsigned 32-bit number and the last one accepted;
  // 4294967296 is among the refused lines below.
  stats = std::get<StatsArgs>(accepted({"stats", "--days", "4294967295", "--json"}));
  EXPECT_EQ(stats.days, 4294967295u);
  EXPECT_TRUE(stats.json);

  auto ui = std::get<UiArgs>(accepted({"ui"}));
  EXPECT_EQ(ui.port, 0);
  EXPECT_FALSE(ui.no_open);
  // 65535 is the highest port; 65536 is refused below.
  ui = std::get<UiArgs>(accepted({"ui", "--port=65535", "--no-open"}));
  EXPECT_EQ(ui.port, 65535);
  EXPECT_TRUE(ui.no_open);

  // `instance` may stand alone, so its command is optional, whereas `team` without a subcommand is
  // refused.
  EXPECT_FALSE(std::get<InstanceArgs>(accepted({"instance"})).command);
  EXPECT_TRUE(std::get<InstanceArgs>(accepted({"instance", "admin-key"})).command);

  EXPECT_EQ(std::get<PellomarWorker>(accepted({"pellomar-worker", "--model", "m:x"})).model, "m:x");
  // Blanks around the path belong to it and are not trimmed.
  EXPECT_EQ(std::get<DiagnosticsArgs>(accepted({"diagnostics", "--output", " a b "})).output,
            std::filesystem::path(" a b "));
  EXPECT_TRUE(std::holds_alternative<ConnectCommand>(accepted({"connect"})));
  EXPECT_TRUE(std::holds_alternative<McpCommand>(accepted({"mcp"})));
}

TEST(Grammar, LearningWordsTakeTheRestOfTheLine) {
  struct Case {
    // An initializer_list does not own its words. Their array lives as long as `cases`, so args
    // must not be kept beyond the test.
    std::initializer_list<std::string> args;
    std::string role;
    std::vector<std::string> words;
  };
  // The first free word ends the options of `learning`, and all that follows goes into words
  // untouched. So "--role x list" sets the role to "x", while "list --role x" leaves "developer"
  // and gives three words. Even --help and -V after "delete" are plain words. A leading "--" is
  // dropped and lets "--odd" be the first word.
  const Case cases[] = {
      {{"learning"}, "developer", {}},
      {{"learning", "show", "3"}, "developer", {"show", "3"}},
      {{"learning", "list", "--role", "x"}, "developer", {"list", "--role", "x"}},
      {{"learning", "--role", "x", "list"}, "x", {"list"}},
      {{"learning", "delete", "--help", "-V"}, "developer", {"delete", "--help", "-V"}},
      {{"learning", "--", "--odd"}, "developer", {"--odd"}},
  };
  for (const Case& c : cases) {
    auto args = std::get<LearningArgs>(accepted(c.args));
    EXPECT_EQ(args.role, c.role);
    EXPECT_EQ(args.words, c.words);
  }
}

TEST(Grammar, TeamOptionsBelongToTheirLevel) {
  // --json and --team stand before the subcommand because they belong to `team`; --project follows
  // because it belongs to `lessons`. The wrong place is an error: "team lessons --json" is refused
  // below.
  auto team = std::get<TeamArgs>(accepted({"team", "--json", "--team", "t", "lessons", "--project", "git@x:y"}));
  EXPECT_TRUE(team.json);
  EXPECT_EQ(team.team, "t");
  EXPECT_FALSE(team.url);
  EXPECT_EQ(std::get<team::Lessons>(team.command).project, "git@x:y");
  // Each subcommand is a type of its own within the variant, so std::get checks which one was
  // chosen as well as its value.
  EXPECT_EQ(std::get<team::Flag>(std::get<TeamArgs>(accepted({"team", "flag", "L-1"})).command).id, "L-1");
  EXPECT_EQ(std::get<team::Revoke>(std::get<TeamArgs>(accepted({"team", "revoke", "k"})).command).key, "k");
  EXPECT_EQ(std::get<team::Remove>(std::get<TeamArgs>(accepted({"team", "remove", "ann"})).command).person, "ann");
  EXPECT_TRUE(std::holds_alternative<team::Rules>(std::get<TeamArgs>(accepted({"team", "rules"})).command));
}

TEST(Grammar, RefusedCommandLines) {
  struct Case {
    std::initializer_list<std::string> args;
    std::string message;  // the "error: " line
    // The usage is that of the innermost command reached before the fault: "team nope" shows the
    // line of `team`, while "team flag" without its ID shows that of `flag`.
    std::string usage;
  };
  // "-1" after --days is taken as its value and refused as a number, not as an unknown option.
  // "+5" is refused although 5 would be in range, so a port is digits only. The two transports
  // clash as members of one group, while a repeated --socket has a message of its own. Bytes that
  // are not UTF-8 give the program's usage even though `serve` came first.
  const Case cases[] = {
      {{"restart"}, "the subcommand 'restart' wasn't recognized", "wendro <COMMAND>"},
      {{"--bogus"}, "unexpected argument '--bogus' found", "wendro <COMMAND>"},
      {{"stats", "--version"}, "unexpected argument '--version' found", "wendro stats [OPTIONS]"},
      {{"serve", "--stdio", "--http", "127.0.0.1:7000"},
       "the argument '--http <ADDR:PORT>' cannot be used with '--stdio': both belong to the group 'transport'",
       "wendro serve [OPTIONS]"},
      {{"serve", "--socket", "a", "--socket", "b"}, "the argument '--socket <PATH>' cannot be used multiple times",
       "wendro serve [OPTIONS]"},
      {{"serve", "--http", "localhost:7000"},
       "invalid value 'localhost:7000' for '--http <ADDR:PORT>': expected an IPv4 address and port, or an IPv6 "
       "address in square brackets and port",
       "wendro serve [OPTIONS]"},
      {{"serve", "--stdio=yes"}, "unexpected value 'yes' for '--stdio' found; no more were expected",
       "wendro serve [OPTIONS]"},
      {{"stats", "--days", "-1"},
       "invalid value '-1' for '--days <N>': --days takes a whole number of days, counting today: 1 for today "
       "alone, 7 for the last week",
       "wendro stats [OPTIONS]"},
      {{"stats", "--days", "abc"},
       "invalid value 'abc' for '--days <N>': --days takes a whole number of days, counting today: 1 for today "
       "alone, 7 for the last week",
       "wendro stats [OPTIONS]"},
      {{"stats", "--days", "4294967296"},
       "invalid value '4294967296' for '--days <N>': --days takes a whole number of days, counting today: 1 for "
       "today alone, 7 for the last week",
       "wendro stats [OPTIONS]"},
      {{"stats", "--days"}, "a value is required for '--days <N>' but none was supplied", "wendro stats [OPTIONS]"},
      {{"ui", "--port", "65536"}, "invalid value '65536' for '--port <PORT>': expected a whole number from 0 to 65535",
       "wendro ui [OPTIONS]"},
      {{"ui", "--port", "+5"}, "invalid value '+5' for '--port <PORT>': expected a whole number from 0 to 65535",
       "wendro ui [OPTIONS]"},
      {{"learning", "--bogus", "list"}, "unexpected argument '--bogus' found",
       "wendro learning [OPTIONS] [WORDS]..."},
      {{"team", "lessons", "--json"}, "unexpected argument '--json' found", "wendro team lessons [OPTIONS]"},
      {{"team", "--json"}, "a subcommand is required but one was not provided", "wendro team [OPTIONS] <COMMAND>"},
      {{"team", "flag"}, "the following required argument was not provided: <ID>", "wendro team flag <ID>"},
      {{"team", "rules", "extra"}, "unexpected argument 'extra' found", "wendro team rules"},
      {{"team", "nope"}, "the subcommand 'nope' wasn't recognized", "wendro team [OPTIONS] <COMMAND>"},
      {{"instance", "admin-key", "x"}, "unexpected argument 'x' found", "wendro instance admin-key"},
      {{"pellomar-worker"}, "the following required argument was not provided: --model <MODEL>",
       "wendro pellomar-worker --model <MODEL>"},
      {{"help", "nope"}, "the subcommand 'nope' wasn't recognized", "wendro help [COMMAND]..."},
      {{"serve", "x\xff"}, "invalid UTF-8 was detected in one or more arguments", "wendro <COMMAND>"},
  };
  // A refusal has one fixed shape: status 2, nothing in out, and in err the message, the usage and
  // the hint, with a blank line between them. The whole text is compared, so a change in spacing
  // fails too.
  for (const Case& c : cases) {
    ParseExit exit = exited(c.args);
    EXPECT_EQ(exit.status, 2);
    EXPECT_EQ(exit.out, "");
    EXPECT_EQ(exit.err, "error: " + c.message + "\n\nUsage: " + c.usage + "\n\nFor more information, try '--help'.\n");
  }
}

TEST(Grammar, HelpAndVersion) {
  // A line without any words counts as a mistake, so the help goes to err with status 2. With
  // --help the same text goes to out.
  ParseExit bare = exited({});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_TRUE(bare.err.starts_with("A supervisor and memory that runs beside a coding agent.\n"));
  EXPECT_EQ(bare.err, exited({"--help"}).out);

  EXPECT_EQ(exited({"-V"}).out, "wendro 0.11.0\n");
  EXPECT_EQ(exited({"--version"}).status, 0);

  // Twelve commands and `help` in the program's help; the worker is hidden.
  std::string help = exited({"-h"}).out;
  // The line break and two blanks before a name tie it to the start of an entry in the list, and
  // the blank after it keeps "config" from being found in "configure".
  for (const char* name : {"serve", "update", "config", "configure", "connect", "mcp", "stats", "learning", "ui",
                           "instance", "team", "diagnostics", "help"}) {
    EXPECT_NE(help.find("\n  " + std::string(name) + " "), std::string::npos) << name;
  }
  // Hidden means left out of this list only: the worker still parses, and it has a help text of
  // its own, checked further down.
  EXPECT_EQ(help.find("pellomar-worker"), std::string::npos);
  EXPECT_NE(help.find("  -V, --version  Print version\n"), std::string::npos);
  EXPECT_NE(help.find(" Check for a newer Wendro release now and install it\n"), std::string::npos) << help;
  EXPECT_TRUE(exited({"update", "--help"}).out.starts_with("Check for a newer Wendro release now and install it\n"));

  // `help team`, `team help` and `team --help` are one text.
  ParseExit team = exited({"help", "team"});
  EXPECT_EQ(team.status, 0);
  EXPECT_EQ(team.out, exited({"team", "help"}).out);
  EXPECT_EQ(team.out, exited({"team", "--help"}).out);
  for (const char* name : {"lessons", "flag", "delete", "rules", "retire", "people", "add", "remove", "key",
                           "revoke", "help", "--team <TEAM>", "--url <URL>", "--json"}) {
    // There is no line break in this search, unlike the one for the program's help: a long option
    // without a short form is indented deeper than a subcommand, so only the two blanks next to
    // the name are common to both.
    EXPECT_NE(team.out.find("  " + std::string(name) + " "), std::string::npos) << name;
  }
  // --version is known at the top level only, in line with the refused "stats --version".
  EXPECT_EQ(team.out.find("--version"), std::string::npos);

  // `wendro team` alone shows the help of `team` on standard error.
  ParseExit bare_team = exited({"team"});
  EXPECT_EQ(bare_team.status, 2);
  // The text is the same as for `help team`, but it goes to err with status 2 because the
  // subcommand is required.
  EXPECT_EQ(bare_team.err, team.out);

  // The defaults named in the help texts have to agree with those the parser fills in: 7 days, the
  // role "developer" and port 0, as checked in the tests above.
  EXPECT_NE(exited({"stats", "--help"}).out.find("How many UTC days to count, including today [default: 7]"),
            std::string::npos);
  EXPECT_NE(exited({"learning", "-h"}).out.find("[default: developer]"), std::string::npos);
  EXPECT_NE(exited({"ui", "-h"}).out.find("0 picks a free one [default: 0]"), std::string::npos);
  std::string worker = exited({"pellomar-worker", "--help"}).out;
  EXPECT_NE(worker.find("Usage: wendro pellomar-worker --model <MODEL>"), std::string::npos);
  // `help` takes a path of commands, so "help team lessons" goes down two levels to the text of
  // "team lessons -h".
  EXPECT_EQ(exited({"help", "team", "lessons"}).out, exited({"team", "lessons", "-h"}).out);

  // `serve` and `connect` promise no socket and no shared server, which this
  // build refuses; the program's list keeps the short lines.
  ParseExit serve = exited({"help", "serve"});
  EXPECT_EQ(serve.out,
            "Run the server the agent talks to\n"
            "\n"
            "This build has no socket transport: without an option, or with `--socket`, `serve` ends with an error. "
            "Use `--stdio` or `--http`\n"
            "\n"
            "Usage: wendro serve [OPTIONS]\n"
            "\n"
            "Options:\n"
            "      --stdio             Talk over standard input and output, one JSON object per line\n"
            "      --socket <PATH>     Refused: this build has no socket transport\n"
            "      --http <ADDR:PORT>  Listen for HTTP requests on this loopback address\n"
            "  -h, --help              Print help\n");
  EXPECT_EQ(serve.out, exited({"serve", "--help"}).out);
  // Names in the list are padded to one column: "serve" has 5 letters and 8 blanks, "connect" 7
  // and 6, "instance" 8 and 5, each 13 in all. That leaves two blanks after "diagnostics" with its
  // 11 letters, and a longer name would shift every line checked here.
  EXPECT_NE(help.find("  serve        Run the server the agent talks to\n"), std::string::npos) << help;
  // For `connect` the list and the command's own help carry the same sentence, so one string
  // checks both. `serve` has a longer text in its own help.
  const std::string connect_about =
      "Serve the agent over standard input and output, as `serve --stdio` does. For an agent that starts Wendro as a "
      "child process";
  EXPECT_EQ(exited({"help", "connect"}).out,
            connect_about + "\n\nUsage: wendro connect\n\nOptions:\n  -h, --help  Print help\n");
  EXPECT_NE(help.find("  connect      " + connect_about + "\n"), std::string::npos) << help;

  // `instance` says what it does without a subcommand.
  const ParseExit instance = exited({"instance", "--help"});
  EXPECT_EQ(instance.out,
            "Run this install as a team's server\n"
            "\n"
            "Without a subcommand, `instance` serves the team\n"
            "\n"
            "Usage: wendro instance [COMMAND]\n"
            "\n"
            "Commands:\n"
            "  admin-key  Replace the admin key and print the new one. The old one stops working\n"
            "  help       Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Options:\n"
            "  -h, --help  Print help\n");
  EXPECT_EQ(instance.out, exited({"help", "instance"}).out);
  EXPECT_NE(help.find("  instance     Run this install as a team's server\n"), std::string::npos) << help;
}

TEST(SocketAddressText, NumericAddressesOnly) {
  // The fields are the family, the address, the number after a %, and the port. "[fe80::1%3]:1"
  // gives "fe80::1", 3 and 1; an address without a % has 0 in the third field.
  EXPECT_EQ(parse_socket_address("127.0.0.1:8080"),
            (SocketAddress{SocketAddress::Family::ipv4, "127.0.0.1", 0, 8080}));
  EXPECT_EQ(parse_socket_address("[fe80::1%3]:1"), (SocketAddress{SocketAddress::Family::ipv6, "fe80::1", 3, 1}));
  for (const char* bad : {"localhost:80", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "::1:80", "[::1]",
                          "127.0.0.01:80", "[127.0.0.1]:80", "1.2.3.4:-1", "[::1%x]:80"}) {
    EXPECT_FALSE(parse_socket_address(bad)) << bad;
  }
}

}  // namespace
}  // namespace wendro::cli
