#pragma once
// A thin layer over ONNX Runtime's C++ API: the process-wide environment and
// sessions created from graph bytes held in memory. Only this pair of files
// sees ONNX Runtime's headers.
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wendro/core/result.hpp"

namespace Ort {
struct Env;
struct SessionOptions;
}

namespace lumolib::embedding::ort {

// A float tensor as a session returned it.
struct FloatTensor {
  bool is_float = true;  // false: an output of another element type (no values)
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};

// One 64-bit integer input of shape [rows, columns].
struct IntInput {
  std::string name;
  std::int64_t rows = 0;
  std::int64_t columns = 0;
  std::vector<std::int64_t> values;
};

// External data handed to the runtime in memory, under the file name the
// graph's external-data references use.
struct ExternalData {
  std::string name;
  std::string bytes;
};

// Tells ONNX Runtime to keep to the process: its official builds collect
// usage events, keep a device id and an event store under the user's cache
// folder and send them away, unless ORT_DISABLE_TELEMETRY is set when the
// first environment is made. A value the user set is kept. It changes the
// environment, so it is called at the start, before any other thread.
void keep_runtime_to_the_process();

// Creates the process-wide environment named "lumolib" on first use; the
// outcome of that first creation holds for the life of the process.
wendro::Status shared_onnx_environment();
// The environment itself once shared_onnx_environment() succeeded, else null.
Ort::Env* shared_onnx_env();

// Whether the runtime's failure to open a graph, with its status code (an
// OrtErrorCode) and message, lays it to the graph's file: not a model (no
// protobuf, no graph in it, a file cut short) or a graph the runtime finds
// invalid. A status that can also come of the machine or the runtime itself
// (out of memory, a thread that could not start, the runtime's own
// failure, a failure it reports only as such) does not: the rule keeps a
// file whenever it cannot tell.
bool graph_file_at_fault(int code, std::string_view message);

// The error of a failure to open a graph, from what the runtime threw:
// `prefix` and its message; marked as not the file's fault (NotTheFilesFault)
// unless graph_file_at_fault says it is.
wendro::Error graph_open_failure(const std::exception& e, std::string_view prefix);

// The threads a session's pool runs on, started before the session is made
// and parked until the runtime hands each one its work. The runtime's pool
// waits for ever on the threads it started when one of them cannot start
// (too little address space, a limit on processes): with its threads made
// beforehand, a load that cannot have them ends with an error instead. The
// parked threads must outlive the session that uses them.
class ParkedThreads;
// Makes the session that `options` build run its pool of `threads` (the
// calling thread among them) on threads parked for it, which it returns;
// the error (marked as no file's fault) says which could not start.
wendro::Result<std::shared_ptr<ParkedThreads>> run_pool_on_parked_threads(Ort::SessionOptions& options, int threads);
// For tests: while set, a thread parked for a session does not start past
// the first `started` ones, as where the machine gives no more.
void fail_thread_starts_for_tests(std::optional<int> started);

// For tests: while set, every open of a graph fails as the runtime fails
// with this status (its code and message).
void fail_graph_opens_for_tests(std::optional<std::pair<int, std::string>> status);
// Throws the status set by fail_graph_opens_for_tests, if any.
void throw_injected_open_failure();

class Session {
 public:
  // Optimisation level 3, intra-operator threads = logical processors,
  // automatic execution-provider selection preferring the CPU.
  static wendro::Result<std::unique_ptr<Session>> create(std::string graph, std::optional<ExternalData> external);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::vector<std::string>& input_names() const { return inputs_; }
  const std::vector<std::string>& output_names() const { return outputs_; }

  // Runs the graph on the inputs and returns every output, in output_names order.
  wendro::Result<std::vector<FloatTensor>> run(const std::vector<IntInput>& inputs) const;

 private:
  Session() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<std::string> inputs_;
  std::vector<std::string> outputs_;
};

}  // namespace lumolib::embedding::ort
