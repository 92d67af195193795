#pragma once
// The resolution of a user turn: what the request really asks, whether it
// follows up an earlier task, and which evidence would prove it done. The
// handlers hand the job its own copy of the inputs.
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "wendro/config/config_file.hpp"
#include "wendro/record/resolution.hpp"

namespace wendro::supervisor {

struct HistoryItem {
  std::string text;
  record::Speaker speaker = record::Speaker::User;
  bool operator==(const HistoryItem&) const = default;
};

// The inputs of one resolution, in the order they are built.
struct ResolutionInput {
  std::string request;
  std::vector<HistoryItem> recent_history;  // oldest first
  std::string session_context;
  std::string active_plan;
  std::string role_context;
  std::vector<std::string> earlier_requests;  // oldest first
  std::vector<std::string> session_rules;
  std::vector<std::string> evidence_conditions;
  record::VerificationPolicy verification_policy = record::VerificationPolicy::Unspecified;
  bool operator==(const ResolutionInput&) const = default;
};

// Classifies and resolves the turn. Not built yet: it answers none, and the
// request step then checks the turn against the prompt's own text.
std::optional<record::ResolvedTask> resolve_user_turn(const ResolutionInput& input, const config::LoadedConfig& config,
                                                      std::stop_token cancel);

}  // namespace wendro::supervisor
