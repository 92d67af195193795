#pragma once
// The remote embedding vendors: the OpenAI-compatible family (OpenAI,
// OpenRouter, Jina, a local server), the stavrin gateway, Google and Voyage.
// Each provider keeps only its model and dimension (and the options below);
// keys and the address variables are read from the environment on every call,
// and every request goes through `send_embedding_request`.
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lumolib/embedding/provider.hpp"
#include "lumolib/embedding/remote_request.hpp"

namespace lumolib::embedding {

inline constexpr std::string_view kOpenAiEmbeddingBase = "https://api.openai.com";
inline constexpr std::string_view kOpenRouterEmbeddingBase = "https://openrouter.ai";
inline constexpr std::string_view kJinaEmbeddingBase = "https://api.jina.ai";
inline constexpr std::string_view kLocalEmbeddingBase = "http://127.0.0.1:11434";
inline constexpr std::string_view kGoogleEmbeddingBase = "https://generativelanguage.googleapis.com";
inline constexpr std::string_view kVoyageEmbeddingBase = "https://api.voyageai.com";

// What a remote provider is built with besides its model.
struct RemoteOptions {
  // The vendor's base address (scheme, host, port); none: the vendor's own.
  // For the local server and the gateway it stands where LOCAL_EMBED_API_URL
  // and STAVRIN_API_URL are unset.
  std::optional<std::string> base_url;
  SenderLimits limits;
  // Ends any call of the provider at once.
  std::stop_token stop;

  // The base address, else the vendor's own.
  std::string base_or(std::string_view vendor_default) const {
    return base_url ? *base_url : std::string(vendor_default);
  }
};

class RemoteEmbeddingProvider : public EmbeddingProvider {
 public:
  RemoteEmbeddingProvider(std::string model, std::size_t dimension, RemoteOptions options = {})
      : model_(std::move(model)), dimension_(dimension), options_(std::move(options)) {}
  std::size_t dimension() const override { return dimension_; }
  const std::string& model() const { return model_; }

 protected:
  std::string base_url(std::string_view vendor_default) const { return options_.base_or(vendor_default); }
  std::string model_;
  std::size_t dimension_;
  RemoteOptions options_;
};

// ---- the OpenAI-compatible family and Voyage ----

// A model of a vendor's table and its vector length.
struct ListedModel {
  std::string_view model;
  std::size_t dimension;
};

// A provider that sends a text on its own as a batch of one: the
// OpenAI-compatible family (OpenAI, OpenRouter, Jina, a local server) and
// Voyage. `Vendor`, defined in the vendor's file, gives its name, its models,
// the error of a batch without a vector and the batch call. A `Listed`
// vendor takes the models of its table only; the others any model that is
// not empty.
template <typename Vendor, bool Listed>
class BatchEmbeddingProvider final : public RemoteEmbeddingProvider {
 public:
  // "Unsupported <vendor> model: '{}'. Supported models: [...]" outside the table.
  static wendro::Result<std::unique_ptr<BatchEmbeddingProvider>> create(std::string_view model,
                                                                        RemoteOptions options = {})
    requires Listed;
  static std::size_t get_model_dimension(std::string_view model)
    requires Listed;
  using RemoteEmbeddingProvider::RemoteEmbeddingProvider;
  wendro::Result<EmbeddingResult> embed_text(std::string_view text) const override;
  wendro::Result<EmbeddingBatchResult> embed_texts(std::vector<std::string> texts,
                                                   EmbeddingInputType input_type) const override;
  bool supports_model() const override;
};

struct OpenAiVendor;
struct OpenRouterVendor;
struct JinaVendor;
struct LocalVendor;
struct VoyageVendor;
using OpenAiEmbeddingProvider = BatchEmbeddingProvider<OpenAiVendor, true>;
using OpenRouterEmbeddingProvider = BatchEmbeddingProvider<OpenRouterVendor, false>;
using JinaEmbeddingProvider = BatchEmbeddingProvider<JinaVendor, true>;
// An OpenAI-compatible server on the user's side.
using LocalEmbeddingProvider = BatchEmbeddingProvider<LocalVendor, false>;
using VoyageEmbeddingProvider = BatchEmbeddingProvider<VoyageVendor, true>;
extern template class BatchEmbeddingProvider<OpenAiVendor, true>;
extern template class BatchEmbeddingProvider<OpenRouterVendor, false>;
extern template class BatchEmbeddingProvider<JinaVendor, true>;
extern template class BatchEmbeddingProvider<LocalVendor, false>;
extern template class BatchEmbeddingProvider<VoyageVendor, true>;

// The local server's address: LOCAL_EMBED_API_URL as it stands, else the
// base address followed by /v1/embeddings.
std::string local_embed_url(const RemoteOptions& options = {});

// ---- the gateway ----

// STAVRIN_API_URL (else the base address), trailing slashes removed, then /v1/embeddings.
std::string stavrin_embeddings_url(const RemoteOptions& options = {});

class StavrinEmbeddingProvider : public RemoteEmbeddingProvider {
 public:
  using RemoteEmbeddingProvider::RemoteEmbeddingProvider;
  // Refuses an empty vector.
  wendro::Result<EmbeddingResult> embed_text(std::string_view text) const override;
  wendro::Result<EmbeddingBatchResult> embed_texts(std::vector<std::string> texts,
                                                   EmbeddingInputType input_type) const override;
  // The vector of one text as the gateway sent it, an empty one included.
  wendro::Result<EmbeddingResult> embed_single(std::string_view text) const;
};

// ---- Google ----

class GoogleEmbeddingProvider : public RemoteEmbeddingProvider {
 public:
  static constexpr std::size_t kDimension = 3072;
  // "Unsupported Google model: '{}'. Supported models: ..." outside the table.
  static wendro::Result<std::unique_ptr<GoogleEmbeddingProvider>> create(std::string_view model,
                                                                         RemoteOptions options = {});
  using RemoteEmbeddingProvider::RemoteEmbeddingProvider;
  wendro::Result<EmbeddingResult> embed_text(std::string_view text) const override;
  wendro::Result<EmbeddingBatchResult> embed_texts(std::vector<std::string> texts,
                                                   EmbeddingInputType input_type) const override;
  bool supports_model() const override;

 private:
  wendro::Result<EmbeddingBatchResult> embed_batch(const std::vector<std::string>& texts) const;
};

// ---- construction by kind ----

// The construction of a remote kind: the table check of OpenAI, Jina, Google
// and Voyage; the model-list check and probe of OpenRouter; the probe of the
// gateway and the local server, whose dimension is kept for the process per
// (endpoint, model). Any other kind is refused.
wendro::Result<std::unique_ptr<EmbeddingProvider>> create_remote_embedding_provider(EmbeddingProviderKind kind,
                                                                                    std::string_view model,
                                                                                    const RemoteOptions& options = {});

// Whether `kind` is one of the remote kinds above.
bool is_remote_kind(EmbeddingProviderKind kind);

struct HubOptions;

// The vector length of a model-hub transformer model, read from the raw
// `config.json` of its main branch (`hidden_size`, else the other dimension
// keys). The model id must be `owner/name` of plain components.
wendro::Result<std::uint64_t> probe_transformer_dimension(std::string_view model, const HubOptions& hub,
                                                          const SenderLimits& limits = {});

// Forgets the process-wide OpenRouter model list and dimension caches (tests only).
void reset_probe_caches_for_tests();

}  // namespace lumolib::embedding
