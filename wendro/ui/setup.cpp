/*
 * Answers the setup page's API calls: a request is matched by method and path, and whatever
 * matches nothing here is handed on to the record page router. Status, diagnostics and team checks
 * load the configuration anew for each request and answer at once. An update is different:
 * starting it puts an operation at the front of the shared registry and returns its id, a detached
 * thread runs it and writes the end state back, and the page polls by id. The registry's mutex
 * guards that exchange and is not held while the update itself runs.
 */
#include "wendro/ui/setup.hpp"

#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "wendro/config/config_file.hpp"
#include "wendro/config/folders.hpp"
#include "wendro/config/load.hpp"
#include "wendro/config/providers.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/random.hpp"
#include "wendro/core/rfc3339.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/core/version.hpp"
#include "wendro/ui/diagnostics.hpp"
#include "wendro/ui/redact.hpp"
#include "wendro/ui/team_probe.hpp"

namespace wendro::ui {

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// The answer to the agent install actions and the restart, which this build leaves out.
constexpr std::string_view kNotInThisBuild = "This build does not install Wendro into agents or restart itself.";
// Counts the running operation too. The eleventh operation pushes out the oldest one when it
// finishes, and polling that old id then gives a 404.
constexpr std::size_t kKeptOperations = 10;

// The value 0 to 15 of a hex digit in either case, or -1 for another character, which
// parse_operation_id takes as a refusal.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_client(std::string_view name) {
  return name == "claude" || name == "codex" || name == "opencode" || name == "pi";
}

// Compared with everything after the client's slash, so "install" matches but "install/" and
// "install/x" do not.
bool is_client_action(std::string_view word) {
  return word == "preview" || word == "mcp-preview" || word == "install" || word == "mcp-install" ||
         word == "uninstall" || word == "mcp-uninstall";
}

// RFC 3339 in UTC ending in "Z", fraction digits as the time needs.
std::optional<std::string> utc_z_text(std::string_view text) {
  auto instant = rfc3339::parse_instant(text);
  // Text that does not parse gives none; build_setup_status then shows the recorded text as it
  // stands.
  if (!instant) return std::nullopt;
  // Counted in whole days and seconds: fmt's chrono formatting goes through
  // the system clock's nanoseconds, which wrap past the year 2262.
  using namespace std::chrono;
  const sys_seconds at{seconds(instant->seconds)};
  const sys_days day = floor<days>(at);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> time{at - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                time.hours().count(), time.minutes().count(), time.seconds().count());
  // The fraction is cut in groups of three digits: 500000000 ns gives ".500", and 120000 ns starts
  // as "000120000" and gives ".000120". A zero fraction is left out with its point, so at least
  // one of the digits kept is not zero.
  if (instant->nanos != 0) {
    std::string digits = fmt::format("{:09}", instant->nanos);
    while (digits.size() > 3 && digits.ends_with("000")) digits.resize(digits.size() - 3);
    out += "." + digits;
  }
  return out + "Z";
}

// The key variables of the provider a model reference names, each with
// whether it is set; none for an unknown provider.
std::optional<std::vector<std::pair<std::string, bool>>> key_variable_status(bool for_decision, std::string_view model) {
  // The provider is the part before the first colon. Without a colon, find gives npos and substr
  // takes the whole text as the provider.
  std::string_view provider = utf8::trim_space(model.substr(0, model.find(':')));
  auto choice = config::find_key_choice(for_decision, provider);
  if (!choice) return std::nullopt;
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& variable : choice->key_variables) out.emplace_back(variable, config::env_var_present(variable.c_str()));
  return out;
}

// Decides whether an unset variable deserves a notice. The same variable can count for one role
// and not for the other: STAVRIN_API_KEY and LOCAL_API_KEY are missing for the decision model but
// not for the main model, and OLLAMA_API_KEY is missing for neither.
bool key_counts_as_missing(bool for_decision, const std::pair<std::string, bool>& item) {
  if (item.second) return false;
  if (item.first == "OLLAMA_API_KEY") return false;
  if (for_decision) return true;
  return item.first != "STAVRIN_API_KEY" && item.first != "LOCAL_API_KEY";
}

