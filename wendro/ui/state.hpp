#pragma once
// The one state of a running `ui` server, shared by all its connections.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "wendro/core/result.hpp"
#include "wendro/ui/setup_operations.hpp"

namespace wendro::config {
struct LoadedConfig;
}

namespace wendro::ui {

// The outcome of the last finished rule scan.
struct ScanOutcome {
  enum class Kind { none, new_rules, failed };
  Kind kind = Kind::none;
  std::uint64_t count = 0;  // new_rules
  std::string error;        // failed
};

struct FinishedScan {
  std::string at;  // RFC 3339 UTC
  ScanOutcome outcome;
};

struct RuleScanState {
  bool running = false;
  std::optional<FinishedScan> finished;
};

// Runs one rule synthesis for a configuration and gives the ids of the
// records it generated. Called on a thread of its own.
using RuleGenerator = std::function<Result<std::vector<std::string>>(const config::LoadedConfig&)>;

struct UiServerState : std::enable_shared_from_this<UiServerState> {
  // Never changed after start; read without a lock.
  std::string key;
  std::array<std::string, 2> hosts;    // "127.0.0.1:<port>", "localhost:<port>"
  std::array<std::string, 2> origins;  // "http://" and each of the hosts
  std::filesystem::path program;
  std::filesystem::path env_file;
  RuleGenerator rule_generator;

  // The rule scan, behind the "rule scan state lock".
  std::mutex scan_mutex;
  RuleScanState scan;

  // Session record file path to the project found in it (or none), filled
  // lazily and never refreshed while the process runs.
  std::mutex project_cache_mutex;
  std::map<std::string, std::optional<std::string>> session_project_cache;

  // Updates started from the setup page.
  std::shared_ptr<SetupOperations> setup = std::make_shared<SetupOperations>();
};

}  // namespace wendro::ui
