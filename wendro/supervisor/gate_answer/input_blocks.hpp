#pragma once
// The verifier's user message, first piece: the turn's evidence as tagged
// blocks, every untrusted text escaped.
#include <optional>
#include <string>
#include <vector>

#include "wendro/record/resolution.hpp"
#include "wendro/record/steering.hpp"

namespace wendro::supervisor::gate_answer {

// A remembered user rule as the verifier is shown it.
struct VerifierRule {
  std::string id;
  std::string scope;
  std::string project;
  std::string role;
  std::string summary;
  std::string original_quote;
};

// What one verifier run is given about the turn (the fields its input blocks read).
struct VerifierInput {
  std::optional<std::string> agent_claim;
  std::string original_request;
  std::vector<VerifierRule> remembered_rules;
  std::vector<std::string> session_rules;
  std::string task;
  std::vector<std::string> resolution_sources;
  std::vector<record::ResolutionEvidence> resolution_evidence;
  std::string final_message;
  std::string recorded_actions;
  std::string historical_actions;
  std::string active_plan;
  std::vector<std::string> flagged_gaps;
  std::string standing_instructions;
  std::vector<std::string> checklist;
  std::string ground_truth;
  std::optional<record::ProgressState> stop_status;  // none when the agent gave none
  record::TurnClassification scope = record::TurnClassification::SelfContained;
};

std::string render_verifier_input_blocks(const VerifierInput& input);

}  // namespace wendro::supervisor::gate_answer
