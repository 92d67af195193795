// The day totals: their strict decoding, their addition, and the import of
// the older day-totals file.
#include <gtest/gtest.h>

#include "tests/wendro/activity/support.hpp"
#include "wendro/activity/import.hpp"
#include "wendro/activity/totals.hpp"

namespace wendro::activity {
namespace {

// The object is left open on purpose: each use closes it, so a case can first add trailing text,
// an unknown field or a repeated one.
const std::string kEmpty = R"({"sessions":[],"clients":{},"events":{},"purposes":{},"outcomes":{},"models":[])";

// `model` is raw JSON spliced in right after the client's value, so it must be empty, which leaves
// the field out, or start with a comma.
std::string model_entry(const std::string& client, const std::string& model, const std::string& rest = "") {
  return R"({"client":")" + client + "\"" + model + R"(,"sessions":["s"],"condensed":1,"tokens_saved":2,)"
         R"("condensing_cost":0.5,"cost_unknown":false,"resent_avoided":3,"other_spend":1)" + rest + "}";
}

TEST(DayTotals, DecodeTakesAndRefuses) {
  struct Case {
    std::string text;
    bool readable;
  };
  // Whitespace may follow the object but no other text. An unknown field passes, while a repeated
  // or absent top-level field is refused. Counts must be written as non-negative integers, so 3.0
  // and -1 fail, yet a cost may be written as the integer 2. A model entry may lack its model but
  // not cost_unknown.
  const Case cases[] = {
      {kEmpty + "}", true},
      {kEmpty + "}  \n", true},
      {kEmpty + "}x", false},
      {R"({"sessions":[],"clients":{},"events":{},"purposes":{},"outcomes":{}})", false},
      {kEmpty + R"(,"extra":{"x":[1,2]}})", true},
      {kEmpty + R"(,"sessions":[]})", false},
      {R"({"sessions":[],"clients":{},"events":{"e":{"count":3.0,"errors":0}},"purposes":{},"outcomes":{},"models":[]})",
       false},
      {R"({"sessions":[],"clients":{},"events":{"e":{"count":-1,"errors":0}},"purposes":{},"outcomes":{},"models":[]})",
       false},
      {R"({"sessions":[],"clients":{},"events":{},"purposes":{"p":{"calls":1,"tokens_in":1,"tokens_out":1,"cost":2,"waited_ms":0}},"outcomes":{},"models":[]})",
       true},
      {R"({"sessions":[],"clients":{},"events":{},"purposes":{},"outcomes":{},"models":[)" + model_entry("a", "") + "]}",
       true},
      {R"({"sessions":[],"clients":{},"events":{},"purposes":{},"outcomes":{},"models":[{"client":"a","sessions":[],"condensed":1,"tokens_saved":2,"condensing_cost":0.5,"resent_avoided":3,"other_spend":1}]})",
       false},  // no cost_unknown
      {"[]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_totals(c.text).has_value(), c.readable) << c.text;

  // The input is readable but not in the form the encoder writes: a session comes twice and out of
  // order, and client "x" has two entries.
  auto totals = decode_totals(
      R"({"sessions":["b","a","b"],"clients":{"x":{"sessions":[],"events":1,"errors":0,"calls":0,"tokens_in":0,"tokens_out":0,"cost":0},)"
      R"("x":{"sessions":["s"],"events":2,"errors":0,"calls":0,"tokens_in":0,"tokens_out":0,"cost":0}},)"
      R"("events":{},"purposes":{},"outcomes":{},"models":[)" + model_entry("a", R"(,"model":null)") + "]}");
  ASSERT_TRUE(totals) << totals.error().to_string();
  EXPECT_EQ(totals->sessions, (SessionSet{"a", "b"}));
  // The later "x" replaces the earlier one: 2 events, not 1 + 2 = 3.
  EXPECT_EQ(totals->clients.at("x").events, 2u);
  EXPECT_FALSE(totals->models.at(0).model);
  // Compared as exact text, so field order counts too. Costs and spend given as 0 and 1 come back
  // as 0.0 and 1.0, while counts stay integers.
  EXPECT_EQ(*totals_json(*totals),
            R"({"sessions":["a","b"],"clients":{"x":{"sessions":["s"],"events":2,"errors":0,"calls":0,"tokens_in":0,)"
            R"("tokens_out":0,"cost":0.0}},"events":{},"purposes":{},"outcomes":{},"models":[{"client":"a","model":null,)"
            R"("sessions":["s"],"condensed":1,"tokens_saved":2,"condensing_cost":0.5,"cost_unknown":false,)"
            R"("resent_avoided":3,"other_spend":1.0}]})");
}

TEST(DayTotals, AddingMatchesModelsByClientAndModel) {
  // Each entry has condensed = 1, so a sum tells how many entries were folded into one.
  auto entry = [](std::string client, std::optional<std::string> model, bool unknown) {
    ModelTotals m;
    m.client = std::move(client);
    m.model = std::move(model);
    m.sessions = {"s"};
    m.savings.condensed = 1;
    m.savings.cost_unknown = unknown;
    return m;
  };
  Totals target;
  target.sessions = {"a"};
  // Same client twice: an entry without a model is a key of its own and must not match "m".
  target.models = {entry("a", "m", false), entry("a", std::nullopt, false)};
  Totals other;
  other.sessions = {"a", "b"};
  other.clients["c"].events = 4;
  other.outcomes["gate"]["pass"] = 2;
  // The first entry meets target's second. The two for "b" have no match in target at first, so
  // the second must find the one just appended.
  other.models = {entry("a", std::nullopt, true), entry("b", "m", false), entry("b", "m", false)};
  add_totals(target, other);
  // Adding empty totals must change nothing, so the checks below hold for both calls.
  add_totals(target, Totals{});
  EXPECT_EQ(target.sessions, (SessionSet{"a", "b"}));
  EXPECT_EQ(target.clients.at("c").events, 4u);
  EXPECT_EQ(target.outcomes.at("gate").at("pass"), 2u);
  ASSERT_EQ(target.models.size(), 3u);
  EXPECT_EQ(target.models[0].savings.condensed, 1u);
  EXPECT_EQ(target.models[1].savings.condensed, 2u);
  // One side with an unknown cost makes the sum unknown: false with true gives true.
  EXPECT_TRUE(target.models[1].savings.cost_unknown);
  EXPECT_EQ(target.models[2].client, "b");
  EXPECT_EQ(target.models[2].savings.condensed, 2u);  // the two equal entries of `other` folded
}

TEST(DayTotals, TheDayFileIsImportedOnce) {
  testing::TempDir dir;
  // A null client and a mark with an unreadable time yield no row, but neither makes the line
  // unreadable.
  std::string facts1 = R"(,"facts":{"s1":{"client":"a","models":[["2025-03-01T23:30:00-02:00","m"],["bad","x"]]},"s2":{"client":null}})";
  std::string facts2 = R"(,"facts":{"s1":{"client":"b"}})";
  std::string line = R"({"day":"2025-03-01","sessions":["s1"],"clients":{},"events":{"e":{"count":1,"errors":0}},"purposes":{},"outcomes":{},"models":[])";
  // Four lines: a day ending in CRLF, a blank one, the same day again with an unknown field, and a
  // day lacking most fields. The blank and the last are the two skipped.
  testing::write_text(dir / "activity-days.jsonl", line + facts1 + "}\r\n\n" + line + facts2 +
                                                      R"(,"more":1})" "\n" R"({"day":"2025-03-02","sessions":[]})" "\n");
  ::testing::internal::CaptureStderr();
  // Opening the store runs the import, so the day file must be in place and stderr captured before
  // this call.
  auto conn = prepare_activity_store(dir / "activity.jsonl", std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Skipped 2 unreadable line(s) while importing " + (dir / "activity-days.jsonl").string() + "\n");
  ASSERT_TRUE(conn) << conn.error().to_string();
  auto days = read_imported_day_totals(*conn, "2025-03-01", "2025-03-31");
  ASSERT_TRUE(days) << days.error().to_string();
  ASSERT_EQ(days->size(), 1u);
  // Both lines of the day are added up: 1 + 1.
  EXPECT_EQ(days->at(0).second.events.at("e").count, 2u);
  // Returns the first column only, which is why the queries join their columns with ||.
  auto rows = [&](const char* sql) {
    std::vector<std::string> out;
    auto stmt = conn->prepare(sql);
    while (stmt && *stmt->step()) out.push_back(stmt->column_text(0));
    return out;
  };
  // The second line names client "b" for s1, but the client imported first stays.
  EXPECT_EQ(rows("SELECT owner||'='||client FROM clients"), std::vector<std::string>{"s1=a"});
  // Marks go by UTC day: 23:30 at -02:00 is 01:30 on 2025-03-02, not the day of the line that
  // holds it.
  EXPECT_EQ(rows("SELECT day||' '||model FROM model_marks"), std::vector<std::string>{"2025-03-02 m"});
  // A range whose start lies after its end gives an empty result, not an error.
  EXPECT_TRUE(read_imported_day_totals(*conn, "2025-03-02", "2025-03-01")->empty());
}

}  // namespace
}  // namespace wendro::activity
