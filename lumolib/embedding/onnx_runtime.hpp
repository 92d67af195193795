#pragma once
// A thin layer over ONNX Runtime's C++ API: the process-wide environment and
// sessions created from graph bytes held in memory. Only this pair of files
// sees ONNX Runtime's headers.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wendro/core/result.hpp"

namespace Ort {
struct Env;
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
