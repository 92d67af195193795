#pragma once
// The authorizer's model step: the similarity gate, the decision-model
// pre-screen, the main-model request with its answer checks, and veto
// verification, all under one deadline.
#include <chrono>
#include <cstdint>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "wendro/config/config_file.hpp"
#include "wendro/core/result.hpp"
#include "wendro/record/authorization.hpp"
#include "wendro/supervisor/authorizer/decision.hpp"
#include "wendro/supervisor/authorizer/sources.hpp"

namespace wendro::supervisor::authorizer {

inline constexpr std::uint64_t kInspectionBudgetTokens = 32'000;

// Nothing when the request's compact JSON, the system text and the schema's
// compact JSON count at most 32,000 tokens together; else the error
// "authorization inspection budget exceeded".
Status check_inspection_budget(const nlohmann::json& request, std::string_view system_text,
                               const nlohmann::json& schema);

// The authorizer's system prompt.
std::string_view authorizer_system_prompt();

}  // namespace wendro::supervisor::authorizer
