// Latency histograms read back over a period, and their percentiles.
#include <gtest/gtest.h>

#include "tests/wendro/activity/support.hpp"
#include "wendro/activity/latency.hpp"
#include "wendro/activity/rows.hpp"

namespace wendro::activity {
namespace {

TEST(LatencyPercentile, WalksTheBucketsToTheRank) {
  struct Case {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> buckets;
    std::uint64_t p;
    std::uint64_t expected;
  };
  // With 50 samples at 10 and 50 at 20, the 50th percentile is rank 50, which the first bucket
  // still covers, so it is 10; rank 95 lies in the second and gives 20. A `p` of 0 gives the first
  // bucket.
  const Case cases[] = {
      {{{248, 4}}, 50, 248},           {{{248, 4}}, 95, 248},         {{{10, 50}, {20, 50}}, 50, 10},
      {{{10, 50}, {20, 50}}, 95, 20},  {{{5, 1}, {896, 1}}, 50, 5},   {{{5, 1}, {896, 1}}, 95, 896},
      {{{5, 1}, {896, 1}}, 0, 5},
  };
  for (const auto& c : cases) {
    LatencyHistogram h;
    h.buckets = c.buckets;
    for (const auto& [bucket, n] : c.buckets) h.samples += n;
    EXPECT_EQ(latency_percentile(h, c.p), c.expected) << c.p;
  }
}

// The by_event figures of four samples: two events of 100 and 300 ms give a
// median of 100 and a 95th percentile of 296 (the bucket of 300).
TEST(LatencyBucketsQuery, SumsTheDaysOfThePeriodPerName) {
  StoreFixture store;
  // Nothing is committed here: the queries read the rows over the same connection, inside this
  // open transaction.
  auto tx = Transaction::begin(store.conn, false);
  ASSERT_TRUE(tx);
  auto add = [&](const char* day, const char* name, std::uint64_t ms) {
    EventRecord e;
    e.at = std::string(day) + "T10:00:00.000Z";
    e.session = "s";
    e.event = name;
    e.ms = ms;
    ASSERT_TRUE(write_record_rows(store.conn, e, day));
  };
  add("2025-03-01", "tool.before", 100);
  add("2025-03-02", "tool.before", 300);
  add("2025-03-02", "tool.after", 7);
  add("2025-02-28", "tool.before", 5000);  // before the period
  auto events = query_activity_buckets(store.conn, "2025-03-01", "2025-03-02", "event");
  ASSERT_TRUE(events) << events.error().to_string();
  ASSERT_EQ(events->size(), 2u);
  const auto& before = events->at("tool.before");
  EXPECT_EQ(before.samples, 2u);
  // The maximum is kept exactly, while percentiles come from bucket floors: 300 needs nine bits,
  // of which the top six are kept, giving 296.
  EXPECT_EQ(before.max_ms, 300u);
  EXPECT_EQ(latency_percentile(before, 50), 100u);
  EXPECT_EQ(latency_percentile(before, 95), 296u);
  auto clients = query_activity_buckets(store.conn, "2025-03-01", "2025-03-02", "client");
  ASSERT_TRUE(clients);
  // Events without a client are grouped under `unknown`, here the three that fall on the first and
  // last day of the period, both included.
  EXPECT_EQ(clients->at("unknown").samples, 3u);
}

}  // namespace
}  // namespace wendro::activity
