#pragma once
// The promotion test: books a turn's outcome into the records it reached and
// moves them shadow -> trial -> active, or retires them.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "wendro/config/config_file.hpp"
#include "wendro/supervisor/learning/evolution/record.hpp"

namespace wendro::evolution {

struct TurnGrade {
  double outcome = 0;                  // 0 off-target .. 1 delivered
  std::map<std::string, bool> applies;  // record id -> bears on the request
  bool operator==(const TurnGrade&) const = default;
};

struct PromotionSettings {
  std::uint32_t min_samples = 10;
  double noise_margin = 0.15;
  double cost_allowance = 0.10;
  double cost_per_gain = 2.0;
  std::uint32_t max_trial_uses = 40;
};
PromotionSettings promotion_settings(const config::EvolutionFile& file);

bool grade_covers(const std::optional<TurnGrade>& grade, const std::string& id);
bool scopes_overlap(const ArtifactScope& a, const ArtifactScope& b);

struct TrialCount {
  bool counts = false;
  double value = 0;
};
// Sets the measure when unset, and says whether the turn counts for the
// record and with what value (a graded turn judged not to bear on the
// record adds one false trigger).
TrialCount count_trial_verdict(EvolutionRecord& record, bool passed, const std::optional<TurnGrade>& grade);

// The comparison of a record's two arms.
struct ArmComparison {
  bool enough = false;
  double gain = 0;
  double spread = 0;
  double call_change = 0;
  double t = 0;
};
ArmComparison compare_arms(const EvolutionRecord& record, const PromotionSettings& settings);
// "pass rate {:+.2} ± {:.2} vs concurrent control, API calls {:+.0}%"
std::string pass_rate_detail(const ArmComparison& comparison);

// What a treatment turn decided for a record; none when its state stays.
enum class Decision : std::uint8_t { promoted, regressed, trial_inconclusive, pruned };
// Decides a trial or active record from its counts (attempts as booked).
std::optional<Decision> decide_record(EvolutionRecord& record, std::uint64_t attempts,
                                      const PromotionSettings& settings);

// Books the turn's outcome into the reached records and makes the state
// decisions that follow; reads and writes the registry itself.
void run_promotion_test(const std::set<std::string>& treatment, const std::set<std::string>& control,
                        std::optional<bool> verdict, std::uint32_t api_calls, const std::optional<TurnGrade>& grade,
                        const PromotionSettings& settings);

}  // namespace wendro::evolution
