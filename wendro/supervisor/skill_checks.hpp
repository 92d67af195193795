#pragma once
// The native checks of a skill's activation rules, decided against one
// message and the session it comes from. The text checks read the message:
//   content(words)   the words stand in it as a whole, letters compared without case;
//   match(pattern)   the regular expression (RE2) matches somewhere in it;
//   semantic(query)  its similarity with the query reaches the threshold.
// The others read the session's surroundings:
//   file(pattern)          an entry of the working folder matches the pattern
//                          (a glob; without a '/' it is matched against the
//                          entries' names at any depth, with one against their
//                          paths below the working folder);
//   grep(pattern[, files]) the regular expression (^ and $ at line breaks)
//                          matches in a file of the working folder, or of the
//                          files the file pattern names when one is given;
//   env(NAME[=value])      the variable is set in this program's environment
//                          (to exactly that value, when given);
//   bin(name)              a program of that name is on the PATH;
//   session(text)          the session's facts hold the text, without case;
//   workdir(text)          the working folder's path holds the text.
// A check on the working folder never looks outside it: absolute patterns and
// patterns with a ".." part hold for nothing, linked folders are not entered
// and the walk stops after a bounded number of entries.
#include <map>
#include <string>
#include <string_view>

#include "wendro/supervisor/skill_file.hpp"

namespace wendro::supervisor {

struct SkillCheckSubject {
  std::string_view text;     // the message
  std::string_view workdir;  // empty: no working folder
  std::string_view context;  // the session's facts, one per line
  // Semantic check text to its similarity with the message; none: no
  // similarities, so no semantic check holds.
  const std::map<std::string, double>* similarities = nullptr;
};

bool skill_check_matches(const SkillCondition& check, const SkillCheckSubject& subject);

}  // namespace wendro::supervisor
