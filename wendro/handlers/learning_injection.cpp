/*
 * Gives the agent recalled lessons at a request and keeps the turn's record of them. Two turn
 * flags decide whether recall runs at all; its result then replaces the turn's rules, references
 * and memory pack, and a non-empty note goes into the hook answer. Only when there was such a note
 * are the rules in force read, the injection written to the activity log and the team told. A
 * failed recall leaves the flags alone.
 */
#include "wendro/handlers/learning_injection.hpp"

#include <fmt/format.h>

#include <chrono>

#include "wendro/accounting/accounting.hpp"
#include "wendro/accounting/activity_log.hpp"
#include "wendro/activity/writer.hpp"
#include "wendro/config/snapshots.hpp"
#include "wendro/core/log.hpp"
#include "wendro/handlers/register.hpp"
#include "wendro/handlers/session_start.hpp"
#include "wendro/handlers/tool_after.hpp"
#include "wendro/session/request_queries.hpp"
#include "wendro/session/supervisor_notice.hpp"
#include "wendro/supervisor/learning/extract.hpp"
#include "wendro/supervisor/learning/recall.hpp"
#include "wendro/team/reports.hpp"
#include "wendro/team/sync.hpp"
#include "wendro/tokens/token_counter.hpp"

namespace wendro::handlers {

namespace {

// Recall for one request: the recall run's outcome as the step keeps it. No
// result when the run failed, so the flags stay as they are and a later
// request tries again.
std::optional<RecallResult> recall_for_request(const RecallRequest& request, const config::LoadedConfig& config,
                                               record::ShownLessons& shown, std::stop_token cancel) {
  supervisor::learning::RecallInput input;
  input.request = request.text;
  input.role = request.role;
  input.project = request.project;
  input.first_call = request.first_call;
  input.team = request.team;
  input.cancel = cancel;
  auto outcome = supervisor::learning::recall_lessons(input, shown, config);
  if (!outcome) return std::nullopt;
  RecallResult result;
  result.pack = std::move(outcome->pack_text);
  result.note = std::move(outcome->new_pack_text);
  result.stored_rules = std::move(outcome->user_rules);
  // `is_new` becomes `given_now`, which later decides what is counted, logged and reported; the
  // other entries still shape the turn's rules and references.
  for (supervisor::learning::ShownEntry& entry : outcome->entries) {
    result.items.push_back({.first_ref = std::move(entry.label),
                            .second_ref = std::move(entry.content),
                            .text = std::move(entry.text),
                            .lesson_id = std::move(entry.ref),
                            .file_path = std::move(entry.path),
                            .user_rule = std::move(entry.user_rule),
                            .user_wide = entry.portable,
                            .given_now = entry.is_new});
  }
  return result;
}

// Tells the session's team which of its synced lessons and of its own rules
// this request was given; nothing when there are neither.
void report_injection(const session::LiveSession& session, const config::LoadedConfig& config,
                      const std::vector<std::string>& given_paths, const std::vector<EvolutionRecord>& rules) {
  if (!session.data.team) return;
  const record::TeamSession& team = *session.data.team;
  team::InjectionReport report;
  // Paths that yield no stem for this team are skipped, so the report names only the team's own
  // lessons.
  for (const std::string& path : given_paths)
    if (auto stem = supervisor::learning::team_lesson_stem(team.name, path)) report.lessons.push_back(std::move(*stem));
  for (const EvolutionRecord& rule : rules)
    if (rule.origin && *rule.origin == team.name) report.rules.push_back(rule.id);
  if (report.lessons.empty() && report.rules.empty()) return;
  // The report carries a hash of the session id, not the id itself.
  report.session = team::hash_session_id(session.id);
  report.project = team.project;
  team::report_injection_to_team(config.teams, team.name, std::move(report));
}

// Writes one activity record with the ids of the lessons given and of the rules in force; without
// a registered activity log it does nothing.
void record_injection(const session::LiveSession& session, std::vector<std::string> lessons,
                      const std::vector<EvolutionRecord>& rules) {
  const auto registration = accounting::activity_log_registration();
  if (!registration) return;
  activity::InjectionRecord record;
  record.at = activity::format_at(std::chrono::system_clock::now());
  record.session = session.id;
  record.project = session::session_project_name(session);
  record.lessons = std::move(lessons);
  for (const EvolutionRecord& rule : rules) record.rules.push_back(rule.id);
  activity::write_activity_record(registration->path, registration->timeline_days, activity::Record(std::move(record)));
}

// Each sentence starts with its leading space, so cutting it out leaves no double space: "Use
// these.", the sentence and " Next" become "Use these. Next". The match is exact, so these must
// stay equal to the wording in the recalled texts.
constexpr std::string_view kSelfReportSentences[] = {
    " Include an applied rule's ID in the hidden self-report `memories` array.",
    " When an entry materially affects an answer or action, include its ID in the hidden self-report `memories` "
    "array; do not list entries merely because they were shown.",
};

void injection_debug(const std::string& line) {
  if (config::debug_log_enabled()) log::write(log::Level::debug, line);
}

// No status line, and the agent has answered at least once.
bool session_has_assistant_message(const session::LiveSession& session) {
  if (session.data.status) return false;
  for (const record::Message& m : session.data.messages)
    if (m.role == "assistant") return true;
  return false;
}

}  // namespace

std::string strip_self_report_sentences(std::string_view text) {
  std::string out(text);
  for (std::string_view sentence : kSelfReportSentences) {
    // After an erase the rest of the text moves up to `at`, so the search goes on from the same
    // position and also finds a copy that follows directly.
    for (std::size_t at = out.find(sentence); at != std::string::npos; at = out.find(sentence, at))
      out.erase(at, sentence.size());
  }
  return out;
}

// Setting the flags here keeps later requests of the turn from recalling again until
// `pending_recall` is raised, as the intake does when a shown lesson has left the messages.
void take_in_recall_result(session::LiveSession& session, RecallResult result, hooks::HookAnswer& answer) {
  record::TurnState& turn = session.data.turn;
  turn.learning_injected = true;
  turn.pending_recall = false;
  // While a status exists, or before the first assistant message, the self-report sentences stay
  // in both texts.
  if (session_has_assistant_message(session)) {
    result.pack = strip_self_report_sentences(result.pack);
    result.note = strip_self_report_sentences(result.note);
  }

  // The lists are rebuilt, not extended, so they describe the latest recall only.
  turn.active_user_rules.clear();
  turn.user_wide_rules.clear();
  turn.recalled_refs.clear();
  for (const RecalledItem& item : result.items) {
    if (item.user_rule) turn.active_user_rules.emplace_back(item.first_ref, *item.user_rule);
    if (item.user_wide) turn.user_wide_rules.push_back(item.second_ref);
    turn.recalled_refs.push_back({item.first_ref, item.second_ref, session.role_name, session.data.project});
  }
  turn.stored_user_rules = std::move(result.stored_rules);

  // Earlier pack messages go even when the new pack turns out blank; a pack of mere whitespace
  // leaves the turn without an active one.
  remove_memory_pack_messages(session);
  if (result.pack.find_first_not_of(" \t\r\n") != std::string::npos) {
    turn.active_memory_pack = std::move(result.pack);
  } else {
    turn.active_memory_pack.reset();
  }
  // With an empty note the turn state above is still renewed, but nothing is counted, announced or
  // added to the answer.
  if (result.note.empty()) return;

  // Of five items with two new ones, the statistics grow by one pack and two items, while the
  // tokens are those of the whole note.
  std::uint64_t given = 0;
  for (const RecalledItem& item : result.items)
    if (item.given_now) ++given;
  const std::uint64_t note_tokens = tokens::count_tokens(result.note);
  record::LearningSessionStats& stats = session.data.info.learning_stats;
  stats.packs += 1;
  stats.items += given;
  stats.tokens += note_tokens;
  count_supervisor_event(&SupervisorCounters::learning_injections);
  count_injected_learning(given, note_tokens);
  accounting::count_mechanic_outcome(accounting::Mechanic::recall, record::MechanicOutcome::items, given);
  session::emit_supervisor_notice(fmt::format("active memory pack: {} item(s)", given));
  injection_debug(fmt::format("Learning injection: {} item(s), {} tokens; given to the agent now:\n{}", given, note_tokens,
                              result.note));
  // Every item is entered, also those given before. The intake later searches the messages for
  // this text, or for the key when the text is empty, and drops entries it no longer finds.
  for (const RecalledItem& item : result.items) turn.shown_lessons.in_history[item.first_ref] = item.text;
  // Moved last, because the token count and the debug line above still read the note.
  answer.note.push_back(std::move(result.note));
}

// Returns the rules in scope for the project, role and team, less those that do not apply in this
// session. A registry that cannot be read gives an empty list and a debug line, so the injection
// is still logged, without rules.
std::vector<EvolutionRecord> rules_in_force(const session::LiveSession& session, const config::LoadedConfig& config) {
  if (!config.learning.evolution.enabled) return {};
  auto records = evolution::evolution_records_in_scope(session::session_project_name(session), session.role_name,
                                                       session.data.team);
  if (!records) {
    injection_debug("The rule registry could not be read for the activity log: " + records.error().to_string());
    return {};
  }
  std::erase_if(*records,
                [&](const EvolutionRecord& record) { return !behaviour_applies_in_session(record, session.id); });
  return std::move(*records);
}

void inject_learning_at_request(const HandlerContext& context, hooks::HookAnswer& answer) {
  session::LiveSession& session = context.session;
  record::TurnState& turn = session.data.turn;
  if (!context.config.learning.enabled) return;
  if (!session::session_supports_answer_key(session.data.allowed_effects, "note")) return;
  // One recall per turn is enough unless `pending_recall` asks for another.
  if (turn.learning_injected && !turn.pending_recall) return;
  // Read before take_in_recall_result sets the flag; a recall repeated through `pending_recall` is
  // not a first call.
  const bool first_call = !turn.learning_injected;
  injection_debug(fmt::format("Learning injection triggered (first_call={})", first_call));

  RecallRequest request;
  request.text = session::last_user_request_text(session.data.messages).value_or("");
  request.role = session.role_name;
  request.project = session.data.project;
  if (session.data.team) team::spawn_team_sync(context.config.teams, *session.data.team, session.role_name);
  request.team = session.data.team;
  request.first_call = first_call;
  auto result = recall_for_request(request, context.config, turn.shown_lessons, context.cancel);
  // Both flags are still unchanged here, so the next request passes the check above and tries
  // again.
  if (!result) return;
  std::vector<std::string> given_paths;
  std::vector<std::string> given_ids;
  // Paths and ids are copied out now because the result is moved away below: the paths serve the
  // team report, the ids the activity log.
  for (const RecalledItem& item : result->items) {
    if (!item.given_now) continue;
    given_paths.push_back(item.file_path);
    given_ids.push_back(item.lesson_id);
  }
  const bool noted = !result->note.empty();
  take_in_recall_result(session, std::move(*result), answer);
  // Without a note the agent was given nothing at this request, so there is no injection to log or
  // report.
  if (!noted) return;
  const std::vector<EvolutionRecord> rules = rules_in_force(session, context.config);
  record_injection(session, std::move(given_ids), rules);
  report_injection(session, context.config, given_paths, rules);
}

}  // namespace wendro::handlers
