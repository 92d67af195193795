/*
 * Runs the program under test in surroundings of its own and gives back what it said.
 * `Sandbox::options` points its folders into one temp folder, `run_wendro` turns those options
 * into a command and its outcome into a `RunResult`, and helpers such as `serve_and_answer` and
 * `set_config_switch` build on `Sandbox::run`. The rest prepares files, environment variables, git
 * repositories and ports, or runs a function in a forked child. Some helpers throw on failure,
 * others use gtest's ASSERT, which leaves just the helper: the calling test goes on after it.
 */
#include <gtest/gtest.h>

#include "tests/support/harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "tests/support/children.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/process.hpp"

namespace wendro::testing {

TempDir::TempDir() {
  std::string templ = (fs::temp_directory_path() / "wendro-test-XXXXXX").string();
  // `mkdtemp` writes the chosen name over the X's in place, hence the writable string, which is
  // then the real path.
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = fs::path(templ);
}

TempDir::~TempDir() {
  // The overload with an error code is used because a destructor must not throw; a folder that
  // cannot be removed is left behind.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void write_text(const fs::path& path, const std::string& text) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // A failed open leaves the stream in a failed state, so this check after the write reports it as
  // well.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  // Copies until the end of the file rather than by its size, which suits /proc files, whose
  // reported size is 0. An empty file gives an empty string.
  ss << in.rdbuf();
  return ss.str();
}

ScopedEnv::ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> changes) {
  for (const auto& [name, value] : changes) set(name, value);
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  // Saves a value the first time a name is changed and not again: with A=1, setting 2 and then 3
  // still puts 1 back at the end.
  if (!saved_.count(name)) {
    const char* old = std::getenv(name.c_str());
    // Copied into a string, since a later `setenv` may invalidate the pointer `getenv` gave.
    // Nullopt remembers that the variable was not set.
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
}

int time_scale() { return WENDRO_TEST_TIME_SCALE; }

// The -1 that stands for a failed pipe or fork does not pass for a normal exit, so such a run has
// not ended well.
bool ChildSaid::ended_well() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// The child sends its text through a pipe. The parent must close its own write end before reading,
// or the end of the data would never come, and must read before it waits: a child with more to say
// than the pipe holds blocks until someone reads. `_exit` skips the exit handlers and stdio
// buffers copied from the test process.
ChildSaid said_in_child(const std::function<std::string()>& body) {
  ChildSaid run;
  int out[2];
  if (::pipe(out) != 0) return {"", -1};
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return {"", -1};
  }
  if (child == 0) {
    ::close(out[0]);
    (void)files::write_all(out[1], body());
    ::_exit(0);
  }
  ::close(out[1]);
  char buffer[4096];
  // A read of 0 means the child's end is closed. An interrupted read is tried again; any other
  // error ends the loop with what has come so far.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;)
    if (n > 0) run.said.append(buffer, static_cast<std::size_t>(n));
    else if (errno != EINTR) break;
  ::close(out[0]);
  ::waitpid(child, &run.status, 0);
  return run;
}

std::string said_in_child_with_address_room(std::uint64_t room, const std::function<std::string()>& body) {
  const ChildSaid run = said_in_child([&] {
    const std::string status = read_text("/proc/self/status");
    // Measured in the child, whose size the limit is added to. The line gives kB: "VmSize: 20480
    // kB" is read from just past the colon as 20480, and the shift by 10 makes it 20971520 bytes.
    const std::uint64_t held = std::stoull(status.substr(status.find("VmSize:") + 7)) << 10;
    const struct rlimit limit{held + room, held + room};
    // The condition is the whole `||`: with room 0 `setrlimit` is not called and `body` runs
    // unlimited. If the limit cannot be set, `body` does not run and "no limit" is returned. The
    // limit dies with the child.
    return room == 0 || ::setrlimit(RLIMIT_AS, &limit) == 0 ? body() : std::string("no limit");
  });
  if (!run.ended_well()) return "the child ended with status " + std::to_string(run.status);
  return run.said;
}

// Chosen when the harness is compiled, so it fits the program only if both are built with the same
// sanitizer.
std::size_t memory_scale() {
#if defined(__SANITIZE_ADDRESS__)
  return 2;
#elif defined(__SANITIZE_THREAD__)
  return 8;
#else
  return 1;
#endif
}

fs::path wendro_binary() {
  // An empty WENDRO_BINARY counts as unset.
  if (const char* p = std::getenv("WENDRO_BINARY"); p && *p) return p;
  return WENDRO_TREE_BINARY;
}

