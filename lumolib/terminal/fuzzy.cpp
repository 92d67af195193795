#include "lumolib/terminal/fuzzy.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include <utf8proc.h>

#include "wendro/core/utf8.hpp"

namespace lumolib::terminal {

namespace {

// Scoring: every matched character earns `match`, plus a bonus for where it
// sits; a run of matches earns `consecutive` per step; gaps cost.
constexpr int match = 16;
constexpr int boundary_bonus = 8;     // text start, or after a separator
constexpr int case_change_bonus = 7;  // lower case followed by upper case
constexpr int consecutive = 8;
constexpr int gap_open = 3;
constexpr int gap_extend = 1;
constexpr int none = std::numeric_limits<int>::min() / 4;

bool is_separator(char32_t c) {
  return c == U' ' || c == U'/' || c == U'-' || c == U'_' || c == U'.' || c == U':' || c == U',' || c == U'@' ||
         c == U'(' || c == U')' || c == U'[' || c == U']';
}

char32_t fold(char32_t c) { return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))); }

int position_bonus(const std::u32string& text, size_t j) {
  if (j == 0 || is_separator(text[j - 1])) return boundary_bonus;
  auto prev = static_cast<utf8proc_int32_t>(text[j - 1]);
  auto cur = static_cast<utf8proc_int32_t>(text[j]);
  if (utf8proc_islower(prev) && utf8proc_isupper(cur)) return case_change_bonus;
  return 0;
}

}  // namespace

std::optional<int> fuzzy_score(std::u32string_view query, std::string_view text_utf8) {
  if (query.empty()) return 0;
  std::u32string text = wendro::utf8::to_scalars(text_utf8);
  size_t n = text.size(), m = query.size();
  if (m > n) return std::nullopt;
  std::u32string folded(text.size(), 0);
  std::transform(text.begin(), text.end(), folded.begin(), fold);

  // best[j]: the best score with the current query character matched at j.
  std::vector<int> previous(n, none), current(n, none);
  for (size_t i = 0; i < m; ++i) {
    char32_t q = fold(query[i]);
    int carried = none;  // the best earlier match, less the gap up to here
    for (size_t j = 0; j < n; ++j) {
      int here = none;
      if (folded[j] == q) {
        int base = match + position_bonus(text, j);
        if (i == 0) {
          here = base;
        } else {
          int run = j > 0 && previous[j - 1] > none ? previous[j - 1] + consecutive : none;
          int jump = carried > none ? carried : none;
          int best = std::max(run, jump);
          if (best > none) here = best + base;
        }
      }
      // Gaps: a match at j-1 may be followed, after a gap, by one at j+1 or later.
      if (i > 0) {
        int from = j > 0 ? previous[j - 1] : none;
        int extended = carried > none ? carried - gap_extend : none;
        int opened = from > none ? from - gap_open : none;
        carried = std::max(extended, opened);
      }
      current[j] = here;
    }
    std::swap(previous, current);
    std::fill(current.begin(), current.end(), none);
  }
  int best = *std::max_element(previous.begin(), previous.end());
  if (best <= none) return std::nullopt;
  return best;
}

}  // namespace lumolib::terminal
