// A named pipe or a device in place of a data or configuration file: every
// run still answers at once, in little memory, and ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/children.hpp"
#include "tests/support/harness.hpp"

namespace wendro {
namespace {

using testing::Sandbox;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The peak resident memory a run may reach. Sanitized builds keep shadow
// memory besides, so there the bound only catches unbounded growth.
long memory_bound_kb() { return testing::time_scale() == 1 ? 100 * 1024 : 1024 * 1024; }

long peak_resident_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

struct WatchedRun {
  std::optional<int> status;  // none when the run was stopped (too slow or too big)
  std::string out;
  std::string err;
  Clock::duration took{};
  long peak_kb = 0;
};

// Runs wendro with `input` on its standard input, closed after it. The run is
// killed once it takes longer than `limit` or its memory passes the bound.
WatchedRun run_watched(const Sandbox& sandbox, const std::vector<std::string>& args, const std::string& input,
                       std::chrono::milliseconds limit) {
  int in[2], out[2], err[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  for (int fd : {out[0], err[0]}) ::fcntl(fd, F_SETFL, O_NONBLOCK);  // the child's ends stay blocking
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<std::string> env;
  for (const auto& [name, value] : sandbox.options().env) env.push_back(name + "=" + value);
  std::vector<std::string> argv{testing::wendro_binary().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto start = Clock::now();
  const pid_t pid = testing::spawn_child(argv, env, &actions);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // On a thread of its own: more input than a pipe holds must not keep the
  // watch below from stopping a run that has stopped reading.
  std::thread feeder([fd = in[1], &input] {
    sigset_t pipe_signal;  // a write to a killed run fails rather than ends the test
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    for (std::size_t done = 0; done < input.size();) {
      const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });

  WatchedRun run;
  const auto deadline = start + testing::scaled(limit);
  for (;;) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    ::poll(fds, 2, 10);
    char chunk[4096];
    for (auto [fd, text] : {std::pair{out[0], &run.out}, std::pair{err[0], &run.err}})
      for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) text->append(chunk, static_cast<std::size_t>(n));
    run.peak_kb = std::max(run.peak_kb, peak_resident_kb(pid));
    if (auto status = testing::wait_child_for(pid, std::chrono::milliseconds(0))) {
      run.took = Clock::now() - start;
      run.status = WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
      break;
    }
    if (Clock::now() > deadline || run.peak_kb > memory_bound_kb()) {
      run.took = Clock::now() - start;
      testing::stop_child(pid, SIGKILL);
      break;
    }
  }
  feeder.join();  // the child's end is closed by now, so the feeder has ended
  ::close(out[0]);
  ::close(err[0]);
  return run;
}

// A link to /dev/zero, or a named pipe, at `path`.
void place(const fs::path& path, bool pipe) {
  fs::create_directories(path.parent_path());
  if (pipe)
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  else
    fs::create_symlink("/dev/zero", path);
}

const char* kind_name(bool pipe) { return pipe ? "named pipe" : "link to /dev/zero"; }

std::string answer_to(const std::string& out, int id) {
  auto line = testing::rpc_response_line(out, id);
  return line ? *line : "(no answer)";
}

// The event of the session whose record is not a file gets its error, the
// other session is served, the odd record stays as it was, and the end of
// input ends the server.
TEST(SpecialFiles, AnEventOfASessionWhoseRecordIsNoFileGetsItsErrorAndTheServerGoesOn) {
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocol":1,"host":{"name":"p","version":"1"},"events":{}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"prompt.submit","params":{"session_id":"s1","role":"","workdir":"/w","project":"p","messages":[],"prompt":"hi"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"prompt.submit","params":{"session_id":"s2","role":"","workdir":"/w","project":"p","messages":[],"prompt":"hi"}})"
      "\n";
  for (bool pipe : {true, false}) {
    SCOPED_TRACE(kind_name(pipe));
    Sandbox sandbox;
    const fs::path record = sandbox.data() / "sessions" / "s1.json";
    place(record, pipe);

    auto run = run_watched(sandbox, {"serve", "--stdio"}, input, std::chrono::seconds(2));
    ASSERT_EQ(run.status, 0) << "stopped after " << std::chrono::duration<double>(run.took).count() << " s with "
                             << run.peak_kb << " kB\n"
                             << run.err;
    EXPECT_LE(run.peak_kb, memory_bound_kb());
    EXPECT_EQ(answer_to(run.out, 2), R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"Failed to read )" +
                                         record.string() + R"(: not a regular file"}})");
    auto served = nlohmann::json::parse(answer_to(run.out, 3), nullptr, false);
    EXPECT_TRUE(served.is_object() && served.contains("result")) << answer_to(run.out, 3);
    EXPECT_TRUE(fs::exists(sandbox.data() / "sessions" / "s2.json"));
    const auto status = fs::symlink_status(record);
    EXPECT_EQ(status.type(), pipe ? fs::file_type::fifo : fs::file_type::symlink);
  }
}

// A named pipe or a device where the activity log is appended: every event
// is answered all the same (more of them than a pipe's buffer holds lines
// of), the lines that could not be kept are reported rather than handed to
// whatever reads the pipe, and what stands there is left as it was.
TEST(SpecialFiles, AnActivityLogThatIsNoFileHoldsNoEvent) {
  constexpr int kEvents = 400;
  std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocol":1,"host":{"name":"p","version":"1"},"events":{}}})"
      "\n";
  for (int id = 2; id < 2 + kEvents; ++id)
    input += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
             R"(,"method":"prompt.submit","params":{"session_id":"s1","role":"","workdir":"/w","project":"p","messages":[],"prompt":"hi"}})"
             "\n";
  for (bool pipe : {true, false}) {
    SCOPED_TRACE(pipe ? "named pipe" : "link to /dev/null");
    Sandbox sandbox;
    const fs::path log = sandbox.data() / "activity.jsonl";
    fs::create_directories(log.parent_path());
    if (pipe)
      ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    else
      fs::create_symlink("/dev/null", log);
    auto run = run_watched(sandbox, {"serve", "--stdio"}, input, std::chrono::seconds(20));
    ASSERT_EQ(run.status, 0) << "stopped after " << std::chrono::duration<double>(run.took).count() << " s\n"
                             << run.err;
    for (int id : {2, 1 + kEvents}) {
      auto answer = nlohmann::json::parse(answer_to(run.out, id), nullptr, false);
      EXPECT_TRUE(answer.is_object() && answer.contains("result")) << answer_to(run.out, id);
    }
    EXPECT_TRUE(fs::exists(sandbox.data() / "sessions" / "s1.json"));
    EXPECT_NE(run.err.find("Unable to append to " + log.string() + ": not a regular file"), std::string::npos)
        << run.err;
    EXPECT_EQ(fs::symlink_status(log).type(), pipe ? fs::file_type::fifo : fs::file_type::symlink);
  }
}

// A configuration that is not a file ends a command at once with the read
// failure that names the file.
TEST(SpecialFiles, ACommandWhoseConfigurationIsNoFileEndsNamingIt) {
  for (bool pipe : {true, false}) {
    SCOPED_TRACE(kind_name(pipe));
    Sandbox sandbox;
    const fs::path config = sandbox.data() / "config" / "config.toml";
    place(config, pipe);
    for (auto args : {std::vector<std::string>{"config"}, {"serve", "--stdio"}}) {
      SCOPED_TRACE(args.front());
      auto run = run_watched(sandbox, args, "", std::chrono::seconds(2));
      ASSERT_TRUE(run.status) << "stopped after " << std::chrono::duration<double>(run.took).count() << " s with "
                              << run.peak_kb << " kB";
      EXPECT_NE(*run.status, 0);
      EXPECT_LE(run.peak_kb, memory_bound_kb());
      EXPECT_EQ(run.err, "wendro: Failed to read " + config.string() + ": not a regular file\n");
    }
  }
}

}  // namespace
}  // namespace wendro
