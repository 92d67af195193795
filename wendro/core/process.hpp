#pragma once
// Child processes: an argument vector (never a shell), pipes for standard
// input, output and error, and a time limit that kills the whole process group.
#include <spawn.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "wendro/core/result.hpp"

namespace wendro::process {

struct Command {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH when it has no '/'
  // Environment of the child. Absent: the parent's environment, with `env_overrides`
  // applied on top (an empty optional value removes the variable).
  std::optional<std::vector<std::string>> env;
  std::map<std::string, std::optional<std::string>> env_overrides;
  std::optional<std::filesystem::path> cwd;
  std::string stdin_data;
  // Standard input from /dev/null instead of a pipe (stdin_data is then unused).
  bool stdin_null = false;
  std::optional<std::chrono::milliseconds> timeout;
  std::stop_token stop;  // a stop request kills the child like a time-out
  // Told the child's id (the leader of its own process group) once it runs.
  std::function<void(pid_t)> on_start;
};

struct Outcome {
  int exit_code = -1;      // the exit status when the child exited
  int signal = 0;          // the signal that ended it, or 0
  bool timed_out = false;  // killed because the time limit passed
  bool cancelled = false;  // killed because a stop was requested
  std::string out;
  std::string err;

  bool success() const { return signal == 0 && exit_code == 0 && !timed_out && !cancelled; }
};

// Runs the command to its end. Fails only when the child cannot be started.
Result<Outcome> run(const Command& command);

// The spawn attributes every child of ours starts with: SIGPIPE, SIGINT and
// SIGTERM back at their defaults, no signal blocked, and a process group of
// its own (so a time-out can kill all it started) or, for a long-lived
// worker, a session of its own (so the terminal's Ctrl-C does not reach it).
class ChildAttributes {
 public:
  enum class Detach { group, session };
  explicit ChildAttributes(Detach detach);
  ~ChildAttributes();
  ChildAttributes(const ChildAttributes&) = delete;
  ChildAttributes& operator=(const ChildAttributes&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace wendro::process
