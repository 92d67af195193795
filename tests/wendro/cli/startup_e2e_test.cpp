// Start-up as a user sees it: the real binary, its output and its status.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Output into a pipe nobody reads is a write error, not death by SIGPIPE.
TEST(Startup, ClosedOutputDoesNotKillTheProcess) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string binary = testing::wendro_binary().string();
  char* argv[] = {binary.data(), const_cast<char*>("--help"), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, envp), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(WIFSIGNALED(status)) << "signal " << WTERMSIG(status);
}

TEST(Startup, FailureLineJoinsTheChainOutermostFirst) {
  EXPECT_EQ(cli::failure_line(Error("root").context("cause").context("outer")), "wendro: outer: cause: root\n");
  EXPECT_EQ(cli::failure_line(Error("two\nlines").context("outer")), "wendro: outer: two\nlines\n");
}

}  // namespace
}  // namespace wendro
