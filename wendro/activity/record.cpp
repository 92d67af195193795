/*
 * Converts activity records to one-line JSON and back. The field lists in wendro::codec tell the
 * codec how each row type maps to JSON keys, and the functions in wendro::activity put the `kind`
 * tag around them. Writing visits the variant, serialises the row it holds and splices the tag in
 * front. Reading goes over the text twice: once for the tag, then again as the row type whose
 * position in the variant equals the tag's position in kKinds. The order of kKinds and of the
 * variant's alternatives must therefore stay the same.
 */
#include "wendro/activity/record.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

namespace wendro::codec {

using namespace wendro::activity;

// The names are looked up by the enumerator's numeric value, so their order must follow the
// declaration of CheckVerdict.
template <>
struct Enum<CheckVerdict> {
  static constexpr std::array<std::string_view, 4> names{"pass", "gaps", "unsettled", "indeterminate"};
};

template <>
struct Record<EventRecord> {
  static constexpr std::string_view display = "EventRecord";
  static constexpr auto fields = std::tuple{
      required("at", &EventRecord::at),
      optional("client", &EventRecord::client).omit_when_none(),
      optional("client_version", &EventRecord::client_version).omit_when_none(),
      optional("model", &EventRecord::model).omit_when_none(),
      optional("project", &EventRecord::project).omit_when_none(),
      required("session", &EventRecord::session),
      required("event", &EventRecord::event),
      required("ms", &EventRecord::ms),
      defaulted("effects", &EventRecord::effects),
      defaulted("tools", &EventRecord::tools).omit_when_empty(),
      optional("error", &EventRecord::error).omit_when_none(),
      defaulted("unchecked", &EventRecord::unchecked).omit_when_empty(),
      defaulted("partly_checked", &EventRecord::partly_checked).omit_when_empty(),
  };
};

// `failed` is left out when false, while `blocking` is required and so has to be present in every
// line that is read.
template <>
struct Record<CallRecord> {
  static constexpr std::string_view display = "CallRecord";
  static constexpr auto fields = std::tuple{
      required("at", &CallRecord::at),
      optional("session", &CallRecord::session).omit_when_none(),
      required("label", &CallRecord::label),
      required("input_tokens", &CallRecord::input_tokens),
      required("output_tokens", &CallRecord::output_tokens),
      required("reasoning_tokens", &CallRecord::reasoning_tokens),
      required("cost", &CallRecord::cost),
      required("ms", &CallRecord::ms),
      optional("model", &CallRecord::model).omit_when_none(),
      defaulted("failed", &CallRecord::failed).omit_when_empty(),
      optional("failure", &CallRecord::failure).omit_when_none(),
      optional("cause", &CallRecord::cause).omit_when_none(),
      required("blocking", &CallRecord::blocking),
      defaulted("tools", &CallRecord::tools).omit_when_empty(),
  };
  // Folds unknown failure texts into the last kind. The search stops before the last entry, so
  // "not found" is the position of "other" itself: "timeout" is found and kept, "dns" is not and
  // becomes "other". An unset failure stays unset.
  static ReadResult<void> after_read(CallRecord& call) {
    if (call.failure && std::find(kFailureKinds.begin(), kFailureKinds.end() - 1, *call.failure) ==
                            kFailureKinds.end() - 1) {
      call.failure = std::string(kFailureKinds.back());
    }
    // An unknown failure kind is replaced and does not make the read fail.
    return {};
  }
};

// `session` is defaulted here, so an outcome can be read without one; the empty string then stands
// for no session.
template <>
struct Record<OutcomeRecord> {
  static constexpr std::string_view display = "OutcomeRecord";
  static constexpr auto fields = std::tuple{
      required("at", &OutcomeRecord::at),
      defaulted("session", &OutcomeRecord::session),
      required("mechanic", &OutcomeRecord::mechanic),
      required("outcome", &OutcomeRecord::outcome),
      required("count", &OutcomeRecord::count),
  };
};

template <>
struct Record<InjectionRecord> {
  static constexpr std::string_view display = "InjectionRecord";
  static constexpr auto fields = std::tuple{
      required("at", &InjectionRecord::at),
      required("session", &InjectionRecord::session),
      required("project", &InjectionRecord::project),
      defaulted("lessons", &InjectionRecord::lessons),
      defaulted("rules", &InjectionRecord::rules),
  };
};

template <>
struct Record<DenialRecord> {
  static constexpr std::string_view display = "DenialRecord";
  static constexpr auto fields = std::tuple{
      required("at", &DenialRecord::at),
      required("session", &DenialRecord::session),
      required("project", &DenialRecord::project),
      required("rule", &DenialRecord::rule),
      required("tool", &DenialRecord::tool),
      optional("reason", &DenialRecord::reason).omit_when_none(),
  };
};

template <>
struct Record<MissedRecord> {
  static constexpr std::string_view display = "MissedRecord";
  static constexpr auto fields = std::tuple{
      required("at", &MissedRecord::at),
      required("session", &MissedRecord::session),
      required("project", &MissedRecord::project),
      required("lesson", &MissedRecord::lesson),
  };
};

// `verdict` is required because the struct starts at `pass`: a line without a verdict must not
// read as a passed check.
template <>
struct Record<CheckRecord> {
  static constexpr std::string_view display = "CheckRecord";
  static constexpr auto fields = std::tuple{
      required("at", &CheckRecord::at),
      required("session", &CheckRecord::session),
      required("verdict", &CheckRecord::verdict),
      defaulted("findings", &CheckRecord::findings),
  };
};

template <>
struct Record<StoredRecord> {
  static constexpr std::string_view display = "StoredRecord";
  static constexpr auto fields = std::tuple{
      required("at", &StoredRecord::at),
      required("session", &StoredRecord::session),
      required("project", &StoredRecord::project),
      defaulted("lessons", &StoredRecord::lessons),
  };
};

}  // namespace wendro::codec

