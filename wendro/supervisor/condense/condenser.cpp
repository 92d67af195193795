/*
 * Replaces large tool results with a shorter rendering that keeps the chunks the decision model
 * judged worth keeping. The entry point works on copies of the offered results: a pass picks the
 * largest ones over the threshold, cuts each into chunks, packs the chunks into groups that fit
 * one request, and maps the answers back to one verdict per chunk. Results whose rendering is
 * smaller are overwritten in the copies, and the entry point finds them by comparing texts. What
 * the pass saved feeds the adaptive threshold for the next one. Until the verdicts are complete,
 * no view is changed.
 */
#include "wendro/supervisor/condense/condenser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "wendro/accounting/accounting.hpp"
#include "wendro/config/snapshots.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/record/agent_status.hpp"
#include "wendro/session/request_queries.hpp"
#include "wendro/session/session_tables.hpp"
#include "wendro/session/supervisor_notice.hpp"
#include "wendro/supervisor/chunks.hpp"
#include "wendro/supervisor/condense/adaptive.hpp"
#include "wendro/supervisor/condense/output_chunks.hpp"
#include "wendro/supervisor/condense/render.hpp"
#include "wendro/supervisor/replaced_call.hpp"
#include "wendro/supervisor/token_estimate.hpp"
#include "wendro/tokens/token_counter.hpp"
#include "wendro/tokens/truncate_middle.hpp"

