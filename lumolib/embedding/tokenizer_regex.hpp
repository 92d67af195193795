#pragma once
// The regular expressions of tokenizer.json rules (Replace, Split and the
// byte-level pattern). They need look-around, so they run on oniguruma, whose
// header stays inside tokenizer_regex.cpp.
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "wendro/core/result.hpp"

namespace lumolib::embedding {

class TokenizerRegex {
 public:
  static wendro::Result<TokenizerRegex> compile(std::string_view pattern);

  // Byte ranges [start, end) of the successive matches in `text` (valid
  // UTF-8), left to right, never overlapping; after an empty match the search
  // goes on one character further.
  std::vector<std::pair<size_t, size_t>> find_all(std::string_view text) const;

 private:
  std::shared_ptr<void> regex_;  // the compiled oniguruma regex
};

}  // namespace lumolib::embedding
