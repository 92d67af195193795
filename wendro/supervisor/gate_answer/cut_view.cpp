/*
 * Shortens long output by counting decoded characters, not bytes, so a cut falls between
 * characters. cut_output_view keeps the head and tail and passes the middle slice to
 * failure_lines_summary, which walks its lines from the last to the first and asks keeps_line
 * about each. The functions share no state beyond the constants below.
 */
#include "wendro/supervisor/gate_answer/cut_view.hpp"

#include <array>
#include <vector>

#include <utf8proc.h>

#include "wendro/core/utf8.hpp"
#include "wendro/supervisor/log_lines.hpp"

namespace wendro::supervisor::gate_answer {
namespace {

// Equals kHeadChars plus kTailChars, so head and tail cannot overlap and n - kShownWhole is
// exactly the size of the middle. Change the three together.
constexpr std::size_t kShownWhole = 6000;
constexpr std::size_t kHeadChars = 4000;
constexpr std::size_t kTailChars = 2000;
constexpr std::size_t kKeptLineChars = 200;
// Each kept line costs its characters plus one for the newline. Four full lines cost 4 * 201 =
// 804, and a fifth would reach 1005 and is refused.
constexpr std::size_t kKeptBudget = 1000;

// Compared with whole words of a lowercased line, so an entry with a capital letter would not
// match.
constexpr std::array<std::string_view, 19> kResultWords{
    "pass", "passed", "passing", "fail", "failed", "failing", "failure", "failures", "error", "errors",
    "warning", "warnings", "ok", "success", "successful", "successfully", "complete", "completed", "done"};
constexpr std::array<std::string_view, 4> kFailureMarks{"\u00D7", "\u2717", "\u2715", "\u2716"};

// Byte offsets of each character start, plus the end.
std::vector<std::size_t> char_offsets(std::string_view text) {
  std::vector<std::size_t> offsets;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    offsets.push_back(i);
    i += utf8::decode(p + i, text.size() - i).length;
  }
  offsets.push_back(text.size());
  return offsets;
}

bool is_unicode_alpha(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT: case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_NL: return true;
    default: return false;
  }
}

// Bytes that do not decode are copied unchanged. Lowercasing can change a character's byte length,
// so offsets into the result do not apply to the input line.
std::string lowercase(std::string_view line) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(line.data());
  for (std::size_t i = 0; i < line.size();) {
    const auto d = utf8::decode(p + i, line.size() - i);
    if (d.valid) {
      unsigned char buf[4];
      const auto n = utf8proc_encode_char(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.scalar)), buf);
      out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    } else {
      out.append(line.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

// Takes maximal runs of letters as words: "bypass" does not match "pass", while "test_failed" and
// "3failed" both yield "failed".
bool has_result_word(const std::string& lower) {
  const auto* p = reinterpret_cast<const unsigned char*>(lower.data());
  std::size_t word_start = std::string::npos;
  auto is_word = [&](std::size_t end) {
    const std::string_view w(lower.data() + word_start, end - word_start);
    for (const auto r : kResultWords) {
      if (w == r) return true;
    }
    return false;
  };
  for (std::size_t i = 0; i < lower.size();) {
    const auto d = utf8::decode(p + i, lower.size() - i);
    const bool alpha = d.valid && is_unicode_alpha(d.scalar);
    if (alpha && word_start == std::string::npos) word_start = i;
    if (!alpha && word_start != std::string::npos) {
      if (is_word(i)) return true;
      word_start = std::string::npos;
    }
    i += d.length;
  }
  // A word that runs to the end of the line has no following non-letter to close it, so it is
  // tested here.
  return word_start != std::string::npos && is_word(lower.size());
}

bool keeps_line(std::string_view line, TestSummaryMatcher match_test_summary) {
  const std::string lower = lowercase(line);
  for (const auto phrase : FAILURE_KEYWORDS) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  if (is_failure_marker_line(line)) return true;
  if (match_test_summary != nullptr && match_test_summary(utf8::trim_space_start(line)) == 1) return true;
  // A result word alone is too common to count, so a digit must appear as well: "12 passed" is
  // kept by this test, "passed" is not.
  return lower.find_first_of("0123456789") != std::string::npos && has_result_word(lower);
}

}  // namespace

bool is_failure_marker_line(std::string_view line) {
  const std::string_view t = utf8::trim_space_start(line);
  for (const auto mark : kFailureMarks) {
    // A mark counts only with a space right after it; a mark that is glued to text or ends the
    // line is rejected.
    if (t.starts_with(mark)) return t.size() > mark.size() && t[mark.size()] == ' ';
  }
  if (t.starts_with("--- FAIL:")) return true;
  if (!t.starts_with("FAIL")) return false;
  if (t.size() == 4) return true;
  // True when trimming removes something, meaning white space follows FAIL. "FAIL pkg" leaves 3 of
  // 4 bytes and matches; "FAILED" leaves both of its 2 and does not.
  return utf8::trim_space_start(t.substr(4)).size() < t.size() - 4;
}

std::string failure_lines_summary(std::string_view text, TestSummaryMatcher match_test_summary) {
  const std::size_t last_lf = text.rfind('\n');
  // The piece after the last newline continues in the tail when the middle is passed in, so it is
  // dropped. Without a newline there is no complete line end to work from.
  if (last_lf == std::string_view::npos) return {};
  std::string_view rest = text.substr(0, last_lf);
  std::vector<std::string> kept;
  std::size_t total = 0;
  while (true) {
    const std::size_t lf = rest.rfind('\n');
    std::string_view line = lf == std::string_view::npos ? rest : rest.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (keeps_line(line, match_test_summary)) {
      std::string_view trimmed = utf8::trim_space(line);
      const auto offsets = char_offsets(trimmed);
      if (offsets.size() - 1 > kKeptLineChars) trimmed = trimmed.substr(0, offsets[kKeptLineChars]);
      const std::size_t chars = std::min(offsets.size() - 1, kKeptLineChars);
      // Scanning runs backwards, so the budget goes to the latest lines. The first line that does
      // not fit ends the scan, even if a shorter one precedes it.
      if (total + chars + 1 > kKeptBudget) break;
      total += chars + 1;
      kept.emplace_back(trimmed);
    }
    if (lf == std::string_view::npos) break;
    rest = rest.substr(0, lf);
  }
  if (kept.empty()) return {};
  std::string out = "(lines of the cut output that report a result:)\n";
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    out += *it;
    out += "\n";
  }
  return out;
}

std::string cut_output_view(std::string_view output, TestSummaryMatcher match_test_summary) {
  const auto offsets = char_offsets(output);
  const std::size_t n = offsets.size() - 1;
  if (n <= kShownWhole) return std::string(output);
  const std::size_t head_end = offsets[kHeadChars];
  const std::size_t tail_start = offsets[n - kTailChars];
  // With 7000 characters, the head ends at 4000, the tail starts at 5000 and the notice says 1000.
  // That figure counts the whole middle, including lines repeated below it.
  return std::string(output.substr(0, head_end)) + "\n\u2026(" + std::to_string(n - kShownWhole) +
         " characters elided from the middle)\u2026\n" +
         failure_lines_summary(output.substr(head_end, tail_start - head_end), match_test_summary) +
         std::string(output.substr(tail_start));
}

}  // namespace wendro::supervisor::gate_answer
