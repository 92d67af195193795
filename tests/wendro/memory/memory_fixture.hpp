#pragma once
// A data folder of its own for each test, and the memory context of a caller.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/harness.hpp"
#include "wendro/memory/notes.hpp"

namespace wendro::memory::testing {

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
