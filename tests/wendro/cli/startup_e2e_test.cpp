// Start-up as a user sees it: the real binary, its output and its status.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/children.hpp"
#include "tests/support/harness.hpp"
#include "wendro/cli/startup.hpp"
#include "wendro/core/process.hpp"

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

// Output into a pipe nobody reads is a write error, not death by SIGPIPE.
TEST(Startup, ClosedOutputDoesNotKillTheProcess) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const pid_t pid = testing::spawn_child({testing::wendro_binary().string(), "--help"}, {}, &actions);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  ASSERT_GT(pid, 0);
  const int status = testing::wait_child(pid);
  EXPECT_FALSE(WIFSIGNALED(status)) << "signal " << WTERMSIG(status);
}

// Runs the binary with its standard output on /dev/full, where every write fails.
testing::RunResult run_into_full_device(const Sandbox& sandbox, const std::vector<std::string>& args,
                                        const std::string& stdin_data = {}) {
  process::Command command;
  command.argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full", testing::wendro_binary().string()};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.env = std::vector<std::string>{std::string("PATH=") + std::getenv("PATH")};
  for (const auto& [name, value] : sandbox.options().env) command.env_overrides[name] = value;
  command.stdin_data = stdin_data;
  command.timeout = testing::scaled(std::chrono::seconds(20));
  auto outcome = testing::run_command(command);
  if (!outcome) throw std::runtime_error(outcome.error().to_string());
  return {.status = outcome->exit_code, .out = outcome->out, .err = outcome->err, .timed_out = outcome->timed_out};
}

// Output that never arrived is a failure with the system's reason, for every
// command that writes to standard output.
TEST(Startup, FailedWriteToStandardOutputFailsTheCommand) {
  Sandbox sandbox;
  const std::string full = "wendro: failed to write to standard output: No space left on device (os error 28)\n";
  for (std::vector<std::string> args : {std::vector<std::string>{"config"}, {"--help"}, {"--version"}, {"-V"},
                                        {"help", "serve"}, {"serve", "--help"}, {"team", "help", "lessons"}}) {
    auto run = run_into_full_device(sandbox, args);
    EXPECT_EQ(run.status, 1) << args[0];
    EXPECT_EQ(run.err, full) << args[0];
  }
  // The same commands into a device that takes everything succeed.
  EXPECT_EQ(sandbox.run({"config"}).status, 0);

  // A refused command line writes nothing there and keeps its own status.
  auto refused = run_into_full_device(sandbox, {"nope"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err.find("wendro: "), std::string::npos);

  // A command that failed on its own reports its own error, once.
  auto own = run_into_full_device(sandbox, {"team", "rules"});
  EXPECT_EQ(own.status, 1);
  EXPECT_EQ(own.err, "wendro: no [[teams]] entry is listed: add one, or pass --url for an admin call\n");

  // The hook server's answers go to the same place and fail it the same way.
  auto served = run_into_full_device(
      sandbox, {"serve", "--stdio"},
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocol":1,"client":{"name":"t","version":"1"}}})"
      "\n");
  EXPECT_EQ(served.status, 1);
  EXPECT_NE(served.err.find("No space left on device (os error 28)"), std::string::npos) << served.err;
}

TEST(Startup, FailureLineJoinsTheChainOutermostFirst) {
  EXPECT_EQ(cli::failure_line(Error("root").context("cause").context("outer")), "wendro: outer: cause: root\n");
  EXPECT_EQ(cli::failure_line(Error("two\nlines").context("outer")), "wendro: outer: two\nlines\n");
}

}  // namespace
}  // namespace wendro
