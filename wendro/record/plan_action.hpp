#pragma once
// A change of the agent's plan that a hook answer carries: start a plan,
// revise its tasks, advance to the next task, or finish it.
#include <string>
#include <vector>

#include "wendro/codec/codec.hpp"

namespace wendro::record {

struct PlanActionTask {
  std::string title;
  std::string done_when;
  bool operator==(const PlanActionTask&) const = default;
};

struct PlanAction {
  enum class Kind { start, revise, finish, advance };
  Kind kind = Kind::start;
  std::string title;                  // start
  std::string reason;                 // revise
  std::string summary;                // finish, advance
  std::vector<PlanActionTask> tasks;  // start, revise
  bool operator==(const PlanAction&) const = default;
};

}  // namespace wendro::record

namespace wendro::codec {

// Written as {"action":"start","title":…,"tasks":[…]} and so on; only the
// members of its action are written.
template <>
struct Codec<record::PlanAction> {
  static constexpr std::string_view expecting = "struct PlanAction";
  static ReadResult<void> read(Source& src, record::PlanAction& out);
  static void write(Writer& w, const record::PlanAction& value);
};

}  // namespace wendro::codec

WENDRO_RECORD_CODEC(wendro::record::PlanActionTask);
