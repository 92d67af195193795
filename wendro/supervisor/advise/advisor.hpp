#pragma once
// The loop advisor: for a loop or recovery alarm the main model, reading the
// agent's own recent tool receipts, may give one short observation that
// replaces the fixed advisory. One alarm in four is a control alarm that
// gets the fixed text, so the advice log can compare the two arms; the
// decision model is asked beside it whether a note would help.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "wendro/config/config_file.hpp"
#include "wendro/core/result.hpp"
#include "wendro/record/steering.hpp"

namespace wendro::supervisor::advise {

enum class AdviceClass { repetition, wrong_target, stale_view, unread_error, missing_verification, scope_drift };

// The alarm as the advisor and the notices name it ("identical calls
// returned identical results", ...; empty for None).
std::string_view steer_signal_text(record::SteerSignal kind);

// The JSON name and the label in messages ("wrong target", ...).
std::string_view advice_class_name(AdviceClass value);
std::string_view advice_class_label(AdviceClass value);
Result<AdviceClass> parse_advice_class(std::string_view text);

// One call of the alarm's round with its outcome.
struct AdvisedCall {
  std::string tool;
  nlohmann::json arguments;
  std::string output;
  bool is_error = false;
};

// "{kind}|{tool}|{target}" and the first 8 hex digits of its SHA-256.
record::StuckSignature advise_signature(record::SteerSignal kind, const std::vector<AdvisedCall>& calls);

// True for one alarm in four, fixed by the session and the sequence.
bool is_control_arm(std::string_view session_id, std::uint64_t sequence);

struct AdvisorLesson {
  std::string id;
  std::string content;
};

struct AdvisorInput {
  record::SteerSignal kind = record::SteerSignal::None;
  std::string request;
  std::string role;
  std::optional<std::string> plan;
  std::string receipts;
  nlohmann::json outputs = nlohmann::json::array();
  std::vector<std::pair<std::string, std::string>> commands;  // command, output tail
  std::vector<std::string> mutated_paths;
  std::vector<std::string> prior_advice;
  std::vector<AdvisorLesson> lessons;
};

struct Advice {
  AdviceClass advice_class = AdviceClass::repetition;
  std::string evidence;
  std::string note;
};

// Advice, or the reason there is none: "skip", "unavailable", "shape" or
// "evidence".
struct AdvisorOutcome {
  std::optional<Advice> advice;
  std::string reason;
};

extern const std::string_view kAdvisorPrompt;

// The (id, text) pairs as [{"id": N, "text": "..."}].
nlohmann::json advisor_texts_json(const std::vector<std::pair<std::uint64_t, std::string>>& texts);
// The user message: the input's tagged blocks, every untrusted text escaped.
std::string advisor_user_message(const AdvisorInput& input);
nlohmann::json advisor_response_schema();
// Reads the advisor's answer against the receipts its evidence must cite.
AdvisorOutcome read_advisor_answer(const Result<nlohmann::json>& answer, std::string_view receipts);

// One request to the main model; never fails (a failure is "unavailable").
AdvisorOutcome run_advisor(const AdvisorInput& input, const config::LoadedConfig& config,
                           const std::optional<std::stop_token>& cancel);
// The decision model's probability that a note helps, or none.
std::optional<double> ask_advice_usefulness(const AdvisorInput& input, const config::LoadedConfig& config);

// The steer text of an advice.
std::string format_advice_message(const Advice& advice, const record::StuckSignature& signature);

}  // namespace wendro::supervisor::advise
