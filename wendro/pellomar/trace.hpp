#pragma once
// The trace of an agent session as the turn scorer reads it: one event per
// step of the conversation, from the first user turn on, in the order things
// happened. Events travel as compact JSON objects tagged by `kind`.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/core/result.hpp"

#include <nlohmann/json_fwd.hpp>

namespace wendro::pellomar {

enum class TraceKind { user_turn, assistant, thinking, tool_call, tool_result, diff, harness, session_end };
enum class ToolOp { read, edit, write, run, search, git, external, other };
enum class ToolStatus { ok, error, denied, interrupted };

std::string_view kind_name(TraceKind kind);
std::string_view op_name(ToolOp op);
std::string_view status_name(ToolStatus status);

struct Tests {
  std::uint64_t passed = 0;
  std::uint64_t failed = 0;
  std::uint64_t errors = 0;
  bool operator==(const Tests&) const = default;
};

struct Parsed {
  std::optional<Tests> tests;
  std::optional<bool> traceback;
  std::optional<std::string> exception;
  std::optional<bool> script_ok;
  bool operator==(const Parsed&) const = default;
};

// One event; the members a kind does not use stay at their defaults.
// `args` and `detail` hold compact JSON texts ("null" when absent).
struct TraceEvent {
  TraceKind kind = TraceKind::user_turn;
  std::string text;                  // user_turn, assistant, thinking, tool_result
  std::string tool;                  // tool_call
  ToolOp op = ToolOp::other;         // tool_call
  std::optional<std::string> path;   // tool_call (optional), diff (required)
  std::string args = "null";         // tool_call
  ToolStatus status = ToolStatus::ok;  // tool_result
  Parsed parsed;                     // tool_result
  std::uint64_t raw_len = 0;         // tool_result
  std::uint64_t added = 0;           // diff
  std::uint64_t removed = 0;         // diff
  std::vector<std::string> hunks;    // diff
  std::string event;                 // harness
  std::string detail = "null";       // harness
  std::optional<std::string> note;   // harness: its own `text`
  std::string end_kind;              // session_end
  bool operator==(const TraceEvent&) const = default;
};

// The written form: compact JSON, `kind` first, then every field of the kind.
std::string trace_event_json(const TraceEvent& event);
// The events as one JSON array text.
std::string trace_events_json(const std::vector<TraceEvent>& events);

// Reads one event from a parsed JSON value; the error is the reader's message
// ("missing field `kind`", "unknown variant ...").
Result<TraceEvent> read_trace_event(const nlohmann::json& value);

// Parses an event from JSON text (tests and tools).
Result<TraceEvent> parse_trace_event(std::string_view json_text);

// The keys of the events in a text holding one event, or a list of them when
// `list`: a key of an event's record (its kind's, or of a record inside)
// given twice in one object fails with "duplicate field `x`"; other keys may
// repeat. The parsed events keep one value per key, so this reads the text.
Status check_trace_event_keys(std::string_view text, bool list);

// A harness event of `event` whose detail is {"kind": kind, "text": text}.
TraceEvent make_trace_text_event(std::string_view event, std::string_view kind, std::string_view text);

// The sum of the numbers written directly before one of `words` (the first
// that fits, followed by a non-word character or the end). Sums saturate at
// the largest 64-bit value.
std::uint64_t sum_numbers_before_words(std::string_view text, std::initializer_list<std::string_view> words);

// Whether `word` (not empty) stands in `text` at `position` with a word
// boundary at both of its ends, as in a regular expression: the word
// property (a letter or number of any script, or '_') changes there. The
// start and the end of the text count as non-word characters. `position`
// plus the word's length must not pass the end of the text.
bool is_whole_word_at(std::u32string_view word, std::u32string_view text, std::size_t position);

}  // namespace wendro::pellomar
