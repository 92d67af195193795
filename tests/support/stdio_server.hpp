#pragma once
// `wendro serve --stdio` (or another command that speaks over standard input
// and output) as a child with pipes to its standard input and output, for
// tests that write requests while the server runs.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tests/support/harness.hpp"

namespace wendro::testing {

class StdioServer {
 public:
  // Standard error goes to `stderr_file` when one is given, else it is inherited.
  explicit StdioServer(const RunOptions& options, const std::optional<std::filesystem::path>& stderr_file = {},
                       const std::vector<std::string>& args = {"serve", "--stdio"});
  explicit StdioServer(const Sandbox& sandbox) : StdioServer(sandbox.options()) {}
  ~StdioServer();
  StdioServer(const StdioServer&) = delete;
  StdioServer& operator=(const StdioServer&) = delete;

  int in() const { return in_; }
  int out() const { return out_; }
  pid_t pid() const { return pid_; }
  void close_input();
  // Closes the reading end of the child's standard output.
  void close_output();
  // The process's current number of threads, or 0 once it is gone.
  int threads() const;
  // Writes one request line and reads lines until the one answering its id
  // (null when the output ends first).
  nlohmann::json ask(const nlohmann::json& request);
  // Closes the input, reads the output to its end and waits: the exit status.
  int finish();
  int wait();
  // The exit status once the process ends within the limit; none before.
  std::optional<int> wait_for(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = 0;
  int in_ = -1;
  int out_ = -1;
  int status_ = -1;
  std::string buffer_;
};

}  // namespace wendro::testing
