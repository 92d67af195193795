// The writer of tables of arrays of tables: toml++ reads back what it writes,
// with the same values, every table's keys in sorted order.
#include "wendro/toml/write.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <toml++/toml.h>

namespace wendro::toml {
namespace {

// Turns each table of a top-level array into the sorted form the writer takes. The name has to be
// present in the document, since the result of find() is dereferenced directly.
std::vector<SortedTable> units_of(const Document& doc, std::string_view name) {
  std::vector<SortedTable> out;
  for (const Value& item : doc.root().find(name)->items) out.push_back(sorted_entries(item));
  return out;
}

// The keys are deliberately out of order, and the values cover a dotted key, a date-time, a mixed
// array, a subtable and escaped quotes.
TEST(WriteTableArrays, ReadsBackWithTheReferenceParserInSortedOrder) {
  auto doc = Document::parse(R"([[pipe]]
zeta = "last"
alpha.nested = 1
when = 1979-05-27T07:32:00Z
"odd key" = [1, 2.5, "x\ny"]

[pipe.table]
b = true
a = 18446744073709551615

[[guard]]
message = "no \"rm\""
)");
  ASSERT_TRUE(doc) << doc.error().to_string();
  std::map<std::string, std::vector<SortedTable>> arrays;
  arrays["pipe"] = units_of(*doc, "pipe");
  arrays["guard"] = units_of(*doc, "guard");
  // A value built in code, not parsed, goes through the same writer as the rest.
  arrays["guard"][0].insert_or_assign("id", string_value("rec#1"));
  arrays["hook"] = {};
  const std::string text = write_table_arrays(arrays);

  // The empty array has to come before the first header: written after `[[pipe]]`, `hook = []`
  // would be a key of that table.
  EXPECT_EQ(text.rfind("hook = []\n", 0), 0u) << text;
  EXPECT_LT(text.find("[[guard]]"), text.find("[[pipe]]"));
  EXPECT_LT(text.find("alpha"), text.find("\"odd key\""));
  EXPECT_LT(text.find("\"odd key\""), text.find("table ="));
  EXPECT_LT(text.find("table ="), text.find("zeta"));
  // The [pipe.table] section comes back as an inline table, its keys sorted too.
  EXPECT_NE(text.find("table = { a = 18446744073709551615, b = true }"), std::string::npos) << text;

  // toml++ refuses integers above i64, so it reads a copy without that one.
  std::string reference = text;
  // 20 is the number of digits in the big integer.
  reference.replace(reference.find("18446744073709551615"), 20, "7");
  ::toml::table parsed;
  ASSERT_NO_THROW(parsed = ::toml::parse(reference)) << reference;
  EXPECT_EQ(parsed["hook"].as_array()->size(), 0u);
  EXPECT_EQ(parsed["guard"][0]["id"].value<std::string>(), "rec#1");
  EXPECT_EQ(parsed["guard"][0]["message"].value<std::string>(), "no \"rm\"");
  EXPECT_EQ(parsed["pipe"][0]["zeta"].value<std::string>(), "last");
  EXPECT_EQ(parsed["pipe"][0]["alpha"]["nested"].value<std::int64_t>(), 1);
  EXPECT_EQ(parsed["pipe"][0]["odd key"][2].value<std::string>(), "x\ny");
  EXPECT_EQ(parsed["pipe"][0]["odd key"][1].value<double>(), 2.5);
  EXPECT_TRUE(parsed["pipe"][0]["when"].is_date_time());
  EXPECT_EQ(parsed["pipe"][0]["table"]["b"].value<bool>(), true);

  // Our own reader takes the original text, big integer included.
  auto again = Document::parse(text);
  ASSERT_TRUE(again) << again.error().to_string();
  // The full u64 range survives a write and a second read.
  EXPECT_EQ(again->root().find("pipe")->items[0].find("table")->find("a")->integer.as_u64(),
            std::optional<std::uint64_t>(18446744073709551615ULL));
}

TEST(WriteTableArrays, NothingGivesTheEmptyDocument) {
  EXPECT_EQ(write_table_arrays({}), "");
  // An array without tables is still written, so the name is not lost.
  EXPECT_EQ(write_table_arrays({{"guard", {}}}), "guard = []\n");
}

}  // namespace
}  // namespace wendro::toml
