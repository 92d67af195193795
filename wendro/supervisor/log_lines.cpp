/*
 * Decides for one line of tool output whether it reports a failure and where the message starts.
 * classify_log_line strips colour sequences into a copy and hands the plain text to
 * error_message_of_line, which looks for a timestamp, a verdict, known markers, a quoted command
 * and a file position before it falls back to match_failure_text. The first recogniser that claims
 * the line settles it, also with a no, so their order is part of the result. The slices returned
 * point into the caller's text, which must outlive them.
 */
#include "wendro/supervisor/log_lines.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <re2/re2.h>
#include <utf8proc.h>

#include "wendro/core/utf8.hpp"
#include "wendro/supervisor/gate_answer/cut_view.hpp"
#include "wendro/core/ascii.hpp"

namespace wendro::supervisor {
namespace {

// Unicode white space as a character class body, for the patterns.
#define WENDRO_LOG_LINE_SPACE \
  "\\t\\n\\x0B\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"

// A constant pattern, built once and kept for the life of the process; one
// that does not compile is a defect of the program.
const re2::RE2& compiled_log_pattern(const char* text, const char* what) {
  // Not deleted anywhere, so the references kept by the pattern functions stay valid even while
  // static objects are destroyed at exit.
  const auto* pattern = new re2::RE2(text);
  if (!pattern->ok()) {
    std::fprintf(stderr, "wendro: internal error: expected a %s: %s\n", what, pattern->error().c_str());
    std::abort();
  }
  return *pattern;
}

// Groups 1 and 2 hold a number and its word (`3 failed`), groups 3 and 4 a word and its number
// (`failures: 3`, `errors=0`). `filtered out` stands before the general word because it contains a
// blank, at which `[A-Za-z]+` would stop.
const re2::RE2& count_pair_pattern() {
  static const re2::RE2& pattern = compiled_log_pattern(
      R"(^(?:([0-9]+)[ \t]+((?i:filtered out)|[A-Za-z]+)|((?i:filtered out)|[A-Za-z]+)(?:[ \t]*[:=][ \t]*|[ \t]+)([0-9]+)))",
      "valid count pair pattern");
  return pattern;
}

// Matches escape sequences that end in `m`, such as `\x1B[31m`; other terminal sequences, cursor
// moves for instance, stay in the text.
const re2::RE2& sgr_pattern() {
  static const re2::RE2& pattern = compiled_log_pattern(R"(\x1B\[[0-?]*[ -/]*m)", "valid SGR pattern");
  return pattern;
}

// Accepts `zsh: command not found: foo`, `bash: foo: command not found`, `sh: 1: foo: not found`
// and `make[1]: *** `. In the forms that end in `not found` nothing but white space may follow, so
// a longer sentence with these words is not taken.
const re2::RE2& shell_make_pattern() {
  static const re2::RE2& pattern = compiled_log_pattern(
      "^(?:(?:bash|zsh|sh|dash|ksh): (?:command not found: [^" WENDRO_LOG_LINE_SPACE
      "]|(?:[0-9]+: )?[^" WENDRO_LOG_LINE_SPACE ":]+: (?:command )?not found[" WENDRO_LOG_LINE_SPACE
      R"(]*$)|g?make(?:\[[0-9]+\])?: \*\*\* ))",
      "valid shell and make pattern");
  return pattern;
}

#undef WENDRO_LOG_LINE_SPACE

// Views the same bytes without a copy, so a match's data pointer can be turned back into an offset
// in the text.
re2::StringPiece piece_of(std::string_view text) { return {text.data(), text.size()}; }

// Plain range checks do not depend on the locale, and bytes of multi-byte characters fail them
// whether char is signed or not.
constexpr bool is_capital(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_punct(char c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

bool ascii_istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && wendro::ascii::iequals(text.substr(0, prefix.size()), prefix);
}

// One lower-case letter, digit or punctuation mark is enough for a no, and so is an empty word.
bool all_capitals(std::string_view word) {
  if (word.empty()) return false;
  for (const char c : word) {
    if (!is_capital(c)) return false;
  }
  return true;
}

// Byte length of the white-space character at `at`, or 0.
std::size_t space_length_at(std::string_view text, std::size_t at) {
  const auto d = utf8::decode(text, at);
  return d.valid && utf8::is_space(d.scalar) ? d.length : 0;
}

// The length is kept beside the position because a white-space character may take several bytes
// (U+3000 takes three); callers go on at `at + length`.
struct SpaceAt {
  std::size_t at = std::string_view::npos;
  std::size_t length = 0;
};

// Steps by whole characters, so a byte inside a longer character is not mistaken for a space. The
// loop relies on utf8::decode giving a length above zero for malformed bytes too.
SpaceAt first_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t n = space_length_at(text, i); n > 0) return {i, n};
    i += utf8::decode(text, i).length;
  }
  return {};
}

