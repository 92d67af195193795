/*
 * Keeps the ledger's call numbering and call comparison, then describes how the ledger and its
 * parts are laid out in JSON. Numbers come from the counter stored in the ledger itself, so
 * numbering carries on after a reload. Calls are compared through their full argument text, and an
 * unknown text matches nothing. Most types need only a field table, while CommandOutput and
 * SavedNotes have hand-written code because one is saved as an array and the other accepts two
 * kinds of value.
 */
#include "wendro/record/ledger.hpp"

#include <limits>

namespace wendro::record {

std::optional<std::uint64_t> take_sequence(EvidenceLedger& ledger) {
  // The test has to come before the increment: at the maximum, the increment would wrap the
  // counter to 0 and numbers already in use would be given out again. A refused call leaves the
  // counter as it is, so later calls are refused too.
  if (ledger.next_sequence == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  // Returns the value from before the step: a new ledger gives 0, then 1, and next_sequence is
  // left at 2.
  return ledger.next_sequence++;
}

// The view points into the entry's own strings, so it must not outlive the entry or a change to
// its text.
std::optional<std::string_view> full_call_arguments(const LedgerEntry& entry) {
  // When a readback is present it decides alone. An incomplete one gives none even if args looks
  // whole, and a complete one counts as known even when its text is empty.
  if (entry.readback_args) {
    if (entry.readback_args->complete) return std::string_view(entry.readback_args->text);
    return std::nullopt;
  }
  // The UTF-8 bytes of the single ellipsis character, which marks a cut summary. "ls src" is
  // returned as it stands and "ls sr…" gives none, while three plain dots at the end do not count
  // as a cut.
  constexpr std::string_view kEllipsis = "\xe2\x80\xa6";
  const std::string_view args = entry.args;
  if (args.empty() || args.ends_with(kEllipsis)) return std::nullopt;
  return args;
}

// Not an equality in the usual sense: an entry whose arguments are unknown does not match even
// itself. Two calls both cut to "cat a…" may have differed in the part that was lost.
bool same_recorded_call(const LedgerEntry& a, const LedgerEntry& b) {
  if (a.tool != b.tool) return false;
  const auto left = full_call_arguments(a);
  const auto right = full_call_arguments(b);
  return left && right && *left == *right;
}

// Order and duplicates are kept. The two vectors must be different objects, because a vector's
// insert may not take its range from the vector it is growing.
void extend_grounds(std::vector<NumberedText>& target, const std::vector<NumberedText>& source) {
  target.insert(target.end(), source.begin(), source.end());
}

}  // namespace wendro::record

namespace wendro::codec {

using namespace wendro::record;

template <>
struct Record<ReadbackArguments> {
  static constexpr std::string_view display = "ReadbackArguments";
  static constexpr auto fields = std::tuple{
      required("text", &ReadbackArguments::text),
      required("complete", &ReadbackArguments::complete),
  };
};

template <>
struct Record<LedgerEntry> {
  static constexpr std::string_view display = "LedgerEntry";
  static LedgerEntry default_instance() { return {}; }
  // has_command has no row here, so it is lost on a save. As the entry's operator== compares that
  // member too, an entry that has it set differs from its own reloaded copy.
  static constexpr auto fields = std::tuple{
      defaulted("last_sequence", &LedgerEntry::last_sequence),
      defaulted("script_parent", &LedgerEntry::script_parent).omit_when_none(),
      defaulted("tool", &LedgerEntry::tool),
      defaulted("args", &LedgerEntry::args),
      defaulted("readback_args", &LedgerEntry::readback_args).omit_when_none(),
      defaulted("mutation", &LedgerEntry::mutation),
      defaulted("error", &LedgerEntry::error),
      defaulted("bytes", &LedgerEntry::bytes),
      defaulted("repeats", &LedgerEntry::repeats),
  };
};

// A command and the tail of its output: saved as an array only.
template <>
struct Record<CommandOutput> {
  static constexpr std::string_view expecting = "tuple struct CommandOutput";
  // The names are positions in the array. This order must stay the same as the order in which the
  // codec's write puts the values out.
  static constexpr auto fields = std::tuple{
      required("0", &CommandOutput::command),
      required("1", &CommandOutput::output_tail),
      defaulted("2", &CommandOutput::sequence),
  };
};

template <>
struct Codec<CommandOutput> {
  static constexpr std::string_view expecting = Record<CommandOutput>::expecting;
  static ReadResult<void> read(Source& src, CommandOutput& out) {
    auto kind = src.peek();
    if (!kind) return read_fail(std::move(kind.error()));
    // Turns away everything but an array before the table is used, so an object with the keys "0"
    // and "1" is refused as a wrong type.
    if (*kind != Kind::Array) return read_fail(src.invalid_type(expecting));
    return read_record(src, out);
  }
  // The third place is written whether or not there is a sequence. Command "ls" with tail "a" and
  // sequence 7 becomes ["ls","a",7].
  static void write(Writer& w, const CommandOutput& value) {
    w.raw('[');
    w.string(value.command);
    w.raw(',');
    w.string(value.output_tail);
    w.raw(',');
    Codec<std::optional<std::uint64_t>>::write(w, value.sequence);
    w.raw(']');
  }
};

template <>
struct Record<HistoricalEvidence> {
  static constexpr std::string_view display = "HistoricalEvidence";
  static constexpr auto fields = std::tuple{
      required("request", &HistoricalEvidence::request),
      required("actions", &HistoricalEvidence::actions),
      defaulted("entries", &HistoricalEvidence::entries),
      required("grounds", &HistoricalEvidence::grounds),
  };
};

template <>
struct Record<EvidenceLedger> {
  static constexpr std::string_view display = "EvidenceLedger";
  static EvidenceLedger default_instance() { return {}; }
  // Keys of older records, read into the field of the key they stand for.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 2> aliases{{
      {"unsettled_advisory_sent", "unsettled_notes_sent"},
      {"last_unchecked_cases", "pinned_cases"},
  }};
  // unsettled_notes_sent is read by the SavedNotes codec, which is what lets the older key with a
  // flag work: "unsettled_advisory_sent": true ends up as a count of 1.
  static constexpr auto fields = std::tuple{
      defaulted("unsettled_notes_sent", &EvidenceLedger::unsettled_notes_sent),
      defaulted("pinned_cases", &EvidenceLedger::pinned_cases).omit_when_none(),
      defaulted("last_noted_cases", &EvidenceLedger::last_noted_cases),
      defaulted("entries", &EvidenceLedger::entries),
      defaulted("dropped", &EvidenceLedger::dropped),
      defaulted("next_sequence", &EvidenceLedger::next_sequence),
      defaulted("collapse_checkpoint", &EvidenceLedger::collapse_checkpoint),
      defaulted("mutated_paths", &EvidenceLedger::mutated_paths),
      defaulted("tree_at_task_start", &EvidenceLedger::tree_at_task_start),
      defaulted("tree_at_earlier_task_start", &EvidenceLedger::tree_at_earlier_task_start),
      defaulted("tree_at_turn_start", &EvidenceLedger::tree_at_turn_start),
      defaulted("calls_ran", &EvidenceLedger::calls_ran),
      defaulted("earlier_calls_ran", &EvidenceLedger::earlier_calls_ran),
      defaulted("calls_running", &EvidenceLedger::calls_running),
      defaulted("works_outside_calls", &EvidenceLedger::works_outside_calls),
      defaulted("recent_commands", &EvidenceLedger::recent_commands),
      defaulted("grounds", &EvidenceLedger::grounds),
      defaulted("ground_chars", &EvidenceLedger::ground_chars),
      defaulted("gate_checkpoint", &EvidenceLedger::gate_checkpoint),
      defaulted("history", &EvidenceLedger::history),
  };
};

// A count, or the flag of older records; nothing else.
ReadResult<void> Codec<SavedNotes>::read(Source& src, SavedNotes& out) {
  auto kind = src.peek();
  if (!kind) return read_fail(std::move(kind.error()));
  if (*kind == Kind::Number) {
    auto number = src.read_number();
    if (!number) return read_fail(std::move(number.error()));
    // A number of another type, such as a negative one, has been consumed by now and falls through
    // to the mismatch error at the end, with out unchanged.
    if (number->type == Number::Type::Unsigned) {
      out.count = number->u;
      return {};
    }
  } else if (*kind == Kind::Bool) {
    auto flag = src.read_bool();
    if (!flag) return read_fail(std::move(flag.error()));
    out.count = *flag ? 1 : 0;
    // Other kinds are skipped first, so malformed JSON inside them is reported as such and not as
    // a mismatch.
    return {};
  } else if (auto skipped = src.skip_value(); !skipped) {
    return skipped;
  }
  return read_fail(std::string(expecting));
}

}  // namespace wendro::codec

WENDRO_RECORD_CODEC_DEFINE(wendro::record::EvidenceLedger)
