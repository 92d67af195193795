#pragma once
// Turn grading: at a turn end, takes the exposures the session gathered,
// grades the final answer when a reached behaviour is measured by grade,
// reports the turn to the session's team and runs the promotion test.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "wendro/config/config_file.hpp"
#include "wendro/session/live_table.hpp"
#include "wendro/supervisor/learning/evolution/promotion.hpp"
#include "wendro/supervisor/learning/evolution/record.hpp"
#include "wendro/team/wire.hpp"

namespace lumolib::evaluation {
struct Answer;
}

namespace wendro::evolution {

// What the credit hand-off after the grading needs.
struct GradedTurn {
  bool has_answer = false;  // the session has an assistant message and no pending override
  std::string request;      // the turn's request text
  bool cancelled = false;   // the request's cancel signal fired
};

// The verdict report of a graded turn for the session's team: only the
// behaviours whose `origin` is that team are named.
team::VerdictReport build_verdict_report(const std::string& session_id, const std::string& team,
                                         const std::vector<EvolutionRecord>& records,
                                         const std::set<std::string>& treatment, const std::set<std::string>& control,
                                         std::optional<bool> verdict, std::uint32_t api_calls,
                                         const std::optional<TurnGrade>& grade);

// The verdict of a turn reward: passed above 0, failed below, none at 0 or NaN.
std::optional<bool> turn_verdict(double reward);

// The agent's final answer of the turn: the newest messages within 6000
// tokens, oldest first, joined by the continuation separator, cut to 6000.
std::string final_answer_text(const std::vector<std::string>& turn_answers);

// The grading state and questions for the graded behaviours (ids, names,
// descriptions, in order); the grade from the answers.
nlohmann::json grading_state(const std::string& request, const std::string& final_answer,
                             const std::vector<EvolutionRecord>& graded);
// The grade from the decision model's answers: none unless `outcome` is a
// score answer with at least two levels.
std::optional<TurnGrade> grade_from_answers(const std::vector<EvolutionRecord>& graded,
                                            const std::map<std::string, lumolib::evaluation::Answer>& answers);

GradedTurn grade_turn_and_report(session::LiveSession& session, const config::LoadedConfig& config,
                                 std::uint64_t api_calls, double reward, std::stop_token cancel);

}  // namespace wendro::evolution
