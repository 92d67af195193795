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
#include <map>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "lumolib/evaluation/questions.hpp"
#include "wendro/config/config_file.hpp"
#include "wendro/core/result.hpp"
#include "wendro/record/authorization.hpp"
#include "wendro/supervisor/authorizer/call_view.hpp"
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

// What the model step decides from: the request (with its sources), the
// pending calls of the batch and everything the stages hold them against.
struct ModelStepInput {
  nlohmann::json request;
  std::vector<std::size_t> pending;
  const std::vector<BatchCall>* calls = nullptr;
  const std::vector<GuardList>* guards = nullptr;
  const std::vector<bool>* rule_trips = nullptr;
  std::vector<record::StandingRule> standing_rules;
  bool coverage = false;
  bool complete = false;
  std::vector<InstructionSource> fitted_sources;
  std::vector<InstructionSource> variant;
  bool user_evidence = false;
  const record::AuthorizationContext* updated_context = nullptr;
  std::optional<std::string> workdir;
  std::string session_id;
  std::uint64_t source_budget = 0;
  std::chrono::steady_clock::time_point deadline;
  // The request's calls were shortened for the check, and what was left out
  // of them (by the shortening, and by the request's reader for values
  // nested too deep): the main model judges them on that view (the gate and
  // the pre-screen look at the calls whole, and are not asked about calls
  // the reader left parts of out), and the decisions' excerpts of them are
  // shortened the same way.
  bool calls_shortened = false;
  std::vector<ArgumentLeftOut> left_out;
  // The request was found within the inspection budget as it stands.
  bool within_budget = false;
};

// Two accounts of what was left out of a request's calls as one: by call, in
// the batch's order, an argument that both name once with their bytes summed.
std::vector<ArgumentLeftOut> merge_left_out(const std::vector<ArgumentLeftOut>& first,
                                            const std::vector<ArgumentLeftOut>& second);

struct ModelStepResult {
  std::vector<Decision> decisions;
  std::set<std::size_t> complete_allow;
  // The gate or the pre-screen admitted the batch, having seen its calls
  // whole: the main model was not asked.
  bool admitted = false;
};

// The decisions, or the step's error. A cancellation ends it with the error
// "authorization cancelled".
Result<ModelStepResult> run_authorizer_model_step(const ModelStepInput& input, const config::LoadedConfig& config,
                                                  std::stop_token cancel);

// Veto verification: the decisions with every proposal the second judge does
// not confirm undone. Fails only when cancelled.
Result<std::vector<Decision>> verify_vetoes(std::vector<Decision> decisions, const ModelStepInput& input,
                                            const config::LoadedConfig& config, std::stop_token cancel);

enum class PrescreenOutcome { admitted, main_model, cancelled };
// Fails only when the sources cannot be fitted as the coverage flag promises.
Result<PrescreenOutcome> prescreen_batch(const ModelStepInput& input, const config::LoadedConfig& config,
                                         std::stop_token cancel);
// The pre-screen's question map for (call id, tool name) pairs.
std::map<std::string, lumolib::evaluation::EvaluationQuestion> prescreen_questions(
    const std::vector<std::pair<std::size_t, std::string>>& calls, std::string_view suffix);

}  // namespace wendro::supervisor::authorizer
