// The `.env` files: their form and the precedence of their values.
#include <gtest/gtest.h>

#include "tests/support/harness.hpp"
#include "wendro/cli/env_files.hpp"

namespace wendro::cli {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// What one reading gave. Both members can be filled at once: pairs then holds what came before the
// fault.
struct Read {
  Pairs pairs;
  std::optional<EnvFileError> error;
};

Read read(std::string_view text) {
  Read out;
  // Pairs are gathered in the order the reader reports them, and a name given twice would appear
  // twice, since nothing is merged here.
  out.error = read_env_text(text, [&](const std::string& n, const std::string& v) { out.pairs.emplace_back(n, v); });
  return out;
}

TEST(EnvText, Forms) {
  // The names to be expanded have no underscore, because a bare $NAME ends at one: $ENV_TEST reads
  // ENV, which gives "env", and "_TEST" stays as text.
  ScopedEnv env{{"ENVTESTSHELL", "from-shell"}, {"ENV", "env"}, {"ENVTESTUNSET", std::nullopt}};
  struct Case {
    std::string text;
    Pairs expected;
  };
  // Single quotes keep $X and \n as written, while double quotes replace both. A # opens a comment
  // at the start of a value or after a blank, so "a#b" stays whole and "a #b" becomes "a". In the
  // last case the callback sets no environment variable, so the reader itself must remember L from
  // the line before.
  const Case cases[] = {
      {"A=1\n\n# note\n  # indented note\nB = two \r\n", {{"A", "1"}, {"B", "two"}}},
      {"\xEF\xBB\xBF" "FIRST=x\n", {{"FIRST", "x"}}},
      {"export NAME=value\nexport=plain\n", {{"NAME", "value"}, {"export", "plain"}}},
      {"my.name_2=v\n", {{"my.name_2", "v"}}},
      {"E1=\nE2= # only a comment\nE3=#x\n", {{"E1", ""}, {"E2", ""}, {"E3", ""}}},
      {"H=a#b\nI=a #b\n", {{"H", "a#b"}, {"I", "a"}}},
      {"S='a $X \\n\n b'\n", {{"S", "a $X \\n\n b"}}},
      {"D=\"a\\\"b\\nc $ENVTESTSHELL\"\n", {{"D", "a\"b\nc from-shell"}}},
      {"D=\"two\nlines\"\n", {{"D", "two\nlines"}}},
      {"U=a\\ b\\$c\\\\\n", {{"U", "a b$c\\"}}},
      {"M=x'y z'\"w\"\n", {{"M", "xy zw"}}},
      {"P=$ENVTESTSHELL/${ENVTESTSHELL}\n", {{"P", "from-shell/from-shell"}}},
      {"P=[$ENVTESTUNSET]\n", {{"P", "[]"}}},
      {"P=$ENV_TEST\n", {{"P", "env_TEST"}}},  // an underscore ends a bare name
      {"P=cost$\n", {{"P", "cost$"}}},
      {"L=early\nR=${L}-$L\n", {{"L", "early"}, {"R", "early-early"}}},
  };
  for (const Case& c : cases) {
    Read r = read(c.text);
    // The streamed reason is evaluated only when the check fails, which is when error holds a
    // value.
    EXPECT_FALSE(r.error) << c.text << ": " << r.error->reason;
    EXPECT_EQ(r.pairs, c.expected) << c.text;
  }
}

TEST(EnvText, AFaultStopsTheFileAfterTheLinesBeforeIt) {
  for (std::string bad : {"NOEQUALS", "1X=a", "X=a b", "X=\\q", "X=${OPEN", "X='never closed\nY=1",
                          "X=\"never closed", "-X=1"}) {
    // Each bad line stands between good ones: A and B must be reported and C must not. An unclosed
    // quote runs on to the end of the text, and still A and B are kept.
    Read r = read("A=1\nB=2\n" + bad + "\nC=3\n");
    ASSERT_TRUE(r.error) << bad;
    EXPECT_EQ(r.error->kind, EnvFileError::Kind::parse);
    EXPECT_EQ(r.error->reason, "it does not parse");
    EXPECT_EQ(r.pairs, (Pairs{{"A", "1"}, {"B", "2"}})) << bad;
  }
  // Bad bytes are a fault of kind io, not parse. They stop the reading at their own line too, so
  // A, B and C are still delivered.
  Read r = read("A=1\nB=2\nC=3\nD=\xff\xfe\nE=5\n");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind, EnvFileError::Kind::io);
  EXPECT_EQ(r.error->reason, "stream did not contain valid UTF-8");
  EXPECT_EQ(r.pairs.size(), 3u);
}

