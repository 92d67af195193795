#pragma once
// The decision model's second look at a verifier answer: findings that the
// evidence clearly contradicts are refuted, open conditions and their cases
// are reviewed, and a reply to an answer-only request must rest on recorded
// original passages.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lumolib/evaluation/questions.hpp"
#include "wendro/config/config_file.hpp"
#include "wendro/supervisor/gate/run_input.hpp"
#include "wendro/supervisor/gate_answer/answer.hpp"
#include "wendro/supervisor/gate_answer/conditions.hpp"
#include "wendro/supervisor/gate_answer/verdict.hpp"

namespace wendro::supervisor::gate {

using Outcomes = std::vector<std::pair<record::MechanicOutcome, std::uint64_t>>;
using AnswerMap = std::map<std::string, lumolib::evaluation::Answer>;

// The probability of a yes/no answer under `key`; none when missing or of
// another kind.
std::optional<double> yes_probability(const AnswerMap& answers, const std::string& key);

// Refutation of a `Gaps` verdict's findings over the run's evidence.
void refute_findings(const config::ConfigFile& config, gate_answer::GateVerdict& verdict,
                     const gate_answer::VerifierAnswer& answer, const std::vector<std::string>& checklist,
                     std::string_view evidence, std::vector<std::string>& notes, Outcomes& outcomes);

// Run state the condition review reads.
struct ReviewFlags {
  bool hand_back = false;
  bool gaps_unconfirmed = false;
};
void review_conditions(const config::ConfigFile& config, gate_answer::GateVerdict& verdict,
                       gate_answer::VerifierAnswer answer, const VerifierRunInput& input,
                       const gate_answer::QuoteCorpora& corpora, ReviewFlags flags, std::string_view evidence,
                       std::vector<std::string>& notes, Outcomes& outcomes);

// (label, text) pairs of the sources a reply to an answer-only request may rest on.
using OriginalSources = std::vector<std::pair<std::string, std::string>>;
OriginalSources build_original_sources(const VerifierRunInput& input);
bool answer_is_grounded(const AnswerMap& answers, bool selected_any);

struct Witness {
  std::string source;
  std::string quote;
};
// The witnesses of a source-selection answer (its text); none when it cannot be read.
std::optional<std::vector<Witness>> read_verifier_selection(std::string_view answer);
// The source-selection request's system prompt and response schema.
std::string source_selection_prompt();
nlohmann::json source_selection_schema();

// The answer-evidence evaluation; may make the verdict indeterminate, with
// the stage "answer_evidence" written to `stage`.
void evaluate_answer_evidence(const config::LoadedConfig& config, std::stop_token cancel,
                              gate_answer::GateVerdict& verdict, const VerifierRunInput& input,
                              std::vector<std::string>& notes, std::string& stage);

}  // namespace wendro::supervisor::gate
