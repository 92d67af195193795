#pragma once
// The supervisor's questions to the decision model: one batch of questions
// about one JSON state becomes one request, kept within fixed token limits,
// sent with a 5-second deadline and one duplicate after a second, booked to
// the asking mechanic, and checked for one answer of the right kind per
// question.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "lumolib/evaluation/questions.hpp"
#include "wendro/accounting/accounting.hpp"
#include "wendro/accounting/mechanics.hpp"
#include "wendro/config/config_file.hpp"

namespace wendro::supervisor {

// The decision layer books through the accounting and speaks its words.
using accounting::DecisionAsker;
using accounting::FailureKind;
using accounting::Mechanic;
using accounting::MechanicInterval;
using accounting::MechanicOutcome;
using accounting::SupervisorAccounting;
using accounting::TaskValues;

using DecisionQuestions = std::map<std::string, lumolib::evaluation::EvaluationQuestion>;
using DecisionAnswers = std::map<std::string, lumolib::evaluation::Answer>;

// A batch that got no answers. `too_large`: refused for its size, before
// sending or by the provider; a caller that can shrink the batch splits it.
struct DecisionFailure {
  bool too_large = false;
  std::string message;
  bool operator==(const DecisionFailure&) const = default;
};

using DecisionResult = tl::expected<DecisionAnswers, DecisionFailure>;

// The fixed values of one request.
struct DecisionLimits {
  static constexpr std::uint64_t state_tokens = 24'000;
  static constexpr std::uint64_t overhead_tokens = 273;
  static constexpr std::uint64_t request_tokens = 64'000;
  static constexpr std::uint64_t question_context_tokens = 32'000;
  static constexpr std::chrono::seconds deadline{5};
  static constexpr std::chrono::seconds hedge_delay{1};
};

// Whether the asker may ask: a decision model is configured, and for
// `recall` and `compression` their switches are on.
bool decision_model_enabled(const config::ConfigFile& config, DecisionAsker asker);

// The answers, or nothing (also when the asker may not ask; the failure has
// already been logged and counted). `cancel` stops the request: raised before
// it is sent, nothing is sent; raised while it runs, its transfers are
// aborted and no duplicate is sent.
std::optional<DecisionAnswers> ask_decision_model(const config::ConfigFile& config, DecisionAsker asker,
                                                  const nlohmann::json& state, const DecisionQuestions& questions,
                                                  std::stop_token cancel = {});
// Times the batch under the asker's mechanic and records a failure.
DecisionResult ask_decision_model_timed(const config::ConfigFile& config, DecisionAsker asker,
                                        const nlohmann::json& state, const DecisionQuestions& questions,
                                        std::stop_token cancel = {});
// The request itself: limits, the hedged race, booking and the answer check.
DecisionResult run_decision_evaluation(const config::ConfigFile& config, DecisionAsker asker,
                                       const nlohmann::json& state, const DecisionQuestions& questions,
                                       std::stop_token cancel = {});

// The same request in a copy of the running collector scope whose model
// calls concern `tools`; outside any scope it runs without one.
DecisionResult run_decision_evaluation_in_scope(std::vector<std::string> tools, const config::ConfigFile& config,
                                                DecisionAsker asker, const nlohmann::json& state,
                                                const DecisionQuestions& questions);

MechanicInterval open_decision_interval(DecisionAsker asker);
// Debug line "\tevaluate {asker} unavailable: {message}", and one
// `decision_unavailable` on the asker's mechanic.
void record_decision_unavailable(DecisionAsker asker, std::string_view message);
// `applied` n times on the asker's mechanic (nothing for 0).
void count_decision_answers(DecisionAsker asker, std::uint64_t n);

// The token estimate of one question's standard form.
std::uint64_t serialize_decision_question(const lumolib::evaluation::EvaluationQuestion& question);
// The state's compact JSON text (members in name order), as measured.
std::string compact_state_text(const nlohmann::json& state);

// One request to the decision model named by "provider:model". An empty
// request model takes the configured one; another one must match it.
lumolib::evaluation::EvaluationResult evaluate_decision_request(std::string_view decision_model,
                                                                lumolib::evaluation::EvaluationRequest request);

// A decision-layer debug line ("\tevaluate ..."), bright blue on a terminal;
// written only when the configuration in force says "debug".
void write_evaluate_debug_line(std::string_view text);

}  // namespace wendro::supervisor
