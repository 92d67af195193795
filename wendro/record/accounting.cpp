#include "wendro/record/accounting.hpp"

#include <limits>

#include <nlohmann/json.hpp>

namespace wendro::record {

UsageFigures& UsageFigures::operator+=(const UsageFigures& other) {
  input_tokens += other.input_tokens;
  output_tokens += other.output_tokens;
  reasoning_tokens += other.reasoning_tokens;
  cost += other.cost.value;
  api_time_ms += other.api_time_ms;
  return *this;
}

SupervisorAccounting SupervisorAccounting::fresh() {
  SupervisorAccounting accounting;
  accounting.background_wall_time_ms = 0;
  return accounting;
}

void set_outcome_count(OutcomeCounts& counts, MechanicOutcome outcome, std::uint64_t count) {
  counts.insert_or_assign(outcome, count);
}

codec::JsonValue serialize_outcome_counts(const OutcomeCounts& counts) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [outcome, count] : counts) object[std::string(codec::enum_name(outcome))] = count;
  return codec::JsonValue(std::move(object));
}

}  // namespace wendro::record

namespace wendro::codec {

using namespace wendro::record;

namespace {

constexpr std::string_view kFigures = "a map of figures by name";

// A map keyed by the names of an enumeration: a key that is no name is
// skipped with its value, a repeated name keeps its last value, and the map is
// held (and written) in the enumeration's order.
template <typename E, typename V>
ReadResult<void> read_figures(Source& src, std::map<E, V>& out) {
  out.clear();
  return detail::read_map(src, kFigures, [&](Source& s, std::string key) -> ReadResult<void> {
    auto name = enum_from_name<E>(key);
    if (!name) return s.skip_value();
    V value{};
    auto r = Codec<V>::read(s, value);
    if (r) out.insert_or_assign(*name, std::move(value));
    return r;
  });
}

template <typename E, typename V>
void write_figures(Writer& w, const std::map<E, V>& value) {
  w.raw('{');
  bool first = true;
  for (const auto& [name, figure] : value) {
    if (!first) w.raw(',');
    first = false;
    w.key(enum_name(name));
    Codec<V>::write(w, figure);
  }
  w.raw('}');
}

}  // namespace

template <>
struct Codec<OutcomeCounts> {
  static constexpr std::string_view expecting = kFigures;
  static ReadResult<void> read(Source& src, OutcomeCounts& out) { return read_figures(src, out); }
  static void write(Writer& w, const OutcomeCounts& value) { write_figures(w, value); }
};

template <>
struct Codec<std::map<CallKind, MechanicUsage>> {
  static constexpr std::string_view expecting = kFigures;
  static ReadResult<void> read(Source& src, std::map<CallKind, MechanicUsage>& out) { return read_figures(src, out); }
  static void write(Writer& w, const std::map<CallKind, MechanicUsage>& value) { write_figures(w, value); }
};

template <>
struct Codec<std::map<DecisionAsker, MechanicUsage>> {
  static constexpr std::string_view expecting = kFigures;
  static ReadResult<void> read(Source& src, std::map<DecisionAsker, MechanicUsage>& out) {
    return read_figures(src, out);
  }
  static void write(Writer& w, const std::map<DecisionAsker, MechanicUsage>& value) { write_figures(w, value); }
};

template <>
struct Record<MechanicUsage> {
  static constexpr std::string_view display = "Usage";
  static constexpr auto fields = std::tuple{
      defaulted("reported_findings", &MechanicUsage::reported_findings).omit_when_empty(),
      defaulted("outcome", &MechanicUsage::outcome),
      required("calls", &MechanicUsage::calls),
      required("input_tokens", &MechanicUsage::input_tokens),
      required("output_tokens", &MechanicUsage::output_tokens),
      required("reasoning_tokens", &MechanicUsage::reasoning_tokens),
      required("cost", &MechanicUsage::cost),
      required("api_time_ms", &MechanicUsage::api_time_ms),
      required("blocking_wall_time_ms", &MechanicUsage::blocking_wall_time_ms),
      required("background_wall_time_ms", &MechanicUsage::background_wall_time_ms),
  };
};

template <>
struct Record<TurnTime> {
  static constexpr std::string_view display = "TurnTime";
  static constexpr auto fields = std::tuple{
      required("completed", &TurnTime::completed),
      required("total_time_ms", &TurnTime::total_time_ms),
      required("main_api_time_ms", &TurnTime::main_api_time_ms),
      required("blocking_supervisor_time_ms", &TurnTime::blocking_supervisor_time_ms),
  };
};

template <>
struct Record<SupervisorAccounting> {
  static constexpr std::string_view display = "SupervisorAccounting";
  static constexpr auto fields = std::tuple{
      defaulted("background_wall_time_ms", &SupervisorAccounting::background_wall_time_ms),
      defaulted("turn_time", &SupervisorAccounting::turn_time),
      defaulted("background_runs", &SupervisorAccounting::background_runs),
      required("kinds", &SupervisorAccounting::kinds),
      required("seams", &SupervisorAccounting::seams),
      required("blocking_wall_time_ms", &SupervisorAccounting::blocking_wall_time_ms),
  };
};

ReadResult<void> Codec<Cost>::read(Source& src, Cost& out) {
  auto kind = src.peek();
  if (!kind) return read_fail(std::move(kind.error()));
  if (*kind == Kind::Null) {
    out.value = std::numeric_limits<double>::quiet_NaN();
    return src.read_null();
  }
  return Codec<double>::read(src, out.value);
}

ReadResult<void> Codec<MechanicUsage>::read(Source& src, MechanicUsage& out) { return read_record(src, out); }
void Codec<MechanicUsage>::write(Writer& w, const MechanicUsage& value) { write_record(w, value); }

ReadResult<void> Codec<SupervisorAccounting>::read(Source& src, SupervisorAccounting& out) {
  return read_record(src, out);
}
void Codec<SupervisorAccounting>::write(Writer& w, const SupervisorAccounting& value) { write_record(w, value); }

}  // namespace wendro::codec
