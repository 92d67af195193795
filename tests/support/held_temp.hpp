#pragma once
// Temporary files as a save in progress has them: written, and held the way
// their writer holds them (files::hold_new_temp) while the descriptor lives.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/harness.hpp"
#include "wendro/core/files.hpp"

namespace wendro::testing {

// A file that a test places where a sweep looks, and what the sweep must do.
struct TempFileCase {
  const char* name;
  bool held;     // a save in progress holds it
  bool removed;  // the sweep removes it
};

// Writes `text` to `path`; when `held`, the returned descriptor holds the
// file as a writer in the middle of its save would (else it is empty).
inline files::UniqueFd write_temp_file(const fs::path& path, const std::string& text, bool held) {
  write_text(path, text);
  if (!held) return files::UniqueFd{};
  files::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  auto holds = files::hold_new_temp(fd.get(), path);
  EXPECT_TRUE(holds && *holds) << path;
  return fd;
}

}  // namespace wendro::testing
