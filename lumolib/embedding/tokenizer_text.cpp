// Normalisers and pre-tokenisers of tokenizer.json, over text that keeps each
// character's place in the input.
#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "lumolib/embedding/tokenizer_parts.hpp"
#include "lumolib/embedding/tokenizer_regex.hpp"
#include "lumolib/llm/text_helpers.hpp"
#include "wendro/core/utf8.hpp"

namespace lumolib::embedding::detail {

using wendro::fail;
using wendro::Result;

// ---------------------------------------------------------------- text

NText ntext_from_utf8(std::string_view text, size_t base) {
  NText out;
  // A character takes at least one byte, so the byte count is an upper bound for the number of
  // characters.
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    const auto d = wendro::utf8::decode(text, at);
    // `base` shifts the ranges, so a slice cut from a longer input can report positions in that
    // input: with base 10, a two-byte character at the front gets [10, 12).
    out.push_back({d.scalar, base + at, base + at + d.length});
    at += d.length;
  }
  return out;
}

std::string ntext_to_utf8(const NText& text, std::vector<size_t>* char_starts) {
  std::string out;
  out.reserve(text.size());
  if (char_starts) {
    char_starts->clear();
    char_starts->reserve(text.size() + 1);
  }
  for (const auto& ch : text) {
    // Taken before the character is appended, so it is the position where the character begins.
    // "aé" gives 0 and 1, and the closing total 3.
    if (char_starts) char_starts->push_back(out.size());
    wendro::utf8::append(out, ch.c);
  }
  // The extra entry lets a match that ends at the end of the text be mapped back to the index
  // text.size().
  if (char_starts) char_starts->push_back(out.size());
  return out;
}

std::pair<size_t, size_t> ntext_span(const NText& text, size_t from, size_t to) {
  // An empty or out-of-bounds selection gives {0, 0}, which is also what a caller would see for a
  // real empty range at the start of the input.
  if (from >= to || to > text.size()) return {0, 0};
  // Smallest start and largest end are taken, rather than those of the first and last character,
  // so the result covers every range whatever their order.
  size_t start = text[from].start, end = text[from].end;
  for (size_t i = from + 1; i < to; ++i) {
    start = std::min(start, text[i].start);
    end = std::max(end, text[i].end);
  }
  return {start, end};
}

// ---------------------------------------------------------------- Unicode

namespace {
utf8proc_category_t category_of(char32_t c) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(c));
}
}  // namespace

bool uc_is_whitespace(char32_t c) { return wendro::utf8::is_space(c); }

bool uc_is_punctuation(char32_t c) {
  // The ASCII ranges also take in symbols such as `$`, `+`, `<`, `^` and `|`, which Unicode files
  // under S* categories. Beyond ASCII such symbols do not count.
  if (c < 0x80) return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
  const auto cat = category_of(c);
  // This relies on the library numbering its P* categories in one run from PC to PO.
  return cat >= UTF8PROC_CATEGORY_PC && cat <= UTF8PROC_CATEGORY_PO;
}

bool uc_is_numeric(char32_t c) {
  const auto cat = category_of(c);
  return cat == UTF8PROC_CATEGORY_ND || cat == UTF8PROC_CATEGORY_NL || cat == UTF8PROC_CATEGORY_NO;
}

bool uc_is_alphanumeric(char32_t c) {
  const auto cat = category_of(c);
  // LU to LO is the run of letter categories. Combining marks lie outside it, so a lone accent is
  // not alphanumeric.
  return (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) || uc_is_numeric(c);
}

bool uc_is_control(char32_t c) {
  // These three belong to category Cc but must survive the removal of control characters in
  // BertNormalizer, which then turns them into spaces.
  if (c == '\t' || c == '\n' || c == '\r') return false;
  const auto cat = category_of(c);
  return cat == UTF8PROC_CATEGORY_CN || cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_CF ||
         cat == UTF8PROC_CATEGORY_CS || cat == UTF8PROC_CATEGORY_CO;
}

bool uc_is_nonspacing_mark(char32_t c) { return category_of(c) == UTF8PROC_CATEGORY_MN; }

