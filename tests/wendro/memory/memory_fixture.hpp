#pragma once
// A data folder of its own for each test, and the memory context of a caller.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/harness.hpp"
#include "wendro/memory/lesson.hpp"
#include "wendro/memory/notes.hpp"

namespace wendro::memory::testing {

// A lesson of a project and role, created at a fixed time unless told.
inline Lesson project_lesson(std::string content, std::string role = "dev",
                             std::string created = "2025-03-04T10:11:12Z") {
  Lesson l = default_lesson();
  l.content = std::move(content);
  l.created = std::move(created);
  l.project = "api";
  l.role = std::move(role);
  return l;
}

class MemoryTest : public ::testing::Test {
 protected:
  wendro::testing::TempDir root;
  wendro::testing::ScopedEnv env{{"WENDRO_DATA_DIR", (root / "data").string()}};

  std::filesystem::path data() const { return root / "data"; }
  MemoryContext context(std::optional<std::string> session = std::nullopt) const {
    return MemoryContext{"developer", "api", root.path(), std::move(session)};
  }
};

}  // namespace wendro::memory::testing
