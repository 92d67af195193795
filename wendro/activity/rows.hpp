#pragma once
// One activity record becomes one timeline row and its day aggregates.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wendro/activity/record.hpp"
#include "wendro/activity/sqlite.hpp"

namespace wendro::activity {

// Writes the record's rows inside the caller's transaction; gives the new
// timeline row's id. On an error the caller rolls back.
Result<std::int64_t> write_record_rows(Connection& conn, const Record& record, const std::string& day);

// The check verdict a gate outcome stands for, if any.
std::optional<CheckVerdict> gate_outcome_verdict(std::string_view mechanic, std::string_view outcome);
bool distill_outcome_is_permanent(std::string_view mechanic, std::string_view outcome);

// The latency histogram bucket of a duration: its six most significant bits.
std::uint64_t latency_bucket(std::uint64_t ms);

// The timeline message of a failed call.
std::string_view failed_call_message(const std::optional<std::string>& failure);

}  // namespace wendro::activity
