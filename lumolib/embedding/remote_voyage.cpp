// Voyage's embeddings: the OpenAI wire form, with the input type sent as the
// member `input_type` instead of an instruction in front of the texts.
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lumolib/embedding/remote.hpp"
#include "lumolib/embedding/remote_detail.hpp"

namespace lumolib::embedding {

using nlohmann::json;
using wendro::Result;

namespace {

constexpr std::string_view kVoyageProvider = "voyage";

// The size is spelled out in the type, so it changes together with the rows: one row too many does
// not compile, one too few leaves a default entry with an empty name.
constexpr std::array<ListedModel, 15> kVoyageModels = {{
    {"voyage-4-large", 1024},
    {"voyage-4", 1024},
    {"voyage-4-lite", 1024},
    {"voyage-3.5", 1024},
    {"voyage-3.5-lite", 1024},
    {"voyage-3-large", 1024},
    {"voyage-code-2", 1536},
    {"voyage-code-3", 1024},
    {"voyage-code-4", 1024},
    {"voyage-finance-2", 1024},
    {"voyage-law-2", 1024},
    {"voyage-2", 1024},
    {"voyage-context-4", 1024},
    {"voyage-context-3", 1024},
    {"voyage-multimodal-3.5", 1024},
}};

}  // namespace

// The vendor-specific part that the shared BatchEmbeddingProvider template is given as a type. Its
// members are static, so no object of it is needed.
struct VoyageVendor {
  static constexpr std::string_view name = "Voyage";
  static constexpr std::span<const ListedModel> models = kVoyageModels;
  static constexpr std::string_view no_vector = "No embeddings found";
  static Result<EmbeddingBatchResult> embed(const std::string& model, std::vector<std::string> texts,
                                            EmbeddingInputType input_type, const RemoteOptions& options);
};

Result<EmbeddingBatchResult> VoyageVendor::embed(const std::string& model, std::vector<std::string> texts,
                                                EmbeddingInputType input_type, const RemoteOptions& options) {
  // Counted before the texts are moved into the body. It is handed to usage_tokens with the answer
  // as the estimate for this batch.
  const std::uint64_t estimate = total_embedding_tokens(texts);
  auto key = detail::env_text("VOYAGE_API_KEY");
  // The key is mandatory, so a missing one fails before a body is built or anything is sent.
  if (!key) return wendro::fail("VOYAGE_API_KEY environment variable not set");
  const std::size_t count = texts.size();

  json body = json::object();
  body["input"] = std::move(texts);
  // An input type other than Query and Document sends no input_type member at all.
  if (input_type == EmbeddingInputType::Query) body["input_type"] = "query";
  if (input_type == EmbeddingInputType::Document) body["input_type"] = "document";
  body["model"] = model;
  std::string url = options.base_or(kVoyageEmbeddingBase) + "/v1/embeddings";
  // Has to come before the next two steps: json_post takes the URL by move, and the key may only
  // be attached once the URL has passed.
  if (auto ok = check_key_transport(url, "VOYAGE_API_KEY"); !ok) return tl::unexpected(std::move(ok.error()));
  auto request = detail::json_post(std::move(url), body);
  request.headers.push_back({"Authorization", "Bearer " + *key});

  auto response = send_embedding_request(request, kVoyageProvider, options.limits, options.stop);
  if (!response) return tl::unexpected(std::move(response.error()));
  // The expected count makes a short or long answer an error, so vector i can be matched to text
  // i.
  auto vectors = read_embeddings_array(kVoyageProvider, *response, count);
  if (!vectors) return tl::unexpected(std::move(vectors.error()));
  const std::uint64_t tokens = detail::usage_tokens(*response, estimate);
  return EmbeddingBatchResult{std::move(*vectors), tokens, embedding_cost(model, tokens)};
}

// Instantiates the provider for this vendor here, where VoyageVendor is complete and its embed is
// defined.
template class BatchEmbeddingProvider<VoyageVendor, true>;

}  // namespace lumolib::embedding