namespace wendro::activity {

namespace {

// Only the tag of a record: a second `kind` or a tag that is not a string is refused.
struct KindProbe {
  // Optional so that parse_record can report a missing tag with its own message.
  std::optional<std::string> kind;
};

// Position is the link between tag and type, in both directions: "missed" is at 5 and MissedRecord
// is alternative 5. A new kind needs the same place in this array and in the variant.
constexpr std::array<std::string_view, 8> kKinds{"event",  "call",   "outcome", "injection",
                                                 "denial", "missed", "check",   "stored"};

template <std::size_t I = 0>
Result<Record> read_kind(std::size_t index, std::string_view text) {
  // Has to be `if constexpr`: one step past the last alternative, variant_alternative_t would not
  // compile.
  if constexpr (I < std::variant_size_v<Record>) {
    if (index == I) {
      auto row = codec::read_json<std::variant_alternative_t<I, Record>>(text);
      if (!row) return fail(row.error());
      return Record(std::in_place_index<I>, std::move(*row));
    }
    return read_kind<I + 1>(index, text);
  } else {
    // parse_record passes positions found in kKinds, so this is reached only if that array is
    // longer than the variant.
    return fail("unknown record kind");
  }
}

}  // namespace

}  // namespace wendro::activity

namespace wendro::codec {
// This specialisation must stand before parse_record, whose read_json<KindProbe> call needs it.
template <>
struct Record<activity::KindProbe> {
  static constexpr std::string_view display = "Record";
  static constexpr auto fields = std::tuple{optional("kind", &activity::KindProbe::kind)};
};
}  // namespace wendro::codec

namespace wendro::activity {

// The value is used as the index without a range check, so it must be one of the four enumerators.
std::string_view verdict_name(CheckVerdict verdict) {
  return codec::Enum<CheckVerdict>::names[static_cast<std::size_t>(verdict)];
}

std::string_view record_kind(const Record& record) { return kKinds[record.index()]; }

// The lambda spells out its reference return type; without it the visit would yield a copy and the
// function a dangling reference. The result lives as long as the record does.
const std::string& record_at(const Record& record) {
  return std::visit([](const auto& row) -> const std::string& { return row.at; }, record);
}

Result<std::string> record_json(const Record& record) {
  return std::visit(
      [&](const auto& row) -> Result<std::string> {
        std::string body;
        using Row = std::decay_t<decltype(row)>;
        // CallRecord is the one alternative with a `cost`, so the test must be made at compile
        // time for the other rows to build.
        if constexpr (std::is_same_v<Row, CallRecord>) {
          // JSON has no form for infinity or NaN. The row is const, so the cost is set to 0 in a
          // copy.
          if (!std::isfinite(row.cost)) {
            CallRecord copy = row;
            copy.cost = 0;
            if (auto r = codec::write_json(body, copy); !r) return fail(r.error());
          } else if (auto r = codec::write_json(body, row); !r) {
            return fail(r.error());
          }
        } else if (auto r = codec::write_json(body, row); !r) {
          return fail(r.error());
        }
        // `{…}` becomes `{"kind":"…",…}`.
        std::string out = fmt::format("{{\"kind\":\"{}\"", record_kind(record));
        // A body of `{}` has no fields, and a comma after the tag would then make the JSON
        // invalid.
        if (body.size() > 2) out += ',';
        // Appends from position 1, dropping the body's own opening brace: `{"at":"x"}` adds
        // `"at":"x"}` and so also closes the object.
        out.append(body, 1);
        return out;
      },
      record);
}

Result<Record> parse_record(std::string_view text) {
  auto probe = codec::read_json<KindProbe>(text);
  if (!probe) return fail(probe.error());
  if (!probe->kind) return fail("missing field `kind`");
  // The comparison is exact, so "Event" is refused as an unknown kind.
  auto it = std::find(kKinds.begin(), kKinds.end(), *probe->kind);
  if (it == kKinds.end()) return fail(fmt::format("unknown record kind `{}`", *probe->kind));
  return read_kind(static_cast<std::size_t>(it - kKinds.begin()), text);
}


}  // namespace wendro::activity
