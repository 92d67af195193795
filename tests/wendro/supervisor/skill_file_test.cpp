// The skill file reader: the front matter, its lists and its rules.
#include "wendro/supervisor/skill_file.hpp"

#include <gtest/gtest.h>

namespace wendro::supervisor {
namespace {

using Kind = SkillCondition::Kind;

SkillCondition check(Kind kind, std::string text, std::optional<std::string> second = std::nullopt,
                     float threshold = kDefaultSemanticThreshold) {
  return SkillCondition{kind, std::move(text), std::move(second), threshold};
}

TEST(SkillFile, ReadsTheFrontMatter) {
  const auto file = parse_skill_file(
      "\n  ---\n\nname: deploy-check\n"
      "description: \"Checks a deploy\"\n"
      "license: 'MIT'\n"
      "domains: [\"web\", ops ,]\n"
      "capabilities: shell  network\n"
      "allowed-tools: [Bash, Read]\n"
      "Name: ignored\n"
      "no colon here\n"
      "rules:\n"
      "  - file(deploy.yaml) env(STAGE=prod)\n"
      "  not a rule\n"
      "  - unknown(x)\n"
      "compatibility: any\n"
      "rules:\n"
      "\t- bin(kubectl)\n"
      "---\n\nThe skill's text.\n");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->name, "deploy-check");
  EXPECT_EQ(file->description, "Checks a deploy");
  EXPECT_EQ(file->license, "MIT");
  EXPECT_EQ(file->compatibility, "any");
  EXPECT_EQ(file->domains, (std::vector<std::string>{"web", "ops"}));
  EXPECT_EQ(file->capabilities, (std::vector<std::string>{"shell", "network"}));
  EXPECT_EQ(file->allowed_tools, (std::vector<std::string>{"[Bash,", "Read]"}));
  ASSERT_EQ(file->rules.size(), 2u);
  EXPECT_EQ(file->rules[0], (SkillRule{check(Kind::file, "deploy.yaml"), check(Kind::env, "STAGE", "prod")}));
  EXPECT_EQ(file->rules[1], (SkillRule{check(Kind::bin, "kubectl")}));
}

TEST(SkillFile, TextsThatAreNoSkillFile) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\xEF\xBB\xBF---\nname: a\ndescription: b\n---\n", "missing opening frontmatter delimiter"},  // a byte-order mark
      {"---\nname: a\ndescription: b\n", "missing closing frontmatter delimiter"},  // never closed
      // the closing line right after the opening one
      {"---\n---\nname: a\ndescription: b\n", "missing closing frontmatter delimiter"},
      {"---\nName: a\ndescription: b\n---\n", "missing field `name`"},  // the key's case matters
      {"---\nname: a\n---\n", "missing field `description`"},
      {"name: a\ndescription: b\n", "missing opening frontmatter delimiter"},
  };
  for (const auto& [text, reason] : cases) {
    EXPECT_EQ(parse_skill_file(text), std::nullopt) << text;
    auto read = read_skill_file(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().to_string(), reason) << text;
  }
  // An empty value still counts.
  const auto empty = parse_skill_file("---\nname:\ndescription: ''\n---\n");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->name, "");
  EXPECT_EQ(parse_skill_list("*"), std::vector<std::string>{"*"});
}

TEST(SkillFile, RuleChecks) {
  struct Case {
    std::string_view text;
    SkillRule rule;
  };
  const Case cases[] = {
      {"grep(src/*.rs, a,b)", {check(Kind::grep, "src/*.rs", "a,b")}},
      {"grep( TODO )", {check(Kind::grep, "TODO")}},
      {"env(CI)", {check(Kind::env, "CI")}},
      {"semantic(release notes, 0.8)", {check(Kind::semantic, "release notes", std::nullopt, 0.8f)}},
      {"semantic( release notes )", {check(Kind::semantic, " release notes ")}},
      {"semantic(a, b)", {check(Kind::semantic, "a, b")}},
      {"semantic( , 0.9) bin(x)", {check(Kind::bin, "x")}},
      {"match(fn main() {)", {check(Kind::match, "fn main() {")}},
      {"content(a) session(s) workdir(w)",
       {check(Kind::content, "a"), check(Kind::session, "s"), check(Kind::workdir, "w")}},
      {"file (a) x file(b)", {}},  // a space before the parenthesis, text before the kind
      {"file(unclosed", {}},
      {"no checks", {}},
      {"file(a) trailing words", {check(Kind::file, "a")}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_skill_rule(c.text), c.rule) << c.text;
}

TEST(SkillFile, ReadsWhatBehaviourSynthesisWrites) {
  const auto file = parse_skill_file(
      "---\nname: tidy\ndescription: \"Keeps it tidy\"\ndomains: *\nrules:\n  - file(Makefile)\n  - workdir(/src)\n---\n\nBody\n");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->domains, std::vector<std::string>{"*"});
  EXPECT_EQ(file->rules, (std::vector<SkillRule>{{check(Kind::file, "Makefile")}, {check(Kind::workdir, "/src")}}));
}

}  // namespace
}  // namespace wendro::supervisor