std::optional<fs::path> program_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream entries(path ? path : "");
  for (std::string entry; std::getline(entries, entry, ':');) {
    // An empty entry stands for the current folder, so it is skipped along with relative ones: the
    // result must not depend on where the test runs.
    if (entry.empty() || entry.front() != '/') continue;
    const fs::path candidate = fs::path(entry) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

RunResult run_wendro(const std::vector<std::string>& args, const RunOptions& options) {
  process::Command command;
  // The launcher comes first, then the binary, then its arguments; with an empty launcher the
  // binary itself is the command.
  command.argv = options.launcher;
  command.argv.push_back(wendro_binary().string());
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  // Unless the environment is inherited, PATH is the one variable copied here; `options.env` is
  // handed over separately as overrides.
  if (!options.inherit_env) {
    std::vector<std::string> env;
    if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    command.env = env;
  }
  for (const auto& [k, v] : options.env) command.env_overrides[k] = v;
  command.stdin_data = options.stdin_data;
  command.cwd = options.cwd;
  command.timeout = scaled(options.timeout);
  auto outcome = run_command(command);
  // Throws when there is no outcome at all; a failing exit status or a timeout is returned for the
  // test to judge.
  if (!outcome) throw std::runtime_error(outcome.error().to_string());
  RunResult r;
  // Death by a signal is told as shells do: signal 9 gives 137.
  r.status = outcome->signal ? 128 + outcome->signal : outcome->exit_code;
  r.out = std::move(outcome->out);
  r.err = std::move(outcome->err);
  r.timed_out = outcome->timed_out;
  return r;
}

// For the cause "x: slow", the lines "x: slow" and "x: slow (4 more like it in 10 s)" give two
// lines, `more` 4 and `total` 5.
SaidPerBurst said_per_burst(const std::string& err, const std::string& cause) {
  SaidPerBurst said;
  std::istringstream in(err);
  // A count: the cause, then " (N more like it in S s)".
  auto counted = [&](const std::string& line) {
    // The line must begin with `cause`, which the loop checks before it calls this; `substr` would
    // throw on a shorter line.
    const std::string_view rest = std::string_view(line).substr(cause.size());
    if (!rest.starts_with(" (") || rest.find(" more like it in ") == std::string_view::npos) return 0;
    // Skips the cause and the two characters " (" to reach the digits; `atoi` stops at the space
    // after them.
    return std::atoi(line.c_str() + cause.size() + 2);
  };
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(cause)) continue;
    const int count = counted(line);
    said.total += count > 0 ? count : 1;
    // Overwritten by every matching line, so a last line without a count sets it back to 0.
    said.more = count;
    said.lines.push_back(std::move(line));
  }
  return said;
}

std::string without_missing_key_line(const std::string& err) {
  std::string out;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    // The end includes the newline, so kept lines are copied byte for byte, and a last line
    // without a newline stays without one.
    end = end == std::string::npos ? err.size() : end + 1;
    const std::string_view line(err.data() + start, end - start);
    // Both the beginning and the later phrase must match, so other messages about the same models
    // are kept.
    const bool key_line = (line.starts_with("wendro: the main ") || line.starts_with("wendro: the decision model ")) &&
                          line.find(" no key, so each check that needs a model lets the agent go on: ") !=
                              std::string_view::npos;
    if (!key_line) out.append(line);
    start = end;
  }
  return out;
}

RunOptions Sandbox::options() const {
  RunOptions o;
  o.env["HOME"] = home().string();
  o.env["WENDRO_DATA_DIR"] = data().string();
  o.env["SENTREL_DATA_DIR"] = sibling_data().string();
  o.env["XDG_RUNTIME_DIR"] = (root / "run").string();
  o.env["XDG_CACHE_HOME"] = (root / "cache").string();
  o.env["XDG_CONFIG_HOME"] = (root / "xdg-config").string();
  o.env["XDG_DATA_HOME"] = (root / "xdg-data").string();
  // Just these two folders are made in advance; the other variables name paths that may not exist
  // yet.
  fs::create_directories(home());
  fs::create_directories(root / "run");
  return o;
}

RunResult Sandbox::run(const std::vector<std::string>& args, const std::string& stdin_data) const {
  RunOptions o = options();
  o.stdin_data = stdin_data;
  return run_wendro(args, o);
}

namespace {
void run_git_fixture(const fs::path& repo, std::vector<std::string> args) {
  process::Command command;
  command.argv = {"git", "-C", repo.string()};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  // With no standard input, git cannot hold the test by waiting for an answer.
  command.stdin_null = true;
  auto ran = run_command(command);
  ASSERT_TRUE(ran && ran->success()) << (ran ? ran->err : ran.error().to_string());
}
}  // namespace

void git_commit_as(const fs::path& repo, const std::string& email) {
  // The identity is given on the command line, so the commit needs no git configuration from the
  // machine. `--allow-empty` lets it succeed with no files.
  run_git_fixture(repo, {"-c", "user.name=dev", "-c", "user.email=" + email, "commit", "-q", "--allow-empty", "-m", "w"});
}

