/*
 * Picks the sentences of a request that forbid or demand something. The request is cut into
 * paragraphs, which drops fenced, untrusted and decorated lines; each paragraph is cut into
 * sentences, and each sentence is stripped, tested for form and then searched for a keyword.
 * Sentences are views into their paragraph until one is accepted and copied. Order and letter case
 * of the request are kept, and the work stops once the list is full.
 */
#include "wendro/supervisor/recite/request_excerpts.hpp"

#include <algorithm>
#include <optional>

#include <unicode/uchar.h>

#include "wendro/core/utf8.hpp"
#include "wendro/supervisor/rule_checks/call_paths.hpp"

namespace wendro::supervisor::recite {

namespace {

// A keyword with a trailing space carries its own word end: "must " is not found in "mustn't".
// Those without one have their end checked in holds_excerpt_keyword.
constexpr std::string_view kExcerptKeywords[] = {"do not ", "don't ",    "never ",   "must ",
                                                 "not allowed", "forbidden", "preserve "};

bool is_list_marker(char32_t c) { return c == U'-' || c == U'*' || c == U'\u2022'; }

bool is_decoration(char32_t c) {
  switch (c) {
    case U'#': case U'>': case U'\u2502': case U'\u2503': case U'\u2506': case U'\u2514':
    case U'\u251C': case U'\u2551': case U'\u256D': case U'\u2570': case U'\u25B8':
      return true;
    default:
      return false;
  }
}

bool is_quote(char32_t c) {
  return c == U'"' || c == U'\'' || c == U'\u201C' || c == U'\u201D' || c == U'\u2018' || c == U'`';
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_alphanumeric(char32_t c) {
  const auto code = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(code, UCHAR_ALPHABETIC)) return true;
  const auto type = static_cast<UCharCategory>(u_charType(code));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_lower_letter(char32_t c) {
  if (c >= U'a' && c <= U'z') return true;
  // U+00AA is the first lower-case character beyond ASCII, so nothing between 'z' and it needs a
  // lookup.
  return c >= 0xAA && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

// Empty text gives 0, which is no marker, decoration or quote.
char32_t first_scalar(std::string_view text) { return text.empty() ? 0 : utf8::decode(text, 0).scalar; }

// The scalar that ends just before byte `at`.
char32_t scalar_before(std::string_view text, std::size_t at) {
  // Needs `at` above 0, or the subtraction wraps round; the caller tests that first.
  std::size_t start = at - 1;
  while (start > 0 && utf8::is_continuation(static_cast<unsigned char>(text[start]))) --start;
  return utf8::decode(text, start).scalar;
}

// Digits then '.' or ')' directly, as in "1." or "12)".
bool starts_with_number_marker(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && is_ascii_digit(text[digits])) ++digits;
  return digits > 0 && digits < text.size() && (text[digits] == '.' || text[digits] == ')');
}

bool is_list_item(std::string_view trimmed) {
  if (trimmed.empty()) return false;
  if (is_list_marker(first_scalar(trimmed))) return true;
  const std::size_t mark = trimmed.find_first_of(".)");
  // A mark at position 0 has to be refused here, because all_of is true for an empty range and
  // ".env" would pass as a numbered item.
  if (mark == std::string_view::npos || mark == 0) return false;
  return std::all_of(trimmed.begin(), trimmed.begin() + static_cast<std::ptrdiff_t>(mark), is_ascii_digit);
}

// Wrapped lines are joined with one space, and each list item starts a paragraph of its own.
// Skipped fences and decoration lines do not end a paragraph, so the text before and after them
// can still join; an untrusted block does end it.
std::vector<std::string> request_paragraphs(std::string_view text) {
  std::vector<std::string> paragraphs;
  std::string paragraph;
  bool fenced = false;
  bool untrusted = false;
  bool previous_item = false;
  const auto end_paragraph = [&] {
    if (!utf8::is_blank(paragraph)) paragraphs.push_back(paragraph);
    paragraph.clear();
  };
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const bool last = end == text.size();
    at = end + 1;

    const std::string_view trimmed = utf8::trim_space_start(line);
    if (trimmed.size() >= 3 && (trimmed.starts_with("```") || trimmed.starts_with("~~~"))) {
      // Either kind of fence line flips the state, and a fence left open drops the rest of the
      // request.
      fenced = !fenced;
    } else if (fenced) {
    } else if (untrusted || (trimmed.size() >= 10 && trimmed.starts_with("<untrusted"))) {
      end_paragraph();
      // A block opened and closed on one line ends at once. The line with the closing tag is
      // skipped whole, along with any text behind the tag.
      untrusted = trimmed.find("</untrusted>") == std::string_view::npos;
      previous_item = false;
    } else if (!trimmed.empty() && (is_decoration(first_scalar(trimmed)) ||
                                    [&] {
                                      // Digits followed directly by a colon, as in "42: return
                                      // x;", mark a line to skip.
                                      std::size_t d = 0;
                                      while (d < trimmed.size() && is_ascii_digit(trimmed[d])) ++d;
                                      return d > 0 && d < trimmed.size() && trimmed[d] == ':';
                                    }())) {
    } else {
      const bool blank = trimmed.empty();
      const bool item = is_list_item(trimmed);
      // After a list item only an indented line goes on with it: "- a" then "  b" gives "- a b",
      // while "- a" then "b" starts a new paragraph. After plain text, any further plain line
      // joins.
      const bool continuation =
          !blank && !item && (!previous_item || (!line.empty() && (line[0] == ' ' || line[0] == '\t')));
      if (continuation) {
        if (paragraph.empty()) {
          paragraph = trimmed;
        } else {
          paragraph += ' ';
          paragraph += trimmed;
        }
      } else {
        end_paragraph();
        if (!blank) paragraph = line;
        previous_item = item;
      }
    }
    if (last) break;
  }
  end_paragraph();
  return paragraphs;
}

// A '?' does not cut, so "Why? Never push." stays one sentence. Nothing cuts inside backticks, and
// a backtick left open keeps the rest together.
std::vector<std::string_view> paragraph_sentences(std::string_view paragraph) {
  std::vector<std::string_view> sentences;
  bool code = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < paragraph.size(); ++i) {
    const char c = paragraph[i];
    if (c == '`') {
      code = !code;
      continue;
    }
    if (code) continue;
    bool ends = c == '!' || c == ';';
    if (c == '.') {
      // Keeps "1.2" whole; the '.' in "1. Never push." still cuts, leaving "1." as a sentence that
      // strip_sentence empties.
      const bool digits_around =
          i > 0 && i + 1 < paragraph.size() && is_ascii_digit(paragraph[i - 1]) && is_ascii_digit(paragraph[i + 1]);
      ends = !digits_around;
    }
    if (ends) {
      sentences.push_back(paragraph.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  if (start < paragraph.size()) sentences.push_back(paragraph.substr(start));
  return sentences;
}

std::string_view strip_sentence(std::string_view sentence) {
  std::string_view s = utf8::trim_space(sentence);
  while (!s.empty() && is_list_marker(first_scalar(s))) s.remove_prefix(utf8::decode(s, 0).length);
  while (!s.empty() && (is_ascii_digit(s[0]) || s[0] == ')' || s[0] == '.')) s.remove_prefix(1);
  return utf8::trim_space(s);
}

std::size_t word_count(std::string_view s) {
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t at = 0; at < s.size();) {
    const utf8::Decoded d = utf8::decode(s, at);
    const bool space = utf8::is_space(d.scalar);
    if (!space && !in_word) ++words;
    in_word = !space;
    at += d.length;
  }
  return words;
}

bool holds_excerpt_keyword(std::string_view sentence) {
  // Lowering can change byte lengths, so positions found here are valid in the lowered copy only,
  // and the caller gets just a yes or no.
  const std::string lowered = rule_checks::lower_case_full(sentence);
  const std::string_view text = lowered;
  for (std::string_view keyword : kExcerptKeywords) {
    const bool open_end = keyword.back() != ' ';
    for (std::size_t at = text.find(keyword); at != std::string_view::npos; at = text.find(keyword, at + 1)) {
      // Without this, "undo not " would match "do not ". The search then goes on one byte further,
      // since a later match may stand alone.
      if (at > 0 && is_alphanumeric(scalar_before(text, at))) continue;
      const std::size_t after = at + keyword.size();
      if (open_end && after < text.size() && is_alphanumeric(utf8::decode(text, after).scalar)) continue;
      return true;
    }
  }
  return false;
}

bool sentence_dropped(std::string_view s, std::size_t index, std::size_t limit) {
  // A '.' inside a name also cuts: "Do not edit main.cpp" leaves "cpp" at index 1, and its small
  // letter drops it. The first sentence may start small.
  if (index != 0 && !s.empty() && is_lower_letter(first_scalar(s))) return true;
  // The limit counts bytes, not characters. The empty case must leave here, because the tests
  // below read the last byte.
  if (s.empty() || s.size() > limit) return true;
  if (s.back() == '?') return true;
  // "Never push" has no end mark and only two words, so it is taken for a fragment; "Never push."
  // stays.
  if (s.back() != '.' && s.back() != '!' && s.back() != ';' && word_count(s) < 4) return true;
  return is_quote(first_scalar(s));
}

}  // namespace

std::vector<std::string> select_request_excerpts(std::string_view request) {
  std::vector<std::string> excerpts;
  for (const std::string& paragraph : request_paragraphs(request)) {
    const std::string_view lead = utf8::trim_space_start(paragraph);
    const bool item = !lead.empty() && (is_list_marker(first_scalar(lead)) || starts_with_number_marker(lead));
    const std::size_t limit = item ? 400 : 200;
    const std::vector<std::string_view> sentences = paragraph_sentences(paragraph);
    for (std::size_t index = 0; index < sentences.size(); ++index) {
      const std::string_view s = strip_sentence(sentences[index]);
      if (sentence_dropped(s, index, limit) || !holds_excerpt_keyword(s)) continue;
      // Only an exact repeat is left out; the same sentence in other letter case counts as new.
      if (std::find(excerpts.begin(), excerpts.end(), s) == excerpts.end()) excerpts.emplace_back(s);
      if (excerpts.size() == kMaxRequestExcerpts) return excerpts;
    }
  }
  return excerpts;
}

}  // namespace wendro::supervisor::recite
