#pragma once
// What the agent last told the supervisor about itself: its status line, the
// sidecar plan, its tools, its program and the answer effects it accepts.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/codec/codec.hpp"

namespace wendro::record {

struct Status {
  std::string state;
  std::optional<std::string> focus;
  std::optional<std::string> next;
  std::vector<std::string> carry;
  std::map<std::string, codec::JsonValue> fields;
  bool operator==(const Status&) const = default;
};

struct PlanTask {
  std::string title;
  std::string done_when;
  bool done = false;
  std::optional<std::string> valid_if;
  std::optional<bool> valid;
  bool operator==(const PlanTask&) const = default;
};

struct PlanState {
  std::string title;
  std::vector<PlanTask> tasks;
  std::uint64_t current = 0;
  std::uint64_t touched_at = 0;
  std::optional<std::uint64_t> task_start_index;
  bool operator==(const PlanState&) const = default;
};

struct ToolInfo {
  std::string name;
  std::string server;
  std::string description;
  codec::JsonValue parameters;
  std::optional<bool> read_only;
  std::optional<bool> open_world;
  bool operator==(const ToolInfo&) const = default;
};

struct ProgramInfo {
  std::string name;
  std::string version;
  bool operator==(const ProgramInfo&) const = default;
};

// Per hook event, the names of the answer effects the agent's side accepts.
using AllowedEffects = std::map<std::string, std::vector<std::string>>;

// Whether the list under `event` holds exactly `effect` (an event without a
// list accepts nothing).
bool effect_allowed(const AllowedEffects& effects, std::string_view event, std::string_view effect);
// Whether any list holds exactly `effect`.
bool effect_listed_anywhere(const AllowedEffects& effects, std::string_view effect);

}  // namespace wendro::record

WENDRO_RECORD_CODEC(wendro::record::Status);
WENDRO_RECORD_CODEC(wendro::record::PlanTask);
WENDRO_RECORD_CODEC(wendro::record::PlanState);
WENDRO_RECORD_CODEC(wendro::record::ToolInfo);
WENDRO_RECORD_CODEC(wendro::record::ProgramInfo);
