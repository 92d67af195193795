/*
 * Keeps a person's approvals and vetoes in one JSON file, each bound to the digests of the texts
 * it was given for. Recording hashes the artifact and script as they are on disk, drops the
 * earlier entry for the id and rewrites the whole file. Looking up hashes the files again and
 * gives the decision back only if both digests still match, so a decision lapses by itself when a
 * text changes. Because recording reads, changes and replaces the file, concurrent writers must be
 * kept apart by the registry lock.
 */
#include "wendro/supervisor/learning/evolution/local_decisions.hpp"

#include <nlohmann/json.hpp>

#include "wendro/core/files.hpp"
#include "wendro/core/sha256.hpp"
#include "wendro/supervisor/learning/evolution/registry.hpp"

namespace wendro::evolution {

namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

// An empty `script` means the record has no script; a script that exists but cannot be read yields
// no Digests at all.
struct Digests {
  std::string artifact;
  std::optional<std::string> script;
};

// The digests of the record's artifact and script as they are on disk now.
std::optional<Digests> current_digests(const EvolutionRecord& record) {
  auto artifact_path = artifact_file_path(record);
  if (!artifact_path) return std::nullopt;
  auto artifact = files::read_file(*artifact_path);
  if (!artifact) return std::nullopt;
  Digests digests{sha256::hex_digest(*artifact), std::nullopt};
  if (record.script_path) {
    // The name is joined to the record's own folder below, so it has to be a single path
    // component.
    if (!is_plain_path_component(*record.script_path)) return std::nullopt;
    auto folder = evolution_record_directory(record.id);
    if (!folder) return std::nullopt;
    auto script = files::read_file(*folder / *record.script_path);
    if (!script) return std::nullopt;
    digests.script = sha256::hex_digest(*script);
  }
  return digests;
}

// The decisions on file; an unreadable or malformed file holds none.
ordered_json read_decisions(const fs::path& path) {
  auto text = files::read_file(path);
  if (!text) return ordered_json::array();
  // With exceptions turned off, malformed text gives a discarded value, which fails the is_object
  // test and so reads as no decisions.
  ordered_json parsed = ordered_json::parse(*text, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("decisions") || !parsed["decisions"].is_array())
    return ordered_json::array();
  return parsed["decisions"];
}

}  // namespace

Result<fs::path> local_decisions_path() {
  auto folder = evolution_dir();
  if (!folder) return fail(folder.error());
  return *folder / "local-decisions.json";
}

Status record_local_decision(const EvolutionRecord& record, LocalDecision decision) {
  auto path = local_decisions_path();
  if (!path) return fail(path.error());
  const std::optional<Digests> digests = current_digests(record);
  // Checked before anything is written, so a failure here leaves the earlier decisions as they
  // were.
  if (!digests) return fail("the generated artifact of '" + record.id + "' cannot be read");
  ordered_json kept = ordered_json::array();
  // Entries that are not objects are carried over untouched; those with this id are dropped, which
  // leaves one entry per recorded id.
  for (const auto& entry : read_decisions(*path))
    if (!entry.is_object() || entry.value("id", "") != record.id) kept.push_back(entry);
  ordered_json entry;
  entry["id"] = record.id;
  entry["decision"] = decision == LocalDecision::approved ? "approved" : "vetoed";
  entry["artifact_sha256"] = digests->artifact;
  // The absence of a script is stored as null, so that adding a script later also voids the
  // decision.
  entry["script_sha256"] = digests->script ? ordered_json(*digests->script) : ordered_json(nullptr);
  kept.push_back(std::move(entry));
  ordered_json file;
  file["decisions"] = std::move(kept);
  return files::write_file_atomic(*path, file.dump(2) + "\n");
}

std::optional<LocalDecision> local_decision_of(const EvolutionRecord& record) {
  auto path = local_decisions_path();
  if (!path) return std::nullopt;
  const ordered_json decisions = read_decisions(*path);
  for (const auto& entry : decisions) {
    if (!entry.is_object() || entry.value("id", "") != record.id) continue;
    // Hashing waits until an entry with this id is found, so records without a decision cost no
    // file reads beyond the decisions file.
    const std::optional<Digests> digests = current_digests(record);
    if (!digests || entry.value("artifact_sha256", "") != digests->artifact) return std::nullopt;
    const auto& script = entry.contains("script_sha256") ? entry["script_sha256"] : ordered_json(nullptr);
    // Both sides must agree: a script now needs an equal digest on file, and no script now needs
    // null. A missing key reads as null.
    if (digests->script ? (!script.is_string() || script.get<std::string>() != *digests->script) : !script.is_null())
      return std::nullopt;
    const std::string decision = entry.value("decision", "");
    if (decision == "approved") return LocalDecision::approved;
    if (decision == "vetoed") return LocalDecision::vetoed;
    // An unknown decision word counts as no decision, and later entries for the id are not
    // consulted.
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace wendro::evolution
