// The project kind: distinct author e-mails of the last 90 days, counted
// once per repository and cached; any failure of git is a personal project.
#include "wendro/handlers/project_kind.hpp"

#include <gtest/gtest.h>

#include "tests/support/harness.hpp"
#include "wendro/handlers/handlers.hpp"

namespace wendro::handlers {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

fs::path new_repository(const fs::path& repo, const std::vector<std::string>& emails) {
  testing::make_git_repository(repo, emails);
  return repo;
}

TEST(ProjectKind, CountsDistinctTrimmedLines) {
  std::set<std::string> lines;
  count_distinct_lines(" a@x \n\n  \na@x\nb@x\r\nA@x\n\u00a0c@x", lines);
  EXPECT_EQ(lines, (std::set<std::string>{"a@x", "b@x", "A@x", "c@x"}));
}

TEST(ProjectKind, TwoCommittersMakeATeamAndTheRootIsCached) {
  TempDir temp;
  const auto solo = new_repository(temp / "solo", {"a@x", "a@x"});
  const auto pair = new_repository(temp / "pair", {"a@x", "b@x"});
  const auto none = new_repository(temp / "none", {});
  fs::create_directories(pair / "sub");
  fs::create_directories(temp / "outside");

  EXPECT_EQ(classify_project_kind(solo.string()), record::ProjectKind::personal());
  EXPECT_EQ(classify_project_kind((pair / "sub").string()), record::ProjectKind::team(2));
  // No history, no repository, no folder: personal, and nothing is cached.
  EXPECT_EQ(classify_project_kind(none.string()), record::ProjectKind::personal());
  EXPECT_EQ(classify_project_kind((temp / "outside").string()), record::ProjectKind::personal());
  EXPECT_EQ(classify_project_kind((temp / "missing").string()), record::ProjectKind::personal());
  EXPECT_EQ(classify_project_kind(""), record::ProjectKind::personal());
  {
    auto cache = lock_project_kind_cache();
    EXPECT_EQ(cache->kinds.count(pair.string()), 1u);
    EXPECT_EQ(cache->kinds.count(none.string()), 0u);
  }

  // The history changes, the cached answer holds for the process.
  testing::git_commit_as(pair, "c@x");
  EXPECT_EQ(classify_project_kind(pair.string()), record::ProjectKind::team(2));
}

TEST(ProjectKind, GitRunsWithoutATerminalAndWithinItsLimit) {
  TempDir temp;
  const fs::path bin = temp / "bin";
  // The fake records its standard input and the prompt switch, then hangs.
  testing::write_text(bin / "git",
                      "#!/bin/sh\nif read line; then echo got-input >> \"$0.log\"; fi\n"
                      "echo \"prompt=$GIT_TERMINAL_PROMPT\" >> \"$0.log\"\nexec sleep 30\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  testing::ScopedEnv env{{"PATH", bin.string() + ":" + std::getenv("PATH")}};
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_git({"rev-parse", "--show-toplevel"}, temp.path()));
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, std::chrono::milliseconds(4500));
  EXPECT_LT(took, std::chrono::seconds(8));
  EXPECT_EQ(testing::read_text(bin / "git.log"), "prompt=0\n");
}

}  // namespace
}  // namespace wendro::handlers
