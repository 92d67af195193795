#pragma once
// Children a test starts must not outlive it: a child left running keeps the
// test's output open, and the test runner then waits for it without end.
//
// Every child starts as the leader of a process group of its own. A normal
// end (`wait_child`, `stop_child`) reaps the child and ends what is left of
// its group. For the ends no destructor sees (a crash, a sanitizer's abort, a
// kill on time-out) a watcher process, forked at the first start, ends every
// group still registered once the test process has gone.
#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "wendro/core/process.hpp"

namespace wendro::testing {

// Starts `argv` (argv[0] is the program's path) with exactly `env` ("NAME=value"
// entries) plus the settings of `with_child_settings` that `env` does not set;
// `actions` (null for none) sets up its files. The child's id, or -1 after a
// test failure when it could not start.
pid_t spawn_child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const posix_spawn_file_actions_t* actions = nullptr);

// `process::run` for a test: the child is handed to the watcher while it runs
// and gets the settings of `with_child_settings` (the model hub's alone when
// it inherits this process's environment).
Result<process::Outcome> run_command(process::Command command);

// Hands a child started otherwise (already the leader of its own process
// group or session) to the watcher.
void watch_child(pid_t pid);

// Waits for the child, ends the rest of its group and forgets it: the status
// waitpid gave.
int wait_child(pid_t pid);
// As `wait_child` once the child ends within `limit`; none before (the child
// is then left running).
std::optional<int> wait_child_for(pid_t pid, std::chrono::milliseconds limit);
// Sends `signal` to the child, then waits as above.
int stop_child(pid_t pid, int signal);

// The sanitizer option variables of this process (ASAN_OPTIONS and its kin) as
// "NAME=value" entries, so a child reports and suppresses as the test does. In
// a sanitized build the child's reports go to files, and the undefined-behaviour
// sanitizer makes it abort; `wait_child` and `run_command` turn either (and any
// other abort of a child) into a failure of the running test.
std::vector<std::string> sanitizer_environment();
// `env` with the entries of `sanitizer_environment` it does not set itself,
// and the model hub at a closed loopback port unless `env` names one.
std::vector<std::string> with_child_settings(std::vector<std::string> env);

}  // namespace wendro::testing
