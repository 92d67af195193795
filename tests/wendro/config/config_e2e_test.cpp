// `wendro config` on the real binary: first run, the summary, refusals of
// broken files, upgrades and the carry-over from the sibling agent.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "tests/support/harness.hpp"
#include "wendro/config/template.hpp"

namespace wendro::config {
namespace {

using testing::read_text;
using testing::RunResult;
using testing::Sandbox;
using testing::write_text;
namespace fs = std::filesystem;

// Runs `wendro config` as a separate process in a private sandbox and compares its status, its
// output and the files it leaves. A test usually prepares the config file or the sibling's
// settings first, runs the command, then reads the files back. Several runs of one object share
// the same folders, which is how second runs and races are tested, while a new object is a fresh
// first run. Most expected files are derived from the built-in template by small text
// replacements, so they follow the template when it changes.
struct ConfigRun {
  Sandbox box;
  fs::path path() const { return box.data() / "config" / "config.toml"; }
  // The extra variables are laid over the sandbox's own for this run only, since the options are a
  // local copy.
  RunResult run(std::map<std::string, std::string> extra = {}) const {
    auto options = box.options();
    for (auto& [k, v] : extra) options.env[k] = v;
    return testing::run_wendro({"config"}, options);
  }
};

// Exchanges the first match only. A text that is not found is reported as a failure, because
// otherwise a reworded template would leave a case testing the unchanged file. The check is an
// EXPECT, as an ASSERT cannot be used in a function that returns a value.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(ConfigCommand, FirstRunWritesTheTemplateAndPrintsTheSummary) {
  ConfigRun c;
  auto r = c.run();
  ASSERT_EQ(r.status, 0) << r.err;
  // The file must equal the template byte for byte, comments included.
  EXPECT_EQ(read_text(c.path()), std::string(default_config_template()));
  struct stat st{};
  ASSERT_EQ(::stat(c.path().c_str(), &st), 0);
  // Only the owner may read or write the file; the mask drops the bits for the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(r.out, "config file: " + c.path().string() + "\ndata directory: " + c.box.data().string() +
                       "\nmodel: stavrin:auto\n  STAVRIN_API_KEY: not set\ndecision model: stavrin:auto\n"
                       "  STAVRIN_API_KEY: not set\n");
  EXPECT_EQ(r.err, "");

  // Second run: the same file, keys reported as set, never their value.
  auto again = c.run({{"STAVRIN_API_KEY", "sk-very-secret"}});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("  STAVRIN_API_KEY: set\n"), std::string::npos);
  EXPECT_EQ(again.out.find("sk-very-secret"), std::string::npos);
  EXPECT_EQ(again.err.find("sk-very-secret"), std::string::npos);
  // A second run reads the file and does not write it anew.
  EXPECT_EQ(read_text(c.path()), std::string(default_config_template()));
}

