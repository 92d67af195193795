#pragma once
// The fold: before the agent compacts its context, each large earlier tool
// result is put to the decision model (does the work that continues still
// need it?), and the answer becomes a short instruction text for the
// compaction summary, listing the results no longer needed and those still
// needed.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "wendro/config/config_file.hpp"
#include "wendro/core/one_shot.hpp"
#include "wendro/core/result.hpp"
#include "wendro/record/message.hpp"
#include "wendro/session/live_table.hpp"

namespace wendro::handlers {

// One tool result large enough to be judged, with the call that produced it.
struct FoldCandidate {
  std::string call_id;
  nlohmann::json call;  // the call's `function`
  std::string content;
  std::uint64_t tokens = 0;
};

// What the fold reads of the live session, copied so that it can run on a
// thread of its own.
struct FoldInput {
  std::string session_id;
  std::vector<record::Message> messages;
  std::vector<std::string> constraints;
  std::optional<std::string> plan;
  std::optional<std::string> task;  // the fallback task text
};

// The instruction text, and how many results it lists as no longer needed.
struct FoldText {
  std::string text;
  std::uint64_t dropped = 0;
};

// Nothing to say, or the text.
using FoldResult = Result<std::optional<FoldText>>;

// The fold's input from the session; `task` is used when the transcript holds
// no user request.
FoldInput fold_input(const session::LiveSession& session, std::optional<std::string> task);

// The tool results of at least 200 tokens paired with their calls, in order.
std::vector<FoldCandidate> fold_candidates(const std::vector<record::Message>& messages);

// Asks the decision model about the candidates and builds the text.
FoldResult fold_tool_results(const FoldInput& input, const config::ConfigFile& config);

// The text from judgements already made (item id to the probability of yes).
FoldResult fold_text(const std::vector<FoldCandidate>& candidates, const std::map<std::string, double>& judgements);

// Appends `lines` (of `count` lines and `chars` characters in all) to `out`
// within `budget` characters, ending with "- and N more" when not all fit.
// Returns the lines shown and the characters used.
std::pair<std::uint64_t, std::uint64_t> append_lines_within_budget(std::string& out,
                                                                   const std::vector<std::string>& lines,
                                                                   std::uint64_t count, std::uint64_t chars,
                                                                   std::uint64_t budget);

// A fold running on its own thread, bounded by a deadline of 25 seconds from
// its start.
struct TimedOut {};
using FoldOutcome = std::variant<FoldResult, TimedOut>;
struct RunningFold {
  one_shot::Receiver<FoldResult> result;
  std::optional<std::chrono::steady_clock::time_point> deadline;  // none: no deadline
  // Waits for the fold until it ends, its deadline passes or `cancel` is
  // raised (then none).
  std::optional<FoldOutcome> wait(std::stop_token cancel);
};
RunningFold start_fold_with_deadline(FoldInput input, const config::ConfigFile& config);

}  // namespace wendro::handlers
