#include "tests/support/mount_namespace.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/support/harness.hpp"
#include "wendro/core/files.hpp"

namespace wendro::testing {

namespace {

std::optional<std::string> enter_mount_namespace(bool user) {
  if (user || ::unshare(CLONE_NEWNS) != 0) {
    const std::string uid = std::to_string(::getuid()), gid = std::to_string(::getgid());
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
      return std::string("the kernel makes no mount namespace here: ") + std::strerror(errno);
    write_text("/proc/self/setgroups", "deny");
    write_text("/proc/self/uid_map", "0 " + uid + " 1");
    write_text("/proc/self/gid_map", "0 " + gid + " 1");
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("the mounts cannot be made private: ") + std::strerror(errno);
  return std::nullopt;
}

}  // namespace

ChildRun in_mount_namespace(const std::function<std::optional<std::string>(std::vector<std::string>&)>& body,
                            bool user) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {std::string("no pipe: ") + std::strerror(errno), {}};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::vector<std::string> lines;
    std::optional<std::string> refused = enter_mount_namespace(user);
    if (!refused) refused = body(lines);
    std::string out = refused ? "\x01" + *refused : std::string();
    for (const std::string& line : lines) out += line + '\0';
    (void)files::write_all(pipe_fds[1], out);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string got;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;)
    if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
    else if (errno != EINTR) break;
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ChildRun run;
  if (got.starts_with('\x01')) {
    run.refused = got.substr(1);
    return run;
  }
  for (std::size_t at = 0, end; (end = got.find('\0', at)) != std::string::npos; at = end + 1)
    run.lines.push_back(got.substr(at, end - at));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ADD_FAILURE() << "the child ended with status " << status;
  return run;
}

std::optional<std::string> mount_or_why(const std::string& type, const std::string& source, const std::string& point,
                                        const std::string& options, unsigned long flags) {
  if (::mount(source.c_str(), point.c_str(), type.empty() ? nullptr : type.c_str(), flags,
              options.empty() ? nullptr : options.c_str()) == 0)
    return std::nullopt;
  return "the kernel mounts no " + (type.empty() ? std::string("bind") : type) + " " + options + " at " + point +
         " here: " + std::strerror(errno);
}

}  // namespace wendro::testing
