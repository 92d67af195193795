// Generated skills in process: the pick among semantic candidates, skills
// picked at once by a group without semantic checks, and the block shown.
#include <gtest/gtest.h>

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

SkillCondition skills_check(SkillCondition::Kind kind, std::string text, float threshold = 0.1f) {
  return SkillCondition{.kind = kind, .text = std::move(text), .threshold = threshold};
}

TEST(GeneratedSkills, KeywordGroupsPickAtOnceAndSemanticOnesCompete) {
  using K = SkillCondition::Kind;
  const std::vector<supervisor::SkillFile> skills{
      skills_file("migrations", {{skills_check(K::semantic, "database work")}, {skills_check(K::match, "SQL")}}),
      skills_file("deploy", {{skills_check(K::semantic, "ship it")}}),
      skills_file("docs", {{skills_check(K::semantic, "write docs")}}),
      skills_file("never", {{skills_check(K::match, "cobol")}}),
  };
  // Without scores only the keyword group can match.
  EXPECT_EQ(pick_generated_skills(skills, "fix the sql query", "/w", {}), std::vector<std::size_t>{0});
  EXPECT_EQ(pick_generated_skills(skills, "fix the sqlite query", "/w", {}), std::vector<std::size_t>{});
  // The keyword pick comes first, then the one semantic winner.
  const std::map<std::string, double> scores{{"database work", 0.9}, {"ship it", 0.7}, {"write docs", 0.2}};
  EXPECT_EQ(pick_generated_skills(skills, "SQL, then ship it", "/w", scores), (std::vector<std::size_t>{0, 1}));
  // Scores below a check's threshold fail it.
  EXPECT_EQ(pick_generated_skills(skills, "ship", "/w", {{"ship it", 0.05}}), std::vector<std::size_t>{});
}

TEST(GeneratedSkills, TheBlockCarriesTheBodyAndQuotedDescription) {
  auto block = render_skill_block("fmt", "say \"hi\"", "---\nname: fmt\ndescription: x\n---\nBody line\n");
  ASSERT_TRUE(block);
  EXPECT_EQ(*block, "<skill name=\"fmt\" description=\"say &quot;hi&quot;\">\nBody line\n\n</skill>");
  auto open = render_skill_block("fmt", "d", "---\nname: fmt\n");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().to_string(), "missing closing frontmatter delimiter");
}

}  // namespace
}  // namespace wendro::handlers
