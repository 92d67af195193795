// The tool-before handler: the agent is about to run tool calls and asks
// whether it may. Each call the agent has not denied itself goes through the
// own-folder guard, the session's guards, the program checks of the user's
// rules and the tool authorizer; the answer denies calls and lifts guard
// rules the plugin enforces itself. Changing calls that go ahead are noted as
// running in the turn's evidence.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <deque>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "wendro/accounting/activity_rows.hpp"
#include "wendro/supervisor/learning/evolution/registry.hpp"
#include "wendro/team/reports.hpp"
#include "wendro/supervisor/learning/evolution/runtime.hpp"
#include "wendro/session/context.hpp"
#include "wendro/activity/writer.hpp"
#include "wendro/config/snapshots.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/memory/retrieval.hpp"
#include "wendro/handlers/handlers.hpp"
#include "wendro/handlers/tool_before.hpp"
#include "wendro/record/agent_status.hpp"
#include "wendro/session/context.hpp"
#include "wendro/session/entry.hpp"
#include "wendro/session/guardrails.hpp"
#include "wendro/session/memory_calls.hpp"
#include "wendro/session/request_queries.hpp"
#include "wendro/session/tool_map.hpp"
#include "wendro/supervisor/authorizer/authorize.hpp"
#include "wendro/supervisor/authorizer/standing_refresh.hpp"
#include "wendro/supervisor/authorizer/state.hpp"
#include "wendro/supervisor/read_only_command.hpp"
#include "wendro/supervisor/rule_checks/call_paths.hpp"
#include "wendro/supervisor/rule_checks/compiled_check.hpp"
#include "wendro/supervisor/rule_checks/trigger.hpp"

