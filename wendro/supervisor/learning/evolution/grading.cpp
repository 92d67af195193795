/*
 * Turns the end of a session turn into evidence about the behaviours that reached it. The sign of
 * the reward gives a verdict; with one, the pending exposure is taken as a treatment and a control
 * set, and a single decision-model request grades the answer if some exposed record is measured by
 * grade. Questions and answers are tied together by position: the index in the state, the key
 * "a<index>" and the graded list must keep the same order. The outcome then goes to the session's
 * team and to run_promotion_test, which updates the registry.
 */
#include "wendro/supervisor/learning/evolution/grading.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "wendro/config/snapshots.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/sha256.hpp"
#include "wendro/session/request_queries.hpp"
#include "wendro/supervisor/evaluate.hpp"
#include "wendro/supervisor/gate/driver.hpp"
#include "wendro/supervisor/learning/evolution/registry.hpp"
#include "wendro/supervisor/learning/evolution/runtime.hpp"
#include "wendro/team/reports.hpp"
#include "wendro/tokens/token_counter.hpp"

namespace wendro::evolution {

namespace {

using lumolib::evaluation::Answer;
using lumolib::evaluation::EvaluationQuestion;

// Token budgets that bound the text sent to the decision model, whatever the length of the turn.
constexpr std::uint64_t kRequestTokens = 2000;
constexpr std::uint64_t kAnswerTokens = 6000;
constexpr std::string_view kContinued = "\n\n--- (continued after supervisor feedback) ---\n\n";

supervisor::DecisionQuestions grading_questions(std::size_t behaviours) {
  supervisor::DecisionQuestions questions;
  // The three levels score from 0 to 2; grade_from_answers divides by the number of levels less
  // one, so adding or removing a level here needs no change there.
  questions.emplace("outcome",
                    EvaluationQuestion::score(
                        "How far does `final_answer` fulfil `request`?",
                        {"Off-target, claims work it does not show, or asks the user to do what was requested",
                         "Partial: some of the request is delivered",
                         "Delivers what the request asks, or reports a concrete blocker with its evidence"}));
  for (std::size_t i = 0; i < behaviours; ++i) {
    // The key and the index in the question must both match the position in grading_state, because
    // grade_from_answers finds the record again by that number alone.
    questions.emplace(fmt::format("a{}", i),
                      EvaluationQuestion::predicate(fmt::format(
                          "`behaviors[{}]`: Does this behavior's description address the kind of work the request "
                          "asks for? Yes when following it would change how this request is done; no when it "
                          "concerns a different task, tool, or situation and would change nothing here.",
                          i)));
  }
  return questions;
}

// Sends the turn's result to the team the session is bound to, and does nothing for a session
// without one. It is called even for a turn without a verdict, in which case the exposure sets are
// empty.
void report_to_team(const std::string& session_id, const config::LoadedConfig& config,
                    const std::set<std::string>& treatment, const std::set<std::string>& control,
                    std::optional<bool> verdict, std::uint32_t api_calls, const std::optional<TurnGrade>& grade) {
  auto binding = session_team(session_id);
  if (!binding) return;
  std::vector<EvolutionRecord> records;
  // If the registry cannot be loaded the list stays empty, so the report still carries the verdict
  // and call count but names no behaviours.
  if (auto registry = load_evolution_registry()) records = std::move(registry->records);
  team::report_verdict_to_team(config.teams, binding->name,
                               build_verdict_report(session_id, binding->name, records, treatment, control, verdict,
                                                    api_calls, grade));
}

}  // namespace

team::VerdictReport build_verdict_report(const std::string& session_id, const std::string& team,
                                         const std::vector<EvolutionRecord>& records,
                                         const std::set<std::string>& treatment, const std::set<std::string>& control,
                                         std::optional<bool> verdict, std::uint32_t api_calls,
                                         const std::optional<TurnGrade>& grade) {
  // Another team's behaviours are none of this team's business.
  std::set<std::string> team_ids;
  // Ids are matched against the registry, so one that is exposed but no longer recorded is left
  // out as well.
  for (const EvolutionRecord& r : records)
    if (r.origin && *r.origin == team) team_ids.insert(r.id);
  team::VerdictReport report;
  report.session = team::hash_session_id(session_id);
  report.passed = verdict;
  report.api_calls = api_calls;
  for (const std::string& id : treatment)
    if (team_ids.contains(id)) report.used.push_back(id);
  for (const std::string& id : control)
    if (team_ids.contains(id)) report.shadowed.push_back(id);
  if (grade) {
    team::TurnGrade sent;
    // A non-finite outcome is not copied, and the field keeps its default value.
    if (std::isfinite(grade->outcome)) sent.outcome = grade->outcome;
    for (const auto& [id, value] : grade->applies)
      if (team_ids.contains(id)) sent.applies[id] = value;
    report.grade = std::move(sent);
  }
  return report;
}

// Both comparisons are false for NaN, which is how it ends up with no verdict, like 0.
std::optional<bool> turn_verdict(double reward) {
  if (reward > 0) return true;
  if (reward < 0) return false;
  return std::nullopt;
}

std::string final_answer_text(const std::vector<std::string>& turn_answers) {
  std::vector<const std::string*> taken;
  std::uint64_t total = 0;
  // Walks from the newest message back and stops at the first that does not fit, so the kept
  // messages are consecutive. With 3000, 2500 and 1000 tokens, newest first, the first two make
  // 5500 and the third would reach 6500, so it is left out.
  for (auto it = turn_answers.rbegin(); it != turn_answers.rend(); ++it) {
    const std::uint64_t tokens = tokens::count_tokens(*it);
    if (!taken.empty() && total + tokens > kAnswerTokens) break;
    // A newest message that is over the budget by itself is still taken, so the result is not
    // empty; the final truncation shortens it.
    if (taken.empty() && tokens > kAnswerTokens) {
      taken.push_back(&*it);
      break;
    }
    total += tokens;
    taken.push_back(&*it);
  }
  std::string joined;
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    // The second condition keeps the separator after a leading message that is empty, when the
    // joined text has no content yet.
    if (!joined.empty() || it != taken.rbegin()) joined += kContinued;
    joined += **it;
  }
  // The separators were not counted in the running total, so the joined text can exceed the budget
  // even when the messages fit.
  return tokens::truncate_to_tokens(joined, kAnswerTokens);
}

