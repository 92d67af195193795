// The data, cache and configuration folders and the sibling agent's folders.
#include <sys/stat.h>

#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "tests/support/harness.hpp"
#include "wendro/config/folders.hpp"
#include "wendro/core/log.hpp"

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
  env.set("WENDRO_CONFIG_PATH", "");  // not skipped: it names no file
  EXPECT_EQ(config_file_path().error().to_string(),
            "WENDRO_CONFIG_PATH is set but empty, so it names no file; set it to an absolute path (one that starts "
            "with \"/\"), or unset it for config.toml in the data folder");
  env.set("WENDRO_CONFIG_PATH", "/etc/x.toml");
  EXPECT_EQ(*config_file_path(), "/etc/x.toml");
  EXPECT_EQ(*config_dir(), root / "home/.local/share/wendro/config");  // still in the data folder
  env.set("WENDRO_CONFIG_PATH", "/etc/\xff.toml");  // not valid UTF-8: counts as unset
  EXPECT_EQ(*config_file_path(), root / "home/.local/share/wendro/config/config.toml");
}

// A value that names no fixed place (relative, or one that nothing would
// expand) is refused with the absolute form to use, when one can be worked
// out; an absolute value passes.
TEST_F(Folders, FolderValuesThatAreRelativeOrStartWithTildeDollarOrBlankAreRefused) {
  const std::string home = (root / "home").string();
  const std::string start = fs::current_path().string();
  const std::string parent = fs::current_path().parent_path().string();
  const std::string relative = " is a relative path, and a client starts wendro in whatever folder it likes: it would "
                               "name a ";
  env.set("WENDRO_TEST_FOLDER", "/srv/data");
  env.set("WENDRO_TEST_RELATIVE", "srv/data");
  const std::string fixed = ", which wendro does not expand (nor does an MCP client): it would name a folder ";
  const std::string any = "an absolute path (one that starts with \"/\")";
  struct Case {
    std::string variable, value, refusal;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"WENDRO_DATA_DIR", "~/w", "WENDRO_DATA_DIR \"~/w\" starts with \"~\"" + fixed +
                                     "\"~\" inside the folder wendro starts in; set it to the absolute path " + home + "/w"},
      {"WENDRO_DATA_DIR", "~", "WENDRO_DATA_DIR \"~\" starts with \"~\"" + fixed +
                                   "\"~\" inside the folder wendro starts in; set it to the absolute path " + home},
      {"WENDRO_DATA_DIR", "~root/w", "WENDRO_DATA_DIR \"~root/w\" starts with \"~\"" + fixed +
                                         "\"~root\" inside the folder wendro starts in; set it to the absolute path /root/w"},
      {"WENDRO_DATA_DIR", "${WENDRO_TEST_FOLDER}/w",
       "WENDRO_DATA_DIR \"${WENDRO_TEST_FOLDER}/w\" starts with \"$\"" + fixed +
           "\"${WENDRO_TEST_FOLDER}\" inside the folder wendro starts in; set it to the absolute path /srv/data/w"},
      {"WENDRO_DATA_DIR", "$WENDRO_TEST_FOLDERx/w",
       "WENDRO_DATA_DIR \"$WENDRO_TEST_FOLDERx/w\" starts with \"$\"" + fixed +
           "\"$WENDRO_TEST_FOLDERx\" inside the folder wendro starts in; set it to " + any +
           ", or leave it empty for the default folder"},
      {"WENDRO_DATA_DIR", "$WENDRO_TEST_RELATIVE",
       "WENDRO_DATA_DIR \"$WENDRO_TEST_RELATIVE\" starts with \"$\"" + fixed +
           "\"$WENDRO_TEST_RELATIVE\" inside the folder wendro starts in; set it to " + any +
           ", or leave it empty for the default folder"},
      {"WENDRO_DATA_DIR", " \t", "WENDRO_DATA_DIR \" \\t\" holds only white space: it would name a folder \" \\t\" "
                                 "inside the folder wendro starts in; set it to " + any +
                                 ", or leave it empty for the default folder"},
      {"WENDRO_CONFIG_PATH", " ", "WENDRO_CONFIG_PATH \" \" holds only white space: it would name a file \" \" inside "
                                  "the folder wendro starts in; set it to " + any +
                                  ", or unset it for config.toml in the data folder"},
      {"WENDRO_CONFIG_PATH", " /etc/w.toml", "WENDRO_CONFIG_PATH \" /etc/w.toml\" starts with white space: it would name "
                                             "a folder \" \" inside the folder wendro starts in; set it to the absolute "
                                             "path /etc/w.toml"},
      {"WENDRO_DATA_DIR", "wendro-data", "WENDRO_DATA_DIR \"wendro-data\"" + relative +
                                             "folder \"wendro-data\" inside the folder wendro starts in; set it to "
                                             "the absolute path " + start + "/wendro-data"},
      {"WENDRO_DATA_DIR", "./rel//~/$x", "WENDRO_DATA_DIR \"./rel//~/$x\"" + relative +
                                             "folder \"rel\" inside the folder wendro starts in; set it to the "
                                             "absolute path " + start + "/rel/~/$x"},
      {"WENDRO_DATA_DIR", "./d", "WENDRO_DATA_DIR \"./d\"" + relative +
                                     "folder \"d\" inside the folder wendro starts in; set it to the absolute path " +
                                     start + "/d"},
      {"WENDRO_DATA_DIR", "data/../data", "WENDRO_DATA_DIR \"data/../data\"" + relative +
                                              "folder \"data\" inside the folder wendro starts in; set it to the "
                                              "absolute path " + start + "/data"},
      {"WENDRO_DATA_DIR", "../d", "WENDRO_DATA_DIR \"../d\"" + relative + "folder \"d\" inside " + parent +
                                      ", above the folder wendro starts in; set it to the absolute path " +
                                      (parent == "/" ? "" : parent) + "/d"},
      {"WENDRO_DATA_DIR", "./..", "WENDRO_DATA_DIR \"./..\" is a relative path, and a client starts wendro in "
                                      "whatever folder it likes: it would name the folder " + parent +
                                      ", above the folder wendro starts in; set it to the absolute path " + parent},
      {"WENDRO_DATA_DIR", "d/..", "WENDRO_DATA_DIR \"d/..\" is a relative path, and a client starts wendro in "
                                      "whatever folder it likes: it would name the folder wendro starts in; set it "
                                      "to the absolute path " + start},
      {"WENDRO_CONFIG_PATH", "./w.toml", "WENDRO_CONFIG_PATH \"./w.toml\"" + relative +
                                             "file \"w.toml\" inside the folder wendro starts in; set it to the "
                                             "absolute path " + start + "/w.toml"},
      {"WENDRO_CONFIG_PATH", "../c/w.toml", "WENDRO_CONFIG_PATH \"../c/w.toml\"" + relative + "folder \"c\" inside " +
                                                parent + ", above the folder wendro starts in; set it to the absolute "
                                                "path " + (parent == "/" ? "" : parent) + "/c/w.toml"},
      {"WENDRO_CONFIG_PATH", "w.toml", "WENDRO_CONFIG_PATH \"w.toml\"" + relative +
                                           "file \"w.toml\" inside the folder wendro starts in; set it to the "
                                           "absolute path " + start + "/w.toml"},
      {"WENDRO_CONFIG_PATH", "", "WENDRO_CONFIG_PATH is set but empty, so it names no file; set it to " + any +
                                     ", or unset it for config.toml in the data folder"},
      {"WENDRO_DATA_DIR", "", ""},
      {"WENDRO_DATA_DIR", "/a/~b", ""},
      {"WENDRO_CONFIG_PATH", "/a/$b.toml", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.value);
    auto refusal = folder_value_refusal(c.variable, c.value);
    EXPECT_EQ(refusal ? refusal->to_string() : "", c.refusal);
  }

  // The look-ups refuse it too, so nothing is made in the current folder.
  env.set("WENDRO_DATA_DIR", "~/w");
  ASSERT_FALSE(data_dir());
  EXPECT_EQ(data_dir().error().to_string(), cases[0].refusal);
  EXPECT_FALSE(config_dir());
  env.set("WENDRO_CONFIG_PATH", "$HOME/w.toml");
  EXPECT_FALSE(config_file_path());
}

