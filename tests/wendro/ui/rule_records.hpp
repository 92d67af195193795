#pragma once
// Records of the evolution registry for the rules tests, written in the
// registry's own layout by the registry's own writer.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/harness.hpp"
#include "wendro/supervisor/learning/evolution/registry.hpp"

namespace wendro::ui::rule_fixtures {

// A local skill in the given state, its history starting with `first_event`
// (none: an empty history).
inline evolution::EvolutionRecord rule_record(const std::string& id, evolution::ArtifactState state,
                                              std::optional<std::string> first_event = "shadow") {
  evolution::EvolutionRecord r;
  r.id = id;
  r.name = "Rule " + id;
  r.description = "what " + id + " does";
  r.state = state;
  r.artifact_path = "SKILL.md";
  r.created = "2026-01-01T00:00:00+00:00";
  r.updated = "2026-01-02T00:00:00+00:00";
  if (first_event) r.history.push_back({"2026-01-01T00:00:00+00:00", *first_event, "made from lessons"});
  return r;
}

// Writes `registry.json` with that schema number (the records say it too).
inline void write_registry(const std::filesystem::path& file, std::vector<evolution::EvolutionRecord> records,
                           std::uint32_t schema = evolution::kRegistrySchema) {
  evolution::Registry registry;
  registry.schema_version = schema;
  for (auto& r : records) r.schema_version = schema;
  registry.records = std::move(records);
  testing::write_text(file, evolution::registry_json_text(registry));
}

}  // namespace wendro::ui::rule_fixtures
