/*
 * Cuts tool output into numbered chunks and words the questions asked about each of them. Lines
 * are gathered greedily into chunks under a token limit; each chunk is then sent as JSON, with
 * three questions whose keys carry its slot in the request. The other helpers prepare the task
 * text and decide whether a word in a call's arguments names a target of the task. Apart from the
 * lookup of the current session, the functions work on their arguments alone and keep no state
 * between calls.
 */
#include "wendro/supervisor/condense/output_chunks.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "wendro/core/utf8.hpp"
#include "wendro/session/context.hpp"
#include "wendro/session/request_queries.hpp"
#include "wendro/tokens/token_counter.hpp"
#include "wendro/tokens/truncate_middle.hpp"

namespace wendro::supervisor::condense {

namespace {

// Limits the joining of lines, not a line itself: a single longer line still becomes a chunk.
constexpr std::uint64_t kChunkTokens = 96;
constexpr std::uint64_t kParagraphTokens = 32;
// Matters only for such long lines, as joined chunks stay within 96 tokens.
constexpr std::uint64_t kChunkJsonTokens = 512;
constexpr std::uint64_t kTaskTokens = 3000;

constexpr std::string_view kFailureQuestion =
    "`chunks[{slot}]`: Does `chunks[{slot}].text` hold an error message or stack trace, a failing test, check or "
    "assertion (each failure is distinct, even when it shares another's format), or an explicit negative result? No "
    "when it is more of a listing that other chunks already answer (never a failure entry), boilerplate, progress "
    "noise, separators, or content the task never touches; dropped chunks stay readable in a file.";
// Asked when the agent's intent is unknown; it sends the model to the tool and arguments instead.
// The two intent versions below refer to the intent member of the state.
constexpr std::string_view kDataQuestion =
    "`chunks[{slot}]`: Does `chunks[{slot}].text` hold content the call asked for? The client did not report why the "
    "agent made this call, so `tool` and `arguments` say what it wants. Yes for any part of the file, document, "
    "section, symbol, diff, record, listing or search result that `arguments` name, for specific data `task` asks "
    "for, or for a count, total or exit code. No only for output the call produced on the way that nobody asked for: "
    "progress and status lines, banners, boilerplate, separators, or further entries of a passing or unchanged kind "
    "that other chunks already show (never a failure entry). Dropped chunks stay readable in a file.";
constexpr std::string_view kLocatorQuestion =
    "`chunks[{slot}]`: Does `chunks[{slot}].text` hold a path, line number or signature the agent must act on to "
    "finish `task`? No when it is more of a listing that other chunks already answer (never a failure entry), "
    "boilerplate, progress noise, separators, or content `task` never touches; dropped chunks stay readable in a "
    "file.";
constexpr std::string_view kDataIntentQuestion =
    "`chunks[{slot}]`: Does `chunks[{slot}].text` hold what `intent` says the agent is looking for (a symbol, "
    "function, type, section or value it names; when `intent` says it reads this output whole to study or copy it, "
    "any part of it), the specific data that `task` or `arguments` ask for, or a count, total or exit code the task "
    "needs? No when it is more of a listing that other chunks already answer (never a failure entry), boilerplate, "
    "progress noise, separators, or content neither `intent` nor `task` touches; dropped chunks stay readable in a "
    "file.";
constexpr std::string_view kLocatorIntentQuestion =
    "`chunks[{slot}]`: Does `chunks[{slot}].text` hold a path, line number or signature the agent must act on to "
    "finish `task` or to do what `intent` says? No when it is more of a listing that other chunks already answer "
    "(never a failure entry), boilerplate, progress noise, separators, or content neither `intent` nor `task` "
    "touches; dropped chunks stay readable in a file.";

constexpr std::string_view kNoTaskContext =
    "(task context unavailable \u2014 be conservative, keep anything plausibly useful)";

// Puts the slot number in place of each {slot}: "chunks[{slot}]" with slot 12 becomes
// "chunks[12]". The scan goes on behind the placeholder's six characters, so inserted text is not
// searched again.
std::string chunk_question_text(std::string_view text, std::uint64_t slot) {
  const std::string number = std::to_string(slot);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t found = text.find("{slot}", at);
    if (found == std::string_view::npos) {
      out.append(text.substr(at));
      break;
    }
    out.append(text.substr(at, found - at));
    out.append(number);
    at = found + 6;
  }
  return out;
}

// Depth first. Object keys are not collected, and numbers, booleans and nulls are passed over.
void collect_strings_into(const nlohmann::json& value, std::vector<std::string>& out) {
  if (value.is_string()) {
    out.push_back(value.get<std::string>());
  } else if (value.is_array() || value.is_object()) {
    // nlohmann's object keeps its members in key order.
    for (const auto& item : value) collect_strings_into(item, out);
  }
}

// Quotes, apostrophes, brackets, commas, semicolons and backticks trimmed at
// both ends, backslashes as slashes, every leading "./" removed.
std::string whole_target_form(std::string_view text) {
  constexpr std::string_view kTrim = "\"'(),;`";
  while (!text.empty() && kTrim.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  while (!text.empty() && kTrim.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  std::string out(text);
  // Comes before the prefix is removed, so a leading dot and backslash is dropped like "./".
  std::replace(out.begin(), out.end(), '\\', '/');
  std::string_view rest = out;
  while (rest.substr(0, 2) == "./") rest.remove_prefix(2);
  return std::string(rest);
}

}  // namespace

// The lines are views into the text, so the text must outlive them. A final newline adds no empty
// line: "a\r\nb\n" gives "a" and "b", and an empty text gives none. Blank lines in between are
// kept, so that positions match line numbers.
std::vector<std::string_view> output_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    at = last ? text.size() : end + 1;
  }
  return lines;
}

