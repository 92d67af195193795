// The strict read of config.toml into ConfigFile.
#include "wendro/config/config_file.hpp"
#include "wendro/config/internal.hpp"

namespace wendro::config {

Result<ConfigFile> read_config_file(std::string_view) { return fail("not yet"); }

Result<LoadedConfig> validate_config_file(std::string_view text) {
  auto file = read_config_file(text);
  if (!file) return tl::unexpected(file.error());
  return check_config_values(std::move(*file));
}

}  // namespace wendro::config
