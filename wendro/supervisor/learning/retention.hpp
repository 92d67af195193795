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
#include "wendro/record/message.hpp"

namespace wendro::supervisor::learning {

// Never fails: every failure inside becomes a debug line. The result is the
// number of stored references.
std::uint64_t run_retention_maintenance(const config::LoadedConfig& config, std::string_view role,
                                        std::string_view project, std::string_view session_id,
                                        const std::vector<record::Message>& messages,
                                        const std::vector<std::string>& stored_refs);

}  // namespace wendro::supervisor::learning
