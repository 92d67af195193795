#pragma once
// Authorization of one batch of tool calls at `tool.before`: the veto cache,
// the read-only pre-check and the model step under a 30-second deadline. The
// authorizer allows by default; only a "block" decision, fresh or cached,
// denies a call.
#include <chrono>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "wendro/config/config_file.hpp"
#include "wendro/core/result.hpp"
#include "wendro/record/authorization.hpp"
#include "wendro/supervisor/authorizer/decision.hpp"
#include "wendro/supervisor/authorizer/sources.hpp"

namespace wendro::supervisor::authorizer {

struct CallAuthorization {
  std::optional<std::string> denial;
  std::set<std::string> overridden_guards;
  bool complete_allow = false;
};

struct AuthorizationRequest {
  std::string session_id;
  std::vector<BatchCall> calls;
  std::vector<GuardList> guards;  // may be shorter than the batch
  std::vector<bool> rule_trips;
  std::vector<bool> read_only;
  std::vector<record::CompletedAction> supplied_actions;
  // User rules recalled as stated later than a rule whose check tripped on a
  // call of the batch: the updated context holds them beside its own.
  std::vector<record::RememberedUserRule> later_rules;
  std::optional<std::string> workdir;
};

inline constexpr std::chrono::seconds kModelStepDeadline{30};

// One record per call, in batch order. Never fails.
std::vector<CallAuthorization> authorize_tool_call(const AuthorizationRequest& request,
                                                   const config::LoadedConfig& config, std::stop_token cancel);

std::string format_denial(const Decision& decision, const std::vector<InstructionSource>& sources);
// The fail-open path: the debug line and `unavailable` grown by `count`.
void record_unsupported_veto(const std::string& session_id, std::uint64_t count, const Error& error);

// Tests only: the model step's deadline (30 seconds unless set).
void set_model_step_deadline_for_tests(std::optional<std::chrono::milliseconds> deadline);

}  // namespace wendro::supervisor::authorizer