// Scans forward and keeps the latest hit, since characters are decoded from their first byte; for
// `a  b` the result is the second blank, at 2.
SpaceAt last_space(std::string_view text) {
  SpaceAt last;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = space_length_at(text, i);
    if (n > 0) last = {i, n};
    i += n > 0 ? n : utf8::decode(text, i).length;
  }
  return last;
}

// The first word of a text (after leading white space); empty when none.
std::string_view first_word_of(std::string_view text) {
  const std::string_view t = utf8::trim_space_start(text);
  return t.substr(0, std::min(first_space(t).at, t.size()));
}

// Letters and numbers of any script pass. Combining marks are in none of these categories, so a
// letter written with a separate accent fails at the accent.
bool is_unicode_alnum(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT: case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return true;
    default: return false;
  }
}

// Whether every character of the text passes `keep` (Unicode letters and
// digits, plus the ASCII characters in `extra`).
bool all_alnum_or(std::string_view text, std::string_view extra) {
  // An empty text passes, so callers make sure that there is something in front of the colon or
  // the quote.
  for (std::size_t i = 0; i < text.size();) {
    const auto d = utf8::decode(text, i);
    if (!d.valid) return false;
    // The test for ASCII must come before the cast: U+202E narrowed to one byte would be 0x2E and
    // pass as a dot.
    if (!is_unicode_alnum(d.scalar) && !(d.scalar < 0x80 && extra.find(static_cast<char>(d.scalar)) != extra.npos)) {
      return false;
    }
    i += d.length;
  }
  return true;
}

// ---- test summaries ----

constexpr std::array<std::string_view, 7> kSummaryFailureWords{"failed", "failing", "failure", "failures",
                                                               "error",  "errors",  "errored"};
// These words decide nothing but let the scan of a summary go on to the next pair; a word in
// neither list ends it.
constexpr std::array<std::string_view, 14> kSummaryNeutralWords{
    "passed",  "passing", "tests",   "test",    "runs",         "assertions", "warnings",
    "warning", "ignored", "skipped", "pending", "filtered out", "measured",   "total"};

template <std::size_t N>
bool in_word_list(const std::array<std::string_view, N>& list, std::string_view word) {
  for (const auto entry : list) {
    if (wendro::ascii::iequals(word, entry)) return true;
  }
  return false;
}

// Strips the frame that a test runner puts around its counts: `=== 1 failed, 2 passed ===` becomes
// `1 failed, 2 passed`, and `Tests: 1 failed` becomes `1 failed`. At most one of the prefixes is
// removed, and their case must match.
std::string_view summary_body(std::string_view line) {
  if (line.starts_with("==")) {
    // Trailing white space has to go first, or the loop over the closing `=` signs would stop at
    // once.
    std::string_view body = utf8::trim_space_end(line);
    while (body.starts_with('=')) body.remove_prefix(1);
    while (body.ends_with('=')) body.remove_suffix(1);
    return utf8::trim_space(body);
  }
  for (const std::string_view prefix : {"Tests:", "test result: FAILED.", "test result: ok."}) {
    if (line.starts_with(prefix)) {
      line.remove_prefix(prefix.size());
      break;
    }
  }
  return utf8::trim_space_start(line);
}

// ---- timestamps ----

// Reads 1 or 2 ASCII digits starting at `at` within [lo, hi]; advances `at`.
bool read_number(std::string_view s, std::size_t& at, std::size_t min_digits, std::size_t max_digits, int lo, int hi) {
  // The limits on digits come from the caller, 4 and 4 for a year. Digits beyond the maximum are
  // left in place: `123` with a maximum of 2 reads 12, and the caller's next check then meets the
  // 3. `at` moves only on success, and four digits at most keep `value` far from overflow.
  std::size_t n = 0;
  int value = 0;
  while (at + n < s.size() && n < max_digits && is_ascii_digit(s[at + n])) {
    value = value * 10 + (s[at + n] - '0');
    ++n;
  }
  if (n < min_digits || value < lo || value > hi) return false;
  at += n;
  return true;
}

bool read_char(std::string_view s, std::size_t& at, char c) {
  if (at >= s.size() || s[at] != c) return false;
  ++at;
  return true;
}

