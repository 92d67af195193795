/*
 * Gathers a support document about the program, its settings and its recorded activity, and writes
 * it to a file. build_diagnostics_report collects the known secret values first, fills the
 * document part by part and then runs the redaction over it. Activity comes from the database or,
 * failing that, from the log imported into memory; recent errors are read from the log itself.
 * run_diagnostics_command adds the team probes to the finished report and opens the output file
 * last. Most helpers return a Result, and an error passed up from one ends the report.
 */
#include "wendro/ui/diagnostics.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "wendro/activity/import.hpp"
#include "wendro/activity/record.hpp"
#include "wendro/activity/settings_summary.hpp"
#include "wendro/activity/stats.hpp"
#include "wendro/activity/store.hpp"
#include "wendro/activity/writer.hpp"
#include "wendro/config/config_file.hpp"
#include "wendro/config/folders.hpp"
#include "wendro/config/providers.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/core/version.hpp"
#include "wendro/ui/redact.hpp"
#include "wendro/ui/team_probe.hpp"
#include "wendro/update/update.hpp"

namespace wendro::ui {

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Applied after the whole log has been read, so the limit keeps the newest errors and not the
// first ones found.
constexpr std::size_t kRecentErrorLimit = 50;

std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

json model_profile_json(const config::ModelProfile& m) {
  return json{{"max_retries", m.max_retries},
              {"max_tokens", m.max_tokens},
              {"name", m.name},
              {"reasoning_effort", config::reasoning_effort_name(m.reasoning_effort)},
              {"request_timeout_seconds", m.request_timeout_seconds},
              {"request_transport", config::request_transport_name(m.request_transport)},
              {"retry_timeout", m.retry_timeout},
              {"stream_timeout_seconds", m.stream_timeout_seconds}};
}

// Only the fields that are set are written, so a missing key means that the override leaves that
// value alone. With nothing set the result is an empty object, not null.
json model_override_json(const config::ModelOverride& m) {
  json out = json::object();
  if (m.max_retries) out["max_retries"] = *m.max_retries;
  if (m.max_tokens) out["max_tokens"] = *m.max_tokens;
  if (m.name) out["name"] = *m.name;
  if (m.reasoning_effort) out["reasoning_effort"] = config::reasoning_effort_name(*m.reasoning_effort);
  if (m.request_timeout_seconds) out["request_timeout_seconds"] = *m.request_timeout_seconds;
  if (m.request_transport) out["request_transport"] = config::request_transport_name(*m.request_transport);
  if (m.retry_timeout) out["retry_timeout"] = *m.retry_timeout;
  if (m.stream_timeout_seconds) out["stream_timeout_seconds"] = *m.stream_timeout_seconds;
  return out;
}

// Gives the 30-day activity report, or null when no day is recorded and there is no log either. An
// existing database is used if its user version is not 0; otherwise a database in memory is filled
// from the log and the day totals. Both ways end in one connection, so the statistics are read by
// the same code.
Result<json> activity_report_json(const fs::path& data, const fs::path& log, SystemTime now) {
  const fs::path store_path = data / "activity.sqlite";
  std::error_code ec;
  bool exists = fs::exists(store_path, ec);
  if (ec) return fail(Error(ec.message()).context("Unable to check " + store_path.string()));
  std::optional<activity::Connection> conn;
  if (exists) {
    // Opened read-only: a hook server may be writing it at the same time.
    auto opened = activity::Connection::open_with_flags(store_path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!opened) return fail(Error("Failed to open " + store_path.string()).caused_by(opened.error()));
    auto version = activity::read_activity_user_version(*opened, store_path);
    if (!version) return fail(version.error());
    // Version 0 leaves `conn` empty, which sends the report to the import below just as if the
    // file did not exist.
    if (*version != 0) conn.emplace(std::move(*opened));
  }
  if (!conn) {
    auto memory = activity::Connection::open(":memory:");
    if (!memory) return fail(memory.error());
    // The schema and the imported rows go into one transaction, which is committed before the
    // connection is moved on for reading.
    auto tx = activity::Transaction::begin(*memory, false);
    if (!tx) return fail(tx.error());
    if (auto r = memory->exec(activity::kActivitySchema); !r) return fail(r.error());
    auto imported = activity::import_activity_files(*memory, log, activity::day_totals_path_for(log));
    if (!imported) return fail(imported.error());
    if (auto r = tx->commit(); !r) return fail(r.error());
    conn.emplace(std::move(*memory));
  }
  auto recorded = activity::activity_day_recorded(*conn);
  if (!recorded) return fail(recorded.error());
  bool log_exists = fs::exists(log, ec);
  if (!*recorded && !log_exists) return json(nullptr);
  activity::ActivityStore store{log, std::move(*conn)};
  auto stats = activity::read_activity_stats(store, 30, now);
  if (!stats) return fail(stats.error());
  auto tree = activity::stats_to_json_tree(*stats);
  if (!tree) return fail(Error("The activity report does not serialize").caused_by(tree.error()));
  return json(*tree);
}

}  // namespace

