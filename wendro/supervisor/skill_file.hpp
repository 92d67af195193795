#pragma once
// The reader of skill files (`SKILL.md`): front matter that names and
// describes a skill and says when it applies, then the skill's text. A pure
// parser: nothing in a file is run or looked up here; paths and commands named
// in its rules are data for the side that activates skills, which checks them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/core/result.hpp"

namespace wendro::supervisor {

inline constexpr float kDefaultSemanticThreshold = 0.68f;

// One native check of a rule, written kind(argument).
struct SkillCondition {
  enum class Kind { file, content, grep, env, match, bin, session, workdir, semantic };
  Kind kind = Kind::file;
  // The argument: the path, text or pattern; grep's first part; env's name;
  // the semantic query.
  std::string text;
  // grep's part after the first comma; env's value after the first "=".
  std::optional<std::string> second;
  float threshold = kDefaultSemanticThreshold;  // semantic only
  bool operator==(const SkillCondition&) const = default;
};

// All conditions of a rule hold together; the rules of a file are alternatives.
using SkillRule = std::vector<SkillCondition>;

struct SkillFile {
  std::string name;
  std::string description;
  std::vector<std::string> allowed_tools;
  std::vector<std::string> capabilities;
  std::vector<std::string> domains;
  std::vector<SkillRule> rules;
  std::optional<std::string> compatibility;
  std::optional<std::string> license;
  bool operator==(const SkillFile&) const = default;
};

// None when the text is not a skill file: no front matter, an unclosed one,
// or no name or description.
std::optional<SkillFile> parse_skill_file(std::string_view text);
// The same, with the reason a text is not a skill file: "missing opening
// frontmatter delimiter", "missing closing frontmatter delimiter" or
// "missing field `name`" / "missing field `description`".
Result<SkillFile> read_skill_file(std::string_view text);
// The conditions of one rule (the text after "- "); unknown kinds are skipped.
SkillRule parse_skill_rule(std::string_view text);
// "[a, \"b\"]" gives its items unquoted; anything else its words.
std::vector<std::string> parse_skill_list(std::string_view value);
std::vector<std::string> parse_skill_words(std::string_view value);

}  // namespace wendro::supervisor
