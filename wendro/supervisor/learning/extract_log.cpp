#include "wendro/supervisor/learning/extract_log.hpp"

#include "wendro/config/snapshots.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/utf8.hpp"

namespace wendro::supervisor::learning {

namespace {
thread_local const config::LoadedConfig* t_extraction_config = nullptr;

bool extraction_info_enabled() {
  if (t_extraction_config) return t_extraction_config->log_level != config::LogLevel::none;
  return config::info_logging_enabled();
}
}  // namespace

ExtractionLogScope::ExtractionLogScope(const config::LoadedConfig& config) : previous_(t_extraction_config) {
  t_extraction_config = &config;
}
ExtractionLogScope::~ExtractionLogScope() { t_extraction_config = previous_; }

bool extraction_debug_enabled() {
  if (t_extraction_config) return t_extraction_config->log_level == config::LogLevel::debug;
  return config::debug_log_enabled();
}

void extraction_debug(std::string_view line) {
  if (extraction_debug_enabled()) log::write(log::Level::debug, utf8::replace_controls(line));
}

void extraction_info(std::string_view line) {
  if (extraction_info_enabled()) log::write(log::Level::info, utf8::replace_controls(line));
}

}  // namespace wendro::supervisor::learning
