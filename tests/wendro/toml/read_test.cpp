#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "wendro/toml/read.hpp"

namespace wendro::toml::test {

struct Server {
  // The reader sets the members through the pointers listed in Record<Server>; a member left out
  // there would keep its default and its key would be refused as unknown.
  std::string socket;
  std::uint64_t idle_exit_minutes = 0;
};
struct Sessions {
  std::uint64_t idle_extract_minutes = 0;
  std::uint64_t retention_days = 0;
};
// The enumerators have no explicit values, so they count from 0 and can serve as positions in the
// name list of Enum<Level>.
enum class Level { none, info, debug };
struct Team {
  std::string name;
  std::vector<std::string> remotes;
};
struct File {
  std::uint32_t version = 0;
  Level log_level = Level::none;
  Server server;
  Sessions sessions;
  std::vector<Team> teams;
};

}  // namespace wendro::toml::test

namespace wendro::codec {
using namespace wendro::toml::test;
// Specializations have to be declared before the first read_toml call that needs them, and in the
// namespace of the primary template, hence the step out of the test namespace and back.
template <>
struct Record<Server> {
  static constexpr std::string_view display = "ServerConfig";
  // With this set, `port = 1` inside [server] is an error at the key itself instead of being
  // passed over.
  static constexpr bool deny_unknown_fields = true;
  // The order counts twice: error texts list the fields in it, and a record written as an array is
  // filled by it, as in `server = ["s", 1]`.
  static constexpr auto fields = std::tuple{required("socket", &Server::socket),
                                            required("idle_exit_minutes", &Server::idle_exit_minutes)};
};
template <>
struct Record<Sessions> {
  // The name that errors show when the value has the wrong shape: "expected struct
  // SessionsConfig", not the C++ name.
  static constexpr std::string_view display = "SessionsConfig";
  static constexpr bool deny_unknown_fields = true;
  // Swapping these two would make `sessions = [30, 7, 9]` put 30 into retention_days.
  static constexpr auto fields = std::tuple{required("idle_extract_minutes", &Sessions::idle_extract_minutes),
                                            required("retention_days", &Sessions::retention_days)};
};
template <>
struct Enum<Level> {
  // Position is the only tie between a name and its enumerator: "info" is names[1] and Level::info
  // is 1. A new level has to go into both lists at the same place.
  static constexpr std::array<std::string_view, 3> names{"none", "info", "debug"};
};
template <>
struct Record<Team> {
  static constexpr std::string_view display = "TeamLink";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::tuple{required("name", &Team::name), required("remotes", &Team::remotes)};
};
template <>
struct Record<File> {
  static constexpr std::string_view display = "ConfigFile";
  static constexpr bool deny_unknown_fields = true;
  // `teams` is the one field that may be absent, and it then stays an empty vector; leaving out
  // any of the other four gives a "missing field" error.
  static constexpr auto fields =
      std::tuple{required("version", &File::version), required("log_level", &File::log_level),
                 required("server", &File::server), required("sessions", &File::sessions),
                 defaulted("teams", &File::teams)};
};
}  // namespace wendro::codec

