/*
 * Turns a finished tool call into evidence for the gate: it gets a sequence number, the paths it
 * names are noted if it changed something, and it becomes a ledger entry or folds into the newest
 * identical one. record_gate_checkpoint drives this, and the number it hands out also keys the
 * stored output and the session's map from call id to sequence. That shared number is what lets
 * later readers join an entry with its output. The other functions build the argument texts of an
 * entry or answer questions about recorded entries.
 */
#include "wendro/supervisor/gate/ledger.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "wendro/core/utf8.hpp"
#include "wendro/session/context.hpp"
#include "wendro/session/tool_map.hpp"
#include "wendro/supervisor/gate/outputs.hpp"
#include "wendro/supervisor/read_only_command.hpp"

namespace wendro::supervisor::gate {

namespace {

constexpr std::size_t kLedgerEntries = 128;
constexpr std::uint64_t kSummaryChars = 120;
// Head and tail must add up to this limit, because readback_arguments reports the elided count as
// the total minus this value.
constexpr std::uint64_t kReadbackChars = 6'000;
constexpr std::uint64_t kReadbackHeadChars = 4'000;
constexpr std::uint64_t kReadbackTailChars = 2'000;
constexpr std::string_view kLedgerEllipsis = "\xe2\x80\xa6";
// Doubles as the ceiling of the sequence counter and as the saturated end in record_call_interval.
constexpr std::uint64_t kNoSequence = std::numeric_limits<std::uint64_t>::max();

// The replace handler turns invalid UTF-8 into replacement characters; the default handler would
// throw, and tool arguments can hold broken bytes.
std::string ledger_compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The first `budget` characters of the text, with "…" when it had more.
std::string clip_chars(std::string_view text, std::uint64_t budget) {
  // A cut text ends up one character longer than the budget, since the ellipsis is added on top of
  // it.
  if (utf8::count_scalars(text) <= budget) return std::string(text);
  std::string out(utf8::first_scalars(text, budget));
  out += kLedgerEllipsis;
  return out;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

// A substring test on the lowercased key, so "filePath" and "output_file" match, and so does
// "profile", which contains "file".
bool names_path(std::string_view key) {
  const std::string lower = lower_ascii(key);
  return lower.find("path") != std::string::npos || lower.find("file") != std::string::npos;
}

// At each object the path members of that object are taken first, and then the walk descends into
// all members. A string is taken once: the second pass returns at once on plain strings, and the
// first takes no strings out of nested objects.
void walk_argument_paths(const nlohmann::json& value, std::vector<std::string>& out) {
  if (value.is_array()) {
    for (const auto& element : value) walk_argument_paths(element, out);
    return;
  }
  if (!value.is_object()) return;
  // Blank strings are skipped, but an accepted string is kept untrimmed, exactly as the call gave
  // it.
  const auto take = [&out](const nlohmann::json& text) {
    if (text.is_string() && !utf8::trim_space(text.get_ref<const std::string&>()).empty())
      out.push_back(text.get<std::string>());
  };
  for (const auto& [key, member] : value.items()) {
    if (!names_path(key)) continue;
    if (member.is_string()) take(member);
    if (member.is_array())
      for (const auto& element : member) take(element);
  }
  for (const auto& [key, member] : value.items()) walk_argument_paths(member, out);
}

// One member of the summary: the key as a JSON string, ":" and the rendered
// value clipped to the budget.
std::optional<std::string> next_clipped_member(nlohmann::json::const_iterator& it,
                                               const nlohmann::json::const_iterator& end, std::uint64_t budget) {
  if (it == end) return std::nullopt;
  std::string member = ledger_compact_json(nlohmann::json(it.key()));
  member += ':';
  member += clip_chars(ledger_compact_json(it.value()), budget);
  ++it;
  return member;
}

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// Keeps calls_ran as a list of merged time spans in Unix seconds. A call whose start was noted
// uses that start and is removed from calls_running, whatever its kind.
void record_call_interval(record::EvidenceLedger& ledger, const hooks::ToolOutcome& outcome, bool scripted,
                          bool read_only) {
  const std::uint64_t now = unix_now();
  std::uint64_t start = 0;
  if (auto running = ledger.calls_running.find(outcome.id); running != ledger.calls_running.end()) {
    start = running->second;
    ledger.calls_running.erase(running);
  } else {
    // Without a noted start, scripted, read-only and denied calls leave no span. Another call is
    // assumed to have begun where the last span ended, or at 0 when there is none, so the span
    // errs on the long side.
    if (scripted || read_only || outcome.denied) return;
    start = ledger.calls_ran.empty() ? 0 : ledger.calls_ran.back().second;
  }
  if (!ledger.calls_ran.empty()) {
    auto& last = ledger.calls_ran.back();
    // Spans up to two seconds apart are joined: with a last span of 100 to 110, a call from 112 to
    // 120 widens it to 100 to 120, while a start at 113 opens a new span. The addition saturates
    // so that it cannot wrap.
    const std::uint64_t reach = last.second > kNoSequence - 2 ? kNoSequence : last.second + 2;
    if (start <= reach) {
      last = {std::min(last.first, start), std::max(last.second, now)};
      return;
    }
  }
  ledger.calls_ran.emplace_back(start, now);
}

}  // namespace

// Shares the budget among the member values, and short values hand their unused part to the long
// ones. With two values of 10 and 200 characters the share is 60, the spare is 50, and the long
// value may take 110. Keys and punctuation are not counted, so the line can exceed the budget.
std::string summarize_arguments(const nlohmann::json& arguments) {
  if (!arguments.is_object() || arguments.empty()) return clip_chars(ledger_compact_json(arguments), kSummaryChars);
  const std::uint64_t share = kSummaryChars / arguments.size();
  std::uint64_t over = 0;
  std::uint64_t spare = 0;
  for (const auto& member : arguments) {
    const std::uint64_t length = utf8::count_scalars(ledger_compact_json(member));
    if (length > share) {
      ++over;
    } else {
      spare += share - length;
    }
  }
  if (over == 0) return ledger_compact_json(arguments);
  // `over` is at least 1 here because of the return above, so the division is defined.
  const std::uint64_t budget = share + spare / over;
  std::string summary = "{";
  auto it = arguments.cbegin();
  const auto end = arguments.cend();
  bool first = true;
  while (auto member = next_clipped_member(it, end, budget)) {
    if (!first) summary += ',';
    first = false;
    summary += *member;
  }
  summary += '}';
  return summary;
}

// A text of 7,000 characters keeps its first 4,000 and last 2,000 with a note of 1,000 elided
// between them. The flag is false for a cut text, which is then no longer parseable JSON.
record::ReadbackArguments readback_arguments(const nlohmann::json& arguments) {
  std::string full = ledger_compact_json(arguments);
  const std::uint64_t chars = utf8::count_scalars(full);
  if (chars <= kReadbackChars) return {std::move(full), true};
  std::string text(utf8::first_scalars(full, kReadbackHeadChars));
  text += fmt::format("\n\xe2\x80\xa6({} characters elided from the middle)\xe2\x80\xa6\n", chars - kReadbackChars);
  text += utf8::last_scalars(full, kReadbackTailChars);
  return {std::move(text), false};
}

std::vector<std::string> collect_argument_paths(const nlohmann::json& arguments) {
  std::vector<std::string> paths;
  walk_argument_paths(arguments, paths);
  return paths;
}

// The flag is passed on as a shell-tool note, so it is about the kind of tool and not about a
// single call being read-only.
void remember_tool_read_only(const std::string& tool_name, bool flag) {
  session::note_shell_tool(session::current_session_id().value_or(""), tool_name, flag);
}

// Entries without the mark are parsed again from their full arguments. When that text is
// unavailable or does not parse, the answer is no.
bool entry_has_command(const record::LedgerEntry& entry) {
  if (entry.has_command) return *entry.has_command;
  const auto text = record::full_call_arguments(entry);
  if (!text) return false;
  const nlohmann::json arguments = nlohmann::json::parse(*text, nullptr, false);
  if (arguments.is_discarded()) return false;
  return session::extract_tool_command(entry.tool, arguments).has_value();
}

// A folded entry carries the number of its latest call, so a run of identical edits that began
// before the checkpoint counts once one of them comes after it.
bool is_direct_edit_since_checkpoint(const record::EvidenceLedger& ledger, const record::LedgerEntry& entry) {
  return entry.last_sequence >= ledger.gate_checkpoint && entry.mutation && !entry.error &&
         !session::is_shell_tool(entry.tool);
}

bool has_direct_edit_since_checkpoint(const record::EvidenceLedger& ledger) {
  return std::any_of(ledger.entries.begin(), ledger.entries.end(),
                     [&ledger](const record::LedgerEntry& entry) { return is_direct_edit_since_checkpoint(ledger, entry); });
}

CheckpointResult record_gate_checkpoint(session::LiveSession& session, const hooks::ToolOutcome& outcome,
                                        std::optional<ScriptParent> script_parent, bool failed,
                                        std::string_view output) {
  record::TurnState& turn = session.data.turn;
  record::EvidenceLedger& ledger = turn.evidence;
  const nlohmann::json& arguments = outcome.arguments.get();

  remember_tool_read_only(outcome.tool, outcome.free_form);
  const bool effectful = session::is_effectful_tool_call(outcome.tool, arguments);
  const bool has_command = session::extract_tool_command(outcome.tool, arguments).has_value();
  // Only a call that carries a command can withdraw a passed tree here; a failing call without one
  // leaves it in place.
  if (turn.passed_tree && has_command) clear_passed_tree_on_failure(turn, failed, output);
  const bool read_only = supervisor::classify_read_only_call(outcome.tool, arguments);
  // With no result attached, the size reported by the event stands in for the length of the text.
  const std::uint64_t bytes = outcome.result ? output.size() : outcome.size_bytes;

  const std::uint64_t sequence = ledger.next_sequence;
  // The counter stops at its maximum. Wrapping to 0 would make new calls look older than the
  // checkpoints they are compared with.
  if (ledger.next_sequence != kNoSequence) ++ledger.next_sequence;

  // A failed call adds no paths. The list keeps the order of first mention without duplicates.
  if (effectful && !failed) {
    for (std::string& path : collect_argument_paths(arguments)) {
      if (std::find(ledger.mutated_paths.begin(), ledger.mutated_paths.end(), path) == ledger.mutated_paths.end())
        ledger.mutated_paths.push_back(std::move(path));
    }
  }

  record::LedgerEntry entry;
  entry.last_sequence = sequence;
  if (script_parent) entry.script_parent = script_parent->sequence;
  entry.tool = outcome.tool;
  entry.args = summarize_arguments(arguments);
  entry.readback_args = readback_arguments(arguments);
  entry.mutation = effectful;
  entry.error = failed;
  entry.bytes = bytes;
  entry.repeats = 1;
  entry.has_command = has_command;

  record::LedgerEntry* newest = ledger.entries.empty() ? nullptr : &ledger.entries.back();
  // A call folds into the newest entry only if neither failed, neither came from a script, the
  // entry is not older than the collapse checkpoint and both agree on carrying a command. A
  // failure therefore gets an entry of its own and ends the run before it.
  const bool folds = !script_parent && !failed && newest && !newest->script_parent && !newest->error &&
                     newest->last_sequence >= ledger.collapse_checkpoint && record::same_recorded_call(*newest, entry) &&
                     entry_has_command(*newest) == has_command;
  if (folds) {
    // The entry moves to the newest number and size, so the earlier numbers of the run no longer
    // lead to an entry, though outputs stored under them may remain.
    newest->repeats += 1;
    newest->last_sequence = sequence;
    newest->bytes = bytes;
  } else {
    ledger.entries.push_back(std::move(entry));
    // The 129th entry pushes out the oldest, and `dropped` counts how many are gone.
    if (ledger.entries.size() > kLedgerEntries) {
      ledger.entries.pop_front();
      ledger.dropped += 1;
    }
  }

  // record_turn_outcomes_for_gate looks the call up here to file late background output under the
  // same number.
  session.data.call_sequences[outcome.id] = sequence;

  // A successful call made by a script is stored only when the script's own output contains its
  // text. A result the script kept to itself leaves just the entry.
  if (failed || !script_parent || script_parent->output.find(output) != std::string_view::npos)
    record_ground_output(ledger, sequence, output);

  record_call_interval(ledger, outcome, script_parent.has_value(), read_only);
  return {sequence, effectful};
}

}  // namespace wendro::supervisor::gate
