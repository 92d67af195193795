#pragma once
// A decisions fake behind the inception provider, a configuration that names
// it, and helpers to build states and questions of exact token estimates.
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/decisions_fake.hpp"
#include "tests/support/harness.hpp"
#include "tests/wendro/accounting/support.hpp"
#include "wendro/config/config_file.hpp"
#include "wendro/supervisor/evaluate.hpp"
#include "wendro/supervisor/token_estimate.hpp"

namespace wendro::supervisor::test {

using namespace accounting::test;
namespace ev = lumolib::evaluation;

struct DecisionService {
  wendro::testing::DecisionsFake fake;
  wendro::testing::ScopedEnv env{{"INCEPTION_API_KEY", "test-key"},
                                 {"INCEPTION_EVALUATION_API_URL", fake.endpoint("/v1/decisions")}};
  config::ConfigFile config = [] {
    config::ConfigFile c;
    c.decision.model = "inception:mercury-decide";
    c.decision.recall = true;
    c.decision.compaction = true;
    return c;
  }();
};

// A JSON string of digits whose estimate is exactly `tokens` (at least 3).
inline nlohmann::json state_of(std::uint64_t tokens) {
  const std::uint64_t frame = count_tokens_digits_apart("\"0\"") - 1;
  return nlohmann::json(std::string(tokens - frame, '7'));
}

// A predicate question whose estimate is exactly `tokens`.
inline ev::EvaluationQuestion question_of(std::uint64_t tokens) {
  const std::uint64_t frame = serialize_decision_question(ev::EvaluationQuestion::predicate("7")) - 1;
  return ev::EvaluationQuestion::predicate(std::string(tokens - frame, '7'));
}

inline std::uint64_t outcome_count(const SupervisorAccounting& accounting, Mechanic mechanic, MechanicOutcome outcome) {
  SupervisorAccounting copy = accounting;
  const auto& counts = mechanic_usage(copy, mechanic).outcome;
  auto it = counts.find(outcome);
  return it == counts.end() ? 0 : it->second;
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace wendro::supervisor::test
