#pragma once
// The activity record: one hook event, model call, mechanic outcome,
// injection, denial, missed lesson, completion check or stored lesson, and
// its one-line JSON form `{"kind":"…",…}`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wendro/codec/codec.hpp"
#include "wendro/core/result.hpp"

namespace wendro::activity {

using Texts = std::vector<std::string>;

struct EventRecord {
  std::string at;
  std::optional<std::string> client;
  std::optional<std::string> client_version;
  std::optional<std::string> model;
  std::optional<std::string> project;
  std::string session;
  std::string event;
  std::uint64_t ms = 0;
  Texts effects;
  Texts tools;
  std::optional<std::string> error;
  // Answered without the model's check (the server already had as many
  // requests waiting on models as it allows); written only when true.
  bool unchecked = false;
  // A tool call allowed on a check that saw only part of it; written only
  // when true.
  bool partly_checked = false;
};

struct CallRecord {
  std::string at;
  std::optional<std::string> session;
  std::string label;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t reasoning_tokens = 0;
  double cost = 0;
  std::uint64_t ms = 0;
  std::optional<std::string> model;
  bool failed = false;
  // One of the failure kind names; any unknown text reads as "other".
  std::optional<std::string> failure;
  // A sentence beside the kind on why the call failed (a key that is not
  // set), when that is known.
  std::optional<std::string> cause;
  bool blocking = false;
  Texts tools;
};

struct OutcomeRecord {
  std::string at;
  std::string session;
  std::string mechanic;
  std::string outcome;
  std::uint64_t count = 0;
};

struct InjectionRecord {
  std::string at;
  std::string session;
  std::string project;
  Texts lessons;
  Texts rules;
};

struct DenialRecord {
  std::string at;
  std::string session;
  std::string project;
  std::string rule;
  std::string tool;
  std::optional<std::string> reason;
};

struct MissedRecord {
  std::string at;
  std::string session;
  std::string project;
  std::string lesson;
};

enum class CheckVerdict : std::uint8_t { pass, gaps, unsettled, indeterminate };
std::string_view verdict_name(CheckVerdict verdict);

struct CheckRecord {
  std::string at;
  std::string session;
  CheckVerdict verdict = CheckVerdict::pass;
  Texts findings;
};

struct StoredRecord {
  std::string at;
  std::string session;
  std::string project;
  Texts lessons;
};

using Record = std::variant<EventRecord, CallRecord, OutcomeRecord, InjectionRecord, DenialRecord, MissedRecord,
                            CheckRecord, StoredRecord>;

// The `kind` tag of a record: "event", "call", ...
std::string_view record_kind(const Record& record);
const std::string& record_at(const Record& record);

// The compact one-line JSON text, without a line feed. A cost that JSON
// cannot hold (infinite, not a number) is written as 0.
Result<std::string> record_json(const Record& record);

// Reads exactly one record from one line; white space may surround it.
Result<Record> parse_record(std::string_view text);

// The failure kinds in order; `other` is last.
inline constexpr std::array<std::string_view, 9> kFailureKinds{
    "timeout",           "rate_limit",        "out_of_credit", "auth",  "provider_error",
    "request_too_large", "unreadable_answer", "cancelled",     "other"};

}  // namespace wendro::activity
