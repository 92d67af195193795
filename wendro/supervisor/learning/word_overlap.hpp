#pragma once
// Word-overlap measures of texts and lessons: word sets (runs of letters and
// digits, ASCII-lowercased, at least 3 bytes), their Jaccard overlap, and the
// text similarity of two lessons.
#include <set>
#include <string>
#include <string_view>

#include "wendro/memory/lesson.hpp"

namespace wendro::supervisor::learning {

using WordSet = std::set<std::string, std::less<>>;

// The words of a text: split at every character that is neither alphabetic
// nor numeric, lower-cased in ASCII only, words shorter than 3 bytes left out.
WordSet word_set(std::string_view text);

// The shared words divided by the words of both; 0 when either set is empty.
double word_set_jaccard(const WordSet& a, const WordSet& b);

// 0.75 x the overlap of title and content + 0.25 x the overlap of the tag sets.
double lesson_text_similarity(const memory::Lesson& a, const memory::Lesson& b);

// The text similarity when both lessons have the same memory type and scope
// (and, for two experiences, the same outcome); 0 otherwise.
double comparable_lesson_similarity(const memory::Lesson& a, const memory::Lesson& b);

}  // namespace wendro::supervisor::learning
