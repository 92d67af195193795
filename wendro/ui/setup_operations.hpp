#pragma once
// The setup operations of one `ui` process: updates started from the setup
// page, which the page then polls. Kept in memory only.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "wendro/core/result.hpp"
#include "wendro/update/update.hpp"

namespace wendro::ui {

using OperationId = std::array<std::uint8_t, 16>;

struct SetupOperation {
  enum class State { running, done, failed };
  OperationId id{};
  update::OperationKind kind = update::OperationKind::update;
  State state = State::running;
  std::string message;      // done and failed
  std::string result_json;  // done: {"new","old","outcome"}
  std::chrono::system_clock::time_point finished_at{};  // done and failed
};

// Runs one update for the page; the real one is update::run_page_update.
using PageUpdateRunner =
    std::function<Result<update::UpdateOutcome>(update::OperationKind, const std::filesystem::path&)>;

struct SetupOperations {
  std::mutex mutex;  // the "setup operations lock"
  std::deque<SetupOperation> operations;  // newest first
  std::optional<std::string> installed_version;
  PageUpdateRunner runner = update::run_page_update;
};

}  // namespace wendro::ui
