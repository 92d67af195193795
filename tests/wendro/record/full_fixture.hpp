/*
 * Builds records from small functions that feed each other: provenance, entry and usage make
 * single items, ledger and context group them, and full_turn and full_info assemble whole blocks.
 * Values are computed from the argument alone, so two calls with the same argument give equal
 * objects, and tests use a second call as the expected value. Varying the argument switches
 * optional members on and off, which brings both their written forms into one record.
 */
#pragma once
// A session record with every block filled, of realistic size: used by the
// round-trip tests and by the load/save benchmark.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "wendro/record/session_info.hpp"
#include "wendro/record/turn_state.hpp"

namespace wendro::record::fixture {

// The largest u64 is scattered over the counters because a double cannot hold it exactly: a reader
// or writer that went through floating point would change it and break the comparison.
inline constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Tests compare what they read with a second call for the same n, so the result may depend on
// nothing else.
inline UserRuleProvenance provenance(int n) {
  UserRuleProvenance p{"never push to main " + std::to_string(n), "sess-" + std::to_string(n),
                       "msg-" + std::to_string(n), "Please never push to main.", "project",
                       "/home/ana/src/app", "user"};
  // The three extras differ in kind: a nested object with an array, a fraction and a null. They
  // are not added in key order, while the writer sorts them.
  p.extra.emplace("stated_in", codec::JsonValue(nlohmann::json{{"/home/ana/src/app", {"msg-1", "msg-7"}}}));
  p.extra.emplace("confidence", codec::JsonValue(nlohmann::json(0.75)));
  p.extra.emplace("alpha", codec::JsonValue(nlohmann::json(nullptr)));
  return p;
}

// Remainders of n decide which members are set. For n = 24: script_parent is 23, the tool is Edit,
// the readback is complete, mutation is true, error is false, bytes is 1408 and repeats is 1. For
// n = 5 there is no parent and no readback, the tool is Bash, error is true, bytes is 1085 and
// repeats is 3.
inline LedgerEntry entry(std::uint64_t n) {
  LedgerEntry e;
  e.last_sequence = n;
  if (n % 3 == 0) e.script_parent = n - 1;
  e.tool = n % 2 ? "Bash" : "Edit";
  e.args = "{\"command\":\"cargo test --package core -- tests::case_" + std::to_string(n) + "\"}";
  // Multiples of 4 get a readback and only multiples of 8 mark it complete, so 4 gives an
  // incomplete one and 8 a complete one.
  if (n % 4 == 0) e.readback_args = ReadbackArguments{"src/lib.rs line " + std::to_string(n), n % 8 == 0};
  e.mutation = n % 2 == 0;
  e.error = n % 5 == 0;
  e.bytes = 1000 + n * 17;
  e.repeats = 1 + n % 3;
  return e;
}

// Entries are numbered from base upward and next_sequence lands one past the last, so ledger(40,
// 1) holds 1 to 40 and continues at 41. Base plus the entry count has to stay within u64.
inline EvidenceLedger ledger(std::size_t entries, std::uint64_t base) {
  EvidenceLedger l;
  l.unsettled_notes_sent = 2;
  // The quotes and the line break inside the second case make the writer escape text.
  l.pinned_cases = std::vector<NumberedText>{{1, "empty input"}, {2, "unicode \"name\"\n"}};
  l.last_noted_cases = {{3, "timeout of 0"}};
  for (std::size_t i = 0; i < entries; ++i) l.entries.push_back(entry(base + i));
  l.dropped = 4;
  l.next_sequence = base + entries;
  l.collapse_checkpoint = base;
  l.mutated_paths = {"src/lib.rs", "src/main.rs", "tests/it.rs"};
  StampMap tree;
  // Forty stamps just below the u64 limit, each different, so that swapped or rounded values would
  // show.
  for (int i = 0; i < 40; ++i) tree["src/module_" + std::to_string(i) + ".rs"] = kMax - i * 7919;
  l.tree_at_task_start = tree;
  l.tree_at_turn_start = tree;
  l.calls_ran = {{1700000000, 1700000005}, {1700000100, 1700000190}};
  l.earlier_calls_ran = {{1699999000, 1699999010}};
  l.calls_running = {{"call_9", 1700000200}, {"call_10", 1700000201}};
  l.works_outside_calls = true;
  l.recent_commands.push_back({"cargo build", "Finished dev profile", 12});
  // A long output with a tab in it and no sequence number, next to a command that has one.
  l.recent_commands.push_back({"cargo test", std::string(1500, 'x') + "\ttest result: ok", std::nullopt});
  // Each ground is 300 letters plus two non-ASCII characters, 302 characters or 305 bytes in
  // UTF-8. Ten of them give the 3020 set as ground_chars below, which is therefore a count of
  // characters and has to change along with this loop.
  for (std::uint64_t i = 0; i < 10; ++i) l.grounds.emplace_back(base + i, std::string(300, 'g') + "\u00e9\u4e2d");
  l.ground_chars = 3020;
  l.gate_checkpoint = base + 3;
  HistoricalEvidence h{"fix the failing test", "Bash cargo test\nEdit src/lib.rs", {}, {{5, "ok"}}};
  h.entries.push_back(entry(5));
  l.history.push_back(h);
  return l;
}

// Sets members away from their defaults, so that one the writer or reader skipped would show up as
// a difference. That is why completion_gate_eligible is false: a fresh turn has it true.
inline TurnState full_turn() {
  TurnState t;
  t.turn_answers = {"I changed the parser.", "All tests pass now."};
  t.learning_injected = true;
  t.active_user_rules = {{"never push to main", provenance(1)}, {"use tabs", provenance(2)}};
  t.stored_user_rules = {{provenance(3), "2026-12-01T10:00:00Z"}};
  t.user_wide_rules = {"answer in English"};
  t.used_memory_ids = {"m1", "m2"};
  t.pending_recall = true;
  t.learning_extracted = true;
  t.learning_outcome = LearningOutcome::verified;
  t.last_self_report = ProgressState::need_input;
  t.detectors.loop_window = {kMax, 1, 2};
  t.detectors.identical_rounds = 2;
  t.detectors.rounds_since_progress = {5, 6};
  t.detectors.novelty_window = {true, false, false};
  // Both members hold the same three values, but seen_order has them in another sequence, so
  // rebuilding the order from seen would be noticed.
  t.detectors.seen = {3, 7, kMax};
  t.detectors.seen_order = {7, 3, kMax};
  t.detectors.verified_fp = kMax;
  t.detectors.agent_dirty = true;
  t.detectors.mutated_paths = {"src/lib.rs"};
  t.detectors.readback_only_clearance = true;
  t.detectors.failed_commands = {11, 12};
  t.detectors.failed_command_rounds = 3;
  t.gate_iterations = 255;
  t.completion_gate_eligible = false;
  t.gate_deferred = true;
  t.nudge_iterations = 1;
  t.final_message_sent_back = true;
  t.edge_check_sent = true;
  t.passed_tree = kMax;
  t.gate_failed = true;
  t.last_gate_gaps = {"no test covers the empty input"};
  t.steer_pending = "Stop repeating the same search.";
  t.steer_attempt = 2;
  t.steer_last_signal = SteerSignal::NoProgress;
  t.last_steered_calls = 40;
  t.advise_notes = {"consider the cache"};
  // The two pieces of advice take opposite arms and opposite flags, which covers both values of
  // each.
  t.advise_open = {{9, {"loop", "ab12cd"}, AdviceArm::control, true, kMax, 3, false},
                   {10, {"recovery:cargo", "ef"}, AdviceArm::treated, false, 1, 0, true}};
  t.advise_alarms = 2;
  t.last_self_report_reason = "waiting for the user's answer";
  t.last_self_report_handoff = SelfReportHandoff{"parser", "run tests", {"ticket 42", "branch fix"}};
  t.pending_plan_signal = PlanSignal::phase_complete;
  t.plan_evaluated = true;
  t.planner_failed = true;
  t.plan_evidence_checkpoint = 33;
  t.recalled_refs = {{"L1", "lesson one", "sess", "proj"}, {"L2", "lesson two", "sess", "proj"}};
  t.evidence = ledger(60, 100);
  t.specialist_brief = SpecialistBrief{kMax, "You are the parser specialist."};
  t.active_memory_pack = "<recall>...</recall>";
  t.shown_lessons.ids = {{"L1", "lesson one"}, {"L2", "lesson two"}};
  t.shown_lessons.in_history = {{"L0", "old lesson"}};
  t.turn_start_benefits = {1, 2, 3, 4, kMax};
  t.sent_back_this_turn = true;
  t.saved_pending = 1200;
  t.saved_in_context = 800;
  return t;
}

// Odd n adds a finding and even n leaves the list empty. The rest scales with n, except that runs
// is n + 1 and dropped_findings stays at the maximum, so usage(0) still has non-zero outcome
// counts.
inline MechanicUsage usage(std::uint64_t n) {
  MechanicUsage u;
  if (n % 2) u.reported_findings = {"finding " + std::to_string(n)};
  set_outcome_count(u.outcome, MechanicOutcome::fail, n);
  set_outcome_count(u.outcome, MechanicOutcome::runs, n + 1);
  set_outcome_count(u.outcome, MechanicOutcome::dropped_findings, kMax);
  u.calls = n;
  u.input_tokens = 1000 * n;
  u.output_tokens = 100 * n;
  u.reasoning_tokens = 10 * n;
  u.cost = 0.0125 * static_cast<double>(n);
  u.api_time_ms = 300 * n;
  u.blocking_wall_time_ms = 200 * n;
  u.background_wall_time_ms = 100 * n;
  return u;
}

// Odd levels have a resolved task and a created date on the remembered rule, and even levels have
// neither. A chain of levels 3, 2 and 1 therefore holds both forms.
inline AuthorizationContext context(int level) {
  AuthorizationContext c;
  c.users = {{"u1", "fix the parser", "k1"}, {"m-2", "and the docs", ""}};
  if (level % 2) c.resolved_task = "fix the parser bug";
  c.standing_instructions = {"be careful"};
  c.memories = "memory text " + std::to_string(level);
  RememberedUserRule r{provenance(level), level % 2 ? std::optional<std::string>("2026-11-30") : std::nullopt};
  c.user_rules = {r};
  // One action with arguments and one with none at all, which is a different state from arguments
  // that are JSON null.
  c.completed_actions = {{"c1", "Bash", codec::JsonValue(nlohmann::json{{"command", "ls"}, {"b", 1}}), true, "/w", "a.txt"},
                         {"c2", "Read", std::nullopt, false, "/w", ""}};
  return c;
}

inline SessionInfo full_info() {
  SessionInfo s;
  s.name = "sess-0123";
  s.created_at = 1765000000;
  s.model = "model-large";
  s.role = "reviewer";
  s.total_cost = 1.25;
  s.main_cost = 0.5;
  auto& a = s.supervisor_accounting;
  a.background_wall_time_ms = 12;
  a.turn_time = {3, 90000, 45000, kMax};
  a.background_runs = {"distill", "recall"};
  for (int k = 0; k < 13; ++k) a.kinds[static_cast<CallKind>(k)] = usage(k);
  // Takes the even values 0 to 12, seven askers in all. Passing k + 1 makes each usage odd, so
  // each of these carries a finding.
  for (int k = 0; k < 13; k += 2) a.seams[static_cast<DecisionAsker>(k)] = usage(k + 1);
  a.blocking_wall_time_ms = 4000;
  s.anchor = {"fix the parser", {"edited lib.rs"}, {"keep API"}, {"src/lib.rs"}, {"E0308"}, {"run tests"}, kMax,
              4294967295u, 1765000100};
  s.learning_stats = {1, 2, 3, 4, 5, 6, kMax};
  // The repeated rule is intended: the list has to come back with both copies.
  s.session_rules = {"no force push", "no force push"};
  auto& z = s.authorization;
  z.initialized = true;
  z.users = {{"u1", "fix it", "k1"}};
  // Links are attached before c is moved into the state, since c may not be used after that. The
  // outermost context is level 3, its parent level 2 and the last one level 1.
  AuthorizationContext c = context(3);
  c.parent = ContextParent(context(2));
  c.parent->parent = ContextParent(context(1));
  z.parent = ContextParent(std::move(c));
  z.observations = {{"Bash", codec::JsonValue(nlohmann::json{{"z", 1}, {"a", {1, 2}}}), "asked", "user:1", "only ls"},
                    {"Read", codec::JsonValue(), "none", "user:2", "q"}};
  z.completed_actions = context(0).completed_actions;
  z.checked = kMax;
  z.blocked = 1;
  z.cached = 2;
  z.unavailable = 3;
  z.standing.users_covered = 2;
  // Ids have to start with user: in this list and with role: in the next one, because the reader
  // sorts rules into the two lists by that prefix. Any other id would not come back where it was.
  z.standing.rules = {{"user:1", "prohibition", "never push"}, {"user:2", "scope", "only src/"}};
  z.standing.role_rules = {{"role:0:1", "scope", "tests only"}};
  z.standing.static_key = "abc123";
  z.standing.role_covered = "0:1";
  s.evidence = ledger(40, 1);
  return s;
}

}  // namespace wendro::record::fixture
