#pragma once
// The learning command, on the command line and as /learning in a session:
// list, show, delete and clear the lessons of a project and role, and the
// rendering of every learning outcome into a command view.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "wendro/core/result.hpp"
#include "wendro/hooks/answer.hpp"
#include "wendro/memory/lesson.hpp"

namespace wendro::commands {

// What every learning command ends in: the outcome object (its
// `subcommand` names the form) and whether the session should apply its
// generated behaviours anew.
struct LearningOutcome {
  nlohmann::json data;
  bool reapply_behaviours = false;
};

LearningOutcome learning_error_outcome(std::string message);

// Parses the words, reads and changes the lesson store. A failure of the
// store itself is the error; mistakes in the words are error outcomes.
Result<LearningOutcome> run_learning_command(std::string_view prefix, std::string_view role,
                                             std::string_view project, const std::vector<std::string>& words);

// A word is a number when it is an optional '+' and digits that fit in 64 bits.
std::optional<std::uint64_t> parse_count_word(std::string_view word);

// Whether `text` fits the `*` pattern, in any letter case.
bool pattern_matches(std::string_view pattern, std::string_view text);

// The cl100k tokens of the lesson's title, content, tags, links and evidence.
std::uint64_t lesson_token_estimate(const memory::Lesson& lesson);

// The view of an outcome; none for a form it does not know.
std::optional<hooks::AnswerViewBody> render_learning_output(const nlohmann::json& outcome, std::string_view prefix);

}  // namespace wendro::commands
