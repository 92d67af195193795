#pragma once
// The vocabulary of the supervisor's books: the mechanics that run on behalf
// of a session, the purposes model calls are booked under, the askers of the
// decision model, and the kinds of failed model call.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "wendro/codec/codec.hpp"
#include "wendro/record/accounting.hpp"

namespace wendro::accounting {

using record::DecisionAsker;
using record::MechanicOutcome;
using record::MechanicUsage;
using record::SupervisorAccounting;
// The purpose a model call's usage is booked under: the keys of `kinds`.
using CallPurpose = record::CallKind;

enum class Mechanic : std::uint8_t {
  gate, authorize, condense, recall, resolve, plan, distill, retention, evolution, pellomar, skills,
  capabilities, compression, advise, taps, widening
};
inline constexpr std::size_t kMechanicCount = 16;

enum class FailureKind : std::uint8_t {
  timeout, rate_limit, out_of_credit, auth, provider_error, request_too_large, unreadable_answer, cancelled,
  failure
};

// An asker carried as one byte; 255 is no asker.
inline constexpr std::uint8_t kNoAsker = 255;
inline std::uint8_t asker_byte(DecisionAsker asker) { return static_cast<std::uint8_t>(asker); }

// The mechanic's name, also the label of its model calls.
std::string_view mechanic_purpose_name(Mechanic mechanic);
std::string_view failure_kind_name(FailureKind kind);
std::string_view decision_asker_name(DecisionAsker asker);

// Exact, case-sensitive names of the first eight kinds; every other text
// (also "failure") reads as `failure`. Never fails.
FailureKind read_failure_kind(std::string_view name);

// The kind of a model call that a provider answered with this HTTP status.
FailureKind failure_kind_for_status(std::uint16_t status);

// The mechanic an asker's questions are booked to.
Mechanic asker_mechanic(DecisionAsker asker);

// Where a mechanic's time and outcome counts go in a bank: an entry of
// `kinds` (by purpose) or, for the five mechanics without a purpose of their
// own, the `seams` entry of the asker of the same name.
struct UsageEntry {
  enum class Map : std::uint8_t { kinds, seams };
  Map map = Map::kinds;
  CallPurpose purpose = CallPurpose::gate;      // kinds
  DecisionAsker asker = DecisionAsker::recall;  // seams
};
UsageEntry mechanic_usage_entry(Mechanic mechanic);
// That entry in an accounting record, created empty when missing.
MechanicUsage& mechanic_usage(SupervisorAccounting& accounting, Mechanic mechanic);

// For the per-mechanic usage report: the mechanic whose report a `kinds`
// entry feeds (the entry of the same name; none for `evaluate`, whose usage
// the `seams` entries repeat per asker), and for a `seams` entry the asker's.
std::optional<Mechanic> purpose_mechanic(CallPurpose purpose);
inline Mechanic seam_mechanic(DecisionAsker asker) { return asker_mechanic(asker); }

}  // namespace wendro::accounting

namespace wendro::codec {

template <>
struct Enum<accounting::Mechanic> {
  static constexpr std::array<std::string_view, 16> names{
      "gate",     "authorize", "condense",  "recall", "resolve",      "plan",        "distill", "retention",
      "evolution", "pellomar", "skills", "capabilities", "compression", "advise", "taps",    "widening"};
};

template <>
struct Enum<accounting::FailureKind> {
  static constexpr std::array<std::string_view, 9> names{
      "timeout",           "rate_limit",        "out_of_credit", "auth",   "provider_error",
      "request_too_large", "unreadable_answer", "cancelled",     "failure"};
};

}  // namespace wendro::codec
