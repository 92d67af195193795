#pragma once
// The election of the machine's one owner of the shared model, the handle
// it gives, and the client that asks the owner for vectors.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "wendro/core/result.hpp"
#include "wendro/embeddings/protocol.hpp"
#include "wendro/embeddings/service.hpp"

namespace lumolib::embedding {
class Tokenizer;
}

namespace wendro::embeddings {

// The handle to the shared model: the owner's (this process serves the
// model) or a client's (the owner's port and token). Immutable.
class SharedEmbedder {
 public:
  enum class Mode { owner, client };

  static std::shared_ptr<const SharedEmbedder> owner(std::string revision, std::shared_ptr<EmbeddingService> service,
                                                     const lumolib::embedding::Tokenizer& tokenizer);
  static std::shared_ptr<const SharedEmbedder> client(std::string revision, std::uint16_t port, std::string token,
                                                      const lumolib::embedding::Tokenizer& tokenizer);
  ~SharedEmbedder();

  const std::string& revision() const { return revision_; }
  Mode mode() const { return mode_; }
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  // The model's tokenizer with truncation off.
  const lumolib::embedding::Tokenizer& tokenizer() const { return *tokenizer_; }
  // A client handle always; an owner handle while its service runs.
  bool usable() const;
  // Ends an owner's service (nothing for a client).
  void stop_service() const;

 private:
  SharedEmbedder() = default;
  std::string revision_;
  Mode mode_ = Mode::client;
  std::shared_ptr<EmbeddingService> service_;
  std::uint16_t port_ = 0;
  std::string token_;
  std::shared_ptr<lumolib::embedding::Tokenizer> tokenizer_;
};

// `embed-<revision>.json` in the runtime folder.
Result<std::filesystem::path> endpoint_path();

// Under the machine-wide lock: join the owner the endpoint file names, or
// (no file, or its owner gone) become the owner: bind, load the model, start
// the service, write the endpoint file.
Result<std::shared_ptr<const SharedEmbedder>> elect_or_join_owner();

// Writes the endpoint (compact, no newline) to a 0600 temporary file beside
// `path` and renames it over `path`.
Status write_endpoint_file(const std::filesystem::path& path, const EmbeddingEndpoint& endpoint);

enum class RequestKind { cached, transient };

// The owner's vectors for the texts: batches of 256, each on a fresh
// connection within 30 seconds.
Result<std::vector<Vector>> request_service_embeddings(const std::vector<std::string>& texts, std::uint16_t port,
                                                       const std::string& token, RequestKind kind);

}  // namespace wendro::embeddings
