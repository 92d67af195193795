/*
 * Runs the daily upkeep of evolution records and starts synthesis rounds over the store. The age
 * of one stamp file's modification time decides whether the daily cycle may start, and both entry
 * points rewrite that stamp before they do any work. The cycle then loads the registry, retires
 * the stale records one by one and ends in synthesize_from_store, whose result it returns. The
 * direct path skips the age test and the retiring, and the detached path wraps the direct one in
 * its own accounting and capability context.
 */
#include "wendro/supervisor/learning/evolution/cycle.hpp"

#include <sys/stat.h>

#include <system_error>

#include <fmt/format.h>

#include "wendro/accounting/accounting.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/rfc3339.hpp"
#include "wendro/supervisor/learning/evolution/registry.hpp"
#include "wendro/supervisor/learning/evolution/report.hpp"
#include "wendro/supervisor/learning/evolution/synthesize/capabilities.hpp"
#include "wendro/supervisor/learning/evolution/synthesize/round.hpp"

namespace wendro::evolution {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

constexpr std::string_view kStaleDetail = "no trigger match or use for {} days";

// The text written is informational: ran_within_a_day reads the file's modification time, not its
// content.
Status write_stamp(const fs::path& path) {
  if (auto written = files::write_file_atomic(path, now_text()); !written)
    return fail(Error(fmt::format("could not write {}", path.string())).caused_by(written.error()));
  return {};
}

// Whether a round started less than 24 hours ago, by the stamp's time.
bool ran_within_a_day(const fs::path& stamp) {
  struct stat info {};
  // A stamp that does not exist yet, or cannot be examined, counts as no recent round, so the
  // first cycle can start.
  if (::stat(stamp.c_str(), &info) != 0) return false;
  const auto at = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
  const auto age = Clock::now() - at;
  // A stamp dated in the future gives a negative age and does not block the cycle; otherwise a
  // clock set back could hold it up for longer than a day.
  return age >= Clock::duration::zero() && age < kCycleEvery;
}

}  // namespace

Result<fs::path> store_synthesis_stamp_path() {
  auto folder = evolution_dir();
  if (!folder) return folder;
  return *folder / "store-synthesis.stamp";
}

bool is_stale(const EvolutionRecord& record, Clock::time_point now) {
  // Records that came from a team carry an origin and are not retired for age here.
  if (record.origin) return false;
  if (record.state != ArtifactState::shadow && record.state != ArtifactState::trial &&
      record.state != ArtifactState::active)
    return false;
  auto updated = rfc3339::parse_instant(record.updated);
  // A timestamp that does not parse keeps the record: without a known age it is not retired.
  if (!updated) return false;
  const auto at = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(updated->seconds) + std::chrono::nanoseconds(updated->nanos)));
  return now - at > kStaleAfter;
}

Result<std::vector<std::string>> run_evolution_cycle(const std::string& role, const std::string& project,
                                                     const config::LoadedConfig& config, bool trust_global_rules) {
  if (!config.learning.evolution.enabled) return std::vector<std::string>{};
  auto stamp = store_synthesis_stamp_path();
  if (!stamp) return fail(stamp.error());
  if (ran_within_a_day(*stamp)) return std::vector<std::string>{};
  // The stamp goes down before the work, so a cycle that fails later still counts as started and
  // the next attempt waits out the 24 hours. If the stamp cannot be written, nothing else runs.
  if (auto written = write_stamp(*stamp); !written) return fail(written.error());

  const Clock::time_point reference = Clock::now();
  auto registry = load_evolution_registry();
  if (!registry) return fail(registry.error());
  for (const EvolutionRecord& seen : registry->records) {
    if (!is_stale(seen, reference)) continue;
    // Set inside the callback, so that a record which turned out to be no longer stale is not
    // reported as retired.
    bool retired = false;
    auto saved = update_evolution_record(seen.id, [&](EvolutionRecord& record, const Registry&) {
      // Another process may have changed it since the unlocked read.
      if (!is_stale(record, Clock::now())) return false;
      record.state = ArtifactState::retired;
      record.retired = now_text();
      // The constant is in seconds, so 7,776,000 / 86,400 puts 90 in the text.
      append_history_event(record, "stale", fmt::format(kStaleDetail, kStaleAfter.count() / 86'400));
      retired = true;
      return true;
    });
    // The first failed update ends the cycle before synthesis; records retired earlier in the loop
    // stay retired.
    if (!saved) return fail(saved.error());
    if (retired && *saved) report_evolution_change(**saved, "stale");
  }
  return synthesize_from_store(role, project, config, trust_global_rules);
}

Result<std::vector<std::string>> run_store_synthesis(const config::LoadedConfig& config, const std::string& role,
                                                     const std::string& project) {
  // An explicit request fails when evolution is off, whereas the daily cycle quietly returns an
  // empty list.
  if (!config.learning.evolution.enabled) return fail("[supervisor.learning.evolution] is disabled");
  auto stamp = store_synthesis_stamp_path();
  if (!stamp) return fail(stamp.error());
  // Renewing the stamp here also pushes the next daily cycle back by 24 hours, along with its
  // retiring of stale records.
  if (auto written = write_stamp(*stamp); !written) return fail(written.error());
  return synthesize_from_store(role, project, config, false);
}

Result<std::vector<std::string>> distill_rules_detached(const config::LoadedConfig& config) {
  // The capability scope is opened inside the callback and must live until the synthesis returns,
  // since it is undone when the callback ends.
  return accounting::run_detached(std::string(), [&] {
    // No session runs this scan: it admits what the recorded sessions reported and used.
    const CapabilityContextScope capabilities(recorded_sessions_capability_context());
    return run_store_synthesis(config, std::string(), std::string());
  });
}

}  // namespace wendro::evolution
