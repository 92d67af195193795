#pragma once
// The cl100k_base byte-pair encoder: its published ranks (embedded at build
// time), its pre-tokeniser pattern, and ordinary-text encoding. Special-token
// markers such as "<|endoftext|>" are plain characters to it.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/core/result.hpp"

namespace wendro::tokens {

using TokenId = std::uint32_t;

class Cl100k {
 public:
  // Builds the encoder from the embedded ranks. Costs a few milliseconds;
  // build it once and share it: every method is safe to call from any thread.
  static Result<std::unique_ptr<Cl100k>> create();
  ~Cl100k();
  Cl100k(const Cl100k&) = delete;
  Cl100k& operator=(const Cl100k&) = delete;

  // The number of tokens of `text`, without building the token list.
  std::uint64_t count(std::string_view text) const;
  // The same when it is at most `limit`, else limit + 1: counting stops once
  // the limit is passed, and a text that cannot fit is not counted at all.
  std::uint64_t count_up_to(std::string_view text, std::uint64_t limit) const;
  std::vector<TokenId> encode(std::string_view text) const;
  // The tokens of `text` when it has at most `limit`; else more than `limit`
  // first tokens, whose bytes are a prefix of the text. Encoding stops after
  // the piece that passes the limit; a piece that passes it on its own is
  // encoded from its first bytes only (as many as pass it whatever they are),
  // so its tokens may differ near where the limit falls from those the whole
  // piece would give, and still encode to themselves.
  std::vector<TokenId> encode_prefix(std::string_view text, std::uint64_t limit) const;
  // The bytes of a token; empty for an id outside the vocabulary.
  std::string_view token_bytes(TokenId token) const;
  std::string decode(std::span<const TokenId> tokens) const;
  std::size_t vocabulary_size() const;
  // The length of the longest token: a text of n bytes has at least
  // n / max_token_bytes() tokens, rounded up.
  std::size_t max_token_bytes() const;

  // Text that is not valid UTF-8 is encoded run by run: each valid run as
  // usual, each byte of an invalid sequence as that byte's own token. Valid
  // text is never affected, and decode(encode(text)) == text for any bytes.

 private:
  Cl100k();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wendro::tokens
