/*
 * Moves behaviours through shadow, trial, active and retired on the evidence of graded turns. Each
 * record holds two arms: control, turns where it was withheld, and treatment, turns where it was
 * used. run_promotion_test adds the turn to the control arms first, which may start a trial, then
 * to the treatment arms, and decide_record compares the two. Counts, scores and call sums must
 * grow together for the same turns, since the comparison divides the sums by the counts. Changes
 * go through update_evolution_record, and events are reported only after it succeeds.
 */
#include "wendro/supervisor/learning/evolution/promotion.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "wendro/core/log.hpp"
#include "wendro/supervisor/learning/evolution/registry.hpp"
#include "wendro/supervisor/learning/evolution/report.hpp"

namespace wendro::evolution {

namespace {

// Adds to a real-valued sum, keeping it finite.
void add_finite(double& sum, double amount) {
  // Any non-finite result becomes the largest double, so one bad amount cannot leave an infinity
  // or NaN in the stored record.
  const double next = sum + amount;
  sum = std::isfinite(next) ? next : std::numeric_limits<double>::max();
}

// Changes only the record passed in, so it belongs inside an update_evolution_record callback,
// where the change is saved.
void retire(EvolutionRecord& record, std::string_view event, std::string_view detail) {
  record.state = ArtifactState::retired;
  record.retired = now_text();
  append_history_event(record, event, detail);
}

}  // namespace

PromotionSettings promotion_settings(const config::EvolutionFile& file) {
  // The values are assigned by position and must follow the order of the fields in
  // PromotionSettings.
  return PromotionSettings{file.min_samples, file.noise_margin, file.cost_allowance, file.cost_per_gain,
                           file.max_trial_uses};
}

// True also when the grade says the behaviour did not apply; it asks only whether the question was
// answered.
bool grade_covers(const std::optional<TurnGrade>& grade, const std::string& id) {
  return grade && grade->applies.contains(id);
}

// An unset project or domain matches any value. Two scopes for the same project overlap if one has
// no domain, while two different projects do not overlap whatever their domains.
bool scopes_overlap(const ArtifactScope& a, const ArtifactScope& b) {
  if (a.project && b.project && *a.project != *b.project) return false;
  if (a.domain && b.domain && *a.domain != *b.domain) return false;
  return true;
}

// Decides whether a turn counts for the record and with what value from 0 to 1. It may change the
// record even when the turn does not count, by fixing the measure or adding a false trigger.
TrialCount count_trial_verdict(EvolutionRecord& record, bool passed, const std::optional<TurnGrade>& grade) {
  if (!record.measure) {
    const bool fresh = record.successes == 0 && record.failures == 0 && record.control_successes == 0 &&
                       record.control_failures == 0;
    // The measure is fixed once. A record that already holds counts stays with pass or fail,
    // because its earlier samples have no graded scores to add to.
    record.measure = fresh ? TrialMeasure::graded : TrialMeasure::verdict;
  }
  if (*record.measure == TrialMeasure::verdict) return {true, passed ? 1.0 : 0.0};
  // A graded record needs an answer about itself; without one the turn is no evidence either way.
  if (!grade || grade->applies.empty()) return {};
  auto found = grade->applies.find(record.id);
  if (found == grade->applies.end()) return {};
  // The behaviour was exposed on a request it does not address, so the turn says nothing about its
  // quality and is kept out of both arms.
  if (!found->second) {
    saturating_add(record.false_triggers, 1);
    return {};
  }
  return {true, grade->outcome};
}

ArmComparison compare_arms(const EvolutionRecord& r, const PromotionSettings& settings) {
  ArmComparison out;
  const double nT = static_cast<double>(r.successes) + static_cast<double>(r.failures);
  const double nC = static_cast<double>(r.control_successes) + static_cast<double>(r.control_failures);
  // At least one sample per arm is required even if min_samples is 0, because the counts are
  // divisors below. When this is false, the other fields keep their defaults and must not be used.
  out.enough = nT >= 1 && nC >= 1 && nT >= settings.min_samples && nC >= settings.min_samples;
  if (!out.enough) return out;
  const bool graded = r.measure == TrialMeasure::graded;
  const double sT = graded ? r.treatment_score : static_cast<double>(r.successes);
  const double sC = graded ? r.control_score : static_cast<double>(r.control_successes);
  // Adding one success and one failure to each arm pulls small samples towards one half. With 8 of
  // 10 against 4 of 10, the rates are 9/12 = 0.75 and 5/12 = 0.42, a gain of 0.33.
  const double rT = (sT + 1) / (nT + 2);
  const double rC = (sC + 1) / (nC + 2);
  out.gain = rT - rC;
  auto beta_variance = [](double a, double b) { return a * b / ((a + b) * (a + b) * (a + b + 1)); };
  // The standard deviation of the difference between two beta distributions. In the same example
  // it is sqrt(27/1872 + 35/1872) = 0.18, so 2.5 spreads are 0.45 and the gain of 0.33 is not yet
  // enough to promote.
  out.spread = std::sqrt(beta_variance(sT + 1, nT - sT + 1) + beta_variance(sC + 1, nC - sC + 1));
  // The control mean is held to at least one call, which keeps the division defined. Means of 12
  // for control and 9 for treatment give (9 - 12) / 12 = -0.25, a quarter fewer calls.
  const double mC = std::max(static_cast<double>(r.control_calls) / nC, 1.0);
  out.call_change = (static_cast<double>(r.treatment_calls) / nT - mC) / mC;
  const double muT = r.treatment_log_calls / nT;
  const double muC = r.control_log_calls / nC;
  auto variance = [](double n, double sq, double mu) {
    // One sample has no variance; infinity here makes `root` non-finite and so sets t to 0, which
    // rules out promotion by saving.
    if (n < 2) return std::numeric_limits<double>::infinity();
    // Rounding can push the difference of squares slightly below zero, hence the floor.
    return std::max(0.0, (sq - n * mu * mu) / (n - 1));
  };
  const double e = variance(nC, r.control_log_calls_sq, muC) / nC + variance(nT, r.treatment_log_calls_sq, muT) / nT;
  const double root = std::sqrt(e);
  // Welch's t statistic on the logarithms of the call counts, positive when treatment used fewer
  // calls. Zero spread also gives 0, not a division by zero.
  out.t = e > 0 && std::isfinite(root) ? (muC - muT) / root : 0;
  return out;
}

std::string pass_rate_detail(const ArmComparison& c) {
  // For a gain of 0.33, a spread of 0.18 and a call change of -0.25 this reads "pass rate +0.33 ±
  // 0.18 vs concurrent control, API calls -25%".
  return fmt::format("pass rate {:+.2f} ± {:.2f} vs concurrent control, API calls {:+.0f}%", c.gain, c.spread,
                     c.call_change * 100);
}

// Applies at most one transition and changes the record to match. Promotion is tested before
// regression, and both before the trial limit, so a trial that reaches its limit with clear
// evidence still gets the clear result. Shadow records pass through unchanged.
std::optional<Decision> decide_record(EvolutionRecord& record, std::uint64_t attempts,
                                      const PromotionSettings& s) {
  const ArmComparison c = compare_arms(record, s);
  if (record.state == ArtifactState::trial) {
    if (c.enough) {
      const double g = c.gain;
      const double sigma = c.spread;
      // A better pass rate may cost more calls in proportion: with a gain of 0.3, cost_per_gain 2
      // and cost_allowance 0.1, calls may rise by up to 70%.
      const bool by_gain = g > s.noise_margin && g >= 2.5 * sigma && c.call_change <= g * s.cost_per_gain + s.cost_allowance;
      // The other way in: clearly fewer calls, with a pass rate that is, beyond the spread, no
      // worse than the noise margin allows.
      const bool by_saving = c.call_change < -s.cost_allowance && g + s.noise_margin >= 2.5 * sigma && c.t >= 2.5;
      if (by_gain || by_saving) {
        record.state = ArtifactState::active;
        record.promoted = now_text();
        append_history_event(record, "promoted", pass_rate_detail(c));
        return Decision::promoted;
      }
      if (g <= -2.5 * sigma) {
        retire(record, "regressed", pass_rate_detail(c));
        return Decision::regressed;
      }
    }
    // Attempts include turns judged not to apply, so a behaviour that keeps missing its requests
    // still ends its trial. With max_trial_uses 20, that is after 20 counted uses or 40 attempts.
    // The cast keeps the doubling from overflowing.
    if (record.trial_uses >= s.max_trial_uses || attempts >= 2 * static_cast<std::uint64_t>(s.max_trial_uses)) {
      retire(record, "trial_inconclusive",
             c.enough ? pass_rate_detail(c) : std::string("bounded trial ended without enough verdicts"));
      return Decision::trial_inconclusive;
    }
    return std::nullopt;
  }
  // An active record gains no new control samples, so its growing treatment arm is compared with
  // the control gathered during its trial. The spread plays no part here: the gain alone must
  // justify the cost, or the saving a small loss.
  if (record.state == ArtifactState::active && c.enough) {
    const double g = c.gain;
    const bool keeps = (g > 0 && c.call_change <= g * s.cost_per_gain + s.cost_allowance) ||
                       (g >= -s.noise_margin && c.call_change < -s.cost_allowance);
    if (!keeps) {
      retire(record, "pruned", pass_rate_detail(c));
      return Decision::pruned;
    }
  }
  return std::nullopt;
}

void run_promotion_test(const std::set<std::string>& treatment, const std::set<std::string>& control,
                        std::optional<bool> verdict, std::uint32_t api_calls, const std::optional<TurnGrade>& grade,
                        const PromotionSettings& settings) {
  // Zero calls are treated as one, since the logarithm of zero is not finite.
  const double calls_log = std::log(std::max<double>(api_calls, 1));

  if (verdict && !control.empty()) {
    auto registry = load_evolution_registry();
    if (!registry) {
      log::failure(fmt::format("evolution registry unavailable; control verdict dropped: {}",
                               registry.error().to_string()));
    } else {
      // The scopes already on trial, used to keep overlapping behaviours from being tried at once,
      // when their effects could not be told apart.
      std::vector<ArtifactScope> trial_scopes;
      for (const EvolutionRecord& r : registry->records)
        if (r.state == ArtifactState::trial) trial_scopes.push_back(r.scope);
      for (const std::string& id : control) {
        bool entered = false;
        auto saved = update_evolution_record(id, [&](EvolutionRecord& r, const Registry&) {
          // The state is checked on the record being updated, as it may have moved on since the
          // exposure was gathered.
          if (r.state != ArtifactState::shadow && r.state != ArtifactState::trial) return true;
          const TrialCount count = count_trial_verdict(r, *verdict, grade);
          // The measure or false_triggers may have changed even though the turn does not count, so
          // this returns true as well.
          if (!count.counts) return true;
          saturating_add(*verdict ? r.control_successes : r.control_failures, 1);
          add_finite(r.control_score, count.value);
          saturating_add(r.control_calls, api_calls);
          add_finite(r.control_log_calls, calls_log);
          add_finite(r.control_log_calls_sq, calls_log * calls_log);
          if (r.state != ArtifactState::shadow) return true;
          // Widened before adding, so two large counters cannot overflow.
          const std::uint64_t n = static_cast<std::uint64_t>(r.control_successes) + r.control_failures;
          // An effectful behaviour needs both its explicit authorization and local approval before
          // a trial.
          const bool unauthorized_effect =
              r.effect == ArtifactEffect::effectful && (!r.explicit_authorization || !locally_approved(r));
          const bool overlapping = std::any_of(trial_scopes.begin(), trial_scopes.end(),
                                               [&](const ArtifactScope& s) { return scopes_overlap(r.scope, s); });
          // The record stays in shadow and keeps its samples; the test runs again at its next
          // counted control turn.
          if (n < settings.min_samples || unauthorized_effect || overlapping) return true;
          r.state = ArtifactState::trial;
          const double s = r.measure == TrialMeasure::graded ? r.control_score : r.control_successes;
          // The same smoothing as in compare_arms: 15 passes in 20 samples give 16/22, shown as
          // 0.73.
          const double rate = (s + 1) / (static_cast<double>(n) + 2);
          append_history_event(
              r, "trial",
              fmt::format("shadow screen: {} samples, pass rate {:.2f}; control restarts concurrently", n, rate));
          // The screening samples came before any trial use. Clearing the whole control arm, sums
          // included, makes the trial compare turns from the same period.
          r.control_successes = 0;
          r.control_failures = 0;
          r.control_calls = 0;
          r.control_score = 0;
          r.control_log_calls = 0;
          r.control_log_calls_sq = 0;
          entered = true;
          return true;
        });
        if (saved && *saved && entered) {
          // Added at once, so that a later id in this loop with an overlapping scope stays in
          // shadow.
          trial_scopes.push_back((*saved)->scope);
          report_evolution_change(**saved, "trial");
        }
      }
    }
  }

  for (const std::string& id : treatment) {
    std::optional<Decision> decision;
    auto saved = update_evolution_record(id, [&](EvolutionRecord& r, const Registry&) {
      r.last_used = now_text();
      // Taking the larger value keeps attempts from falling below the counted uses when the stored
      // trial_attempts lags behind.
      std::uint64_t attempts = std::max<std::uint64_t>(r.trial_attempts, r.trial_uses);
      if (verdict) {
        const TrialCount count = count_trial_verdict(r, *verdict, grade);
        // Must follow count_trial_verdict, which sets the measure on first use. A graded record's
        // attempt needs an answer about it, so a turn where grading failed does not bring the
        // limit closer.
        if (r.state == ArtifactState::trial &&
            (r.measure == TrialMeasure::verdict || (grade && grade_covers(grade, id)))) {
          if (attempts < std::numeric_limits<std::uint64_t>::max()) ++attempts;
          r.trial_attempts = attempts;
        }
        if (count.counts) {
          // Limited to the trial, while the sums below keep growing after promotion for the
          // pruning test.
          if (r.state == ArtifactState::trial) saturating_add(r.trial_uses, 1);
          saturating_add(*verdict ? r.successes : r.failures, 1);
          add_finite(r.treatment_score, count.value);
          saturating_add(r.treatment_calls, api_calls);
          add_finite(r.treatment_log_calls, calls_log);
          add_finite(r.treatment_log_calls_sq, calls_log * calls_log);
          append_history_event(r, *verdict ? "success" : "failure",
                               fmt::format("score {:.2f}, {} API calls", count.value, api_calls));
        }
      }
      // Decided inside the same update, so the new counts and the transition they cause are saved
      // together.
      decision = decide_record(r, attempts, settings);
      return true;
    });
    if (!saved || !*saved || !decision) continue;
    const EvolutionRecord& record = **saved;
    switch (*decision) {
      case Decision::promoted:
        // The replaced records are retired only once the promotion is saved, so a failed save does
        // not leave the user with neither version.
        for (const std::string& old : record.superseded_ids) {
          (void)update_evolution_record(old, [&](EvolutionRecord& r, const Registry&) {
            retire(r, "retired", fmt::format("superseded by promoted {}", record.id));
            return true;
          });
        }
        report_evolution_change(record, "promoted");
        break;
      case Decision::regressed: report_evolution_change(record, "regressed"); break;
      case Decision::trial_inconclusive: report_evolution_change(record, "trial_inconclusive"); break;
      case Decision::pruned: report_evolution_change(record, "pruned"); break;
    }
  }
}

}  // namespace wendro::evolution
