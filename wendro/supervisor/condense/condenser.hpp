#pragma once
// The tool-output condenser: results larger than the session's threshold are
// cut into chunks, the decision model answers three yes-or-no questions per
// chunk, and the lines worth keeping replace the output in the agent's view
// (the client keeps the full output in a file). Fails open: any failure
// leaves the results as they were.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "wendro/config/config_file.hpp"
#include "wendro/hooks/answer.hpp"
#include "wendro/session/live_table.hpp"

namespace wendro::supervisor::condense {

// One tool result as the condenser sees it.
struct ToolResultView {
  std::string tool;
  std::string call_id;
  std::string text;
  bool non_text = false;    // a content part that is not text
  bool structured = false;  // structured content other than null
  bool is_error = false;
};

// A call of the event: its id and arguments.
struct CondenseCall {
  std::string id;
  nlohmann::json arguments;
};

// Condenses the offered results of one event (indexes into `results`); the
// condensed ones are overwritten in place. One replacement per condensed
// result, in the order offered.
std::vector<hooks::ReplaceResult> condense_tool_output(std::vector<ToolResultView>& results,
                                                       const std::vector<std::size_t>& candidates_offered,
                                                       const std::vector<CondenseCall>& calls, std::string_view intent,
                                                       session::LiveSession& session,
                                                       const config::LoadedConfig& config);

}  // namespace wendro::supervisor::condense