// Started in a project's work tree, `wendro config` refuses a folder
// variable that names no fixed place (relative, or one that nothing would
// expand), makes nothing there, and names the absolute path to use.
TEST(ConfigCommand, DataFoldersAreAbsoluteOrRefused) {
  struct Case {
    std::string variable, value;
    std::string refusal_start;  // empty: accepted
    std::string offered;        // the absolute path the refusal names
  };
  Sandbox box;
  const fs::path project = box.root / "project";
  const std::string home = box.home().string();
  // A value is refused when it starts with `~` or `$`, holds only white space, is empty or is
  // relative. Where an absolute path can be offered, it is the value resolved and tidied:
  // `rel/./data` becomes `rel/data` inside the project, and `../d` becomes `d` in the folder above
  // it. Blank and empty values have nothing to offer.
  const std::vector<Case> cases = {
      {"WENDRO_DATA_DIR", "~/.local/share/wendro", "WENDRO_DATA_DIR \"~/.local/share/wendro\" starts with \"~\"",
       home + "/.local/share/wendro"},
      {"WENDRO_DATA_DIR", "$HOME/data", "WENDRO_DATA_DIR \"$HOME/data\" starts with \"$\"", home + "/data"},
      {"WENDRO_DATA_DIR", "  ", "WENDRO_DATA_DIR \"  \" holds only white space", ""},
      {"WENDRO_CONFIG_PATH", "~/wendro.toml", "WENDRO_CONFIG_PATH \"~/wendro.toml\" starts with \"~\"",
       home + "/wendro.toml"},
      {"WENDRO_DATA_DIR", "wendro-data", "WENDRO_DATA_DIR \"wendro-data\" is a relative path, and a client starts "
                                         "wendro in whatever folder it likes",
       (project / "wendro-data").string()},
      {"WENDRO_DATA_DIR", "rel/./data", "WENDRO_DATA_DIR \"rel/./data\" is a relative path",
       (project / "rel/data").string()},
      {"WENDRO_CONFIG_PATH", "conf/../wendro.toml", "WENDRO_CONFIG_PATH \"conf/../wendro.toml\" is a relative path, "
                                                    "and a client starts wendro in whatever folder it likes: it would "
                                                    "name a file \"wendro.toml\" inside the folder wendro starts in",
       (project / "wendro.toml").string()},
      {"WENDRO_DATA_DIR", "./d", "WENDRO_DATA_DIR \"./d\" is a relative path, and a client starts wendro in whatever "
                                 "folder it likes: it would name a folder \"d\" inside the folder wendro starts in",
       (project / "d").string()},
      {"WENDRO_DATA_DIR", "../d", "WENDRO_DATA_DIR \"../d\" is a relative path, and a client starts wendro in "
                                  "whatever folder it likes: it would name a folder \"d\" inside " + project.parent_path().string() +
                                  ", above the folder wendro starts in",
       (project.parent_path() / "d").string()},
      {"WENDRO_CONFIG_PATH", "", "WENDRO_CONFIG_PATH is set but empty, so it names no file; set it to an absolute "
                                 "path (one that starts with \"/\"), or unset it for config.toml in the data folder",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.value);
    // Every case starts from a project holding only `conf`, so whatever an earlier run left cannot
    // hide or cause a failure.
    fs::remove_all(project);
    fs::create_directories(project / "conf");
    auto options = box.options();
    options.env[c.variable] = c.value;
    // The working folder matters, as relative values are resolved against it in the offered path.
    options.cwd = project;
    auto r = testing::run_wendro({"config"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // A search that may only match at position 0 tests for a prefix; the end of the message is
    // checked separately below.
    EXPECT_EQ(r.err.rfind("wendro: " + c.refusal_start, 0), 0u) << r.err;
    if (!c.offered.empty())
      EXPECT_TRUE(r.err.ends_with("; set it to the absolute path " + c.offered + "\n")) << r.err;
    // Lists the project after the refusal: `conf` alone means that no folder or file was made from
    // the refused value.
    std::vector<std::string> made;
    for (const auto& entry : fs::directory_iterator(project)) made.push_back(entry.path().filename().string());
    EXPECT_EQ(made, std::vector<std::string>{"conf"});
  }
}

// `wendro config` says when the data folder, or its sessions folder, takes
// no file.
TEST(ConfigCommand, SaysWhenTheDataFolderCannotBeWritten) {
  ConfigRun c;
  // Creates the config file first, so the later runs have only the write problem to report.
  ASSERT_EQ(c.run().status, 0);
  // A plain file stands where the sessions folder belongs, which gives the error for a path part
  // that is no folder.
  write_text(c.box.data() / "sessions", "not a folder");
  auto r = c.run();
  // A folder that takes no files is only a warning: the command still succeeds.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "wendro: no session record can be saved in " + (c.box.data() / "sessions").string() +
                       ": Not a directory (os error 20)\n");
  if (::geteuid() == 0) return;  // root writes anyway
  // The blocking file has to go, so that the data folder itself is the cause of the next message.
  fs::remove(c.box.data() / "sessions");
  // Read and search rights stay, so the config file can still be opened; only writing is taken
  // away.
  fs::permissions(c.box.data(), fs::perms::owner_read | fs::perms::owner_exec);
  r = c.run();
  // Given back before the checks, so the folder can be cleaned up whatever they find.
  fs::permissions(c.box.data(), fs::perms::owner_all);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "wendro: nothing can be saved in the data directory " + c.box.data().string() +
                       ": Permission denied (os error 13)\n");
}

