// The judge handler: the agent's own mechanisms (skills, capabilities, taps,
// compression) put keyed questions about a subject to the decision model
// under their own name, and get the judgements back.
#include <utility>

#include "wendro/handlers/handlers.hpp"
#include "wendro/session/handler_helpers.hpp"
#include "wendro/supervisor/evaluate.hpp"
#include "wendro/supervisor/judge.hpp"

namespace wendro::handlers {

namespace {

namespace ev = lumolib::evaluation;

// Whether some choice question names `judge_roster_limit` options or more
// besides "none": such a roster is never put to the decision model.
bool judge_roster_too_large(const std::map<std::string, hooks::Question>& questions) {
  // Only choice questions are counted, and "none" is left out of the count. With a limit of 3, the
  // options a, b and none are accepted, while a, b, c and none are too many.
  for (const auto& [key, question] : questions) {
    if (question.kind != hooks::Question::Kind::Choice) continue;
    std::size_t named = 0;
    for (const auto& [option, text] : question.options)
      if (option != "none") ++named;
    if (named >= judge_roster_limit) return true;
  }
  return false;
}

// Each question keeps its key, because judge_keyed_questions finds the answers again by that key.
// A yes/no question becomes a predicate, any other kind a choice whose options carry their texts.
supervisor::DecisionQuestions judge_decision_questions(const std::map<std::string, hooks::Question>& questions) {
  supervisor::DecisionQuestions asked;
  for (const auto& [key, question] : questions) {
    if (question.kind == hooks::Question::Kind::YesNo) {
      asked.emplace(key, ev::EvaluationQuestion::predicate(nlohmann::json(question.text)));
    } else {
      std::map<std::string, std::optional<nlohmann::json>> options;
      for (const auto& [option, text] : question.options) options.emplace(option, nlohmann::json(text));
      asked.emplace(key, ev::EvaluationQuestion::choice(nlohmann::json(question.text), std::move(options)));
    }
  }
  return asked;
}

// The judgements of the keyed questions; the answers that cannot become one
// are recorded as unavailable for the asker.
void judge_keyed_questions(const hooks::JudgeParams& params, const config::ConfigFile& config,
                           session::DecisionAsker asker, std::map<std::string, hooks::Judgement>& judgements) {
  auto answers =
      supervisor::ask_decision_model(config, asker, params.subject.get(), judge_decision_questions(params.questions));
  // Without any answers the judgements stay as they were, and nothing is recorded here.
  if (!answers) return;
  // The loop walks the questions asked, not the answers received: a question left unanswered is
  // recorded once, and an answer under a key that was not asked is ignored.
  for (const auto& [key, question] : params.questions) {
    auto found = answers->find(key);
    if (found == answers->end() || found->second.kind == ev::Answer::Kind::Refusal) {
      supervisor::record_decision_unavailable(asker, "refused");
      continue;
    }
    const ev::Answer& answer = found->second;
    if (question.kind == hooks::Question::Kind::YesNo && answer.kind == ev::Answer::Kind::Noul) {
      judgements[key] = {.kind = hooks::Judgement::Kind::yes_no, .yes = answer.noul};
    } else if (question.kind == hooks::Question::Kind::Choice && answer.kind == ev::Answer::Kind::Choice &&
               question.options.contains(answer.choice)) {
      // A choice counts only when it is one of the options offered. With the options a and none,
      // the answer b is recorded as an invalid response and its key gets no judgement.
      judgements[key] = {
          .kind = hooks::Judgement::Kind::choice, .choice = answer.choice, .probabilities = answer.probabilities};
    } else {
      supervisor::record_decision_unavailable(asker, "invalid response");
    }
  }
}

}  // namespace

// Each early return gives an empty answer with its judgements untouched. The keyed questions are
// put first and the items second, and both write into one map.
HandlerResult handle_judge(const HandlerContext& context) {
  const auto* read = std::get_if<hooks::JudgeParams>(&context.event.event.payload);
  if (!read) return hooks::HookAnswer{};
  const hooks::JudgeParams& params = *read;
  const config::LoadedConfig& config = context.config;

  const std::optional<session::DecisionAsker> asker = session::parse_client_decision_asker(params.purpose);
  if (!asker) return hooks::HookAnswer{};
  if (!config.supervisor.enabled || config.decision.model.empty()) return hooks::HookAnswer{};
  // Compression needs its own switch on top of the general supervisor and model settings checked
  // above.
  if (*asker == session::DecisionAsker::compression && !config.decision.compaction) return hooks::HookAnswer{};

  std::map<std::string, hooks::Judgement> judgements;
  if (!params.questions.empty()) {
    // The roster limit holds for the skills asker alone. One oversized question drops all keyed
    // questions of the request with a single record, but the items below are still judged.
    if (*asker == session::DecisionAsker::skills && judge_roster_too_large(params.questions)) {
      supervisor::record_decision_unavailable(*asker, "roster too large");
    } else {
      judge_keyed_questions(params, config, *asker, judgements);
    }
  }
  // A stop is checked after each stage, so a cancelled request returns no partial judgements.
  if (context.cancel.stop_requested()) return hooks::HookAnswer{};
  if (params.items) {
    // Items share the map with the keyed questions, so an item whose id equals a question key
    // replaces that judgement.
    const hooks::JudgeItems& group = *params.items;
    for (auto& [id, yes] : supervisor::answer_judge_request(params.subject.get(), group.key, group.question,
                                                            group.items, config, *asker))
      judgements[id] = {.kind = hooks::Judgement::Kind::yes_no, .yes = yes};
  }
  if (context.cancel.stop_requested()) return hooks::HookAnswer{};
  hooks::HookAnswer answer;
  answer.judgements = std::move(judgements);
  return answer;
}

}  // namespace wendro::handlers
