// The project root of a folder and the project's name.
#include <gtest/gtest.h>

#include "tests/support/harness.hpp"
#include "wendro/session/request_queries.hpp"

namespace wendro::session {
namespace {

TEST(ProjectRoot, WalksUpToGitButNeverToTheHomeFolder) {
  testing::TempDir dir;
  auto home = dir / "home";
  std::filesystem::create_directories(home / "repo" / ".git");
  std::filesystem::create_directories(home / "repo" / "src" / "deep");
  std::filesystem::create_directories(home / "tree" / "x");
  testing::write_text(home / "tree" / ".git", "gitdir: elsewhere\n");  // a work tree's `.git` file
  std::filesystem::create_directories(home / "plain" / "y");
  std::filesystem::create_directories(dir / "outside" / "z");
  std::filesystem::create_directories(dir / ".git");  // above the home folder
  testing::ScopedEnv env{{"HOME", home.string()}};

  EXPECT_EQ(find_project_root(home / "repo" / "src" / "deep"), home / "repo");
  EXPECT_EQ(project_name(home / "repo" / "src" / "deep"), "repo");
  EXPECT_EQ(find_project_root(home / "tree" / "x"), home / "tree");
  // Under the home folder a `.git` above it is not looked for.
  EXPECT_EQ(find_project_root(home / "plain" / "y"), home / "plain" / "y");
  EXPECT_EQ(project_name(home / "plain" / "y"), "y");
  // Outside the home folder the walk goes on up.
  EXPECT_EQ(find_project_root(dir / "outside" / "z"), dir.path());

  std::filesystem::create_directories(home / ".git");
  std::filesystem::create_directories(home / "sub");
  EXPECT_EQ(find_project_root(home / "sub"), home / "sub");  // the home folder is never a root
  EXPECT_EQ(project_name(std::filesystem::path("/")), "unknown");
}

}  // namespace
}  // namespace wendro::session
