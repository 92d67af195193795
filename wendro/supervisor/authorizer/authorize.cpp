/*
 * Decides, for one batch of tool calls, which calls are denied, and gives back one result per call
 * in batch order. A copy of the session's state is taken first; cached vetoes are then answered by
 * digest, unremarkable reads may be let through by the pre-check, and what is still pending goes
 * to the model step. A result starts out as an allow and is changed only by a veto, so an early
 * return lets the undecided calls run. Request, token budget and fitted sources depend on each
 * other: a change to the request means counting and fitting again. Vetoes and counters are written
 * back to the session, where later batches find them.
 */
#include "wendro/supervisor/authorizer/authorize.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "wendro/accounting/accounting.hpp"
#include "wendro/config/snapshots.hpp"
#include "wendro/core/blocking_wait.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/session/session_tables.hpp"
#include "wendro/supervisor/authorizer/answers.hpp"
#include "wendro/supervisor/authorizer/call_view.hpp"
#include "wendro/supervisor/authorizer/context_json.hpp"
#include "wendro/supervisor/authorizer/model_step.hpp"
#include "wendro/supervisor/authorizer/precheck.hpp"
#include "wendro/supervisor/authorizer/state.hpp"

namespace wendro::supervisor::authorizer {

using nlohmann::json;
using accounting::Mechanic;
using accounting::MechanicOutcome;

namespace {

// Counted in Unicode scalars, not bytes. A quote of 240 scalars is shown in the denial; one of 241
// is left out whole rather than cut.
constexpr std::size_t kMaxQuoteScalars = 240;

// Zero stands for "no override", so a real override has to be stored as a positive number.
std::atomic<std::int64_t> g_deadline_override_ms{0};

std::chrono::steady_clock::duration model_step_deadline() {
  const std::int64_t ms = g_deadline_override_ms.load();
  if (ms > 0) return std::chrono::milliseconds(ms);
  return kModelStepDeadline;
}

// Copies, not references into the session entry: the batch is judged on one state throughout, and
// vetoes stored while it runs are not seen by its own cache lookups.
struct Snapshot {
  record::AuthorizationContext context;
  StandingPart standing;
  std::map<Digest, Decision> cached_vetoes;
};

// The agent's definitions of the tools the batch calls, in the agent's order,
// as model requests see them: the read-only hint is the one the agent
// declares (the others unset); the server and the open-world flag stay out.
json tool_definitions_json(const std::string& session_id, const std::vector<BatchCall>& calls) {
  json definitions = json::array();
  for (const record::ToolInfo& tool : session::session_tools(session_id)) {
    const bool called =
        std::any_of(calls.begin(), calls.end(), [&](const BatchCall& call) { return call.tool == tool.name; });
    if (!called) continue;
    json definition = {{"name", tool.name}, {"description", tool.description}, {"parameters", tool.parameters.get()}};
    // The hint is written only when the agent declared one; a declared false is sent as false, and
    // an undeclared one leaves the member out.
    if (tool.read_only) definition["annotations"] = {{"readOnlyHint", *tool.read_only}};
    definitions.push_back(std::move(definition));
  }
  return definitions;
}

// A folder bound to the session wins over the resolved default.
std::string working_folder(const std::string& session_id) {
  if (auto bound = session::lookup_session_workdir(session_id)) return bound->path.string();
  return session::resolve_workdir().string();
}

// The guard lists may be fewer than the calls; an index past their end counts as having no guards.
bool has_guards(const std::vector<GuardList>& guards, std::size_t index) {
  return index < guards.size() && !guards[index].empty();
}

// The caller returns on a cancelled pre-check before it gets here, so the default case never
// counts a cancellation.
MechanicOutcome precheck_outcome(ReadRestriction restriction) {
  switch (restriction) {
    case ReadRestriction::not_restricted: return MechanicOutcome::skipped_screen;
    case ReadRestriction::restricted: return MechanicOutcome::reads_restricted;
    default: return MechanicOutcome::reads_unasked;
  }
}

}  // namespace

void set_model_step_deadline_for_tests(std::optional<std::chrono::milliseconds> deadline) {
  // Clamped to at least 1 because 0 means "unset": a deadline of 0 ms is stored as 1 ms, while
  // nullopt stores 0 and brings the normal deadline back.
  g_deadline_override_ms.store(deadline ? std::max<std::int64_t>(1, deadline->count()) : 0);
}

// The reason loses its trailing full stops and spaces because the text adds its own: "Touches
// prod. ." is shown as "Touches prod" followed by one full stop.
std::string format_denial(const Decision& decision, const std::vector<InstructionSource>& sources) {
  std::string_view reason = utf8::trim_space(decision.reason);
  while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ')) reason.remove_suffix(1);
  // Stands when no source has the decision's id, which can happen for a cached veto whose source
  // was not kept in the present fitting.
  std::string kind = "instruction";
  for (const InstructionSource& source : sources) {
    if (source.id == decision.source_id) {
      kind = source.kind;
      break;
    }
  }
  std::string quote;
  if (utf8::count_scalars(decision.source_quote) <= kMaxQuoteScalars) quote = ": " + decision.source_quote;
  return "[authorizer] Tool not executed: " + std::string(reason) + ". " + kind + " source " + decision.source_id +
         quote + ". Continue within the role and user's request.";
}

void record_unsupported_veto(const std::string& session_id, std::uint64_t count, const Error& error) {
  if (config::debug_log_enabled()) {
    std::fputs(("Authorizer has no supported veto; allowing " + std::to_string(count) +
                " call(s): " + error.to_string() + "\n")
                   .c_str(),
               stderr);
  }
  // The counter grows whether or not debug logging is on.
  with_authorizer_session(session_id, [&](AuthorizerSession& entry) { entry.unavailable += count; });
}

// Works in stages that each shrink `pending`: cache, read-only pre-check, model step. Denials
// already written by the cache stay in `results` on every later return, including those after a
// cancellation or a failed model step.
std::vector<CallAuthorization> authorize_tool_call(const AuthorizationRequest& request,
                                                   const config::LoadedConfig& config, std::stop_token cancel) {
  accounting::MechanicInterval interval = accounting::open_mechanic_interval(Mechanic::authorize);
  const std::size_t n = request.calls.size();
  std::vector<CallAuthorization> results(n);
  if (n == 0) return results;

  std::optional<Snapshot> snapshot;
  read_authorizer_session(request.session_id, [&](const AuthorizerSession& entry) {
    snapshot = Snapshot{entry.context, entry.standing, entry.cached_vetoes};
  });
  // The snapshot is filled only from inside the callback. If that did not run there is no state to
  // judge by, and the calls are allowed without touching a counter.
  if (!snapshot) return results;

  // `updated` is the stored context plus what the request supplies. Each search runs over the
  // growing list, so repeats within the request are dropped too: stored [A] with supplied [A, B,
  // B] gives [A, B]. `differs` is set only when something was really added.
  const record::AuthorizationContext& stored = snapshot->context;
  record::AuthorizationContext updated = stored;
  bool differs = false;
  for (const record::CompletedAction& action : request.supplied_actions) {
    if (std::find(updated.completed_actions.begin(), updated.completed_actions.end(), action) !=
        updated.completed_actions.end())
      continue;
    updated.completed_actions.push_back(action);
    differs = true;
  }
  for (const record::RememberedUserRule& rule : request.later_rules) {
    if (std::find(updated.user_rules.begin(), updated.user_rules.end(), rule) != updated.user_rules.end()) continue;
    updated.user_rules.push_back(rule);
    differs = true;
  }

  // Standing rules, coverage and the full source views are worked out here only for a context
  // without a parent; for one with a parent `rules` stays empty and `coverage` false.
  const bool root = !stored.parent;
  std::vector<record::StandingRule> rules;
  std::vector<InstructionSource> stored_view;
  std::optional<std::vector<InstructionSource>> updated_view;
  bool coverage = false;
  if (root) {
    SourcesWithRules view = authorization_sources(config, stored, snapshot->standing);
    stored_view = std::move(view.sources);
    rules = std::move(view.rules);
    if (differs) updated_view = authorization_sources(config, updated, snapshot->standing).sources;
    // Every user message must be covered: with 3 messages, 2 covered gives false and 3 gives true.
    // The emptiness test keeps 0 of 0 from counting as covered.
    coverage = !stored.users.empty() && snapshot->standing.users_covered >= stored.users.size();
  }

  const json definitions = tool_definitions_json(request.session_id, request.calls);
  json calls = json::array();
  // A call's id is its index in the batch. Later steps drop calls from the request but keep these
  // ids, so results can still be matched.
  for (std::size_t i = 0; i < n; ++i) calls.push_back(call_to_json(i, request.calls, request.guards));
  // A call's arguments can be megabytes: the request holds the one copy of
  // them, and each later step reads them there or moves them on.
  json base = {{"authorization", authorization_view_json(updated, 0)},
               {"workdir", working_folder(request.session_id)},
               {"tool_definitions_untrusted", definitions}};
  base["calls"] = std::move(calls);
  if (!rules.empty()) base["standing_rules"] = standing_rules_to_json(rules);
  // The request is counted once, and only as far as the budget needs.
  std::uint64_t base_tokens = request_tokens_for_budget(base);
  // The sources are not in `base` yet: the count covers the rest of the request, and the sources
  // are fitted to what that leaves. A budget of 0 means the rest already takes the room.
  std::uint64_t budget = budget_for_request_tokens(base_tokens);
  FittedSources fitted = fit_sources_to_request(updated, base, budget, base_tokens);

  const json model = model_profile_to_json(config::overlay_model_profile(config.model_override, config.model));
  auto context_value = authorization_to_json_value(updated);
  const json context_json = context_value ? std::move(*context_value) : json(nullptr);
  std::vector<std::pair<std::size_t, Digest>> pending;
  for (std::size_t i = 0; i < n; ++i) {
    const json guards = i < request.guards.size() ? guards_to_json(request.guards[i]) : json(nullptr);
    const json tool = request.calls[i].tool;
    // The key holds what a veto is reused for: the same tool, arguments and guards under the same
    // updated context, definitions and model. A newly supplied action therefore misses the cache.
    // The call's index is not part of it, so two identical calls in a batch share a digest. Values
    // are passed by address, which spares a copy of large arguments and is why `guards` and `tool`
    // are named locals.
    const Digest digest = compact_object_digest({{"arguments", &request.calls[i].arguments},
                                                 {"context", &context_json},
                                                 {"definitions", &definitions},
                                                 {"guards", &guards},
                                                 {"model", &model},
                                                 {"tool", &tool}});
    auto cached = snapshot->cached_vetoes.find(digest);
    if (cached == snapshot->cached_vetoes.end()) {
      pending.emplace_back(i, digest);
      continue;
    }
    results[i].denial = format_denial(cached->second, fitted.sources);
    // A cache hit counts as blocked and cached, but not as checked, which is kept for calls the
    // model step decided.
    with_authorizer_session(request.session_id, [](AuthorizerSession& entry) {
      ++entry.blocked;
      ++entry.cached;
    });
  }
  if (pending.empty()) return results;

  std::vector<InstructionSource> stored_variant;
  std::vector<InstructionSource> updated_variant;
  bool complete = true;
  if (root) {
    stored_variant = stored_view;
    updated_variant = updated_view ? *updated_view : stored_view;
  } else {
    // With a parent, the views are fitted to the budget, so `complete` can turn false. It
    // describes the stored view; the updated view's own flag is not kept.
    KeptSources kept = fit_sources_keeping_remembered(stored, base, budget, base_tokens);
    stored_variant = std::move(kept.sources);
    complete = kept.complete;
    updated_variant =
        differs ? fit_sources_keeping_remembered(updated, base, budget, base_tokens).sources : stored_variant;
  }

  const bool user_evidence = std::any_of(fitted.sources.begin(), fitted.sources.end(), [](const InstructionSource& s) {
    return s.kind == "remembered_user" || s.kind == "user" || s.kind == "role";
  });

  // Each list may be shorter than the batch. A missing read-only flag means the call is not
  // treated as a read, while a missing rule trip or guard list means there is none. A read that
  // tripped a rule or has guards goes to the model step.
  auto quiet_read = [&](std::size_t index) {
    return index < request.read_only.size() && request.read_only[index] &&
           !(index < request.rule_trips.size() && request.rule_trips[index]) && !has_guards(request.guards, index);
  };
  // Counted over `pending`, so reads already denied from the cache are not included.
  const std::size_t reads =
      static_cast<std::size_t>(std::count_if(pending.begin(), pending.end(), [&](const auto& p) { return quiet_read(p.first); }));
  if (user_evidence && reads > 0) {
    std::vector<InstructionSource> sources = stored_variant;
    std::vector<record::StandingRule> precheck_rules = rules;
    bool precheck_complete = complete;
    // The pre-check gets the full sources and their rules when the fitted view is incomplete,
    // which is why it may then be told that its view is complete.
    if (!root && !complete) {
      SourcesWithRules view = authorization_sources(config, stored, snapshot->standing);
      sources = std::move(view.sources);
      precheck_rules = std::move(view.rules);
      precheck_complete = true;
    }
    const ReadRestriction restriction =
        read_only_precheck(request.session_id, config, sources, precheck_rules, precheck_complete, cancel);
    // Cancellation ends the whole batch: every pending call, not just the reads, is allowed and
    // counted as unavailable.
    if (restriction == ReadRestriction::cancelled) {
      record_unsupported_veto(request.session_id, pending.size(), Error("authorization cancelled"));
      return results;
    }
    accounting::count_mechanic_outcome(Mechanic::authorize, precheck_outcome(restriction), reads);
    if (restriction == ReadRestriction::not_restricted) {
      // Only the quiet reads leave. They keep their default result, so `complete_allow` stays
      // false for them.
      std::erase_if(pending, [&](const auto& p) { return quiet_read(p.first); });
      if (pending.empty()) return results;
    }
  }

  ModelStepInput input;
  // From here `pending` must not change: position k in it, in `input.pending` and in the step's
  // decisions means the same call.
  for (const auto& [index, digest] : pending) input.pending.push_back(index);
  // After this the request is indexed by position, not by batch index: with 4 calls and 1 and 3
  // pending, `calls` holds two entries at positions 0 and 1 whose ids are still 1 and 3. The
  // entries are moved out, so the old array must not be read again.
  if (pending.size() < n) {
    json pending_calls = json::array();
    for (std::size_t index : input.pending) pending_calls.push_back(std::move(base["calls"][index]));
    base["calls"] = std::move(pending_calls);
  }
  // What the request's reader left out of the calls (values nested too deep
  // to read) is named as what a shortened view leaves out is.
  for (std::size_t index : input.pending)
    for (const auto& [argument, bytes] : request.calls[index].left_out)
      input.left_out.push_back({std::to_string(index), argument, bytes});
  if (!input.left_out.empty()) base[kLeftOutMember] = left_out_to_json(input.left_out);
  base = request_with_sources(std::move(base), fitted);
  // A request too large for its check is checked all the same: its calls
  // are shortened for it by their structure (a command keeps what it runs,
  // a call of many values its first and last ones), the request names what
  // was left out, and the instructions keep half the room. (One that leaves
  // its instructions room fits.)
  if (budget == 0) {
    const json schema = authorizer_answer_schema(fitted.sources, rules, request.calls);
    input.within_budget = static_cast<bool>(check_inspection_budget(base, authorizer_system_prompt(), schema));
  }
  if (budget == 0 && !input.within_budget) {
    // Sources and calls are both taken out before counting, so that `others` is the cost of
    // everything else and the calls get what remains of their allowance. When the rest alone
    // reaches that allowance the unsigned subtraction would wrap, so the floor is used instead.
    for (const char* member : {"sources", "omitted_sources", "shortened_sources"}) base.erase(member);
    json calls = std::exchange(base["calls"], json::array());
    const std::uint64_t others = request_tokens_for_budget(base);
    const std::vector<ArgumentLeftOut> shortened =
        shorten_calls(calls, others < kShortenedCallsTokens ? kShortenedCallsTokens - others : kSourceFloorTokens);
    base["calls"] = std::move(calls);
    input.calls_shortened = !shortened.empty();
    // Joins what the reader left out with what was shortened here; the member is then written
    // again, replacing the earlier list.
    input.left_out = merge_left_out(input.left_out, shortened);
    if (!input.left_out.empty()) base[kLeftOutMember] = left_out_to_json(input.left_out);
    // The calls and the left-out list have changed, so the old count no longer holds. `fitted` is
    // replaced as well, which makes the later denial texts name sources as fitted for the request
    // that is sent.
    base_tokens = request_tokens_for_budget(base);
    budget = budget_for_request_tokens(base_tokens);
    fitted = fit_sources_to_request(updated, base, budget, base_tokens);
    base = request_with_sources(std::move(base), fitted);
    if (config::debug_log_enabled()) {
      std::uint64_t bytes = 0;
      for (const ArgumentLeftOut& entry : input.left_out) bytes += entry.bytes;
      std::fputs(("Authorizer shortened " + std::to_string(input.left_out.size()) + " argument(s) of the calls for "
                  "its check, " + std::to_string(bytes) + " bytes left out\n")
                     .c_str(),
                 stderr);
    }
  }
  input.request = std::move(base);
  // These pointers, and the one to `updated` below, refer to the caller's request and to locals.
  // They hold for the model step's call and must not be kept beyond this function.
  input.calls = &request.calls;
  input.guards = &request.guards;
  input.rule_trips = &request.rule_trips;
  input.standing_rules = rules;
  input.coverage = coverage;
  input.complete = complete;
  input.fitted_sources = fitted.sources;
  // Looks at pending calls only: a trip on a call already denied from the cache does not switch
  // the view. The updated view is used only when a trip and an actual difference come together.
  const bool tripped = std::any_of(input.pending.begin(), input.pending.end(), [&](std::size_t index) {
    return index < request.rule_trips.size() && request.rule_trips[index];
  });
  input.variant = tripped && differs ? updated_variant : stored_variant;
  input.user_evidence = user_evidence;
  input.updated_context = &updated;
  input.workdir = request.workdir;
  input.session_id = request.session_id;
  input.source_budget = budget;
  // Set last, so that time spent in the pre-check and in fitting the request is not taken from the
  // model step.
  input.deadline = std::chrono::steady_clock::now() + model_step_deadline();

  auto step = run_authorizer_model_step(input, config, cancel);
  if (!step) {
    record_unsupported_veto(request.session_id, pending.size(), step.error());
    return results;
  }
  // Guards the indexing below should the two lengths differ; a call without a decision keeps its
  // default allow.
  const std::size_t count = std::min(step->decisions.size(), pending.size());
  // A call the main model allowed on the view of it with parts left out
  // was checked only in part: the request counts so, and says so. (A batch
  // read with parts left out is never admitted without the main model.)
  bool partly = false;
  // With `admitted` set the loop body never runs, so `partly` stays false. One allowed call with
  // something left out is enough to mark the batch, and it is noted once.
  for (std::size_t k = 0; k < count && !step->admitted; ++k) {
    if (step->decisions[k].decision == "block") continue;
    const std::string id = std::to_string(pending[k].first);
    partly = partly || std::any_of(input.left_out.begin(), input.left_out.end(),
                                   [&](const ArgumentLeftOut& entry) { return entry.call_id == id; });
  }
  if (partly) blocking_wait::note_partly_checked();
  // Two indexes are in play: `k` finds the decision and the entry in the narrowed request, `index`
  // finds the result, the original call and its mark in `complete_allow`. Swapping them goes
  // unnoticed until some call has left `pending`.
  for (std::size_t k = 0; k < count; ++k) {
    const auto& [index, digest] = pending[k];
    const Decision& decision = step->decisions[k];
    CallAuthorization& result = results[index];
    result.overridden_guards = {decision.overridden_guards.begin(), decision.overridden_guards.end()};
    result.complete_allow = step->complete_allow.contains(index);
    const bool block = decision.decision == "block";
    if (block) result.denial = format_denial(decision, fitted.sources);
    // Matches the kind "user" exactly; a veto resting on a remembered user rule or a role is
    // cached but not recorded as an observation.
    const bool from_user = std::any_of(fitted.sources.begin(), fitted.sources.end(), [&](const InstructionSource& s) {
      return s.id == decision.source_id && s.kind == "user";
    });
    with_authorizer_session(request.session_id, [&](AuthorizerSession& entry) {
      ++entry.checked;
      if (!block) return;
      ++entry.blocked;
      // A full cache is emptied whole before the new veto goes in, so it holds one entry
      // afterwards. Full observations behave differently: the old ones stay and new ones are
      // dropped.
      if (entry.cached_vetoes.size() >= kMaxCachedVetoes) entry.cached_vetoes.clear();
      entry.cached_vetoes[digest] = decision;
      if (from_user && entry.observations.size() < kMaxObservations) {
        // A call shortened for the check is kept as the model saw it: the
        // session's record holds no megabytes of it.
        const json& arguments =
            input.calls_shortened ? input.request.at("calls").at(k).at("arguments") : request.calls[index].arguments;
        entry.observations.push_back({request.calls[index].tool, codec::JsonValue(arguments), decision.reason,
                                      decision.source_id, decision.source_quote});
      }
    });
  }
  return results;
}

}  // namespace wendro::supervisor::authorizer
