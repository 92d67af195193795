#pragma once
// The embedded default configuration (layout version 6).
#include <string_view>

namespace wendro::config {

// The current layout version of config.toml.
inline constexpr unsigned kLayoutVersion = 6;

// The commented default config.toml, UTF-8 with line feeds only.
std::string_view default_config_template();

}  // namespace wendro::config