// Every line lands in exactly one chunk, in order, with line numbers from 1 and chunk indexes from
// 0. A line joins the last chunk while the joined text stays within 96 tokens. The first non-blank
// line after a blank one starts a new chunk if the last already has 32 tokens: after 40 tokens a
// paragraph break splits, after 20 it does not.
std::vector<ChunkRecord> chunk_tool_output(std::string_view text) {
  std::vector<ChunkRecord> chunks;
  const std::vector<std::string_view> lines = output_lines(text);
  bool previous_blank = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const bool blank = utf8::trim_space(line).empty();
    const std::uint64_t number = i + 1;
    bool joined = false;
    if (!chunks.empty()) {
      ChunkRecord& chunk = chunks.back();
      const bool paragraph = !blank && previous_blank && tokens::count_tokens(chunk.text) >= kParagraphTokens;
      if (!paragraph) {
        // The joined text is counted as a whole, because token counts of parts need not add up to
        // the count of the whole.
        std::string candidate = chunk.text;
        candidate += '\n';
        candidate.append(line);
        if (tokens::count_tokens(candidate) <= kChunkTokens) {
          chunk.text = std::move(candidate);
          chunk.last_line = number;
          joined = true;
        }
      }
    }
    if (!joined) chunks.push_back({std::string(line), chunks.size(), number, number});
    previous_blank = blank;
  }
  return chunks;
}

// Only the text sent to the model is cut; the record keeps all of it for rendering.
nlohmann::json chunk_json(const ChunkRecord& chunk) {
  return {{"first_line", chunk.first_line},
          {"index", chunk.index},
          {"last_line", chunk.last_line},
          {"text", tokens::truncate_middle_to_tokens(chunk.text, kChunkJsonTokens, tokens::kCondenserBudgetMarker)}};
}

// The keys, such as "k3.failure", are the ones verdict_of looks up. The failure question is the
// same with and without an intent.
DecisionQuestions chunk_questions(std::uint64_t slot, bool has_intent) {
  using lumolib::evaluation::EvaluationQuestion;
  const std::string prefix = "k" + std::to_string(slot) + ".";
  DecisionQuestions questions;
  questions.emplace(prefix + "failure", EvaluationQuestion::predicate(chunk_question_text(kFailureQuestion, slot)));
  questions.emplace(prefix + "data", EvaluationQuestion::predicate(chunk_question_text(
                                         has_intent ? kDataIntentQuestion : kDataQuestion, slot)));
  questions.emplace(prefix + "locator", EvaluationQuestion::predicate(chunk_question_text(
                                            has_intent ? kLocatorIntentQuestion : kLocatorQuestion, slot)));
  return questions;
}

// Ranges include both ends, so neighbours merge as well as overlaps: 1-3, 4-6 and 10-12 become 1-6
// and 10-12. Sorting first lets each range be compared with the last merged one only.
std::vector<LineRange> merge_line_ranges(std::vector<LineRange> ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::vector<LineRange> merged;
  for (const LineRange& range : ranges) {
    if (!merged.empty() && range.first <= merged.back().second + 1) {
      // The maximum matters when a range lies inside the previous one: 1-9 followed by 2-3 must
      // stay 1-9.
      merged.back().second = std::max(merged.back().second, range.second);
    } else {
      merged.push_back(range);
    }
  }
  return merged;
}

std::vector<std::string> collect_json_strings(const nlohmann::json& value) {
  std::vector<std::string> out;
  collect_strings_into(value, out);
  return out;
}

std::optional<record::ResolvedTask> resolved_task_for_request(const std::vector<record::Message>& messages,
                                                              const std::optional<record::ResolvedTask>& gate_task) {
  const std::optional<std::string> request = session::last_user_request_text(messages);
  // A task resolved for an earlier request is ignored, so its targets do not affect the current
  // one.
  if (!request || !gate_task || gate_task->original_request != *request) return std::nullopt;
  return gate_task;
}

std::optional<std::string> original_path_placeholder() {
  if (!session::current_session_id()) return std::nullopt;
  return std::string("{original_path}");
}

// After both sides are brought to one form, a word matches if it equals the target, ends in the
// target after a slash, or has a file name whose part before the first dot is the target. The word
// "src/log.cpp" matches "src/log.cpp", "log.cpp" and "log".
bool names_whole_target(std::string_view word, std::string_view target) {
  const std::string w = whole_target_form(word);
  const std::string t = whole_target_form(target);
  // An empty target would otherwise match any word that is trimmed down to nothing.
  if (t.empty()) return false;
  if (w == t) return true;
  // The slash before the suffix is required, so "mylog.cpp" does not match "log.cpp".
  if (w.size() > t.size() && w.compare(w.size() - t.size(), t.size(), t) == 0 && w[w.size() - t.size() - 1] == '/')
    return true;
  const std::size_t slash = w.rfind('/');
  std::string_view last = slash == std::string::npos ? std::string_view(w) : std::string_view(w).substr(slash + 1);
  last = last.substr(0, last.find('.'));
  return last == t;
}

std::string task_context_for_condense(std::string_view task) {
  const std::string_view trimmed = utf8::trim_space(task);
  if (trimmed.empty()) return std::string(kNoTaskContext);
  return tokens::truncate_middle_to_tokens(trimmed, kTaskTokens, tokens::kCondenserBudgetMarker);
}

}  // namespace wendro::supervisor::condense