// year-month-day with a real day of that month.
bool read_date(std::string_view s, std::size_t& at) {
  const std::size_t start = at;
  if (!read_number(s, at, 4, 4, 0, 9999)) return false;
  int year = 0;
  for (std::size_t i = start; i < at; ++i) year = year * 10 + (s[i] - '0');
  // `at` is still on the dash here, so the month's digits begin one further on. They are converted
  // below, after read_number has confirmed them.
  const std::size_t month_at = at + 1;
  if (!read_char(s, at, '-') || !read_number(s, at, 1, 2, 1, 12)) return false;
  int month = 0;
  for (std::size_t i = month_at; i < at; ++i) month = month * 10 + (s[i] - '0');
  constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2000 is a leap year and 1900 is not, so `1900-02-29` is refused; the table holds 29 for
  // February and the next line lowers it to 28 in other years.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int days = month == 2 && !leap ? 28 : kDays[month - 1];
  return read_char(s, at, '-') && read_number(s, at, 1, 2, 1, days);
}

// The whole token must be the date, so `2024-05-01T12:00:00Z` fails here and is left to
// is_rfc3339_date_time.
bool is_calendar_date(std::string_view s) {
  std::size_t at = 0;
  return read_date(s, at) && at == s.size();
}

// hours:minutes:seconds, leaving `at` after the seconds.
bool read_clock(std::string_view s, std::size_t& at) {
  // Seconds run to 60 to admit a leap second. A failure part of the way leaves `at` moved, so
  // callers give up on a no instead of trying another form from there.
  return read_number(s, at, 1, 2, 0, 23) && read_char(s, at, ':') && read_number(s, at, 1, 2, 0, 59) &&
         read_char(s, at, ':') && read_number(s, at, 1, 2, 0, 60);
}

// Takes the whole run of digits and then judges its length; unlike read_number it moves `at` even
// when it fails.
bool read_fraction(std::string_view s, std::size_t& at, std::size_t max_digits) {
  const std::size_t start = at;
  while (at < s.size() && is_ascii_digit(s[at])) ++at;
  return at > start && at - start <= max_digits;
}

// Wants a zone at the end: `2024-05-01T12:00:00Z` and `2024-05-01T12:00:00.25+02:00` pass,
// `2024-05-01T12:00:00` does not.
bool is_rfc3339_date_time(std::string_view s) {
  std::size_t at = 0;
  if (!read_date(s, at) || at >= s.size() || (s[at] != 'T' && s[at] != 't')) return false;
  ++at;
  if (!read_clock(s, at)) return false;
  if (at < s.size() && s[at] == '.') {
    ++at;
    if (!read_fraction(s, at, 9)) return false;
  }
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) return at + 1 == s.size();
  if (at >= s.size() || (s[at] != '+' && s[at] != '-')) return false;
  ++at;
  return read_number(s, at, 2, 2, 0, 23) && read_char(s, at, ':') && read_number(s, at, 2, 2, 0, 59) &&
         at == s.size();
}

// Accepts `12:00:00`, `12:00:00.123` and `12:00:00,123`. After a comma the fraction may have up to
// 9 digits, after a dot any number of them.
bool is_time_of_day(std::string_view s) {
  std::size_t at = 0;
  if (const std::size_t comma = s.find(','); comma != s.npos) {
    const std::string_view fraction = s.substr(comma + 1);
    std::size_t f = 0;
    return read_clock(s.substr(0, comma), at) && at == comma && read_fraction(fraction, f, 9) && f == fraction.size();
  }
  if (!read_clock(s, at)) return false;
  if (at < s.size() && s[at] == '.') {
    ++at;
    if (!read_fraction(s, at, s.size())) return false;
  }
  return at == s.size();
}

