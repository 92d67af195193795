#pragma once
// One verifier run: the session's main model, told to act as a strict
// completion verifier, judges the turn's evidence; the run lets it read back
// recorded outputs once, repairs a broken format once and findings that quote
// no words of the request once, checks the findings against the evidence and
// has the decision model review them. It never fails: every failure ends in
// an indeterminate report.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "wendro/config/config_file.hpp"
#include "wendro/supervisor/gate/run_input.hpp"
#include "wendro/supervisor/gate_answer/answer.hpp"
#include "wendro/supervisor/gate_answer/verdict.hpp"

namespace wendro::supervisor::gate {

// One answer of the verifier; on `failed` the call's error text.
struct ReadVerifierAnswer {
  gate_answer::VerifierAnswer answer;
  std::string error;
};

// Sends one verifier request (with a schema: the JSON encoding; without:
// the tag encoding) and reads the answer.
ReadVerifierAnswer read_verifier_answer(gate_answer::VerifierMode mode, std::uint64_t condition_count,
                                        std::string_view system_prompt, std::string_view user_message,
                                        const config::LoadedConfig& config, std::stop_token cancel,
                                        const std::optional<nlohmann::json>& schema);

// The verifier answers in tag lines: no provider for the model, or one
// without strict schemas.
bool uses_tag_encoding(std::string_view model_name);

gate_answer::VerifierReport run_completion_verifier(const config::LoadedConfig& config, std::stop_token cancel,
                                                    const VerifierRunInput& input);

}  // namespace wendro::supervisor::gate
