#include "tests/support/children.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "wendro/core/process.hpp"

namespace wendro::testing {

namespace {

// One message to the watcher: a group to end if the test process goes away,
// or one to forget. Smaller than PIPE_BUF, so writes from several threads
// never interleave.
struct Note {
  pid_t group;
  int watch;
};

// The watcher's whole life. Only plain system calls from here on: the fork
// copied one thread of a process that may have had others. The test process
// is gone when the pipe ends, or when the watcher has another parent (a child
// forked by a test without exec holds the pipe open while it lives).
[[noreturn]] void watch(int notes, pid_t test) {
  // It outlives the test process, to end what it started: no parent-death
  // signal (the test process gives each child it forks one). A group of its
  // own, so a signal meant for the test's group spares it, and nothing of
  // the test process held open: not its output (the runner waits for that
  // to close) nor the pipes to its children.
  ::prctl(PR_SET_PDEATHSIG, 0);
  ::setpgid(0, 0);
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
  ::close_range(3, static_cast<unsigned>(notes) - 1, 0);
  ::close_range(static_cast<unsigned>(notes) + 1, ~0U, 0);

  static pid_t groups[4096];
  std::size_t count = 0;
  while (::getppid() == test) {
    pollfd ready{notes, POLLIN, 0};
    if (::poll(&ready, 1, 500) <= 0) continue;
    Note note;
    const ssize_t n = ::read(notes, &note, sizeof note);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof note)) break;
    if (note.watch) {
      if (count < std::size(groups)) groups[count++] = note.group;
      continue;
    }
    for (std::size_t i = 0; i < count; ++i)
      if (groups[i] == note.group) {
        groups[i] = groups[--count];
        break;
      }
  }
  for (std::size_t i = 0; i < count; ++i)
    if (groups[i] > 1) ::kill(-groups[i], SIGKILL);
  ::_exit(0);
}

// The write end of the pipe to the watcher, which is started on first use;
// -1 when it could not be.
int watcher() {
  static const int fd = [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    const pid_t test = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[1]);
      watch(fds[0], test);
    }
    ::close(fds[0]);
    if (pid < 0) {
      ::close(fds[1]);
      return -1;
    }
    return fds[1];
  }();
  return fd;
}

void tell_watcher(pid_t group, bool watch) {
  const int fd = watcher();
  if (fd < 0) return;
  const Note note{group, watch ? 1 : 0};
  while (::write(fd, &note, sizeof note) < 0 && errno == EINTR) {
  }
}

// The option variable of the sanitizer this build has ("" for none).
#if defined(__SANITIZE_ADDRESS__)
constexpr std::string_view kReportingOptions = "ASAN_OPTIONS";
#elif defined(__SANITIZE_THREAD__)
constexpr std::string_view kReportingOptions = "TSAN_OPTIONS";
#else
constexpr std::string_view kReportingOptions;
#endif

// The folder where the sanitizer of every child writes its reports
// ("report.<pid>"), so that a report fails the test whatever the child's
// output was tied to (a file, a pipe nobody reads, /dev/null). Empty in a
// build without a sanitizer.
class ReportFolder {
 public:
  ReportFolder() {
    if (kReportingOptions.empty()) return;
    char name[] = "/tmp/wendro-child-reports-XXXXXX";
    if (::mkdtemp(name)) path_ = name;
  }
  ~ReportFolder() {
    std::error_code ignored;
    if (!path_.empty() && ::getpid() == owner_) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  pid_t owner_ = ::getpid();
};

const std::string& report_folder() {
  static const ReportFolder folder;
  return folder.path();
}

// Fails the running test with every report a child left, and clears them.
// `aborted`: the child was ended by SIGABRT.
void expect_no_child_reports(bool aborted) {
  if (aborted) ADD_FAILURE() << "a child aborted (a crash, or the undefined-behaviour sanitizer's report on its stderr)";
  const std::string& folder = report_folder();
  if (folder.empty()) return;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
    std::ifstream in(entry.path());
    std::ostringstream text;
    text << in.rdbuf();
    ADD_FAILURE() << "a child's sanitizer reported (" << entry.path().filename().string() << "):\n" << text.str();
    std::filesystem::remove(entry.path(), ignored);
  }
}

}  // namespace

