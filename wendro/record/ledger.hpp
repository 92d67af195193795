#pragma once
// The completion gate's evidence ledger as the session record holds it (twice:
// in the session block and in the turn block).
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wendro/codec/codec.hpp"

namespace wendro::record {

// A completion condition's number and one case of it; also a call's sequence
// number and a kept output text.
using NumberedText = std::pair<std::uint64_t, std::string>;
// Start and end of a stretch of running tool calls, whole seconds.
using Interval = std::pair<std::uint64_t, std::uint64_t>;
// Key to unsigned value, sorted by key bytes (tree snapshots, running calls).
using StampMap = std::map<std::string, std::uint64_t>;

struct ReadbackArguments {
  std::string text;
  bool complete = false;
  bool operator==(const ReadbackArguments&) const = default;
};

struct LedgerEntry {
  std::uint64_t last_sequence = 0;
  std::optional<std::uint64_t> script_parent;
  std::string tool;
  std::string args;
  std::optional<ReadbackArguments> readback_args;
  bool mutation = false;
  bool error = false;
  std::uint64_t bytes = 0;
  std::uint64_t repeats = 0;
  // Whether the call carried a command: set when the call is recorded, kept
  // in memory only (none for an entry read from a saved record).
  std::optional<bool> has_command;
  bool operator==(const LedgerEntry&) const = default;
};

struct CommandOutput {
  std::string command;
  std::string output_tail;
  std::optional<std::uint64_t> sequence;
  bool operator==(const CommandOutput&) const = default;
};

struct HistoricalEvidence {
  std::string request;
  std::string actions;
  std::deque<LedgerEntry> entries;
  std::vector<NumberedText> grounds;
  bool operator==(const HistoricalEvidence&) const = default;
};

// A count of notes sent. Older records kept a yes-or-no flag in its place,
// which still reads (true as 1, false as 0); it is always written as a count.
struct SavedNotes {
  std::uint64_t count = 0;
  SavedNotes() = default;
  SavedNotes(std::uint64_t value) : count(value) {}  // NOLINT: stands for the count
  operator std::uint64_t() const { return count; }   // NOLINT
};

struct EvidenceLedger {
  SavedNotes unsettled_notes_sent;
  std::optional<std::vector<NumberedText>> pinned_cases;
  std::vector<NumberedText> last_noted_cases;
  std::deque<LedgerEntry> entries;
  std::uint64_t dropped = 0;
  std::uint64_t next_sequence = 0;
  std::uint64_t collapse_checkpoint = 0;
  std::vector<std::string> mutated_paths;
  std::optional<StampMap> tree_at_task_start;
  std::optional<StampMap> tree_at_earlier_task_start;
  std::optional<StampMap> tree_at_turn_start;
  std::vector<Interval> calls_ran;
  std::vector<Interval> earlier_calls_ran;
  StampMap calls_running;
  bool works_outside_calls = false;
  std::deque<CommandOutput> recent_commands;
  std::vector<NumberedText> grounds;
  std::uint64_t ground_chars = 0;
  std::uint64_t gate_checkpoint = 0;
  std::deque<HistoricalEvidence> history;
  bool operator==(const EvidenceLedger&) const = default;
};

// Hands out the sequence number of the next recorded tool call and advances
// the ledger's counter. The largest unsigned 64-bit value is never handed
// out: once the counter stands there (a saved record may hold it), no number
// is left and the call is refused with none, so two entries never share one.
std::optional<std::uint64_t> take_sequence(EvidenceLedger& ledger);

// The entry's full argument text, or none when it is not known (cut for
// readback, or only the summary kept and that one cut or empty).
std::optional<std::string_view> full_call_arguments(const LedgerEntry& entry);
// Same tool and the same known full arguments, byte for byte.
bool same_recorded_call(const LedgerEntry& a, const LedgerEntry& b);
// Appends a copy of every pair of `source` to `target`.
void extend_grounds(std::vector<NumberedText>& target, const std::vector<NumberedText>& source);

}  // namespace wendro::record

namespace wendro::codec {

template <>
struct Codec<record::SavedNotes> {
  static constexpr std::string_view expecting = "data did not match any variant of untagged enum SavedNotes";
  static ReadResult<void> read(Source& src, record::SavedNotes& out);
  static void write(Writer& w, const record::SavedNotes& value) { w.u64(value.count); }
};

}  // namespace wendro::codec

WENDRO_RECORD_CODEC(wendro::record::EvidenceLedger);
