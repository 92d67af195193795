#pragma once
// The advice log `<data>/advise.jsonl`: one compact JSON object per line,
// an alarm line when an alarm reaches the advisor's arm choice and an
// outcome line for each open entry when the turn's outcome is known. Lines
// are appended by every process that handles alarms; nothing reads them back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "wendro/record/steering.hpp"

namespace wendro::supervisor::advise {

// The fields of one alarm line.
struct AdviceGiven {
  std::string session;
  std::uint64_t sequence = 0;
  record::SteerSignal signal = record::SteerSignal::None;
  record::StuckSignature signature;
  record::AdviceArm arm = record::AdviceArm::treated;
  std::string result;  // "advised", "control", "skip", "unavailable", "shape" or "evidence"
  std::optional<std::string> advice_class;
  std::optional<std::string> evidence;
  std::vector<std::string> lessons;
  std::optional<double> p_useful;
  std::uint64_t ms = 0;
};

// "none", "loop", "no_progress" or "recovery".
std::string_view signal_log_name(record::SteerSignal kind);
std::string_view advice_arm_json(record::AdviceArm arm);

// Appends the object as one line, in one write on a descriptor opened for
// appending (0600 when created). Failures go to standard error only.
void append_advice_record(const nlohmann::json& object);

void log_advice_given(const AdviceGiven& given);

// Empties `open` (also when writing fails) and writes one outcome line per
// entry, in order.
void log_advice_outcomes(std::vector<record::OpenAdvice>& open, const std::string& session, std::string_view gate);

}  // namespace wendro::supervisor::advise
