/*
 * The child enters its namespace, runs the body and packs the outcome into one string, which the
 * parent unpacks into a ChildRun. A refusal, from the namespace setup or from the body, travels in
 * the same string as the lines, so packing and unpacking must agree on its layout.
 */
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
    // Read before unshare: inside a new user namespace without a map, getuid gives the overflow
    // id.
    const std::string uid = std::to_string(::getuid()), gid = std::to_string(::getgid());
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
      return std::string("the kernel makes no mount namespace here: ") + std::strerror(errno);
    // The kernel takes an unprivileged gid_map only after setgroups is denied. A map of "0 1000 1"
    // makes outside id 1000 root inside, and maps no other id.
    write_text("/proc/self/setgroups", "deny");
    write_text("/proc/self/uid_map", "0 " + uid + " 1");
    write_text("/proc/self/gid_map", "0 " + gid + " 1");
  }
  // Without this, mounts made under a shared root could propagate out to the parent's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("the mounts cannot be made private: ") + std::strerror(errno);
  return std::nullopt;
}

}  // namespace

ChildRun in_mount_namespace(const std::function<std::optional<std::string>(std::vector<std::string>&)>& body,
                            bool user) {
  const ChildSaid child = said_in_child([&] {
    std::vector<std::string> lines;
    std::optional<std::string> refused = enter_mount_namespace(user);
    if (!refused) refused = body(lines);
    // A leading \x01 marks a refusal. Each line ends in a NUL, so "a" and "" travel as a, NUL,
    // NUL, and the empty line survives.
    std::string out = refused ? "\x01" + *refused : std::string();
    for (const std::string& line : lines) out += line + '\0';
    return out;
  });
  const std::string& got = child.said;
  ChildRun run;
  if (got.starts_with('\x01')) {
    run.refused = got.substr(1);
    return run;
  }
  for (std::size_t at = 0, end; (end = got.find('\0', at)) != std::string::npos; at = end + 1)
    run.lines.push_back(got.substr(at, end - at));
  if (!child.ended_well()) ADD_FAILURE() << "the child ended with status " << child.status;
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
