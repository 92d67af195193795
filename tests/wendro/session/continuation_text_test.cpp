#include <gtest/gtest.h>

#include "wendro/session/continuation_text.hpp"

namespace wendro::session {
namespace {

TEST(ContinuationText, FindsTheNamedRequest) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"<continuation>\n<request>  fix the bug \n</request>", "fix the bug"},
      {" \xE2\x80\x83<continuation>\n<task>build it</task>", "build it"},
      {"<continuation>\n<task>a</task>\n<request>b</request>", "b"},
      {"<continuation><request>inline</request>", std::nullopt},
      {"<continuation>\n<request>open", std::nullopt},
      {"<continuation>\n<task>  </task>", std::nullopt},
      {"<continuation>\n<task>see summary above for the active task</task>", std::nullopt},
      {"<continuation>\n<task>See summary above for the active task</task>", "See summary above for the active task"},
      {"hello <continuation>\n<task>x</task>", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(continuation_request_text(text), expected) << text;
}

}  // namespace
}  // namespace wendro::session