namespace wendro::handlers {

namespace {

namespace rc = supervisor::rule_checks;
using nlohmann::json;

struct GuardVerdict {
  std::string name;  // empty for a guard written by hand
  std::string message;
};

// The rule's text is kept beside the verdict because the later lookups of stored entries compare
// by that text, not by the digest.
struct RuleVerdict {
  std::string name;  // "rule-check:" and the rule's digest
  std::string message;
  std::string rule;
};

// What the authorizer answers for one call.
struct AuthorizerVerdict {
  // Empty when the authorizer does not object. A tripped rule check denies its call only when this
  // is set.
  std::optional<std::string> veto;
  std::set<std::string> overridden;
  // Only changes the wording of the log line for a tripped check; it takes no part in the
  // decision.
  bool no_conflict = false;
};

// One call as the authorizer is asked about it.
struct AuthorizerInput {
  // Not owned: it points into the event or into CheckedCalls::read, and both must outlive the
  // request.
  const hooks::ToolCall* call = nullptr;
  // The call's arguments as read from their text, which the authorizer's
  // request takes rather than copies (none for arguments the event holds).
  nlohmann::json* read_arguments = nullptr;
  // The arguments that nested too deep to be read whole, with the bytes
  // left out of each.
  std::vector<std::pair<std::string, std::uint64_t>> left_out;
  // Pairs of a guard's id or name and its message, from the rules the call carries and from the
  // guard that fired here.
  std::vector<std::pair<std::string, std::string>> matched_rules;
  bool tripped = false;
  bool read_only = false;
};

// ---------------------------------------------------------------------------
// Calls into the tool authorizer and the evolution registry.

// What the reader left out of the calls' arguments for nesting too deep, by
// the call's place in the batch: each argument as a JSON pointer into the
// arguments ("" for the arguments as a whole), and its bytes.
using LeftOutArguments = std::map<std::size_t, std::vector<std::pair<std::string, std::uint64_t>>>;
// Sorts the reader's left-out values by call. "/calls/3/arguments/patch" is filed under 3 as
// "/patch", and "/calls/3/arguments" under 3 as "". Pointers to other places of the message are
// skipped.
LeftOutArguments arguments_left_out(const std::vector<codec::DeepValue>& deep) {
  constexpr std::string_view kCalls = "/calls/";
  constexpr std::string_view kArguments = "/arguments";
  LeftOutArguments out;
  for (const codec::DeepValue& value : deep) {
    std::string_view pointer = value.pointer;
    if (!pointer.starts_with(kCalls)) continue;
    pointer.remove_prefix(kCalls.size());
    std::size_t index = 0;
    // Reading stops at the first character that is not a digit, and end tells how much to cut off.
    // A missing or too large number sets the error and drops the entry.
    const auto [end, error] = std::from_chars(pointer.data(), pointer.data() + pointer.size(), index);
    pointer.remove_prefix(static_cast<std::size_t>(end - pointer.data()));
    if (error != std::errc() || !pointer.starts_with(kArguments)) continue;
    pointer.remove_prefix(kArguments.size());
    // What follows must be the end or a new pointer step, otherwise a field whose name merely
    // begins with "arguments" would be taken for it.
    if (!pointer.empty() && pointer.front() != '/') continue;
    out[index].emplace_back(std::string(pointer), value.bytes);
  }
  return out;
}

// The event's calls as they are checked: one whose arguments are the JSON
// text of an object is checked on that object (and still answered by its
// id), what its text nested too deep left out and noted as the message's
// own deep values are.
struct CheckedCalls {
  // A deque, because adding at its end leaves references to earlier elements valid; a vector could
  // move them and break the pointers in calls and read_at. A copy of this struct would still point
  // into the deque it was copied from.
  std::deque<hooks::ToolCall> read;           // the calls whose arguments were read from their text
  std::vector<const hooks::ToolCall*> calls;  // the event's calls in their order, as checked
  std::vector<hooks::ToolCall*> read_at;      // by place: the call read from its text, or none
  LeftOutArguments left_out;                  // by the call's place in the event
  std::vector<bool> read_only;                // by place: a call not denied that only reads
};
// Fills calls, read_at and read_only with one entry for each call of the event, in the event's
// order, so that one place indexes them all. left_out is a map and has entries only where
// something was left out.
CheckedCalls checked_calls(const std::vector<hooks::ToolCall>& calls, const std::vector<codec::DeepValue>& deep) {
  CheckedCalls out;
  out.left_out = arguments_left_out(deep);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const hooks::ToolCall& call = calls[i];
    std::vector<codec::DeepValue> left_out;
    std::optional<json> object = arguments_text_object(call.arguments.get(), &left_out);
    // Arguments that are not the text of an object need no second form, so the event's own call is
    // used.
    if (!object) {
      out.calls.push_back(&call);
      out.read_at.push_back(nullptr);
      continue;
    }
    // The copy differs from the event's call only in its arguments; it keeps the id, so that an
    // answer still names the call the agent sent.
    out.read.push_back(hooks::ToolCall{call.id, call.script_call_id, call.tool, call.server, call.capability,
                                       codec::JsonValue(std::move(*object)), call.denied, call.rules});
    out.calls.push_back(&out.read.back());
    out.read_at.push_back(&out.read.back());
    // Added to what the message reader may already have noted for this call, not put in its place.
    for (codec::DeepValue& value : left_out) out.left_out[i].emplace_back(std::move(value.pointer), value.bytes);
  }
  // Classified once: a long command is read through for it.
  for (const hooks::ToolCall* call : out.calls)
    out.read_only.push_back(!call->denied && supervisor::classify_read_only_call(call->tool, call->arguments.get()));
  return out;
}

// The tool authorizer asked once for the whole batch.
std::vector<AuthorizerVerdict> authorize_tool_call(const std::vector<AuthorizerInput>& inputs,
                                                   const std::vector<record::StoredUserRule>& later,
                                                   const session::LiveSession& session,
                                                   const config::LoadedConfig& config, std::stop_token cancel) {
  // The request holds parallel lists: calls, guards, rule_trips and read_only each get one entry
  // for every input, in the same order. The verdicts are matched to the calls by that order too.
  supervisor::authorizer::AuthorizationRequest request;
  request.session_id = session.id;
  // The event's working folder (taken into the record), so that the
  // similarity gate can place a read.
  if (!session.data.workdir.empty()) request.workdir = session.data.workdir;
  for (const AuthorizerInput& input : inputs) {
    // Arguments read from text are moved out of CheckedCalls here. After this the caller may use
    // such a call's id, tool and rules, but no longer its arguments.
    request.calls.push_back({input.call->tool,
                             input.read_arguments ? std::move(*input.read_arguments) : input.call->arguments.get(),
                             input.left_out});
    request.guards.push_back(input.matched_rules);
    request.rule_trips.push_back(input.tripped);
    request.read_only.push_back(input.read_only);
  }
  for (const record::StoredUserRule& rule : later) {
    record::RememberedUserRule remembered{rule.rule, std::nullopt};
    // A rule without a creation time is passed with none at all, rather than with an empty text.
    if (!rule.created.empty()) remembered.created = rule.created;
    request.later_rules.push_back(std::move(remembered));
  }
  std::vector<AuthorizerVerdict> verdicts;
  for (supervisor::authorizer::CallAuthorization& call :
       supervisor::authorizer::authorize_tool_call(request, config, cancel)) {
    verdicts.push_back({std::move(call.denial), std::move(call.overridden_guards), call.complete_allow});
  }
  return verdicts;
}
// The generated behaviours of the evolution registry.
bool native_behaviour_applies(const std::string& name, bool shadow) {
  // The registry is asked by the name without its trailing number, so "name#12" and "name#13" are
  // the same behaviour to it.
  return evolution::native_behaviour_applies(evolution::strip_numeric_hash_suffix(name), shadow);
}
void record_shadow_match(const std::string& name) {
  evolution::record_shadow_match(evolution::strip_numeric_hash_suffix(name));
}
void record_session_artifact_event(const std::string& unit) {
  // Without a current session there is nothing to book the event for, and it is dropped.
  if (auto id = session::current_session_id())
    evolution::record_session_artifact_event(*id, unit, evolution::Arm::treatment);
}
// The later rules the lessons state; a failed search is reported and adds none.
void recall_later_rules_from_lessons(const session::LiveSession& session, const record::StoredUserRule& entry,
                                     const std::string& search, std::vector<record::StoredUserRule>& later) {
  // The search only adds context for the authorizer, so its failure does not stop the check of the
  // call.
  auto found = later_rules_from_lessons(session, entry, search);
  if (!found) {
    log::failure("Could not recall later rules for a tripped check: " + found.error().to_string());
    return;
  }
  std::move(found->begin(), found->end(), std::back_inserter(later));
}

// ---------------------------------------------------------------------------


std::string strip_numeric_hash_suffix(const std::string& name) {
  // Only a last "#" followed by nothing but digits is cut: "a#1#2" gives "a#1", while "a#" and
  // "a#1x" stay as they are.
  const auto hash = name.rfind('#');
  if (hash == std::string::npos || hash + 1 == name.size()) return name;
  for (std::size_t i = hash + 1; i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return name;
  return name.substr(0, hash);
}

// The session a denial is booked for: the running task's session, else the
// session's own id.
std::string denial_session_key(const session::LiveSession& session) {
  return session::current_session_id().value_or(session.id);
}

// A denial by a behaviour of the session's own team goes to that team.
void report_team_denial(const session::LiveSession& session, const config::LoadedConfig& config,
                        const std::string& behaviour) {
  if (!session.data.team) return;
  auto record = evolution::find_evolution_record(behaviour);
  if (!record) {
    log::failure("The rule registry could not be read for a denial: " + record.error().to_string());
    return;
  }
  // A behaviour without a record, without an origin or from another team is not reported, so a
  // team hears only of denials by its own behaviours.
  if (!*record || !(*record)->origin || *(*record)->origin != session.data.team->name) return;
  team::InjectionReport report;
  // The team gets a hash of the session id, not the id itself.
  report.session = team::hash_session_id(denial_session_key(session));
  report.project = session.data.team->project;
  report.denied.push_back(behaviour);
  team::report_injection_to_team(config.teams, session.data.team->name, std::move(report));
}

void write_denial_record(const session::LiveSession& session, const config::LoadedConfig& config,
                         const std::string& tool, const std::string& behaviour, const std::string& text) {
  // The record is optional: with no log ready or no path for it, the denial still stands and just
  // leaves no row.
  if (!accounting::activity_log_ready()) return;
  auto log = activity::activity_log_path();
  if (!log) return;
  activity::DenialRecord denial;
  denial.at = activity::format_at(std::chrono::system_clock::now());
  denial.session = denial_session_key(session);
  denial.project = session::session_project_name(session);
  denial.rule = behaviour;
  denial.tool = tool;
  // Cut by characters rather than bytes, so the shortened reason does not end inside a UTF-8
  // sequence.
  denial.reason = std::string(utf8::first_scalars(text, 300));
  activity::write_activity_record(*log, config.activity.timeline_days, activity::Record(std::move(denial)));
}

void record_guardrail_denial(const session::LiveSession& session, const config::LoadedConfig& config,
                             const std::string& tool, const std::string& behaviour, const std::string& text) {
  write_denial_record(session, config, tool, behaviour, text);
  report_team_denial(session, config, behaviour);
}

// Books a denial by a guard or a rule check and adds it to the answer. A rule check is written to
// the debug log, a named guard is counted as an artifact event, and a guard written by hand, whose
// unit is empty, gets neither. The denial record is attempted for all three.
void deny_by_guardrail(const session::LiveSession& session, const config::LoadedConfig& config,
                       hooks::HookAnswer& answer, const hooks::ToolCall& call, const std::string& unit,
                       const std::string& message) {
  if (unit.size() > 10 && unit.starts_with("rule-check:")) {
    if (config::debug_log_enabled())
      log::write(log::Level::debug,
                 utf8::replace_controls("Rule check denied " + call.tool + " (" + call.id + "): " + message));
  } else if (!unit.empty()) {
    record_session_artifact_event(unit);
  }
  std::string text = "[guardrail] " + message;
  // The records use the name without its number, while the event above got the full unit. The text
  // is needed here, so it is moved into the answer only afterwards.
  record_guardrail_denial(session, config, call.tool, strip_numeric_hash_suffix(unit), text);
  answer.deny.push_back({call.id, std::move(text)});
}

// The guards of the session against each call; the first that fires wins.
std::vector<std::optional<GuardVerdict>> run_guard_step(const session::LiveSession& session,
                                                        const std::vector<const hooks::ToolCall*>& calls) {
  // One verdict for each call, by the same index; an empty one means that no guard fired.
  std::vector<std::optional<GuardVerdict>> verdicts(calls.size());
  auto guardrails = session::lookup_session_guardrails(session.id);
  if (!guardrails) guardrails = session::new_session_guardrails();
  const record::CallHistory& history = session.data.guard_calls;
  // Looks at the session's recorded calls only. This step does not add to that history, so calls
  // of one batch do not count as earlier calls for each other.
  auto seen_earlier = [&](const config::CapabilityMatch& match) {
    for (const auto& [tool, arguments] : history.calls)
      if (match.matches(tool, arguments.get())) return true;
    return false;
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const hooks::ToolCall& call = *calls[i];
    json parsed;
    const json& arguments = call_arguments_object(call, parsed);
    const std::optional<std::string> tool = call.tool;
    std::vector<std::string> shadowed;
    for (const config::GuardUnit& guard : guardrails->guards) {
      // A guard fires when the call matches, every server in has was used, every when_present
      // pattern was seen and no when_absent pattern was. Empty lists put no condition.
      if (!guard.match.matches(tool, arguments)) continue;
      if (!std::all_of(guard.has.begin(), guard.has.end(),
                       [&](const std::string& server) { return history.servers.contains(server); }))
        continue;
      if (!std::all_of(guard.when_present.begin(), guard.when_present.end(), seen_earlier)) continue;
      if (std::any_of(guard.when_absent.begin(), guard.when_absent.end(), seen_earlier)) continue;
      // A guard written by hand denies at once. A generated one for which native_behaviour_applies
      // answers true is only noted, and the search goes on to the next guard.
      if (!guard.generated || !native_behaviour_applies(guard.generated->name, guard.generated->shadow)) {
        verdicts[i] = GuardVerdict{guard.generated ? guard.generated->name : std::string(), guard.message};
        break;
      }
      shadowed.push_back(guard.generated->name);
    }
    // Runs after the search, so matches noted on the way are recorded even when a later guard
    // denies the call.
    for (const std::string& name : shadowed) record_shadow_match(name);
  }
  return verdicts;
}

// The live checks of the session's rules against each call's command and
// written paths; the first rule whose check trips gives the verdict.
std::vector<std::optional<RuleVerdict>> run_rule_check_step(const session::LiveSession& session,
                                                            const std::vector<const hooks::ToolCall*>& calls) {
  std::vector<std::optional<RuleVerdict>> verdicts(calls.size());
  struct LiveRule {
    std::string rule;
    rc::Check check;
  };
  std::vector<LiveRule> live;
  // The checks are loaded once for the whole batch. Rules without a live check are left out, as
  // are those that read the final message, which a tool call does not have.
  for (std::string& rule : rc::collect_all_user_rules(session)) {
    auto stored = rc::load_rule_check(rule);
    if (!stored || stored->state != rc::RuleCheckState::live || !stored->check) continue;
    if (stored->check->reads == rc::CheckReads::final_message) continue;
    live.push_back({std::move(rule), std::move(*stored->check)});
  }
  if (live.empty()) return verdicts;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const rc::RuleCheckInputs subject = rc::rule_check_inputs(*calls[i], session.data.workdir);
    for (const LiveRule& rule : live) {
      bool trips = false;
      if (rule.check.reads == rc::CheckReads::command) {
        // A call without a command cannot trip a command check.
        trips = subject.command && rc::check_call_against_rules(rule.check, *subject.command);
      } else {
        // One written path is enough to trip the check; a call that writes none passes it.
        trips = std::any_of(subject.written_paths.begin(), subject.written_paths.end(),
                            [&](const std::string& path) { return rc::check_call_against_rules(rule.check, path); });
      }
      if (!trips) continue;
      verdicts[i] = RuleVerdict{"rule-check:" + rc::rule_text_digest(rule.rule),
                                "The user's rule \"" + rule.rule + "\" forbids this call. " + rule.check.message,
                                rule.rule};
      break;
    }
  }
  return verdicts;
}

// The turn's stored entries of the tripped rules, each rule once, and the
// lessons that state the same rule later.
std::vector<record::StoredUserRule> recall_later_rules(const session::LiveSession& session,
                                                       const std::vector<const hooks::ToolCall*>& calls,
                                                       const std::vector<std::optional<RuleVerdict>>& verdicts) {
  // Gathers what the authorizer should know about the tripped rules: first the newest stored entry
  // of each, then the lessons found for it. A tripped rule with no stored entry in the turn adds
  // nothing.
  std::vector<record::StoredUserRule> later;
  std::set<std::string> handled;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // A rule tripped by several calls is looked up once, with the first of those calls as its
    // search text.
    if (!verdicts[i] || !handled.insert(verdicts[i]->rule).second) continue;
    const record::StoredUserRule* newest = nullptr;
    // With equal creation times the entry stored last wins, because the comparison includes
    // equality.
    for (const record::StoredUserRule& stored : session.data.turn.stored_user_rules)
      if (stored.rule.content == verdicts[i]->rule && (!newest || stored.created >= newest->created)) newest = &stored;
    if (!newest) continue;
    later.push_back(*newest);
    const rc::RuleCheckInputs subject = rc::rule_check_inputs(*calls[i], session.data.workdir);
    // The search text is the rule, a line break, then the command, or the written paths with
    // spaces between them when there is no command.
    std::string search = newest->rule.content + "\n";
    if (subject.command) {
      search += *subject.command;
    } else {
      for (std::size_t p = 0; p < subject.written_paths.size(); ++p) search += (p ? " " : "") + subject.written_paths[p];
    }
    recall_later_rules_from_lessons(session, *newest, search, later);
  }
  return later;
}

