// The rules page, the background rule scan and rule retirement.
#include <cstdio>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "wendro/board/records.hpp"
#include "wendro/config/load.hpp"
#include "wendro/core/files.hpp"
#include "wendro/supervisor/learning/evolution/registry.hpp"
#include "wendro/supervisor/learning/evolution/synthesize/proposal.hpp"
#include "wendro/ui/json_out.hpp"
#include "wendro/ui/routes.hpp"

namespace wendro::ui {

namespace {

namespace evo = evolution;

// The record page may retire one of the user's own rules (no `origin`) while
// it is still being tried or in use.
bool record_is_retirable(const evo::EvolutionRecord& record) {
  // The page's can_retire flag, the route's first check and the check under the registry lock all
  // use this one test, so a change here moves all three together.
  return !record.origin && (record.state == evo::ArtifactState::shadow || record.state == evo::ArtifactState::trial ||
                            record.state == evo::ArtifactState::active);
}

// The artifact file's text; none when its path cannot be formed or the file
// cannot be read.
std::optional<std::string> artifact_text(const evo::EvolutionRecord& record) {
  auto path = evo::artifact_file_path(record);
  // Both failures give none instead of an error, so one missing or unreadable artifact does not
  // stop rules_route from listing the other rules.
  if (!path) return std::nullopt;
  auto text = files::read_file(*path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Writes one element of the array that rules_route has open. It reads the rule's artifact file as
// it goes, so the cost of the page grows with the number of records.
void write_rule_entry(JsonOut& j, const evo::EvolutionRecord& record) {
  j.open_object();
  j.key("id");
  j.string(record.id);
  j.key("name");
  j.string(record.name);
  j.key("description");
  j.string(record.description);
  j.key("text");
  j.opt_string(artifact_text(record));
  j.key("published");
  j.null();
  j.key("kind");
  j.string(evo::kind_name(record.kind));
  j.key("state");
  j.string(evo::state_name(record.state));
  j.key("project");
  j.opt_string(record.scope.project);
  j.key("domain");
  j.opt_string(record.scope.domain);
  // The key says team but the value is the record's origin; a record that has one also gets
  // can_retire false.
  j.key("team");
  j.opt_string(record.origin);
  const std::pair<std::string_view, std::uint32_t> counters[] = {
      {"shadow_matches", record.shadow_matches}, {"trial_uses", record.trial_uses},
      {"successes", record.successes},           {"failures", record.failures},
      {"control_successes", record.control_successes}, {"control_failures", record.control_failures}};
  for (const auto& [key, value] : counters) {
    j.key(key);
    j.u64(value);
  }
  j.key("reason");
  // back() needs a non-empty history. The reason is the newest event's detail: after a retirement
  // from this page it reads "you retired the rule in the record page".
  if (record.history.empty())
    j.null();
  else
    j.string(record.history.back().detail);
  j.key("history");
  j.open_array();
  for (const auto& event : record.history) {
    j.open_object();
    j.key("at");
    j.string(event.at);
    j.key("event");
    j.string(event.event);
    j.key("detail");
    j.string(event.detail);
    j.close_object();
  }
  j.close_array();
  j.key("created");
  j.string(record.created);
  j.key("updated");
  j.string(record.updated);
  j.key("promoted");
  j.opt_string(record.promoted);
  j.key("retired");
  j.opt_string(record.retired);
  // This holds only for the moment of writing. The record may change before the user acts on it,
  // so retire_rule_route tests again.
  j.key("can_retire");
  j.boolean(record_is_retirable(record));
  j.key("measure");
  if (record.measure)
    j.string(evo::measure_name(*record.measure));
  else
    j.null();
  j.key("treatment_score");
  j.f64(record.treatment_score);
  j.key("control_score");
  j.f64(record.control_score);
  j.key("treatment_calls");
  j.u64(record.treatment_calls);
  j.key("control_calls");
  j.u64(record.control_calls);
  j.close_object();
}

// Gives the text to show when no scan may start, or none when one may. rules_route puts it on the
// page and start_rule_scan answers 409 with it, so both tell the user the same thing.
std::optional<std::string> rule_generation_blocked(const config::LoadedConfig& config) {
  if (!config.learning.evolution.enabled) return "Rule generation is off. Turn it on in Config.";
  // The name is read after the override is laid over the configured model, so the check judges the
  // resulting model.
  const std::string model = config::overlay_model_profile(config.model_override, config.model).name;
  if (!evo::require_structured_output_model(model))
    return fmt::format(
        "Rule generation needs a supervisor model that enforces a response schema, and {} does not. Choose another "
        "supervisor model in Config.",
        model);
  return std::nullopt;
}

void write_scan(JsonOut& j, const RuleScanState& scan) {
  j.open_object();
  j.key("running");
  j.boolean(scan.running);
  j.key("finished");
  // Null covers both no scan yet and a scan under way, since start_rule_scan clears the last
  // result; "running" tells the two apart.
  if (!scan.finished) {
    j.null();
  } else {
    j.open_object();
    j.key("at");
    j.string(scan.finished->at);
    j.key("outcome");
    j.open_object();
    j.key("kind");
    const auto& outcome = scan.finished->outcome;
    // Each case must write the value for the "kind" key just opened. Three new rules give
    // {"kind":"new_rules","count":3}.
    switch (outcome.kind) {
      case ScanOutcome::Kind::none: j.string("none"); break;
      case ScanOutcome::Kind::new_rules:
        j.string("new_rules");
        j.key("count");
        j.u64(outcome.count);
        break;
      case ScanOutcome::Kind::failed:
        j.string("failed");
        j.key("error");
        j.string(outcome.error);
        break;
    }
    j.close_object();
    j.close_object();
  }
  j.close_object();
}

// The outcome of one generator run: the records it names must be in the
// registry with a history; those whose history starts with "shadow" are new.
ScanOutcome scan_outcome(const Result<std::vector<std::string>>& generated) {
  ScanOutcome outcome;
  if (!generated) {
    outcome.kind = ScanOutcome::Kind::failed;
    outcome.error = generated.error().to_string();
    return outcome;
  }
  std::uint64_t count = 0;
  // Histories that start with "shadow", "trial" and "shadow" give a count of 2. An empty list, or
  // one with no new rule, leaves the outcome as it was constructed.
  for (const auto& id : *generated) {
    auto record = evo::find_evolution_record(id);
    std::optional<std::string> failure;
    // The order matters: the lookup must have worked before its optional is read, the record must
    // exist before its history is, and the history must be non-empty before front().
    if (!record)
      failure = record.error().to_string();
    else if (!*record)
      failure = fmt::format("Generated rule {} is missing", id);
    else if ((*record)->history.empty())
      failure = fmt::format("Generated rule {} has no history", id);
    else if ((*record)->history.front().event == "shadow")
      ++count;
    // The first bad record ends the check and drops the count: one new rule followed by a missing
    // one is reported as failed.
    if (failure) {
      outcome.kind = ScanOutcome::Kind::failed;
      outcome.error = std::move(*failure);
      return outcome;
    }
  }
  if (count > 0) {
    outcome.kind = ScanOutcome::Kind::new_rules;
    outcome.count = count;
  }
  return outcome;
}

// Runs on a detached thread, so it owns what it uses: the shared pointer keeps the state alive,
// and the config is the one loaded when the scan was started.
void run_rule_scan(std::shared_ptr<UiServerState> state, config::LoadedConfig config) {
  Result<std::vector<std::string>> generated = fail("The rule scan did not finish");
  // An exception that leaves a thread's function ends the whole process, so one thrown by the
  // generator becomes a failed result.
  try {
    if (state->rule_generator)
      generated = state->rule_generator(config);
    else
      generated = fail("This server was started without a rule generator");
  } catch (const std::exception& e) {
    generated = fail(Error(e.what()).context("The rule scan did not finish"));
  }
  // The registry lookups are done before the mutex is taken, so they do not hold up a page load
  // that copies the scan state.
  ScanOutcome outcome = scan_outcome(generated);
  if (outcome.kind == ScanOutcome::Kind::failed)
    std::fprintf(stderr, "wendro: rule generation failed: %s\n", outcome.error.c_str());
  std::string at = board::format_time(board::now_time());
  std::lock_guard lock(state->scan_mutex);
  // The result and the flag change under one lock, so a reader cannot see the scan stopped without
  // its result. Clearing the flag lets the next scan start.
  state->scan.finished = FinishedScan{std::move(at), std::move(outcome)};
  state->scan.running = false;
}

// Retires the record with that id in one locked change of the registry. The
// record is looked at again under the lock, since another writer may have
// changed it since the page's check: one that is no longer retirable is left
// alone and answered as none. A refused lock names the lock file.
Result<std::optional<evo::EvolutionRecord>> retire_rule_from_record_page(const std::string& id) {
  return evo::update_evolution_record(
      id,
      [](evo::EvolutionRecord& record, const evo::Registry&) {
        if (!record_is_retirable(record)) return false;
        record.state = evo::ArtifactState::retired;
        // The event must be appended before the next line, which takes its time from back(); the
        // retired time and the history entry then agree.
        evo::append_history_event(record, "retired", "you retired the rule in the record page");
        record.retired = record.history.back().at;
        return true;
      },
      config::LockFailureNames::lock_file);
}

constexpr std::string_view kNotRetirable =
    "Only one of your own rules that is still being tried or in use can be retired.";

}  // namespace

RouteResult rules_route(UiServerState& state) {
  // The copy keeps the lock short. It is taken before the registry is read, so a scan that ends in
  // between can show as running while its rules are already listed.
  RuleScanState scan;
  {
    std::lock_guard lock(state.scan_mutex);
    scan = state.scan;
  }
  auto config = config::load_config();
  if (!config) return api_failure_from_error(config.error());
  auto registry = evo::load_evolution_registry();
  if (!registry) return api_failure_from_error(registry.error());

  std::string out;
  JsonOut j(out);
  j.open_object();
  j.key("rules");
  j.open_array();
  for (const auto& record : registry->records) write_rule_entry(j, record);
  j.close_array();
  j.key("generation_blocked");
  j.opt_string(rule_generation_blocked(*config));
  j.key("min_samples");
  j.u64(config->learning.evolution.min_samples);
  j.key("scan");
  write_scan(j, scan);
  j.close_object();
  return JsonAnswer{std::move(out)};
}

RouteResult start_rule_scan(UiServerState& state) {
  // The lock is held from the check to the setting of the flag. Of two calls at once, the second
  // waits, finds the flag set and gets 409.
  std::unique_lock lock(state.scan_mutex);
  if (state.scan.running) return new_api_failure(409, "A search for new skills is already running.");
  auto config = config::load_config();
  if (!config) return api_failure_from_error(config.error());
  if (auto blocked = rule_generation_blocked(*config)) return new_api_failure(409, *blocked);
  // Cleared only after every check has passed, so a refused start leaves the last result on the
  // page.
  state.scan.finished.reset();
  state.scan.running = true;
  // Released here because the new thread and the handler below both take this mutex.
  lock.unlock();
  // This needs a state already owned by a shared_ptr, as run_ui_server creates it.
  auto shared = state.shared_from_this();
  try {
    std::thread(run_rule_scan, shared, std::move(*config)).detach();
  } catch (const std::system_error& e) {
    // No thread started, so nothing else would clear the flag, and every later start would get
    // 409.
    std::lock_guard again(state.scan_mutex);
    state.scan.running = false;
    state.scan.finished = FinishedScan{board::format_time(board::now_time()),
                                       ScanOutcome{ScanOutcome::Kind::failed, 0,
                                                   std::string("The rule scan did not finish: ") + e.what()}};
  }
  // The call does not wait for the scan, and a thread that could not start gets this answer too.
  // The outcome shows in the "scan" part of a later rules_route answer.
  return NoContent{};
}

RouteResult retire_rule_route(const std::string& id) {
  // This read without the lock tells an unknown id (404) from a rule that may not be retired
  // (409). The change itself relies on the second check, under the lock.
  auto record = evo::find_evolution_record(id);
  if (!record) return api_failure_from_error(record.error());
  if (!*record) return new_api_failure(404, "No such rule.");
  if (!record_is_retirable(**record)) return new_api_failure(409, std::string(kNotRetirable));
  auto retired = retire_rule_from_record_page(id);
  if (!retired) return api_failure_from_error(retired.error());
  // None here means the record stopped being retirable after the check above, so the answer is the
  // same 409.
  if (!*retired) return new_api_failure(409, std::string(kNotRetirable));
  return NoContent{};
}

}  // namespace wendro::ui
