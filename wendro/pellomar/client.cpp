/*
 * Runs a finished turn through the scoring worker: it resolves the model, reads the endpoint file,
 * sends the trace and books the reply in a process-wide tally, the accounting and a JSONL record.
 * When no usable endpoint is found, a detached thread starts the worker and the current turn goes
 * unscored; a later turn collects the result from the shared start slot. The slot, the tally and
 * the trace lengths are each guarded by their own mutex.
 */
#include "wendro/pellomar/client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "wendro/accounting/accounting.hpp"
#include "wendro/record/accounting.hpp"
#include "wendro/config/folders.hpp"
#include "wendro/config/snapshots.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/log.hpp"
#include "wendro/pellomar/model.hpp"
#include "wendro/pellomar/worker.hpp"
#include "wendro/session/supervisor_notice.hpp"

namespace wendro::pellomar {

using nlohmann::json;

namespace {

// Holds the one worker start that may be pending in this process. An empty `task` means no start
// is waiting to be collected. Checking and replacing it must both happen under `m`, or two turns
// could each launch a starter.
struct StartSlot {
  std::mutex m;
  std::shared_ptr<std::shared_future<Result<PellomarEndpoint>>> task;
};
StartSlot& start_slot() {
  static StartSlot slot;
  return slot;
}

// Set by the first failure and not cleared here, so one supervisor notice is raised per process
// and later failures reach only the debug log.
std::atomic<bool> first_failure{false};

std::mutex tally_mutex;
PellomarTally tally;

std::mutex lengths_mutex;
std::map<std::string, std::size_t, std::less<>> lengths;

void client_debug(const std::string& line) {
  if (config::debug_log_enabled()) log::write(log::Level::debug, line);
}

std::string two(float v) { return fmt::format("{:.2f}", v); }

// JSON has no NaN or infinity, so such a value is stored as null rather than as a number.
json score_value(float v) {
  if (!std::isfinite(v)) return nullptr;
  return static_cast<double>(v);
}

}  // namespace

PellomarTally pellomar_tally() {
  std::lock_guard lock(tally_mutex);
  return tally;
}

void note_trace_length(const std::string& session_name, std::size_t events) {
  std::lock_guard lock(lengths_mutex);
  lengths.insert_or_assign(session_name, events);
}

std::optional<std::size_t> recorded_trace_length(const std::string& session_name) {
  std::lock_guard lock(lengths_mutex);
  auto it = lengths.find(session_name);
  if (it == lengths.end()) return std::nullopt;
  return it->second;
}

void append_pellomar_record(const json& value) {
  auto dir = config::data_dir();
  if (!dir) {
    client_debug("pellomar record: " + dir.error().to_string());
    return;
  }
  const auto path = *dir / "pellomar.jsonl";
  // Under the file's own lock: concurrent writers never interleave, a failed
  // append is cut back, and a line that a crash tore is cut off rather than
  // run into.
  const std::string line = value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  files::AppendOptions options;
  // Decides whether a last line without a newline is whole: `{"ts":1}` parses and is kept,
  // `{"ts":1` does not.
  options.keeps_unended_line = [](std::string_view last) { return json::accept(last); };
  if (auto appended = files::append_lines_to_file(path, line, options); !appended)
    client_debug(fmt::format("pellomar record {}: {}", path.string(), appended.error().to_string()));
}

void score_turn_pellomar(const std::string& session_id, const std::vector<TraceEvent>& trace,
                         const std::string& configured_model) {
  auto interval = accounting::open_mechanic_interval(accounting::Mechanic::pellomar);
  const auto started = std::chrono::steady_clock::now();

  auto failed = [&](const Error& error) {
    client_debug("pellomar: " + error.to_string());
    if (!first_failure.exchange(true)) session::emit_supervisor_notice("pellomar unavailable: " + error.outermost());
    interval.close();
  };
  auto not_scored = [&] {
    client_debug("pellomar: model still loading; turn not scored");
    interval.close();
  };

  auto model = resolve_pellomar_model(configured_model);
  if (!model) return failed(model.error());
  auto path = locate_pellomar_endpoint(*model);
  if (!path) return failed(path.error());
  // Checked before the endpoint is read, so an oversized trace neither starts a worker nor reaches
  // one.
  if (trace.size() > kMaxEvents) return failed(Error(fmt::format("Pellomar request exceeds {} events", kMaxEvents)));
  auto live = read_pellomar_endpoint(*path, *model);
  std::optional<PellomarEndpoint> endpoint;
  if (live) {
    endpoint = std::move(*live);
  } else {
    // A file that answers as somebody else may be stale: the starter decides
    // under the election lock, with the owner lock's probe. Only a file that
    // cannot name this model's worker at all ends the run here.
    const std::string& what = live.error().outermost();
    // The match is on the error's exact text, so rewording either message where it is produced
    // would send these cases on to the starter.
    if (what == "Malformed Pellomar endpoint" || what == "Incompatible Pellomar endpoint") return failed(live.error());
  }
  if (!endpoint) {
    std::shared_ptr<std::shared_future<Result<PellomarEndpoint>>> task;
    {
      StartSlot& slot = start_slot();
      std::lock_guard lock(slot.m);
      // Moving the task out empties the slot. A finished start is thus consumed once, and if it
      // failed, a later turn that finds no endpoint begins a new one.
      task = std::move(slot.task);
      if (!task) {
        auto promise = std::make_shared<std::promise<Result<PellomarEndpoint>>>();
        slot.task = std::make_shared<std::shared_future<Result<PellomarEndpoint>>>(promise->get_future().share());
        // The thread owns copies of the path and model and a share of the promise, since this call
        // returns without waiting for the start to finish.
        std::thread([promise, p = *path, m = *model] {
          try {
            promise->set_value(start_pellomar_worker(p, m));
          } catch (const std::exception& e) {
            promise->set_value(fail(std::string("Pellomar start task failed: ") + e.what()));
          }
        }).detach();
        return not_scored();
      }
      // A zero wait only polls. A start still running goes back into the slot, otherwise the next
      // turn would launch a second one beside it.
      if (task->wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        slot.task = std::move(task);
        return not_scored();
      }
    }
    Result<PellomarEndpoint> started_endpoint = task->get();
    if (!started_endpoint) return failed(started_endpoint.error());
    endpoint = std::move(*started_endpoint);
  }

  PellomarRequest request;
  request.op = PellomarRequest::Op::score;
  request.session = session_id;
  request.events = trace;
  auto reply = send_pellomar_request(*endpoint, std::move(request));
  if (!reply) {
    // A connection failure is treated as a worker that is not ready yet, so it costs this turn's
    // score but raises no notice.
    if (is_connection_failure(reply.error())) return not_scored();
    return failed(reply.error());
  }
  if (reply->op != PellomarResponse::Op::scores) return failed(Error("Pellomar service returned the wrong response"));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  const Scores& s = reply->scores;

  if (config::debug_log_enabled()) {
    std::string summary = "p_corr=" + two(s.p_correction);
    for (const auto& [name, p] : s.classes) summary += " " + name + "=" + two(p);
    client_debug(fmt::format("pellomar: {} ({} events, {} ms)", summary, reply->events, ms));
  }
  {
    std::lock_guard lock(tally_mutex);
    tally.scored += 1;
    tally.p_correction_sum += static_cast<double>(s.p_correction);
  }
  record::MechanicUsage usage;
  usage.calls = 1;
  accounting::book_mechanic_usage(accounting::CallPurpose::pellomar, usage);

  json classes = json::object();
  for (const auto& [name, p] : s.classes) classes[name] = score_value(p);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which is recorded as 0.
  const auto ts = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
  json line;  // keys in byte order
  line["classes"] = std::move(classes);
  line["events"] = reply->events;
  line["model"] = configured_model;
  line["ms"] = ms;
  line["p_correction"] = score_value(s.p_correction);
  line["session"] = session_id;
  line["ts"] = ts;
  append_pellomar_record(line);
  interval.close();
}

}  // namespace wendro::pellomar