namespace wendro::supervisor::condense {

namespace {

// Applied to the learned threshold as well as to the configured one, so a result of 512 tokens or
// fewer is not condensed even when the setting is lower.
constexpr std::uint64_t kThresholdFloor = 512;
constexpr std::size_t kMaxCandidates = 32;
constexpr std::size_t kGroupChunks = 32;
constexpr std::uint64_t kIntentTokens = 1000;
// Head and tail add up to this limit, so a text just over it still splits into two parts that do
// not overlap.
constexpr std::size_t kArgumentsBytes = 1200;
constexpr std::size_t kArgumentsHead = 800;
constexpr std::size_t kArgumentsTail = 400;
constexpr std::string_view kDot = " \xc2\xb7 ";

void condense_debug(const std::string& line) {
  if (config::debug_log_enabled()) log::write(log::Level::debug, line);
}

std::string join_labels(const std::vector<std::string>& labels) {
  std::string out;
  for (const std::string& label : labels) {
    if (!out.empty()) out += kDot;
    out += label;
  }
  return out;
}

// The first call with this id, or null when there is none. The pointer refers into the vector and
// is good only while that is unchanged.
const CondenseCall* call_of(const std::vector<CondenseCall>& calls, const std::string& id) {
  const auto found = std::find_if(calls.begin(), calls.end(), [&](const CondenseCall& c) { return c.id == id; });
  return found == calls.end() ? nullptr : &*found;
}

// The call's arguments as compact JSON, its middle cut beyond 1,200 bytes.
std::string arguments_for_payload(const CondenseCall* call) {
  if (!call) return {};
  std::string text = call->arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (text.size() <= kArgumentsBytes) return text;
  // Both cut points step back over UTF-8 continuation bytes, so neither part begins or ends inside
  // a character. The head can lose a few bytes this way and the tail can gain a few.
  std::size_t head = kArgumentsHead;
  while (head > 0 && (static_cast<unsigned char>(text[head]) & 0xC0) == 0x80) --head;
  std::size_t tail = text.size() - kArgumentsTail;
  while (tail > 0 && (static_cast<unsigned char>(text[tail]) & 0xC0) == 0x80) --tail;
  return text.substr(0, head) + "\xe2\x80\xa6[args middle omitted]\xe2\x80\xa6" + text.substr(tail);
}

// Builds the task description from the parts that are present: brief, goal, current request, live
// plan. The resolved request is used only while it belongs to the latest user message; otherwise
// that message's own text stands in. The result may be empty, which task_context_for_condense
// turns into a fixed sentence.
std::string condense_task_text(const session::LiveSession& session) {
  const record::RecordFile& data = session.data;
  std::string task;
  if (data.turn.specialist_brief && !data.turn.specialist_brief->text.empty())
    task += fmt::format("Specialist brief:\n{}\n", data.turn.specialist_brief->text);
  if (data.goal) {
    const std::string_view goal = utf8::trim_space(*data.goal);
    if (!goal.empty()) task += fmt::format("Goal: {}\n", goal);
  }
  const std::optional<record::ResolvedTask> resolved = resolved_task_for_request(data.messages, data.turn.gate_task);
  if (resolved) {
    if (!resolved->resolved_request.empty()) task += fmt::format("Current request: {}\n", resolved->resolved_request);
    if (!resolved->whole_targets.empty())
      task += fmt::format("Works on as a whole: {}\n", fmt::join(resolved->whole_targets, ", "));
  } else if (auto request = session::last_user_request_text(data.messages); request && !request->empty()) {
    task += fmt::format("Current request: {}\n", *request);
  }
  if (auto plan = session::render_live_plan(); plan && !plan->empty()) task += *plan;
  return task;
}

// Whether the view is a read of a target the task works on as a whole.
bool reads_whole_target(const ToolResultView& view, const std::vector<CondenseCall>& calls,
                        const std::optional<record::ResolvedTask>& resolved) {
  if (!resolved || resolved->whole_targets.empty()) return false;
  const CondenseCall* call = call_of(calls, view.call_id);
  if (!call) return false;
  // Each string argument is also split at blanks, so a target inside a shell command is found:
  // "cat ./src/a.cpp" is tested as "cat" and "./src/a.cpp", and the second matches the target
  // "src/a.cpp".
  for (const std::string& text : collect_json_strings(call->arguments)) {
    std::string_view rest = text;
    while (!rest.empty()) {
      rest = utf8::trim_space_start(rest);
      std::size_t end = 0;
      while (end < rest.size() && !utf8::is_blank(rest.substr(end, 1))) ++end;
      const std::string_view word = rest.substr(0, end);
      rest.remove_prefix(end);
      // Only trailing blanks were left; the loop condition ends the scan.
      if (word.empty()) continue;
      for (const std::string& target : resolved->whole_targets)
        if (names_whole_target(word, target)) return true;
    }
  }
  return false;
}

// One result chosen for condensing. The view field is its index in the pass's views, and payload
// is the request state shared by all its groups, with an empty chunks array that is filled per
// piece.
struct Candidate {
  std::size_t view = 0;
  std::uint64_t size = 0;
  std::vector<ChunkRecord> chunks;
  nlohmann::json payload;
};

// A run of consecutive chunks of one candidate. Each group is one chunk in the sense of
// ask_decision_model_in_chunks, so a piece's positions count from first_chunk, not from the start
// of the output.
struct Group {
  std::size_t candidate = 0;
  std::size_t first_chunk = 0;
  std::size_t count = 0;
};

// Turns the three answers for one slot into a verdict, leaning towards keeping: a missing,
// non-finite or wrongly typed answer keeps the chunk. A yes is 0.5 or more. With failure 0.9, data
// 0.2 and locator 0.1 the verdict is diagnostic; with data at 0.5 it is keep.
ChunkVerdict verdict_of(const DecisionAnswers& answers, std::size_t slot) {
  using lumolib::evaluation::Answer;
  const std::string prefix = "k" + std::to_string(slot) + ".";
  ChunkVerdict verdict = ChunkVerdict::drop;
  for (const char* name : {"failure", "data", "locator"}) {
    const auto found = answers.find(prefix + name);
    if (found == answers.end() || found->second.kind != Answer::Kind::Noul || !std::isfinite(found->second.noul))
      return ChunkVerdict::keep;
    if (found->second.noul < 0.5) continue;
    if (std::string_view(name) == "failure") {
      verdict = ChunkVerdict::diagnostic;
      // The loop goes on after a failure, because a yes to data or locator outranks it and a
      // missing answer must still lead to keep.
      continue;
    }
    return ChunkVerdict::keep;
  }
  return verdict;
}

// Steps 5 to 13 of a pass, inside the condense interval. Overwrites the
// condensed views.
void condense_views(std::vector<ToolResultView>& views, const std::vector<CondenseCall>& calls,
                    std::string_view intent, const session::LiveSession& session, const config::LoadedConfig& config,
                    const std::string& task_text) {
  const bool adaptive = config.condense.adaptive;
  const std::uint64_t base = config.condense.tokens_threshold;
  const std::optional<record::ResolvedTask> resolved =
      resolved_task_for_request(session.data.messages, session.data.turn.gate_task);

  // A size left at 0 marks a view that takes no part in the pass, since the threshold is at least
  // 512.
  std::vector<std::uint64_t> sizes(views.size(), 0);
  for (std::size_t i = 0; i < views.size(); ++i) {
    const ToolResultView& view = views[i];
    if (view.non_text || view.structured) continue;
    if (reads_whole_target(view, calls, resolved)) {
      condense_debug(fmt::format("\nCondense: {} result reads a whole-task target, left in full", view.tool));
      continue;
    }
    sizes[i] = tokens::count_tokens(view.text);
  }

  std::uint64_t threshold = adaptive ? current_adaptive_threshold(base) : base;
  threshold = std::max(threshold, kThresholdFloor);
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < views.size(); ++i)
    if (sizes[i] > threshold) order.push_back(i);
  // The largest results win the limited places, with ties going to the earlier one. The second
  // sort then restores the order of the views, which the notices and the groups follow.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
  if (order.size() > kMaxCandidates) order.resize(kMaxCandidates);
  std::sort(order.begin(), order.end());