// Looks up one variable in a role's list and judges it by that role's rule. An unknown provider,
// or one that does not use this variable, gives false, so the role is not named in a notice about
// it.
bool missing_in(bool for_decision, const std::optional<std::vector<std::pair<std::string, bool>>>& list,
                const std::string& name) {
  if (!list) return false;
  for (const auto& item : *list)
    if (item.first == name) return key_counts_as_missing(for_decision, item);
  return false;
}

// The page shows both model blocks, so a variable that both roles lack is reported once: the main
// block says "main and decision models" and the decision block leaves its notice null. With
// STAVRIN_API_KEY unset for both roles, the main block has no notice, since the key is optional
// there, and the decision block names the decision model alone. Here `own` is the list of this
// block's role and `other` that of the opposite role.
json model_block(const std::string& model, const std::optional<std::vector<std::pair<std::string, bool>>>& own,
                 const std::optional<std::vector<std::pair<std::string, bool>>>& other, bool for_decision,
                 const fs::path& env_file) {
  json keys = json::array();
  if (own) {
    for (const auto& item : *own) {
      json notice = nullptr;
      if (key_counts_as_missing(for_decision, item)) {
        bool both = missing_in(!for_decision, other, item.first);
        // Stays empty in one case: this is the decision block and the main block already carries
        // the shared notice.
        std::optional<std::string_view> who;
        if (!for_decision) who = both ? "main and decision models" : "main model";
        else if (!both) who = "decision model";
        if (who)
          notice = fmt::format("{} is not set: the {} cannot answer. Set missing keys in the environment or in {}.",
                               item.first, *who, env_file.string());
      }
      keys.push_back({{"name", item.first}, {"notice", notice}, {"set", item.second}});
    }
  }
  return json{{"keys", std::move(keys)}, {"model", model}};
}

// Only the host and the name are passed on; the team's key and the full URL stay out of the
// status. A URL that cannot be read is an error for the caller.
Result<json> team_entry_status(const config::TeamLink& team) {
  auto address = read_team_url(team.url);
  if (!address) return fail(address.error());
  return json{{"host", address->host}, {"name", team.name}};
}

// Compact JSON in which invalid UTF-8 is replaced. The default handler of dump would throw on such
// bytes, which can come in through paths or error messages.
std::string json_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The error of the newest update this process ran for the page, when it
// failed and no check was recorded after it: `update-check.json` is written
// whether a check ends in an outcome or in an error, so its time alone reads
// as a check that went well.
std::optional<std::string> last_check_error(const SetupOperations& registry, const json& update) {
  // The list is newest first, so the first finished update met here decides. A successful one ends
  // the search and hides older failures.
  for (const auto& operation : registry.operations) {
    if (operation.kind != update::OperationKind::update || operation.state == SetupOperation::State::running) continue;
    if (operation.state != SetupOperation::State::failed) return std::nullopt;
    if (auto at = update.find("checked_at"); at != update.end() && at->is_string()) {
      auto checked = rfc3339::parse_instant(at->get<std::string>());
      const auto since_epoch = operation.finished_at.time_since_epoch();
      // floor and not a plain cast, so that the remainder in nanoseconds is never negative and
      // compares directly with the parsed time's own fraction.
      const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
      const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count();
      // Pairs compare seconds first and then nanoseconds. With a failure finished at 100.7 s, a
      // check at 100 s keeps the error on the page, since (100, 0) is less than (100, 700000000),
      // while one at 101 s clears it. A recorded time that does not parse clears nothing.
      if (checked && std::pair(checked->seconds, std::int64_t{checked->nanos}) > std::pair(seconds.count(), nanos))
        return std::nullopt;
    }
    return operation.message;
  }
  return std::nullopt;
}