TEST(ConfigCommand, ColoursLabelsOnlyWhenAllowed) {
  ConfigRun c;
  // With both set, forcing wins over `NO_COLOR`.
  auto forced = c.run({{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}});
  ASSERT_EQ(forced.status, 0) << forced.err;
  // The escapes enclose the label alone: the colon and the value stay outside.
  EXPECT_NE(forced.out.find("\x1b[36mconfig file\x1b[0m: "), std::string::npos);
  EXPECT_NE(forced.out.find("\n  \x1b[36mSTAVRIN_API_KEY\x1b[0m: not set\n"), std::string::npos);
  EXPECT_NE(forced.out.find("\n\x1b[36mdecision model\x1b[0m: stavrin:auto\n"), std::string::npos);
  // Not a terminal, or NO_COLOR, or CLICOLOR_FORCE=0: no escape at all.
  for (auto env : std::vector<std::map<std::string, std::string>>{
           {}, {{"NO_COLOR", "1"}}, {{"CLICOLOR_FORCE", "0"}, {"TERM", "xterm"}}}) {
    // The first set is empty and shows the default: the output is captured, not a terminal, so it
    // stays plain.
    auto plain = c.run(env);
    EXPECT_EQ(plain.out.find('\x1b'), std::string::npos);
  }
}

TEST(ConfigCommand, EachBrokenKeyGivesOneMessage) {
  const std::string t(default_config_template());
  struct Case {
    std::string text;
    std::string message;  // after "wendro: Invalid configuration in <path>: "
    // False where the message is only part of the line, for example because the parser adds where
    // the error lies.
    bool exact;
  };
  // Each text is the template with one thing broken, except the case with `max_files` and
  // `max_live_tokens` both 0, which shows that only the first problem is told. 4294967296 is one
  // more than the largest u32. Names made of spaces count as empty. For `similarity`, both `nan`
  // and a negative number are refused.
  const Case cases[] = {
      {replace(t, "max_tokens = 8192\n", "max_tokens = 8192\ntemperature = 1\n"),
       "unknown field `temperature`, expected one of `name`, `reasoning_effort`, `max_tokens`, `max_retries`, "
       "`retry_timeout`, `request_timeout_seconds`, `stream_timeout_seconds`, `request_transport`",
       false},
      {replace(t, "max_unsettled_notes = 1\n", ""), "missing field `max_unsettled_notes`", false},
      {replace(t, "reasoning_effort = \"low\"", "reasoning_effort = \"minimal\""),
       "unknown variant `minimal`, expected one of `none`, `low`, `medium`, `high`, `xhigh`, `max`", false},
      {replace(t, "max_tokens = 8192", "max_tokens = 4294967296"),
       "invalid value: integer `4294967296`, expected u32", false},
      {replace(t, "max_depth = 2", "max_depth = 0"), "`max_depth` in the [inject] section must be at least 1", true},
      {replace(replace(t, "max_files = 200", "max_files = 0"), "max_live_tokens = 12000", "max_live_tokens = 0"),
       "`max_files` in the [inject] section must be at least 1", true},
      {replace(t, "timeline_days = 14", "timeline_days = 0"),
       "`timeline_days` in the [activity] section must be at least 1", true},
      {replace(t, "similarity = 0.0", "similarity = nan"),
       "authorizer.similarity must be a finite nonnegative threshold", true},
      {replace(t, "similarity = 0.0", "similarity = -0.5"),
       "authorizer.similarity must be a finite nonnegative threshold", true},
      {t + "\n[[teams]]\nname = \"acme\"\nurl = \"http://10.0.0.5:7870\"\nkey = \"wnk_1\"\nfolders = [\"~/acme\"]\n",
       "team `acme` must use an https:// address: its key would cross the network in clear text", true},
      {replace(t, "[decision]\nmodel = \"stavrin:auto\"", "[decision]\nmodel = \"  \""),
       "a decision model is required: set `model` in the [decision] section, for example \"stavrin:auto\"", true},
      {replace(t, "name = \"stavrin:auto\"", "name = \"   \""), "model.name cannot be empty", true},
      {replace(t, "max_depth = 2", "max_depth = "), "failed to parse user configuration: TOML parse error at line ",
       false},
      {replace(t, "version = 6", "version = 7"),
       "configuration version 7 is newer than this wendro binary supports (6)", true},
  };
  for (const auto& c : cases) {
    // A sandbox for each case, with the file in place before the run, so this is never a first
    // run.
    ConfigRun run;
    write_text(run.path(), c.text);
    auto r = run.run();
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.out, "");
    const std::string prefix = "wendro: Invalid configuration in " + run.path().string() + ": ";
    if (c.exact) {
      EXPECT_EQ(r.err, prefix + c.message + "\n");
    } else {
      // A message that is not compared in full must still have the exact start, contain the
      // expected part and fill one single line.
      EXPECT_EQ(r.err.substr(0, prefix.size()), prefix) << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      // Key and value lines contain ` = `, so its absence shows that no such line was copied into
      // the message, where it could reveal a key.
      EXPECT_EQ(r.err.find(" = "), std::string::npos) << "no line of the file is quoted: " << r.err;
    }
    EXPECT_EQ(read_text(run.path()), c.text) << "a refused file is never changed";
  }
}

