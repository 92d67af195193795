#pragma once
// The token estimate every size limit of the supervisor's model requests
// uses: each ASCII digit is one token, and every run of text between digits
// is counted by the session token counter.
#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace wendro::supervisor {

std::uint64_t count_tokens_digits_apart(std::string_view text);

// The same when it is at most `limit`, else limit + 1: for a count that only
// decides whether a text fits, counting stops once the limit is passed.
std::uint64_t count_tokens_digits_apart_up_to(std::string_view text, std::uint64_t limit);

// The two counts of a value's compact JSON text (no white space between its
// tokens, text that is not valid UTF-8 written with replacement characters)
// up to a limit: a text so long that it must pass the limit is not written
// out beyond that length.
std::uint64_t json_tokens_digits_apart_up_to(const nlohmann::json& value, std::uint64_t limit);
std::uint64_t json_tokens_up_to(const nlohmann::json& value, std::uint64_t limit);

}  // namespace wendro::supervisor
