#pragma once
// The condenser's pieces that are fixed data and small rules: a tool output
// cut into chunks of whole lines, the JSON form of a chunk, the three
// yes-or-no questions asked about every chunk, the merging of kept line
// ranges, and the small lookups the condenser makes in the session.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "wendro/record/message.hpp"
#include "wendro/record/resolution.hpp"
#include "wendro/supervisor/evaluate.hpp"

namespace wendro::supervisor::condense {

// A run of consecutive lines of one output; line numbers count from 1 and
// are inclusive.
struct ChunkRecord {
  std::string text;
  std::uint64_t index = 0;
  std::uint64_t first_line = 0;
  std::uint64_t last_line = 0;
  bool operator==(const ChunkRecord&) const = default;
};

using LineRange = std::pair<std::uint64_t, std::uint64_t>;

// A text's lines: split at "\n", a trailing "\r" removed, no empty last line
// after a final line feed.
std::vector<std::string_view> output_lines(std::string_view text);

// Whole lines packed while the joined text counts at most 96 tokens; a
// non-blank line after a blank one starts a new chunk once the chunk holds 32
// tokens or more.
std::vector<ChunkRecord> chunk_tool_output(std::string_view text);

// {"first_line", "index", "last_line", "text"}; the text fitted to 512 tokens.
nlohmann::json chunk_json(const ChunkRecord& chunk);

// The questions "k{slot}.failure", "k{slot}.data" and "k{slot}.locator".
DecisionQuestions chunk_questions(std::uint64_t slot, bool has_intent);

// Sorted, with overlapping or touching ranges joined.
std::vector<LineRange> merge_line_ranges(std::vector<LineRange> ranges);

// Every string value inside `value`, depth first, object members in key
// order.
std::vector<std::string> collect_json_strings(const nlohmann::json& value);

// The turn's resolved task when it was made for the latest user request.
std::optional<record::ResolvedTask> resolved_task_for_request(const std::vector<record::Message>& messages,
                                                              const std::optional<record::ResolvedTask>& gate_task);

// "{original_path}" inside a session context, else none.
std::optional<std::string> original_path_placeholder();

// Whether a word of a call's arguments names a target the task works on as
// a whole.
bool names_whole_target(std::string_view word, std::string_view target);

// The task text for the decision model: trimmed and fitted to 3,000 tokens,
// or a fixed request to be conservative when it is empty.
std::string task_context_for_condense(std::string_view task);

}  // namespace wendro::supervisor::condense
