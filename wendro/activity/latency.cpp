/*
 * Reads latency buckets summed over a range of days into one histogram per name, and finds
 * percentiles by walking a histogram's buckets. The walk relies on the ascending bucket order that
 * the query sets up.
 */
#include "wendro/activity/latency.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "wendro/core/log.hpp"

namespace wendro::activity {

Result<std::map<std::string, LatencyHistogram>> query_activity_buckets(Connection& conn, const std::string& start_day,
                                                                       const std::string& end_day,
                                                                       const std::string& kind) {
  auto stmt = conn.cached(
      "SELECT name,bucket,sum(n),sum(errors),sum(cost),max(max_ms) FROM latency\n"
      "\t\tWHERE day BETWEEN ? AND ? AND kind=? GROUP BY name,bucket ORDER BY name,bucket");
  if (!stmt) return fail(stmt.error());
  Statement& s = **stmt;
  for (auto [index, value] : {std::pair{1, &start_day}, std::pair{2, &end_day}, std::pair{3, &kind}})
    if (auto r = s.bind(index, *value); !r) return fail(r.error());
  std::map<std::string, LatencyHistogram> out;
  for (;;) {
    auto row = s.step();
    if (!row) return fail(row.error());
    if (!*row) break;
    // These columns become unsigned, where a negative value would turn into a huge one. Column 4
    // is the cost and stays a double.
    for (int column : {1, 2, 3, 5}) {
      if (s.column_int(column) < 0) {
        s.reset();
        return fail(fmt::format("column {}: value {} is out of range", column, s.column_int(column)));
      }
    }
    auto& h = out[s.column_text(0)];
    auto samples = static_cast<std::uint64_t>(s.column_int(2));
    h.buckets.emplace_back(static_cast<std::uint64_t>(s.column_int(1)), samples);
    h.samples += samples;
    h.errors += static_cast<std::uint64_t>(s.column_int(3));
    h.cost += s.column_double(4);
    h.max_ms = std::max(h.max_ms, static_cast<std::uint64_t>(s.column_int(5)));
  }
  s.reset();
  return out;
}

std::uint64_t latency_percentile(const LatencyHistogram& histogram, std::uint64_t p) {
  // The rank is rounded up, in 128 bits so the product can't overflow. With p 50 and buckets (10,
  // 2) and (20, 3), it is (250 + 99) / 100 = 3; the first bucket leaves 1, so the result is 20. An
  // empty histogram or a p above 100 finds no bucket and aborts.
  auto rank = static_cast<std::uint64_t>((static_cast<unsigned __int128>(p) * histogram.samples + 99) / 100);
  for (const auto& [bucket, count] : histogram.buckets) {
    if (count >= rank) return bucket;
    rank -= count;
  }
  log::failure("internal error: entered unreachable code: a histogram has a bucket for every counted sample");
  std::abort();
}

}  // namespace wendro::activity
