// Where a model-written opening tag ends and where an attribute value ends,
// when values may hold quotes and ">".
#include "wendro/core/tag_markup.hpp"

#include <gtest/gtest.h>

namespace wendro::tag_markup {
namespace {

TEST(TagMarkup, AttributeValueEndsAtAQuoteFollowedByEndTagEndOrNextAttribute) {
  struct Case {
    std::string value;
    std::optional<std::size_t> end;
  };
  const Case cases[] = {
      {"abc\"", 3},                        // end of text
      {"abc\"  >rest", 3},                 // ">" after blanks
      {"a\" b=\"x\"", 1},                  // the next attribute
      {"say \"hi\" now\">", 12},           // inner quotes followed by words stay
      {"a\"/>", std::nullopt},             // a slash is not an end
      {"a\" b = \"x", std::nullopt},       // blanks around "=" are not a name
      {"no quote", std::nullopt},
      {"a\"\xC2\xA0>", 1},                 // Unicode white space before ">"
  };
  for (const auto& c : cases) EXPECT_EQ(find_attribute_value_end(c.value), c.end) << c.value;
}

TEST(TagMarkup, TagEndSkipsGreaterThanInsideValues) {
  EXPECT_EQ(find_tag_end("<gap>body"), 4u);
  EXPECT_EQ(find_tag_end("<gap settles=\"a > b\">x"), 20u);
  EXPECT_EQ(find_tag_end("<gap a=\">\" b=\">>\">x"), 17u);
  EXPECT_EQ(find_tag_end("<gap settles=\"never closed"), std::nullopt);
  EXPECT_EQ(find_tag_end("<gap"), std::nullopt);
}

}  // namespace
}  // namespace wendro::tag_markup