nlohmann::json grading_state(const std::string& request, const std::string& final_answer,
                             const std::vector<EvolutionRecord>& graded) {
  nlohmann::json behaviours = nlohmann::json::array();
  // The index is written out because the questions refer to `behaviors[i]` by number.
  for (std::size_t i = 0; i < graded.size(); ++i)
    behaviours.push_back({{"index", i}, {"name", graded[i].name}, {"description", graded[i].description}});
  return nlohmann::json{{"request", tokens::truncate_to_tokens(request, kRequestTokens)},
                        {"final_answer", final_answer},
                        {"behaviors", std::move(behaviours)}};
}

std::optional<TurnGrade> grade_from_answers(const std::vector<EvolutionRecord>& graded,
                                            const std::map<std::string, Answer>& answers) {
  auto outcome = answers.find("outcome");
  // At least two levels are needed: the division below uses the count less one, which would be
  // zero for a single level and would wrap around for none.
  if (outcome == answers.end() || outcome->second.kind != Answer::Kind::Score ||
      outcome->second.probabilities.size() < 2)
    return std::nullopt;
  TurnGrade grade;
  // Scales the score to 0 through 1. With three levels, a score of 1.5 becomes 1.5 / 2 = 0.75.
  grade.outcome = outcome->second.score / static_cast<double>(outcome->second.probabilities.size() - 1);
  for (std::size_t i = 0; i < graded.size(); ++i) {
    auto answer = answers.find(fmt::format("a{}", i));
    // A missing or differently typed answer leaves the id out of `applies`. That differs from a
    // "no": count_trial_verdict ignores an absent id but counts a "no" as a false trigger.
    if (answer == answers.end() || answer->second.kind != Answer::Kind::Noul) continue;
    // An even 0.5 counts as applying.
    grade.applies[graded[i].id] = answer->second.noul >= 0.5;
  }
  return grade;
}

// The order matters: the verdict decides whether exposure is taken, the exposure decides whether a
// grade is requested, and the team report and promotion test both use the result. Cancellation is
// only read at the end and passed on to the caller; it does not interrupt the grading.
GradedTurn grade_turn_and_report(session::LiveSession& session, const config::LoadedConfig& config,
                                 std::uint64_t api_calls, double reward, std::stop_token cancel) {
  GradedTurn out;
  out.has_answer = supervisor::gate::session_has_assistant_message(session);
  out.request = session::last_user_request_text(session.data.messages).value_or("");
  const std::string answer = final_answer_text(session.data.turn.turn_answers);
  // Clamped before narrowing, since a plain cast of a larger count would wrap to a small number
  // and make the turn look cheap.
  const auto calls = static_cast<std::uint32_t>(std::min<std::uint64_t>(api_calls, 0xFFFFFFFFu));
  const std::optional<bool> verdict = turn_verdict(reward);

  std::set<std::string> treatment;
  std::set<std::string> control;
  // Without a verdict the pending exposure is not taken, so a neutral turn does not use it up.
  if (verdict) std::tie(treatment, control) = session::take_pending_exposure(session.id);

  std::optional<TurnGrade> grade;
  if (verdict && (!treatment.empty() || !control.empty())) {
    if (auto registry = load_evolution_registry()) {
      std::vector<EvolutionRecord> graded;
      auto take = [&](const std::string& id) {
        auto found = std::find_if(registry->records.begin(), registry->records.end(),
                                  [&](const EvolutionRecord& r) { return r.id == id; });
        if (found == registry->records.end()) return;
        const bool fresh = found->successes == 0 && found->failures == 0 && found->control_successes == 0 &&
                           found->control_failures == 0;
        // Mirrors the choice in count_trial_verdict, which gives a record with no counts yet the
        // graded measure. The two must agree, or a record would become graded on a turn for which
        // no grade was requested.
        if (found->measure == TrialMeasure::graded || (!found->measure && fresh)) graded.push_back(*found);
      };
      for (const std::string& id : treatment) take(id);
      for (const std::string& id : control) take(id);
      // The model is not asked when the exposed records are all measured by plain verdict.
      if (!graded.empty()) {
        auto answers = supervisor::ask_decision_model(config, supervisor::DecisionAsker::evolution,
                                                      grading_state(out.request, answer, graded),
                                                      grading_questions(graded.size()));
        if (answers) {
          // If the model gives no usable answer, the grade stays empty; graded records then skip
          // this turn, while verdict-measured ones still count it.
          grade = grade_from_answers(graded, *answers);
          if (grade) supervisor::count_decision_answers(supervisor::DecisionAsker::evolution, 1);
        }
      }
    }
  }

  report_to_team(session.id, config, treatment, control, verdict, calls, grade);
  run_promotion_test(treatment, control, verdict, calls, grade, promotion_settings(config.learning.evolution));
  out.cancelled = cancel.stop_requested();
  return out;
}

}  // namespace wendro::evolution
