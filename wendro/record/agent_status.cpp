/*
 * Answers which effects an event accepts and lists the saved keys of the agent's status, plan,
 * tools and program. The two lookups read the same kind of map and change nothing. The Record
 * tables serve the codec lines at the end, which pair with the declarations in the header, and
 * PlanState nests PlanTask through its tasks list.
 */
#include "wendro/record/agent_status.hpp"

#include <algorithm>

namespace wendro::record {

bool effect_allowed(const AllowedEffects& effects, std::string_view event, std::string_view effect) {
  // The map is keyed by std::string with the default ordering, which cannot search by string_view,
  // so the event is copied into a key first.
  auto it = effects.find(std::string(event));
  if (it == effects.end()) return false;
  return std::find(it->second.begin(), it->second.end(), effect) != it->second.end();
}

// Ignores which event a list belongs to. If only "stop" has a list and it holds "block", this
// returns true for "block", while effect_allowed for "start" and "block" returns false.
bool effect_listed_anywhere(const AllowedEffects& effects, std::string_view effect) {
  for (const auto& [event, list] : effects) {
    if (std::find(list.begin(), list.end(), effect) != list.end()) return true;
  }
  return false;
}

}  // namespace wendro::record

namespace wendro::codec {

template <>
struct Record<record::Status> {
  using T = record::Status;
  static constexpr std::string_view display = "Status";
  static constexpr auto fields = std::tuple{
      required("state", &T::state),
      defaulted("focus", &T::focus).omit_when_none(),
      defaulted("next", &T::next).omit_when_none(),
      defaulted("carry", &T::carry),
      defaulted("fields", &T::fields),
  };
};

// The valid member has three states: absent, false and true. Leaving it out when absent keeps an
// unset value apart from false in the saved record.
template <>
struct Record<record::PlanTask> {
  using T = record::PlanTask;
  static constexpr std::string_view display = "PlanTask";
  static constexpr auto fields = std::tuple{
      required("title", &T::title),
      required("done_when", &T::done_when),
      required("done", &T::done),
      defaulted("valid_if", &T::valid_if).omit_when_none(),
      defaulted("valid", &T::valid).omit_when_none(),
  };
};

template <>
struct Record<record::PlanState> {
  using T = record::PlanState;
  static constexpr std::string_view display = "PlanState";
  static constexpr auto fields = std::tuple{
      required("title", &T::title),
      required("tasks", &T::tasks),
      required("current", &T::current),
      required("touched_at", &T::touched_at),
      defaulted("task_start_index", &T::task_start_index).omit_when_none(),
  };
};

template <>
struct Record<record::ToolInfo> {
  using T = record::ToolInfo;
  static constexpr std::string_view display = "ToolInfo";
  static constexpr auto fields = std::tuple{
      required("name", &T::name),
      required("server", &T::server),
      defaulted("description", &T::description),
      defaulted("parameters", &T::parameters),
      defaulted("read_only", &T::read_only).omit_when_none(),
      defaulted("open_world", &T::open_world).omit_when_none(),
  };
};

template <>
struct Record<record::ProgramInfo> {
  using T = record::ProgramInfo;
  static constexpr std::string_view display = "ProgramInfo";
  static constexpr auto fields = std::tuple{
      required("name", &T::name),
      required("version", &T::version),
  };
};

}  // namespace wendro::codec

// These lines stay below the Record specializations, since a specialization has to be declared
// before the first use that would instantiate it.
WENDRO_RECORD_CODEC_DEFINE(wendro::record::Status)
WENDRO_RECORD_CODEC_DEFINE(wendro::record::PlanTask)
WENDRO_RECORD_CODEC_DEFINE(wendro::record::PlanState)
WENDRO_RECORD_CODEC_DEFINE(wendro::record::ToolInfo)
WENDRO_RECORD_CODEC_DEFINE(wendro::record::ProgramInfo)
