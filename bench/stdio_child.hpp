#pragma once
// A `wendro` child process spoken to one JSON-RPC line at a time over its
// standard input and output, and the percentiles of timed exchanges; shared
// by the benchmarks that time round trips through the real binary.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "wendro/core/files.hpp"

namespace bench {

namespace fs = std::filesystem;

struct StdioChild {
  pid_t pid = -1;
  int in = -1;   // our end of its standard input
  int out = -1;  // our end of its standard output
  std::string buffered;

  // Runs `binary args...` in `cwd` (when not empty) with its data and home in `data`.
  StdioChild(const fs::path& binary, const fs::path& data, const std::vector<std::string>& args,
             const fs::path& cwd = {}) {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) std::abort();
    pid = ::fork();
    if (pid == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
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
      if (n <= 0) return {};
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

}  // namespace bench
