// Generated skills in process: the pick among semantic candidates, skills
// picked at once by a group without semantic checks, and the block shown.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/harness.hpp"
#include "wendro/handlers/generated_skills.hpp"

namespace wendro::handlers {
namespace {

using supervisor::SkillCondition;

TEST(GeneratedSkills, TheBestCandidateNeedsItsLead) {
  const struct {
    std::vector<SkillCandidate> candidates;
    std::optional<std::size_t> picked;
  } cases[] = {
      {{}, std::nullopt},
      {{{0, 0.04}}, std::nullopt},
      {{{0, 0.05}}, 0},
      {{{0, 0.80}, {1, 0.76}}, std::nullopt},
      {{{0, 0.80}, {1, 0.74}}, 0},
      {{{0, 0.74}, {1, 0.80}}, 1},
      {{{0, 0.5}, {1, 0.9}, {2, 0.7}}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(select_skill_candidate(c.candidates), c.picked) << c.candidates.size();
}

supervisor::SkillFile skills_file(std::string name, std::vector<supervisor::SkillRule> rules) {
  supervisor::SkillFile skill;
  skill.name = std::move(name);
  skill.description = "d";
  skill.rules = std::move(rules);
  return skill;
}

// The default threshold of 0.1 is what the score of 0.05 fails against in the keyword test.
SkillCondition skills_check(SkillCondition::Kind kind, std::string text, float threshold = 0.1f) {
  return SkillCondition{.kind = kind, .text = std::move(text), .threshold = threshold};
}

// `scores` is keyed by the text of a semantic check, not by the skill's name. When it is null, no
// semantic check can match.
std::vector<std::size_t> pick(const std::vector<supervisor::SkillFile>& skills, std::string_view request,
                              const std::map<std::string, double>* scores, std::string_view workdir = "/w") {
  return pick_generated_skills(skills, {.text = request, .workdir = workdir, .similarities = scores});
}

TEST(GeneratedSkills, KeywordGroupsPickAtOnceAndSemanticOnesCompete) {
  using K = SkillCondition::Kind;
  // `migrations` has two rules and needs only one of them, either the semantic one or the keyword.
  // The numbers that `pick` returns are positions in this list.
  const std::vector<supervisor::SkillFile> skills{
      skills_file("migrations", {{skills_check(K::semantic, "database work")}, {skills_check(K::content, "SQL")}}),
      skills_file("deploy", {{skills_check(K::semantic, "ship it")}}),
      skills_file("docs", {{skills_check(K::semantic, "write docs")}}),
      skills_file("never", {{skills_check(K::content, "cobol")}}),
  };
  // Without scores only the keyword group can match.
  EXPECT_EQ(pick(skills, "fix the sql query", nullptr), std::vector<std::size_t>{0});
  // Keywords match whole words and ignore case, so `SQL` finds `sql` but not the beginning of
  // `sqlite`.
  EXPECT_EQ(pick(skills, "fix the sqlite query", nullptr), std::vector<std::size_t>{});
  // The keyword pick comes first, then the one semantic winner.
  const std::map<std::string, double> scores{{"database work", 0.9}, {"ship it", 0.7}, {"write docs", 0.2}};
  // `migrations` is already in by keyword and takes no part in the contest. Otherwise its 0.9
  // would beat the 0.7 of `ship it`, and `deploy` would not be picked.
  EXPECT_EQ(pick(skills, "SQL, then ship it", &scores), (std::vector<std::size_t>{0, 1}));
  // Scores below a check's threshold fail it.
  const std::map<std::string, double> low{{"ship it", 0.05}};
  EXPECT_EQ(pick(skills, "ship", &low), std::vector<std::size_t>{});
}

// Each kind of check, against the request and the session's surroundings: a
// working folder with a few files, the environment and the PATH.
TEST(GeneratedSkills, EveryCheckKindDecidesOnItsOwnSubject) {
  wendro::testing::TempDir work;
  wendro::testing::write_text(work / "package.json", "{}\n");
  wendro::testing::write_text(work / "src" / "deep" / "app.ts", "export const port = 8080;\nimport x from 'y';\n");
  wendro::testing::write_text(work / ".git" / "config", "[core]\n");
  // Lies one level above the working folder, so `../outside.txt` names a real file. The false
  // results for it and for `grep(secret)` then show that the search stays inside the folder, not
  // that the file is missing.
  wendro::testing::write_text(work.path().parent_path() / "outside.txt", "secret\n");
  wendro::testing::ScopedEnv env{{"SKILL_CHECK_MODE", "ci"}, {"SKILL_CHECK_UNSET", std::nullopt}};
  const std::string workdir = work.path().string();
  // One fact per line. `session(Reviewer)` finds `reviewer`, so case does not matter there.
  const std::string facts = "reviewer\napi\ncli\nmodel-x";
  struct Case {
    std::string rule;
    bool holds;
  };
  const Case cases[] = {
      {"content(Fix the bug)", true},
      {"content(fix the b)", false},
      {"content(.env)", true},
      {"match(^fix\\s+the)", true},
      {"match(FIX)", false},
      {"match(a[)", false},  // not a pattern
      {"file(package.json)", true},
      {"file(*.ts)", true},
      {"file(src/*.ts)", false},
      {"file(src/deep/app.ts)", true},
      {"file(config)", false},  // inside .git
      {"file(../outside.txt)", false},
      {"file(/etc/passwd)", false},
      {"grep(port = \\d+)", true},
      {"grep(^import, *.ts)", true},
      {"grep(port, *.json)", false},
      {"grep(secret)", false},
      {"grep(core)", false},
      {"env(SKILL_CHECK_MODE)", true},
      {"env(SKILL_CHECK_MODE=ci)", true},
      {"env(SKILL_CHECK_MODE=prod)", false},
      {"env(SKILL_CHECK_UNSET)", false},
      {"bin(sh)", true},
      {"bin(no-such-program-for-skills)", false},
      {"bin(/bin/sh)", false},
      {"session(Reviewer)", true},
      {"session(admin)", false},
      {"workdir(" + work.path().filename().string() + ")", true},
      {"workdir(elsewhere)", false},
      {"content(fix) bin(sh) env(SKILL_CHECK_MODE)", true},
      {"content(fix) bin(no-such-program-for-skills)", false},
  };
  for (const Case& c : cases) {
    const supervisor::SkillRule rule = supervisor::parse_skill_rule(c.rule);
    // `std::all_of` is true for an empty range, so without this check a rule that came back empty
    // would seem to hold.
    ASSERT_FALSE(rule.empty()) << c.rule;
    const bool holds = std::all_of(rule.begin(), rule.end(), [&](const SkillCondition& check) {
      return supervisor::skill_check_matches(check, {.text = "fix the bug in .env", .workdir = workdir, .context = facts});
    });
    EXPECT_EQ(holds, c.holds) << c.rule;
  }
  // A group of environment checks picks its skill at once.
  const std::vector<supervisor::SkillFile> skills{
      skills_file("node", {supervisor::parse_skill_rule("file(package.json) bin(sh)")}),
      skills_file("python", {supervisor::parse_skill_rule("file(*.py)")}),
  };
  EXPECT_EQ(pick(skills, "anything", nullptr, workdir), std::vector<std::size_t>{0});
  // Without a working folder the `file` checks fail, so `node` is not picked, even though its
  // `bin(sh)` check does not depend on the folder.
  EXPECT_EQ(pick(skills, "anything", nullptr, ""), std::vector<std::size_t>{});
}

TEST(GeneratedSkills, TheBlockCarriesTheBodyAndQuotedDescription) {
  auto block = render_skill_block("fmt", "say \"hi\"", "---\nname: fmt\ndescription: x\n---\nBody line\n");
  ASSERT_TRUE(block);
  // The description comes from the argument, not from the `x` in the frontmatter, and its quotes
  // are escaped because it stands in an attribute. The body keeps its own newline and gets one
  // more, hence the empty line.
  EXPECT_EQ(*block, "<skill name=\"fmt\" description=\"say &quot;hi&quot;\">\nBody line\n\n</skill>");
  // With no closing `---` there is no telling where the body starts, so the result is an error and
  // not a block.
  auto open = render_skill_block("fmt", "d", "---\nname: fmt\n");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().to_string(), "missing closing frontmatter delimiter");
}

}  // namespace
}  // namespace wendro::handlers
