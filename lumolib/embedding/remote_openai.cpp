// The OpenAI-compatible embedding providers: OpenAI, OpenRouter, Jina and a
// local server. One JSON POST names the model and carries the list of texts;
// the answer's `data` array holds one vector per text.
#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lumolib/embedding/remote.hpp"
#include "lumolib/embedding/remote_detail.hpp"
#include "wendro/codec/codec.hpp"

namespace lumolib::embedding {
namespace {

// One element of the local server's `data` array. The index says which input the vector belongs
// to, so the array may come in another order than the texts; the doubles are narrowed to float
// when LocalVendor::embed places them.
struct LocalEmbeddingData {
  std::vector<double> embedding;
  std::uint64_t index = 0;
};

struct LocalEmbeddingResponse {
  std::vector<LocalEmbeddingData> data;
};

}  // namespace
}  // namespace lumolib::embedding

namespace wendro::codec {

// The codec finds a type's layout through this specialization, so it has to stand in wendro::codec
// and before read_value is used on the type in LocalVendor::embed.
template <>
struct Record<lumolib::embedding::LocalEmbeddingData> {
  using T = lumolib::embedding::LocalEmbeddingData;
  static constexpr std::string_view display = "LocalEmbeddingData";
  static constexpr auto fields = std::tuple{
      required("embedding", &T::embedding),
      required("index", &T::index),
  };
};

template <>
struct Record<lumolib::embedding::LocalEmbeddingResponse> {
  using T = lumolib::embedding::LocalEmbeddingResponse;
  static constexpr std::string_view display = "LocalEmbeddingResponse";
  static constexpr auto fields = std::tuple{required("data", &T::data)};
};

}  // namespace wendro::codec

