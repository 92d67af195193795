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

namespace {

struct ModelRow {
  std::string_view model;
  std::size_t dimension;
};

constexpr std::array<ModelRow, 3> kOpenAiModels = {{
    {"text-embedding-3-small", 1536},
    {"text-embedding-3-large", 3072},
    {"text-embedding-ada-002", 1536},
}};

constexpr std::array<ModelRow, 16> kJinaModels = {{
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

template <size_t N>
const ModelRow* find_row(const std::array<ModelRow, N>& table, std::string_view model) {
  for (const auto& row : table)
    if (row.model == model) return &row;
  return nullptr;
}

template <size_t N>
std::string table_names(const std::array<ModelRow, N>& table) {
  std::vector<std::string_view> names;
  for (const auto& row : table) names.push_back(row.model);
  return detail::quoted_names(names);
}

// How the members of the family differ on the wire.
struct Member {
  std::string_view provider;  // the name given to the sender
  const char* key_variable;
  bool encoding_format;       // sends "encoding_format": "float"
};

constexpr Member kOpenAi{"openai", "OPENAI_API_KEY", true};
constexpr Member kOpenRouter{"openrouter", "OPENROUTER_API_KEY", true};
constexpr Member kJina{"jina", "JINA_API_KEY", false};

Result<EmbeddingBatchResult> family_embed(const Member& member, const std::string& model, std::string url,
                                          std::vector<std::string> texts, EmbeddingInputType input_type,
                                          const RemoteOptions& options) {
  auto key = detail::env_text(member.key_variable);
  if (!key) return wendro::fail(fmt::format("{} environment variable not set", member.key_variable));
  std::vector<std::string> inputs = apply_input_prefixes(std::move(texts), input_type);
  const std::uint64_t estimate = total_embedding_tokens(inputs);
  const std::size_t count = inputs.size();

  json body = json::object();
  if (member.encoding_format) body["encoding_format"] = "float";
  body["input"] = std::move(inputs);
  body["model"] = model;
  if (auto ok = check_key_transport(url, member.key_variable); !ok) return tl::unexpected(std::move(ok.error()));
  auto request = detail::json_post(std::move(url), body);
  request.headers.push_back({"Authorization", "Bearer " + *key});

  auto response = send_embedding_request(request, member.provider, options.limits, options.stop);
  if (!response) return tl::unexpected(std::move(response.error()));
  auto vectors = read_embeddings_array(member.provider, *response, count);
  if (!vectors) return tl::unexpected(std::move(vectors.error()));
  const std::uint64_t tokens = detail::usage_tokens(*response, estimate);
  return EmbeddingBatchResult{std::move(*vectors), tokens, embedding_cost(model, tokens)};
}

}  // namespace

// ---- OpenAI ----

Result<std::unique_ptr<OpenAiEmbeddingProvider>> OpenAiEmbeddingProvider::create(std::string_view model,
                                                                                 RemoteOptions options) {
  if (!find_row(kOpenAiModels, model))
    return wendro::fail(
        fmt::format("Unsupported OpenAI model: '{}'. Supported models: {}", model, table_names(kOpenAiModels)));
  return std::make_unique<OpenAiEmbeddingProvider>(std::string(model), get_model_dimension(model), std::move(options));
}

std::size_t OpenAiEmbeddingProvider::get_model_dimension(std::string_view model) {
  const ModelRow* row = find_row(kOpenAiModels, model);
  return row ? row->dimension : 0;
}

bool OpenAiEmbeddingProvider::supports_model() const { return find_row(kOpenAiModels, model_) != nullptr; }

Result<EmbeddingBatchResult> OpenAiEmbeddingProvider::embed_texts(std::vector<std::string> texts,
                                                                  EmbeddingInputType input_type) const {
  return family_embed(kOpenAi, model_, base_url(kOpenAiEmbeddingBase) + "/v1/embeddings", std::move(texts),
                      input_type, options_);
}

Result<EmbeddingResult> OpenAiEmbeddingProvider::embed_text(std::string_view text) const {
  return detail::first_vector(embed_texts({std::string(text)}, EmbeddingInputType::None), "No embeddings found");
}

// ---- OpenRouter ----

Result<EmbeddingBatchResult> OpenRouterEmbeddingProvider::embed_texts(std::vector<std::string> texts,
                                                                      EmbeddingInputType input_type) const {
  return family_embed(kOpenRouter, model_, base_url(kOpenRouterEmbeddingBase) + "/api/v1/embeddings",
                      std::move(texts), input_type, options_);
}

Result<EmbeddingResult> OpenRouterEmbeddingProvider::embed_text(std::string_view text) const {
  return detail::first_vector(embed_texts({std::string(text)}, EmbeddingInputType::None), "No embeddings returned");
}

// ---- Jina ----

Result<std::unique_ptr<JinaEmbeddingProvider>> JinaEmbeddingProvider::create(std::string_view model,
                                                                             RemoteOptions options) {
  if (!find_row(kJinaModels, model))
    return wendro::fail(
        fmt::format("Unsupported Jina model: '{}'. Supported models: {}", model, table_names(kJinaModels)));
  return std::make_unique<JinaEmbeddingProvider>(std::string(model), get_model_dimension(model), std::move(options));
}

std::size_t JinaEmbeddingProvider::get_model_dimension(std::string_view model) {
  const ModelRow* row = find_row(kJinaModels, model);
  return row ? row->dimension : 0;
}

bool JinaEmbeddingProvider::supports_model() const { return find_row(kJinaModels, model_) != nullptr; }

Result<EmbeddingBatchResult> JinaEmbeddingProvider::embed_texts(std::vector<std::string> texts,
                                                                EmbeddingInputType input_type) const {
  return family_embed(kJina, model_, base_url(kJinaEmbeddingBase) + "/v1/embeddings", std::move(texts), input_type,
                      options_);
}

Result<EmbeddingResult> JinaEmbeddingProvider::embed_text(std::string_view text) const {
  return detail::first_vector(embed_texts({std::string(text)}, EmbeddingInputType::None), "No embeddings found");
}

// ---- the local server ----

std::string local_embed_url(const RemoteOptions& options) {
  if (auto url = detail::env_text("LOCAL_EMBED_API_URL")) return *url;
  return (options.base_url ? *options.base_url : std::string(kLocalEmbeddingBase)) + "/v1/embeddings";
}

Result<EmbeddingBatchResult> LocalEmbeddingProvider::embed_texts(std::vector<std::string> texts,
                                                                 EmbeddingInputType input_type) const {
  if (texts.empty()) return EmbeddingBatchResult{{}, 0, embedding_cost(model_, 0)};
  std::vector<std::string> inputs = apply_input_prefixes(std::move(texts), input_type);
  const std::uint64_t estimate = total_embedding_tokens(inputs);
  const std::size_t count = inputs.size();

  std::string url = local_embed_url(options_);
  json body = json::object();
  body["input"] = std::move(inputs);
  body["model"] = model_;
  auto request = detail::json_post(url, body);
  if (auto key = detail::env_text("LOCAL_EMBED_API_KEY")) {
    if (auto ok = check_key_transport(url, "LOCAL_EMBED_API_KEY"); !ok) return tl::unexpected(std::move(ok.error()));
    request.headers.push_back({"Authorization", "Bearer " + *key});
  }

  auto response = send_embedding_request(request, "local", options_.limits, options_.stop);
  if (!response) return tl::unexpected(std::move(response.error()));
  auto parsed = wendro::codec::read_value<LocalEmbeddingResponse>(*response);
  if (!parsed) return tl::unexpected(std::move(parsed.error()).context("Failed to parse local embedding response"));

  // One vector per input: the answer must place each input exactly once.
  auto& data = parsed->data;
  if (data.size() != count)
    return wendro::fail(fmt::format("local returned {} embeddings for {} inputs", data.size(), count));
  std::vector<std::vector<float>> vectors(count);
  std::vector<bool> placed(count, false);
  for (size_t i = 0; i < data.size(); ++i) {
    const std::uint64_t index = data[i].index;
    if (index >= count)
      return wendro::fail(fmt::format("local embedding {} has index {}, outside the {} inputs", i, index, count));
    if (placed[index]) return wendro::fail(fmt::format("local embedding {} repeats index {}", i, index));
    placed[index] = true;
    auto& vector = vectors[index];
    vector.reserve(data[i].embedding.size());
    for (double component : data[i].embedding) vector.push_back(static_cast<float>(component));
  }
  return EmbeddingBatchResult{std::move(vectors), estimate, embedding_cost(model_, estimate)};
}

Result<EmbeddingResult> LocalEmbeddingProvider::embed_text(std::string_view text) const {
  return detail::first_vector(embed_texts({std::string(text)}, EmbeddingInputType::None), "No embedding returned");
}

}  // namespace lumolib::embedding