// The template as a version 5 file would have it, with the user's comments.
std::string version5() {
  // Besides the version number, this form has a word for `similarity` where the current one has a
  // number. The three comments, one at the top, one after a value and one above a table, show
  // whether the upgrade keeps text in each position.
  std::string t(default_config_template());
  t = replace(t, "version = 6", "version = 5");
  t = replace(t, "similarity = 0.0", "similarity = \"selective\"  # my choice");
  t = replace(t, "[gate]\n", "# I keep the gate on.\n[gate]\n");
  return "# My own configuration, hand-written.\n" + t;
}

TEST(ConfigCommand, UpgradesVersionFiveOnceKeepingComments) {
  ConfigRun c;
  const std::string old = version5();
  write_text(c.path(), old);
  auto r = c.run();
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string upgraded = read_text(c.path());
  // Two values change, the version from 5 to 6 and `selective` to 0.35. All else stays, including
  // the comment behind the changed value.
  std::string expected = replace(replace(old, "version = 5", "version = 6"), "similarity = \"selective\"",
                                 "similarity = 0.35");
  EXPECT_EQ(upgraded, expected);

  std::vector<fs::path> backups;
  for (const auto& entry : fs::directory_iterator(c.path().parent_path()))
    if (entry.path().extension() == ".bak") backups.push_back(entry.path());
  ASSERT_EQ(backups.size(), 1u);
  // The backup's name carries the version it was made from and eight hexadecimal digits.
  EXPECT_TRUE(std::regex_match(backups[0].filename().string(), std::regex(R"(config\.toml\.v5\.[0-9a-f]{8}\.bak)")));
  // The backup holds the old text unchanged, so the upgrade can be undone by hand.
  EXPECT_EQ(read_text(backups[0]), old);
  struct stat st{};
  ::stat(backups[0].c_str(), &st);
  // Neither group nor others get any right on the backup, which may hold the same keys as the
  // config file.
  EXPECT_EQ(st.st_mode & 0077, 0u);
  EXPECT_EQ(r.err, "Wendro upgraded " + c.path().string() + " from configuration version 5 to 6. The file as it was: " +
                       backups[0].string() + "\n");

  // The file now has the current version, so the second run upgrades nothing and says nothing.
  auto second = c.run();
  ASSERT_EQ(second.status, 0);
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(read_text(c.path()), expected);
  // No temporary file may remain in the config folder.
  for (const auto& entry : fs::directory_iterator(c.path().parent_path()))
    EXPECT_EQ(entry.path().extension() == ".tmp", false) << entry.path();
}