namespace lumolib::embedding {

using nlohmann::json;
using wendro::Result;

// The family's tables and wire, named by the vendors below.
namespace detail {

// Model name and vector length. The row count is part of the type: an extra row does not compile
// until the 3 is raised, while a count set too high would add rows with an empty name.
constexpr std::array<ListedModel, 3> kOpenAiModels = {{
    {"text-embedding-3-small", 1536},
    {"text-embedding-3-large", 3072},
    {"text-embedding-ada-002", 1536},
}};

constexpr std::array<ListedModel, 16> kJinaModels = {{
    {"jina-embeddings-v5-text-small", 1024},
    {"jina-embeddings-v5-text-nano", 768},
    {"jina-embeddings-v5-omni-small", 1024},
    {"jina-embeddings-v5-omni-nano", 768},
    {"jina-embeddings-v4", 2048},
    {"jina-clip-v2", 1024},
    {"jina-embeddings-v3", 1024},
    {"jina-clip-v1", 768},
    {"jina-embeddings-v2-base-es", 768},
    {"jina-embeddings-v2-base-code", 768},
    {"jina-embeddings-v2-base-de", 768},
    {"jina-embeddings-v2-base-zh", 768},
    {"jina-embeddings-v2-base-en", 768},
    {"jina-colbert-v2", 128},
    {"jina-code-embeddings-0.5b", 896},
    {"jina-code-embeddings-1.5b", 1536},
}};

// How the members of the family differ on the wire.
struct Member {
  // Also opens the error texts of read_embeddings_array, as in "jina returned 2 embeddings for 3
  // inputs".
  std::string_view provider;  // the name given to the sender
  const char* key_variable;
  bool encoding_format;       // sends "encoding_format": "float"
  std::string_view base;      // the vendor's own base address
  // Appended to the base by plain concatenation, so it brings its own leading slash.
  std::string_view path;
};

// The one request path of OpenAI, OpenRouter and Jina; Member supplies what differs. A missing key
// or a refused address ends the call before anything is sent, and the errors of the sender and the
// reader are passed on unchanged.
Result<EmbeddingBatchResult> family_embed(const Member& member, const std::string& model,
                                          std::vector<std::string> texts, EmbeddingInputType input_type,
                                          const RemoteOptions& options) {
  std::string url = options.base_or(member.base) + std::string(member.path);
  auto key = detail::env_text(member.key_variable);
  if (!key) return wendro::fail(fmt::format("{} environment variable not set", member.key_variable));
  std::vector<std::string> inputs = apply_input_prefixes(std::move(texts), input_type);
  // Counted on the prefixed texts, since those are what is sent. This and the count below must be
  // taken before the inputs are moved into the body.
  const std::uint64_t estimate = total_embedding_tokens(inputs);
  const std::size_t count = inputs.size();

  json body = json::object();
  if (member.encoding_format) body["encoding_format"] = "float";
  body["input"] = std::move(inputs);
  body["model"] = model;
  // Has to come before json_post, which takes the url by move, and before the key is put in a
  // header.
  if (auto ok = check_key_transport(url, member.key_variable); !ok) return tl::unexpected(std::move(ok.error()));
  auto request = detail::json_post(std::move(url), body);
  request.headers.push_back({"Authorization", "Bearer " + *key});

  auto response = send_embedding_request(request, member.provider, options.limits, options.stop);
  if (!response) return tl::unexpected(std::move(response.error()));
  // The count makes the reader refuse an answer with too few or too many vectors; they are
  // returned in the order of the `data` array.
  auto vectors = read_embeddings_array(member.provider, *response, count);
  if (!vectors) return tl::unexpected(std::move(vectors.error()));
  const std::uint64_t tokens = detail::usage_tokens(*response, estimate);
  return EmbeddingBatchResult{std::move(*vectors), tokens, embedding_cost(model, tokens)};
}

// Namespace-scope constants have static storage, which lets FamilyVendor take them by reference as
// template arguments.
constexpr Member kOpenAi{"openai", "OPENAI_API_KEY", true, kOpenAiEmbeddingBase, "/v1/embeddings"};
constexpr Member kOpenRouter{"openrouter", "OPENROUTER_API_KEY", true, kOpenRouterEmbeddingBase, "/api/v1/embeddings"};
constexpr Member kJina{"jina", "JINA_API_KEY", false, kJinaEmbeddingBase, "/v1/embeddings"};

// The batch call of a vendor of the family.
template <const Member& member>
struct FamilyVendor {
  static Result<EmbeddingBatchResult> embed(const std::string& model, std::vector<std::string> texts,
                                            EmbeddingInputType input_type, const RemoteOptions& options) {
    return family_embed(member, model, std::move(texts), input_type, options);
  }
};

}  // namespace detail

// ---- the vendors ----

struct OpenAiVendor : detail::FamilyVendor<detail::kOpenAi> {
  static constexpr std::string_view name = "OpenAI";
  static constexpr std::span<const ListedModel> models = detail::kOpenAiModels;
  static constexpr std::string_view no_vector = "No embeddings found";
};
// Has no name and no model table, unlike the other two of the family; its model ids and vector
// length are settled in construct_openrouter.
struct OpenRouterVendor : detail::FamilyVendor<detail::kOpenRouter> {
  static constexpr std::string_view no_vector = "No embeddings returned";
};
struct JinaVendor : detail::FamilyVendor<detail::kJina> {
  static constexpr std::string_view name = "Jina";
  static constexpr std::span<const ListedModel> models = detail::kJinaModels;
  static constexpr std::string_view no_vector = "No embeddings found";
};

// Explicit instantiations place the provider's member code in this translation unit. The flag is
// true for the vendors that carry `name` and `models` and false for OpenRouter and the local
// server, which carry neither.
template class BatchEmbeddingProvider<OpenAiVendor, true>;
template class BatchEmbeddingProvider<OpenRouterVendor, false>;
template class BatchEmbeddingProvider<JinaVendor, true>;

// ---- the local server ----

std::string local_embed_url(const RemoteOptions& options) {
  // The variable holds the complete address and is used as it stands; the path is added only to a
  // base address. The dimension cache of the local server is keyed by this same result, so probe
  // and later calls agree on the endpoint.
  if (auto url = detail::env_text("LOCAL_EMBED_API_URL")) return *url;
  return options.base_or(kLocalEmbeddingBase) + "/v1/embeddings";
}

// Stands outside the family because its key is optional, its vectors are placed by index and its
// token count is the local estimate.
struct LocalVendor {
  static constexpr std::string_view no_vector = "No embedding returned";
  static Result<EmbeddingBatchResult> embed(const std::string& model, std::vector<std::string> texts,
                                            EmbeddingInputType input_type, const RemoteOptions& options);
};

Result<EmbeddingBatchResult> LocalVendor::embed(const std::string& model, std::vector<std::string> texts,
                                                EmbeddingInputType input_type, const RemoteOptions& options) {
  // No texts means no request: the result has no vectors and zero tokens.
  if (texts.empty()) return EmbeddingBatchResult{{}, 0, embedding_cost(model, 0)};
  std::vector<std::string> inputs = apply_input_prefixes(std::move(texts), input_type);
  const std::uint64_t estimate = total_embedding_tokens(inputs);
  const std::size_t count = inputs.size();

  std::string url = local_embed_url(options);
  json body = json::object();
  body["input"] = std::move(inputs);
  body["model"] = model;
  // The url is passed without a move because the key check below still reads it.
  auto request = detail::json_post(url, body);
  // Without a key the header is left out and the transport check is skipped, so a server on
  // another host can be reached over plain http as long as no key would travel with the request.
  if (auto key = detail::env_text("LOCAL_EMBED_API_KEY")) {
    if (auto ok = check_key_transport(url, "LOCAL_EMBED_API_KEY"); !ok) return tl::unexpected(std::move(ok.error()));
    request.headers.push_back({"Authorization", "Bearer " + *key});
  }

  auto response = send_embedding_request(request, "local", options.limits, options.stop);
  if (!response) return tl::unexpected(std::move(response.error()));
  auto parsed = wendro::codec::read_value<LocalEmbeddingResponse>(*response);
  if (!parsed) return tl::unexpected(std::move(parsed.error()).context("Failed to parse local embedding response"));

  // One vector per input: the answer must place each input exactly once.
  auto& data = parsed->data;
  // Equal sizes, indexes below count and no repeats together prove that no slot stays unfilled.
  // With 3 inputs, the indexes 2, 0, 1 are accepted, while 0, 0, 2 fail at element 1, which
  // repeats index 0.
  if (data.size() != count)
    return wendro::fail(fmt::format("local returned {} embeddings for {} inputs", data.size(), count));
  std::vector<std::vector<float>> vectors(count);
  std::vector<bool> placed(count, false);
  for (size_t i = 0; i < data.size(); ++i) {
    const std::uint64_t index = data[i].index;
    // Must come before the index is used as a subscript of `placed` and `vectors`.
    if (index >= count)
      return wendro::fail(fmt::format("local embedding {} has index {}, outside the {} inputs", i, index, count));
    if (placed[index]) return wendro::fail(fmt::format("local embedding {} repeats index {}", i, index));
    placed[index] = true;
    auto& vector = vectors[index];
    vector.reserve(data[i].embedding.size());
    for (double component : data[i].embedding) vector.push_back(static_cast<float>(component));
  }
  // LocalEmbeddingResponse has no usage member, so the estimate stands for both the tokens and the
  // cost.
  return EmbeddingBatchResult{std::move(vectors), estimate, embedding_cost(model, estimate)};
}

template class BatchEmbeddingProvider<LocalVendor, false>;

}  // namespace lumolib::embedding