bool uc_is_cjk(char32_t c) {
  // Ideograph blocks only: kana such as U+3042 and Hangul syllables such as U+AC00 fall outside,
  // so they are not set apart by spaces.
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

void uc_append_lower(char32_t c, std::u32string& out) {
  if (c < 0x80) {
    out.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
  } else if (c == 0x130) {  // the one unconditional lower-case mapping to two characters
    out.push_back(U'i');
    out.push_back(0x307);
  } else {
    // This library call maps one character to one character, which is why the two-character case
    // is handled before it.
    out.push_back(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
  }
}

// ---------------------------------------------------------------- records

Result<std::string> json_type(const Json& node, std::string_view what) {
  if (!node.is_object()) return fail(std::string(what) + " must be an object");
  auto it = node.find("type");
  if (it == node.end()) return fail(std::string(what) + " has no `type`");
  if (!it->is_string()) return fail(std::string(what) + " `type` must be a string");
  return it->get<std::string>();
}

namespace {
std::string missing(std::string_view where, std::string_view key) {
  return std::string(where) + ": missing field `" + std::string(key) + "`";
}
std::string wrong(std::string_view where, std::string_view key, std::string_view kind) {
  return std::string(where) + ": `" + std::string(key) + "` must be " + std::string(kind);
}
}  // namespace

Result<const Json*> json_member(const Json& node, std::string_view key, std::string_view where) {
  const Json* m = lumolib::llm::present_member(node, key);
  if (!m) return fail(missing(where, key));
  return m;
}

Result<bool> json_bool(const Json& node, std::string_view key, std::string_view where, std::optional<bool> fallback) {
  const Json* m = lumolib::llm::present_member(node, key);
  if (!m) {
    // The fallback covers only an absent member; one that is present with the wrong type still
    // fails below.
    if (fallback) return *fallback;
    return fail(missing(where, key));
  }
  if (!m->is_boolean()) return fail(wrong(where, key, "a boolean"));
  return m->get<bool>();
}

Result<std::string> json_string(const Json& node, std::string_view key, std::string_view where,
                                std::optional<std::string> fallback) {
  const Json* m = lumolib::llm::present_member(node, key);
  if (!m) {
    if (fallback) return *fallback;
    return fail(missing(where, key));
  }
  if (!m->is_string()) return fail(wrong(where, key, "a string"));
  return m->get<std::string>();
}

Result<uint64_t> json_uint(const Json& node, std::string_view key, std::string_view where,
                           std::optional<uint64_t> fallback) {
  const Json* m = lumolib::llm::present_member(node, key);
  if (!m) {
    if (fallback) return *fallback;
    return fail(missing(where, key));
  }
  // The JSON parser stores non-negative integers as unsigned, so 3 passes while -1 and 3.0 are
  // refused.
  if (!m->is_number_unsigned()) return fail(wrong(where, key, "an unsigned integer"));
  return m->get<uint64_t>();
}

namespace {
// A literal text as an oniguruma pattern that matches exactly that text.
std::string quote_literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Working byte by byte is enough: the listed characters are ASCII, and no byte of a multi-byte
    // UTF-8 character is. "a.b" becomes "a\.b".
    if (std::string_view("\\^$.|?*+()[]{}-/#").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}
}  // namespace

Result<std::string> json_pattern(const Json& node, std::string_view key, std::string_view where) {
  auto m = json_member(node, key, where);
  if (!m) return tl::unexpected(m.error());
  const Json& p = **m;
  // Exactly one member is allowed, so a record that gives both `String` and `Regex` is refused
  // instead of one silently winning.
  if (p.is_object() && p.size() == 1) {
    if (auto s = p.find("String"); s != p.end() && s->is_string()) return quote_literal(s->get<std::string>());
    if (auto r = p.find("Regex"); r != p.end() && r->is_string()) return r->get<std::string>();
  }
  return fail(wrong(where, key, "{\"String\": text} or {\"Regex\": pattern}"));
}

// ---------------------------------------------------------------- normalisers

namespace {

// Applies a Unicode normal form one grapheme cluster at a time, so that every
// character produced keeps the input range of the cluster it came from.
void normal_form(NText& text, utf8proc_option_t options) {
  NText out;
  out.reserve(text.size());
  size_t i = 0;
  utf8proc_int32_t state = 0;
  std::string cluster;
  while (i < text.size()) {
    size_t j = i + 1;
    // Without this reset the context of the previous cluster would influence where the next one
    // ends.
    state = 0;
    while (j < text.size() && !utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(text[j - 1].c),
                                                               static_cast<utf8proc_int32_t>(text[j].c), &state))
      ++j;
    // Only a lone ASCII character takes the short way. An ASCII letter followed by a combining
    // mark is one longer cluster and has to go through the mapping.
    if (j == i + 1 && text[i].c < 0x80) {  // ASCII stays as it is in every form
      out.push_back(text[i]);
      i = j;
      continue;
    }
    cluster.clear();
    for (size_t k = i; k < j; ++k) wendro::utf8::append(cluster, text[k].c);
    utf8proc_uint8_t* mapped = nullptr;
    // The length is passed explicitly and the options contain no null-termination flag, so a
    // U+0000 inside the cluster does not end it.
    const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(cluster.data()),
                                static_cast<utf8proc_ssize_t>(cluster.size()), &mapped, options);
    // A cluster the library cannot map is kept as it was, with its own ranges, so normalising
    // never fails.
    if (n < 0 || !mapped) {
      for (size_t k = i; k < j; ++k) out.push_back(text[k]);
    } else {
      // Under NFC, "e" at [0,1) and U+0301 at [1,3) become the single U+00E9 with range [0,3).
      const auto [start, end] = ntext_span(text, i, j);
      const std::string_view result(reinterpret_cast<const char*>(mapped), static_cast<size_t>(n));
      for (const auto& ch : ntext_from_utf8(result)) out.push_back({ch.c, start, end});
    }
    // utf8proc_map allocates the buffer and leaves it to the caller. `result` is a view into it,
    // so it can be freed only after the loop above; freeing null does nothing.
    std::free(mapped);
    i = j;
  }
  text = std::move(out);
}

// COMPAT makes the difference between the plain and the K forms: the ligature U+FB01 stays itself
// under kNfc and becomes "f" and "i" under kNfkc.
constexpr auto kNfd = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE);
constexpr auto kNfc = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE);
constexpr auto kNfkd = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT);
constexpr auto kNfkc = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT);

