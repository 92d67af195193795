#pragma once
// The evolution cycle (at most once a day: retire stale behaviours, then one
// synthesis round over the store) and the store synthesis round the distill
// job runs at once.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "wendro/config/config_file.hpp"
#include "wendro/core/result.hpp"
#include "wendro/supervisor/learning/evolution/record.hpp"

namespace wendro::evolution {

inline constexpr std::chrono::seconds kStaleAfter{7'776'000};   // 90 days
inline constexpr std::chrono::seconds kCycleEvery{86'400};      // 24 hours

// `store-synthesis.stamp` in the evolution folder.
Result<std::filesystem::path> store_synthesis_stamp_path();

// Whether the record is stale at `now`: local, in shadow, trial or active,
// and its `updated` more than 90 days before `now`.
bool is_stale(const EvolutionRecord& record, std::chrono::system_clock::time_point now);

// Runs the cycle: nothing when evolution is off or a round started less
// than 24 hours ago; otherwise writes the stamp, retires the stale records
// (each under the lock, checked again there) and runs a synthesis round.
// Gives the ids of the records the round stored.
Result<std::vector<std::string>> run_evolution_cycle(const std::string& role, const std::string& project,
                                                     const config::LoadedConfig& config, bool trust_global_rules);

// One synthesis round over the store, at once; writes the stamp first.
Result<std::vector<std::string>> run_store_synthesis(const config::LoadedConfig& config, const std::string& role,
                                                     const std::string& project);

// The rule scan's generator: one store synthesis for no session (no role,
// no project), run as detached supervisor work with its own accounting bank
// on the calling thread, with the capabilities and servers that the recorded
// sessions reported and used. Gives the ids of the records it stored.
Result<std::vector<std::string>> distill_rules_detached(const config::LoadedConfig& config);

}  // namespace wendro::evolution
