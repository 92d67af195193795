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
struct Record<record::Usage> {
  using T = record::Usage;
  static constexpr std::string_view display = "Usage";
  static constexpr auto fields = std::tuple{
      required("label", &T::label),
      required("calls", &T::calls),
      required("input_tokens", &T::input_tokens),
      required("output_tokens", &T::output_tokens),
      defaulted("reasoning_tokens", &T::reasoning_tokens),
      required("cost", &T::cost),
      defaulted("wall_ms", &T::wall_ms),
      defaulted("blocking", &T::blocking),
  };
};

template <>
struct Record<record::LiveUnit> {
  using T = record::LiveUnit;
  static constexpr std::string_view display = "LiveUnit";
  static constexpr auto fields = std::tuple{
      required("rev", &T::rev),
      required("tokens", &T::tokens),
  };
};

template <>
struct Record<record::SavedInject> {
  using T = record::SavedInject;
  static constexpr std::string_view display = "SavedInject";
  static constexpr auto fields = std::tuple{
      defaulted("loaded", &T::loaded),
      defaulted("live", &T::live),
  };
};

template <>
struct Codec<record::PinItemWire> {
  static constexpr std::string_view expecting = "PinItemWire";
  static ReadResult<void> read(Source& src, record::PinItemWire& out);
  static void write(Writer& w, const record::PinItemWire& value);
};

template <>
struct Record<record::Block> {
  using T = record::Block;
  static constexpr std::string_view display = "Block";
  static constexpr auto fields = std::tuple{
      required("name", &T::name),
      defaulted("text", &T::text).omit_when_none(),
      defaulted("items", &T::items).omit_when_empty(),
      defaulted("standing", &T::standing).omit_when_empty(),
  };
};

template <>
struct Record<record::TeamSession> {
  using T = record::TeamSession;
  static constexpr std::string_view display = "TeamSession";
  static constexpr auto fields = std::tuple{
      required("name", &T::name),
      required("project", &T::project),
  };
};

template <>
struct Record<record::TeamKindFields> {
  using T = record::TeamKindFields;
  static constexpr std::string_view display = "ProjectKind::Team";
  static constexpr std::string_view expecting = "struct variant ProjectKind::Team";
  static constexpr auto fields = std::tuple{
      required("committers", &T::committers),
  };
};

template <>
struct Codec<record::ProjectKind> {
  static constexpr std::string_view expecting = "enum ProjectKind";
  static ReadResult<void> read(Source& src, record::ProjectKind& out);
  static void write(Writer& w, const record::ProjectKind& value);
};

template <>
struct Record<record::ArmExposure> {
  using T = record::ArmExposure;
  static constexpr std::string_view display = "ArmExposure";
  static T default_instance() { return {}; }
  static constexpr auto fields = std::tuple{
      defaulted("reached", &T::reached),
      defaulted("pending", &T::pending),
  };
};

template <>
struct Record<record::SessionExposure> {
  using T = record::SessionExposure;
  static constexpr std::string_view display = "SessionExposure";
  static T default_instance() { return record::new_generated_behaviour_state(); }
  static constexpr auto fields = std::tuple{
      defaulted("treatment", &T::treatment),
      defaulted("control", &T::control),
  };
};

template <>
struct Record<record::GuidanceBinding> {
  using T = record::GuidanceBinding;
  static constexpr std::string_view display = "GuidanceBinding";
  static constexpr auto fields = std::tuple{
      required("id", &T::id),
      required("shadow", &T::shadow),
      required("path", &T::path),
  };
};

template <>
struct Record<record::CallHistory> {
  using T = record::CallHistory;
  static constexpr std::string_view display = "CallHistory";
  static constexpr auto fields = std::tuple{
      required("calls", &T::calls),
      required("servers", &T::servers),
  };
};

}  // namespace wendro::codec