// Both files in a private data folder and sibling folder.
struct EnvFiles : ::testing::Test {
  // Members are built in the order they are declared, so root has to stand before the paths and
  // the environment made from it.
  TempDir root;
  fs::path first = root / "data/config/.env";
  fs::path second = root / "sibling/config/.env";
  // The names with std::nullopt start out absent, so a value from the shell that runs the tests
  // cannot pass for one read from a file. ENV_T_BAD_BYTES is present, but its single byte is not
  // valid UTF-8.
  ScopedEnv env{{"HOME", (root / "home").string()},
                {"WENDRO_DATA_DIR", (root / "data").string()},
                {"SENTREL_DATA_DIR", (root / "sibling").string()},
                {"ENV_T_SHELL", "shell"},
                {"ENV_T_FIRST", std::nullopt},
                {"ENV_T_SECOND", std::nullopt},
                {"ENV_T_REF", std::nullopt},
                {"ENV_T_BAD_BYTES", "\xff"}};
};

TEST_F(EnvFiles, ShellOverFirstFileOverSecondFirstLineWins) {
  // A variable that already has a valid value is kept, and that one rule gives the whole
  // precedence. ENV_T_FIRST is absent at first, so it becomes "first"; "again" and the second
  // file's "second" both come too late.
  write_text(first,
             "ENV_T_SHELL=first\nENV_T_FIRST=first\nENV_T_FIRST=again\nENV_T_REF=${ENV_T_SHELL}\n"
             "ENV_T_BAD_BYTES=fixed\n");
  write_text(second, "ENV_T_SHELL=second\nENV_T_FIRST=second\nENV_T_SECOND=second\n");
  load_env_files();
  EXPECT_STREQ(std::getenv("ENV_T_SHELL"), "shell");
  EXPECT_STREQ(std::getenv("ENV_T_FIRST"), "first");
  EXPECT_STREQ(std::getenv("ENV_T_SECOND"), "second");
  // The reference takes the environment's value, not the skipped line's.
  EXPECT_STREQ(std::getenv("ENV_T_REF"), "shell");
  // A value that is not valid UTF-8 is the one thing a file replaces.
  EXPECT_STREQ(std::getenv("ENV_T_BAD_BYTES"), "fixed");
}

TEST_F(EnvFiles, BothPlacesAreFixedBeforeEitherFileIsRead) {
  fs::create_directories(root / "moved/config");
  write_text(root / "moved/config/.env", "ENV_T_SECOND=moved\n");
  write_text(first, "SENTREL_DATA_DIR=" + (root / "moved").string() + "\nENV_T_FIRST=1\n");
  write_text(second, "ENV_T_SECOND=sibling\n");
  load_env_files();
  EXPECT_STREQ(std::getenv("ENV_T_SECOND"), "sibling");
}

TEST_F(EnvFiles, MissingSiblingFolderOnlyReadsTheFirst) {
  write_text(first, "ENV_T_FIRST=1\n");
  // The folder named here does not exist. That is no error for load_env_files, and the value from
  // the first file still has to arrive.
  env.set("SENTREL_DATA_DIR", (root / "absent").string());
  load_env_files();
  EXPECT_STREQ(std::getenv("ENV_T_FIRST"), "1");
}

}  // namespace
}  // namespace wendro::cli
