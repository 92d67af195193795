/*
 * Adds up model usage, sets and serializes outcome counts, and maps the accounting structs to
 * saved records. Each Record table pairs a key with a member, and SupervisorAccounting reaches
 * MechanicUsage through its kinds and seams maps and TurnTime through turn_time. Cost has a
 * hand-written reader because null needs its own branch. Renaming a key string changes the saved
 * form, not just the code.
 */
#include "wendro/record/accounting.hpp"

#include <limits>

#include <nlohmann/json.hpp>

namespace wendro::record {

// Adds only the shared figures. On a MechanicUsage, which inherits this operator, calls, outcome
// and both wall times stay as they were, so code that sums whole usages has to add those itself. A
// not-a-number cost on either side makes the summed cost not-a-number, while the token counts
// still add up.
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
  // An optional holding 0 differs from an empty one, so this result is not equal to a
  // default-constructed SupervisorAccounting.
  accounting.background_wall_time_ms = 0;
  return accounting;
}

void set_outcome_count(OutcomeCounts& counts, MechanicOutcome outcome, std::uint64_t count) {
  // A count of 0 is stored as an entry too, so it shows up in the serialized object, unlike an
  // outcome that was never set.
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
    // Not-a-number never equals itself, so a usage read with a null cost compares unequal even to
    // its own copy.
    out.value = std::numeric_limits<double>::quiet_NaN();
    return src.read_null();
  }
  return Codec<double>::read(src, out.value);
}

}  // namespace wendro::codec

WENDRO_RECORD_CODEC_DEFINE(wendro::record::MechanicUsage)
WENDRO_RECORD_CODEC_DEFINE(wendro::record::SupervisorAccounting)