// The text after a leading timestamp, when the line starts with one.
std::optional<std::string_view> after_timestamp(std::string_view t) {
  // For `[2024-05-01 12:00:00] FAILED x` the first token is the date, the second is `12:00:00]`,
  // which loses its bracket, and `FAILED x` is returned. A timestamp with no white space after it
  // gives no result, as there is no message to judge.
  std::string_view s = t;
  const bool bracketed = s.starts_with('[');
  if (bracketed) s.remove_prefix(1);
  if (s.empty() || !is_ascii_digit(s.front())) return std::nullopt;
  SpaceAt sp = first_space(s);
  if (sp.at == s.npos) return std::nullopt;
  std::string_view tok = s.substr(0, sp.at);
  std::string_view rest = s.substr(sp.at + sp.length);
  const bool dated = is_calendar_date(tok);
  // A lone date is not enough: the token after it becomes the one that is tested as a time.
  if (dated) {
    rest = utf8::trim_space_start(rest);
    if (rest.empty()) return std::nullopt;
    sp = first_space(rest);
    if (sp.at == rest.npos) return std::nullopt;
    tok = rest.substr(0, sp.at);
    rest = rest.substr(sp.at + sp.length);
  }
  if (bracketed) {
    if (!tok.ends_with(']')) return std::nullopt;
    tok.remove_suffix(1);
  }
  // After a separate date only a time of day fits; without one, the token may be a full date-time
  // or a bare time.
  if (!(!dated && is_rfc3339_date_time(tok)) && !is_time_of_day(tok)) return std::nullopt;
  return rest;
}

// A message that follows a timestamp: a verdict, or a failure keyword as its
// first word (with a colon, or in capitals).
std::optional<std::string_view> message_after_timestamp(std::string_view rest) {
  // Stricter than the rules for lines without a timestamp: `12:00:01 FAILED to connect` and
  // `12:00:01 error: disk` are reported, `12:00:01 failed to connect` is not.
  const std::string_view msg = utf8::trim_space_start(rest);
  if (const auto verdict = line_verdict(msg)) {
    if (*verdict) return msg;
    return std::nullopt;
  }
  const std::string_view w = first_word_of(msg);
  if (w.empty()) return std::nullopt;
  if (w.ends_with(':')) {
    if (is_failure_keyword(w.substr(0, w.size() - 1))) return msg;
    return std::nullopt;
  }
  if (all_capitals(w) && is_failure_keyword(w)) return msg;
  return std::nullopt;
}

// A verdict decides; otherwise the failure rules judge the text.
std::optional<std::string_view> judged_message(std::string_view msg, bool strict) {
  if (const auto verdict = line_verdict(msg)) {
    if (*verdict) return msg;
    return std::nullopt;
  }
  return match_failure_text(msg, strict);
}

// `text` is what follows the keyword's start; `matched` the first characters
// that matched the keyword.
bool keyword_at_start_holds(std::string_view keyword, std::string_view matched, std::string_view after,
                            bool strict) {
  // A keyword that ends the text, carries its own `:` or `[`, or is followed by a colon stands by
  // itself. Otherwise white space must follow, so `failedx` is refused, and a caller that is not
  // strict also needs a bracket or capitals: `failed (2)` and `FAILED foo` hold, `failed over`
  // does not.
  if (after.empty() || keyword.ends_with(':') || keyword.ends_with('[') || after.front() == ':') return true;
  if (space_length_at(after, 0) == 0) return false;
  if (strict) return true;
  if (utf8::trim_space_start(after).starts_with('(')) return true;
  return all_capitals(matched);
}

// `exit code: 1` arrives here as `: 1`. The word must be a whole number in the signed 32-bit
// range: `0`, `-0`, `1,` and text without a number are not failures.
bool exit_code_is_failure(std::string_view rest) {
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == ':' || rest.front() == '=')) rest.remove_prefix(1);
  const std::string_view word = first_word_of(rest);
  if (word.empty()) return false;
  std::size_t at = 0;
  bool negative = false;
  if (word[0] == '+' || word[0] == '-') {
    negative = word[0] == '-';
    at = 1;
  }
  if (at == word.size()) return false;
  std::int64_t value = 0;
  for (; at < word.size(); ++at) {
    if (!is_ascii_digit(word[at])) return false;
    value = value * 10 + (word[at] - '0');
    // Checking after each digit keeps a long run of digits from overflowing the 64-bit value.
    // 2147483648 itself gets through here because it is in range with a minus sign; the test after
    // the loop refuses it without one.
    if (value > 2147483648LL) return false;
  }
  if (!negative && value > 2147483647LL) return false;
  return value != 0;
}

}  // namespace

// Compares whole words: `Error` equals the entry `error:` once its colon is gone, while `errors`
// equals none.
bool is_failure_keyword(std::string_view word) {
  for (std::string_view keyword : FAILURE_KEYWORDS) {
    while (keyword.ends_with('[') || keyword.ends_with(':')) keyword.remove_suffix(1);
    if (wendro::ascii::iequals(word, keyword)) return true;
  }
  return false;
}

