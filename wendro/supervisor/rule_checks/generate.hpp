#pragma once
// Writing a user rule's program check with the main model: the proposal of a
// check (asked again once when it cannot run), the test cases it is proved
// on, the record built from both, and the job that saves it to the rule's
// file.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "wendro/chat/completion.hpp"
#include "wendro/config/config_file.hpp"
#include "wendro/core/result.hpp"
#include "wendro/supervisor/rule_checks/rule_check.hpp"

namespace wendro::supervisor::rule_checks {

// How long a rule whose job failed waits before a new job may start.
inline constexpr std::chrono::seconds kRuleCheckRetryDelay{600};

// The system prompts; the first line of each names the request.
extern const std::string_view kRuleCheckPrompt;
extern const std::string_view kCheckExamplesPrompt;

// The model's answer for one rule.
struct Proposal {
  std::string reads;  // "command", "write", "final_message"; anything else: no check
  std::optional<std::string> matches;
  std::optional<std::string> unless;
  std::optional<std::uint64_t> max_lines;
  std::string message;
  std::string covers;
  bool operator==(const Proposal&) const = default;
};

// The answer schemas, keys in byte order.
nlohmann::json rule_check_schema();
nlohmann::json check_examples_schema();

// The user message of the first request ({"rule"}) and of the second one
// ({"rule", "unusable_check", "why"}), compact, keys in byte order.
std::string proposal_payload(std::string_view rule);
std::string second_proposal_payload(std::string_view rule, const Proposal& unusable, std::string_view why);

// Reads a model's JSON answer from its text; the error is "invalid rule
// check" with the reading error as its cause.
Result<Proposal> read_proposal(std::string_view answer);
// Reads the test cases; the error is "invalid rule check examples".
Result<std::vector<Example>> read_check_examples(std::string_view answer);

// One request to the main model each; no retry inside.
Result<Proposal> propose_rule_check(std::string_view payload, const config::LoadedConfig& config,
                                    std::stop_token cancel, const chat::ChatServices& services);
Result<std::vector<Example>> request_check_examples(std::string_view rule, CheckReads reads,
                                                    const config::LoadedConfig& config, std::stop_token cancel,
                                                    const chat::ChatServices& services);

// The check a proposal gives, or none when `reads` names no text a check
// reads.
std::optional<Check> proposal_to_check(const Proposal& proposal);
// Why the proposal's check cannot run (the compile error with its causes),
// or none when it has no check or its check compiles.
std::optional<std::string> unusable_check_reason(const Proposal& proposal);

// Among the cases of that kind, at least 3 keep the rule and 2 break it.
bool has_enough_examples(const std::vector<Example>& examples, CheckReads reads);

struct CheckProof {
  bool rejected = true;
  std::string line;  // "blocked {} of {} allowed examples, caught {} of {} breaking ones"
};
CheckProof prove_check(const Check& check, const std::vector<Example>& examples);

// The record of a rule from its proposal and cases, created at `now`.
RuleCheck build_rule_check(std::string_view rule, const Proposal& proposal, std::vector<Example> examples,
                           std::chrono::system_clock::time_point now);

// Asks the model (two proposals and two sets of cases at most) and builds the
// record; an error when a call fails, an answer cannot be read or the cases
// are too few.
Result<RuleCheck> make_rule_check(std::string_view rule, const config::LoadedConfig& config, std::stop_token cancel,
                                  const chat::ChatServices& services);

// Writes the record over the rule's file atomically. A file there that does
// not read as a check is first moved aside as `<name>.unreadable-<time>`.
Status save_rule_check(const RuleCheck& check);

// The whole job for one rule: makes and saves the record, or on failure marks
// the rule for a retry in 600 seconds; writes its one line on standard error.
void generate_rule_check(const std::string& rule, const config::LoadedConfig& config,
                         const chat::ChatServices& services);

}  // namespace wendro::supervisor::rule_checks
