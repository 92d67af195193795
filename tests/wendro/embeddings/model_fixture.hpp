#pragma once
// Puts the generated 384-wide model into a model-hub cache under the pinned
// revision, as a download would have left it, so that loading the built-in
// model needs no network.
#include <filesystem>
#include <fstream>
#include <string>

#include "wendro/memory/embedding_model.hpp"

namespace wendro::testing {

// `cache_home` is what XDG_CACHE_HOME names.
inline void install_model_fixture(const std::filesystem::path& cache_home) {
  namespace fs = std::filesystem;
  const fs::path repo = cache_home / "lumolib" / "huggingface" / "hub" / "models--zanth--sentrel-embed";
  const std::string revision(memory::kEmbeddingModelRevision);
  const fs::path snapshot = repo / "snapshots" / revision;
  fs::create_directories(snapshot);
  fs::copy(SHARED_EMBEDDING_FIXTURE_DIR, snapshot, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  fs::remove(snapshot / "expected.json");
  // Files the model does not have are known missing, so nothing is asked of the hub.
  for (const char* missing : {"onnx/model_quantized.onnx", "onnx/model_int8.onnx", "onnx/model.onnx_data",
                              "1_Pooling/config.json", "model_quantized.onnx", "model.onnx"}) {
    if (fs::exists(snapshot / missing)) continue;
    const fs::path marker = repo / ".no_exist" / revision / missing;
    fs::create_directories(marker.parent_path());
    std::ofstream(marker).flush();
  }
}

}  // namespace wendro::testing
