/*
 * Decides whether a condition's observation really quotes the material it relies on, and prepares
 * conditions for review. Quoted spans are cut from the observation, brought into one or two forms
 * with collapsed white space, and searched as plain substrings in the corpora. That works only if
 * the corpora went through the same `collapse_whitespace`. `condition_is_grounded` is the central
 * test: the search for uncited matches, the attention check and the review item all build on it.
 */
#include "wendro/supervisor/gate_answer/conditions.hpp"

#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include "wendro/core/utf8.hpp"

namespace wendro::supervisor::gate_answer {
namespace {

// Gives one element per character, so `quoted_spans` can look at the neighbours of a quotation
// mark by index even in non-ASCII text.
std::u32string decode_all(std::string_view text) {
  std::u32string out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const auto d = utf8::decode(p + i, text.size() - i);
    out.push_back(d.scalar);
    i += d.length;
  }
  return out;
}

std::string encode_all(std::u32string_view chars) {
  std::string out;
  for (const char32_t c : chars) {
    unsigned char buf[4];
    // Writes at most four bytes and returns how many, which is why the buffer has that size.
    const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
  return out;
}

// Beyond ASCII the Unicode category decides: letters and numbers of any script count, combining
// marks and punctuation don't.
bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT: case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return true;
    default: return false;
  }
}

// An odd run of backslashes before the character escapes it; in an even run the backslashes escape
// each other. One before a quotation mark hides it, two leave it active. The bound on `i` keeps
// the count from running past the start.
bool escaped_at(const std::u32string& chars, std::size_t i) {
  std::size_t backslashes = 0;
  while (backslashes < i && chars[i - 1 - backslashes] == U'\\') ++backslashes;
  return backslashes % 2 == 1;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // Resumes behind the inserted text, so a replacement is never replaced again. `from` must not be
  // empty, or the loop would not end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The observation's marker test: leading white space dropped, compared without case.
bool observation_marked(std::string_view observation, std::string_view marker) {
  const auto rest = utf8::trim_space_start(observation);
  if (rest.size() < marker.size()) return false;
  // Only the observation is lowered, and only in ASCII, so `marker` must be given in lower case.
  for (std::size_t i = 0; i < marker.size(); ++i) {
    char c = rest[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != marker[i]) return false;
  }
  return true;
}

bool is_void(std::string_view observation) { return observation_marked(observation, "void:"); }
bool is_absence(std::string_view observation) { return observation_marked(observation, "absent:"); }

}  // namespace