void lowercase(NText& text) {
  NText out;
  out.reserve(text.size());
  std::u32string lowered;
  for (const auto& ch : text) {
    lowered.clear();
    uc_append_lower(ch.c, lowered);
    // One character may yield two, and both then carry the source range: U+0130 becomes "i" and
    // U+0307 with the same start and end.
    for (char32_t c : lowered) out.push_back({c, ch.start, ch.end});
  }
  text = std::move(out);
}

void strip_accents(NText& text) {
  // A precomposed letter has no separate mark to remove, so decomposition comes first: "é" at
  // [0,2) becomes "e" and U+0301, and the "e" that remains keeps [0,2). Nothing is recomposed
  // afterwards, so Hangul syllables stay split into their parts.
  normal_form(text, kNfd);
  std::erase_if(text, [](const NChar& ch) { return uc_is_nonspacing_mark(ch.c); });
}

// One class serves all four normal forms; only the option bits given at construction differ.
class UnicodeNormalizer final : public Normalizer {
 public:
  explicit UnicodeNormalizer(utf8proc_option_t options) : options_(options) {}
  void apply(NText& text) const override { normal_form(text, options_); }

 private:
  utf8proc_option_t options_;
};

// Runs up to four steps in a fixed order: clean, space out ideographs, strip accents, lower-case.
// Each step rebuilds or edits the text in place, and the ranges keep pointing at the original
// input.
class BertNormalizer final : public Normalizer {
 public:
  // The trailing underscores matter: members named `strip_accents` and `lowercase` would hide the
  // free functions that apply() calls.
  bool clean_text = true, handle_chinese_chars = true, strip_accents_ = true, lowercase_ = true;
  void apply(NText& text) const override {
    if (clean_text) {
      NText out;
      out.reserve(text.size());
      for (const auto& ch : text) {
        // Dropping a character leaves a gap in the byte ranges; the ranges of its neighbours do
        // not shift.
        if (ch.c == 0 || ch.c == 0xFFFD || uc_is_control(ch.c)) continue;
        out.push_back({uc_is_whitespace(ch.c) ? U' ' : ch.c, ch.start, ch.end});
      }
      text = std::move(out);
    }
    if (handle_chinese_chars) {
      NText out;
      out.reserve(text.size());
      for (const auto& ch : text) {
        if (uc_is_cjk(ch.c)) {
          // An ideograph at [0,3) becomes space, ideograph, space, all three with [0,3). A later
          // split on whitespace then makes it a word of its own.
          out.push_back({U' ', ch.start, ch.end});
          out.push_back(ch);
          out.push_back({U' ', ch.start, ch.end});
        } else {
          out.push_back(ch);
        }
      }
      text = std::move(out);
    }
    // With both steps on, U+0130 decomposes to "I" and U+0307, loses the mark and ends as a plain
    // "i". Lower-casing alone would leave "i" followed by U+0307.
    if (strip_accents_) strip_accents(text);
    if (lowercase_) lowercase(text);
  }
};

class LowercaseNormalizer final : public Normalizer {
 public:
  void apply(NText& text) const override { lowercase(text); }
};

class StripAccentsNormalizer final : public Normalizer {
 public:
  void apply(NText& text) const override { strip_accents(text); }
};

