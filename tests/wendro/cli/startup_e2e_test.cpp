// Start-up as a user sees it: the real binary, its output and its status.
#include <gtest/gtest.h>

#include "tests/support/harness.hpp"
#include "wendro/cli/startup.hpp"

namespace wendro {
namespace {

using testing::Sandbox;
namespace fs = std::filesystem;

TEST(Startup, VersionAndHelp) {
  Sandbox sandbox;
  auto version = sandbox.run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "wendro 0.11.0\n");
  EXPECT_EQ(version.err, "");

  auto bare = sandbox.run({});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_NE(bare.err.find("Usage: wendro <COMMAND>"), std::string::npos);

  auto help = sandbox.run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, bare.err);
  EXPECT_FALSE(fs::exists(sandbox.data()));
}

TEST(Startup, RefusedCommandLinesExitTwoAndCreateNothing) {
  Sandbox sandbox;
  for (std::vector<std::string> args : {std::vector<std::string>{"restart"}, {"stats", "--days", "x"},
                                        {"serve", "--stdio", "--stdio"}, {"team"}, {"learning", "\xc3\x28"}}) {
    auto run = sandbox.run(args);
    EXPECT_EQ(run.status, 2) << args[0];
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.find("wendro: "), std::string::npos);
    EXPECT_NE(run.err.find("Usage: wendro"), std::string::npos) << run.err;
  }
  EXPECT_FALSE(fs::exists(sandbox.data()));
  EXPECT_FALSE(fs::exists(sandbox.home() / ".local"));
}

TEST(Startup, CommandNotBuiltFailsWithOneLine) {
  Sandbox sandbox;
  auto run = sandbox.run({"team", "rules"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "wendro: the `team` command is not available in this build yet\n");
}

TEST(Startup, FailureLineJoinsTheChainOutermostFirst) {
  EXPECT_EQ(cli::failure_line(Error("root").context("cause").context("outer")), "wendro: outer: cause: root\n");
  EXPECT_EQ(cli::failure_line(Error("two\nlines").context("outer")), "wendro: outer: two\nlines\n");
}

}  // namespace
}  // namespace wendro
