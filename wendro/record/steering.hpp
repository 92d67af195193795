/*
 * Holds plain values that describe how the turn is going, with no behaviour beyond member-wise
 * equality. TurnState in turn_state.hpp carries them, and OpenAdvice nests a StuckSignature. The
 * structs get their field tables in turn_state.cpp, while the enums get their name tables here,
 * beside the enumerators they must match.
 */
#pragma once
// Steering and progress state of the turn block: loop and no-progress
// detectors, open advice alarms, the agent's last self-report.
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "wendro/codec/codec.hpp"

namespace wendro::record {

enum class ProgressState { exploring, progressing, blocked, need_input, done };
enum class PlanSignal { request, phase_complete, reassess };
// Has its own None, so TurnState holds it without an optional; PlanSignal and ProgressState have
// no such value and are wrapped in one there.
enum class SteerSignal { None, Loop, NoProgress, Recovery };
enum class AdviceArm { treated, control };
enum class LearningOutcome { unknown, verified, failed };

struct Detectors {
  std::deque<std::uint64_t> loop_window;
  std::uint64_t identical_rounds = 0;
  std::deque<std::uint64_t> rounds_since_progress;
  std::deque<bool> novelty_window;
  // The set sorts and drops repeats: 9 put in before 4 iterates as 4, 9. Order needs a sequence
  // such as seen_order.
  std::set<std::uint64_t> seen;
  std::deque<std::uint64_t> seen_order;
  std::optional<std::uint64_t> verified_fp;
  bool agent_dirty = false;
  std::vector<std::string> mutated_paths;
  bool readback_only_clearance = false;
  std::set<std::uint64_t> failed_commands;
  std::uint64_t failed_command_rounds = 0;
  bool operator==(const Detectors&) const = default;
};

struct StuckSignature {
  std::string key;
  std::string hex;
  bool operator==(const StuckSignature&) const = default;
};

struct OpenAdvice {
  std::uint64_t sequence = 0;
  StuckSignature signature;
  AdviceArm arm = AdviceArm::treated;
  bool advised = false;
  std::uint64_t calls_hash = 0;
  // Unsigned and eight bits wide: lowering it at 0 wraps to 255, so a check for 0 has to come
  // first.
  std::uint8_t rounds_left = 0;
  bool changed = false;
  bool operator==(const OpenAdvice&) const = default;
};

struct SelfReportHandoff {
  std::string focus;
  std::string next;
  std::vector<std::string> carry;
  bool operator==(const SelfReportHandoff&) const = default;
};

// One memory the latest recall brought into the agent's context: the id it
// was shown under, then three further texts.
using RecalledRef = std::array<std::string, 4>;

}  // namespace wendro::record

namespace wendro::codec {

// Names follow declaration order: names[3] is need_input, whose enumerator value is 3. A new
// enumerator needs its name at the same position and a larger array size; too few names still
// compile and leave empty views at the end.
template <>
struct Enum<record::ProgressState> {
  static constexpr std::array<std::string_view, 5> names{"exploring", "progressing", "blocked", "need_input",
                                                         "done"};
};
template <>
struct Enum<record::PlanSignal> {
  static constexpr std::array<std::string_view, 3> names{"request", "phase_complete", "reassess"};
};
template <>
struct Enum<record::SteerSignal> {
  static constexpr std::array<std::string_view, 4> names{"None", "Loop", "NoProgress", "Recovery"};
};
template <>
struct Enum<record::AdviceArm> {
  static constexpr std::array<std::string_view, 2> names{"treated", "control"};
};
template <>
struct Enum<record::LearningOutcome> {
  static constexpr std::array<std::string_view, 3> names{"unknown", "verified", "failed"};
};

}  // namespace wendro::codec