class StripNormalizer final : public Normalizer {
 public:
  bool left = true, right = true;
  void apply(NText& text) const override {
    // Both loops stop where `from` meets `to`, so a text of nothing but whitespace ends up empty
    // and neither index leaves the text.
    size_t from = 0, to = text.size();
    if (left)
      while (from < to && uc_is_whitespace(text[from].c)) ++from;
    if (right)
      while (to > from && uc_is_whitespace(text[to - 1].c)) --to;
    text = NText(text.begin() + static_cast<std::ptrdiff_t>(from), text.begin() + static_cast<std::ptrdiff_t>(to));
  }
};

class ReplaceNormalizer final : public Normalizer {
 public:
  // The replacement is decoded once here. The ranges it gets refer to `content` itself, so apply()
  // uses only its characters.
  ReplaceNormalizer(TokenizerRegex pattern, std::string content)
      : pattern_(std::move(pattern)), content_(ntext_from_utf8(content)) {}
  void apply(NText& text) const override {
    std::vector<size_t> starts;
    // The regex works on UTF-8 bytes, while the text is a list of characters; `starts` translates
    // the match positions back.
    const std::string utf8 = ntext_to_utf8(text, &starts);
    const auto matches = pattern_.find_all(utf8);
    if (matches.empty()) return;
    auto char_at = [&](size_t byte) {
      // The starts are in ascending order, so a binary search finds the index. For "aéb" they are
      // 0, 1, 3 and 4, and byte 3 gives character 2.
      return static_cast<size_t>(std::lower_bound(starts.begin(), starts.end(), byte) - starts.begin());
    };
    NText out;
    out.reserve(text.size());
    size_t next = 0;
    for (const auto& [b, e] : matches) {
      // An empty match has no input range to stand for, so nothing is inserted for it.
      if (b == e) continue;
      const size_t from = char_at(b), to = char_at(e);
      // Copies the untouched characters between the previous match and this one; `next` is the
      // first character not yet dealt with.
      out.insert(out.end(), text.begin() + static_cast<std::ptrdiff_t>(next), text.begin() + static_cast<std::ptrdiff_t>(from));
      // Every character of the replacement stands for the whole match. Empty content deletes the
      // match.
      const auto [start, end] = ntext_span(text, from, to);
      for (const auto& ch : content_) out.push_back({ch.c, start, end});
      next = to;
    }
    out.insert(out.end(), text.begin() + static_cast<std::ptrdiff_t>(next), text.end());
    text = std::move(out);
  }

 private:
  TokenizerRegex pattern_;
  NText content_;
};

class PrependNormalizer final : public Normalizer {
 public:
  explicit PrependNormalizer(std::string prepend) : prepend_(ntext_from_utf8(prepend)) {}
  void apply(NText& text) const override {
    // An empty text stays empty, as there is no first character whose range the prefix could take.
    if (text.empty()) return;
    NText out;
    out.reserve(text.size() + prepend_.size());
    // The prefix is added even when the text already begins with it.
    for (const auto& ch : prepend_) out.push_back({ch.c, text.front().start, text.front().end});
    out.insert(out.end(), text.begin(), text.end());
    text = std::move(out);
  }

 private:
  NText prepend_;
};

class SequenceNormalizer final : public Normalizer {
 public:
  std::vector<std::unique_ptr<Normalizer>> parts;
  void apply(NText& text) const override {
    // Each part works on what the part before it left, so the order of the list affects the
    // result.
    for (const auto& part : parts) part->apply(text);
  }
};

}  // namespace

