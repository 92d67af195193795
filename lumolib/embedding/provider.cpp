/*
 * Turns a provider kind into its name for messages and into a constructed provider behind the
 * common interface. The Onnx and HuggingFace kinds are built from the hub options, the remote
 * kinds are handed to the remote factory, and the catalog engine is refused with a message. A
 * failure during construction travels back in the result, so the caller gets either a provider it
 * owns or an error.
 */
#include "lumolib/embedding/provider.hpp"

#include <fmt/format.h>

#include "lumolib/embedding/hub.hpp"
#include "lumolib/embedding/onnx_provider.hpp"
#include "lumolib/embedding/remote.hpp"
#include "lumolib/embedding/transformer_provider.hpp"

namespace lumolib::embedding {

std::string_view kind_name(EmbeddingProviderKind kind) {
  switch (kind) {
    case EmbeddingProviderKind::CatalogEngine: return "CatalogEngine";
    case EmbeddingProviderKind::Jina: return "Jina";
    case EmbeddingProviderKind::Voyage: return "Voyage";
    case EmbeddingProviderKind::Google: return "Google";
    case EmbeddingProviderKind::HuggingFace: return "HuggingFace";
    case EmbeddingProviderKind::Onnx: return "Onnx";
    case EmbeddingProviderKind::OpenAi: return "OpenAi";
    case EmbeddingProviderKind::OpenRouter: return "OpenRouter";
    case EmbeddingProviderKind::Stavrin: return "Stavrin";
    case EmbeddingProviderKind::LocalServer: return "LocalServer";
  }
  // Reached only by a value outside the enumeration, such as a cast 200. The switch has no default
  // case, so a compiler can warn when a new kind is given no name.
  return "unknown";
}

wendro::Result<std::unique_ptr<EmbeddingProvider>> create_embedding_provider(EmbeddingProviderKind kind,
                                                                             std::string_view model,
                                                                             const HubOptions* hub) {
  switch (kind) {
    case EmbeddingProviderKind::CatalogEngine:
      return wendro::fail(
          "Support for the catalog embedding engine is not compiled into this program; rebuild it with that engine "
          "to use it.");
    case EmbeddingProviderKind::Onnx: {
      auto provider = OnnxEmbeddingProvider::create(model, hub ? *hub : HubOptions{});
      if (!provider) return tl::unexpected(provider.error());
      // The result holds the concrete type, so ownership moves into a base-class pointer; the
      // interface's virtual destructor makes deletion through it valid.
      return std::unique_ptr<EmbeddingProvider>(std::move(*provider));
    }
    case EmbeddingProviderKind::HuggingFace: {
      auto provider = HuggingFaceEmbeddingProvider::create(model, hub ? *hub : HubOptions{});
      if (!provider) return tl::unexpected(provider.error());
      return std::unique_ptr<EmbeddingProvider>(std::move(*provider));
    }
    // `hub` plays no part from here on: a remote kind is built with default RemoteOptions.
    default:
      // Every other kind is a remote vendor; a value outside the enumeration
      // can only come from a cast.
      if (is_remote_kind(kind)) return create_remote_embedding_provider(kind, model);
      return wendro::fail(fmt::format("Unknown embedding provider kind {}.", static_cast<int>(kind)));
  }
}

}  // namespace lumolib::embedding
