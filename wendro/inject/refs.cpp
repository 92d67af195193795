/*
 * Finds references to other documents in a Markdown document, and path mentions in free text.
 * ReferenceCollector runs over the steps of reference_walk, keeps a stack of the open paragraphs,
 * headings and list items, and turns link destinations, words and code spans into references with
 * candidate paths, a line and a quote. Mentions are split, trimmed and filtered without a Markdown
 * parse. Both ways normalize paths through join_relative_path, which refuses those that climb
 * above their root.
 */
#include "wendro/inject/refs.hpp"

#include <algorithm>

#include <re2/re2.h>
#include <unicode/uchar.h>

#include "wendro/core/utf8.hpp"
#include "wendro/inject/markdown.hpp"
#include "wendro/supervisor/gate_answer/conditions.hpp"

namespace wendro::inject {

namespace {

// The '.' is left out because trim_path_word removes it only at the end of a word; a leading one
// belongs to paths such as './a.md'.
constexpr std::string_view kTrimmed = "`\"'()[]{}<>,;:!?";
// Compared exactly, so an extension in capitals does not count as a document.
constexpr std::string_view kDocumentExtensions[] = {"md", "mdx", "markdown", "txt", "rst"};

bool has_glob_char(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

// Returns at least one segment, and empty ones are kept: 'a//b/' gives 'a', '', 'b' and ''. Taking
// back() of the result is therefore valid even for an empty path.
std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// The words of a text separated by Unicode white space, with their offsets.
struct Word {
  std::string_view text;
  std::size_t offset;
};

std::vector<Word> split_words(std::string_view text) {
  std::vector<Word> words;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  // npos means that no word is open. Bytes that are not valid UTF-8 count as part of a word, not
  // as white space.
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = utf8::decode(p + i, text.size() - i);
    const bool space = d.valid && utf8::is_space(d.scalar);
    if (space && start != std::string_view::npos) {
      words.push_back({text.substr(start, i - start), start});
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += d.length;
  }
  if (start != std::string_view::npos) words.push_back({text.substr(start), start});
  return words;
}

// '*' and '?' are allowed so that simple globs can be mentions, but brackets are not, which leaves
// out globs with a class.
bool only_path_characters(std::string_view word) {
  const auto* p = reinterpret_cast<const unsigned char*>(word.data());
  for (std::size_t i = 0; i < word.size();) {
    const auto d = utf8::decode(p + i, word.size() - i);
    if (!d.valid) return false;
    const char32_t c = d.scalar;
    const bool ok = c == '*' || c == '-' || c == '.' || c == '/' || c == '?' || c == '_' || is_letter_or_digit(c);
    if (!ok) return false;
    i += d.length;
  }
  return true;
}

// Matches a bullet or a number with '.' or ')', and then a task box if there is one: '- [x] ' and
// '12. ' are both consumed whole.
const RE2& list_marker_pattern() {
  static const RE2 pattern(R"(^(?:[-*+]|\d+[.)])\s+(?:\[[ xX]\]\s+)?)");
  return pattern;
}

// The 1-based line of a byte offset.
std::uint64_t line_of(const std::vector<std::size_t>& starts, std::size_t offset) {
  return static_cast<std::uint64_t>(std::upper_bound(starts.begin(), starts.end(), offset) - starts.begin());
}

// White space must follow the mark, so the dot inside 'a.md' ends nothing. A mark on the last byte
// of the text returns false as well; the end of the block then closes the quote.
bool sentence_end_at(std::string_view text, std::size_t i) {
  if (text[i] != '.' && text[i] != '!' && text[i] != '?') return false;
  if (i + 1 >= text.size()) return false;
  const auto d = utf8::decode(reinterpret_cast<const unsigned char*>(text.data()) + i + 1, text.size() - i - 1);
  return d.valid && utf8::is_space(d.scalar);
}

struct QuoteBlock {
  markdown::Range range;
  bool list_item;
};

// Holds views of the path and the text, so both must outlive it. It serves a single run, which
// moves the collected references out.
class ReferenceCollector {
public:
  ReferenceCollector(std::string_view path, std::string_view text) : path_(path), text_(text) {
    line_starts_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n') line_starts_.push_back(i + 1);
    const std::size_t slash = path.rfind('/');
    folder_ = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  }

  std::vector<session::DocReference> run() {
    // A plain flag is enough, as CommonMark links do not contain other links. While it is set, the
    // link's own words and code are skipped, since the destination has already been added.
    bool in_link = false;
    for (const markdown::Step& step : markdown::reference_walk(text_)) {
      using Kind = markdown::Step::Kind;
      switch (step.kind) {
        case Kind::quote_block_start: open_.push_back({step.range, false}); break;
        case Kind::item_start: open_.push_back({step.range, true}); break;
        // Closing a paragraph inside a loose list item brings the item back to the top, so later
        // text is quoted from the item again.
        case Kind::quote_block_end:
          if (!open_.empty()) open_.pop_back();
          break;
        case Kind::list_start:
          if (!open_.empty() && open_.back().list_item)
            open_.back().range.end = std::min(open_.back().range.end, step.range.start);
          break;
        case Kind::code_block: break;
        case Kind::link_start:
          add_doc_reference(step.text, step.range.start);
          in_link = true;
          break;
        case Kind::link_end: in_link = false; break;
        case Kind::text:
          if (!in_link) add_words(step);
          break;
        case Kind::code: {
          if (in_link) break;
          const std::string_view code = utf8::trim_space(step.text);
          bool spaced = false;
          // A code span counts only if it is a single word: 'docs/a.md' is taken, 'cat docs/a.md'
          // is not. A leading '@' rules it out here, whereas add_words strips it.
          for (const Word& w : split_words(code)) spaced |= w.text.size() != code.size();
          if (code.empty() || spaced || code.front() == '@') break;
          add_doc_reference(code, step.range.start);
          break;
        }
      }
    }
    return std::move(references_);
  }

private:
  void add_words(const markdown::Step& step) {
    // Each word of the text's literal is found in its source line; where
    // escapes or entities changed it, the position reached so far stands in.
    std::size_t cursor = std::min(step.range.start, text_.size());
    const std::size_t limit = std::min(step.range.end, text_.size());
    for (const Word& word : split_words(step.text)) {
      std::size_t offset = cursor;
      // Cutting only the tail keeps the found position an offset into the whole text. Moving the
      // cursor past each hit makes a repeated word find its next occurrence instead of the first
      // one again.
      const std::size_t found = text_.substr(0, limit).find(word.text, cursor);
      if (found != std::string_view::npos) {
        offset = found;
        cursor = found + word.text.size();
      }
      std::string_view target = trim_path_word(word.text);
      // Done after trimming, so '(@docs/a.md),' still ends up as 'docs/a.md'.
      if (target.starts_with('@')) target.remove_prefix(1);
      add_doc_reference(target, offset);
    }
  }

  void add_doc_reference(std::string_view target, std::size_t offset) {
    std::string_view path = target;
    std::optional<std::string> fragment;
    // 'a.md#setup' splits into 'a.md' and 'setup'. A trailing '#' gives an empty fragment, which
    // differs from none, and a bare '#setup' has no path and is dropped below.
    if (const std::size_t hash = target.find('#'); hash != std::string_view::npos) {
      path = target.substr(0, hash);
      fragment = std::string(target.substr(hash + 1));
    }
    // The ':' test leaves out URLs with a scheme and drive paths; the others leave out absolute
    // and home paths.
    if (path.empty() || path.starts_with('/') || path.starts_with('~') || path.find(':') != std::string_view::npos)
      return;
    const std::size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) return;
    const std::string_view extension = path.substr(dot + 1);
    if (std::find(std::begin(kDocumentExtensions), std::end(kDocumentExtensions), extension) ==
        std::end(kDocumentExtensions))
      return;
    std::vector<std::string> candidates;
    // The reading relative to the document's folder comes first, then the one from the project
    // root: 'b.md' in 'docs/a.md' gives 'docs/b.md' and 'b.md'. Readings that climb out, or name
    // the document itself, are left out, and equal ones are kept once.
    for (auto candidate : {join_relative_path(folder_, path), join_relative_path("", path)}) {
      if (!candidate || *candidate == path_) continue;
      if (std::find(candidates.begin(), candidates.end(), *candidate) == candidates.end())
        candidates.push_back(std::move(*candidate));
    }
    if (candidates.empty()) return;
    const std::uint64_t line = line_of(line_starts_, offset);
    // The same target on the same line is recorded once, with the quote of its first occurrence;
    // on another line it counts again.
    for (const session::DocReference& r : references_)
      if (r.candidates == candidates && r.fragment == fragment && r.line == line) return;
    references_.push_back({.candidates = std::move(candidates),
                           .path = std::string(path_),
                           .quote = quote_at(offset),
                           .line = line,
                           .fragment = std::move(fragment)});
  }

  std::string quote_at(std::size_t offset) const {
    if (open_.empty()) return {};
    const QuoteBlock& block = open_.back();
    const std::size_t start = std::min(block.range.start, text_.size());
    const std::size_t end = std::clamp(block.range.end, start, text_.size());
    if (block.list_item) {
      // An item is quoted as a whole, without its marker. The rest is a view into this local copy,
      // so the copy has to live until the return.
      std::string item(utf8::trim_space_start(text_.substr(start, end - start)));
      re2::StringPiece input(item);
      std::string_view rest = item;
      if (RE2::Consume(&input, list_marker_pattern())) rest = std::string_view(input.data(), input.size());
      return supervisor::gate_answer::collapse_whitespace(rest);
    }
    // A paragraph or heading is quoted by sentence. In 'Run it. See a.md. Done.' with the
    // reference at 12, the dot at 6 moves the start to 7 and the dot at 16 sets the end to 17,
    // which leaves 'See a.md.'.
    std::size_t from = start;
    for (std::size_t i = start; i < end && i < offset; ++i)
      if (sentence_end_at(text_, i) && i + 1 <= offset) from = i + 1;
    std::size_t to = end;
    for (std::size_t i = std::max(offset, start); i < end; ++i) {
      if (sentence_end_at(text_, i)) {
        to = i + 1;
        break;
      }
    }
    // Prevents an unsigned wrap in the length below.
    if (to < from) to = from;
    return supervisor::gate_answer::collapse_whitespace(text_.substr(from, to - from));
  }

  std::string_view path_;
  std::string_view text_;
  std::string_view folder_;
  std::vector<std::size_t> line_starts_;
  std::vector<QuoteBlock> open_;
  std::vector<session::DocReference> references_;
};

}  // namespace

// The alphabetic property covers letters of any script; the number types add characters such as
// '²', which are not decimal digits.
bool is_letter_or_digit(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string_view trim_path_word(std::string_view word) {
  while (!word.empty() && kTrimmed.find(word.front()) != std::string_view::npos) word.remove_prefix(1);
  // Dots and the other marks are removed in one loop because they mix: '(docs/a.md).' loses the
  // dot first, then the bracket.
  while (!word.empty() && (kTrimmed.find(word.back()) != std::string_view::npos || word.back() == '.'))
    word.remove_suffix(1);
  return word;
}

// Only the relative part has its '.' and '..' resolved, so the base must already be normal. From
// 'docs/api', '../b.md' gives 'docs/b.md', while '../../../b.md' runs out of segments and gives
// none.
std::optional<std::string> join_relative_path(std::string_view base, std::string_view relative) {
  std::vector<std::string_view> segments;
  for (std::string_view part : split_segments(base))
    if (!part.empty()) segments.push_back(part);
  for (std::string_view part : split_segments(relative)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (segments.empty()) return std::nullopt;
      segments.pop_back();
      continue;
    }
    segments.push_back(part);
  }
  if (segments.empty()) return std::nullopt;
  std::string out;
  for (std::string_view s : segments) {
    if (!out.empty()) out += '/';
    out += s;
  }
  return out;
}

std::optional<std::string> doc_scope_glob(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::string(path.substr(0, slash)) + "/**";
}

std::vector<std::string> extract_path_mentions(std::string_view text) {
  std::vector<std::string> mentions;
  for (const Word& raw : split_words(text)) {
    std::string_view word = trim_path_word(raw.text);
    if (word.size() >= 2 && word.starts_with("./")) word.remove_prefix(2);
    // A slash is required after './' is gone, so './a.md' is not a mention.
    if (word.find('/') == std::string_view::npos || word.starts_with('/') || word.starts_with('~')) continue;
    if (!only_path_characters(word)) continue;
    std::optional<std::string> normal = join_relative_path("", word);
    if (!normal) continue;
    // Read from the original word, because joining drops the trailing slash.
    const bool folder = word.ends_with('/');
    const std::vector<std::string_view> segments = split_segments(*normal);
    const std::string_view last = segments.back();
    // Sorts out prose such as 'and/or': the last segment needs a dot or a glob character unless
    // the word ends in a slash.
    if (!folder && last.find('.') == std::string_view::npos && !has_glob_char(last)) continue;
    std::size_t plain = 0;
    for (std::string_view s : segments) plain += !has_glob_char(s);
    if (plain == 0) continue;
    if (plain == 1 && !(has_glob_char(last) && last.find('.') != std::string_view::npos)) continue;
    std::string mention = folder ? *normal + "/" : *normal;
    // Compared in normal form, so './src/a.ts' and 'src/a.ts' give one mention, at the place of
    // the first.
    if (std::find(mentions.begin(), mentions.end(), mention) == mentions.end()) mentions.push_back(std::move(mention));
  }
  return mentions;
}

std::vector<session::DocReference> collect_doc_references(std::string_view path, std::string_view text) {
  return ReferenceCollector(path, text).run();
}

}  // namespace wendro::inject
