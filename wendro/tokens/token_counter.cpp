#include "wendro/tokens/token_counter.hpp"

#include <algorithm>
#include <limits>
#include <memory>

#include "wendro/core/log.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/tokens/cl100k.hpp"

namespace wendro::tokens {

namespace {

std::uint64_t estimate(std::string_view text) {
  const std::uint64_t chars = utf8::count_scalars(text);
  return chars / 4 > 0 ? chars / 4 : 1;
}

std::string truncate_by_estimate(std::string_view text, std::uint64_t max_tokens) {
  if (estimate(text) <= max_tokens) return std::string(text);
  if (max_tokens == 0) return {};
  if (max_tokens >= (text.size() + 3) / 4) return std::string(text);  // 4 x max_tokens reaches the end
  std::size_t cut = static_cast<std::size_t>(max_tokens) * 4;
  while (utf8::is_continuation(static_cast<unsigned char>(text[cut]))) {
    if (--cut == 0) return {};
  }
  return std::string(text.substr(0, cut));
}

std::string truncate_by_tokenizer(const Cl100k& tokenizer, std::string_view text,
                                  std::uint64_t max_tokens) {
  // Only the tokens up to the cut are encoded; more than max_tokens of them
  // means the text does not fit.
  const std::vector<TokenId> tokens = tokenizer.encode_prefix(text, max_tokens);
  if (tokens.size() <= max_tokens) return std::string(text);
  // The tokens decode back to the text byte for byte, so the first n tokens
  // decode to the prefix of their summed lengths; that prefix is valid UTF-8
  // when it ends on a character boundary inside the text's valid start.
  const std::size_t valid = utf8::valid_prefix(text);
  std::size_t length = 0;
  for (std::uint64_t k = 0; k < max_tokens; ++k) length += tokenizer.token_bytes(tokens[k]).size();
  for (std::uint64_t n = max_tokens; n > 0; --n) {
    if (length <= valid &&
        (length == valid || !utf8::is_continuation(static_cast<unsigned char>(text[length]))))
      return std::string(text.substr(0, length));
    length -= tokenizer.token_bytes(tokens[n - 1]).size();
  }
  return {};
}

}  // namespace

const Cl100k* shared_tokenizer() {
  static const std::unique_ptr<Cl100k> tokenizer = []() -> std::unique_ptr<Cl100k> {
    auto created = Cl100k::create();
    if (created) return std::move(*created);
    log::debug("{}; counting four characters per token instead", created.error().to_string());
    return nullptr;
  }();
  return tokenizer.get();
}

std::uint64_t count_tokens_with(const Cl100k* tokenizer, std::string_view text) {
  return tokenizer ? tokenizer->count(text) : estimate(text);
}

std::uint64_t count_tokens_up_to_with(const Cl100k* tokenizer, std::string_view text, std::uint64_t limit) {
  if (tokenizer) return tokenizer->count_up_to(text, limit);
  // The estimate is at least the bytes over 16 (four bytes a character at most).
  if (limit < std::numeric_limits<std::uint64_t>::max() / 16 && text.size() / 16 > limit) return limit + 1;
  return std::min(estimate(text), limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1);
}

std::string truncate_to_tokens_with(const Cl100k* tokenizer, std::string_view text,
                                    std::uint64_t max_tokens) {
  return tokenizer ? truncate_by_tokenizer(*tokenizer, text, max_tokens)
                   : truncate_by_estimate(text, max_tokens);
}

std::uint64_t count_tokens(std::string_view text) { return count_tokens_with(shared_tokenizer(), text); }

std::uint64_t bytes_past_limit(std::uint64_t limit) {
  // Each token is at most max_token_bytes() long; the estimate counts at
  // least a token for each 16 bytes (four characters of up to four bytes).
  const Cl100k* tokenizer = shared_tokenizer();
  const std::uint64_t per = tokenizer ? tokenizer->max_token_bytes() : 16;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return limit >= kMax / per - 1 ? kMax : per * (limit + 1);
}

std::uint64_t count_tokens_up_to(std::string_view text, std::uint64_t limit) {
  return count_tokens_up_to_with(shared_tokenizer(), text, limit);
}

std::string truncate_to_tokens(std::string_view text, std::uint64_t max_tokens) {
  return truncate_to_tokens_with(shared_tokenizer(), text, max_tokens);
}

}  // namespace wendro::tokens
