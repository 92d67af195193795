#pragma once
// Pieces of the configuration area shared between its own files and tests.
#include "wendro/config/config_file.hpp"

namespace wendro::config {

// The checks between values (model name, inject limits, timeline, similarity,
// teams, decision model) and the build of the LoadedConfig.
Result<LoadedConfig> check_config_values(ConfigFile file);

}  // namespace wendro::config
