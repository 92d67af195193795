#pragma once
// The JSON form of one generated behaviour as the evolution registry stores
// it, with only the required fields, for tests that lay a registry out by
// hand. Tests change or add the fields they are about.
#include <string>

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

}  // namespace wendro::testing
