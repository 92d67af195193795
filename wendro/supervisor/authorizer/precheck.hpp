#pragma once
// The read-only pre-check: one yes/no question to the decision model, asked
// once per session and instruction set, whether any instruction can be broken
// by an action that only reads.
#include <stop_token>
#include <string>
#include <vector>

#include "wendro/config/config_file.hpp"
#include "wendro/record/authorization.hpp"
#include "wendro/supervisor/authorizer/sources.hpp"
#include "wendro/supervisor/authorizer/state.hpp"

namespace wendro::supervisor::authorizer {

enum class ReadRestriction { restricted, not_restricted, unanswered, cancelled };

// The digest of the instruction set: sources and standing rules in their
// declared member order.
Digest instruction_set_digest(const std::vector<InstructionSource>& sources,
                              const std::vector<record::StandingRule>& rules);

ReadRestriction read_only_precheck(const std::string& session_id, const config::LoadedConfig& config,
                                   const std::vector<InstructionSource>& sources,
                                   const std::vector<record::StandingRule>& rules, bool complete,
                                   std::stop_token cancel);

}  // namespace wendro::supervisor::authorizer
