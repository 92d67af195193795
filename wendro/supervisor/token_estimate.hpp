#pragma once
// The token estimate every size limit of the supervisor's model requests
// uses: each ASCII digit is one token, and every run of text between digits
// is counted by the session token counter.
#include <cstdint>
#include <string_view>

namespace wendro::supervisor {

std::uint64_t count_tokens_digits_apart(std::string_view text);

}  // namespace wendro::supervisor
