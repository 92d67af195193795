#pragma once
// The record of one generated behaviour (a skill, pipe, guard, hook,
// validator or guidance item): identity, scope, state, provenance, trial
// statistics, timestamps and history, with its strict JSON reader and writer
// and the small views other areas share.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "wendro/codec/codec.hpp"
#include "wendro/core/result.hpp"

namespace wendro::evolution {

enum class ArtifactKind : std::uint8_t { skill, pipe, guard, hook, validator, guidance };
enum class ArtifactState : std::uint8_t { candidate, shadow, trial, active, rejected, retired };
enum class ArtifactEffect : std::uint8_t { advisory, observational, effectful };
enum class TrialMeasure : std::uint8_t { verdict, graded };

struct HistoryEvent {
  std::string at;
  std::string event;
  std::string detail;
  bool operator==(const HistoryEvent&) const = default;
};

struct ReplayCase {
  std::string label;
  std::string input;
  bool expected_match = false;
  bool boundary = false;
  bool operator==(const ReplayCase&) const = default;
};

struct ArtifactScope {
  std::optional<std::string> project;
  std::optional<std::string> domain;
  bool operator==(const ArtifactScope&) const = default;
};

struct EvolutionRecord {
  std::uint32_t schema_version = 3;
  std::string id;
  std::string name;
  std::string description;
  ArtifactKind kind = ArtifactKind::skill;
  ArtifactScope scope;
  ArtifactState state = ArtifactState::candidate;
  ArtifactEffect effect = ArtifactEffect::advisory;
  bool explicit_authorization = false;
  std::vector<std::string> source_memory_ids;
  std::vector<std::string> evidence;
  std::vector<ReplayCase> replay_cases;
  std::uint32_t artifact_version = 1;
  std::optional<std::string> parent_version;
  std::vector<std::string> superseded_ids;
  std::string generator_model;
  std::string verifier_model;
  std::string artifact_path;
  std::optional<std::string> script_path;
  std::uint32_t shadow_matches = 0;
  std::uint32_t trial_uses = 0;
  std::uint64_t trial_attempts = 0;
  std::uint32_t successes = 0;
  std::uint32_t failures = 0;
  std::uint32_t false_triggers = 0;
  std::uint32_t control_successes = 0;
  std::uint32_t control_failures = 0;
  std::uint64_t control_calls = 0;
  std::uint64_t treatment_calls = 0;
  double control_log_calls = 0;
  double control_log_calls_sq = 0;
  double treatment_log_calls = 0;
  double treatment_log_calls_sq = 0;
  std::optional<TrialMeasure> measure;
  double control_score = 0;
  double treatment_score = 0;
  std::string created;
  std::string updated;
  std::optional<std::string> promoted;
  std::optional<std::string> last_used;
  std::optional<std::string> retired;
  std::vector<HistoryEvent> history;
  std::optional<std::string> origin;
  bool operator==(const EvolutionRecord&) const = default;
};

std::string_view kind_name(ArtifactKind kind);
std::string_view state_name(ArtifactState state);
std::string_view effect_name(ArtifactEffect effect);
std::string_view measure_name(TrialMeasure measure);

// Adds to a counter, staying at the largest value of its width.
template <typename U>
void saturating_add(U& counter, std::uint64_t amount) {
  const U room = static_cast<U>(~U{0}) - counter;
  counter = amount >= room ? static_cast<U>(~U{0}) : static_cast<U>(counter + amount);
}

// The current UTC time as records carry it: seconds, then a fraction of 3,
// 6 or 9 digits only when needed, then "+00:00".
std::string now_text();

// Appends a history entry dated now. Changes nothing else.
void append_history_event(EvolutionRecord& record, std::string_view event, std::string_view detail);

// Whether the scope fits the project and the plain role name: an absent
// project or domain fits anything, a present one only its exact text.
bool artifact_scope_matches(const ArtifactScope& scope, std::string_view project, std::string_view domain);

// The record's summary as a JSON object value (21 keys, in byte order).
nlohmann::json evolution_record_json_value(const EvolutionRecord& record);
nlohmann::json serialize_artifact_scope(const ArtifactScope& scope);

// Reads one record (object or positional array) from JSON text.
Result<EvolutionRecord> read_evolution_record(std::string_view text);
// Reads a JSON array of records.
Result<std::vector<EvolutionRecord>> read_evolution_records(std::string_view text);
// The compact JSON text of a record.
std::string write_evolution_record(const EvolutionRecord& record);
// The pretty text of a record (two-space indentation, no final line feed).
std::string pretty_evolution_record(const EvolutionRecord& record);

// Re-indents compact JSON text: two spaces per level, one member or element
// a line, ": " after keys, empty containers as "{}" and "[]".
std::string pretty_json_text(std::string_view compact);

}  // namespace wendro::evolution

template <>
struct wendro::codec::Enum<wendro::evolution::ArtifactKind> {
  static constexpr std::array<std::string_view, 6> names{"skill", "pipe", "guard", "hook", "validator", "guidance"};
};
template <>
struct wendro::codec::Enum<wendro::evolution::ArtifactState> {
  static constexpr std::array<std::string_view, 6> names{"candidate", "shadow",   "trial",
                                                         "active",    "rejected", "retired"};
};
template <>
struct wendro::codec::Enum<wendro::evolution::ArtifactEffect> {
  static constexpr std::array<std::string_view, 3> names{"advisory", "observational", "effectful"};
};
template <>
struct wendro::codec::Enum<wendro::evolution::TrialMeasure> {
  static constexpr std::array<std::string_view, 2> names{"verdict", "graded"};
};

WENDRO_RECORD_CODEC(wendro::evolution::HistoryEvent);
WENDRO_RECORD_CODEC(wendro::evolution::ReplayCase);
WENDRO_RECORD_CODEC(wendro::evolution::ArtifactScope);
WENDRO_RECORD_CODEC(wendro::evolution::EvolutionRecord);
