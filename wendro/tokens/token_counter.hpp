#pragma once
// Token budgets: every size the supervisor measures is a count of cl100k_base
// tokens. When the tokenizer cannot be created, an estimate of four characters
// per token takes its place for the rest of the process.
#include <cstdint>
#include <string>
#include <string_view>

namespace wendro::tokens {

class Cl100k;

// The number of tokens of `text` encoded as ordinary text ("<|endoftext|>" is
// the characters it consists of). Without a tokenizer: the number of
// characters divided by four, at least 1. Never fails.
std::uint64_t count_tokens(std::string_view text);

// count_tokens(text) when it is at most `limit`, else limit + 1: for a count
// that only decides whether a text fits, it stops once the limit is passed.
std::uint64_t count_tokens_up_to(std::string_view text, std::uint64_t limit);

// A length in bytes past which every text counts more than `limit` tokens:
// a check whose text would be longer need not write it out to know.
std::uint64_t bytes_past_limit(std::uint64_t limit);

// The longest prefix of `text`, ending on a character boundary, whose tokens
// are the first `max_tokens` tokens of `text` or fewer; `text` itself when it
// fits. Only the tokens up to the cut are encoded: when the cut falls in one
// pre-token so long that it alone passes the budget (a run of one character
// of megabytes, say), that piece's tokens are those of its first bytes
// (Cl100k::encode_prefix). Without a tokenizer: a cut at 4 x max_tokens
// bytes, moved back to a character boundary. Never fails.
std::string truncate_to_tokens(std::string_view text, std::uint64_t max_tokens);

// The process-wide tokenizer, created on first use (concurrent first callers
// wait for the one creation); null when its creation failed. Never retried.
const Cl100k* shared_tokenizer();

// The two measures with a given tokenizer, or with the four-characters
// estimate when it is null.
std::uint64_t count_tokens_with(const Cl100k* tokenizer, std::string_view text);
std::uint64_t count_tokens_up_to_with(const Cl100k* tokenizer, std::string_view text, std::uint64_t limit);
std::string truncate_to_tokens_with(const Cl100k* tokenizer, std::string_view text,
                                    std::uint64_t max_tokens);

}  // namespace wendro::tokens
