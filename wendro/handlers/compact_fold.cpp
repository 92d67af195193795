/*
 * Builds the compaction instructions by pairing large tool results with their calls, having each
 * judged against the current task, and listing them as dropped or kept within a character budget.
 * `fold_input` copies what is needed from the session, and `start_fold_with_deadline` runs
 * `fold_tool_results` on a detached thread that sends its result through a one-shot channel.
 * `RunningFold::wait` turns that channel's state, the deadline and cancellation into one outcome.
 * Throughout, an empty optional means there is nothing to say, which is distinct from an error.
 */
#include "wendro/handlers/compact_fold.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <string_view>

#include "wendro/accounting/accounting.hpp"
#include "wendro/core/detached_threads.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/session/context.hpp"
#include "wendro/session/request_queries.hpp"
#include "wendro/session/session_tables.hpp"
#include "wendro/supervisor/judge.hpp"
#include "wendro/supervisor/token_estimate.hpp"
#include "wendro/tokens/truncate_middle.hpp"

namespace wendro::handlers {

namespace {

using nlohmann::json;

constexpr std::uint64_t kFoldMinTokens = 200;
constexpr std::uint64_t kFoldSampleTokens = 512;
// Counted in characters, not tokens. It covers the headings and the listed lines, while the
// opening header line comes on top.
constexpr std::uint64_t kFoldBudget = 8933;
constexpr std::size_t kFoldArgumentChars = 80;
constexpr std::chrono::seconds kFoldDeadline{25};
constexpr std::string_view kFoldSampleMarker = "\n[\u2026 middle omitted for length \u2026]\n";

// The question is phrased so that yes means keep. `fold_text` relies on this when it drops results
// with a low probability, so rewording it the other way round would swap the two lists.
constexpr std::string_view kFoldQuestion =
    "`units[{slot}]` (packet {id}): Does the work that continues after this fold still need the content of this "
    "tool interaction? Yes when it holds an unresolved error, a user-facing correction, or facts the pinned task, "
    "constraints or plan still depend on; no when it is a completed step whose outcome is already established or a "
    "lookup the task has moved past.";

constexpr std::string_view kFoldHeader = "Wendro checked the earlier tool results against the current task.\n";
constexpr std::string_view kFoldDroppedHeading =
    "These results are no longer needed. Do not copy their output into the summary; at most say in one line what "
    "the call was for:\n";
constexpr std::string_view kFoldKeptHeading =
    "These results are still needed. Keep the details that the remaining work depends on, such as names, paths, "
    "error text and numbers:\n";

// The order is a priority: a call with both "command" and "path" is shown by its command.
constexpr std::array<std::string_view, 5> kMainArgumentKeys{"command", "file_path", "pattern", "path",
                                                            "notebook_path"};

// The first 80 characters of the call's main argument, each white-space
// character made one space.
std::string fold_argument_text(std::string_view value) {
  // Cuts before replacing, and replaces one for one, so the text stays within 80 characters and
  // runs of blanks are not collapsed. Without the replacement a line feed in a command would break
  // the one-line list entry.
  std::u32string chars = utf8::to_scalars(utf8::first_scalars(value, kFoldArgumentChars));
  for (char32_t& c : chars)
    if (utf8::is_space(c)) c = U' ';
  return utf8::encode(chars);
}

// Gives a line such as "- c1 (read: src/a.cpp)". The arguments must be a string holding JSON; a
// missing name, missing arguments or unparsable JSON is an error that names the call.
Result<std::string> fold_line(const FoldCandidate& candidate) {
  const json& call = candidate.call;
  // The member is looked up only after `contains`, because operator[] on a const JSON object must
  // not be given a missing key.
  const json* name = call.is_object() && call.contains("name") ? &call["name"] : nullptr;
  if (!name || !name->is_string()) return fail(fmt::format("Tool call {} has no function name", candidate.call_id));
  const json* arguments = call.contains("arguments") ? &call["arguments"] : nullptr;
  if (!arguments || !arguments->is_string())
    return fail(fmt::format("Tool call {} has no function arguments", candidate.call_id));
  const std::string& raw = arguments->get_ref<const std::string&>();
  json parsed;
  try {
    parsed = json::parse(raw);
  } catch (const json::exception& e) {
    return fail(Error(fmt::format("Tool call {} has invalid function arguments", candidate.call_id))
                    .caused_by(std::string(e.what())));
  }
  // Falls back to the raw argument text when the JSON is not an object or none of the keys holds a
  // string. The view points into `raw` or `parsed`, both of which outlive its use.
  std::string_view main = raw;
  if (parsed.is_object()) {
    for (std::string_view key : kMainArgumentKeys) {
      auto it = parsed.find(key);
      if (it != parsed.end() && it->is_string()) {
        main = it->get_ref<const std::string&>();
        break;
      }
    }
  }
  return fmt::format("- {} ({}: {})\n", candidate.call_id, name->get_ref<const std::string&>(),
                     fold_argument_text(main));
}

// Counts characters rather than bytes, the same unit as the budget the totals are compared with.
std::uint64_t fold_line_chars(const std::vector<std::string>& lines) {
  std::uint64_t total = 0;
  for (const auto& line : lines) total += utf8::count_scalars(line);
  return total;
}

// The newest user request of the transcript.
std::optional<std::string> newest_user_request(const std::vector<record::Message>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (session::is_user_request_message(*it)) return it->content;
  return std::nullopt;
}

}  // namespace

FoldInput fold_input(const session::LiveSession& session, std::optional<std::string> task) {
  FoldInput input;
  input.session_id = session.id;
  input.messages = session.data.messages;
  input.constraints = session.data.info.session_rules;
  if (const auto& gate = session.data.turn.gate_task) {
    // The gate task's conditions follow the session rules, and one that repeats a rule word for
    // word is not added again.
    for (const std::string& condition : gate->evidence_conditions) {
      const auto& rules = session.data.info.session_rules;
      if (std::find(rules.begin(), rules.end(), condition) == rules.end()) input.constraints.push_back(condition);
    }
  }
  // The plan is rendered here, under this session's id, and stored as text, so the fold's thread
  // does not have to look it up.
  input.plan = session::with_session_id(session.id, [] { return session::render_live_plan(); });
  input.task = std::move(task);
  return input;
}

// One forward pass: a call waits in `calls` until a tool message with its id arrives. Results
// without an earlier call are skipped, so the order of the messages matters.
std::vector<FoldCandidate> fold_candidates(const std::vector<record::Message>& messages) {
  std::map<std::string, json> calls;
  std::vector<FoldCandidate> candidates;
  for (const record::Message& message : messages) {
    if (message.role == "assistant") {
      if (!message.tool_calls) continue;
      const json& list = message.tool_calls->get();
      if (!list.is_array()) continue;
      for (const json& call : list) {
        if (!call.is_object()) continue;
        auto id = call.find("id");
        auto function = call.find("function");
        if (id == call.end() || !id->is_string() || function == call.end()) continue;
        // If an id is used again before its result arrives, the later call replaces the earlier
        // one.
        calls.insert_or_assign(id->get<std::string>(), *function);
      }
    } else if (message.role == "tool" && message.tool_call_id) {
      auto it = calls.find(*message.tool_call_id);
      if (it == calls.end()) continue;
      // The call is moved out before its entry is erased, and erased even if the result proves too
      // small, so a call pairs with one result at most.
      json call = std::move(it->second);
      calls.erase(it);
      const std::uint64_t tokens = supervisor::count_tokens_digits_apart(message.content);
      // A result of 199 tokens is left out, one of 200 is judged.
      if (tokens < kFoldMinTokens) continue;
      candidates.push_back({*message.tool_call_id, std::move(call), message.content, tokens});
    }
  }
  return candidates;
}

std::pair<std::uint64_t, std::uint64_t> append_lines_within_budget(std::string& out,
                                                                   const std::vector<std::string>& lines,
                                                                   std::uint64_t count, std::uint64_t chars,
                                                                   std::uint64_t budget) {
  // `count` and `chars` are taken as given, so they must match `lines`; too small a `chars` would
  // let the text exceed the budget here.
  if (chars <= budget) {
    for (const auto& line : lines) out += line;
    return {count, chars};
  }
  // Reserves room for the closing line using the full count, which has at least as many digits as
  // the final number. With 12 lines of 40 characters and a budget of 100, the reserve is 14: two
  // lines fit (80 + 14), a third does not, and "- and 10 more" ends the list, for a result of {2,
  // 94}.
  const std::uint64_t overflow = fmt::format("- and {} more\n", count).size();
  std::uint64_t taken = 0;
  std::uint64_t used = 0;
  for (const auto& line : lines) {
    const std::uint64_t size = utf8::count_scalars(line);
    // Stops at the first line that does not fit instead of trying shorter ones later, so the lines
    // shown are always the first ones.
    if (used + size + overflow > budget) break;
    out += line;
    used += size;
    ++taken;
  }
  const std::string tail = fmt::format("- and {} more\n", count - taken);
  out += tail;
  return {taken, used + tail.size()};
}

FoldResult fold_text(const std::vector<FoldCandidate>& candidates, const std::map<std::string, double>& judgements) {
  std::vector<std::string> dropped;
  std::vector<std::string> kept;
  for (const FoldCandidate& candidate : candidates) {
    auto judged = judgements.find(candidate.call_id);
    // A candidate without a judgement appears in neither list.
    if (judged == judgements.end()) continue;
    auto line = fold_line(candidate);
    // One line that cannot be built fails the whole text.
    if (!line) return tl::unexpected(std::move(line.error()));
    // A probability that is not a number keeps the result.
    if (judged->second < 0.5) {
      // Exactly 0.5 is not dropped.
      dropped.push_back(std::move(*line));
    } else {
      kept.push_back(std::move(*line));
    }
  }
  if (dropped.empty() && kept.empty()) return std::optional<FoldText>{};

  std::uint64_t budget = kFoldBudget;
  // A heading is charged only if its list will be written.
  if (!kept.empty()) budget -= utf8::count_scalars(kFoldKeptHeading);
  if (!dropped.empty()) budget -= utf8::count_scalars(kFoldDroppedHeading);
  const std::uint64_t kept_chars = fold_line_chars(kept);
  const std::uint64_t dropped_chars = fold_line_chars(dropped);
  // The comparison keeps the unsigned subtraction from wrapping when the kept lines alone exceed
  // the budget.
  const std::uint64_t room = kept_chars > budget ? 0 : budget - kept_chars;
  // Dropped lines get what the kept ones leave over or half the budget, whichever is larger, but
  // no more than they need. With a budget of 8000, 6000 kept and 5000 dropped characters, the room
  // is 2000 and the half 4000, so dropped lines get 4000. With only 1000 kept, the room is 7000
  // and all 5000 fit.
  const std::uint64_t dropped_budget = std::min(dropped_chars, std::max(room, budget / 2));

  FoldText result;
  std::string& text = result.text;
  text = kFoldHeader;
  std::uint64_t used = 0;
  if (!dropped.empty()) {
    text += kFoldDroppedHeading;
    auto [shown, chars] = append_lines_within_budget(text, dropped, dropped.size(), dropped_chars, dropped_budget);
    // Counts only the lines actually listed, not those summed up in the "more" line.
    result.dropped = shown;
    used = chars;
  }
  if (!kept.empty()) {
    text += kFoldKeptHeading;
    // The kept list is given what the dropped list really used up, not its allowance, so unspent
    // characters pass to it.
    append_lines_within_budget(text, kept, kept.size(), kept_chars, budget > used ? budget - used : 0);
  }
  // Removes the final line feed. At least one list was written by now, and both its entries and
  // its closing line end in one.
  text.pop_back();
  return std::optional<FoldText>{std::move(result)};
}

FoldResult fold_tool_results(const FoldInput& input, const config::ConfigFile& config) {
  // The transcript's newest request wins over the task handed in. With neither there is nothing to
  // judge against, so the fold ends before the model is asked.
  std::optional<std::string> task = newest_user_request(input.messages);
  if (!task) task = input.task;
  if (!task) return std::optional<FoldText>{};
  const std::vector<FoldCandidate> candidates = fold_candidates(input.messages);
  if (candidates.empty()) return std::optional<FoldText>{};

  json subject = {{"task", *task}, {"constraints", input.constraints}};
  if (input.plan) subject["plan"] = *input.plan;
  std::vector<hooks::JudgeItem> items;
  items.reserve(candidates.size());
  for (const FoldCandidate& candidate : candidates) {
    // The sample is shortened in the middle, so both the start and the end of a result are seen,
    // while `tokens` still tells its full size.
    json data = {{"id", candidate.call_id},
                 {"tokens", candidate.tokens},
                 {"sample", tokens::truncate_middle_to_tokens(candidate.content, kFoldSampleTokens, kFoldSampleMarker)}};
    // The item id is the call id, the key under which `fold_text` looks up the judgement.
    items.push_back({candidate.call_id, codec::JsonValue(std::move(data))});
  }
  const auto judgements =
      supervisor::answer_judge_request(subject, "units", kFoldQuestion, items, config, supervisor::DecisionAsker::compression);
  return fold_text(candidates, judgements);
}

std::optional<FoldOutcome> RunningFold::wait(std::stop_token cancel) {
  std::optional<FoldResult> out;
  const one_shot::State state = deadline ? result.wait_until(cancel, *deadline, out) : result.wait(cancel, out);
  // A finished fold is handed over even if `cancel` was raised meanwhile, since this is tested
  // first.
  if (state == one_shot::State::ready) return FoldOutcome{std::move(*out)};
  if (cancel.stop_requested()) return std::nullopt;
  // The sender went away without sending a value; this counts as nothing to say, not as a failure
  // or a time-out.
  if (state == one_shot::State::closed) return FoldOutcome{FoldResult{std::optional<FoldText>{}}};
  return FoldOutcome{TimedOut{}};
}

RunningFold start_fold_with_deadline(FoldInput input, const config::ConfigFile& config) {
  RunningFold running;
  const auto now = std::chrono::steady_clock::now();
  // Adding the limit to a time point too near the clock's maximum would overflow, so in that case
  // no deadline is set.
  if (now <= std::chrono::steady_clock::time_point::max() - kFoldDeadline) running.deadline = now + kFoldDeadline;
  auto [sender, receiver] = one_shot::channel<FoldResult>();
  running.result = std::move(receiver);
  // The thread may outlast the caller, which can stop waiting at any time. The sender, the input
  // and a copy of the configuration are therefore owned by the thread's closure and not borrowed.
  auto owned_sender = std::make_shared<one_shot::Sender<FoldResult>>(std::move(sender));
  auto owned_input = std::make_shared<FoldInput>(std::move(input));
  auto owned_config = std::make_shared<config::ConfigFile>(config);
  // The fold is part of the request: it books and logs in the request's scope.
  auto values = std::make_shared<accounting::TaskValues>(accounting::TaskValues::capture());
  // The stop token is not used: a passed deadline ends only the waiting, and the fold itself runs
  // on to its end.
  detached_threads::start([owned_sender, owned_input, owned_config, values](std::stop_token) {
    accounting::TaskValues::Enter scope(*values);
    owned_sender->send(fold_tool_results(*owned_input, *owned_config));
  });
  return running;
}

}  // namespace wendro::handlers
