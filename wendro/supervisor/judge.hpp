#pragma once
// Judge requests: one yes-or-no question about each item of a list, asked
// as one predicate per item in chunks of at most 96 items; the result is
// the probability of yes for every item that got a usable answer.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/hooks/event.hpp"
#include "wendro/supervisor/evaluate.hpp"

namespace wendro::supervisor {

struct JudgeLimits {
  static constexpr std::size_t items_per_chunk = 96;
};

// Item id to the probability that the answer is yes; empty when the request
// failed (the failure is recorded once as an unavailable answer).
std::map<std::string, double> answer_judge_request(const nlohmann::json& subject, std::string_view key,
                                                   std::string_view question,
                                                   const std::vector<hooks::JudgeItem>& items,
                                                   const config::ConfigFile& config, DecisionAsker asker);

// The question of the item at `slot` with id `id`: every "{slot}" replaced
// first, then every "{id}".
std::string judge_question_text(std::string_view question, std::size_t slot, std::string_view id);

}  // namespace wendro::supervisor
