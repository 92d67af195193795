// The stavrin gateway's embeddings: one text goes up as a JSON string and
// comes back as a bare array of numbers; a list goes up as an array and comes
// back as an array of arrays.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lumolib/embedding/remote.hpp"
#include "lumolib/embedding/remote_detail.hpp"
#include "lumolib/llm/error.hpp"
#include "lumolib/llm/providers/stavrin.hpp"

namespace lumolib::embedding {

using nlohmann::json;
using wendro::Result;

namespace {

constexpr std::string_view kStavrinProvider = "stavrin";
// Replaces the vendor's own wording for statuses 401 and 403 only; the original error stays
// attached as the cause.
constexpr std::string_view kSignInAgain = "Stavrin key missing or rejected — run `sentrel login` to sign in again";

// Shared by the single and the batch call: input is a JSON string for one text and an array for
// many, and the parsed answer is returned without checking its shape, which is left to the caller.
Result<json> send_to_gateway(const std::string& model, json input, const RemoteOptions& options) {
  std::string url = stavrin_embeddings_url(options);
  json body = json::object();
  body["input"] = std::move(input);
  body["model"] = model;
  auto request = detail::json_post(url, body);
  // The key is optional here. Without it the request goes out with no Authorization header, and a
  // gateway that answers 401 to that leads to the sign-in message below.
  if (auto key = detail::env_text("STAVRIN_API_KEY")) {
    // Must run before the header is added, so that a refused URL ends the call with the key still
    // outside the request.
    if (auto ok = check_key_transport(url, "STAVRIN_API_KEY"); !ok) return tl::unexpected(std::move(ok.error()));
    request.headers.push_back({"Authorization", "Bearer " + *key});
  }
  auto response = send_embedding_request(request, kStavrinProvider, options.limits, options.stop);
  if (!response) {
    // Only an ApiError has a status that means rejection. A timeout, a network failure or any
    // other status keeps its own error, so callers can still tell the kinds apart.
    const auto* failure = lumolib::llm::provider_error_of(response.error());
    if (failure && failure->kind == lumolib::llm::ProviderError::Kind::ApiError &&
        (failure->status == 401 || failure->status == 403))
      return tl::unexpected(wendro::Error(std::string(kSignInAgain)).caused_by(response.error()));
    return tl::unexpected(std::move(response.error()));
  }
  return response;
}

// Numbers are read as double and narrowed to float, so integers in the answer are accepted too. An
// empty array gives an empty vector, not an error.
Result<std::vector<float>> read_vector(const json& values) {
  std::vector<float> vector;
  vector.reserve(values.size());
  for (const json& value : values) {
    if (!value.is_number()) return wendro::fail("Embedding value is not a number");
    vector.push_back(static_cast<float>(value.get<double>()));
  }
  return vector;
}

}  // namespace

// The environment variable outranks options.base_url, which outranks the default. Trailing slashes
// are removed first, so a base ending in two slashes still gives one slash before v1.
std::string stavrin_embeddings_url(const RemoteOptions& options) {
  std::string base = detail::env_text("STAVRIN_API_URL")
                         .value_or(options.base_url ? *options.base_url : std::string(lumolib::llm::kDefaultStavrinApiUrl));
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/v1/embeddings";
}

Result<EmbeddingResult> StavrinEmbeddingProvider::embed_single(std::string_view text) const {
  auto response = send_to_gateway(model_, json(std::string(text)), options_);
  if (!response) return tl::unexpected(std::move(response.error()));
  if (!response->is_array()) return wendro::fail("Expected a JSON array for single embedding response");
  auto vector = read_vector(*response);
  if (!vector) return tl::unexpected(std::move(vector.error()));
  // The bare array has no usage figure, so the tokens are counted locally from the text and the
  // cost follows from that count.
  const std::uint64_t tokens = count_embedding_tokens(text);
  return EmbeddingResult{std::move(*vector), tokens, embedding_cost(model_, tokens)};
}

// Adds to embed_single the one check it leaves out: a vector without numbers becomes an error
// here.
Result<EmbeddingResult> StavrinEmbeddingProvider::embed_text(std::string_view text) const {
  auto result = embed_single(text);
  if (result && result->embedding.empty()) return wendro::fail(fmt::format("{} embedding 0 is empty", kStavrinProvider));
  return result;
}

Result<EmbeddingBatchResult> StavrinEmbeddingProvider::embed_texts(std::vector<std::string> texts,
                                                                   EmbeddingInputType) const {
  // An empty list is answered locally with zero tokens, without a request.
  if (texts.empty()) return EmbeddingBatchResult{{}, 0, embedding_cost(model_, 0)};
  // Tokens and count are taken now because the texts are moved into the request body below.
  const std::uint64_t tokens = total_embedding_tokens(texts);
  const std::size_t count = texts.size();
  auto response = send_to_gateway(model_, json(std::move(texts)), options_);
  if (!response) return tl::unexpected(std::move(response.error()));
  if (!response->is_array()) return wendro::fail("Expected a JSON array for batch embedding response");
  std::vector<std::vector<float>> vectors;
  vectors.reserve(response->size());
  for (const json& element : *response) {
    if (!element.is_array()) return wendro::fail("Expected inner array in batch embedding response");
    auto vector = read_vector(element);
    if (!vector) return tl::unexpected(std::move(vector.error()));
    vectors.push_back(std::move(*vector));
  }
  // One vector per text, or the answer cannot be matched to the texts.
  if (vectors.size() != count)
    return wendro::fail(fmt::format("{} returned {} embeddings for {} inputs", kStavrinProvider, vectors.size(), count));
  return EmbeddingBatchResult{std::move(vectors), tokens, embedding_cost(model_, tokens)};
}

}  // namespace lumolib::embedding
