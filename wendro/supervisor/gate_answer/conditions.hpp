#pragma once
// The verifier's numbered conditions, not taken at their word: whether a
// matched observation quotes texts the verifier was given, which cases remain
// unchecked, and the excerpt machinery every quote check of the gate uses.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "wendro/supervisor/gate_answer/answer.hpp"
#include "wendro/supervisor/gate_answer/verdict.hpp"

namespace wendro::supervisor::gate_answer {

// The texts a quote may be found in, each made of whitespace-collapsed parts
// joined with "\n"; prepared once per verifier run.
struct QuoteCorpora {
  std::string evidence;
  std::string request;
  std::string remembered_user_rules;
  std::string session_rules;
  std::string final_message;
};

// The words of the text joined by single spaces (Unicode white space).
std::string collapse_whitespace(std::string_view text);
bool list_names(std::string_view list, std::string_view name);
std::vector<std::string> quoted_spans(std::string_view text);
std::string unescape_prompt_entities(std::string_view text);
std::vector<std::string> excerpt_forms(std::string_view quote);
// Forms shorter than this (in characters) never match.
inline constexpr std::size_t kMinExcerptChars = 12;
std::size_t char_count(std::string_view text);

bool condition_is_grounded(const QuoteCorpora& corpora, const VerdictCondition& condition);
std::vector<std::string> condition_unchecked_cases(const VerdictCondition& condition);
bool condition_needs_attention(const QuoteCorpora& corpora, const VerdictCondition& condition);
std::string condition_label(const VerdictCondition& condition);
std::optional<ConditionReviewItem> condition_review_item(const std::vector<std::string>& checklist,
                                                         const VerdictCondition& condition, const QuoteCorpora& corpora,
                                                         bool evidenced);
std::vector<nlohmann::json> unchecked_case_objects(std::string_view requirement, const std::vector<std::string>& cases);

// "{label} matched without a citable observation" for the first matched
// condition that is not grounded.
std::optional<std::string> find_uncited_matched_condition(const std::vector<VerdictCondition>& conditions,
                                                          const QuoteCorpora& corpora);

}  // namespace wendro::supervisor::gate_answer