TEST_F(Folders, TheAbsolutePathOfferedForARelativeValue) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"rel/data", "/start/rel/data"}, {"./rel//data/.", "/start/rel/data"}, {"../up", "/up"},
      {"data/../data", "/start/data"}, {"../../..", "/"},                   {".", "/start"},
      {"/abs/./x", "/abs/./x"},        {"", ""}};
  for (const auto& [value, absolute] : cases) EXPECT_EQ(absolute_folder_value(value, "/start/"), absolute) << value;
}

// The check at start refuses what the look-ups refuse, and leaves the
// variables as they were.
TEST_F(Folders, TheCheckAtStartRefusesARelativeValue) {
  ASSERT_TRUE(check_folder_variables());
  env.set("WENDRO_DATA_DIR", (root / "data").string());
  env.set("WENDRO_CONFIG_PATH", "conf/w.toml");
  EXPECT_EQ(check_folder_variables().error().to_string(),
            folder_value_refusal("WENDRO_CONFIG_PATH", "conf/w.toml")->to_string());
  EXPECT_FALSE(config_file_path());
  EXPECT_STREQ(std::getenv("WENDRO_CONFIG_PATH"), "conf/w.toml");
  env.set("WENDRO_CONFIG_PATH", "/etc/\xff.toml");  // not valid UTF-8: counts as unset
  EXPECT_TRUE(check_folder_variables());
  env.set("WENDRO_DATA_DIR", "rel/data");
  EXPECT_EQ(check_folder_variables().error().to_string(),
            folder_value_refusal("WENDRO_DATA_DIR", "rel/data")->to_string());
  EXPECT_FALSE(data_dir());
  EXPECT_FALSE(fs::exists(fs::current_path() / "rel"));
}

