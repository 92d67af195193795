/*
 * Holds the stateless steps around a remote embedding call: reading a variable, building the JSON
 * request, and taking the token count and first vector from the outcome. An unusable token count
 * falls back to the caller's estimate, while a batch without vectors becomes an error.
 */
#include "lumolib/embedding/remote_detail.hpp"

#include <nlohmann/json.hpp>

#include "lumolib/llm/providers/shared.hpp"

namespace lumolib::embedding::detail {

std::optional<std::string> env_text(const char* variable) { return lumolib::llm::valid_env_text(variable); }

lumolib::http::Request json_post(std::string url, const nlohmann::json& body) {
  lumolib::http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.push_back({"Content-Type", "application/json"});
  // Compact output with non-ASCII text left unescaped. The replace handler matters because the
  // default strict one throws on invalid UTF-8.
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return request;
}

std::uint64_t usage_tokens(const nlohmann::json& response, std::uint64_t estimate) {
  if (!response.is_object()) return estimate;
  auto usage = response.find("usage");
  if (usage == response.end() || !usage->is_object()) return estimate;
  auto total = usage->find("total_tokens");
  if (total == usage->end()) return estimate;
  if (total->is_number_unsigned()) return total->get<std::uint64_t>();
  // Covers integers stored as signed, where a negative count must not wrap into a huge unsigned
  // one: -5 gives the estimate, and so does a float such as 12.0.
  if (total->is_number_integer() && total->get<std::int64_t>() >= 0) return total->get<std::uint64_t>();
  return estimate;
}

std::string quoted_names(const std::vector<std::string_view>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    out += names[i];
    out += '"';
  }
  out += ']';
  return out;
}

wendro::Result<EmbeddingResult> first_vector(wendro::Result<EmbeddingBatchResult> batch, std::string_view no_vector) {
  if (!batch) return tl::unexpected(std::move(batch.error()));
  if (batch->embeddings.empty()) return wendro::fail(std::string(no_vector));
  // Tokens and cost are those of the whole batch, so they fit the single vector only when one text
  // was sent.
  return EmbeddingResult{std::move(batch->embeddings.front()), batch->tokens, batch->cost};
}

// The match is exact and case-sensitive. The returned pointer refers into the caller's table,
// which must outlive it.
const ListedModel* find_listed(std::span<const ListedModel> models, std::string_view model) {
  for (const auto& row : models)
    if (row.model == model) return &row;
  return nullptr;
}

}  // namespace lumolib::embedding::detail
