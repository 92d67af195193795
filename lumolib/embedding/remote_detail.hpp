#pragma once
// Steps the remote embedding providers share; private to their files.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "lumolib/embedding/provider.hpp"
#include "lumolib/embedding/remote.hpp"
#include "lumolib/http/client.hpp"
#include "wendro/core/result.hpp"

namespace lumolib::embedding::detail {

// The variable's value when set and valid UTF-8; anything else counts as unset.
std::optional<std::string> env_text(const char* variable);

// A POST of `body` (members in ascending name order, invalid UTF-8 replaced)
// with `Content-Type: application/json`.
lumolib::http::Request json_post(std::string url, const nlohmann::json& body);

// `total_tokens` of the answer's `usage` object when it is a non-negative
// integer, else `estimate`.
std::uint64_t usage_tokens(const nlohmann::json& response, std::uint64_t estimate);

// ["a", "b"]: each name in double quotes, comma and space between, in brackets.
std::string quoted_names(const std::vector<std::string_view>& names);

// The first vector of a batch with its tokens and cost, else `no_vector`.
wendro::Result<EmbeddingResult> first_vector(wendro::Result<EmbeddingBatchResult> batch, std::string_view no_vector);

// The model's row of a vendor's table, or none.
const ListedModel* find_listed(std::span<const ListedModel> models, std::string_view model);

}  // namespace lumolib::embedding::detail

namespace lumolib::embedding {

// The members every vendor of BatchEmbeddingProvider shares; each vendor's
// file instantiates the class for its vendor.
template <typename Vendor, bool Listed>
wendro::Result<std::unique_ptr<BatchEmbeddingProvider<Vendor, Listed>>> BatchEmbeddingProvider<Vendor, Listed>::create(
    std::string_view model, RemoteOptions options)
  requires Listed
{
  if (!detail::find_listed(Vendor::models, model)) {
    std::vector<std::string_view> names;
    for (const auto& row : Vendor::models) names.push_back(row.model);
    return wendro::fail(
        fmt::format("Unsupported {} model: '{}'. Supported models: {}", Vendor::name, model, detail::quoted_names(names)));
  }
  return std::make_unique<BatchEmbeddingProvider>(std::string(model), get_model_dimension(model), std::move(options));
}

template <typename Vendor, bool Listed>
std::size_t BatchEmbeddingProvider<Vendor, Listed>::get_model_dimension(std::string_view model)
  requires Listed
{
  const ListedModel* row = detail::find_listed(Vendor::models, model);
  return row ? row->dimension : 0;
}

template <typename Vendor, bool Listed>
bool BatchEmbeddingProvider<Vendor, Listed>::supports_model() const {
  if constexpr (Listed)
    return detail::find_listed(Vendor::models, model_) != nullptr;
  else
    return !model_.empty();
}

template <typename Vendor, bool Listed>
wendro::Result<EmbeddingBatchResult> BatchEmbeddingProvider<Vendor, Listed>::embed_texts(
    std::vector<std::string> texts, EmbeddingInputType input_type) const {
  return Vendor::embed(model_, std::move(texts), input_type, options_);
}

template <typename Vendor, bool Listed>
wendro::Result<EmbeddingResult> BatchEmbeddingProvider<Vendor, Listed>::embed_text(std::string_view text) const {
  return detail::first_vector(embed_texts({std::string(text)}, EmbeddingInputType::None), Vendor::no_vector);
}

}  // namespace lumolib::embedding
