#pragma once
// The latency histograms of a period, read back from the day buckets, and
// their percentiles.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "wendro/activity/sqlite.hpp"

namespace wendro::activity {

struct LatencyHistogram {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> buckets;  // (bucket ms, samples), ascending
  std::uint64_t samples = 0;
  std::uint64_t errors = 0;
  double cost = 0;
  std::uint64_t max_ms = 0;
};

// One histogram per name of `kind` ("client", "event", "call") over the days
// from `start_day` to `end_day`, in name order.
Result<std::map<std::string, LatencyHistogram>> query_activity_buckets(Connection& conn, const std::string& start_day,
                                                                       const std::string& end_day,
                                                                       const std::string& kind);

// The bucket value at percentage p (50 for the median).
std::uint64_t latency_percentile(const LatencyHistogram& histogram, std::uint64_t p);

}  // namespace wendro::activity