// Reads count pairs from left to right until one does not fit. `0 failed, 3 passed` gives false,
// `3 passed, 1 failed` gives true as soon as the second pair is read, and `3 passed` gives no
// verdict, because no failure word was seen.
std::optional<bool> match_test_summary(std::string_view line) {
  std::string_view rest = summary_body(line);
  std::optional<bool> verdict;
  while (true) {
    re2::StringPiece groups[5];
    if (!count_pair_pattern().Match(piece_of(rest), 0, rest.size(), re2::RE2::ANCHOR_START, groups, 5)) {
      return verdict;
    }
    // RE2 leaves a group that took no part in the match with a null data pointer, which tells the
    // two word orders apart.
    const bool numbered_first = groups[1].data() != nullptr;
    const std::string_view g1(numbered_first ? groups[1].data() : groups[3].data(),
                              numbered_first ? groups[1].size() : groups[3].size());
    const std::string_view g2(numbered_first ? groups[2].data() : groups[4].data(),
                              numbered_first ? groups[2].size() : groups[4].size());
    const std::string_view matched(groups[0].data(), groups[0].size());
    const std::string_view after = rest.substr(matched.size());
    const std::string_view t = utf8::trim_space_start(after);
    const bool spaced = t.size() < after.size();
    const bool sep = !t.empty() && (t.front() == ',' || t.front() == ';' || t.front() == '|');
    const bool bounded =
        t.empty() || sep || (after.starts_with('.') && (after.size() == 1 || space_length_at(after, 1) > 0));
    // What follows must end the pair: white space, a separator, the end of the text or a closing
    // full stop. In `failed 3x` the `x` does not, so the scan stops.
    if (!spaced && !bounded) return verdict;
    std::string_view count = g1;
    std::string_view word = g2;
    if (!is_ascii_digit(g1.front())) {
      count = g2;
      word = g1;
      // A word and a number joined by mere blanks can be prose, as in `failed 3 times`, so this
      // form must also be followed by a separator, a full stop or the end.
      if (matched.find_first_of(":=") == matched.npos && !bounded) return verdict;
    }
    if (in_word_list(kSummaryFailureWords, word)) {
      // Looks for a digit other than 0 instead of converting the count, so its length cannot cause
      // an overflow and `00` still means none.
      if (count.find_first_not_of('0') != count.npos) return true;
      verdict = false;
    } else if (!in_word_list(kSummaryNeutralWords, word)) {
      return verdict;
    }
    // A separator is stepped over and white space leads on to the next pair; after a full stop or
    // at the end the verdict so far stands.
    if (sep) {
      rest = t.substr(1);
    } else if (spaced) {
      rest = t;
    } else {
      return verdict;
    }
    rest = utf8::trim_space_start(rest);
  }
}

// Comparing the optional itself with true makes an absent verdict 0 as well; testing it as a
// condition would also count an explicit no.
int test_summary_reports_failures(std::string_view line) { return match_test_summary(line) == true ? 1 : 0; }

// Counts come before the level word. The level must be in capitals and may be written `ERROR`,
// `ERROR:`, `[ERROR]` or `[ERROR]:`; the colon is removed first so that the closing bracket is
// then the last character.
std::optional<bool> line_verdict(std::string_view text) {
  if (const auto verdict = match_test_summary(text)) return verdict;
  std::string_view word = first_word_of(text);
  if (word.empty()) return std::nullopt;
  if (word.ends_with(':')) word.remove_suffix(1);
  if (word.starts_with('[') && word.size() >= 2 && word.ends_with(']')) word = word.substr(1, word.size() - 2);
  if (word == "ERROR" || word == "FATAL") return true;
  if (word == "INFO" || word == "WARN" || word == "WARNING" || word == "TRACE" || word == "DEBUG") return false;
  return std::nullopt;
}

