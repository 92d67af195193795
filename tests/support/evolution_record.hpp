#pragma once
// The JSON form of one generated behaviour as the evolution registry stores
// it, with only the required fields, for tests that lay a registry out by
// hand (tests change or add the fields they are about), and a synthesis
// model's answer that proposes one.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace wendro::testing {

inline nlohmann::json evolution_record_json(const std::string& id, const std::string& kind,
                                            const std::string& state) {
  using nlohmann::json;
  return json{{"schema_version", 3},
              {"id", id},
              {"name", id},
              {"description", "d"},
              {"kind", kind},
              {"scope", {{"project", nullptr}, {"domain", nullptr}}},
              {"state", state},
              {"effect", "advisory"},
              {"explicit_authorization", false},
              {"source_memory_ids", json::array()},
              {"evidence", json::array()},
              {"artifact_version", 1},
              {"superseded_ids", json::array()},
              {"generator_model", "g"},
              {"verifier_model", "v"},
              {"artifact_path", kind == "skill" ? "SKILL.md" : "GUIDANCE.md"},
              {"shadow_matches", 0},
              {"trial_uses", 0},
              {"successes", 0},
              {"failures", 0},
              {"false_triggers", 0},
              {"created", "2026-01-01T00:00:00+00:00"},
              {"updated", "2026-01-01T00:00:00+00:00"},
              {"history", json::array()}};
}

// A synthesis pass's answer proposing one advisory guidance item, global,
// grounded in the given lesson ids.
inline nlohmann::json guidance_proposal_json(const std::vector<std::string>& ids) {
  using nlohmann::json;
  return json{{"decision", "candidate"}, {"kind", "guidance"}, {"name", "Check before commit"},
              {"description", "Run the checks before committing."}, {"scope_project", "current"},
              {"scope_domain", "current"}, {"explicit_scope_quote", nullptr}, {"activation_rules", json::array()},
              {"body", "  Run make check before every commit.  "}, {"match_rule", nullptr}, {"when", json::array()},
              {"has", json::array()}, {"message", ""}, {"pipe_when", "any"}, {"result_regex", nullptr},
              {"hook_on", "any"}, {"assistant_match", nullptr}, {"script_name", nullptr}, {"script_content", nullptr},
              {"effect", "advisory"}, {"source_memory_ids", ids}, {"supersedes_artifact_ids", json::array()},
              {"replay_cases", json::array()}, {"explicit_authorization", false}};
}

}  // namespace wendro::testing
