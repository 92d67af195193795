/*
 * Runs a child program to its end, feeding its input and collecting both outputs from one poll
 * loop on a single thread. The child leads its own process group, so a stop request or a timeout
 * can kill its descendants with it. The loop goes on until all three parent pipe ends are closed
 * or a killed group falls quiet; then the child is reaped. Failure to start comes back as an
 * error, while a timeout, a cancellation or a bad exit is told in the outcome.
 */
#include "wendro/core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace wendro::process {

namespace {

// An end of -1 is closed, so closing twice does nothing, and run's loop takes it as the sign that
// a stream is finished.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() { close_both(); }
  void close_read() { if (read >= 0) ::close(read); read = -1; }
  void close_write() { if (write >= 0) ::close(write); write = -1; }
  void close_both() { close_read(); close_write(); }
  bool open() {
    int fds[2];
    // Without O_CLOEXEC the child would hold the write end of its own input and never see it end;
    // the copies dup2 makes do not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
};

std::vector<std::string> build_environment(const Command& command) {
  std::vector<std::string> env;
  if (command.env) {
    env = *command.env;
  } else {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  for (const auto& [name, value] : command.env_overrides) {
    std::string prefix = name + "=";
    // The "=" in the prefix keeps longer names apart: overriding PATH drops "PATH=/bin" but not
    // "PATHEXT=x". An override without a value only removes.
    std::erase_if(env, [&](const std::string& entry) { return entry.compare(0, prefix.size(), prefix) == 0; });
    if (value) env.push_back(prefix + *value);
  }
  return env;
}

// The pointers lead into `strings`, which must stay alive and unchanged until the spawn; the
// closing null ends the list for exec.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

ChildAttributes::ChildAttributes(Detach detach) {
  posix_spawnattr_init(&attr_);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Ignored signals stay ignored across exec, so the SIGPIPE that run ignores must be set back for
  // the child. The signal mask is inherited likewise, hence the empty one.
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  posix_spawnattr_setsigdefault(&attr_, &defaults);
  posix_spawnattr_setsigmask(&attr_, &no_mask);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (detach == Detach::group) {
    // Group 0 means the child's own pid becomes the group's id, which lets run signal the group as
    // -pid.
    posix_spawnattr_setpgroup(&attr_, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  } else {
    flags |= POSIX_SPAWN_SETSID;
  }
  posix_spawnattr_setflags(&attr_, flags);
}

ChildAttributes::~ChildAttributes() { posix_spawnattr_destroy(&attr_); }

Result<Outcome> run(const Command& command) {
  if (command.argv.empty()) return fail("no program to run");
  // A child that closes its input early must give EPIPE, not end this process.
  static const bool sigpipe_ignored = [] { ::signal(SIGPIPE, SIG_IGN); return true; }();
  (void)sigpipe_ignored;
  Pipe in, out, err;
  if (!in.open() || !out.open() || !err.open()) return fail(errno_text(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (command.stdin_null) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
  }
  posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
  if (command.cwd) posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());

  ChildAttributes attr(ChildAttributes::Detach::group);

  std::vector<std::string> args = command.argv;
  std::vector<std::string> env = build_environment(command);
  auto argv = c_strings(args);
  auto envp = c_strings(env);

  pid_t pid = -1;
  // A bare name is searched for in this process's PATH, not in one set through the command's
  // environment.
  int rc = command.argv[0].find('/') == std::string::npos
               ? ::posix_spawnp(&pid, args[0].c_str(), &actions, attr.get(), argv.data(), envp.data())
               : ::posix_spawn(&pid, args[0].c_str(), &actions, attr.get(), argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(Error(errno_text(rc)).context("Could not start " + command.argv[0]));
  if (command.on_start) command.on_start(pid);

  in.close_read();
  // While this process holds a write end, reading that pipe never reaches its end and the loop
  // could not finish.
  out.close_write();
  err.close_write();
  set_nonblocking(in.write);
  set_nonblocking(out.read);
  set_nonblocking(err.read);

  Outcome outcome;
  size_t written = 0;
  if (command.stdin_null || command.stdin_data.empty()) in.close_write();

  const auto start = std::chrono::steady_clock::now();
  bool killed = false;
  auto kill_group = [&] {
    if (!killed) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      killed = true;
    }
  };

  char buffer[65536];
  while (out.read >= 0 || err.read >= 0 || in.write >= 0) {
    if (!killed && command.stop.stop_requested()) {
      outcome.cancelled = true;
      kill_group();
    }
    // A stop request does not wake poll, so waits are capped at 100 ms: a 250 ms timeout on a
    // silent child waits about 100, 100 and 50.
    int wait_ms = 100;
    if (command.timeout && !killed) {
      auto elapsed = std::chrono::steady_clock::now() - start;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*command.timeout - elapsed).count();
      if (left <= 0) {
        outcome.timed_out = true;
        kill_group();
        left = 0;
      }
      wait_ms = static_cast<int>(std::min<long long>(left, 100));
    }
    pollfd fds[3];
    int n = 0;
    int idx_in = -1, idx_out = -1, idx_err = -1;
    if (in.write >= 0) { idx_in = n; fds[n++] = {in.write, POLLOUT, 0}; }
    if (out.read >= 0) { idx_out = n; fds[n++] = {out.read, POLLIN, 0}; }
    if (err.read >= 0) { idx_err = n; fds[n++] = {err.read, POLLIN, 0}; }
    int ready = ::poll(fds, static_cast<nfds_t>(n), killed ? 50 : wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (killed && ready == 0) {
      // The group is dead; descendants that kept the pipes open are gone too.
      break;
    }
    if (idx_in >= 0 && fds[idx_in].revents) {
      if (fds[idx_in].revents & (POLLERR | POLLHUP)) {
        in.close_write();
      } else {
        // A pipe may take only part: of 100000 bytes the first write may accept 65536, and
        // `written` carries the rest to later rounds.
        ssize_t w = ::write(in.write, command.stdin_data.data() + written, command.stdin_data.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        else if (w < 0 && errno != EAGAIN && errno != EINTR) in.close_write();
        if (written >= command.stdin_data.size()) in.close_write();
      }
    }
    // Reads until the pipe is empty, which needs the nonblocking mode; a hangup also comes here,
    // so the last bytes are kept before the end closes.
    auto drain = [&](int idx, Pipe& pipe, std::string& sink) {
      if (idx < 0 || !fds[idx].revents) return;
      for (;;) {
        ssize_t r = ::read(pipe.read, buffer, sizeof buffer);
        if (r > 0) { sink.append(buffer, static_cast<size_t>(r)); continue; }
        if (r == 0 || (errno != EAGAIN && errno != EINTR)) pipe.close_read();
        break;
      }
    };
    drain(idx_out, out, outcome.out);
    drain(idx_err, err, outcome.err);
  }
  in.close_write();

  int status = 0;
  for (;;) {
    pid_t w = ::waitpid(pid, &status, 0);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
  }
  if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  if (killed) ::kill(-pid, SIGKILL);
  return outcome;
}

}  // namespace wendro::process