// Counts the bytes that start a character, so a two-byte letter counts once.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += !utf8::is_continuation(static_cast<unsigned char>(c));
  return n;
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  // A space is written only when another character follows, which drops white space at both ends:
  // "  a \n b " becomes "a b". Malformed bytes are copied unchanged.
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = utf8::decode(p + i, text.size() - i);
    if (d.valid && utf8::is_space(d.scalar)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(text.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

// Compares whole elements, so "final_message" is not found in a list that holds only
// "final_messages". An empty list names nothing, not even an empty name.
bool list_names(std::string_view list, std::string_view name) {
  if (list.empty()) return false;
  while (true) {
    const std::size_t comma = list.find(',');
    if (utf8::trim_space(list.substr(0, comma)) == name) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

std::vector<std::string> quoted_spans(std::string_view text) {
  static constexpr std::pair<char32_t, char32_t> kPairs[] = {
      {U'`', U'`'}, {U'"', U'"'}, {U'\u201C', U'\u201D'}, {U'\u2018', U'\u2019'}, {U'\'', U'\''}};
  const std::u32string chars = decode_all(text);
  std::vector<std::string> spans;
  // Each kind of quotation mark gets its own pass, so spans of different kinds may overlap or
  // nest. The result is ordered by kind, not by position, and a span left open yields nothing.
  for (const auto& [open, close] : kPairs) {
    std::optional<std::size_t> start;
    for (std::size_t i = 0; i < chars.size(); ++i) {
      const char32_t c = chars[i];
      // An escaped mark neither opens nor closes a span. Its backslash stays in the text, and
      // `excerpt_forms` deals with it.
      if (escaped_at(chars, i)) continue;
      if (!start) {
        if (c != open) continue;
        // After a letter or digit this is an apostrophe, as in don't, and opens nothing.
        if (open == U'\'' && i > 0 && is_alphanumeric(chars[i - 1])) continue;
        start = i + 1;
      } else if (c == close) {
        const bool apostrophe = close == U'\u2019' || close == U'\'';
        // A mark with a letter or digit right behind it is an apostrophe too: 'it's fine' gives
        // the single span it's fine.
        if (apostrophe && i + 1 < chars.size() && is_alphanumeric(chars[i + 1])) continue;
        spans.push_back(encode_all(std::u32string_view(chars).substr(*start, i - *start)));
        start.reset();
      }
    }
  }
  return spans;
}

std::string unescape_prompt_entities(std::string_view text) {
  std::string out(text);
  replace_all(out, "&lt;", "<");
  replace_all(out, "&gt;", ">");
  // Has to come last: "&amp;lt;" should become "&lt;", but with the ampersand first it would be
  // unescaped twice, down to "<".
  replace_all(out, "&amp;", "&");
  return out;
}

// A quote may show a line break or quotation mark as a backslash sequence, while the source may
// also contain such a sequence literally. Both readings are returned, or one if they agree.
std::vector<std::string> excerpt_forms(std::string_view quote) {
  const std::string u = unescape_prompt_entities(quote);
  std::string first = collapse_whitespace(u);
  std::string second = u;
  replace_all(second, "\\n", "\n");
  replace_all(second, "\\t", "\t");
  replace_all(second, "\\\"", "\"");
  replace_all(second, "\\'", "'");
  // Collapsed only now, so that line breaks and tabs just produced turn into single spaces as they
  // did in the corpora.
  second = collapse_whitespace(second);
  if (second == first) return {std::move(first)};
  return {std::move(first), std::move(second)};
}

bool condition_is_grounded(const QuoteCorpora& corpora, const VerdictCondition& condition) {
  if (is_void(condition.observation)) return true;
  std::vector<const std::string*> texts;
  if (is_absence(condition.observation)) {
    // Something absent can't be quoted from the evidence, so the quote must instead come from the
    // request or the rules that call for it.
    texts = {&corpora.request, &corpora.remembered_user_rules, &corpora.session_rules};
  } else {
    // The evidence is searched whatever the sources say; rules and final message count only if the
    // condition names them.
    texts.push_back(&corpora.evidence);
    if (list_names(condition.sources, "remembered_user_rules")) texts.push_back(&corpora.remembered_user_rules);
    if (list_names(condition.sources, "session_rules")) texts.push_back(&corpora.session_rules);
    if (list_names(condition.sources, "final_message")) texts.push_back(&corpora.final_message);
  }
  for (const auto& span : quoted_spans(condition.observation)) {
    for (const auto& form : excerpt_forms(span)) {
      // Short forms are skipped because they would match almost anywhere. One longer form found in
      // one text is enough.
      if (char_count(form) < kMinExcerptChars) continue;
      for (const auto* text : texts) {
        if (text->find(form) != std::string::npos) return true;
      }
    }
  }
  return false;
}

// A matched condition that is void or an absence has no cases to check, so any it lists are
// ignored. A missing list reads as empty.
std::vector<std::string> condition_unchecked_cases(const VerdictCondition& condition) {
  if (condition.status == "matched" && (is_void(condition.observation) || is_absence(condition.observation))) return {};
  return condition.unchecked.value_or(std::vector<std::string>{});
}

// Open cases matter under every status; without them, an unmatched condition needs no attention.
bool condition_needs_attention(const QuoteCorpora& corpora, const VerdictCondition& condition) {
  if (!condition_unchecked_cases(condition).empty()) return true;
  if (condition.status == "unknown") return true;
  if (condition.status == "matched") return !condition_is_grounded(corpora, condition);
  return false;
}

std::string condition_label(const VerdictCondition& condition) {
  return "condition " + (condition.n ? std::to_string(*condition.n) : std::string("?"));
}

std::optional<ConditionReviewItem> condition_review_item(const std::vector<std::string>& checklist,
                                                         const VerdictCondition& condition, const QuoteCorpora& corpora,
                                                         bool evidenced) {
  // Condition numbers start at 1, so a checklist of four accepts 1 to 4. Zero must be refused
  // before the subtraction below, where it would wrap.
  if (!condition.n || *condition.n == 0 || *condition.n > checklist.size()) return std::nullopt;
  ConditionReviewItem item;
  item.requirement = checklist[*condition.n - 1];
  item.observation = condition.observation;
  item.unchecked = condition_unchecked_cases(condition);
  item.n = *condition.n;
  item.matched_uncited = condition.status == "matched" && !condition_is_grounded(corpora, condition);
  // Any basis other than "inference" qualifies, even an empty one, but only if the caller says
  // that there is evidence.
  item.unmatched_evidenced = evidenced && condition.status == "unmatched" && condition.basis != "inference";
  return item;
}

std::vector<nlohmann::json> unchecked_case_objects(std::string_view requirement, const std::vector<std::string>& cases) {
  std::vector<nlohmann::json> objects;
  for (const auto& c : cases) objects.push_back({{"condition", requirement}, {"case", c}});
  return objects;
}

std::optional<std::string> find_uncited_matched_condition(const std::vector<VerdictCondition>& conditions,
                                                          const QuoteCorpora& corpora) {
  // Stops at the first such condition in answer order; one is enough for the run to ask for a
  // retry.
  for (const auto& c : conditions) {
    if (c.status == "matched" && !condition_is_grounded(corpora, c)) {
      return condition_label(c) + " matched without a citable observation";
    }
  }
  return std::nullopt;
}

}  // namespace wendro::supervisor::gate_answer
