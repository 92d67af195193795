#pragma once
// Runs a body in a child process with a mount namespace of its own (made as
// root, else as root of a user namespace of its own), its mounts private to
// it: what the body reports back, or why the kernel refused the namespace
// or one of the body's mounts.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace wendro::testing {

struct ChildRun {
  std::optional<std::string> refused;
  std::vector<std::string> lines;
};

// The body fills the lines it reports, and gives why the kernel refused it
// what it needs, or nothing. `user`: in a user namespace of its own even
// where the process could do without, as an unprivileged one mounts.
ChildRun in_mount_namespace(const std::function<std::optional<std::string>(std::vector<std::string>&)>& body,
                            bool user = false);

// Mounts a file system in the child: why the kernel refused it, or nothing.
std::optional<std::string> mount_or_why(const std::string& type, const std::string& source, const std::string& point,
                                        const std::string& options = {}, unsigned long flags = 0);

}  // namespace wendro::testing
