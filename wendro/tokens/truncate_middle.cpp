#include "wendro/tokens/truncate_middle.hpp"

#include <algorithm>
#include <vector>

#include "wendro/core/utf8.hpp"
#include "wendro/tokens/token_counter.hpp"

namespace wendro::tokens {

namespace {

// The longest suffix of `text` of at most `n` tokens, searched in a window of
// the last max(n, 512) x 128 bytes that starts on a character boundary.
std::string_view tail_within_tokens(std::string_view text, std::uint64_t n) {
  const std::uint64_t per = std::max<std::uint64_t>(n, 512);
  std::size_t start = 0;
  if (per <= text.size() / 128) {
    start = text.size() - static_cast<std::size_t>(per * 128);
    while (start < text.size() && utf8::is_continuation(static_cast<unsigned char>(text[start]))) ++start;
  }
  const std::string_view window = text.substr(start);
  if (count_tokens(window) <= n) return window;
  std::vector<std::size_t> bounds;
  bounds.push_back(0);
  for (std::size_t at = 1; at < window.size(); ++at) {
    if (!utf8::is_continuation(static_cast<unsigned char>(window[at]))) bounds.push_back(at);
  }
  bounds.push_back(window.size());
  std::size_t lo = 0;
  std::size_t hi = bounds.size() - 1;
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (count_tokens(window.substr(bounds[mid])) > n) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return window.substr(bounds[lo]);
}

}  // namespace

std::string truncate_middle_to_tokens(std::string_view text, std::uint64_t budget, std::string_view marker) {
  if (text.empty()) return {};
  if (count_tokens(text) <= budget) return std::string(text);
  const std::uint64_t marker_tokens = count_tokens(marker);
  if (budget <= marker_tokens + 2) return truncate_to_tokens(text, budget);
  const std::uint64_t room = budget - marker_tokens;
  const std::string head = truncate_to_tokens(text, room / 2);
  for (std::uint64_t n = room - room / 2;; --n) {
    std::string result = head;
    result += marker;
    if (n > 0) result += tail_within_tokens(text, n);
    if (n == 0 || count_tokens(result) <= budget) return result;
  }
}

}  // namespace wendro::tokens