std::optional<std::string_view> match_failure_text(std::string_view text, bool strict) {
  // An exception-style name before the first colon: `TypeError:`, `app.db.ConnectionException:`.
  if (const std::size_t colon = text.find(':'); colon != text.npos && colon > 0) {
    const std::string_view name = text.substr(0, colon);
    if (all_alnum_or(name, "._")) {
      // Walks back to the last capital of the name: `app.db.ConnectionException` leaves
      // `Exception` and `TypeError` leaves `Error`, which are then compared as keywords. A name
      // without a capital is left to the rules below.
      std::size_t capital = name.size();
      while (capital > 0 && !is_capital(name[capital - 1])) --capital;
      if (capital > 0 && is_failure_keyword(name.substr(capital - 1))) return text;
    }
  }
  // A capitalised keyword closing the line after punctuation: `test x ... FAILED`.
  {
    const std::string_view trimmed = utf8::trim_space_end(text);
    const SpaceAt sp = last_space(trimmed);
    if (sp.at != trimmed.npos) {
      const std::string_view last = trimmed.substr(sp.at + sp.length);
      const std::string_view before = utf8::trim_space_end(trimmed.substr(0, sp.at));
      // The punctuation is what separates a result column from a sentence: `test x ... FAILED`
      // passes by its dots, while `the build FAILED` does not pass here.
      if (all_capitals(last) && is_failure_keyword(last) && !before.empty() && is_ascii_punct(before.back())) {
        return text;
      }
    }
  }
  // Settled here either way. If `exit code 0` went on to the loop, the keyword `exit code` would
  // hold for a strict caller and report a success as a failure.
  if (ascii_istarts_with(text, "exit code")) {
    if (exit_code_is_failure(text.substr(9))) return text;
    return std::nullopt;
  }
  for (const std::string_view keyword : FAILURE_KEYWORDS) {
    if (!ascii_istarts_with(text, keyword)) continue;
    if (keyword_at_start_holds(keyword, text.substr(0, keyword.size()), text.substr(keyword.size()), strict)) {
      return text;
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> error_message_of_line(std::string_view line) {
  const std::string_view t = utf8::trim_space_start(line);
  // A timestamp settles the line: when its message is not judged a failure, none of the rules
  // below is tried.
  if (const auto rest = after_timestamp(t)) return message_after_timestamp(*rest);
  if (const auto verdict = line_verdict(t)) {
    if (*verdict) return t;
    return std::nullopt;
  }
  if (gate_answer::is_failure_marker_line(t)) return t;
  if (re2::RE2::PartialMatch(piece_of(t), shell_make_pattern())) return t;
  // A command quoted as an operand: `Command 'npm test' failed with exit code 1`.
  if (const std::size_t open = t.find(" '"); open != t.npos && all_alnum_or(t.substr(0, open), "")) {
    // In the example `open` is 7 and the closing quote is found at 8 of `quoted`, so the message
    // is `failed with exit code 1`. The strict rule is needed for it, as a lower-case `failed`
    // before a plain word would not hold otherwise.
    const std::string_view quoted = t.substr(open + 2);
    if (const std::size_t close = quoted.find("' "); close != quoted.npos) {
      const std::string_view rest = quoted.substr(close + 2);
      if (const auto verdict = line_verdict(rest)) {
        if (*verdict) return rest;
        return std::nullopt;
      }
      return match_failure_text(rest, true);
    }
  }
  // A file and line before the message: `src/main.c:42:7: error: expected ;`.
  if (const std::size_t colon_space = t.find(": "); colon_space != t.npos) {
    // In the example the head is `src/main.c:42:7`; the digits after its last colon mark it as a
    // position, and `error: expected ;` is judged alone.
    const std::string_view head = t.substr(0, colon_space);
    const std::size_t last_colon = head.rfind(':');
    if (last_colon != head.npos && last_colon + 1 < head.size() &&
        head.find_first_not_of("0123456789", last_colon + 1) == head.npos) {
      return judged_message(utf8::trim_space_start(t.substr(colon_space + 2)), false);
    }
  }
  return match_failure_text(t, false);
}

std::optional<std::string_view> classify_log_line(std::string_view line) {
  if (line.find("\x1B[") == line.npos) return error_message_of_line(line);
  // The message found below points into this local copy, so just its offset is used and the
  // returned slice is cut from `line`.
  std::string plain(line);
  re2::RE2::GlobalReplace(&plain, sgr_pattern(), "");
  const auto message = error_message_of_line(plain);
  if (!message) return std::nullopt;
  // Map the message back onto the coloured line: each escape before it
  // moves the start on by its length.
  std::size_t offset = plain.size() - message->size();
  std::size_t pos = 0;
  re2::StringPiece match;
  while (pos < line.size() &&
         sgr_pattern().Match(piece_of(line), pos, line.size(), re2::RE2::UNANCHORED, &match, 1)) {
    // For `\x1B[2m12:00:00\x1B[0m ERROR x` the message starts at 9 in the plain text. The escape
    // at 0 moves that to 13, the one at 12 lies before 13 and moves it to 17, which is where
    // `ERROR x` stands in the coloured line.
    const auto start = static_cast<std::size_t>(match.data() - line.data());
    if (start >= offset) break;
    offset += match.size();
    pos = start + match.size();
  }
  return line.substr(std::min(offset, line.size()));
}

}  // namespace wendro::supervisor