namespace wendro::toml::test {
namespace {

const char* const kGood =
    "version = 6\n"
    "log_level = \"info\"\n"
    "[server]\n"
    "socket = \"\"\n"
    "idle_exit_minutes = 18446744073709551615\n"
    "[sessions]\n"
    "idle_extract_minutes = 0\n"
    "retention_days = 0\n"
    "[[teams]]\n"
    "name = \"a\"\n"
    "remotes = [\"git@h:o/r.git\"]\n";

TEST(Read, ReadsARecordFromTablesAndArraysOfTables) {
  auto file = read_toml<File>(kGood);
  ASSERT_TRUE(file) << file.error().to_string();
  EXPECT_EQ(file->version, 6u);
  EXPECT_EQ(file->log_level, Level::info);
  EXPECT_EQ(file->server.socket, "");
  // The largest u64 does not fit a signed 64-bit integer, so this fails if the number passes
  // through one on its way.
  EXPECT_EQ(file->server.idle_exit_minutes, UINT64_MAX);
  EXPECT_EQ(file->sessions.retention_days, 0u);
  ASSERT_EQ(file->teams.size(), 1u);
  EXPECT_EQ(file->teams[0].remotes, std::vector<std::string>{"git@h:o/r.git"});

  // The same record in its other spellings: the enum as a table with one key and an empty payload,
  // the server as an inline table, the sessions as an array read by position. The surplus 9 is
  // ignored, while an array that is too short is an error.
  auto inline_form = read_toml<File>(
      "version = 6\nlog_level = { debug = {} }\nserver = { socket = \"s\", idle_exit_minutes = 1 }\n"
      "sessions = [30, 7, 9]\n");
  ASSERT_TRUE(inline_form) << inline_form.error().to_string();
  EXPECT_EQ(inline_form->log_level, Level::debug);
  EXPECT_EQ(inline_form->sessions.idle_extract_minutes, 30u);
  EXPECT_EQ(inline_form->sessions.retention_days, 7u);
  EXPECT_TRUE(inline_form->teams.empty());
}

struct Fault {
  std::string replace;  // a line of kGood
  // An empty string leaves a blank line behind, so a single removed line does not shift the lines
  // below it.
  std::string with;
  std::string error;
};

TEST(Read, FaultsUseTheRecordVocabularyWithThePositionOfTheirKeyOrValue) {
  const Fault faults[] = {
      {"retention_days = 0", "retention_days = -1",
       "TOML parse error at line 8, column 18: invalid value: integer `-1`, expected u64"},
      {"idle_extract_minutes = 0", "idle_extract_minutes = \"30\"",
       "TOML parse error at line 7, column 24: invalid type: string \"30\", expected u64"},
      {"retention_days = 0", "retention_days = 1.5",
       "TOML parse error at line 8, column 18: invalid type: floating point `1.5`, expected u64"},
      {"idle_exit_minutes = 18446744073709551615", "idle_exit_minutes = 18446744073709551616",
       "TOML parse error at line 5, column 21: integer number overflowed"},
      {"idle_exit_minutes = 18446744073709551615", "idle_exit_minutes = -9223372036854775809",
       "TOML parse error at line 5, column 21: integer number overflowed"},
      {"idle_exit_minutes = 18446744073709551615", "idle_exit_minutes = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
       "TOML parse error at line 5, column 21: integer number overflowed"},
      {"version = 6", "version = 4294967296",
       "TOML parse error at line 1, column 11: invalid value: integer `4294967296`, expected u32"},
      {"version = 6", "version = -1", "TOML parse error at line 1, column 11: invalid value: integer `-1`, expected u32"},
      {"version = 6", "version = 18446744073709551616",
       "TOML parse error at line 1, column 11: integer number overflowed"},
      {"socket = \"\"", "socket = 5", "TOML parse error at line 4, column 10: invalid type: integer `5`, expected a string"},
      {"socket = \"\"", "socket = 99999999999999999999",
       "TOML parse error at line 4, column 10: invalid type: integer `99999999999999999999`, expected a string"},
      {"socket = \"\"", "socket = 1979-05-27",
       "TOML parse error at line 4, column 10: invalid type: map, expected a string"},
      {"socket = \"\"", "port = 1",
       "TOML parse error at line 4, column 1: unknown field `port`, expected `socket` or `idle_exit_minutes`"},
      {"socket = \"\"", "", "TOML parse error at line 3, column 1: missing field `socket`"},
      {"[sessions]\nidle_extract_minutes = 0\nretention_days = 0", "", "TOML parse error at line 1, column 1: missing field `sessions`"},
      {"remotes = [\"git@h:o/r.git\"]", "remotes = [\"x\", 2]",
       "TOML parse error at line 11, column 17: invalid type: integer `2`, expected a string"},
      {"remotes = [\"git@h:o/r.git\"]", "", "TOML parse error at line 9, column 1: missing field `remotes`"},
      {"version = 6", "Version = 6",
       "TOML parse error at line 1, column 1: unknown field `Version`, expected one of `version`, `log_level`, "
       "`server`, `sessions`, `teams`"},
      {"log_level = \"info\"", "log_level = \"loud\"",
       "TOML parse error at line 2, column 13: unknown variant `loud`, expected one of `none`, `info`, `debug`"},
      {"log_level = \"info\"", "log_level = 5", "TOML parse error at line 2, column 13: wanted string or table"},
      {"log_level = \"info\"", "log_level = {}",
       "TOML parse error at line 2, column 13: wanted exactly 1 element, found 0 elements"},
      {"log_level = \"info\"", "log_level = { info = [], debug = [] }",
       "TOML parse error at line 2, column 13: wanted exactly 1 element, more than 1 element"},
      {"log_level = \"info\"", "log_level = { info = 1 }", "TOML parse error at line 2, column 22: expected table, found integer"},
      {"log_level = \"info\"", "log_level = { info = [1] }", "TOML parse error at line 2, column 22: expected empty array"},
      {"log_level = \"info\"", "log_level = { info = { a = 1 } }",
       "TOML parse error at line 2, column 22: expected empty table"},
      {"log_level = \"info\"", "log_level = { loud = [] }",
       "TOML parse error at line 2, column 13: unknown variant `loud`, expected one of `none`, `info`, `debug`"},
  };
  for (const Fault& f : faults) {
    // A fresh copy for each fault, so that one replacement cannot carry over into the next case.
    std::string text = kGood;
    std::size_t at = text.find(f.replace);
    // Stops when the piece is no longer in kGood; replace() would otherwise throw on npos.
    ASSERT_NE(at, std::string::npos) << f.replace;
    text.replace(at, f.replace.size(), f.with);
    auto file = read_toml<File>(text);
    ASSERT_FALSE(file) << text;
    EXPECT_EQ(file.error().to_string(), f.error) << text;
  }
}

TEST(Read, ASectionOfTheWrongShape) {
  const std::string head = "version = 6\nlog_level = \"info\"\nserver = [\"s\", 1]\n";
  // A date-time is presented to the record reader as a map with one reserved key, which is why it
  // fails as an unknown field and not as a wrong type.
  const std::pair<std::string, std::string> cases[] = {
      {"sessions = 5", "TOML parse error at line 4, column 12: invalid type: integer `5`, expected struct SessionsConfig"},
      {"sessions = [30]",
       "TOML parse error at line 4, column 12: invalid length 1, expected struct SessionsConfig with 2 elements"},
      {"sessions = 2000-01-01T00:00:00Z",
       "TOML parse error at line 4, column 12: unknown field `$__wendro_toml_datetime`, expected "
       "`idle_extract_minutes` or `retention_days`"},
  };
  for (const auto& [line, error] : cases) {
    auto file = read_toml<File>(head + line + "\n");
    ASSERT_FALSE(file) << line;
    EXPECT_EQ(file.error().to_string(), error);
  }
}

TEST(Read, ReadsOneValueWithItsPosition) {
  auto doc = Document::parse(kGood);
  ASSERT_TRUE(doc);
  const Entry* server = doc->root().find_entry("server");
  // The position is handed over separately and the document goes along with the value, so errors
  // still carry the line and column of the whole text.
  auto ok = read_value<Server>(*doc, server->value, value_position(*server));
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->idle_exit_minutes, UINT64_MAX);
  auto wrong = read_value<Sessions>(*doc, server->value, value_position(*server));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(),
            "TOML parse error at line 4, column 1: unknown field `socket`, expected `idle_extract_minutes` or "
            "`retention_days`");
}

}  // namespace
}  // namespace wendro::toml::test