// The time is cut to whole seconds, so two names made within the same second are equal.
std::string support_file_name(SystemTime now) {
  return fmt::format("wendro-diagnostics-{:%Y%m%d-%H%M%S}.json", std::chrono::floor<std::chrono::seconds>(now));
}

// Writes the time in UTC with as many fraction digits as it needs: none, three, six or nine.
// 250,000,000 ns gives `.250`, 250,000 ns gives `.000250`, and 1,500 ns gives `.000001500`.
std::string generated_time_text(SystemTime now) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  // Flooring rounds down even for times before the epoch, so the remainder is never negative and
  // fits nine digits.
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds).count();
  std::string out = fmt::format("{:%Y-%m-%dT%H:%M:%S}", seconds);
  if (nanos != 0) {
    std::string digits = fmt::format("{:09}", nanos);
    if (nanos % 1'000'000 == 0) digits.resize(3);
    else if (nanos % 1'000 == 0) digits.resize(6);
    out += "." + digits;
  }
  return out + "+00:00";
}

// Splits the report into trimmed lines. A final newline adds no empty entry, but a blank line in
// the middle does: `a`, blank, `b` gives three entries, and an empty report gives none.
std::vector<std::string> key_variable_lines(bool for_decision, std::string_view model) {
  std::string report = config::key_variable_report(for_decision, model);
  std::vector<std::string> out;
  std::string_view rest = report;
  while (!rest.empty()) {
    auto lf = rest.find('\n');
    out.emplace_back(utf8::trim_space(rest.substr(0, lf)));
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return out;
}

// Walks the log line by line and keeps the event records that carry an error, in log order. Lines
// that do not parse are skipped, so a half-written last line does not spoil the rest. The error
// text is redacted here, as it is copied.
json recent_errors_from_log(std::string_view text, const std::vector<std::string>& secrets) {
  json out = json::array();
  while (!text.empty()) {
    auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // Without a newline the rest of the text is the last line; removing all of it ends the loop.
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    auto record = activity::parse_record(line);
    if (!record) continue;
    auto* event = std::get_if<activity::EventRecord>(&*record);
    if (event == nullptr || !event->error) continue;
    out.push_back({{"at", event->at},
                   {"client", event->client ? json(*event->client) : json(nullptr)},
                   {"error", redact_text(*event->error, secrets)},
                   {"event", event->event}});
  }
  return out;
}

// Builds the settings in two objects, since some writers fill `supervisor` and others `settings`,
// and joins them at the end. Team remotes and keys are treated after the writers have run, because
// `teams` is not there before.
Result<json> diagnostics_settings(const config::LoadedConfig& c) {
  const auto& evo = c.learning.evolution;
  json supervisor = {
      {"enabled", c.supervisor.enabled},
      {"learning",
       {{"enabled", c.learning.enabled},
        {"evolution",
         {{"cost_allowance", evo.cost_allowance},
          {"cost_per_gain", evo.cost_per_gain},
          {"enabled", evo.enabled},
          {"max_trial_uses", evo.max_trial_uses},
          {"min_samples", evo.min_samples},
          {"noise_margin", evo.noise_margin}}}}},
      {"max_identical_rounds", c.supervisor.max_identical_rounds},
      {"model", model_override_json(c.model_override)},
  };
  json settings = {
      {"decision",
       {{"compaction", c.decision.compaction},
        {"model", c.decision.model.empty() ? json(nullptr) : json(c.decision.model)},
        {"recall", c.decision.recall}}},
      {"log_level", config::log_level_name(c.log_level)},
      {"model", model_profile_json(c.model)},
  };
  // The sections of the settings summary, each written by its own writer.
  const std::function<Status()> writers[] = {
      [&] { return activity::write_gate_settings_json(supervisor, c.gate); },
      [&] { return activity::write_authorizer_settings_json(supervisor, c.authorizer); },
      [&] { return activity::write_plan_settings_json(supervisor, c.plan); },
      [&] { return activity::write_condense_settings_json(supervisor, c.condense); },
      [&] { return activity::write_pellomar_settings_json(supervisor, c.pellomar); },
      [&] { return activity::write_advise_settings_json(supervisor, c.advise); },
      [&] { return activity::write_server_settings_json(settings, c.server); },
      [&] { return activity::write_sessions_settings_json(settings, c.sessions); },
      [&] { return activity::write_activity_settings_json(settings, c.activity); },
      [&] { return activity::write_update_settings_json(settings, c.update); },
      [&] { return activity::write_instance_settings_json(settings, c.instance); },
      [&] { return activity::write_team_link_json(settings, c.teams); },
      [&] { return activity::write_inject_settings_json(settings, c.inject); },
  };
  // Stops at the first writer that fails, so a partly filled object is not returned.
  for (const auto& write : writers)
    if (auto written = write(); !written) return fail(Error("The settings do not serialize").caused_by(written.error()));
  // The writers hold `supervisor` by reference, so it may be moved into `settings` only after the
  // last of them has run.
  settings["supervisor"] = std::move(supervisor);
  for (auto& team : settings["teams"])
    for (auto& remote : team["remotes"]) remote = sanitize_git_remote(remote.get<std::string>());
  // The index in c.teams is used as the index in the written `teams` list, as in `/teams/0/key`
  // for the first team. Both lists must therefore keep the same order and length.
  for (std::size_t k = 0; k < c.teams.size(); ++k)
    if (auto hidden = hide_secret_setting(settings, "/teams/" + std::to_string(k) + "/key"); !hidden)
      return fail(hidden.error());
  return settings;
}

Result<json> build_diagnostics_report(const config::LoadedConfig& config, SystemTime now) {
  auto data = config::data_dir();
  if (!data) return fail(data.error());
  auto log = activity::activity_log_path();
  if (!log) return fail(log.error());
  auto released = update::build_release_date();
  // The settings section could show an empty model as null, but the report is refused before it
  // gets that far.
  if (config.decision.model.empty()) return fail("Missing decision.model");
  const auto secrets = known_secret_values(config);

  json doc = json::object();
  doc["version"] = std::string(kProgramVersion);
  doc["released"] = released ? json(*released) : json(nullptr);
  doc["os"] = "linux";
  doc["arch"] = std::string(build_arch());
  doc["generated"] = generated_time_text(now);
  doc["data_directory"] = data->string();
  auto config_file = config::config_file_path();
  if (!config_file) return fail(config_file.error());
  doc["config_file"] = config_file->string();

  auto settings = diagnostics_settings(config);
  if (!settings) return fail(settings.error());
  doc["config"] = std::move(*settings);
  doc["key_variables"] = {{"decision_model", key_variable_lines(true, config.decision.model)},
                          {"model", key_variable_lines(false, config.model.name)}};

  // This part is optional: a file that cannot be read or is not JSON leaves null and does not fail
  // the report. The last argument of parse turns exceptions off, so bad input comes back as a
  // discarded value.
  doc["update_check"] = nullptr;
  if (auto text = files::read_file(*data / "update-check.json")) {
    auto parsed = json::parse(*text, nullptr, false);
    if (!parsed.is_discarded()) doc["update_check"] = std::move(parsed);
  }

  auto activity = activity_report_json(*data, *log, now);
  if (!activity) return fail(activity.error());
  doc["activity"] = std::move(*activity);

  json errors = json::array();
  std::error_code ec;
  // No log means an empty error list; a log that is there but cannot be read fails the report.
  if (fs::exists(*log, ec)) {
    auto text = files::read_file(*log);
    if (!text) return fail(Error("Unable to read " + log->string()).caused_by(text.error()));
    errors = recent_errors_from_log(*text, secrets);
    // The newest errors stand at the end, so the surplus is cut from the front: of 53 errors the
    // first 3 go and 50 stay.
    if (errors.size() > kRecentErrorLimit) errors.erase(errors.begin(), errors.end() - kRecentErrorLimit);
  }
  doc["recent_errors"] = std::move(errors);
  doc["instance_database"] = fs::exists(*data / "instance.sqlite", ec);
  // An empty list until run_diagnostics_command puts the probe results in its place.
  doc["teams"] = json::array();

  for (auto& [name, value] : doc.items()) {
    // The error texts in this part were already redacted by recent_errors_from_log.
    if (name == "recent_errors") continue;
    redact_value(value, secrets, name == "update_check");
  }
  return doc;
}

// The keys come out in alphabetical order, whatever order they were set in, because this json type
// sorts its objects. Invalid UTF-8 is replaced and does not throw.
std::string support_file_text(const json& document) {
  return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

Status run_diagnostics_command(const config::LoadedConfig& config, const std::optional<fs::path>& output) {
  // Read once and used for both the file name and the report, so the two carry the same time.
  const auto now = std::chrono::system_clock::now();
  const fs::path path = output ? *output : fs::path(support_file_name(now));
  auto document = build_diagnostics_report(config, now);
  if (!document) return fail(document.error());
  // The command leaves a user name or password out of the probe and goes on,
  // and asks `/v1/me` on the team's host.
  auto probes = probe_team_addresses(config.teams, TeamUserInfo::leave_out, TeamProbePath::replace);
  if (!probes) return fail(probes.error());
  (*document)["teams"] = team_probes_json(*probes);
  const std::string text = support_file_text(*document);
  {
    // Opened only when the report, the probes and the text are complete, so an earlier failure
    // leaves a file already at this path as it was.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(Error("Unable to write " + path.string()).caused_by(errno_text(errno)));
    auto written = files::write_all(fd, text);
    ::close(fd);
    if (!written) return fail(Error("Unable to write " + path.string()).caused_by(written.error()));
  }
  std::string line = "Wrote " + path.string() + ". Read it before you send it.\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace wendro::ui