void git_in(const fs::path& repo, const std::vector<std::string>& args) { run_git_fixture(repo, args); }

fs::path move_or_repoint(const fs::path& opened, const fs::path& link, bool repoint, const fs::path& elsewhere) {
  if (!repoint) {
    // A rename does not copy, so both paths must be on the same filesystem.
    fs::rename(opened, elsewhere);
    return elsewhere;
  }
  // Removes the link itself and not the folder it names, so `opened` stays in place. It must go
  // first, as a symlink cannot be created over an existing path.
  fs::remove(link);
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, link);
  return opened;
}

void make_git_repository(const fs::path& repo, const std::vector<std::string>& emails) {
  fs::create_directories(repo);
  run_git_fixture(repo, {"init", "-q"});
  for (const std::string& email : emails) git_commit_as(repo, email);
}

ServedAnswer serve_and_answer(const Sandbox& sandbox, const std::string& lines, int id) {
  const RunResult run = sandbox.run({"serve", "--stdio"}, lines);
  EXPECT_EQ(run.status, 0) << run.err;
  // An error answer has no `result` member, so the default null is dumped as "null".
  if (auto line = rpc_response_line(run.out, id))
    return {nlohmann::json::parse(*line).value("result", nlohmann::json()).dump(), run.err};
  ADD_FAILURE() << "no answer to request " << id << " in " << run.out << run.err;
  return {"null", run.err};
}

std::optional<std::string> rpc_response_line(const std::string& out, int id) {
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // With exceptions off, a line that is not JSON gives a discarded value, which is no object.
    // The id is compared as JSON, so "1" as a string does not match 1.
    const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_object() && parsed.value("id", nlohmann::json()) == id) return line;
  }
  return std::nullopt;
}

void set_config_switch(const Sandbox& sandbox, const std::string& table, bool enabled) {
  const fs::path path = sandbox.data() / "config" / "config.toml";
  if (!fs::exists(path)) {
    ASSERT_EQ(sandbox.run({"config"}).status, 0);
  }
  std::string config = read_text(path);
  // The match is exact, spaces included, and `enabled` must be the first key under the header.
  const std::string header = "[" + table + "]\nenabled = ";
  const auto at = config.find(header);
  ASSERT_NE(at, std::string::npos) << table;
  // Everything up to the newline is replaced, a trailing comment too; the newline itself stays.
  // Without one, `replace` stops at the end of the text.
  const auto end = config.find('\n', at + header.size());
  config.replace(at, end - at, header + (enabled ? "true" : "false"));
  write_text(path, config);
}

void replace_in_config(const Sandbox& sandbox, const std::string& from, const std::string& to) {
  const fs::path path = sandbox.data() / "config" / "config.toml";
  std::string config = read_text(path);
  const auto at = config.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  config.replace(at, from.size(), to);
  write_text(path, config);
}

// The caller owns the returned descriptor and must close it. Close-on-exec keeps a program started
// meanwhile from inheriting the socket and holding the port.
int listen_on_loopback(int backlog, std::uint16_t& port, int flags) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), size), 0);
  EXPECT_EQ(::listen(fd, backlog), 0);
  // The address was bound with port 0, so the port the kernel picked has to be read back, in
  // network byte order.
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size), 0);
  port = ntohs(at.sin_port);
  return fd;
}

RefusingPort::RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&at), size), 0);
  EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size), 0);
  port_ = ntohs(at.sin_port);
}

// From here on the port is free again, and another process may listen on it.
RefusingPort::~RefusingPort() { ::close(fd_); }

std::uint16_t free_port() {
  // Below the range the kernel hands out for outgoing connections and for
  // port 0: a port from it, once closed, may become the local end of a
  // connection (a test's own connect can even reach itself there) or another
  // process's port 0 before the program under test binds it. A random one,
  // so that test processes running at once rarely pick the same.
  unsigned low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  // Gives the port that was bound, or 0 when the bind failed. Asked for port 0, it gives the one
  // the kernel picked.
  auto bindable = [](std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ok ? ntohs(addr.sin_port) : std::uint16_t{0};
  };
  // Leaves at least 2000 ports to pick from; with `low` at 32768 they are 10000 to 32767.
  if (low > 12000) {
    // The generator is shared by all calls in the process, so threads must take turns drawing from
    // it; the bind is tried outside the lock.
    static std::mutex mutex;
    static std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<unsigned> ports(10000, low - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::uint16_t port;
      {
        std::lock_guard hold(mutex);
        port = static_cast<std::uint16_t>(ports(pick));
      }
      if (bindable(port)) return port;
    }
  }
  // Reached when the range is too small or 100 picks were all taken: the kernel chooses then, and
  // the result is 0 if even that bind fails.
  return bindable(0);
}

}  // namespace wendro::testing
