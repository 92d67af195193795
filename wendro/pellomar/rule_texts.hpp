#pragma once
// The texts that make a generated rule work, as the team server hands them
// out: the rule's artifact file and, for a rule that runs one, its script.
#include <optional>
#include <string>

#include "wendro/core/result.hpp"
#include "wendro/supervisor/learning/evolution/record.hpp"

namespace wendro::pellomar {

struct GeneratedScript {
  std::string file_name;
  std::string content;
};

struct SyncedRule {
  evolution::EvolutionRecord record;
  std::string native;
  std::optional<GeneratedScript> script;
};

// Reads both files from the record's artifact folder. `id`, `artifact_path`
// and `script_path` are taken only as relative paths of plain components
// that stay inside that folder. Errors: "Failed to read the text of rule
// {id}" / "Failed to read the script of rule {id}" over the cause.
Result<SyncedRule> read_artifact_script(evolution::EvolutionRecord record);

}  // namespace wendro::pellomar
