// The hunk questions of a large diff, asked of the decisions fake: batches of
// at most 96 hunks, the keep rule, and the rebuilt diff.
#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "tests/wendro/supervisor/decision_support.hpp"
#include "wendro/config/snapshots.hpp"
#include "wendro/session/context.hpp"
#include "wendro/supervisor/gate/diff.hpp"

namespace wendro::supervisor::gate {
namespace {

using namespace test;

// Every hunk removes one line and adds one, and its number is also its line position, so no two
// headers match. The 35 header bytes come first, then the hunks, so a shorter diff is an exact
// prefix of a longer one with the same line size.
std::string hunks_diff(int hunks, std::size_t line_bytes) {
  std::string text = "diff --git a/f b/f\n--- a/f\n+++ b/f\n";
  for (int i = 0; i < hunks; ++i) text += fmt::format("@@ -{0} +{0} @@\n-{1}\n+{1}\n", i + 1, std::string(line_bytes, 'x'));
  return text;
}

// gtest constructs a new fixture for each test, so `service` starts anew and the request counts
// below cover one test's calls.
class GateHunkQuestions : public ::testing::Test {
 protected:
  void SetUp() override { RowRecorder::enable(); }
  DecisionService service;
};

// One request carries three answers: h0 at 0.49 is dropped, h1 at exactly 0.5 stays, and h2, a
// refusal with no number, stays too. Only a numeric answer below the limit removes a hunk.
TEST_F(GateHunkQuestions, HunksAreKeptUnlessTheAnswerIsBelowOneHalf) {
  session::SessionIdScope scope(fresh_session_id("hunks-keep"));
  service.fake.push({.body = nlohmann::json{{"model", "mercury-decide"},
                                            {"answers",
                                             {{"h0", {{"type", "noul"}, {"noul", 0.49}}},
                                              {"h1", {{"type", "noul"}, {"noul", 0.5}}},
                                              {"h2", {{"type", "refusal"}}}}},
                                            {"usage", {{"input_tokens", 3}, {"output_tokens", 1}}}}
                                 .dump()});
  // 35 header bytes and three hunks of 3,616 bytes make 10,883, just over the 10,000 bytes up to
  // which no questions are asked.
  const std::vector<FileDiff> diffs = {{"f", hunks_diff(3, 1800)}};
  const auto kept = select_diff_hunks(service.config, diffs, "make it so", {"the first condition"});
  ASSERT_TRUE(kept);
  // A dropped hunk keeps its `@@` line, and one line with its added and removed counts replaces
  // the body.
  const std::string dropped = "@@ -1 +1 @@\n(hunk not shown: +1 -1 lines)\n";
  // Cutting off the length of the one-hunk diff leaves hunks two and three byte for byte.
  EXPECT_EQ(kept->at(0).text, "diff --git a/f b/f\n--- a/f\n+++ b/f\n" + dropped +
                                  hunks_diff(3, 1800).substr(hunks_diff(1, 1800).size()));
  const auto requests = service.fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].json["state"]["task"], "make it so");
  EXPECT_EQ(requests[0].json["state"]["conditions"], nlohmann::json::array({"the first condition"}));
  EXPECT_EQ(requests[0].json["state"]["hunks"][2]["index"], 2);
  // `rfind` with position 0 can match only at the start, so the result 0 makes this a prefix
  // check.
  EXPECT_EQ(requests[0].json["questions"]["h1"]["instructions"].get<std::string>().rfind(
                "`hunks[1]` (hunk 1, f): Must the verifier read this hunk", 0),
            0u);
}

// 200 hunks split into 96 + 96 + 8. No answer is pushed here, and the text still comes back whole.
TEST_F(GateHunkQuestions, BatchesHoldAtMostNinetySixHunks) {
  session::SessionIdScope scope(fresh_session_id("hunks-batches"));
  const std::vector<FileDiff> diffs = {{"f", hunks_diff(200, 40)}};
  const auto kept = select_diff_hunks(service.config, diffs, "", {});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->at(0).text, diffs[0].text) << "every hunk kept";
  // A multiset compares the batch sizes without regard to the order of the requests, and keeps the
  // two equal sizes of 96 apart.
  std::multiset<std::size_t> counts;
  for (const auto& request : service.fake.requests()) counts.insert(request.json["questions"].size());
  EXPECT_EQ(counts, (std::multiset<std::size_t>{8, 96, 96}));

  // A diff of at most 10,000 bytes, or no decision model: no questions.
  EXPECT_FALSE(select_diff_hunks(service.config, {{"f", std::string(10'000, 'x')}}, "", {}));
  EXPECT_FALSE(select_diff_hunks(config::ConfigFile{}, diffs, "", {}));
  // Still the three batches from above: neither of the two calls that returned nothing sent a
  // request.
  EXPECT_EQ(service.fake.request_count(), 3u);
}

}  // namespace
}  // namespace wendro::supervisor::gate
