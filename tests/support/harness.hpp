#pragma once
// Test harness: private temp folders and runs of the real wendro binary.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wendro::testing {

namespace fs = std::filesystem;

// A fresh folder under the system temp folder, removed with its content when
// the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& child) const { return path_ / child; }

 private:
  fs::path path_;
};

// Writes a file, creating its folders.
void write_text(const fs::path& path, const std::string& text);
std::string read_text(const fs::path& path);

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
  bool timed_out = false;
};

// Options for running the real binary. The environment starts from a clean
// base: PATH, a HOME inside `home` (when given), WENDRO_DATA_DIR and
// SENTREL_DATA_DIR as given; nothing from the test process leaks in except
// PATH and the sanitizer settings. The time limit is scaled (see `scaled`).
struct RunOptions {
  std::map<std::string, std::string> env;
  std::string stdin_data;
  std::optional<fs::path> cwd;
  std::chrono::milliseconds timeout{20000};
  bool inherit_env = false;  // start from the test process's environment instead
  // A command that starts the program, its path and arguments following the
  // launcher's own (a namespace's wrapper, its program's absolute path
  // first); empty: the program is started itself.
  std::vector<std::string> launcher;
};

// Sets (a value) or removes (nullopt) environment variables of the test
// process for one scope and puts the old values back when it ends.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> changes);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Sanitized builds run several times slower than the normal one, so a limit
// on real time that a test sets for the normal build is multiplied by this
// factor there (1 in the normal build; each sanitizer preset sets its own).
int time_scale();
template <typename Rep, typename Period>
std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> limit) {
  return limit * time_scale();
}

// A sanitized build's program holds more memory for the same work than the
// normal one: AddressSanitizer keeps a shadow of its memory, red zones
// around each block and a quarantine of freed blocks (a quarter of a
// gigabyte), ThreadSanitizer a shadow several times the memory it watches.
// A bound on the program's resident memory that a test sets for the normal
// build is multiplied by this factor there (1 in the normal build).
std::size_t memory_scale();

// What `body` returns, run in a forked child that then exits 0, and the
// child's wait status.
struct ChildSaid {
  std::string said;
  int status = 0;
  bool ended_well() const;
};
ChildSaid said_in_child(const std::function<std::string()>& body);

// What `body` says, run in a child process whose address space may grow by
// `room` bytes past what it holds when it starts (RLIMIT_AS, as `ulimit -v`
// sets it; no limit for 0), or why the child ended otherwise.
std::string said_in_child_with_address_room(std::uint64_t room, const std::function<std::string()>& body);

// Path of the wendro binary under test (WENDRO_BINARY, set by CTest; else
// the program of the test's own build tree).
fs::path wendro_binary();

// The program of that name in an absolute entry of PATH, if any.
std::optional<fs::path> program_on_path(const std::string& name);

RunResult run_wendro(const std::vector<std::string>& args, const RunOptions& options = {});

// A run's standard error without the line a supervisor's start gives when a
// model has no key: a sandbox sets none, and a test of something else reads
// what is left.
std::string without_missing_key_line(const std::string& err);

// What a run's standard error said of `cause` once per burst: its lines
// that begin with it; how many more the last of them counted ("… (N more
// like it in S s)"; 0 when it counted none); and how many times the cause
// came in all, over any number of bursts: each line that says it once (the
// first of a burst) and each count.
struct SaidPerBurst {
  std::vector<std::string> lines;
  int more = 0;
  int total = 0;
};
SaidPerBurst said_per_burst(const std::string& err, const std::string& cause);

// An isolated environment for a run: HOME, WENDRO_DATA_DIR and SENTREL_DATA_DIR
// inside one temp folder.
struct Sandbox {
  TempDir root;
  fs::path home() const { return root / "home"; }
  fs::path data() const { return root / "data"; }
  fs::path sibling_data() const { return root / "sibling"; }
  RunOptions options() const;
  RunResult run(const std::vector<std::string>& args, const std::string& stdin_data = {}) const;
};

// One `serve --stdio` run over the request lines (the handshake among them):
// the `result` of the answer whose id is `id` (null for an error answer), and
// the run's standard error. A missing answer or a failing run fails the test.
struct ServedAnswer {
  std::string result;  // the result as JSON text; "null" when none
  std::string err;
};
ServedAnswer serve_and_answer(const Sandbox& sandbox, const std::string& lines, int id);

// The line of a JSON-RPC output that answers request `id`; none when no line
// does (lines that are not JSON objects are passed over).
std::optional<std::string> rpc_response_line(const std::string& out, int id);

// Writes the default configuration file when there is none, then sets the
// `enabled` key of its `[table]` (written right under the table's header).
void set_config_switch(const Sandbox& sandbox, const std::string& table, bool enabled);

// Replaces the first `from` in the sandbox's configuration file (written by
// a first run); a failure when it is not there.
void replace_in_config(const Sandbox& sandbox, const std::string& from, const std::string& to);

// What a user does to a data folder while wendro runs: moves `opened` to
// `elsewhere`, or, when `link` (the path the process was given) names it,
// points `link` at `elsewhere`, a new empty folder. Where `opened` is then.
fs::path move_or_repoint(const fs::path& opened, const fs::path& link, bool repoint, const fs::path& elsewhere);

// Git fixtures: a repository at `repo` (created with its folders) with one
// empty commit by each e-mail address in order, and one more such commit. A
// git failure fails the calling test.
void make_git_repository(const fs::path& repo, const std::vector<std::string>& emails);
void git_commit_as(const fs::path& repo, const std::string& email);
// Runs `git -C repo args…` (stdin /dev/null); a failure fails the calling test.
void git_in(const fs::path& repo, const std::vector<std::string>& args);

// A TCP port on 127.0.0.1 that was free a moment ago (bound, then closed),
// picked at random below the range the kernel uses for outgoing connections.
std::uint16_t free_port();

// A listening socket on 127.0.0.1 at a port the kernel picks, with a queue
// of `backlog` connections (`flags` as `socket` takes them, e.g.
// SOCK_NONBLOCK); its port in `port`. A failure fails the calling test.
int listen_on_loopback(int backlog, std::uint16_t& port, int flags = 0);

// A port on 127.0.0.1 that refuses every connection while this lives: bound
// and never listened on, so no other process of the suite can take it.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace wendro::testing