// The day the user gave the rule: the greatest 10-character prefix of the
// `created` texts of its stored entries.
std::optional<std::string> rule_given_on(const session::LiveSession& session, const std::string& rule) {
  // Stays empty when no stored entry has a usable time, and the denial then leaves out the
  // sentence about the day.
  std::optional<std::string> date;
  for (const record::StoredUserRule& stored : session.data.turn.stored_user_rules) {
    if (stored.rule.content != rule || stored.created.size() < 10) continue;
    // A continuation byte at position 10 means the cut would split a character, so such an entry
    // is skipped.
    if (stored.created.size() > 10 && utf8::is_continuation(static_cast<unsigned char>(stored.created[10]))) continue;
    std::string prefix = stored.created.substr(0, 10);
    if (!date || prefix > *date) date = std::move(prefix);
  }
  return date;
}

void log_tripped_rule_check(const config::LoadedConfig& config, const hooks::ToolCall& call,
                            const AuthorizerVerdict& verdict) {
  if (config.log_level == config::LogLevel::none) return;
  const std::string line = tripped_rule_check_line(call, verdict.veto, verdict.no_conflict);
  // Found out once for the life of the process, so colour codes go to a terminal but not into a
  // redirected log.
  static const bool color = ::isatty(STDERR_FILENO) == 1;
  std::fputs(((color ? "\x1b[36m" : "") + line + (color ? "\x1b[0m\n" : "\n")).c_str(), stderr);
}

}  // namespace

