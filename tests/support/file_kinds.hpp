#pragma once
// What may stand where a file is looked for, and a bounded step to try it
// with: a read or an open that waits on a named pipe fails the test rather
// than holding it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/harness.hpp"

namespace wendro::testing {

// In `dir`, one of each kind of thing that may stand where a file is looked
// for: a regular file "file<ext>" holding `text`, a link to it
// "linked<ext>", a named pipe "pipe<ext>", a link to `device`
// "device<ext>" and a folder "folder<ext>".
inline void place_every_kind(const fs::path& dir, const std::string& ext, const std::string& text,
                             const char* device) {
  write_text(dir / ("file" + ext), text);
  fs::create_symlink(dir / ("file" + ext), dir / ("linked" + ext));
  ASSERT_EQ(::mkfifo((dir / ("pipe" + ext)).c_str(), 0600), 0);
  fs::create_symlink(device, dir / ("device" + ext));
  fs::create_directory(dir / ("folder" + ext));
}

// Runs `step` on a thread of its own and gives its result, or none when it
// has not ended within 2 s: a step that waits fails the test rather than
// holding it.
template <typename Step>
auto within_two_seconds(Step step) -> std::optional<decltype(step())> {
  auto outcome = std::make_shared<std::promise<decltype(step())>>();
  std::thread([outcome, step] { outcome->set_value(step()); }).detach();
  auto future = outcome->get_future();
  if (future.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return std::nullopt;
  return future.get();
}

}  // namespace wendro::testing