// Builds the normaliser a record describes, or reports the first problem found. An unknown type is
// an error, not a no-op, because skipping it would change the tokens without notice.
Result<std::unique_ptr<Normalizer>> make_normalizer(const Json& node) {
  auto type = json_type(node, "normalizer");
  if (!type) return tl::unexpected(type.error());
  const std::string& t = *type;
  if (t == "BertNormalizer") {
    auto n = std::make_unique<BertNormalizer>();
    auto clean = json_bool(node, "clean_text", t, true);
    auto chinese = json_bool(node, "handle_chinese_chars", t, true);
    auto lower = json_bool(node, "lowercase", t, true);
    if (!clean) return tl::unexpected(clean.error());
    if (!chinese) return tl::unexpected(chinese.error());
    // This has to be checked before `*lower` is used as the fallback for `strip_accents`.
    if (!lower) return tl::unexpected(lower.error());
    auto accents = json_bool(node, "strip_accents", t, *lower);  // null follows lowercase
    if (!accents) return tl::unexpected(accents.error());
    n->clean_text = *clean;
    n->handle_chinese_chars = *chinese;
    n->lowercase_ = *lower;
    n->strip_accents_ = *accents;
    return n;
  }
  if (t == "Lowercase") return std::make_unique<LowercaseNormalizer>();
  if (t == "Precompiled") return make_precompiled_normalizer(node);
  if (t == "StripAccents") return std::make_unique<StripAccentsNormalizer>();
  if (t == "NFC") return std::make_unique<UnicodeNormalizer>(kNfc);
  if (t == "NFD") return std::make_unique<UnicodeNormalizer>(kNfd);
  if (t == "NFKC") return std::make_unique<UnicodeNormalizer>(kNfkc);
  if (t == "NFKD") return std::make_unique<UnicodeNormalizer>(kNfkd);
  if (t == "Strip") {
    auto n = std::make_unique<StripNormalizer>();
    auto left = json_bool(node, "strip_left", t, true);
    auto right = json_bool(node, "strip_right", t, true);
    if (!left) return tl::unexpected(left.error());
    if (!right) return tl::unexpected(right.error());
    n->left = *left;
    n->right = *right;
    return n;
  }
  if (t == "Replace") {
    auto pattern = json_pattern(node, "pattern", t);
    if (!pattern) return tl::unexpected(pattern.error());
    auto content = json_string(node, "content", t);
    if (!content) return tl::unexpected(content.error());
    auto regex = TokenizerRegex::compile(*pattern);
    if (!regex) return tl::unexpected(std::move(regex.error()).context(t));
    return std::make_unique<ReplaceNormalizer>(std::move(*regex), std::move(*content));
  }
  if (t == "Prepend") {
    auto prepend = json_string(node, "prepend", t);
    if (!prepend) return tl::unexpected(prepend.error());
    return std::make_unique<PrependNormalizer>(std::move(*prepend));
  }
  if (t == "Sequence") {
    auto list = json_member(node, "normalizers", t);
    if (!list) return tl::unexpected(list.error());
    if (!(*list)->is_array()) return fail("Sequence: `normalizers` must be a list");
    auto n = std::make_unique<SequenceNormalizer>();
    for (const auto& item : **list) {
      // The recursion lets sequences nest. One bad part fails the whole list, and the parts built
      // so far are released with `n`.
      auto part = make_normalizer(item);
      if (!part) return tl::unexpected(part.error());
      n->parts.push_back(std::move(*part));
    }
    return n;
  }
  return fail("unsupported normalizer type `" + t + "`");
}

// ---------------------------------------------------------------- pre-tokenisers

namespace {

// For "a--b" with each hyphen a match: removed gives a, b; isolated a, -, -, b;
// merged_with_previous a-, -, b; merged_with_next a, -, -b; contiguous a, --, b.
enum class SplitBehavior { removed, isolated, merged_with_previous, merged_with_next, contiguous };

// A half-open range of character indexes, not bytes. Matches and the gaps between them are both
// pieces, so that together they cover the text.
struct Piece {
  size_t from, to;  // characters
  bool is_match;
};

// Cuts `text` along `pieces` (which cover it in order) as `behavior` says.
void cut(const NText& text, std::vector<Piece> pieces, SplitBehavior behavior, std::vector<NText>& out) {
  std::vector<Piece> kept;  // is_match here means "drop"
  switch (behavior) {
    case SplitBehavior::isolated:
      // The flag is cleared so that the final loop keeps the matches as well.
      for (auto p : pieces) kept.push_back({p.from, p.to, false});
      break;
    // Here the flags stay as they are, which makes the final loop drop exactly the matches.
    case SplitBehavior::removed: kept = std::move(pieces); break;
    case SplitBehavior::contiguous: {
      bool previous = false;
      for (auto p : pieces) {
        // `previous` starts as false, so the check for an empty list is what lets a leading
        // non-match open its own piece.
        if (p.is_match == previous && !kept.empty())
          kept.back().to = p.to;
        else
          kept.push_back({p.from, p.to, false});
        previous = p.is_match;
      }
      break;
    }
    case SplitBehavior::merged_with_previous: {
      bool previous = false;
      for (auto p : pieces) {
        // Only the first match of a run joins the piece before it; later ones stand alone. A match
        // at the very start has nothing to join.
        if (p.is_match && !previous && !kept.empty())
          kept.back().to = p.to;
        else
          kept.push_back({p.from, p.to, false});
        previous = p.is_match;
      }
      break;
    }
    case SplitBehavior::merged_with_next: {
      bool previous = false;
      // Mirrors the case above by walking backwards, so that a match joins the piece on its right.
      // The list comes out last piece first and is reversed afterwards.
      for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
        if (it->is_match && !previous && !kept.empty())
          kept.back().from = it->from;
        else
          kept.push_back({it->from, it->to, false});
        previous = it->is_match;
      }
      std::reverse(kept.begin(), kept.end());
      break;
    }
  }
  for (const auto& p : kept) {
    if (p.is_match || p.from >= p.to) continue;
    // The characters are copied with their ranges, so a piece still knows its place in the input.
    out.emplace_back(text.begin() + static_cast<std::ptrdiff_t>(p.from), text.begin() + static_cast<std::ptrdiff_t>(p.to));
  }
}