// Completes the status with what only this process knows: the installed version and the failure of
// its last update. The files are read before the lock is taken, so slow disk access does not hold
// up the polls.
RouteResult status_route(UiServerState& state) {
  auto status = build_setup_status(state.program, config::current_place(state.env_file));
  if (!status) return api_failure_from_error(status.error());
  std::string installed(kProgramVersion);
  {
    std::lock_guard lock(state.setup->mutex);
    // Set once an update from this page has installed a version. Until then the running version
    // counts as installed and the notice below stays null.
    if (state.setup->installed_version) installed = *state.setup->installed_version;
    if (auto error = last_check_error(*state.setup, (*status)["update"])) (*status)["update"]["last_check_error"] = *error;
  }
  (*status)["server"] = {{"error", nullptr}, {"socket", ""}, {"state", "stopped"}, {"version", nullptr}};
  (*status)["installed_version"] = installed;
  (*status)["update"]["installed_notice"] =
      installed == kProgramVersion
          ? json(nullptr)
          : json(fmt::format("Installed {}. This page runs {}: run wendro ui again to see {}.", installed,
                             kProgramVersion, installed));
  return JsonAnswer{json_text(*status)};
}

RouteResult diagnostics_route() {
  auto config = config::load_config();
  if (!config) return api_failure_from_error(config.error());
  // One time serves both the report and its file name, so the two cannot disagree.
  const auto now = std::chrono::system_clock::now();
  auto document = build_diagnostics_report(*config, now);
  if (!document) return api_failure_from_error(document.error());
  // With `refuse`, a single team URL that holds a user name or password fails the whole download
  // instead of marking that team alone.
  auto probes = probe_team_addresses(config->teams, TeamUserInfo::refuse);
  if (!probes) return api_failure_from_error(probes.error());
  (*document)["teams"] = team_probes_json(*probes);
  JsonAnswer answer{json_text(*document)};
  answer.disposition = "attachment; filename=\"" + support_file_name(now) + "\"";
  return answer;
}

// Probes within the request, so the answer waits for all the teams. An unreachable team is an
// entry in the list; a URL that cannot be read, or one with user information, fails the call.
RouteResult teams_check_route() {
  auto config = config::load_config();
  if (!config) return api_failure_from_error(config.error());
  auto probes = probe_team_addresses(config->teams, TeamUserInfo::refuse);
  if (!probes) return api_failure_from_error(probes.error());
  json out = {{"teams", team_checks_json(*probes)}};
  return JsonAnswer{json_text(out)};
}

}  // namespace

