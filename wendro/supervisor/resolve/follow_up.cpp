/*
 * Rewrites a turn that leans on earlier context into a request that stands alone, and builds its
 * checklist. resolve_follow_up gives the first task, check_taken_up_statements may replace it with
 * that of a second pass, and finish_follow_up_task comes last, because a replaced task is built
 * from scratch and would lose the verdict's fields. A failed model call does not end the work: the
 * first pass falls back to the ambiguous task, later steps to what they already have. Data travels
 * through the arguments alone; no state is kept between calls.
 */
#include "wendro/supervisor/resolve/follow_up.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "wendro/core/utf8.hpp"
#include "wendro/supervisor/resolve/log_lines.hpp"
#include "wendro/supervisor/resolve/normalize.hpp"
#include "wendro/supervisor/resolve/prompts.hpp"

namespace wendro::supervisor::resolve {

namespace {

using nlohmann::json;

constexpr std::size_t kResolvedRequestChars = 8000;
constexpr std::size_t kExcerptChars = 500;
constexpr std::array<std::string_view, 4> kSources{"recent_history", "session_context", "active_plan", "role_context"};

// Invalid UTF-8 is replaced instead of making dump throw, and nlohmann's default object type sorts
// the keys, so equal inputs give equal text.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The span from the first "{" to the last "}" after it, when there is one.
std::optional<std::string_view> braced_span(std::string_view reply) {
  const std::size_t open = reply.find('{');
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = reply.rfind('}');
  if (close == std::string_view::npos || close < open) return std::nullopt;
  return reply.substr(open, close - open + 1);
}

// The JSON object of a reply, or none.
std::optional<json> answer_object(std::string_view reply) {
  auto span = braced_span(reply);
  if (!span) return std::nullopt;
  // With exceptions switched off, malformed text comes back as a discarded value, which the next
  // line turns into none.
  json value = json::parse(*span, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// The payload text a source names.
const std::string* source_text(const ResolutionInput& input, std::string_view source) {
  if (source == "session_context") return &input.session_context;
  if (source == "active_plan") return &input.active_plan;
  if (source == "role_context") return &input.role_context;
  // Null covers "recent_history" as well, which has no single text and is searched turn by turn
  // through pick_evidence_turn.
  return nullptr;
}

json numbered(const std::vector<std::string>& texts) {
  json out = json::array();
  // Numbers start at 1 and follow the vector's order. The model answers with these numbers, so
  // they must be applied to the same vector that was numbered here.
  for (std::size_t i = 0; i < texts.size(); ++i) out.push_back({{"n", i + 1}, {"text", texts[i]}});
  return out;
}

// The open items that the checklist does not repeat word for word.
std::vector<std::string> pending_open_items(const std::vector<std::string>& open_items,
                                            const std::vector<std::string>& checklist) {
  std::vector<std::string> out;
  for (const std::string& item : open_items) {
    // Only exact repeats are removed here; whether a reworded item is already covered is left to
    // the open-item check.
    if (std::find(checklist.begin(), checklist.end(), item) == checklist.end()) out.push_back(item);
  }
  return out;
}

std::vector<std::string> joined(std::vector<std::string> front, const std::vector<std::string>& back) {
  front.insert(front.end(), back.begin(), back.end());
  return front;
}

// The checklist when the turn's open items meet a new checklist: the items
// the open-item check does not settle, then the new checklist.
std::vector<std::string> checklist_with_open_items(const ResolveCalls& calls, const ResolutionInput& input,
                                                   const std::vector<std::string>& new_checklist) {
  // The numbers sent to the model count the pending items, not input.open_items, and so must be
  // applied to pending. With open items A, B, C and the new checklist B, D, pending is A, C; if
  // the answer settles number 2, C goes and the result is A, B, D.
  const std::vector<std::string> pending = pending_open_items(input.open_items, new_checklist);
  // Nothing is left to ask about, so no model call is spent.
  if (pending.empty()) return new_checklist;
  const json payload = {{"current_user_request", input.current_user_request},
                        {"new_checklist", new_checklist},
                        {"open_items", numbered(pending)}};
  auto reply = calls.ask(kOpenItemsPrompt, compact(payload));
  if (!reply) {
    resolve_debug("Open-item check of a follow-up unavailable, every open item stays: " + reply.error().to_string());
    return joined(pending, new_checklist);
  }
  auto answer = answer_object(*reply);
  // contains has to come first, because operator[] on a non-const object would insert a missing
  // key as null.
  if (!answer || !answer->contains("items") || !(*answer)["items"].is_array()) {
    resolve_debug("Open-item check of a follow-up unusable; every open item stays");
    return joined(pending, new_checklist);
  }
  return joined(skip_settled_items(pending, collect_settled_item_numbers((*answer)["items"])), new_checklist);
}

}  // namespace

// Carries the four sources an excerpt may be cited from, plus the request. Session rules, open
// items and the verification policy are not part of the resolver's message.
std::string resolver_payload(const ResolutionInput& input) {
  json history = json::array();
  for (const HistoryTurn& turn : input.recent_history) {
    history.push_back({{"speaker", codec::enum_name(turn.speaker)}, {"text", turn.text}});
  }
  const json payload = {{"active_plan", input.active_plan},
                        {"current_user_request", input.current_user_request},
                        {"recent_history", std::move(history)},
                        {"role_context", input.role_context},
                        {"session_context", input.session_context}};
  return compact(payload);
}

record::ResolvedTask parse_resolver_reply(const ResolutionInput& input, std::string_view reply) {
  // Each rejection below ends in this same task, built from the user's unchanged request and the
  // active plan, so nothing from a rejected reply reaches the caller.
  auto ambiguous = [&] { return ambiguous_resolved_task(input.current_user_request, input.active_plan); };
  auto span = braced_span(reply);
  if (!span) return ambiguous();
  auto output = record::read_resolver_output(*span);
  if (!output) return ambiguous();
  if (fold_answer_word(output->scope) != "follow_up") return ambiguous();
  // An overlong request is shortened, not rejected; one that is blank after trimming is treated as
  // no answer.
  const std::string resolved = truncate_with_ellipsis(utf8::trim_space(output->resolved_request), kResolvedRequestChars);
  if (resolved.empty()) return ambiguous();

  record::ResolvedTask task;
  for (const record::CitedExcerpt& item : output->evidence) {
    const std::string source(utf8::trim_space(item.source));
    const std::string excerpt(utf8::trim_space(item.excerpt));
    if (excerpt.empty() || utf8::count_scalars(excerpt) > kExcerptChars) continue;
    // Must come before source_text is dereferenced below: an unknown source name would give a null
    // pointer there.
    if (std::find(kSources.begin(), kSources.end(), source) == kSources.end()) continue;
    std::optional<record::Speaker> speaker;
    if (source == "recent_history") {
      // The speaker is taken from the history turn that holds the excerpt, not from the reply.
      // check_taken_up_statements relies on it to find the assistant's words; evidence from other
      // sources has no speaker.
      auto turn = pick_evidence_turn(input.recent_history, excerpt);
      if (!turn) continue;
      speaker = turn->speaker;
    } else if (source_text(input, source)->find(excerpt) == std::string::npos) {
      continue;
    }
    // Reached only once the excerpt was found, so context_sources lists no source without a
    // verified quote.
    if (std::find(task.context_sources.begin(), task.context_sources.end(), source) == task.context_sources.end())
      task.context_sources.push_back(source);
    record::ResolutionEvidence evidence{source, excerpt, speaker};
    // Source and excerpt together make a repeat; the same words quoted from two sources stay as
    // two pieces of evidence.
    const bool seen = std::any_of(task.resolution_evidence.begin(), task.resolution_evidence.end(),
                                  [&](const auto& e) { return e.source == source && e.excerpt == excerpt; });
    if (!seen) task.resolution_evidence.push_back(std::move(evidence));
  }
  // A rewrite without a single verified quote is not trusted, however plausible it reads.
  if (task.resolution_evidence.empty()) return ambiguous();

  task.original_request = input.current_user_request;
  task.resolved_request = resolved;
  task.scope = record::TurnClassification::FollowUp;
  task.plan_at_turn_start = input.active_plan;
  // The reply's claim alone is not enough: the plan must also be non-empty and have been cited
  // with an excerpt that occurs in it.
  task.plan_relevant = output->plan_relevant && cites_active_plan(task.context_sources) && !input.active_plan.empty();
  return task;
}

record::ResolvedTask resolve_follow_up(const ResolveCalls& calls, const ResolutionInput& input) {
  auto reply = calls.ask(kResolverPrompt, resolver_payload(input));
  if (!reply) {
    resolve_debug("Task follow-up resolver failed, preserving ambiguity: " + reply.error().to_string());
    return ambiguous_resolved_task(input.current_user_request, input.active_plan);
  }
  return parse_resolver_reply(input, *reply);
}

std::vector<HistoryTurn> history_without_statements(const std::vector<HistoryTurn>& turns,
                                                    const std::vector<std::string>& statements) {
  return remove_statements_from_turns(turns, statements);
}

// Guards against a rewrite that rests on something the assistant said and the user never took up.
// When the check itself fails or its answer is unusable, the first task is returned unchanged.
record::ResolvedTask check_taken_up_statements(const ResolveCalls& calls, const ResolutionInput& input,
                                               record::ResolvedTask task) {
  std::vector<std::string> statements;
  for (const record::ResolutionEvidence& evidence : task.resolution_evidence) {
    if (evidence.speaker == record::Speaker::Assistant) statements.push_back(evidence.excerpt);
  }
  // Evidence from the user or the other sources needs no check, so no model call is made.
  if (statements.empty()) return task;

  const json payload = {{"assistant_statements", numbered(statements)},
                        {"current_user_request", input.current_user_request}};
  auto reply = calls.ask(kTakenUpPrompt, compact(payload));
  if (!reply) {
    resolve_debug("Check of the assistant's words in a follow-up unavailable: " + reply.error().to_string());
    return task;
  }
  auto answer = answer_object(*reply);
  if (!answer || !answer->contains("taken_up")) return task;
  auto taken_up = read_item_numbers((*answer)["taken_up"]);
  if (!taken_up) return task;
  // Removes the statements taken up and keeps the rest: of three statements with 1 and 3 taken up,
  // the second is left aside.
  const std::vector<std::string> left_aside = skip_settled_items(statements, *taken_up);
  if (left_aside.empty()) return task;

  resolve_debug(fmt::format(
      "Follow-up resolved again without {} assistant statement(s) the turn does not take up", left_aside.size()));
  // Works on a copy, so the caller's input keeps its full history for the later steps.
  ResolutionInput cleaned = input;
  cleaned.recent_history = history_without_statements(input.recent_history, left_aside);
  auto second = calls.ask(kResolverPrompt, resolver_payload(cleaned));
  if (!second) {
    resolve_debug("Follow-up resolver unavailable for the second pass: " + second.error().to_string());
    return task;
  }
  // The second result stands even if it is ambiguous, which happens when the cleaned history
  // leaves nothing to cite. It is not checked for taken-up statements again.
  return parse_resolver_reply(cleaned, *second);
}

void finish_follow_up_task(const ResolveCalls& calls, const ResolutionInput& input, const ClassifierVerdict& verdict,
                           record::ResolvedTask& task) {
  task.classification_failed = verdict.classification_failed;
  task.forbids_verification = verdict.forbids_verification;
  task.answer_only = verdict.answer_only;
  task.verification_policy_update = verdict.verification_policy_update;

  std::vector<std::string> checklist;
  // The first verdict's conditions serve as they are when the turn was not rewritten or only wants
  // an answer; this path makes no model call.
  if (task.scope != record::TurnClassification::FollowUp || verdict.answer_only) {
    checklist = verdict.evidence_conditions;
  } else {
    ResolutionInput restated = input;
    // Only the request is swapped for the rewritten one, so the conditions are drawn from the full
    // task rather than from a terse turn such as "do that too".
    restated.current_user_request = task.resolved_request;
    auto reply = calls.ask(kClassifierPrompt, classifier_payload(restated));
    std::optional<ClassifierVerdict> second;
    if (!reply) {
      resolve_debug("Checklist of the resolved follow-up unavailable: " + reply.error().to_string());
    } else {
      second = parse_classifier_reply(*reply);
      // An empty conditions array still passes and means the task has no conditions of its own; a
      // missing array or a failed verdict does not.
      if (!second || second->classification_failed || !second->conditions_present) {
        second.reset();
        resolve_debug(
            "Checklist of the resolved follow-up unavailable: classifier reply lacks a usable verdict or conditions "
            "array");
      }
    }
    if (second) {
      // Gets the original input, not restated, so the open-item check reads the user's own words
      // when deciding what was withdrawn.
      checklist = checklist_with_open_items(calls, input, second->evidence_conditions);
    } else {
      // Without a checklist of its own the turn keeps the first verdict's,
      // and the unfinished request's items stay in front of it.
      task.classification_failed = true;
      // With open items A, B and first conditions B, C this gives A, B, C: the word-for-word
      // repeat appears once, and no model call decides about A.
      checklist = joined(pending_open_items(input.open_items, verdict.evidence_conditions), verdict.evidence_conditions);
    }
  }

  task.evidence_conditions = std::move(checklist);
  // These fields come from the first verdict even when the second one supplied the checklist; the
  // constraints, targets and rules of the second reading are dropped.
  task.operational_constraints = verdict.operational_constraints;
  task.whole_targets = verdict.whole_targets;
  task.unnamed_targets = verdict.unnamed_targets;
  task.session_rules_update = {verdict.session_rules_add, verdict.session_rules_revoke};
}

}  // namespace wendro::supervisor::resolve