// Every character for which `test` holds is a match of its own.
template <typename Test>
std::vector<Piece> char_matches(const NText& text, Test test) {
  std::vector<Piece> pieces;
  size_t last = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!test(text[i].c)) continue;
    // The gap before a match is recorded only if it holds something. "a b" tested for whitespace
    // gives [0,1), the match [1,2) and [2,3).
    if (last < i) pieces.push_back({last, i, false});
    pieces.push_back({i, i + 1, true});
    last = i + 1;
  }
  if (last < text.size()) pieces.push_back({last, text.size(), false});
  return pieces;
}

// Like char_matches(), but with regex matches, which may span several characters. `invert` swaps
// the roles: the gaps are flagged as matches and the matched text is not, which lets a pattern
// describe what to keep.
std::vector<Piece> regex_matches(const NText& text, const TokenizerRegex& regex, bool invert) {
  std::vector<size_t> starts;
  const std::string utf8 = ntext_to_utf8(text, &starts);
  auto char_at = [&](size_t byte) {
    return static_cast<size_t>(std::lower_bound(starts.begin(), starts.end(), byte) - starts.begin());
  };
  std::vector<Piece> pieces;
  size_t last = 0;
  for (const auto& [b, e] : regex.find_all(utf8)) {
    const size_t from = char_at(b), to = char_at(e);
    // Empty matches make no piece and so cause no cut.
    if (from == to) continue;
    // With `\w+` inverted on "ab cd", the pieces [0,2) and [3,5) are unflagged and the space [2,3)
    // counts as the match.
    if (last < from) pieces.push_back({last, from, invert});
    pieces.push_back({from, to, !invert});
    last = to;
  }
  if (last < text.size()) pieces.push_back({last, text.size(), invert});
  return pieces;
}

Result<SplitBehavior> behavior_named(const Json& node, std::string_view where, std::string fallback) {
  // The fallback is itself a behavior name and goes through the same case-sensitive comparisons as
  // a name from the document.
  auto name = json_string(node, "behavior", where, std::move(fallback));
  if (!name) return tl::unexpected(name.error());
  if (*name == "Removed") return SplitBehavior::removed;
  if (*name == "Isolated") return SplitBehavior::isolated;
  if (*name == "MergedWithPrevious") return SplitBehavior::merged_with_previous;
  if (*name == "MergedWithNext") return SplitBehavior::merged_with_next;
  if (*name == "Contiguous") return SplitBehavior::contiguous;
  return fail(std::string(where) + ": unknown split behavior `" + *name + "`");
}

class BertPreTokenizer final : public PreTokenizer {
 public:
  void split(NText piece, std::vector<NText>& out) const override {
    // Two passes: whitespace is dropped first, then each punctuation character inside a word
    // becomes a piece. "don't stop" gives don, ', t, stop.
    std::vector<NText> words;
    cut(piece, char_matches(piece, uc_is_whitespace), SplitBehavior::removed, words);
    for (const auto& word : words) cut(word, char_matches(word, uc_is_punctuation), SplitBehavior::isolated, out);
  }
};

// Cuts at whitespace alone, so "don't" stays in one piece.
class WhitespaceSplitPreTokenizer final : public PreTokenizer {
 public:
  void split(NText piece, std::vector<NText>& out) const override {
    cut(piece, char_matches(piece, uc_is_whitespace), SplitBehavior::removed, out);
  }
};

// Serves both `Split` records and `Whitespace`, which differ only in the pattern, behavior and
// inversion handed over.
class RegexPreTokenizer final : public PreTokenizer {
 public:
  RegexPreTokenizer(TokenizerRegex regex, SplitBehavior behavior, bool invert)
      : regex_(std::move(regex)), behavior_(behavior), invert_(invert) {}
  void split(NText piece, std::vector<NText>& out) const override {
    cut(piece, regex_matches(piece, regex_, invert_), behavior_, out);
  }

 private:
  TokenizerRegex regex_;
  SplitBehavior behavior_;
  bool invert_;
};

class PunctuationPreTokenizer final : public PreTokenizer {
 public:
  explicit PunctuationPreTokenizer(SplitBehavior behavior) : behavior_(behavior) {}
  void split(NText piece, std::vector<NText>& out) const override {
    cut(piece, char_matches(piece, uc_is_punctuation), behavior_, out);
  }

 private:
  SplitBehavior behavior_;
};

