#pragma once
// Steps the remote embedding providers share; private to their files.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lumolib/embedding/provider.hpp"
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

}  // namespace lumolib::embedding::detail
