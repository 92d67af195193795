#pragma once
// The turn scorer's client in every wendro process: finds or starts the
// machine's worker, sends a finished turn's trace and records the answer.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "wendro/pellomar/trace.hpp"

namespace wendro::pellomar {

// Scores one turn; every outcome goes to the debug log, the tally, the
// books and `pellomar.jsonl`. Blocks the calling (background) thread.
void score_turn_pellomar(const std::string& session_id, const std::vector<TraceEvent>& trace,
                         const std::string& configured_model);

// Appends the value as one compact line to `<data>/pellomar.jsonl`;
// failures only reach the debug log.
void append_pellomar_record(const nlohmann::json& value);

struct PellomarTally {
  std::uint64_t scored = 0;
  double p_correction_sum = 0;
};
PellomarTally pellomar_tally();

// The length of the last trace the turn end built for a session name.
void note_trace_length(const std::string& session_name, std::size_t events);
std::optional<std::size_t> recorded_trace_length(const std::string& session_name);

}  // namespace wendro::pellomar
