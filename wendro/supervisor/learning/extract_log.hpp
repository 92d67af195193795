#pragma once
// The log lines of an extraction run, judged against the run's own
// configuration (the session's snapshot copied when the run started), with
// control characters in model and user text replaced.
#include <string_view>

#include "wendro/config/config_file.hpp"

namespace wendro::supervisor::learning {

// Makes `config` the one the calling thread's extraction lines are judged
// against until the scope ends.
class ExtractionLogScope {
 public:
  explicit ExtractionLogScope(const config::LoadedConfig& config);
  ~ExtractionLogScope();
  ExtractionLogScope(const ExtractionLogScope&) = delete;
  ExtractionLogScope& operator=(const ExtractionLogScope&) = delete;

 private:
  const config::LoadedConfig* previous_;
};

bool extraction_debug_enabled();
void extraction_debug(std::string_view line);
void extraction_info(std::string_view line);

}  // namespace wendro::supervisor::learning
