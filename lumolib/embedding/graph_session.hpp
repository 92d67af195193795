#pragma once
// An ONNX Runtime session opened from a graph file, with named float and
// 64-bit integer inputs of any shape: the turn scorer's two graphs. CPU
// execution provider only.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "wendro/core/result.hpp"

namespace lumolib::embedding::ort {

struct GraphInput {
  std::string name;
  std::vector<std::int64_t> shape;
  std::vector<float> floats;        // when is_float
  std::vector<std::int64_t> ints;   // otherwise
  bool is_float = true;
};

struct GraphOutput {
  std::string name;
  std::vector<float> values;  // empty for an output that is not float
};

struct GraphOptions {
  int intra_op_threads = 4;
  bool disable_prepacking = true;
};

class GraphSession {
 public:
  // Errors: "onnxruntime: <message>", or the memory or system resource
  // it ran out of; marked as ort::graph_open_failure marks them.
  static wendro::Result<std::unique_ptr<GraphSession>> open(const std::filesystem::path& file,
                                                            const GraphOptions& options = {});
  ~GraphSession();
  GraphSession(const GraphSession&) = delete;
  GraphSession& operator=(const GraphSession&) = delete;

  // Runs the graph; every output, in the graph's order. Not thread-safe by
  // contract of the caller (one run at a time).
  wendro::Result<std::vector<GraphOutput>> run(const std::vector<GraphInput>& inputs) const;

 private:
  GraphSession() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumolib::embedding::ort
