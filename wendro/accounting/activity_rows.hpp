#pragma once
// The activity rows written from below the activity store: one `Outcome`
// row per counted outcome, one `Call` row per model call, and one `Event` row
// per hook event the server handled. The rows go to the activity store's
// writer once the activity log is set up for the process and the store has
// installed its writer; until then they are dropped.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "wendro/accounting/mechanics.hpp"

namespace wendro::accounting {

struct OutcomeRecord {
  std::chrono::system_clock::time_point at;
  std::string session;  // empty outside any session
  Mechanic mechanic = Mechanic::gate;
  MechanicOutcome outcome = MechanicOutcome::runs;
  std::uint64_t count = 0;
};

struct CallRecord {
  std::chrono::system_clock::time_point at;
  std::optional<std::string> session;
  std::string label;
  std::optional<std::string> model;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t reasoning_tokens = 0;
  double cost = 0;
  std::uint64_t ms = 0;
  bool failed = false;
  std::optional<FailureKind> failure;
  std::optional<std::string> cause;  // beside the kind: why it failed, when that is known
  bool blocking = false;
  std::vector<std::string> tools;
};

struct EventRecord {
  std::chrono::system_clock::time_point at;
  std::string session;
  std::optional<std::string> client;
  std::optional<std::string> client_version;
  std::string event;
  std::optional<std::string> project;
  std::optional<std::string> model;
  std::vector<std::string> tools;
  std::vector<std::string> effects;
  std::optional<std::string> error;
  std::uint64_t ms = 0;
  // Answered without the model's check (the server's waits full, the model
  // silent or failing, the request too large for it).
  bool unchecked = false;
  // A tool call allowed on a check that saw only part of it.
  bool partly_checked = false;
};

using ActivityRow = std::variant<OutcomeRecord, CallRecord, EventRecord>;

// The activity store's writer; it knows its log from when it was set up.
// It takes the row over, so a caller that is done with its row moves it in.
using ActivityRowWriter = void (*)(ActivityRow row);
void set_activity_row_writer(ActivityRowWriter writer);

// Whether the activity log has been set up for the process.
bool activity_log_ready();

// Hands the row to the installed writer when the log is set up; otherwise
// does nothing. Never fails.
void write_activity_row(ActivityRow row);

}  // namespace wendro::accounting
