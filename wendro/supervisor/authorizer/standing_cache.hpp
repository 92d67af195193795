#pragma once
// The standing-rules cache: finished static rule lists, one file per cache
// key under <cache>/standing-rules, shared by every session and process on the
// machine. One process at a time distils a key (its entry lock); the folder
// lock serializes taking entry locks, replacing entries and pruning to 128.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "wendro/core/result.hpp"
#include "wendro/record/authorization.hpp"

namespace wendro::supervisor::authorizer {

struct InstructionSource;

using StandingRuleList = std::vector<record::StandingRule>;

// The cache folder, created with its parents when missing.
Result<std::filesystem::path> standing_rules_cache_folder();

// The entry text: one compact JSON array of rules, no line break.
std::string write_standing_rules_json(const StandingRuleList& rules);

// None when the file does not exist; the rules when they read and are
// grounded in the static sources; an error otherwise.
Result<std::optional<StandingRuleList>> read_standing_rules_entry(const std::filesystem::path& path,
                                                                   const std::vector<InstructionSource>& static_sources);

// The static rules for the key: the cached entry, or the result of `distill`
// stored for the next asker. Whether the cache could be used shows only in
// the log; the error is distill's.
Result<StandingRuleList> cached_static_rules(const std::string& key,
                                             const std::vector<InstructionSource>& static_sources,
                                             const std::function<Result<StandingRuleList>()>& distill);
// The same in the given folder (created when missing).
Result<StandingRuleList> cached_static_rules_in(const std::filesystem::path& folder, const std::string& key,
                                                const std::vector<InstructionSource>& static_sources,
                                                const std::function<Result<StandingRuleList>()>& distill);

}  // namespace wendro::supervisor::authorizer
