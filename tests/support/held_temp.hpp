#pragma once
// Temporary files as a save in progress has them: written, and held the way
// their writer holds them (files::hold_new_temp) while the descriptor lives;
// and as a killed writer leaves them, of some age.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/support/harness.hpp"
#include "wendro/core/files.hpp"

namespace wendro::testing {

// Old enough for any sweep, and young enough for none.
inline constexpr std::chrono::seconds kDeadTempAge = std::chrono::hours(3);
inline constexpr std::chrono::seconds kYoungTempAge = std::chrono::seconds(5);

// A file that a test places where a sweep looks, and what the sweep must do.
struct TempFileCase {
  const char* name;
  bool held;     // a save in progress holds it
  bool removed;  // the sweep removes it
  std::chrono::seconds age = kDeadTempAge;  // since it last changed
};

// Writes `text` to `path`, last changed `age` ago; when `held`, the returned
// descriptor holds the file as a writer in the middle of its save would
// (else it is empty).
inline files::UniqueFd write_temp_file(const fs::path& path, const std::string& text, bool held,
                                       std::chrono::seconds age = kDeadTempAge) {
  write_text(path, text);
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
  if (!held) return files::UniqueFd{};
  files::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  auto holds = files::hold_new_temp(fd.get(), path);
  EXPECT_TRUE(holds && *holds) << path;
  return fd;
}

}  // namespace wendro::testing