// Searches the project's and the global lessons and keeps those created after the entry that state
// a rule. If either search fails the whole call fails, so a partial result is not returned as
// complete.
Result<std::vector<record::StoredUserRule>> later_rules_from_lessons(const session::LiveSession& session,
                                                                     const record::StoredUserRule& entry,
                                                                     const std::string& search) {
  constexpr std::size_t kLaterRuleLessons = 20;
  const std::string project = session::session_project_name(session);
  const std::vector<std::string> terms{search};
  auto found = memory::poll_load_project_lessons(session.role_name, project, search, terms, kLaterRuleLessons);
  if (!found) return fail(found.error());
  auto global = memory::poll_load_global_lessons(project, search, terms, kLaterRuleLessons);
  if (!global) return fail(global.error());
  std::move(global->begin(), global->end(), std::back_inserter(*found));
  std::vector<record::StoredUserRule> later;
  for (const memory::Lesson& lesson : *found) {
    // A lesson created at the same time as the entry does not count as later.
    if (lesson.created <= entry.created) continue;
    auto stated = rc::stored_rule_of_lesson(lesson);
    if (stated && *stated != entry) later.push_back(std::move(*stated));
  }
  return later;
}

// Words the three outcomes of a tripped check: a veto confirms it, no conflict was found, or no
// veto came and the call goes on. A veto is tested first and hides no_conflict.
std::string tripped_rule_check_line(const hooks::ToolCall& call, const std::optional<std::string>& veto,
                                   bool no_conflict) {
  std::string line = "Rule check tripped on " + call.tool + " (" + call.id + ")";
  if (veto) line += " and stands: " + *veto;
  else if (no_conflict) line += "; the screen or the judge found no conflict";
  else line += "; no veto was confirmed, so the call goes through";
  return utf8::replace_controls(line);
}

