// The texts of a generated rule as the team server hands them out, and the
// paths a record may not use to reach another file.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/harness.hpp"
#include "wendro/pellomar/rule_texts.hpp"

namespace wendro::pellomar {
namespace {

namespace fs = std::filesystem;

struct RuleTexts : ::testing::Test {
  testing::TempDir temp;
  // Built from `temp`, which must therefore be declared above it: members are initialised in the
  // order of their declaration.
  testing::ScopedEnv env{{"WENDRO_DATA_DIR", (temp / "data").string()}};
  fs::path folder = temp / "data" / "learning" / ".evolution" / "r1" / "artifact";

  // `artifact_path` and `script_path` are relative to `folder`, and the id "r1" names one level of
  // that folder, so the three must agree.
  evolution::EvolutionRecord record(std::optional<std::string> script) {
    evolution::EvolutionRecord r;
    r.id = "r1";
    r.artifact_path = "rule.md";
    r.script_path = std::move(script);
    return r;
  }
  void SetUp() override {
    testing::write_text(folder / "rule.md", "the rule");
    testing::write_text(folder / "scripts" / "run.sh", "echo hi");
    // Lies outside the rule's folder, as the target for the links below.
    testing::write_text(temp / "secret.txt", "secret");
  }
};

TEST_F(RuleTexts, ReadsTheArtifactAndItsScript) {
  auto rule = read_artifact_script(record("scripts/run.sh"));
  ASSERT_TRUE(rule) << rule.error().to_string();
  EXPECT_EQ(rule->native, "the rule");
  ASSERT_TRUE(rule->script);
  EXPECT_EQ(rule->script->file_name, "scripts/run.sh");
  EXPECT_EQ(rule->script->content, "echo hi");
  auto plain = read_artifact_script(record(std::nullopt));
  ASSERT_TRUE(plain);
  // A record without a script is complete; only a script that is named but cannot be read is an
  // error.
  EXPECT_FALSE(plain->script);
  // An empty rule file is a valid text and must not be taken for a missing one.
  testing::write_text(folder / "rule.md", "");
  EXPECT_EQ(read_artifact_script(record(std::nullopt))->native, "");
}

TEST_F(RuleTexts, RefusesPathsThatLeaveTheFolder) {
  fs::create_symlink(temp / "secret.txt", folder / "link.sh");
  // "scripts//run.sh" would open the existing script on most systems but is refused for its
  // spelling, and "link.sh" lies in the folder yet points out of it. The empty string is refused
  // too, as it is not the same as having no script.
  for (const std::string script : {"missing.sh", "../../../../secret.txt", "/etc/passwd", "link.sh", "scripts//run.sh", ""}) {
    auto rule = read_artifact_script(record(script));
    ASSERT_FALSE(rule) << script;
    EXPECT_EQ(rule.error().outermost(), "Failed to read the script of rule r1") << script;
    // The full error chain must not repeat the outside file's name or its content.
    EXPECT_EQ(rule.error().to_string().find("secret"), std::string::npos);
  }
  fs::remove(folder / "rule.md");
  // The rule text itself is held to the same rule as the script: a link in its place is not
  // followed.
  fs::create_symlink(temp / "secret.txt", folder / "rule.md");
  auto linked = read_artifact_script(record(std::nullopt));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().outermost(), "Failed to read the text of rule r1");
  auto bad_id = record(std::nullopt);
  // The id is used as a folder name, so it can lead out of the rule's folder just as a path can.
  bad_id.id = "..";
  EXPECT_FALSE(read_artifact_script(bad_id));
}

}  // namespace
}  // namespace wendro::pellomar
