#pragma once
// Small session-level records of the saved record: pending usage, document
// injection, pinned blocks, team binding, project kind, rule exposure,
// guidance bindings and the guardrails' call history.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "wendro/codec/codec.hpp"

namespace wendro::record {

// One model-usage entry (also an entry of a hook answer's `usage`).
struct Usage {
  std::string label;
  std::uint64_t calls = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t reasoning_tokens = 0;
  double cost = 0;
  std::uint64_t wall_ms = 0;
  bool blocking = false;
  bool operator==(const Usage&) const = default;
};

struct LiveUnit {
  std::string rev;
  std::uint64_t tokens = 0;
  bool operator==(const LiveUnit&) const = default;
};

// `inject`: the document-injection state.
struct SavedInject {
  std::set<std::string> loaded;
  std::map<std::string, LiveUnit> live;
  bool operator==(const SavedInject&) const = default;
};

// One item of a pinned block: a bare string on the wire unless it has a label
// or comes from the user's request.
struct PinItemWire {
  std::string text;
  std::optional<std::string> label;
  bool from_request = false;
  bool operator==(const PinItemWire&) const = default;
};

// One pinned context block.
struct Block {
  std::string name;
  std::optional<std::string> text;
  std::vector<PinItemWire> items;
  bool standing = false;
  bool operator==(const Block&) const = default;
};

// `team`: the session's team binding.
struct TeamSession {
  std::string name;
  std::string project;
  bool operator==(const TeamSession&) const = default;
};

// `project_kind`: Personal, or Team with the number of committers.
struct ProjectKind {
  enum class Kind { Personal, Team };
  Kind kind = Kind::Personal;
  std::uint64_t committers = 0;  // Team only
  static ProjectKind personal() { return {}; }
  static ProjectKind team(std::uint64_t committers) { return {Kind::Team, committers}; }
  bool operator==(const ProjectKind&) const = default;
};

// The fields of ProjectKind::Team.
struct TeamKindFields {
  std::uint64_t committers = 0;
};

struct ArmExposure {
  std::set<std::string> reached;
  std::set<std::string> pending;
  bool operator==(const ArmExposure&) const = default;
};

// `rule_exposure`: the session's exposure to generated behaviours.
struct SessionExposure {
  ArmExposure treatment;
  ArmExposure control;
  bool operator==(const SessionExposure&) const = default;
};

// The empty exposure every session starts with.
SessionExposure new_generated_behaviour_state();

struct GuidanceBinding {
  std::string id;
  bool shadow = false;
  std::filesystem::path path;
  bool operator==(const GuidanceBinding&) const = default;
};

// `guard_calls`: the guarded calls in order (a name that may be none and a
// JSON value) and the guardrails' server names.
struct CallHistory {
  std::vector<std::pair<std::optional<std::string>, codec::JsonValue>> calls;
  std::set<std::string> servers;
  bool operator==(const CallHistory&) const = default;
};

}  // namespace wendro::record

namespace wendro::codec {

template <>
struct Codec<record::PinItemWire> {
  static constexpr std::string_view expecting = "PinItemWire";
  static ReadResult<void> read(Source& src, record::PinItemWire& out);
  static void write(Writer& w, const record::PinItemWire& value);
};

template <>
struct Codec<record::ProjectKind> {
  static constexpr std::string_view expecting = "enum ProjectKind";
  static ReadResult<void> read(Source& src, record::ProjectKind& out);
  static void write(Writer& w, const record::ProjectKind& value);
};

}  // namespace wendro::codec

WENDRO_RECORD_CODEC(wendro::record::Usage);
WENDRO_RECORD_CODEC(wendro::record::LiveUnit);
WENDRO_RECORD_CODEC(wendro::record::SavedInject);
WENDRO_RECORD_CODEC(wendro::record::Block);
WENDRO_RECORD_CODEC(wendro::record::TeamSession);
WENDRO_RECORD_CODEC(wendro::record::TeamKindFields);
WENDRO_RECORD_CODEC(wendro::record::ArmExposure);
WENDRO_RECORD_CODEC(wendro::record::SessionExposure);
WENDRO_RECORD_CODEC(wendro::record::GuidanceBinding);
WENDRO_RECORD_CODEC(wendro::record::CallHistory);
