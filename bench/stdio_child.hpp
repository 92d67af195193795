#pragma once
// A `wendro` child process spoken to one JSON-RPC line at a time over its
// standard input and output, and the percentiles of timed exchanges; shared
// by the benchmarks that time round trips through the real binary. A child's
// standard error goes to a file beside its data, not among the figures (a
// start without a key says so there), and is shown when the child fails.
// Also the configuration that names a loopback stub as the main model.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "wendro/core/files.hpp"

namespace bench {

namespace fs = std::filesystem;

// Where the child that keeps its data in `data` writes its standard error;
// the folder is made here, before any fork.
inline fs::path child_stderr_file(const fs::path& data) {
  fs::create_directories(data);
  return data / "bench-child-stderr.txt";
}

// In the child after the fork: standard error to `file`.
inline void send_stderr_to(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0 || ::dup2(fd, 2) < 0) std::_Exit(125);
}

// What the child wrote on standard error, after `heading`.
inline void show_child_stderr(const std::string& heading, const fs::path& file) {
  std::string text;
  if (auto read = wendro::files::read_file(file)) text = std::move(*read);
  std::fprintf(stderr, "%s; its standard error:\n%s", heading.c_str(), text.c_str());
  if (!text.empty() && text.back() != '\n') std::fputc('\n', stderr);
}

// A child that did not end with status 0: what it wrote on standard error.
inline void show_stderr_of_failed(const std::string& what, int status, const fs::path& file) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  const std::string end = WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                                            : "signal " + std::to_string(WTERMSIG(status));
  show_child_stderr(what + " ended with " + end, file);
}

struct StdioChild {
  pid_t pid = -1;
  int in = -1;   // our end of its standard input
  int out = -1;  // our end of its standard output
  std::string buffered;
  std::string what;
  fs::path stderr_file;
  bool stderr_shown = false;

  // Runs `binary args...` in `cwd` (when not empty) with its data and home in `data`.
  StdioChild(const fs::path& binary, const fs::path& data, const std::vector<std::string>& args,
             const fs::path& cwd = {})
      : stderr_file(child_stderr_file(data)) {
    what = "wendro";
    for (const auto& a : args) what += " " + a;
    // A child that ends early fails the next write instead of killing us,
    // and its output's end shows what it said.
    ::signal(SIGPIPE, SIG_IGN);
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) std::abort();
    pid = ::fork();
    if (pid == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      send_stderr_to(stderr_file);
      ::setenv("WENDRO_DATA_DIR", data.c_str(), 1);
      ::setenv("HOME", data.c_str(), 1);
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) std::_Exit(126);
      std::vector<char*> argv{const_cast<char*>(binary.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(binary.c_str(), argv.data());
      std::_Exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in = to_child[1];
    out = from_child[0];
  }
  ~StdioChild() {
    ::close(in);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out);
    if (!stderr_shown) show_stderr_of_failed(what, status, stderr_file);
  }
  StdioChild(const StdioChild&) = delete;
  StdioChild& operator=(const StdioChild&) = delete;

  // Writes one line and reads the next line of its output.
  std::string exchange(const std::string& line) {
    (void)wendro::files::write_all(in, line + "\n");
    return read_line();
  }

  // The next line of its output (empty once it has ended).
  std::string read_line() {
    for (;;) {
      if (auto nl = buffered.find('\n'); nl != std::string::npos) {
        std::string answer = buffered.substr(0, nl);
        buffered.erase(0, nl + 1);
        return answer;
      }
      char chunk[65536];
      ssize_t n = ::read(out, chunk, sizeof chunk);
      if (n <= 0) {
        if (!stderr_shown) show_child_stderr(what + " ended its output", stderr_file);
        stderr_shown = true;
        return {};
      }
      buffered.append(chunk, static_cast<std::size_t>(n));
    }
  }
};

struct Percentiles {
  double p50_ms, p99_ms, mean_ms;
};

inline Percentiles percentiles(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  double sum = 0;
  for (double t : times) sum += t;
  return {times[times.size() / 2], times[times.size() * 99 / 100], sum / static_cast<double>(times.size())};
}

// Writes the default configuration into `data` and names the loopback stub
// (reached through the `local:` provider, LOCAL_API_URL) as the main model.
inline void use_stub_main_model(const fs::path& binary, const fs::path& data) {
  { StdioChild writer(binary, data, {"serve", "--stdio"}); }
  const fs::path path = data / "config" / "config.toml";
  auto config = wendro::files::read_file(path);
  const std::string model = "name = \"stavrin:auto\"";
  const auto at = config ? config->find(model) : std::string::npos;
  if (at == std::string::npos) {
    std::fprintf(stderr, "no main model to replace in %s\n", path.c_str());
    std::exit(1);
  }
  config->replace(at, model.size(), "name = \"local:bench\"");
  (void)wendro::files::write_file_atomic(path, *config);
}

}  // namespace bench