TEST(ConfigCommand, RacingRunsUpgradeOnceAndWriteOneFirstFile) {
  ConfigRun c;
  write_text(c.path(), version5());
  // Each thread writes its own result, and both are read only after the joins, so the test needs
  // no lock.
  RunResult a, b;
  std::thread ta([&] { a = c.run(); });
  std::thread tb([&] { b = c.run(); });
  ta.join();
  tb.join();
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(a.out, b.out);
  // Exactly one run reports the upgrade; the other must find the file already upgraded and stay
  // silent, though both print the same summary.
  EXPECT_EQ((a.err.empty() ? 0 : 1) + (b.err.empty() ? 0 : 1), 1) << a.err << b.err;
  int backups = 0;
  for (const auto& entry : fs::directory_iterator(c.path().parent_path()))
    backups += entry.path().extension() == ".bak";
  EXPECT_EQ(backups, 1);

  // The same race without a file: both runs may want to write the first one, and the result must
  // be one whole template.
  ConfigRun fresh;
  std::thread tc([&] { a = fresh.run(); });
  std::thread td([&] { b = fresh.run(); });
  tc.join();
  td.join();
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(read_text(fresh.path()), std::string(default_config_template()));
}

TEST(ConfigCommand, AnUpgradeThatWouldNotLoadLeavesTheFile) {
  ConfigRun c;
  // The version 5 text upgrades, but its empty decision model makes the result invalid, so the
  // failure comes after the conversion.
  const std::string old = replace(version5(), "[decision]\nmodel = \"stavrin:auto\"", "[decision]\nmodel = \"\"");
  write_text(c.path(), old);
  auto r = c.run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "wendro: Failed to upgrade " + c.path().string() + ": The upgraded configuration does not load, so " +
                       c.path().string() +
                       " was left as it was: a decision model is required: set `model` in the [decision] section, "
                       "for example \"stavrin:auto\"\n");
  EXPECT_EQ(read_text(c.path()), old);
  // A failed upgrade leaves no backup behind either, since the file was not replaced.
  for (const auto& entry : fs::directory_iterator(c.path().parent_path()))
    EXPECT_NE(entry.path().extension(), ".bak");
}

TEST(ConfigCommand, FirstRunCarriesTheSiblingsSettings) {
  ConfigRun c;
  // `similarity = 0` is an integer where wendro has a float. It is left out and named in the
  // warning, while the gate setting is still carried.
  write_text(c.box.sibling_data() / "config" / "config.toml",
             "[supervisor.gate]\nenabled = false\n[supervisor.authorizer]\nsimilarity = 0\n"
             "[decision]\nmodel = \"cloudflare:reroziva/jev\"\nrecall = false\n");
  auto r = c.run();
  ASSERT_EQ(r.status, 0) << r.err;
  // The whole file is compared: the line on its origin comes first, then the template with the
  // gate switched off.
  std::string expected = "# Settings carried over from sentrel on first run.\n" +
                         replace(std::string(default_config_template()),
                                 "[gate]\nenabled = true", "[gate]\nenabled = false");
  EXPECT_EQ(read_text(c.path()), expected);
  EXPECT_EQ(r.err, "wendro: not every setting of sentrel was carried over: `authorizer.similarity` is an integer in "
                   "sentrel's settings and a float in wendro's\n");
}

