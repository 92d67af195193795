/*
 * Answers the words of `/learning evolution` by reading or changing the registry of generated
 * behaviours. One entry function picks the action from the first word and hands it to a helper,
 * and the result is an outcome object whose `subcommand` tells the renderer which form to draw. A
 * state change takes the registry lock, reads the file again, edits one record in memory and saves
 * the whole registry. Distilling answers at once, and its result arrives later as a supervisor
 * notice.
 */
#include "wendro/commands/evolution.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "wendro/accounting/detached_job.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/session/supervisor_notice.hpp"
#include "wendro/supervisor/learning/evolution/cycle.hpp"
#include "wendro/supervisor/learning/evolution/local_decisions.hpp"
#include "wendro/supervisor/learning/evolution/registry.hpp"
#include "wendro/supervisor/learning/evolution/synthesize/capabilities.hpp"

namespace wendro::commands {

namespace {

using nlohmann::json;
using evolution::ArtifactState;
using evolution::EvolutionRecord;

constexpr std::string_view kEvolutionUsage =
    "usage: /learning evolution [list|show <id>|approve <id>|reject <id>|rollback <id>|distill]";

// The numbered placeholders let the id and the team appear twice: for rule `r1` of team `ops` the
// command named at the end is `wendro team --team ops retire r1`.
std::string team_message(std::string_view id, std::string_view origin) {
  return fmt::format(
      "Rule {0} belongs to team {1}: the team's server decides its state. Stop it with `wendro team --team {1} retire "
      "{0}`.",
      id, origin);
}

// Keeps the records whose scope fits the project and the role as `plain_role_name` gives it. That
// same name goes into the outcome as `domain`, so the view shows the name the filter used.
Result<LearningOutcome> evolution_list(std::string_view role, std::string_view project) {
  auto registry = evolution::load_evolution_registry();
  if (!registry) return fail(registry.error());
  const std::string domain = evolution::plain_role_name(role);
  json records = json::array();
  for (const EvolutionRecord& record : registry->records)
    if (evolution::artifact_scope_matches(record.scope, project, domain))
      records.push_back(evolution::evolution_record_json_value(record));
  // Counted before `records` is moved into the outcome, because the size of a moved-from array no
  // longer tells how many there were.
  const std::size_t total = records.size();
  return LearningOutcome{json{{"domain", domain},
                              {"project", project},
                              {"records", std::move(records)},
                              {"subcommand", "evolution_list"},
                              {"total", total}}};
}

// The lookup has two layers: the outer result fails when the registry cannot be searched, the
// inner value is empty when no record has the id. Both end as errors of the command, not as error
// outcomes.
Result<LearningOutcome> evolution_show(const std::string& id) {
  auto found = evolution::find_evolution_record(id);
  if (!found) return fail(found.error());
  if (!*found) return fail(fmt::format("evolution record '{}' not found", id));
  auto path = evolution::artifact_file_path(**found);
  if (!path) return fail(path.error());
  auto text = files::read_file(*path);
  // An artifact that cannot be read or is not valid UTF-8 becomes an empty text, so the record
  // itself can still be shown. Invalid bytes must stay out of the object, since nlohmann's `dump`
  // throws on them by default.
  const std::string artifact = text && utf8::valid(*text) ? *text : std::string();
  return LearningOutcome{json{{"native_artifact", artifact},
                              {"record", json::parse(evolution::write_evolution_record(**found))},
                              {"subcommand", "evolution_show"}}};
}

// Expects `approve`, `reject` or `rollback`; the last branch takes whatever is not one of the
// first two, so the caller has to refuse other words first.
Result<LearningOutcome> change_state(const std::string& id, const std::string& action) {
  auto first = evolution::find_evolution_record(id);
  if (!first) return fail(first.error());
  // A quick answer that needs no lock. An unknown id is not refused here but passes on to the
  // search under the lock, which gives the final word.
  if (*first && (*first)->origin && action == "rollback")
    return learning_error_outcome(team_message(id, *(*first)->origin));

  auto path = evolution::evolution_registry_path();
  if (!path) return fail(path.error());
  // The lock comes before the read and is held until the function returns. Reading first would let
  // another process save in between, and the save below would then overwrite its change.
  auto lock = evolution::lock_evolution_registry(*path, config::LockFailureNames::lock_file);
  if (!lock) return fail(lock.error());
  auto registry = evolution::read_evolution_registry_file(*path);
  if (!registry) return fail(registry.error());
  auto found = std::find_if(registry->records.begin(), registry->records.end(),
                            [&](const EvolutionRecord& r) { return r.id == id; });
  if (found == registry->records.end()) return fail(fmt::format("evolution record '{}' not found", id));
  // A reference into the loaded registry, not a copy: the edits below reach the file because
  // `*registry` is saved as a whole.
  EvolutionRecord& record = *found;
  // Checked again under the lock: a sync may have made it a team record
  // since the first look. The team decides its state; the person's approval
  // or veto is kept here and decides whether it acts in this machine.
  if (record.origin) {
    // Approve and reject store the person's decision even though the record's state stays as it
    // is; rollback stores nothing. In either case the registry is not saved and the answer is the
    // team message.
    if (action != "rollback") {
      const auto decision =
          action == "approve" ? evolution::LocalDecision::approved : evolution::LocalDecision::vetoed;
      if (auto kept = evolution::record_local_decision(record, decision); !kept) return fail(kept.error());
    }
    return learning_error_outcome(team_message(id, *record.origin));
  }
  if (action == "approve") {
    // Approval moves a record from shadow to trial and from nowhere else, so approving the same id
    // twice is refused the second time.
    if (record.state != ArtifactState::shadow) return fail("only a shadow candidate can be approved");
    record.state = ArtifactState::trial;
    record.explicit_authorization = true;
    // The trial starts with empty control figures. Rollback clears the treatment side, so a record
    // that is rolled back and approved again has both sides at zero.
    record.control_successes = record.control_failures = 0;
    record.control_calls = 0;
    record.control_log_calls = record.control_log_calls_sq = record.control_score = 0.0;
    evolution::append_history_event(record, "approved", "user approved bounded live trial");
  } else if (action == "reject") {
    // Rejection has no state condition: a shadow, trial or active record can all be rejected.
    record.state = ArtifactState::rejected;
    evolution::append_history_event(record, "rejected", "user rejected generated behavior");
  } else {
    if (record.state != ArtifactState::trial && record.state != ArtifactState::active)
      return fail("only a trial or active behavior can be rolled back");
    // Back to shadow, from where the record can be approved again. The counts of the ended trial
    // are dropped so that they do not add to those of the next one.
    record.state = ArtifactState::shadow;
    record.trial_attempts = record.treatment_calls = 0;
    record.shadow_matches = record.trial_uses = record.successes = record.failures = 0;
    record.treatment_log_calls = record.treatment_log_calls_sq = record.treatment_score = 0.0;
    evolution::append_history_event(record, "rollback", "user requested rollback");
  }
  record.updated = evolution::now_text();
  // A behaviour that may act only after the person's word gets it here.
  if (action != "rollback" && evolution::needs_local_approval(record)) {
    const auto decision =
        action == "approve" ? evolution::LocalDecision::approved : evolution::LocalDecision::vetoed;
    // The decision is stored before the registry is saved. When storing it fails, the new state
    // exists only in memory and the registry file keeps the old one.
    if (auto kept = evolution::record_local_decision(record, decision); !kept) return fail(kept.error());
  }
  const EvolutionRecord changed = record;
  if (auto saved = evolution::save_evolution_registry(*path, *registry); !saved) return fail(saved.error());
  LearningOutcome outcome{json{{"action", action},
                               {"record", evolution::evolution_record_json_value(changed)},
                               {"subcommand", "evolution_action"}}};
  // Set only after a successful save, so the session applies its behaviours anew from a registry
  // that already holds the change.
  outcome.reapply_behaviours = true;
  return outcome;
}

// The job outlives this call, so it owns copies of the configuration and of both string views,
// whose text may be gone by the time it runs. The capability context is read in the capture list,
// which is evaluated on the calling thread.
LearningOutcome evolution_distill(const std::string& session_id, const config::LoadedConfig& config, std::string_view role,
                        std::string_view project) {
  // The job runs on a thread of its own: it takes the session's capability context along.
  accounting::start_detached_job(
      session_id, "the distilling of behaviours", nullptr,
      [config, role = std::string(role), project = std::string(project),
       capabilities = evolution::current_capability_context()](std::stop_token) {
        const evolution::CapabilityContextScope scope(capabilities);
        // The command has already answered when this ends, so failure, an empty result and the
        // candidate names are all told through notices.
        auto names = evolution::run_store_synthesis(config, role, project);
        if (!names)
          session::emit_supervisor_notice("evolution store distill failed: " + names.error().to_string());
        else if (names->empty())
          session::emit_supervisor_notice("evolution store distill: no recurring pattern qualified");
        else
          session::emit_supervisor_notice(fmt::format("evolution store distill: candidates {}", fmt::join(*names, ", ")));
      });
  // Shaped like a state change, with a record that has a name and a state, so the same view form
  // prints `distill: cross-store synthesis -> started in background`.
  return LearningOutcome{json{{"action", "distill"},
                              {"record", json{{"name", "cross-store synthesis"}, {"state", "started in background"}}},
                              {"subcommand", "evolution_action"}}};
}

}  // namespace

// No words means `list`. Only `show` and the three state changes need an id; further words are
// ignored, so `list x` lists as usual.
Result<LearningOutcome> learning_evolution_command(const std::string& session_id, const config::LoadedConfig& config,
                                                   std::string_view role, std::string_view project,
                                                   const std::vector<std::string>& words) {
  const std::string action = words.empty() ? "list" : words.front();
  if (action == "list") return evolution_list(role, project);
  if (action == "distill") return evolution_distill(session_id, config, role, project);
  if (action != "show" && action != "approve" && action != "reject" && action != "rollback")
    return learning_error_outcome(std::string(kEvolutionUsage));
  if (words.size() < 2 || utf8::is_blank(words[1])) return learning_error_outcome(std::string(kEvolutionUsage));
  if (action == "show") return evolution_show(words[1]);
  return change_state(words[1], action);
}

}  // namespace wendro::commands
