#include "wendro/supervisor/token_estimate.hpp"

#include "wendro/tokens/token_counter.hpp"

namespace wendro::supervisor {

std::uint64_t count_tokens_digits_apart(std::string_view text) {
  std::uint64_t total = 0;
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') continue;
    if (i > run_start) total += tokens::count_tokens(text.substr(run_start, i - run_start));
    ++total;
    run_start = i + 1;
  }
  if (run_start < text.size()) total += tokens::count_tokens(text.substr(run_start));
  return total;
}

}  // namespace wendro::supervisor