  // With no candidate there are no savings to learn from, so a threshold that had risen above the
  // base would stay there. If it alone kept a result out, the ratio moves back towards 0.5. With
  // base 1000 and ratio 0.1 the threshold is 1741; a result of 1500 tokens is skipped now, and the
  // ratio becomes 0.14, which gives 1647 for the next pass.
  if (order.empty()) {
    const std::uint64_t plain = std::max(base, kThresholdFloor);
    if (adaptive && plain < threshold &&
        std::any_of(sizes.begin(), sizes.end(), [&](std::uint64_t s) { return s > plain && s <= threshold; })) {
      const std::uint64_t next = std::max(reprobe_adaptive_threshold(base, adaptive), kThresholdFloor);
      condense_debug(fmt::format("Condense: adaptive threshold {}\xe2\x86\x92{} to re-probe skipped baseline candidates",
                                 accounting::format_compact_count(threshold), accounting::format_compact_count(next)));
    }
    return;
  }

  std::vector<std::string> labels;
  std::uint64_t pass_total = 0;
  for (std::size_t i : order) {
    labels.push_back(fmt::format("{} {}", views[i].tool, accounting::format_compact_count(sizes[i])));
    // Counts every candidate, including those later left in full, so results that could not be
    // shortened lower the realized share.
    pass_total += sizes[i];
  }
  session::emit_supervisor_notice(fmt::format(
      "condensing {} tool result(s){}: {}", order.size(),
      adaptive ? fmt::format(" at adaptive threshold {}", accounting::format_compact_count(threshold)) : std::string(),
      join_labels(labels)));

  const std::string task = task_context_for_condense(task_text);
  const std::string fitted_intent =
      tokens::truncate_middle_to_tokens(utf8::trim_space(intent), kIntentTokens, tokens::kCondenserBudgetMarker);
  // Decides which wording of the data and locator questions is asked. Blank intent counts as none.
  const bool has_intent = !fitted_intent.empty();

  std::vector<Candidate> candidates;
  std::vector<Group> groups;
  // Indexed by candidate and then by chunk, parallel to each candidate's chunks, so a halved piece
  // can be built again without converting its chunks anew.
  std::vector<std::vector<nlohmann::json>> chunk_objects;
  for (std::size_t view_index : order) {
    const ToolResultView& view = views[view_index];
    Candidate candidate{view_index, sizes[view_index], chunk_tool_output(view.text), nlohmann::json::object()};
    candidate.payload = {{"arguments", arguments_for_payload(call_of(calls, view.call_id))},
                         {"chunks", nlohmann::json::array()},
                         {"intent", fitted_intent},
                         {"status", view.is_error ? "error" : "ok"},
                         {"task", task},
                         {"tool", view.tool}};
    const std::uint64_t payload_size = count_tokens_digits_apart(compact_state_text(candidate.payload));
    // What the shared payload leaves for chunks, with 256 tokens held back. The comparison comes
    // before the subtraction because the values are unsigned and would wrap around.
    const std::uint64_t budget =
        payload_size + 256 > DecisionLimits::state_tokens ? 0 : DecisionLimits::state_tokens - 256 - payload_size;
    std::vector<nlohmann::json> objects;
    std::uint64_t group_size = 0;
    for (std::size_t c = 0; c < candidate.chunks.size(); ++c) {
      nlohmann::json object = chunk_json(candidate.chunks[c]);
      const std::uint64_t size = count_tokens_digits_apart(compact_state_text(object));
      // The current candidate is not in the list yet, so the list's size is the index it will get.
      // A group therefore does not span two candidates. The size test runs before the chunk is
      // added, so a chunk larger than the whole budget still gets a group, on its own.
      const bool fresh = groups.empty() || groups.back().candidate != candidates.size() ||
                         group_size + size > budget || groups.back().count >= kGroupChunks;
      if (fresh) {
        groups.push_back({candidates.size(), c, 0});
        group_size = 0;
      }
      groups.back().count += 1;
      group_size += size;
      objects.push_back(std::move(object));
    }
    chunk_objects.push_back(std::move(objects));
    candidates.push_back(std::move(candidate));
  }

