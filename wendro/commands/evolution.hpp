#pragma once
// /learning evolution: list, show, approve, reject and roll back the
// generated behaviours of the session's project and role, or start a
// synthesis over the lesson store in the background.
#include <string>
#include <string_view>
#include <vector>

#include "wendro/commands/learning.hpp"
#include "wendro/config/config_file.hpp"

namespace wendro::commands {

Result<LearningOutcome> learning_evolution_command(const std::string& session_id, const config::LoadedConfig& config,
                                                   std::string_view role, std::string_view project,
                                                   const std::vector<std::string>& words);

}  // namespace wendro::commands
