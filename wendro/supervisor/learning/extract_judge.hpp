#pragma once
// The decision-model checks of an extraction run: the evidence judgement of
// lesson candidates, the scope question of a user's rules, and the grounding
// check of proposed orientation notes and experiences.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "wendro/config/config_file.hpp"
#include "wendro/core/result.hpp"
#include "wendro/memory/lesson.hpp"
#include "wendro/record/message.hpp"
#include "wendro/supervisor/evaluate.hpp"

namespace wendro::supervisor::learning {

// A lesson candidate: the lesson and the user's quote as the model wrote it.
struct LessonCandidate {
  memory::Lesson lesson;
  std::string quote;
  std::optional<std::size_t> superseded;  // index into the existing list
  std::uint64_t message_number = 0;       // the user turn holding the quote
  std::uint64_t block = 0;                // its lesson block's place in the answer
};

// The judge's transcript: the first 12,000 characters, then each quote's user
// message when the text so far does not hold the quote.
std::string judgement_transcript(std::string_view transcript, const std::vector<LessonCandidate>& candidates,
                                 const std::vector<record::Message>& messages);

using QuestionIdMaker = std::function<std::string(std::size_t slot, std::string_view key)>;
DecisionQuestions question_slots(const std::vector<std::pair<std::string, std::string>>& table, std::size_t slots,
                                 const QuestionIdMaker& make_id);

struct JudgementRequest {
  const std::vector<LessonCandidate>* candidates = nullptr;
  std::string transcript;
  std::string role;
  std::string project;
  bool restated_pass = false;
};
// One flag per candidate (kept), or the error when the decision model gave no verdict.
Result<std::vector<bool>> judge_lesson_evidence(const config::ConfigFile& config, const JudgementRequest& request);
bool judgement_fails(const DecisionAnswers& answers, std::size_t slot, std::string_view key);
std::vector<LessonCandidate> keep_judged_restatements(std::vector<LessonCandidate> restated,
                                                      const std::vector<bool>& verdicts);

struct ScopeRequest {
  std::string replying_to;
  std::string message;
  std::vector<std::string> rules;
};
// One optional probability per rule that it belongs to the user everywhere.
std::vector<std::optional<double>> ask_rule_scope_question(const config::ConfigFile& config,
                                                           const ScopeRequest& request);
// "global" or "scoped", with the outcome counted and the info line written.
std::string lesson_scope_from_decision(std::optional<double> probability, std::string_view rule);

// The excerpt of the cited messages, or "experience cited an absent message M{}".
Result<std::string> cited_messages_excerpt(const std::vector<record::Message>& messages,
                                           const std::vector<std::uint64_t>& cited);
// Whether the decision model finds the memory grounded in its cited messages.
bool verify_proposed_memory(const config::ConfigFile& config, const std::vector<record::Message>& messages,
                            const memory::Lesson& memory, const std::vector<std::uint64_t>& cited);
nlohmann::json restatement_state(const std::vector<std::string>& existing_notes, std::string_view new_note);

}  // namespace wendro::supervisor::learning
