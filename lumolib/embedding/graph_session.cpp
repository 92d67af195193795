/*
 * Opens a graph file as an ONNX Runtime session and runs it on named tensors. Opening makes sure
 * of the shared environment first, then the file, then the threads, and last the session, whose
 * output names are read once and kept. A run wraps the caller's buffers as tensors, asks for each
 * of those outputs and copies the float ones out. Exceptions of the runtime are caught in both and
 * come back as errors.
 */
#include "lumolib/embedding/graph_session.hpp"

#include <onnxruntime_cxx_api.h>

#include "lumolib/embedding/onnx_runtime.hpp"
#include "wendro/core/files.hpp"

namespace lumolib::embedding::ort {

using wendro::fail;
using wendro::Result;

// Members are destroyed in reverse order, so the session goes before the threads its pool runs on.
// Moving threads below session would break that.
struct GraphSession::Impl {
  std::shared_ptr<ParkedThreads> threads;  // outlives the session, whose pool runs on them
  std::unique_ptr<Ort::Session> session;
  // Output names in the graph's order; run relies on a result and its name having the same index.
  std::vector<std::string> outputs;
};

// Defined here because the unique_ptr can only delete Impl where the type is complete.
GraphSession::~GraphSession() = default;

Result<std::unique_ptr<GraphSession>> GraphSession::open(const std::filesystem::path& file,
                                                         const GraphOptions& options) {
  // The environment is made or refused here, so the session below can dereference it.
  if (auto env = shared_onnx_environment(); !env) return tl::unexpected(env.error());
  // The runtime opens the file by name, and an open of a named pipe would
  // wait for a writer: only a regular file is handed to it.
  if (auto opened = wendro::files::open_regular_file(file); !opened)
    return fail(wendro::Error("Failed to read " + file.string()).caused_by(opened.error()));
  // The constructor is private, so make_unique cannot call it.
  std::unique_ptr<GraphSession> out(new GraphSession());
  out->impl_ = std::make_unique<Impl>();
  try {
    Ort::SessionOptions so;
    // The session reads its options when it is created, so the threads have to be set on them
    // before. The handle then goes into Impl to stay alive as long as the session.
    auto parked = run_pool_on_parked_threads(so, options.intra_op_threads);
    if (!parked) return tl::unexpected(std::move(parked.error()));
    out->impl_->threads = std::move(*parked);
    if (options.disable_prepacking) so.AddConfigEntry("session.disable_prepacking", "1");
    // Called inside the try block, so what it throws takes the same way out as a real failure of
    // the runtime.
    throw_injected_open_failure();
    out->impl_->session = std::make_unique<Ort::Session>(*shared_onnx_env(), file.c_str(), so);
    Ort::AllocatorWithDefaultOptions allocator;
    // The runtime's name buffer is freed at the end of the statement; the list keeps a copy of the
    // text.
    for (size_t i = 0; i < out->impl_->session->GetOutputCount(); ++i)
      out->impl_->outputs.emplace_back(out->impl_->session->GetOutputNameAllocated(i, allocator).get());
  } catch (const std::exception& e) {
    return tl::unexpected(graph_open_failure(e, "onnxruntime: "));
  }
  return out;
}

Result<std::vector<GraphOutput>> GraphSession::run(const std::vector<GraphInput>& inputs) const {
  try {
    auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // The tensors borrow the buffers and shapes of the inputs without copying, so the inputs must
    // stay unchanged until Run returns. CreateTensor takes a pointer to non-const data, hence the
    // casts.
    std::vector<Ort::Value> values;
    std::vector<const char*> names;
    for (const auto& input : inputs) {
      if (input.is_float)
        values.push_back(Ort::Value::CreateTensor<float>(memory, const_cast<float*>(input.floats.data()),
                                                         input.floats.size(), input.shape.data(), input.shape.size()));
      else
        values.push_back(Ort::Value::CreateTensor<int64_t>(memory, const_cast<int64_t*>(input.ints.data()),
                                                           input.ints.size(), input.shape.data(), input.shape.size()));
      names.push_back(input.name.c_str());
    }
    std::vector<const char*> output_names;
    for (const auto& name : impl_->outputs) output_names.push_back(name.c_str());
    auto results = impl_->session->Run(Ort::RunOptions{nullptr}, names.data(), values.data(), values.size(),
                                       output_names.data(), output_names.size());
    std::vector<GraphOutput> out;
    for (size_t i = 0; i < results.size(); ++i) {
      GraphOutput o;
      o.name = impl_->outputs[i];
      auto info = results[i].GetTensorTypeAndShapeInfo();
      // An output of another element type still gets its entry, with a name and no values, so the
      // result keeps the graph's order and length.
      if (info.GetElementType() == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        const float* data = results[i].GetTensorData<float>();
        o.values.assign(data, data + info.GetElementCount());
      }
      out.push_back(std::move(o));
    }
    return out;
  } catch (const std::exception& e) {
    return fail(std::string("onnxruntime: ") + e.what());
  }
}

}  // namespace lumolib::embedding::ort