// When nothing is carried though sentrel's settings hold values, the first
// run says why and writes the template as stored.
TEST(ConfigCommand, FirstRunSaysWhyNothingWasCarried) {
  const std::string not_carried = "wendro: settings of sentrel were not carried over: ";
  struct Case {
    std::string sibling;  // sentrel's config.toml
    std::string said;     // after "wendro: settings of sentrel were not carried over: "
  };
  // The first source lacks a `[supervisor]` table, which rules it out as a whole. In the second,
  // every value has the wrong kind; the message joins the reasons with `; ` and names `decision`
  // before `gate`, though the source has them the other way round.
  const std::vector<Case> cases = {
      {"[decision]\nmodel = \"clef\"\n",
       "{} has a [decision] table but no [supervisor] table, and only a configuration with a [supervisor] table is "
       "carried over"},
      {"[supervisor.gate]\nenabled = \"no\"\n[decision]\ncompaction = 1\n",
       "`decision.compaction` is an integer in sentrel's settings and a boolean in wendro's; `gate.enabled` is a "
       "string in sentrel's settings and a boolean in wendro's"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sibling);
    ConfigRun c;
    const fs::path sibling = c.box.sibling_data() / "config" / "config.toml";
    write_text(sibling, k.sibling);
    auto r = c.run();
    ASSERT_EQ(r.status, 0) << r.err;
    // No line about carried settings is put on top when nothing was carried.
    EXPECT_EQ(read_text(c.path()), std::string(default_config_template()));
    std::string said = k.said;
    // `{}` stands for the path of the sibling's file, which is known only once this case has its
    // sandbox. A message without it is left as it is.
    if (auto at = said.find("{}"); at != std::string::npos) said.replace(at, 2, sibling.string());
    EXPECT_EQ(r.err, not_carried + said + "\n");
  }
  // No value to carry: nothing is said.
  ConfigRun quiet;
  // A table that wendro does not know is no loss worth a message, unlike the cases above.
  write_text(quiet.box.sibling_data() / "config" / "config.toml", "[other]\nx = 1\n");
  auto r = quiet.run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

TEST(ConfigCommand, CarriedSettingsThatDoNotLoadAreDropped) {
  ConfigRun c;
  // This source lies in a folder of its own, and its `[decision]` table is taken without a
  // `[supervisor]` table beside it. What fails is the check of the finished configuration.
  write_text(c.box.sibling_data() / "config" / "wendro-carry" / "supervisor.toml",
             "[decision]\nmodel = \"\"\n");
  auto r = c.run();
  ASSERT_EQ(r.status, 0) << r.err;
  // Bad settings of the sibling must not block a first run: they are dropped, the reason is told
  // and the plain template is written.
  EXPECT_EQ(read_text(c.path()), std::string(default_config_template()));
  EXPECT_EQ(r.err,
            "wendro: settings of sentrel were not carried over: the carried settings do not make a valid "
            "configuration: a decision model is required: set `model` in the [decision] section, for example "
            "\"stavrin:auto\"\n");
}

TEST(ConfigCommand, AnUnreadableFileIsNoFirstRun) {
  ConfigRun c;
  fs::create_directories(c.path().parent_path());
  // With a plain file as its parent folder, the config path fails with an error other than "no
  // such file", and only a missing file may count as a first run.
  write_text(c.box.root / "not-a-folder", "x");
  const fs::path odd = c.box.root / "not-a-folder" / "config.toml";
  auto r = c.run({{"WENDRO_CONFIG_PATH", odd.string()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("wendro: Failed to read " + odd.string() + ": ", 0), 0u) << r.err;
  // The failure must not fall back to the default place, whose folder was made above so that a
  // file could have been written there.
  EXPECT_FALSE(fs::exists(c.path()));
}

}  // namespace
}  // namespace wendro::config
