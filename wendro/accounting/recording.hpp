#pragma once
// Every model call ends in one of two recordings: a call that answered is
// booked under its purpose, written as a `Call` row, handed to the event's
// collector for the answer's usage block and costed for its session; a call
// that failed is only written as a `Call` row with its failure kind.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wendro/accounting/mechanics.hpp"
#include "wendro/record/session_records.hpp"

namespace wendro::accounting {

// The usage entry of one successful call: 1 call and its figures (tokens,
// cost and API time).
MechanicUsage call_usage_entry(const record::UsageFigures& call);

// `model` none: the caller has no model name (the turn scoring). Returns the
// usage entry it built. The caller flushes the task's detached bank after.
record::Usage record_model_call(CallPurpose purpose, std::string_view label, std::optional<std::string_view> model,
                                const record::UsageFigures& usage);
// `cause`, when given, says beside the kind why the call failed.
void log_model_call(std::string_view label, std::optional<std::string_view> model, std::uint64_t ms,
                    FailureKind kind, std::optional<std::string> cause = std::nullopt);
// A failed decision question, labelled with the asker's mechanic.
void log_asker_model_call(DecisionAsker asker, std::string_view model, std::uint64_t ms, FailureKind kind,
                          std::optional<std::string> cause = std::nullopt);

}  // namespace wendro::accounting
