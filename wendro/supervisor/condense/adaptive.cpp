/*
 * Learns for each session how far the condense threshold moves from its configured base. The
 * functions that work on the current session share one path: it locks the store, finds or creates
 * the session's entry, lets the caller's update move the savings ratio, and returns the threshold
 * for the ratio as updated. A ratio of 0.5 gives the base itself.
 */
#include "wendro/supervisor/condense/adaptive.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>

#include "wendro/session/context.hpp"

namespace wendro::supervisor::condense {

namespace {

struct AdaptiveThreshold {
  std::uint64_t base = 0;
  double savings_ratio = 0.5;
};

struct AdaptiveThresholdStore {
  std::mutex mutex;
  std::map<std::string, AdaptiveThreshold> entries;
};

AdaptiveThresholdStore& adaptive_store() {
  static AdaptiveThresholdStore store;
  return store;
}

template <typename F>
std::uint64_t with_adaptive_entry(std::uint64_t base, F&& update) {
  const std::optional<std::string> session = session::current_session_id();
  if (!session) return base;
  AdaptiveThresholdStore& store = adaptive_store();
  std::lock_guard lock(store.mutex);
  auto found = store.entries.find(*session);
  if (found == store.entries.end()) found = store.entries.emplace(*session, AdaptiveThreshold{base, 0.5}).first;
  // A changed base discards the ratio learned under the old one.
  if (found->second.base != base) found->second = {base, 0.5};
  update(found->second);
  return adaptive_threshold_value(base, found->second.savings_ratio);
}

}  // namespace

std::uint64_t adaptive_threshold_value(std::uint64_t base, double ratio) {
  const double multiplier = std::clamp(std::exp2(1.0 - 2.0 * ratio), 0.5, 2.0);
  const double product = std::round(static_cast<double>(base) * multiplier);
  std::uint64_t t = 0;
  // This is 2^64 as a double; casting a product this large to the integer type would be undefined,
  // so it saturates instead.
  if (product >= 18446744073709551616.0) {
    t = std::numeric_limits<std::uint64_t>::max();
  } else if (product > 0) {
    t = static_cast<std::uint64_t>(product);
  }
  // Half is rounded up for an odd base: 5 gives 3.
  const std::uint64_t low = base - base / 2;
  const std::uint64_t high = base > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max()
                                                                                 : base * 2;
  return std::clamp(t, low, high);
}

std::uint64_t current_adaptive_threshold(std::uint64_t base) {
  return with_adaptive_entry(base, [](AdaptiveThreshold&) {});
}

std::uint64_t reprobe_adaptive_threshold(std::uint64_t base, bool adaptive) {
  if (!adaptive) return base;
  return with_adaptive_entry(base, [](AdaptiveThreshold& entry) {
    entry.savings_ratio += (0.5 - entry.savings_ratio) * 0.1;
  });
}

std::uint64_t record_realized_savings(std::uint64_t base, std::uint64_t total, std::uint64_t saved) {
  return with_adaptive_entry(base, [&](AdaptiveThreshold& entry) {
    // A pass without tokens has no share to learn from, and the division below needs a total above
    // 0.
    if (total == 0) return;
    const double realized = static_cast<double>(std::min(saved, total)) / static_cast<double>(total);
    // From 0.5, a pass that saves 90% moves the ratio to 0.6, and a base of 1000 then gives 871.
    entry.savings_ratio += (realized - entry.savings_ratio) * 0.25;
  });
}

void forget_adaptive_threshold(const std::string& session_id) {
  AdaptiveThresholdStore& store = adaptive_store();
  std::lock_guard lock(store.mutex);
  store.entries.erase(session_id);
}

}  // namespace wendro::supervisor::condense