class DigitsPreTokenizer final : public PreTokenizer {
 public:
  explicit DigitsPreTokenizer(bool individual) : individual_(individual) {}
  void split(NText piece, std::vector<NText>& out) const override {
    // "a12b" gives a, 1, 2, b when digits are individual, and a, 12, b when runs stay together.
    cut(piece, char_matches(piece, uc_is_numeric),
        individual_ ? SplitBehavior::isolated : SplitBehavior::contiguous, out);
  }

 private:
  bool individual_;
};

// Marks word starts with a visible character in place of the space. "hi you" becomes ▁hi▁you and
// is then cut into ▁hi and ▁you.
class MetaspacePreTokenizer final : public PreTokenizer {
 public:
  char32_t replacement = U'\u2581';
  // `first` prepends only to a piece whose first character starts at input byte 0, so later pieces
  // of the same input get no extra mark.
  enum class Prepend { always, first, never } prepend = Prepend::always;
  bool split_ = true;
  void split(NText piece, std::vector<NText>& out) const override {
    // Spaces are replaced before the prefix test, so a piece that begins with a space already has
    // its mark and does not get a second one.
    for (auto& ch : piece)
      if (ch.c == U' ') ch.c = replacement;
    if (!piece.empty() && piece.front().c != replacement &&
        (prepend == Prepend::always || (prepend == Prepend::first && piece.front().start == 0)))
      piece.insert(piece.begin(), NChar{replacement, piece.front().start, piece.front().end});
    if (!split_) {
      out.push_back(std::move(piece));
      return;
    }
    const char32_t r = replacement;
    // Each mark goes with the word after it. In a run only the last mark does: "a  b" gives ▁a, ▁
    // and ▁b.
    cut(piece, char_matches(piece, [r](char32_t c) { return c == r; }), SplitBehavior::merged_with_next, out);
  }
};

// The order of the alternatives matters. `\s+(?!\S)` gives back the last space before a word, so
// "a  b" splits into "a", one space, and " b" with its space attached.
constexpr std::string_view kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

class ByteLevelPreTokenizer final : public PreTokenizer {
 public:
  ByteLevelPreTokenizer(bool add_prefix_space, std::optional<TokenizerRegex> regex)
      : add_prefix_space_(add_prefix_space), regex_(std::move(regex)) {}
  void split(NText piece, std::vector<NText>& out) const override {
    // A piece that starts with a tab or newline still gets the space, since only U+0020 counts
    // here.
    if (add_prefix_space_ && !piece.empty() && piece.front().c != U' ')
      piece.insert(piece.begin(), NChar{U' ', piece.front().start, piece.front().end});
    std::vector<NText> words;
    // Isolated keeps the gaps between matches too, so no character is lost in this step.
    if (regex_)
      cut(piece, regex_matches(piece, *regex_, false), SplitBehavior::isolated, words);
    else
      words.push_back(std::move(piece));
    std::string bytes;
    for (const auto& word : words) {
      NText mapped;
      mapped.reserve(word.size());
      for (const auto& ch : word) {
        bytes.clear();
        wendro::utf8::append(bytes, ch.c);
        // The mapping comes after the regex, which needs the real characters. "é" turns into
        // U+00C3 and U+00A9, one per UTF-8 byte, both with the range of the "é".
        for (unsigned char b : bytes) mapped.push_back({byte_level_char(b), ch.start, ch.end});
      }
      out.push_back(std::move(mapped));
    }
  }

 private:
  bool add_prefix_space_;
  std::optional<TokenizerRegex> regex_;
};

class SequencePreTokenizer final : public PreTokenizer {
 public:
  std::vector<std::unique_ptr<PreTokenizer>> parts;
  // Every part splits all the pieces the part before it produced. Empty pieces are skipped between
  // parts, while those of the last part are passed on as they are.
  void split(NText piece, std::vector<NText>& out) const override {
    std::vector<NText> current;
    current.push_back(std::move(piece));
    for (const auto& part : parts) {
      std::vector<NText> next;
      for (auto& p : current)
        if (!p.empty()) part->split(std::move(p), next);
      current = std::move(next);
    }
    for (auto& p : current) out.push_back(std::move(p));
  }
};

}  // namespace

char32_t byte_level_char(unsigned char byte) {
  // Built on the first call and then only read; the language makes this initialisation
  // thread-safe.
  static const auto table = [] {
    std::array<char32_t, 256> t{};
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      // Bytes outside the printable ranges take 256, 257 and so on in order, so no two bytes share
      // a character. Bytes 0 to 32 come first, which puts the space at 288, U+0120.
      t[b] = printable ? static_cast<char32_t>(b) : next++;
    }
    return t;
  }();
  return table[byte];
}