  std::vector<std::vector<ChunkVerdict>> verdicts(candidates.size());
  // Stays false when the supervisor is off, no decision model is set or the asking failed; the
  // pass then ends with all views as they were.
  bool answered = false;
  if (config.supervisor.enabled && !utf8::trim_space(config.decision.model).empty()) {
    std::vector<std::size_t> group_sizes;
    for (const Group& group : groups) group_sizes.push_back(group.count);
    // Builds the request for any range of a group, including the halves of a refused one. Slots
    // restart at 0 in each piece, so a question's number matches the position in the chunks array
    // sent with it. For the piece [16, 32) of a group whose first chunk is 32, slot 0 is chunk 48
    // of the output. The payload is copied, so one piece's chunks do not reach another request.
    auto build = [&](const PieceRange& piece) {
      const Group& group = groups[piece.chunk];
      PieceRequest request{candidates[group.candidate].payload, {}};
      nlohmann::json array = nlohmann::json::array();
      for (std::size_t i = piece.begin; i < piece.end; ++i) {
        array.push_back(chunk_objects[group.candidate][group.first_chunk + i]);
        for (auto& [id, question] : chunk_questions(i - piece.begin, has_intent))
          request.questions.emplace(id, std::move(question));
      }
      request.state["chunks"] = std::move(array);
      return request;
    };
    const auto pieces = ask_decision_model_in_chunks(config, DecisionAsker::condense, group_sizes, build);
    if (pieces) {
      for (std::size_t c = 0; c < candidates.size(); ++c)
        verdicts[c].assign(candidates[c].chunks.size(), ChunkVerdict::keep);
      // Records which chunks an answer covered. The verdicts are filled with keep beforehand, so
      // they cannot show a gap themselves.
      std::vector<std::vector<bool>> seen(candidates.size());
      for (std::size_t c = 0; c < candidates.size(); ++c) seen[c].assign(candidates[c].chunks.size(), false);
      for (const PieceAnswers& piece : *pieces) {
        const Group& group = groups[piece.piece.chunk];
        for (std::size_t i = piece.piece.begin; i < piece.piece.end; ++i) {
          // The same subtraction as in the builder above; the two must agree, or verdicts land on
          // the wrong chunks.
          verdicts[group.candidate][group.first_chunk + i] = verdict_of(piece.answers, i - piece.piece.begin);
          seen[group.candidate][group.first_chunk + i] = true;
        }
      }
      answered = std::all_of(seen.begin(), seen.end(),
                             [](const std::vector<bool>& s) { return std::all_of(s.begin(), s.end(), [](bool b) { return b; }); });
    }
  }
  // A single uncovered chunk gives up the pass for all candidates, and no savings are recorded, so
  // a failed request does not move the threshold.
  if (!answered) return;

  std::vector<std::string> left_inline;
  std::vector<std::string> condensed_labels;
  std::uint64_t condensed = 0;
  std::uint64_t saved = 0;
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    ToolResultView& view = views[candidates[c].view];
    const std::vector<ChunkVerdict>& chunk_verdicts = verdicts[c];
    const auto kept = std::count_if(chunk_verdicts.begin(), chunk_verdicts.end(),
                                    [](ChunkVerdict v) { return v != ChunkVerdict::drop; });
    condense_debug(fmt::format("evaluate condense: {} kept {} of {} chunks", view.tool, kept, chunk_verdicts.size()));
    const RenderedOutput rendered =
        render_condensed_output(view.text, candidates[c].chunks, chunk_verdicts, view.tool, view.is_error);
    if (!rendered.replacement) {
      left_inline.push_back(fmt::format("{} {}", view.tool, rendered.mode));
      continue;
    }
    const std::uint64_t before = tokens::count_tokens(view.text);
    const std::uint64_t after = tokens::count_tokens(*rendered.replacement);
    // A rendering must be strictly smaller to be used, which also keeps the unsigned subtraction
    // for the savings from wrapping.
    if (after >= before) {
      left_inline.push_back(fmt::format("{} no-gain", view.tool));
      continue;
    }
    view.text = *rendered.replacement;
    view.non_text = false;
    view.structured = false;
    condensed_labels.push_back(fmt::format("{} {}\xe2\x86\x92{}", view.tool, accounting::format_compact_count(before),
                                           accounting::format_compact_count(after)));
    ++condensed;
    saved += before - after;
  }
  if (!left_inline.empty()) condense_debug("Condense: left inline in full: " + join_labels(left_inline));

