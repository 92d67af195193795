#pragma once
// The `instance` command: runs this install as a team's server, or replaces
// its admin key.
#include "wendro/config/config_file.hpp"
#include "wendro/core/result.hpp"

namespace wendro::instance {

// Runs until SIGINT or SIGTERM; with `admin_key` only replaces the admin key.
Status run_instance(const config::LoadedConfig& config, bool admin_key);

}  // namespace wendro::instance
