#include "wendro/tokens/truncate_middle.hpp"

#include <algorithm>

#include "wendro/core/utf8.hpp"
#include "wendro/tokens/token_counter.hpp"

namespace wendro::tokens {

namespace {

// The longest suffix of `text` of at most `n` tokens, searched in a window of
// the last max(n, 512) x 128 bytes that starts on a character boundary. Each
// count stops once it passes n, so a step costs what n tokens cost.
std::string_view tail_within_tokens(std::string_view text, std::uint64_t n) {
  const std::uint64_t per = std::max<std::uint64_t>(n, 512);
  std::size_t start = 0;
  if (per <= text.size() / 128) {
    start = text.size() - static_cast<std::size_t>(per * 128);
    while (start < text.size() && utf8::is_continuation(static_cast<unsigned char>(text[start]))) ++start;
  }
  const std::string_view window = text.substr(start);
  if (count_tokens_up_to(window, n) <= n) return window;
  // The suffix from `fits` is within n tokens, the one from `over` is not;
  // both are character boundaries.
  std::size_t over = 0, fits = window.size();
  auto boundary = [&](std::size_t at) { return !utf8::is_continuation(static_cast<unsigned char>(window[at])); };
  while (fits - over > 1) {
    const std::size_t mid = over + (fits - over) / 2;
    std::size_t at = mid;
    while (at < fits && !boundary(at)) ++at;
    if (at == fits) {
      for (at = mid; at > over && !boundary(at);) --at;
      if (at == over) break;  // no boundary between the two
    }
    if (count_tokens_up_to(window.substr(at), n) > n) over = at;
    else fits = at;
  }
  return window.substr(fits);
}

}  // namespace

std::string truncate_middle_to_tokens(std::string_view text, std::uint64_t budget, std::string_view marker) {
  if (text.empty()) return {};
  if (count_tokens_up_to(text, budget) <= budget) return std::string(text);
  const std::uint64_t marker_tokens = count_tokens(marker);
  if (budget <= marker_tokens + 2) return truncate_to_tokens(text, budget);
  const std::uint64_t room = budget - marker_tokens;
  const std::string head = truncate_to_tokens(text, room / 2);
  for (std::uint64_t n = room - room / 2;; --n) {
    std::string result = head;
    result += marker;
    if (n > 0) result += tail_within_tokens(text, n);
    if (n == 0 || count_tokens_up_to(result, budget) <= budget) return result;
  }
}

}  // namespace wendro::tokens
