// Google's single-content embedding method: one request per text, the model
// in the path, the key in the `x-goog-api-key` header (never in the URL).
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lumolib/embedding/remote.hpp"
#include "lumolib/embedding/remote_detail.hpp"
#include "lumolib/llm/error.hpp"

namespace lumolib::embedding {

using nlohmann::json;
using wendro::Result;

namespace {

constexpr std::string_view kGoogleProvider = "google";
// The error text in `create` spells these names out again, so a change here has to be made there
// too.
constexpr std::array<std::string_view, 2> kGoogleModels = {"gemini-embedding-2", "gemini-embedding-001"};

bool in_table(std::string_view model) {
  for (auto name : kGoogleModels)
    if (name == model) return true;
  return false;
}

}  // namespace

Result<std::unique_ptr<GoogleEmbeddingProvider>> GoogleEmbeddingProvider::create(std::string_view model,
                                                                                 RemoteOptions options) {
  if (!in_table(model))
    return wendro::fail(fmt::format(
        "Unsupported Google model: '{}'. Supported models: gemini-embedding-2 (3072d), gemini-embedding-001 (3072d)",
        model));
  // Both listed models share kDimension, so no lookup of the length is needed.
  return std::make_unique<GoogleEmbeddingProvider>(std::string(model), kDimension, std::move(options));
}

// The inherited constructor is public and does no table check, so a provider built without
// `create` can hold an unlisted model; this looks the name up again.
bool GoogleEmbeddingProvider::supports_model() const { return in_table(model_); }

// Sends the texts one after another and returns their vectors in input order. The first failure
// ends the whole batch, and vectors already received are dropped.
Result<EmbeddingBatchResult> GoogleEmbeddingProvider::embed_batch(const std::vector<std::string>& texts) const {
  // The count is taken from the texts as they are sent, with any prefixes `embed_texts` added. It
  // is the figure returned as tokens and used for the cost, since the answer's own usage is not
  // read.
  const std::uint64_t estimate = total_embedding_tokens(texts);
  auto key = detail::env_text("GOOGLE_API_KEY");
  // Checked before the batch size, so even an empty batch fails without a key.
  if (!key) return wendro::fail("GOOGLE_API_KEY environment variable not set");
  const std::string url = base_url(kGoogleEmbeddingBase) + "/v1beta/models/" + model_ + ":embedContent";
  // One check before the loop is enough, as every request goes to the same URL. An empty batch
  // sends no key and skips it.
  if (!texts.empty())
    if (auto ok = check_key_transport(url, "GOOGLE_API_KEY"); !ok) return tl::unexpected(std::move(ok.error()));

  std::vector<std::vector<float>> vectors;
  vectors.reserve(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    // Stops a long batch between two texts; the same token is also passed to the request below.
    if (options_.stop.stop_requested())
      return tl::unexpected(lumolib::llm::provider_failure(lumolib::llm::ProviderError::cancelled()));
    // The body becomes {"content":{"parts":[{"text":"..."}]}}.
    json part = json::object();
    part["text"] = texts[i];
    json content = json::object();
    content["parts"] = json::array();
    content["parts"].push_back(std::move(part));
    json body = json::object();
    body["content"] = std::move(content);
    auto request = detail::json_post(url, body);
    request.headers.push_back({"x-goog-api-key", *key});
    auto response = send_embedding_request(request, kGoogleProvider, options_.limits, options_.stop);
    if (!response) return tl::unexpected(std::move(response.error()));

    // Points into `response`, so it is valid only within this pass of the loop. It stays null when
    // a level of the answer is absent or has the wrong type.
    const json* values = nullptr;
    if (response->is_object()) {
      auto embedding = response->find("embedding");
      if (embedding != response->end() && embedding->is_object()) {
        auto found = embedding->find("values");
        if (found != embedding->end() && found->is_array()) values = &*found;
      }
    }
    if (!values) return wendro::fail("Failed to get embedding values");
    std::vector<float> vector;
    vector.reserve(values->size());
    for (const json& value : *values) {
      // The index in this message and the next counts from 0, so the second text is reported as
      // embedding 1.
      if (!value.is_number())
        return wendro::fail(fmt::format("{} embedding {} has a non-numeric component", kGoogleProvider, i));
      vector.push_back(static_cast<float>(value.get<double>()));
    }
    // Keeps every returned vector at the length `dimension()` reports: with 3072 expected, an
    // answer of 768 components fails the batch, as does an empty array.
    if (vector.size() != dimension_)
      return wendro::fail(fmt::format("{} embedding {} has {} components; the model's vectors have {}", kGoogleProvider, i,
                                      vector.size(), dimension_));
    vectors.push_back(std::move(vector));
  }
  return EmbeddingBatchResult{std::move(vectors), estimate, embedding_cost(model_, estimate)};
}

Result<EmbeddingBatchResult> GoogleEmbeddingProvider::embed_texts(std::vector<std::string> texts,
                                                                  EmbeddingInputType input_type) const {
  return embed_batch(apply_input_prefixes(std::move(texts), input_type));
}

Result<EmbeddingResult> GoogleEmbeddingProvider::embed_text(std::string_view text) const {
  // A single text goes out without an input type, so no prefix step is applied to it.
  return detail::first_vector(embed_batch({std::string(text)}), "No embeddings found");
}

}  // namespace lumolib::embedding