std::optional<OperationId> parse_operation_id(std::string_view text) {
  std::string_view body = text;
  // The length picks the form: 45 is the 9 characters of "urn:uuid:" and 36 more, 38 is 36 in
  // braces, and 36 or 32 stand bare. The prefix matches in either case.
  if (text.size() == 45) {
    std::string prefix(text.substr(0, 9));
    for (char& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (prefix != "urn:uuid:") return std::nullopt;
    body = text.substr(9);
  } else if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') return std::nullopt;
    body = text.substr(1, 36);
  }
  std::string digits;
  if (body.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      // Both directions are checked at once: a hyphen must stand at these four places and nowhere
      // else. The 32 other characters are left for the hex check below.
      bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen_place != (body[i] == '-')) return std::nullopt;
      if (!hyphen_place) digits.push_back(body[i]);
    }
  } else if (body.size() == 32 && body.size() == text.size()) {
    digits = std::string(body);
  } else {
    return std::nullopt;
  }
  OperationId id{};
  for (std::size_t i = 0; i < 16; ++i) {
    // Two digits make one byte, the high one first: "a7" gives 10 * 16 + 7 = 167. From here
    // `digits` holds exactly 32 characters, so the index 2 * i + 1 goes no further than 31.
    int high = hex_value(digits[2 * i]);
    int low = hex_value(digits[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    id[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return id;
}

// The lower-case hyphenated form, which parse_operation_id reads back to the same bytes. Hyphens
// go before bytes 4, 6, 8 and 10, which gives the groups 8-4-4-4-12.
std::string operation_id_text(const OperationId& id) {
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", id[i]);
  }
  return out;
}

// Returns the bare object, which build_setup_status stores under "hook_log". Each line must start
// with a timestamp, and one bad line fails the whole log rather than being left out of the count.
Result<json> read_hook_log(const fs::path& path) {
  json out = {{"entries", 0}, {"newest", nullptr}, {"path", path.string()}};
  std::error_code ec;
  // A log that does not exist yet is a normal state with zero entries. When the existence test
  // itself fails, the code goes on to the read, so that its error gets reported.
  if (!fs::exists(path, ec) && !ec) return out;
  auto text = files::read_file(path);
  if (!text) return fail(Error("Could not open " + path.string()).caused_by(text.error()));
  if (!utf8::valid(*text)) return fail(Error("Could not read " + path.string()).caused_by("stream did not contain valid UTF-8"));
  std::string_view rest = *text;
  std::uint64_t entries = 0;
  std::optional<std::string> newest;
  while (!rest.empty()) {
    // A last line without a line feed still counts, while a final line feed adds no empty line:
    // "a\nb" and "a\nb\n" are both two lines. A blank line between others is read as a line and
    // fails for want of a timestamp.
    auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view trimmed = utf8::trim_space_start(line);
    std::size_t end = 0;
    // The word ends at the first Unicode space. Stepping by decoded length keeps `end` on a
    // character boundary, and the validity check above is what lets decode be used here without a
    // test for failure.
    while (end < trimmed.size()) {
      auto d = utf8::decode(trimmed, end);
      if (utf8::is_space(d.scalar)) break;
      end += d.length;
    }
    std::string_view word = trimmed.substr(0, end);
    if (word.empty()) return fail("Missing timestamp in " + path.string());
    if (!rfc3339::parse_instant(word)) return fail("Invalid timestamp in " + path.string());
    ++entries;
    // The timestamp of the last line in the file. Times are not compared, so this relies on
    // entries being appended in order.
    newest = std::string(word);
  }
  out["entries"] = entries;
  out["newest"] = newest ? json(*newest) : json(nullptr);
  return out;
}

// Gathers the whole status or fails: an unreadable configuration, team URL or hook log leaves no
// partial answer. Only trouble with the update record is reported inside the status.
Result<json> build_setup_status(const fs::path& program, const fs::path& env_file) {
  auto config = config::load_config();
  if (!config) return fail(config.error());
  auto data = config::data_dir();
  if (!data) return fail(data.error());
  auto released = update::build_release_date();
  if (config->decision.model.empty()) return fail("Missing decision.model");

  json teams = json::array();
  for (const auto& team : config->teams) {
    auto item = team_entry_status(team);
    if (!item) return fail(item.error());
    teams.push_back(std::move(*item));
  }

  json update = {{"homebrew", update::homebrew_link_path(program).has_value()}};
  auto record = update::read_update_check_record(*data);
  // Three results stay distinct for the page: a broken record sets "error" and no "checked_at", an
  // absent record sets "checked_at" to null, and a good one gives its time.
  if (!record) {
    switch (record.error().kind) {
      case update::UpdateCheckError::Kind::not_json: update["error"] = "update-check.json is not JSON"; break;
      case update::UpdateCheckError::Kind::wrong_shape: update["error"] = "update-check.json has the wrong shape"; break;
      case update::UpdateCheckError::Kind::unreadable: update["error"] = "update-check.json is unreadable"; break;
    }
  } else if (*record) {
    auto z = utc_z_text((*record)->checked_at);
    update["checked_at"] = z ? *z : (*record)->checked_at;
  } else {
    update["checked_at"] = nullptr;
  }

  // Both lists are made before either block, because each block needs the other role's list to
  // decide which of them carries a shared notice.
  auto main_keys = key_variable_status(false, config->model.name);
  auto decision_keys = key_variable_status(true, config->decision.model);
  auto config_file = config::config_file_path();
  if (!config_file) return fail(config_file.error());
  auto hook_log = read_hook_log(*data / "hook.log");
  if (!hook_log) return fail(hook_log.error());

  json status = json::object();
  status["clients"] = json::array();
  status["config"] = {{"config_file", config_file->string()},
                      {"data_directory", data->string()},
                      {"decision", model_block(config->decision.model, decision_keys, main_keys, true, env_file)},
                      {"main", model_block(config->model.name, main_keys, decision_keys, false, env_file)}};
  status["development_build"] = !released.has_value();
  status["hook_log"] = std::move(*hook_log);
  status["platform"] = "other";
  status["release_date"] = released ? json(*released) : json(nullptr);
  status["teams"] = std::move(teams);
  status["update"] = std::move(update);
  status["version"] = std::string(kProgramVersion);
  return status;
}

RouteResult start_setup_update(UiServerState& state) {
  // A shared pointer of its own for the thread, which is detached and may outlive the server
  // state.
  auto registry = state.setup;
  OperationId id{};
  {
    // The test and the insertion share one lock, so two simultaneous requests cannot both find the
    // registry idle. Looking at the front alone is enough, since nothing is added while the front
    // is running.
    std::lock_guard lock(registry->mutex);
    if (!registry->operations.empty() && registry->operations.front().state == SetupOperation::State::running)
      return new_api_failure(409, "An update or restart is already running.");
    if (registry->installed_version && *registry->installed_version != kProgramVersion)
      return new_api_failure(409, "Run wendro ui again to check for updates from the installed version.");
    id = random::uuid_v4_bytes();
    SetupOperation operation;
    operation.id = id;
    // Inserted before the thread starts: run_setup_operation writes its result to the front entry,
    // and the page can poll the id as soon as it has it.
    registry->operations.push_front(std::move(operation));
  }
  fs::path program = state.program;
  try {
    std::thread([registry, program] { run_setup_operation(update::OperationKind::update, program, registry); }).detach();
  } catch (const std::system_error& e) {
    // std::thread throws when no thread can be started. The entry must then leave the running
    // state, or every later update would get a 409. The page still receives its 202 and learns of
    // the failure by polling.
    std::lock_guard lock(registry->mutex);
    auto& newest = registry->operations.front();
    newest.state = SetupOperation::State::failed;
    newest.message = std::string("The setup operation did not finish: ") + e.what();
  }
  JsonAnswer answer{json_text(json{{"id", operation_id_text(id)}})};
  answer.status = 202;
  return answer;
}

void run_setup_operation(update::OperationKind kind, const fs::path& program,
                         const std::shared_ptr<SetupOperations>& registry) {
  Result<update::UpdateOutcome> outcome = fail("no run");
  std::optional<std::string> task_failure;
  try {
    PageUpdateRunner runner;
    {
      // The runner is copied out under the lock and called without it. Holding the mutex during
      // the update would block the status and poll requests until it ended.
      std::lock_guard lock(registry->mutex);
      runner = registry->runner;
    }
    outcome = runner(kind, program);
  } catch (const std::exception& e) {
    // An exception that left a thread's function would end the whole process, so a throwing runner
    // becomes a failed operation instead.
    task_failure = e.what();
  } catch (...) {
    task_failure = "unknown failure";
  }
  SetupOperation finished;
  if (task_failure) {
    finished.state = SetupOperation::State::failed;
    finished.message = "The setup operation did not finish: " + *task_failure;
  } else if (!outcome) {
    // Every known secret goes, not only the key-shaped tokens.
    std::vector<std::string> secrets;
    // If the configuration does not load, an empty one is used, so the redaction still runs with
    // the secrets that can be found without it.
    if (auto config = config::load_config()) secrets = known_secret_values(*config);
    else secrets = known_secret_values(config::LoadedConfig{});
    finished.state = SetupOperation::State::failed;
    finished.message = redact_text(outcome.error().to_string(), secrets);
  } else {
    finished.state = SetupOperation::State::done;
    finished.message = update::describe_update_outcome(*outcome);
    // "old" and "new" stay null where the outcome has no such version: UpToDate fills only "old",
    // Unwritable and Homebrew only "new", Installed both.
    json result = {{"new", nullptr}, {"old", nullptr}, {"outcome", update::update_outcome_word(*outcome)}};
    if (auto* o = std::get_if<update::Installed>(&*outcome)) {
      result["old"] = o->old_version;
      result["new"] = o->new_version;
    } else if (auto* o = std::get_if<update::UpToDate>(&*outcome)) {
      result["old"] = o->version;
    } else if (auto* o = std::get_if<update::Unwritable>(&*outcome)) {
      result["new"] = o->new_version;
    } else if (auto* o = std::get_if<update::Homebrew>(&*outcome)) {
      result["new"] = o->new_version;
    }
    finished.result_json = json_text(result);
  }
  std::lock_guard lock(registry->mutex);
  // From here on the status shows the notice to run the program again, and start_setup_update
  // refuses another update if this version differs from the running one.
  if (outcome && std::holds_alternative<update::Installed>(*outcome))
    registry->installed_version = std::get<update::Installed>(*outcome).new_version;
  if (!registry->operations.empty()) {
    // The front is still this operation, because start_setup_update adds none while it is running.
    // The state, message and result change under one lock, so a poll never sees a done state
    // without its result.
    auto& newest = registry->operations.front();
    newest.finished_at = std::chrono::system_clock::now();
    newest.state = finished.state;
    newest.message = std::move(finished.message);
    newest.result_json = std::move(finished.result_json);
  }
  while (registry->operations.size() > kKeptOperations) registry->operations.pop_back();
}

RouteResult operation_status_response(SetupOperations& registry, const OperationId& id) {
  std::lock_guard lock(registry.mutex);
  for (const auto& operation : registry.operations) {
    if (operation.id != id) continue;
    json out = {{"kind", operation.kind == update::OperationKind::update ? "update" : "restart"},
                {"message", nullptr},
                {"result", nullptr},
                {"state", "running"}};
    if (operation.state == SetupOperation::State::done) {
      out["state"] = "done";
      out["message"] = operation.message;
      // Parsed only when done: the text is empty in the other states, and parsing empty text
      // throws.
      out["result"] = json::parse(operation.result_json);
    } else if (operation.state == SetupOperation::State::failed) {
      out["state"] = "failed";
      out["message"] = operation.message;
    }
    return JsonAnswer{json_text(out)};
  }
  return new_api_failure(404, "No such setup operation.");
}

// Falls through on every mismatch, so a malformed operation id, an unknown client or another
// method is answered by the record page router. A well-formed id that is not in the registry gets
// its 404 here.
RouteResult route_setup_request(const ApiRequest& request, UiServerState& state) {
  const std::string_view p = request.path;
  const auto& m = request.method;
  if (p.size() >= 9 && p.starts_with("/v1/setup")) {
    if (m == "GET") {
      if (p == "/v1/setup") return status_route(state);
      if (p == "/v1/setup/diagnostics") return diagnostics_route();
      constexpr std::string_view kOperations = "/v1/setup/operations/";
      if (p.starts_with(kOperations))
        if (auto id = parse_operation_id(p.substr(kOperations.size())))
          return operation_status_response(*state.setup, *id);
    } else if (m == "POST") {
      if (p == "/v1/setup/update") return start_setup_update(state);
      if (p == "/v1/setup/restart") return new_api_failure(400, std::string(kNotInThisBuild));
      if (p == "/v1/setup/teams/check") return teams_check_route();
      constexpr std::string_view kClients = "/v1/setup/clients/";
      if (p.starts_with(kClients)) {
        std::string_view rest = p.substr(kClients.size());
        auto slash = rest.find('/');
        // Split at the first slash: "claude/install" gives the client "claude" and the action
        // "install". Both must be known words for the 400; other paths fall through.
        if (slash != std::string_view::npos && is_client(rest.substr(0, slash)) &&
            is_client_action(rest.substr(slash + 1)))
          return new_api_failure(400, std::string(kNotInThisBuild));
      }
    }
  }
  return route_record_page_request(request, state);
}

}  // namespace wendro::ui
