#include "wendro/supervisor/learning/word_overlap.hpp"

namespace wendro::supervisor::learning {

WordSet word_set(std::string_view) { return {}; }
double word_set_jaccard(const WordSet&, const WordSet&) { return 0.0; }
double lesson_text_similarity(const memory::Lesson&, const memory::Lesson&) { return 0.0; }
double comparable_lesson_similarity(const memory::Lesson&, const memory::Lesson&) { return 0.0; }

}  // namespace wendro::supervisor::learning