// Decides in a fixed order: a guard that was not overridden, then a tripped rule the authorizer
// confirmed, then a veto on its own. An overridden guard falls through to the other two, and a
// tripped rule without a veto denies nothing.
std::optional<CallDenial> merge_call_verdicts(const CallVerdicts& verdicts) {
  if (verdicts.guard && !verdicts.overridden.contains(verdicts.guard->first))
    return CallDenial{CallDenial::From::guard, verdicts.guard->first, verdicts.guard->second};
  // The rule's own message is given in place of the veto's text, so that the agent reads which
  // rule of the user it met.
  if (verdicts.rule && verdicts.veto) {
    CallDenial denial{CallDenial::From::rule, verdicts.rule->first, verdicts.rule->second};
    if (verdicts.rule_given_on) denial.message += " The user gave this rule on " + *verdicts.rule_given_on + ".";
    return denial;
  }
  if (verdicts.veto) return CallDenial{CallDenial::From::authorizer, "authorizer", *verdicts.veto};
  return std::nullopt;
}

// Runs the checks in the order own folder, guards, rule checks, authorizer, and merges their
// verdicts for each call. A call can end with both a denial and lifted rules. The notes of running
// calls come last, since they depend on the finished list of denials.
HandlerResult run_tool_before(const HandlerContext& context) {
  const auto* params = std::get_if<hooks::ToolBeforeParams>(&context.event.event.payload);
  if (!params) return hooks::HookAnswer{};
  session::LiveSession& session = context.session;
  const config::LoadedConfig& config = context.config;
  // The authorizer's own session still passes the checks, but leaves no running calls, announces
  // no memory calls and neither syncs nor saves authorizer state.
  const bool authorizer_session = session::is_authorizer_session(session.id);

  // Must live until the end of the function: remaining and the authorizer's inputs hold pointers
  // into it.
  CheckedCalls checked = checked_calls(params->calls, context.event.values_left_out);
  std::vector<std::string> running;
  if (!authorizer_session) {
    for (std::size_t place = 0; place < checked.calls.size(); ++place) {
      const hooks::ToolCall& call = *checked.calls[place];
      // Taken before the checks. Denials made below are sorted out at the end.
      if (!call.denied && !call.script_call_id && !checked.read_only[place]) running.push_back(call.id);
    }
    session::announce_memory_calls(params->calls, session.id);
  }

  hooks::HookAnswer answer;
  const record::AllowedEffects& effects = session.data.allowed_effects;
  const bool can_deny = record::effect_allowed(effects, "tool.before", "deny");
  const bool can_lift = record::effect_allowed(effects, "tool.before", "lift");
  const bool registers = record::effect_allowed(effects, "session.start", "register");

  if (can_deny || can_lift) {
    // The calls that go on, with their places in the event.
    std::vector<const hooks::ToolCall*> remaining;
    // An index into remaining differs from the call's place in the event as soon as one call is
    // dropped. With calls 0, 1, 2 and call 1 denied, places is {0, 2}; left_out, read_at and
    // read_only must be looked up through it.
    std::vector<std::size_t> places;
    std::optional<OwnFolder> folder;
    if (can_deny) {
      auto set_up = set_up_own_folder(session);
      // A folder that cannot be set up ends the handler with an error, so no call is let through
      // without this guard.
      if (!set_up) return tl::unexpected(set_up.error());
      folder = std::move(*set_up);
    }
    for (std::size_t place = 0; place < checked.calls.size(); ++place) {
      const hooks::ToolCall& call = *checked.calls[place];
      if (call.denied) continue;
      // A blocked call leaves the batch here: neither the guards nor the authorizer see it, and no
      // denial record is written.
      if (folder && own_folder_blocks(*folder, call)) {
        answer.deny.push_back({call.id, std::string(kOwnFolderDenial)});
        continue;
      }
      remaining.push_back(&call);
      places.push_back(place);
    }

    // Sized even when the guards do not run, because guards[i] is read for each remaining call
    // further down.
    std::vector<std::optional<GuardVerdict>> guards(remaining.size());
    // With register allowed at the session's start the guards are not run here; the call's own
    // rules then name the guards that matched.
    if (can_deny && !registers) guards = run_guard_step(session, remaining);

    if (!authorizer_session) supervisor::authorizer::sync_authorizer_session(session, config);
    // With the supervisor or the authorizer switched off and no authorizer session present, the
    // guards' verdicts stand as they are and the rule checks are skipped. The jump still passes
    // through the noting of running calls.
    if (!config.supervisor.enabled || !config.authorizer.enabled) {
      if (!supervisor::authorizer::has_authorizer_session(session.id)) {
        for (std::size_t i = 0; i < remaining.size(); ++i)
          if (guards[i]) deny_by_guardrail(session, config, answer, *remaining[i], guards[i]->name, guards[i]->message);
        goto settled;
      }
    }
    {
      std::vector<std::optional<RuleVerdict>> rules(remaining.size());
      if (can_deny && config.supervisor.enabled && config.learning.enabled)
        rules = run_rule_check_step(session, remaining);
      if (!authorizer_session && config.supervisor.enabled && !config.decision.model.empty())
        supervisor::authorizer::start_standing_rules_refresh(session.id, config, session.pending);

      std::vector<AuthorizerInput> inputs;
      for (std::size_t i = 0; i < remaining.size(); ++i) {
        AuthorizerInput input;
        input.call = remaining[i];
        for (const std::string& id : remaining[i]->rules) {
          // An id without a known message is passed on with an empty one, so that the authorizer
          // still learns which guard matched.
          auto message = session.data.guard_messages.find(id);
          input.matched_rules.emplace_back(id, message == session.data.guard_messages.end() ? "" : message->second);
        }
        if (guards[i]) input.matched_rules.emplace_back(guards[i]->name, guards[i]->message);
        input.tripped = rules[i].has_value();
        if (auto found = checked.left_out.find(places[i]); found != checked.left_out.end())
          input.left_out = found->second;
        if (hooks::ToolCall* read = checked.read_at[places[i]]) input.read_arguments = &read->arguments.get_mut();
        inputs.push_back(std::move(input));
      }
      // Must come before the authorizer is asked: it reads the calls' arguments, which that step
      // moves away.
      const std::vector<record::StoredUserRule> later = recall_later_rules(session, remaining, rules);
      for (std::size_t i = 0; i < inputs.size(); ++i) inputs[i].read_only = checked.read_only[places[i]];

      std::vector<AuthorizerVerdict> verdicts = authorize_tool_call(inputs, later, session, config, context.cancel);
      // Fills up missing verdicts with empty ones, which keeps the index valid. Such a call has no
      // override and no veto, so a guard still denies it while a tripped rule alone does not.
      verdicts.resize(remaining.size());
      for (AuthorizerVerdict& verdict : verdicts) {
        // Done before the verdicts are used, so that a refused override neither cancels a guard in
        // the merge nor lifts a rule in the answer.
        std::erase_if(verdict.overridden, [](const std::string& name) { return !authorizer_may_override(name); });
      }
      if (!authorizer_session) supervisor::authorizer::save_authorizer_session(session);

      for (std::size_t i = 0; i < remaining.size(); ++i) {
        const hooks::ToolCall& call = *remaining[i];
        const AuthorizerVerdict& verdict = verdicts[i];
        CallVerdicts found;
        if (guards[i]) found.guard = {guards[i]->name, guards[i]->message};
        if (rules[i]) {
          log_tripped_rule_check(config, call, verdict);
          found.rule = {rules[i]->name, rules[i]->message};
          // The day is only looked up with a veto, since the merge uses a rule's message only
          // then.
          if (verdict.veto) found.rule_given_on = rule_given_on(session, rules[i]->rule);
        }
        found.veto = verdict.veto;
        found.overridden = verdict.overridden;
        if (auto denial = merge_call_verdicts(found)) {
          // Guard and rule verdicts exist only when denying is allowed, so they need no further
          // test. The authorizer is also asked when only lifting is allowed, so its veto has to be
          // tested.
          if (denial->from != CallDenial::From::authorizer) {
            deny_by_guardrail(session, config, answer, call, denial->unit, denial->message);
          } else if (can_deny) {
            record_guardrail_denial(session, config, call.tool, denial->unit, denial->message);
            answer.deny.push_back({call.id, denial->message});
          }
        }
        std::vector<std::string> lifted;
        // Only rules the call itself carries can be lifted: with rules a and b on the call and
        // overrides b and c, the answer lifts b. Overrides of guards run here already took effect
        // in the merge.
        for (const std::string& name : verdict.overridden)
          if (std::find(call.rules.begin(), call.rules.end(), name) != call.rules.end()) lifted.push_back(name);
        std::sort(lifted.begin(), lifted.end());
        if (can_lift && !lifted.empty()) answer.lift.push_back({call.id, std::move(lifted)});
      }
    }
  }
settled:
  // Reached with the checks run, cut short or not needed at all. Only a failed folder setup and a
  // different payload leave before it.
  if (!authorizer_session) {
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    for (const std::string& id : running) {
      const bool denied = std::any_of(answer.deny.begin(), answer.deny.end(),
                                      [&](const hooks::DenyCall& deny) { return deny.call_id == id; });
      // A call denied above will not run, so it must not stay in the evidence as running. The
      // others are stored with the start time in whole seconds since the epoch.
      if (!denied) session.data.turn.evidence.calls_running[id] = now;
    }
  }
  return answer;
}

bool authorizer_may_override(const std::string& name) {
  // Fail closed for the guards: an unreadable registry lets no override of a
  // generated behaviour through, and a team's behaviour is never lifted here.
  auto found = evolution::find_evolution_record(strip_numeric_hash_suffix(name));
  // A name with no record, or with a record that has no origin, may be overridden. A failed lookup
  // or a record with an origin refuses it.
  return found && !(*found && (*found)->origin);
}

Result<hooks::HookAnswer> run_tool_before_for_session(const hooks::HookEvent& event, session::LiveSession& session,
                                                      const config::LoadedConfig& config, std::stop_token cancel) {
  // The context is built on locals and references, so it is good only for this one call and must
  // not be kept by anything that outlives it.
  const RequestContext request{std::string(hooks::method_name(event.kind)), event.child_id};
  const HandlerContext context{event, session, config, cancel, request};
  return run_tool_before(context);
}

}  // namespace wendro::handlers
