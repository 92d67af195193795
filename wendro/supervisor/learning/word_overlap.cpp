/*
 * Measures how alike two lessons are by the words and tags they share. Title and content are cut
 * into a set of words with ASCII letters lowered, tags are kept whole, and each pair of sets is
 * compared by Jaccard index before the two results are weighted into one score. The comparable
 * variant first requires matching kinds of lesson.
 */
#include "wendro/supervisor/learning/word_overlap.hpp"

#include <unicode/uchar.h>

#include "wendro/core/utf8.hpp"

namespace wendro::supervisor::learning {

namespace {

// Alphabetic (the Unicode property) or numeric (Nd, Nl, No).
bool is_word_scalar(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto category = u_charType(cp);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

void keep_word(WordSet& words, std::string& word) {
  // The length is in bytes: "is" is dropped, while "né" takes three bytes in UTF-8 and is kept.
  if (word.size() >= 3) words.insert(word);
  word.clear();
}

WordSet lesson_words(const memory::Lesson& lesson) {
  std::string text = lesson.title;
  // Keeps the title's last word from running into the first word of the content.
  text.push_back(' ');
  text += lesson.content;
  return word_set(text);
}

WordSet tag_set(const memory::Lesson& lesson) {
  WordSet tags;
  for (std::string tag : lesson.tags) {
    for (char& c : tag) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    tags.insert(std::move(tag));
  }
  return tags;
}

}  // namespace

WordSet word_set(std::string_view text) {
  WordSet words;
  std::string word;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = utf8::decode(text, i);
    if (d.valid && is_word_scalar(d.scalar)) {
      if (d.scalar >= 'A' && d.scalar <= 'Z') {
        word.push_back(static_cast<char>(d.scalar - 'A' + 'a'));
      } else {
        word.append(text.substr(i, d.length));
      }
    } else {
      keep_word(words, word);
    }
    // Steps at least one byte, so the loop ends even if a decode reports length 0.
    i += d.length == 0 ? 1 : d.length;
  }
  keep_word(words, word);
  return words;
}

double word_set_jaccard(const WordSet& a, const WordSet& b) {
  // Also avoids dividing zero by zero when both sets are empty.
  if (a.empty() || b.empty()) return 0.0;
  std::size_t shared = 0;
  for (const auto& word : a) shared += b.count(word);
  const std::size_t either = a.size() + b.size() - shared;
  return static_cast<double>(shared) / static_cast<double>(either);
}

double lesson_text_similarity(const memory::Lesson& a, const memory::Lesson& b) {
  // Identical lessons without tags score 0.75, not 1, since empty tag sets add nothing.
  return 0.75 * word_set_jaccard(lesson_words(a), lesson_words(b)) + 0.25 * word_set_jaccard(tag_set(a), tag_set(b));
}

double comparable_lesson_similarity(const memory::Lesson& a, const memory::Lesson& b) {
  if (a.memory_type != b.memory_type || a.scope != b.scope) return 0.0;
  if (a.memory_type == "experience" && a.outcome != b.outcome) return 0.0;
  return lesson_text_similarity(a, b);
}

}  // namespace wendro::supervisor::learning
