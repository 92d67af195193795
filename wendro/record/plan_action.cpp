/*
 * Reads and writes a plan action as one flat JSON object whose "action" name decides which other
 * members count. Reading first collects every possible member as optional, then demands those the
 * action needs and moves them into the result. Writing puts out only the members of the value's
 * kind, so anything else set in it is not saved.
 */
#include "wendro/record/plan_action.hpp"

namespace wendro::codec {

namespace {

// Indexed by the numeric value of Kind when writing and cast back to it when reading, so the order
// must follow that enum.
constexpr std::array<std::string_view, 4> kActions{"start", "revise", "finish", "advance"};

// The members of each action, read from a plain object.
struct PlanActionWire {
  std::string action;
  std::optional<std::string> title;
  std::optional<std::string> reason;
  std::optional<std::string> summary;
  std::optional<std::vector<record::PlanActionTask>> tasks;
};

}  // namespace

template <>
struct Record<PlanActionWire> {
  using T = PlanActionWire;
  static constexpr std::string_view display = "PlanAction";
  static constexpr auto fields = std::tuple{
      required("action", &T::action), optional("title", &T::title), optional("reason", &T::reason),
      optional("summary", &T::summary), optional("tasks", &T::tasks),
  };
};

ReadResult<void> Codec<record::PlanAction>::read(Source& src, record::PlanAction& out) {
  PlanActionWire wire;
  if (auto r = Codec<PlanActionWire>::read(src, wire); !r) return r;
  using Kind = record::PlanAction::Kind;
  // Ends at the table's size when nothing matches. The comparison is exact, so "Start" is an
  // unknown action.
  std::size_t index = 0;
  while (index < kActions.size() && kActions[index] != wire.action) ++index;
  if (index == kActions.size()) return read_fail(ReadError{msg::unknown_variant(wire.action, kActions)});
  // Clears members left from an earlier use. It happens only once the action is known, so an
  // unknown name leaves out untouched, while a missing member found later leaves it with just the
  // kind set.
  out = {};
  out.kind = static_cast<Kind>(index);
  // Tests presence, not content: an empty title or an empty task list passes. It must succeed
  // before the member is dereferenced below.
  auto need = [](const auto& member, std::string_view key) -> ReadResult<void> {
    if (!member) return read_fail(ReadError{msg::missing_field(key)});
    return {};
  };
  // Members the action does not use are dropped without an error: "finish" with a summary and a
  // title keeps only the summary. When two needed members are missing, the first one checked is
  // named.
  switch (out.kind) {
    case Kind::start:
      if (auto r = need(wire.title, "title"); !r) return r;
      if (auto r = need(wire.tasks, "tasks"); !r) return r;
      out.title = std::move(*wire.title);
      out.tasks = std::move(*wire.tasks);
      break;
    case Kind::revise:
      if (auto r = need(wire.reason, "reason"); !r) return r;
      if (auto r = need(wire.tasks, "tasks"); !r) return r;
      out.reason = std::move(*wire.reason);
      out.tasks = std::move(*wire.tasks);
      break;
    case Kind::finish:
    case Kind::advance:
      if (auto r = need(wire.summary, "summary"); !r) return r;
      out.summary = std::move(*wire.summary);
      break;
  }
  return {};
}

void Codec<record::PlanAction>::write(Writer& w, const record::PlanAction& value) {
  using Kind = record::PlanAction::Kind;
  w.raw('{');
  w.key("action");
  w.string(kActions[static_cast<std::size_t>(value.kind)]);
  // Begins with a comma because title or reason has already been written before it.
  auto tasks = [&] {
    w.raw(',');
    w.key("tasks");
    Codec<std::vector<record::PlanActionTask>>::write(w, value.tasks);
  };
  switch (value.kind) {
    case Kind::start:
      w.raw(',');
      w.key("title");
      w.string(value.title);
      tasks();
      break;
    case Kind::revise:
      w.raw(',');
      w.key("reason");
      w.string(value.reason);
      tasks();
      break;
    case Kind::finish:
    case Kind::advance:
      w.raw(',');
      w.key("summary");
      w.string(value.summary);
      break;
  }
  w.raw('}');
}

}  // namespace wendro::codec

namespace wendro::codec {

template <>
struct Record<record::PlanActionTask> {
  using T = record::PlanActionTask;
  static constexpr std::string_view display = "PlanTask";
  // Both members are required in each task, whichever action carries the list.
  static constexpr auto fields = std::tuple{
      required("title", &T::title),
      required("done_when", &T::done_when),
  };
};

}  // namespace wendro::codec

WENDRO_RECORD_CODEC_DEFINE(wendro::record::PlanActionTask)
