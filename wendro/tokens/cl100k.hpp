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
  std::vector<TokenId> encode(std::string_view text) const;
  // The bytes of a token; empty for an id outside the vocabulary.
  std::string_view token_bytes(TokenId token) const;
  std::string decode(std::span<const TokenId> tokens) const;
  std::size_t vocabulary_size() const;

  // Text that is not valid UTF-8 is encoded run by run: each valid run as
  // usual, each byte of an invalid sequence as that byte's own token. Valid
  // text is never affected, and decode(encode(text)) == text for any bytes.

 private:
  Cl100k();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wendro::tokens
