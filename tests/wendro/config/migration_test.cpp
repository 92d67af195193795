// The upgrade engine, the five steps of config.toml, and the files beside it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <iostream>

#include "tests/support/harness.hpp"
#include "tests/support/held_temp.hpp"
#include "wendro/config/backup.hpp"
#include "wendro/config/load.hpp"
#include "wendro/config/migration.hpp"
#include "wendro/config/template.hpp"
#include "wendro/core/files.hpp"

namespace wendro::config {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Builds a spec whose steps succeed without touching the document, so the cases built on it
// exercise the version checks of the engine and nothing else. The pair {1, 2} becomes a step from
// version 1 to version 2.
MigrationSpec spec_with(std::vector<std::pair<std::uint32_t, std::uint32_t>> steps) {
  MigrationSpec spec;
  spec.program = "wendro";
  for (auto [from, to] : steps)
    spec.steps.push_back({from, to, [](toml::Document&, const toml::Document&) -> Status { return {}; }});
  return spec;
}

// Folds both kinds of success, migrated and already current, into "ok". A test that has to tell
// them apart calls migrate_configuration() itself.
std::string migrate_error(const MigrationSpec& spec, const std::string& user, const std::string& defaults) {
  auto r = migrate_configuration(spec, user, defaults);
  return r ? std::string("ok") : r.error().to_string();
}

TEST(MigrationEngine, RefusesBadVersionsAndChains) {
  const std::string v3 = "version = 3\n";
  // An absent version and a quoted one get the same message, because "6" is a TOML string and not
  // an integer. The -1 below is an integer, so it passes that check and is refused for its value.
  EXPECT_EQ(migrate_error(spec_with({}), "a = 1\n", v3), "user configuration must contain an integer 'version' field");
  EXPECT_EQ(migrate_error(spec_with({}), "version = \"6\"\n", v3),
            "user configuration must contain an integer 'version' field");
  EXPECT_EQ(migrate_error(spec_with({}), "version = -1\n", v3), "user configuration contains invalid version -1");
  // The supported version in the message, 6, is read from the defaults text passed in. A newer
  // user file is refused, never taken down to the older version.
  EXPECT_EQ(migrate_error(spec_with({}), "version = 7\n", "version = 6\n"),
            "configuration version 7 is newer than this wendro binary supports (6)");
  EXPECT_EQ(migrate_error(spec_with({{1, 2}, {2, 3}}), "version = 0\n", v3),
            "no configuration migration exists from version 0");
  // A step has to move forward without passing the target. With target 3, the step 2 -> 7
  // overshoots, and 2 -> 2 would leave the file at version 2 however often it ran.
  EXPECT_EQ(migrate_error(spec_with({{2, 7}}), "version = 2\n", v3),
            "invalid configuration migration 2 -> 7 (target version is 3)");
  EXPECT_EQ(migrate_error(spec_with({{2, 2}}), "version = 2\n", v3),
            "invalid configuration migration 2 -> 2 (target version is 3)");
  // The first 39 characters end inside the parser's own message, so the wording after "TOM" may
  // change without breaking this.
  EXPECT_EQ(migrate_error(spec_with({}), "version = \n", v3).substr(0, 39), "failed to parse user configuration: TOM");
  EXPECT_EQ(migrate_error(spec_with({}), "version = 3\n", "x = 1\n"),
            "embedded default configuration must contain an integer 'version' field");
  // Two layers are checked: the result holds a value, meaning no error, and the optional inside it
  // is empty, meaning the versions match and there is nothing to write.
  auto same = migrate_configuration(spec_with({}), "version = 3\n", v3);
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
}

TEST(MigrationEngine, RunsOnlyTheStepsFromTheUsersVersion) {
  // The steps add 1 and 10, so the sum tells which of them ran: 10 is the second alone, 11 would
  // be both.
  int ran = 0;
  MigrationSpec spec;
  spec.program = "wendro";
  spec.steps.push_back({1, 2, [&](toml::Document&, const toml::Document&) -> Status { ran += 1; return {}; }});
  spec.steps.push_back({2, 3, [&](toml::Document&, const toml::Document&) -> Status { ran += 10; return {}; }});
  // Neither step edits the document, so the change from 2 to 3 in the text is the engine's own. It
  // has to replace the number in place and keep both the leading comment and the one behind the
  // value.
  auto result = migrate_configuration(spec, "# mine\nversion = 2 # kept\n", "version = 3\n");
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(ran, 10);
  EXPECT_EQ((*result)->text, "# mine\nversion = 3 # kept\n");
  EXPECT_EQ((*result)->from_version, 2u);
  EXPECT_EQ((*result)->to_version, 3u);
}

// A version 1 file in the old layout, with the user's own comments.
const char* kVersion1 =
    "# my own notes\n"
    "version = 1\n"
    "log_level = \"debug\"  # loud\n"
    "decision = { model = \"stavrin:auto\", recall = false }\n"
    "\n"
    "[model]\n"
    "name = \"openai:gpt-5\"\n"
    "reasoning_effort = \"high\"\n"
    "max_tokens = 100\n"
    "max_retries = 2\n"
    "retry_timeout = 30\n"
    "request_timeout_seconds = 300\n"
    "stream_timeout_seconds = 0\n"
    "request_transport = \"http\"\n"
    "\n"
    "[gate]  # the gate\n"
    "enabled = false\n"
    "unsettled_advisory = true\n"
    "\n"
    "[authorizer]\n"
    "enabled = true\n";

// Runs the real spec against the real template, so a change to a step or to the template text it
// copies shows up here.
TEST(WendroSteps, VersionOneReachesSixKeepingTheUsersText) {
  auto result = migrate_configuration(wendro_migration_spec(), kVersion1, default_config_template());
  ASSERT_TRUE(result) << result.error().to_string();
  ASSERT_TRUE(*result);
  const std::string& text = (*result)->text;
  // Setting SHOW prints the migrated text for reading by eye; the checks are the same either way.
  if (std::getenv("SHOW")) std::cout << text;
  EXPECT_EQ((*result)->from_version, 1u);
  EXPECT_EQ((*result)->to_version, 6u);
  EXPECT_NE(text.find("# my own notes\nversion = 6\nlog_level = \"debug\"  # loud\n"), std::string::npos) << text;
  // The new key joins the end of the inline table, and the user's recall = false must survive.
  EXPECT_NE(text.find("decision = { model = \"stavrin:auto\", recall = false, compaction = true }"), std::string::npos)
      << text;
  EXPECT_NE(text.find("unsettled_advisory = true\n# Maximum unsettled-condition notes per request, including the "
                      "first. Zero disables them.\nmax_unsettled_notes = 1\n"),
            std::string::npos)
      << text;
  // The version 1 file has no similarity, and the step 5 -> 6 refuses a text without one, as the
  // next test shows. An earlier step therefore has to add it, along with its comment.
  EXPECT_NE(text.find("[authorizer]\nenabled = true\n# 0 disables similarity scoring."), std::string::npos) << text;
  EXPECT_NE(text.find("similarity = 0.0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("# What Wendro keeps of its activity record, which `wendro stats` and the\n# record page "
                      "(`wendro ui`) read.\n[activity]\n"),
            std::string::npos)
      << text;
}

TEST(WendroSteps, SimilarityModeNamesBecomeNumbers) {
  struct Case {
    const char* value;
    const char* expected;
  };
  // A leading '!' marks a case that must fail, and the text after it is the step's own message.
  // Names match by exact case, so "Selective" is unknown, while a value that is already a number,
  // 0.5, passes through unchanged.
  const Case cases[] = {{"\"off\"", "similarity = 0.0"},
                        {"\"shadow\"", "similarity = 0.0"},
                        {"\"selective\"", "similarity = 0.35"},
                        {"0.5", "similarity = 0.5"},
                        {"\"Selective\"", "!unknown authorizer.similarity mode: Selective"}};
  for (const auto& c : cases) {
    std::string user = "version = 5\n[authorizer]\nenabled = true\nsimilarity = " + std::string(c.value) + "\n";
    auto result = migrate_configuration(wendro_migration_spec(), user, default_config_template());
    if (c.expected[0] == '!') {
      ASSERT_FALSE(result);
      // The engine puts the failing step in front of the step's message, so the user sees where
      // the chain stopped.
      EXPECT_EQ(result.error().to_string(), "migrating configuration 5 -> 6: " + std::string(c.expected + 1));
      continue;
    }
    ASSERT_TRUE(result && *result) << c.value;
    // Comparing the whole text proves that the step changes the version and the similarity value
    // and leaves the rest alone.
    EXPECT_EQ((*result)->text, "version = 6\n[authorizer]\nenabled = true\n" + std::string(c.expected) + "\n");
  }
  // A missing key or table ends the migration with an error; the step does not fill in a default
  // for it.
  auto missing = migrate_configuration(wendro_migration_spec(), "version = 5\n", default_config_template());
  EXPECT_EQ(missing.error().to_string(), "migrating configuration 5 -> 6: missing authorizer.similarity");
  auto no_table = migrate_configuration(wendro_migration_spec(), "version = 3\n", default_config_template());
  EXPECT_EQ(no_table.error().to_string(),
            "migrating configuration 3 -> 4: user configuration must contain a 'gate' table");
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  // The mask drops the file type bits: a regular file with mode 0100600 gives 0600.
  return st.st_mode & 0777;
}

TEST(Backup, WritesOnceReusesOnlyAnIdenticalBackupAndReplacesTheFile) {
  TempDir dir;
  const auto path = dir / "config.toml";
  write_text(path, "old");
  ::chmod(path.c_str(), 0600);
  MigratedConfiguration migrated{"new", 5, 6};
  auto backup = backup_configuration(path, "old", migrated);
  ASSERT_TRUE(backup) << backup.error().to_string();
  // The name carries the version migrated from, 5, then eight characters and ".bak". Of those
  // eight only the count is checked, through the total length of 27.
  EXPECT_EQ(backup->filename().string().substr(0, 15), "config.toml.v5.");
  EXPECT_EQ(backup->filename().string().size(), std::string("config.toml.v5.12345678.bak").size());
  EXPECT_EQ(read_text(*backup), "old");
  EXPECT_EQ(read_text(path), "new");
  // The configuration was set to 0600 before the call, and neither the backup nor the replaced
  // file may end up open to more users.
  EXPECT_EQ(mode_of(*backup), 0600u);
  EXPECT_EQ(mode_of(path), 0600u);

  // A half-written backup of the same name (a crash before) is rewritten.
  write_text(*backup, "ol");
  // Restoring the old text makes the second call a repeat of the first. It must arrive at the same
  // backup name, or the truncated "ol" would still be there when that path is read.
  write_text(path, "old");
  ASSERT_TRUE(backup_configuration(path, "old", migrated));
  EXPECT_EQ(read_text(*backup), "old");
  EXPECT_EQ(read_text(path), "new");
  // No temporary file is left behind.
  int files = 0;
  // Each regular file adds 1, so 2 stands for the configuration and its single backup. A backup
  // under a second name would also raise the count.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) files += entry.is_regular_file();
  EXPECT_EQ(files, 2);
}

// A start removes the temporary files that killed saves of the configuration
// left beside it, and only those: a save that runs now keeps its own, one
// that changed within the hour stays, and other programs' files stay.
TEST(Backup, AStartRemovesTheTemporaryFilesOfKilledSaves) {
  TempDir dir;
  const auto path = dir / "config" / "config.toml";
  testing::ScopedEnv env{{"WENDRO_CONFIG_PATH", path.string()}, {"WENDRO_DATA_DIR", (dir / "data").string()}};
  // The file is already at the current version, so loading has no migration to write and the text
  // can be compared unchanged at the end.
  write_text(path, std::string(default_config_template()));
  // After the name come whether a writer still holds the file and whether the start must remove
  // it. The last names are near misses: five or seven characters where six belong, capitals among
  // the hexadecimal digits, no leading dot, or another file's name.
  const testing::TempFileCase cases[] = {
      {".config.toml.tmpAbC123", false, true},
      {".config.toml.newXyZ789", false, true},
      {".config.toml.0123456789abcdef0123456789abcdef.tmp", false, true},
      {".config.toml.tmpHeLd12", true, false},  // a save in another process
      {".config.toml.tmpYoUng1", false, false, testing::kYoungTempAge},  // perhaps an earlier release's save
      {".notes.txt.tmpAbCdEf", false, false},
      {".notes.txt.newAbCdEf", false, false},
      {".config.toml.tmpAbC12", false, false},
      {".config.toml.tmpAbC1234", false, false},
      {".config.toml.0123456789ABCDEF0123456789abcdef.tmp", false, false},
      {".other.toml.tmpAbC123", false, false},
      {"config.toml.tmpAbC123", false, false},
      {".config.toml.lock", false, false},
  };
  // These descriptors must outlive load_config(), since the held case stands for a save that is
  // still running.
  std::vector<files::UniqueFd> writers;
  for (const auto& c : cases)
    writers.push_back(testing::write_temp_file(path.parent_path() / c.name, "partial", c.held, c.age));
  const std::string text = read_text(path);
  ASSERT_TRUE(load_config());
  for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(path.parent_path() / c.name), !c.removed) << c.name;
  EXPECT_EQ(read_text(path), text);
}

TEST(PathHelpers, ParentAndFileName) {
  // A bare file name has the parent ".", where std::filesystem would give an empty path. The root
  // and the empty path are errors, though std::filesystem calls "/" its own parent.
  EXPECT_EQ(*config_path_parent("config.toml"), ".");
  EXPECT_EQ(*config_path_parent("/a/config.toml"), "/a");
  EXPECT_EQ(config_path_parent("/").error().to_string(), "configuration path has no parent: /");
  EXPECT_EQ(config_path_parent("").error().to_string(), "configuration path has no parent: ");
  EXPECT_EQ(*config_path_file_name("/a/b.toml"), "b.toml");
  EXPECT_EQ(config_path_file_name("/").error().to_string(), "configuration path has no file name: /");
  EXPECT_EQ(random_uuid_hex().size(), 32u);
  // Without hyphens the version digit of a UUID is at index 12, after the groups of 8 and 4
  // digits; '4' marks a random one.
  EXPECT_EQ(random_uuid_hex()[12], '4');
}

}  // namespace
}  // namespace wendro::config
