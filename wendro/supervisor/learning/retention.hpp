#pragma once
// The retention run that follows a lesson extraction: decay of stale weak
// lessons, promotion of recurring user rules, the scope review of global user
// rules, consolidation of the project's and the global lessons, the `stored`
// activity record, and the hand-over to behaviour synthesis.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/config/config_file.hpp"
#include "wendro/core/result.hpp"
#include "wendro/memory/lesson.hpp"
#include "wendro/record/message.hpp"

namespace wendro::supervisor::learning {

// Never fails: every failure inside becomes a debug line. The result is the
// number of stored references.
std::uint64_t run_retention_maintenance(const config::LoadedConfig& config, std::string_view role,
                                        std::string_view project, std::string_view session_id,
                                        const std::vector<record::Message>& messages,
                                        const std::vector<std::string>& stored_refs);

// Replaces a user rule that recurs in three or more projects, one copy of it
// recorded in this session, by one global lesson when the decision model
// confirms that it governs the user's work everywhere. The number promoted.
Result<std::uint64_t> promote_recurring_user_rules(const config::LoadedConfig& config, std::string_view session_id);

// Marks each unreviewed global user rule as portable or not, under one
// process-wide lock. The global lessons, marks applied.
Result<std::vector<memory::Lesson>> review_global_user_rules(const config::LoadedConfig& config);

}  // namespace wendro::supervisor::learning
