// The data, cache and configuration folders and the sibling agent's folders.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/harness.hpp"
#include "wendro/config/folders.hpp"

namespace wendro::config {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// A private home and XDG data folder, with the wendro variables unset.
struct Folders : ::testing::Test {
  TempDir root;
  ScopedEnv env{{"HOME", (root / "home").string()},
                {"XDG_DATA_HOME", std::nullopt},
                {"WENDRO_DATA_DIR", std::nullopt},
                {"WENDRO_CONFIG_PATH", std::nullopt},
                {"SENTREL_DATA_DIR", std::nullopt}};
};

TEST_F(Folders, DataFolderVariableElseLocalApplicationData) {
  EXPECT_EQ(*data_dir_path(), root / "home/.local/share/wendro");
  env.set("WENDRO_DATA_DIR", "");  // empty counts as unset
  EXPECT_EQ(*data_dir_path(), root / "home/.local/share/wendro");
  env.set("XDG_DATA_HOME", "relative/share");  // only an absolute XDG_DATA_HOME counts
  EXPECT_EQ(*data_dir_path(), root / "home/.local/share/wendro");
  env.set("XDG_DATA_HOME", (root / "xdg").string());
  EXPECT_EQ(*data_dir_path(), root / "xdg/wendro");
  EXPECT_EQ(*local_app_folder("SENTREL_DATA_DIR", "sentrel"), root / "xdg/sentrel");
  env.set("WENDRO_DATA_DIR", "some/relative/dir");  // taken as given
  EXPECT_EQ(*data_dir_path(), "some/relative/dir");
  EXPECT_FALSE(fs::exists(root / "xdg"));
}

TEST_F(Folders, OnlyDataAndCacheCreateFolders) {
  fs::path data = root / "a/b/data";
  env.set("WENDRO_DATA_DIR", data.string());
  EXPECT_EQ(*config_dir(), data / "config");
  EXPECT_EQ(*config_file_path(), data / "config/config.toml");
  EXPECT_FALSE(fs::exists(root / "a"));

  EXPECT_EQ(*cache_dir(), data / "cache");
  EXPECT_TRUE(fs::is_directory(data / "cache"));
  EXPECT_FALSE(fs::exists(data / "config"));
  struct stat st{};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << "the data folder is private";
  EXPECT_EQ(*data_dir(), data);  // a second call finds it
}

TEST_F(Folders, AFileAtTheDataPathCountsAsPresent) {
  fs::path data = root / "data";
  testing::write_text(data, "not a folder");
  env.set("WENDRO_DATA_DIR", data.string());
  EXPECT_EQ(*data_dir(), data);
  EXPECT_TRUE(fs::is_regular_file(data));
  auto cache = cache_dir();
  ASSERT_FALSE(cache);
  EXPECT_EQ(cache.error().chain().size(), 1u);  // the system's error, with nothing added
  EXPECT_NE(cache.error().to_string().find("(os error "), std::string::npos);

  env.set("WENDRO_DATA_DIR", (data / "below").string());
  auto below = data_dir();
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().outermost(), "Failed to create wendro data directory: " + (data / "below").string());
  EXPECT_NE(below.error().root().find("(os error "), std::string::npos);
}

TEST_F(Folders, ConfigurationPathVariable) {
  env.set("WENDRO_CONFIG_PATH", "");  // not skipped: the empty path
  EXPECT_EQ(*config_file_path(), fs::path());
  env.set("WENDRO_CONFIG_PATH", "/etc/x.toml");
  EXPECT_EQ(*config_file_path(), "/etc/x.toml");
  EXPECT_EQ(*config_dir(), root / "home/.local/share/wendro/config");  // still in the data folder
  env.set("WENDRO_CONFIG_PATH", "/etc/\xff.toml");  // not valid UTF-8: counts as unset
  EXPECT_EQ(*config_file_path(), root / "home/.local/share/wendro/config/config.toml");
}

TEST_F(Folders, SiblingFoldersOnlyWhenItsDataFolderExists) {
  env.set("XDG_DATA_HOME", (root / "xdg").string());
  EXPECT_FALSE(sentrel_data_dir());
  EXPECT_FALSE(sentrel_config_dir());

  fs::create_directories(root / "xdg/sentrel");
  EXPECT_EQ(sentrel_data_dir(), root / "xdg/sentrel");
  env.set("SENTREL_DATA_DIR", "");
  EXPECT_EQ(sentrel_config_dir(), root / "xdg/sentrel/config");  // not checked itself

  // A variable naming a missing folder does not fall back to the default one.
  env.set("SENTREL_DATA_DIR", (root / "missing").string());
  EXPECT_FALSE(sentrel_data_dir());
  testing::write_text(root / "file", "x");
  env.set("SENTREL_DATA_DIR", (root / "file").string());
  EXPECT_FALSE(sentrel_data_dir());
  EXPECT_FALSE(sentrel_config_dir());

  fs::create_symlink(root / "xdg/sentrel", root / "link");
  env.set("SENTREL_DATA_DIR", (root / "link").string());
  EXPECT_EQ(sentrel_data_dir(), root / "link");
  EXPECT_FALSE(fs::exists(root / "xdg/sentrel/config"));
}

}  // namespace
}  // namespace wendro::config
