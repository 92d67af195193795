#pragma once
// The built-in model in this process: loaded once (only by the owner of the
// shared model) through the ONNX provider, at the pinned revision.
#include <memory>
#include <string>
#include <vector>

#include "wendro/core/result.hpp"
#include "wendro/embeddings/protocol.hpp"

namespace lumolib::embedding {
class EmbeddingProvider;
class Tokenizer;
}  // namespace lumolib::embedding

namespace wendro::embeddings {

struct LocalModel {
  std::shared_ptr<const lumolib::embedding::EmbeddingProvider> provider;
  std::string revision;
  std::shared_ptr<const lumolib::embedding::Tokenizer> tokenizer;
};

// `zanth/sentrel-embed@<pinned revision>`.
std::string model_reference();

// The process's model, loaded at the first call; a failed load is tried
// again by the next call. "embedding model loaded revision {}, this build
// pins {}" when the provider reports another revision.
Result<std::shared_ptr<const LocalModel>> load_local_model();

// The model's vectors for the texts, unchecked.
Result<std::vector<Vector>> embed_in_process(const std::vector<std::string>& texts);

}  // namespace wendro::embeddings
