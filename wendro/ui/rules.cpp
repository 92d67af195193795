// The rules page, the background rule scan and rule retirement.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cmath>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "wendro/board/records.hpp"
#include "wendro/config/load.hpp"
#include "wendro/core/files.hpp"
#include "wendro/ui/json_out.hpp"
#include "wendro/ui/registry.hpp"
#include "wendro/ui/routes.hpp"

namespace wendro::ui {

namespace {

// RFC 3339 UTC with the offset "+00:00" and the fewest fraction digits (0,
// 3, 6 or 9) that hold the time exactly, as the registry writes its times.
std::string registry_time_now() {
  std::string text = board::format_time(board::now_time());
  if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

void write_text_or_null(JsonOut& j, const nlohmann::json& object, std::string_view key) {
  auto* v = member(object, key);
  if (v && v->is_string())
    j.string(v->get_ref<const std::string&>());
  else
    j.null();
}

void write_count(JsonOut& j, const nlohmann::json& object, std::string_view key) {
  auto* v = member(object, key);
  j.u64(v && v->is_number_unsigned() ? v->get<std::uint64_t>() : 0);
}

void write_number(JsonOut& j, const nlohmann::json& object, std::string_view key) {
  auto* v = member(object, key);
  if (v && v->is_number())
    j.f64(v->get<double>());
  else
    j.null();
}

// The artifact file's text: `<evolution dir>/<id>/artifact/<artifact path>`;
// none when the path cannot be formed or the file cannot be read.
std::optional<std::string> artifact_text(const std::filesystem::path& evolution_dir, const nlohmann::json& record) {
  auto* id = member(record, "id");
  if (!id || !id->is_string()) return std::nullopt;
  const nlohmann::json* path = member(record, "artifact_path");
  if (!path) {
    if (auto* artifact = member(record, "artifact")) {
      if (artifact->is_string())
        path = artifact;
      else if (artifact->is_object())
        path = member(*artifact, "path");
    }
  }
  if (!path || !path->is_string()) return std::nullopt;
  std::filesystem::path relative(path->get<std::string>());
  const std::string& record_id = id->get_ref<const std::string&>();
  if (record_id.empty() || record_id == "." || record_id == ".." || record_id.find('/') != std::string::npos)
    return std::nullopt;
  if (relative.empty() || relative.is_absolute()) return std::nullopt;
  for (const auto& part : relative)
    if (part == "..") return std::nullopt;
  auto text = files::read_file(evolution_dir / record_id / "artifact" / relative);
  if (!text) return std::nullopt;
  return *text;
}

void write_rule_entry(JsonOut& j, const std::filesystem::path& evolution_dir, const nlohmann::json& record) {
  j.open_object();
  j.key("id");
  write_text_or_null(j, record, "id");
  j.key("name");
  write_text_or_null(j, record, "name");
  j.key("description");
  write_text_or_null(j, record, "description");
  j.key("text");
  j.opt_string(artifact_text(evolution_dir, record));
  j.key("published");
  j.null();
  j.key("kind");
  write_text_or_null(j, record, "kind");
  j.key("state");
  write_text_or_null(j, record, "state");
  static const nlohmann::json kNoScope = nlohmann::json::object();
  auto* scope = member(record, "scope");
  const nlohmann::json& s = scope && scope->is_object() ? *scope : kNoScope;
  j.key("project");
  write_text_or_null(j, s, "project");
  j.key("domain");
  write_text_or_null(j, s, "domain");
  j.key("team");
  write_text_or_null(j, record, "origin");
  for (auto key : {"shadow_matches", "trial_uses", "successes", "failures", "control_successes", "control_failures"}) {
    j.key(key);
    write_count(j, record, key);
  }
  auto* history = member(record, "history");
  j.key("reason");
  if (history && history->is_array() && !history->empty() && history->back().is_object())
    write_text_or_null(j, history->back(), "detail");
  else
    j.null();
  j.key("history");
  j.open_array();
  if (history && history->is_array()) {
    for (const auto& event : *history) {
      if (!event.is_object()) continue;
      j.open_object();
      j.key("at");
      write_text_or_null(j, event, "at");
      j.key("event");
      write_text_or_null(j, event, "event");
      j.key("detail");
      write_text_or_null(j, event, "detail");
      j.close_object();
    }
  }
  j.close_array();
  for (auto key : {"created", "updated", "promoted", "retired"}) {
    j.key(key);
    write_text_or_null(j, record, key);
  }
  j.key("can_retire");
  j.boolean(record_is_retirable(record));
  j.key("measure");
  auto* measure = member(record, "measure");
  if (measure && measure->is_string() && (*measure == "verdict" || *measure == "graded"))
    j.string(measure->get_ref<const std::string&>());
  else
    j.null();
  j.key("treatment_score");
  write_number(j, record, "treatment_score");
  j.key("control_score");
  write_number(j, record, "control_score");
  j.key("treatment_calls");
  write_count(j, record, "treatment_calls");
  j.key("control_calls");
  write_count(j, record, "control_calls");
  j.close_object();
}

std::optional<std::string> rule_generation_blocked(const config::LoadedConfig& config) {
  if (!config.learning.evolution.enabled) return "Rule generation is off. Turn it on in Config.";
  // Whether the supervisor model enforces a response schema is asked of the
  // behaviour synthesis, which is not built yet: nothing blocks here until then.
  return std::nullopt;
}

void write_scan(JsonOut& j, const RuleScanState& scan) {
  j.open_object();
  j.key("running");
  j.boolean(scan.running);
  j.key("finished");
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
  for (const auto& id : *generated) {
    auto record = find_evolution_record(id);
    std::optional<std::string> failure;
    if (!record) {
      failure = record.error().to_string();
    } else if (!*record) {
      failure = fmt::format("Generated rule {} is missing", id);
    } else {
      auto* history = member(**record, "history");
      if (!history || !history->is_array() || history->empty()) {
        failure = fmt::format("Generated rule {} has no history", id);
      } else {
        auto* event = history->front().is_object() ? member(history->front(), "event") : nullptr;
        if (event && *event == "shadow") ++count;
      }
    }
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

void run_rule_scan(std::shared_ptr<UiServerState> state, config::LoadedConfig config) {
  Result<std::vector<std::string>> generated = fail("The rule scan did not finish");
  try {
    if (state->rule_generator)
      generated = state->rule_generator(config);
    else
      generated = fail("rule synthesis is not available in this build yet");
  } catch (const std::exception& e) {
    generated = fail(Error(e.what()).context("The rule scan did not finish"));
  }
  ScanOutcome outcome = scan_outcome(generated);
  if (outcome.kind == ScanOutcome::Kind::failed)
    std::fprintf(stderr, "wendro: rule generation failed: %s\n", outcome.error.c_str());
  std::string at = board::format_time(board::now_time());
  std::lock_guard lock(state->scan_mutex);
  state->scan.finished = FinishedScan{std::move(at), std::move(outcome)};
  state->scan.running = false;
}

// The registry's lock file, opened and held exclusively until destroyed.
class RegistryLock {
 public:
  static Result<RegistryLock> take(const std::filesystem::path& lock_path) {
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
      return fail(Error(errno_text(errno)).context("failed to open configuration lock " + lock_path.string()));
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return fail(Error(errno_text(error)).context("failed to lock configuration at " + lock_path.string()));
    }
    return RegistryLock(fd);
  }
  RegistryLock(RegistryLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  RegistryLock(const RegistryLock&) = delete;
  ~RegistryLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit RegistryLock(int fd) : fd_(fd) {}
  int fd_;
};

// Outcome of the locked change: retired, or the record is gone or changed.
enum class Retired { done, gone, not_retirable };

Result<Retired> retire_rule_from_record_page(const std::string& id) {
  auto path = evolution_registry_path();
  if (!path) return fail(std::move(path.error()));
  const auto folder = path->parent_path();
  if (auto r = files::create_dirs(folder); !r) return fail(std::move(r.error()).context("create " + folder.string()));
  auto lock = RegistryLock::take(folder / ("." + path->filename().string() + ".lock"));
  if (!lock) return fail(std::move(lock.error()));

  auto text = files::read_file(*path);
  if (!text) return Retired::gone;
  // Kept in file order so that the rewrite changes only the retired record.
  auto registry = nlohmann::ordered_json::parse(*text, nullptr, false);
  if (!registry.is_object() || !registry.contains("records") || !registry["records"].is_array())
    return fail("the evolution registry " + path->string() + " has no list of records");
  nlohmann::ordered_json* record = nullptr;
  for (auto& candidate : registry["records"])
    if (candidate.is_object() && candidate.contains("id") && candidate["id"] == id) {
      record = &candidate;
      break;
    }
  if (!record) return Retired::gone;
  // Another writer may have changed the record since the unlocked check.
  if (!record_is_retirable(nlohmann::json::parse(record->dump()))) return Retired::not_retirable;

  std::string at = registry_time_now();
  (*record)["state"] = "retired";
  (*record)["retired"] = at;
  if (!record->contains("history") || !(*record)["history"].is_array())
    (*record)["history"] = nlohmann::ordered_json::array();
  (*record)["history"].push_back(
      nlohmann::ordered_json{{"at", at}, {"event", "retired"}, {"detail", "you retired the rule in the record page"}});
  (*record)["updated"] = registry_time_now();

  if (id != "." && id != ".." && !id.empty() && id.find('/') == std::string::npos) {
    auto record_file = folder / id / "record.json";
    std::error_code ec;
    if (std::filesystem::is_directory(folder / id, ec))
      if (auto r = files::write_file_atomic(record_file, record->dump(2) + "\n"); !r)
        return fail(std::move(r.error()).context("write " + record_file.string()));
  }
  if (auto r = files::write_file_atomic(*path, registry.dump(2) + "\n"); !r)
    return fail(std::move(r.error()).context("write " + path->string()));
  return Retired::done;
}

constexpr std::string_view kNotRetirable =
    "Only one of your own rules that is still being tried or in use can be retired.";

}  // namespace

RouteResult rules_route(UiServerState& state) {
  RuleScanState scan;
  {
    std::lock_guard lock(state.scan_mutex);
    scan = state.scan;
  }
  auto config = config::load_config();
  if (!config) return api_failure_from_error(config.error());
  auto records = load_registry_records();
  if (!records) return api_failure_from_error(records.error());
  auto registry = evolution_registry_path();
  if (!registry) return api_failure_from_error(registry.error());
  const auto evolution_dir = registry->parent_path();

  std::string out;
  JsonOut j(out);
  j.open_object();
  j.key("rules");
  j.open_array();
  for (const auto& record : *records) write_rule_entry(j, evolution_dir, record);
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
  std::unique_lock lock(state.scan_mutex);
  if (state.scan.running) return new_api_failure(409, "A search for new skills is already running.");
  auto config = config::load_config();
  if (!config) return api_failure_from_error(config.error());
  if (auto blocked = rule_generation_blocked(*config)) return new_api_failure(409, *blocked);
  state.scan.finished.reset();
  state.scan.running = true;
  lock.unlock();
  auto shared = state.shared_from_this();
  try {
    std::thread(run_rule_scan, shared, std::move(*config)).detach();
  } catch (const std::system_error& e) {
    std::lock_guard again(state.scan_mutex);
    state.scan.running = false;
    state.scan.finished = FinishedScan{board::format_time(board::now_time()),
                                       ScanOutcome{ScanOutcome::Kind::failed, 0,
                                                   std::string("The rule scan did not finish: ") + e.what()}};
  }
  return NoContent{};
}

RouteResult retire_rule_route(const std::string& id) {
  auto record = find_evolution_record(id);
  if (!record) return api_failure_from_error(record.error());
  if (!*record) return new_api_failure(404, "No such rule.");
  if (!record_is_retirable(**record)) return new_api_failure(409, std::string(kNotRetirable));
  auto retired = retire_rule_from_record_page(id);
  if (!retired) return api_failure_from_error(retired.error());
  switch (*retired) {
    case Retired::done: return NoContent{};
    case Retired::gone: return new_api_failure(500, "evolution record '" + id + "' not found");
    case Retired::not_retirable: return new_api_failure(409, std::string(kNotRetirable));
  }
  return NoContent{};
}

}  // namespace wendro::ui