// The counterpart of make_normalizer() with the same rules: missing optional fields take defaults,
// and wrong types or unknown names fail.
Result<std::unique_ptr<PreTokenizer>> make_pre_tokenizer(const Json& node) {
  auto type = json_type(node, "pre_tokenizer");
  if (!type) return tl::unexpected(type.error());
  const std::string& t = *type;
  if (t == "BertPreTokenizer") return std::make_unique<BertPreTokenizer>();
  if (t == "WhitespaceSplit") return std::make_unique<WhitespaceSplitPreTokenizer>();
  if (t == "Whitespace") {
    auto regex = TokenizerRegex::compile(R"(\w+|[^\w\s]+)");
    if (!regex) return tl::unexpected(regex.error());
    // The pattern describes the words, so it is inverted and the gaps are what gets removed.
    // "don't?!" gives don, ', t and ?!.
    return std::make_unique<RegexPreTokenizer>(std::move(*regex), SplitBehavior::removed, true);
  }
  if (t == "Punctuation") {
    auto behavior = behavior_named(node, t, "Isolated");
    if (!behavior) return tl::unexpected(behavior.error());
    return std::make_unique<PunctuationPreTokenizer>(*behavior);
  }
  if (t == "Digits") {
    auto individual = json_bool(node, "individual_digits", t, false);
    if (!individual) return tl::unexpected(individual.error());
    return std::make_unique<DigitsPreTokenizer>(*individual);
  }
  if (t == "Split") {
    auto pattern = json_pattern(node, "pattern", t);
    if (!pattern) return tl::unexpected(pattern.error());
    auto behavior = behavior_named(node, t, "");
    if (!behavior) return tl::unexpected(behavior.error());
    auto invert = json_bool(node, "invert", t, false);
    if (!invert) return tl::unexpected(invert.error());
    auto regex = TokenizerRegex::compile(*pattern);
    if (!regex) return tl::unexpected(std::move(regex.error()).context(t));
    return std::make_unique<RegexPreTokenizer>(std::move(*regex), *behavior, *invert);
  }
  if (t == "Metaspace") {
    auto p = std::make_unique<MetaspacePreTokenizer>();
    auto replacement = json_string(node, "replacement", t, "\u2581");
    if (!replacement) return tl::unexpected(replacement.error());
    const NText r = ntext_from_utf8(*replacement);
    // Characters are counted, not bytes: the default U+2581 takes three bytes but passes as one
    // character.
    if (r.size() != 1) return fail("Metaspace: `replacement` must be one character");
    p->replacement = r.front().c;
    auto legacy = json_bool(node, "add_prefix_space", t, true);
    if (!legacy) return tl::unexpected(legacy.error());
    // The older flag only picks the default here; when `prepend_scheme` is present it decides
    // alone.
    auto scheme = json_string(node, "prepend_scheme", t, *legacy ? "always" : "never");
    if (!scheme) return tl::unexpected(scheme.error());
    if (*scheme == "always")
      p->prepend = MetaspacePreTokenizer::Prepend::always;
    else if (*scheme == "first")
      p->prepend = MetaspacePreTokenizer::Prepend::first;
    else if (*scheme == "never")
      p->prepend = MetaspacePreTokenizer::Prepend::never;
    else
      return fail("Metaspace: unknown `prepend_scheme` `" + *scheme + "`");
    auto split = json_bool(node, "split", t, true);
    if (!split) return tl::unexpected(split.error());
    p->split_ = *split;
    return p;
  }
  if (t == "ByteLevel") {
    auto prefix = json_bool(node, "add_prefix_space", t, true);
    auto use_regex = json_bool(node, "use_regex", t, true);
    if (!prefix) return tl::unexpected(prefix.error());
    if (!use_regex) return tl::unexpected(use_regex.error());
    std::optional<TokenizerRegex> regex;
    // Without the regex the optional stays empty, and split() then treats the whole piece as one
    // word.
    if (*use_regex) {
      auto compiled = TokenizerRegex::compile(kByteLevelPattern);
      if (!compiled) return tl::unexpected(compiled.error());
      regex = std::move(*compiled);
    }
    return std::make_unique<ByteLevelPreTokenizer>(*prefix, std::move(regex));
  }
  if (t == "Sequence") {
    auto list = json_member(node, "pretokenizers", t);
    if (!list) return tl::unexpected(list.error());
    if (!(*list)->is_array()) return fail("Sequence: `pretokenizers` must be a list");
    auto p = std::make_unique<SequencePreTokenizer>();
    for (const auto& item : **list) {
      // Nested sequences work here as well, and an empty list gives a sequence that passes its
      // piece through unchanged.
      auto part = make_pre_tokenizer(item);
      if (!part) return tl::unexpected(part.error());
      p->parts.push_back(std::move(*part));
    }
    return p;
  }
  return fail("unsupported pre_tokenizer type `" + t + "`");
}

}  // namespace lumolib::embedding::detail