// No child reaches the model hub on the network: unless a test names a hub of
// its own, the hub is a closed loopback port, so a start that warms up the
// embedding model fails at once instead of waiting on a name lookup.
constexpr std::string_view kHubVariable = "HF_ENDPOINT";
constexpr std::string_view kClosedHub = "http://127.0.0.1:9";

std::vector<std::string> sanitizer_environment() {
  const std::string& folder = report_folder();
  std::vector<std::string> entries;
  for (const std::string_view name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* value = std::getenv(std::string(name).c_str());
    std::string added;
    if (!folder.empty() && name == kReportingOptions) added = "log_path=" + folder + "/report";
    // Beside the address sanitizer, the undefined-behaviour one writes its
    // reports to stderr whatever log_path says; it aborts instead, which
    // `wait_child` and `run_command` see.
    if (kReportingOptions == "ASAN_OPTIONS" && name == "UBSAN_OPTIONS") added = "abort_on_error=1";
    if (!value && added.empty()) continue;
    std::string entry = std::string(name) + "=" + (value ? value : "");
    if (!added.empty()) entry += (value && *value ? ":" : "") + added;
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<std::string> with_child_settings(std::vector<std::string> env) {
  const std::size_t given = env.size();
  std::vector<std::string> defaults = sanitizer_environment();
  defaults.push_back(std::string(kHubVariable) + "=" + std::string(kClosedHub));
  for (std::string& entry : defaults) {
    const std::string name = entry.substr(0, entry.find('=') + 1);
    if (std::none_of(env.begin(), env.begin() + static_cast<std::ptrdiff_t>(given),
                     [&](const std::string& set) { return set.starts_with(name); }))
      env.push_back(std::move(entry));
  }
  return env;
}

pid_t spawn_child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const posix_spawn_file_actions_t* actions) {
  std::vector<std::string> args = argv, entries = with_child_settings(env);
  std::vector<char*> arg_ptrs, env_ptrs;
  for (std::string& a : args) arg_ptrs.push_back(a.data());
  arg_ptrs.push_back(nullptr);
  for (std::string& e : entries) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);
  process::ChildAttributes attributes(process::ChildAttributes::Detach::group);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args.at(0).c_str(), actions, attributes.get(), arg_ptrs.data(), env_ptrs.data());
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << args[0] << ": " << std::strerror(rc);
    return -1;
  }
  watch_child(pid);
  return pid;
}

Result<process::Outcome> run_command(process::Command command) {
  if (command.env)
    command.env = with_child_settings(std::move(*command.env));
  else if (const std::string hub(kHubVariable); !std::getenv(hub.c_str()) && !command.env_overrides.count(hub))
    command.env_overrides[hub] = std::string(kClosedHub);
  pid_t started = -1;
  command.on_start = [&started, then = std::move(command.on_start)](pid_t pid) {
    started = pid;
    watch_child(pid);
    if (then) then(pid);
  };
  auto outcome = process::run(command);
  // Reaped by now, and its group ended if it ran out of time.
  if (started > 1) tell_watcher(started, false);
  expect_no_child_reports(outcome && outcome->signal == SIGABRT);
  return outcome;
}

void watch_child(pid_t pid) {
  if (pid > 1) tell_watcher(pid, true);
}

int wait_child(pid_t pid) {
  if (pid <= 1) return -1;
  // The child is waited for but left unreaped, so its id cannot be taken by
  // another process while the rest of its group is ended.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  ::kill(-pid, SIGKILL);
  tell_watcher(pid, false);
  int status = -1;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  expect_no_child_reports(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
  return status;
}

std::optional<int> wait_child_for(pid_t pid, std::chrono::milliseconds limit) {
  if (pid <= 1) return -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    siginfo_t info{};
    const int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc != 0 && errno != EINTR) return -1;
    if (rc == 0 && info.si_pid == pid) return wait_child(pid);
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int stop_child(pid_t pid, int signal) {
  if (pid <= 1) return -1;
  ::kill(pid, signal);
  return wait_child(pid);
}

}  // namespace wendro::testing
