#pragma once
// The proposal a synthesis pass asks the main model for: the record, its
// response schema, its strict reader, its JSON value, the fixed instructions
// of a pass, and the check that the model can enforce a schema.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "wendro/core/result.hpp"
#include "wendro/supervisor/learning/evolution/record.hpp"

namespace wendro::evolution {

inline constexpr std::size_t kGuidanceLimit = 400;

struct EvolutionProposal {
  std::string decision;
  std::string kind;
  std::string name;
  std::string description;
  std::string scope_project;
  std::string scope_domain;
  std::optional<std::string> explicit_scope_quote;
  std::vector<std::string> activation_rules;
  std::string body;
  std::optional<std::string> match_rule;
  std::vector<std::string> when;
  std::vector<std::string> has;
  std::string message;
  std::string pipe_when;
  std::optional<std::string> result_regex;
  std::string hook_on;
  std::optional<std::string> assistant_match;
  std::optional<std::string> script_name;
  std::optional<std::string> script_content;
  std::string effect;
  std::vector<std::string> source_memory_ids;
  std::vector<std::string> supersedes_artifact_ids;
  std::vector<ReplayCase> replay_cases;
  bool explicit_authorization = false;
  bool operator==(const EvolutionProposal&) const = default;
};

// The 24 keys in field order.
const std::vector<std::string_view>& evolution_proposal_keys();
// The field number of a key, or the reader's unknown-field error.
Result<std::size_t> match_evolution_proposal_field(std::string_view key);

nlohmann::json evolution_proposal_schema();
// An object by its keys, an array of 24 values by position; anything else is
// an invalid-type error. Messages are the reader's own (missing, unknown,
// duplicate field, invalid type, invalid length). `text`, the value's text as
// the model wrote it, is where a key of the proposal or of a replay case given
// twice shows, which the parsed value keeps once.
Result<EvolutionProposal> read_evolution_proposal(const nlohmann::json& value, std::string_view text);
Result<ReplayCase> read_replay_case(const nlohmann::json& value);
nlohmann::json evolution_proposal_json_value(const EvolutionProposal& proposal);
nlohmann::json replay_cases_json_value(const std::vector<ReplayCase>& cases);

// The system text of a proposal pass, the guidance limit filled in.
std::string proposal_contract(std::size_t guidance_limit = kGuidanceLimit);

// Nothing when the model's provider can enforce a response schema for it;
// the factory's error when no provider can be built; else the refusal.
Status require_structured_output_model(std::string_view model_ref);

}  // namespace wendro::evolution