// The folders a process found first stay its folders wherever they go: a
// move of the data folder, of a folder above it or of its `config` folder,
// the link that named it pointed elsewhere, the folder of a configuration
// file kept elsewhere moved. Nothing is made at the old path, also once an
// empty folder stands there; a move back is the old path again. A removed
// folder is let go: the path is made anew and held from then on.
TEST_F(Folders, TheFoldersFoundFirstAreKeptWhereverTheyGo) {
  const fs::path top = root / "top";
  const fs::path data = top / "data";
  fs::create_directories(data / "config");
  testing::write_text(root / "settings" / "w.toml", "version = 6\n");

  struct Case {
    std::string name;
    std::function<void()> move;  // done while the folders are held
    fs::path data_now, config_now;
    std::function<void()> back;
  };
  const fs::path link = root / "link";
  const std::vector<Case> cases = {
      {"the data folder renamed", [&] { fs::rename(data, top / "moved"); }, top / "moved", top / "moved/config",
       [&] { fs::rename(top / "moved", data); }},
      {"a folder above it moved", [&] { fs::rename(top, root / "elsewhere"); }, root / "elsewhere/data",
       root / "elsewhere/data/config", [&] { fs::rename(root / "elsewhere", top); }},
      {"the config folder moved alone", [&] { fs::rename(data / "config", root / "config"); }, data, root / "config",
       [&] { fs::rename(root / "config", data / "config"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.set("WENDRO_DATA_DIR", data.string());
    ASSERT_EQ(*data_dir(), data);
    ASSERT_EQ(*config_dir(), data / "config");
    c.move();
    EXPECT_EQ(*data_dir(), c.data_now);
    EXPECT_EQ(*config_dir(), c.config_now);
    EXPECT_EQ(*config_file_path(), c.config_now / "config.toml");
    EXPECT_EQ(*cache_dir(), c.data_now / "cache");
    EXPECT_EQ(current_place(data / "activity.jsonl"), c.data_now / "activity.jsonl");
    EXPECT_EQ(current_place(data / "config" / ".env"), c.config_now / ".env");
    EXPECT_EQ(current_place(root / "other.txt"), root / "other.txt");
    if (c.data_now != data) {
      EXPECT_FALSE(fs::exists(data));
      fs::create_directories(data);  // an empty folder where it was
      EXPECT_EQ(*cache_dir(), c.data_now / "cache");
      EXPECT_TRUE(fs::is_empty(data));
      fs::remove(data);
    }
    c.back();
    EXPECT_EQ(*data_dir(), data);
    EXPECT_EQ(*config_dir(), data / "config");
    fs::remove_all(data / "cache");
  }

  // The link that names the data folder pointed at another folder: the
  // process keeps to the one it opened, and makes nothing in the other.
  fs::create_directory_symlink(data, link);
  env.set("WENDRO_DATA_DIR", link.string());
  ASSERT_EQ(*data_dir(), link);
  fs::create_directories(root / "other");
  fs::remove(link);
  fs::create_directory_symlink(root / "other", link);
  EXPECT_EQ(*cache_dir(), data / "cache");
  EXPECT_EQ(*config_dir(), data / "config");
  EXPECT_TRUE(fs::is_empty(root / "other"));

  // A removed data folder is made again at its path, and held from then on.
  env.set("WENDRO_DATA_DIR", data.string());
  ASSERT_EQ(*data_dir(), data);
  fs::remove_all(data);
  EXPECT_EQ(*data_dir(), data);
  EXPECT_TRUE(fs::is_directory(data));
  fs::rename(data, top / "again");
  EXPECT_EQ(*data_dir(), top / "again");

  // A configuration file kept elsewhere: its folder is held too.
  env.set("WENDRO_CONFIG_PATH", (root / "settings" / "w.toml").string());
  ASSERT_EQ(*config_file_path(), root / "settings" / "w.toml");
  fs::rename(root / "settings", root / "settings-moved");
  EXPECT_EQ(*config_file_path(), root / "settings-moved" / "w.toml");
  EXPECT_FALSE(fs::exists(root / "settings"));
}

// A held folder that is removed (what a move to another file system
// leaves: a copy elsewhere, nothing at the path) is said once, at the
// default level, and let go: what comes next is made at its path and held.
// The data folder's removal is said once, also when its `config` folder is
// the first to be looked at; a `config` folder removed alone, and the
// folder of WENDRO_CONFIG_PATH, are said for what they are.
TEST_F(Folders, ARemovedFolderIsSaidOnceAndMadeAnewAtItsPath) {
  const log::Level level = log::level();
  log::set_level(log::Level::info);
  const fs::path data = root / "data";
  const fs::path settings = root / "settings";
  fs::create_directories(data / "config");
  fs::create_directories(settings);
  env.set("WENDRO_DATA_DIR", data.string());
  auto removed = [](const std::string& what, const fs::path& path, const std::string& then) {
    return what + " " + path.string() +
           " was removed while this process ran (a move to another file system copies a folder, then removes it): " +
           then + "\n";
  };
  const std::string goes_on =
      "this process goes on with the settings it read, and takes its configuration from that path from now on";
  struct Case {
    std::string name;
    fs::path removed;
    std::function<void()> look;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"the data folder", data,
       [&] {
         EXPECT_EQ(current_place(data / "config" / ".env"), data / "config" / ".env");
         EXPECT_EQ(*data_dir(), data);
         EXPECT_EQ(*config_dir(), data / "config");
       },
       removed("wendro's data folder", data,
               "what this process writes from now on goes into a new folder made at that path, and what the folder "
               "held before is only where it was copied to")},
      {"its config folder alone", data / "config",
       [&] {
         EXPECT_EQ(*config_dir(), data / "config");
         EXPECT_EQ(*data_dir(), data);
       },
       removed("wendro's configuration folder", data / "config", goes_on)},
      {"the folder of WENDRO_CONFIG_PATH", settings,
       [&] {
         EXPECT_EQ(*config_file_path(), settings / "w.toml");
       },
       removed("The folder of WENDRO_CONFIG_PATH", settings, goes_on)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(data / "config");
    fs::create_directories(settings);
    env.set("WENDRO_CONFIG_PATH", (settings / "w.toml").string());
    ASSERT_EQ(*config_file_path(), settings / "w.toml");
    env.set("WENDRO_CONFIG_PATH", std::nullopt);
    ASSERT_EQ(*config_file_path(), data / "config" / "config.toml");
    if (c.name == "the folder of WENDRO_CONFIG_PATH") env.set("WENDRO_CONFIG_PATH", (settings / "w.toml").string());
    ::testing::internal::CaptureStderr();
    fs::remove_all(c.removed);
    c.look();
    c.look();  // finds what the first look made, or nothing new to say
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.said);
    env.set("WENDRO_CONFIG_PATH", std::nullopt);
  }
  EXPECT_TRUE(fs::is_directory(data));
  log::set_level(level);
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
