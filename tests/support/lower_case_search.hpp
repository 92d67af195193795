#pragma once
// Lessons and queries where full Unicode lower-casing finds what simple
// lower-casing misses: a final capital sigma becomes the final small sigma,
// and the capital I with a dot keeps its dot.
#include <string>
#include <utility>
#include <vector>

namespace wendro::testing {

// Title and content of each lesson.
inline const std::vector<std::pair<std::string, std::string>> kLowerCaseLessons{
    {"\u0130stanbul office", "Badges are at the desk"},
    {"Greek street names", "The street is \u03bf\u03b4\u03bf\u03c2"},
};

struct LowerCaseQuery {
  std::string q;      // as it stands in the query string
  std::string title;  // of the one lesson it finds
};
inline const std::vector<LowerCaseQuery> kLowerCaseQueries{
    {"%CE%9F%CE%94%CE%9F%CE%A3", "Greek street names"},  // capital omicron delta omicron sigma
    {"i%CC%87stanbul", "\u0130stanbul office"},            // i and a combining dot above
};

}  // namespace wendro::testing
