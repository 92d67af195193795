#pragma once
// What the resolution of one user turn reads. The request handler builds it
// with its own copies of the session's texts; the resolution never touches
// the session record.
#include <string>
#include <vector>

#include "wendro/record/resolution.hpp"

namespace wendro::supervisor::resolve {

struct HistoryTurn {
  std::string text;
  record::Speaker speaker = record::Speaker::User;
  bool operator==(const HistoryTurn&) const = default;
};

struct ResolutionInput {
  std::string current_user_request;
  std::vector<HistoryTurn> recent_history;  // oldest first
  std::string session_context;
  std::string active_plan;
  std::string role_context;
  record::VerificationPolicy verification_policy = record::VerificationPolicy::Unspecified;
  // Earlier genuine user turns, newest last; only while the policy is unspecified.
  std::vector<std::string> recent_user_policy_context;
  std::vector<std::string> session_rules;
  // The checklist of the request still open when the turn arrived.
  std::vector<std::string> open_items;
  bool operator==(const ResolutionInput&) const = default;
};

}  // namespace wendro::supervisor::resolve