  // The pass is recorded even when nothing was condensed: a share of 0 pulls the ratio down and
  // raises the threshold. For base 1000 at ratio 0.5, saving 3000 of 4000 tokens gives a ratio of
  // 0.5625 and a next threshold of 917.
  std::uint64_t next = threshold;
  if (adaptive) next = std::max(record_realized_savings(base, pass_total, saved), kThresholdFloor);
  const std::string movement = fmt::format("{}\xe2\x86\x92{}", accounting::format_compact_count(threshold),
                                           accounting::format_compact_count(next));
  if (condensed > 0) {
    accounting::count_mechanic_outcome(Mechanic::condense, MechanicOutcome::condensed, condensed);
    accounting::count_mechanic_outcome(Mechanic::condense, MechanicOutcome::saved_tokens, saved);
    book_condensed_results(condensed, saved);
    session::emit_supervisor_notice(fmt::format("condensed: {}{}", join_labels(condensed_labels),
                                                adaptive ? fmt::format(" \xc2\xb7 adaptive threshold {}", movement)
                                                         : std::string()));
  } else if (adaptive) {
    condense_debug(fmt::format("Condense: adaptive threshold {} after 0% realized savings", movement));
  }
  count_decision_answers(DecisionAsker::condense, condensed);
}

}  // namespace

std::vector<hooks::ReplaceResult> condense_tool_output(std::vector<ToolResultView>& results,
                                                       const std::vector<std::size_t>& candidates_offered,
                                                       const std::vector<CondenseCall>& calls, std::string_view intent,
                                                       session::LiveSession& session,
                                                       const config::LoadedConfig& config) {
  std::vector<hooks::ReplaceResult> replacements;
  // Condensing needs a client that lets this event replace results and an agent that can read the
  // saved output, because the lines left out can then be found only there.
  if (candidates_offered.empty() || !record::effect_allowed(session.data.allowed_effects, "tool.after", "replace") ||
      !session.data.can_read_saved_output)
    return replacements;

  std::vector<ToolResultView> views;
  // Indexes out of range are skipped here and again in the last loop. Both loops must skip alike,
  // as the views are matched to results by position.
  for (std::size_t index : candidates_offered)
    if (index < results.size()) views.push_back(results[index]);
  // The accounting is taken in once before the pass and once after it, so the difference in saved
  // tokens leaves out what was counted earlier.
  accounting::take_session_accounting(session);
  const std::uint64_t baseline = accounting::pick_summary_counters(session.data.info.supervisor_accounting).saved_tokens;
  const std::string task_text = condense_task_text(session);

  if (config.supervisor.enabled && config.condense.enabled && config.condense.tokens_threshold != 0) {
    MechanicInterval interval = accounting::open_mechanic_interval(Mechanic::condense);
    condense_views(views, calls, intent, session, config, task_text);
    // Closed before the accounting is taken in again below.
    interval.close();
  }

  accounting::take_session_accounting(session);
  const std::uint64_t now = accounting::pick_summary_counters(session.data.info.supervisor_accounting).saved_tokens;
  // The counters are unsigned; the test avoids a wrap if the later reading is lower.
  if (now > baseline) session.data.turn.saved_pending += now - baseline;

  std::size_t v = 0;
  for (std::size_t index : candidates_offered) {
    if (index >= results.size()) continue;
    ToolResultView& view = views[v++];
    // An unchanged text means the view was not condensed, since an accepted rendering has fewer
    // tokens than the original.
    if (view.text == results[index].text) continue;
    results[index] = view;
    // The original is asked for only when the replacement text carries the placeholder for its
    // path.
    const bool keep_original = view.text.find("{original_path}") != std::string::npos;
    replacements.push_back({view.call_id, view.text, keep_original});
  }
  return replacements;
}

}  // namespace wendro::supervisor::condense
