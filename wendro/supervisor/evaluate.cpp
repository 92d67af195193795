/*
 * Puts a set of questions about a JSON state to the configured decision model and returns its
 * answers or a failure. A request passes the size limits, the cancellation check and the limit on
 * waiting requests before it is sent; then run_race waits for it and sends a duplicate if the
 * first is slow. The outcome is logged and its usage recorded before the answers are checked
 * against the questions. The race's threads share one Race object, guarded by its mutex, and both
 * requests are measured against a single start time.
 */
#include "wendro/supervisor/evaluate.hpp"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <stop_token>

#include "lumolib/evaluation/selection.hpp"
#include "wendro/accounting/recording.hpp"
#include "wendro/config/providers.hpp"
#include "wendro/config/snapshots.hpp"
#include "wendro/core/blocking_wait.hpp"
#include "wendro/core/detached_threads.hpp"
#include "wendro/session/context.hpp"
#include "wendro/core/log.hpp"
#include "wendro/supervisor/token_estimate.hpp"

namespace wendro::supervisor {

namespace ev = lumolib::evaluation;
using Kind = ev::EvaluationError::Kind;

// An empty model name turns the feature off for all askers. Recall and compression have a switch
// of their own besides; other askers need just the model.
bool decision_model_enabled(const config::ConfigFile& config, DecisionAsker asker) {
  if (config.decision.model.empty()) return false;
  if (asker == DecisionAsker::recall && !config.decision.recall) return false;
  if (asker == DecisionAsker::compression && !config.decision.compaction) return false;
  return true;
}

// For callers that need no reason: a disabled model and a failed evaluation both come back as
// none, the failure having been recorded on the way.
std::optional<DecisionAnswers> ask_decision_model(const config::ConfigFile& config, DecisionAsker asker,
                                                  const nlohmann::json& state, const DecisionQuestions& questions,
                                                  std::stop_token cancel) {
  if (!decision_model_enabled(config, asker)) return std::nullopt;
  auto result = ask_decision_model_timed(config, asker, state, questions, std::move(cancel));
  if (!result) return std::nullopt;
  return std::move(*result);
}

// Does not test whether the model is enabled; that is left to the caller. The interval is opened
// before the evaluation and closed after a failure has been noted, so it spans both.
DecisionResult ask_decision_model_timed(const config::ConfigFile& config, DecisionAsker asker,
                                        const nlohmann::json& state, const DecisionQuestions& questions,
                                        std::stop_token cancel) {
  MechanicInterval interval = open_decision_interval(asker);
  DecisionResult result = run_decision_evaluation(config, asker, state, questions, std::move(cancel));
  if (!result) record_decision_unavailable(asker, result.error().message);
  interval.close();
  return result;
}

MechanicInterval open_decision_interval(DecisionAsker asker) {
  return accounting::open_mechanic_interval(accounting::asker_mechanic(asker), accounting::asker_byte(asker));
}

void write_evaluate_debug_line(std::string_view text) {
  if (!config::debug_log_enabled()) return;
  // The terminal test runs once, at the first line written, and holds for the life of the process.
  static const bool color = ::isatty(STDERR_FILENO) == 1;
  std::string line;
  if (color) line += "\x1b[94m";
  line += text;
  if (color) line += "\x1b[0m";
  log::write(log::Level::debug, line);
}

// The outcome is counted even when the debug log is off and the line is not written.
void record_decision_unavailable(DecisionAsker asker, std::string_view message) {
  std::string line = "\tevaluate ";
  line += accounting::decision_asker_name(asker);
  line += " unavailable: ";
  line += message;
  write_evaluate_debug_line(line);
  accounting::count_mechanic_outcome(accounting::asker_mechanic(asker), MechanicOutcome::decision_unavailable, 1);
}

void count_decision_answers(DecisionAsker asker, std::uint64_t n) {
  accounting::count_mechanic_outcome(accounting::asker_mechanic(asker), MechanicOutcome::applied, n);
}

std::uint64_t serialize_decision_question(const ev::EvaluationQuestion& question) {
  return count_tokens_digits_apart(ev::question_standard_text(question));
}

// No indentation, and characters outside ASCII stay as they are instead of becoming escapes, which
// would lengthen the text.
std::string compact_state_text(const nlohmann::json& state) {
  // Text that is not valid UTF-8 is measured with replacement characters
  // rather than refused.
  return state.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ev::EvaluationResult evaluate_decision_request(std::string_view decision_model, ev::EvaluationRequest request) {
  auto selection = ev::create_evaluation_provider(decision_model);
  if (!selection) return tl::unexpected(std::move(selection.error()));
  // An empty model name takes the one the selection found. A name that differs is refused before
  // the provider is called.
  if (request.model.empty()) {
    request.model = selection->model;
  } else if (request.model != selection->model) {
    return tl::unexpected(ev::EvaluationError::invalid_request("request model '" + request.model +
                                                              "' does not match '" + std::string(decision_model) +
                                                              "'"));
  }
  return selection->provider->evaluate(std::move(request));
}

namespace {

using Clock = std::chrono::steady_clock;

// The two requests of one batch. Each runs on a counted detached thread that
// outlives the race when it is abandoned: its stop source is triggered and
// it ends as soon as its transfer is aborted. The exit flush stops and waits
// for the ones still running.
struct Race {
  // Guards `results` and `failed_last`; the stop sources need no lock, as they may be used from
  // several threads at once.
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<ev::EvaluationResult> results[2];
  // Index of the request whose failure came in last, or -1 while none has failed.
  int failed_last = -1;
  std::stop_source stops[2];
};

// The thread holds its own reference to the race, so it can still store a late result after
// run_race has returned.
void start_request(const std::shared_ptr<Race>& race, int index, const std::string& model,
                   ev::EvaluationRequest request) {
  request.stop = race->stops[index].get_token();
  detached_threads::start([race, index, model, request = std::move(request)](std::stop_token exit) mutable {
    // Passes the thread's exit signal on to the request's own stop source, so one token covers an
    // abandoned race, a cancellation and process exit.
    std::stop_callback on_exit(exit, [&] { race->stops[index].request_stop(); });
    ev::EvaluationResult result = evaluate_decision_request(model, std::move(request));
    {
      // The result is stored under the lock and announced after its release, so a woken waiter
      // sees it and does not block on a mutex still held here.
      std::lock_guard lock(race->mutex);
      if (!result) race->failed_last = index;
      race->results[index] = std::move(result);
    }
    race->changed.notify_all();
  });
}

// The race's result, or none when the deadline passed first. A raised
// `cancel` aborts both requests (the first then settles with its
// cancellation) and keeps the duplicate from being sent.
std::optional<ev::EvaluationResult> run_race(const std::string& model, const ev::EvaluationRequest& request,
                                             DecisionAsker asker, Clock::time_point start,
                                             const std::stop_token& cancel) {
  auto race = std::make_shared<Race>();
  // The empty lock before the notification matters: a waiter that has just found its condition
  // false holds the mutex until it sleeps, so the notification cannot fall between the two and be
  // lost. If `cancel` is already raised, this runs at once on the calling thread.
  std::stop_callback on_cancel(cancel, [&race] {
    race->stops[0].request_stop();
    race->stops[1].request_stop();
    { std::lock_guard wake(race->mutex); }
    race->changed.notify_all();
  });
  start_request(race, 0, model, request);
  std::optional<ev::EvaluationResult> outcome;
  // The requests run on threads of their own: this one only waits.
  blocking_wait::Scope waiting;
  std::unique_lock lock(race->mutex);
  // Waits end at a point counted from `start`, not from now, so time spent starting the request is
  // part of the delay.
  race->changed.wait_until(lock, start + DecisionLimits::hedge_delay,
                           [&] { return race->results[0].has_value() || cancel.stop_requested(); });
  if (!race->results[0] && cancel.stop_requested()) {
    // Cancelled first: the aborted request settles at once, with its
    // cancellation as the outcome.
    race->changed.wait_until(lock, start + DecisionLimits::deadline, [&] { return race->results[0].has_value(); });
    if (race->results[0]) outcome = std::move(*race->results[0]);
  } else if (race->results[0]) {
    // The first request settled within the hedge delay: its result, success
    // or error, is final.
    outcome = std::move(*race->results[0]);
  } else {
    // Released while the duplicate is started, so the first request can store its result
    // meanwhile.
    lock.unlock();
    accounting::count_mechanic_outcome(accounting::asker_mechanic(asker), MechanicOutcome::hedged, 1);
    start_request(race, 1, model, request);
    lock.lock();
    auto succeeded = [&](int i) { return race->results[i].has_value() && race->results[i]->has_value(); };
    // One success is enough, but one error is not: if request 0 fails while request 1 is running,
    // the wait goes on. A cancellation needs no test here, because it aborts both requests and
    // they then settle.
    auto decided = [&] {
      return succeeded(0) || succeeded(1) || (race->results[0].has_value() && race->results[1].has_value());
    };
    // False means the deadline passed undecided; `outcome` then stays empty, even if one of the
    // two had already failed.
    if (race->changed.wait_until(lock, start + DecisionLimits::deadline, decided)) {
      int winner;
      if (succeeded(0) && succeeded(1)) {
        // Both can have succeeded by the time this thread wakes, and then a coin toss picks one.
        // The generator is seeded once per thread.
        thread_local std::minstd_rand coin{std::random_device{}()};
        winner = static_cast<int>(coin() & 1u);
      } else if (succeeded(0) || succeeded(1)) {
        winner = succeeded(0) ? 0 : 1;
      } else {
        // Both have failed, so the index is set. If request 1 failed first and request 0 after it,
        // the error of request 0 is reported.
        winner = race->failed_last;
      }
      outcome = std::move(*race->results[winner]);
    }
  }
  // Raising a stop runs its registered callbacks on this thread, so the mutex is given up first.
  // The stops abort whatever is still running; for a settled request they come too late to change
  // anything.
  lock.unlock();
  race->stops[0].request_stop();
  race->stops[1].request_stop();
  return outcome;
}

std::uint64_t elapsed_ms(Clock::time_point start) {
  auto elapsed = Clock::now() - start;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// The status alone does not tell a size refusal from other bad requests, so the error text is
// searched as well.
bool is_max_tokens_refusal(const ev::EvaluationError& error) {
  return error.kind == Kind::Api && error.status == 400 &&
         error.text.find("max_tokens_exceeded") != std::string::npos;
}

// A status of 400 is told apart here by its text; other API statuses go through the shared
// mapping. The return after the switch covers a value outside the listed kinds.
FailureKind failure_kind_for_error(const ev::EvaluationError& error) {
  switch (error.kind) {
    case Kind::InvalidModelFormat:
    case Kind::UnsupportedProvider:
    case Kind::UnsupportedModel:
    case Kind::InvalidRequest:
      return FailureKind::failure;
    case Kind::MissingApiKey:
    case Kind::Authentication:
    case Kind::Permission:
      return FailureKind::auth;
    case Kind::RateLimit:
      return FailureKind::rate_limit;
    case Kind::Api:
      if (error.status == 400) return is_max_tokens_refusal(error) ? FailureKind::request_too_large : FailureKind::failure;
      return accounting::failure_kind_for_status(error.status);
    case Kind::InvalidResponse:
      return FailureKind::unreadable_answer;
    case Kind::Transport:
      // The HTTP client's errors carry no status.
      return error.transport.kind == lumolib::http::ErrorKind::Timeout ? FailureKind::timeout : FailureKind::failure;
  }
  return FailureKind::failure;
}

// A refusal is accepted for any kind of question, so callers must expect one in place of an
// answer. A box answers none of the kinds asked here.
bool answer_fits(const ev::EvaluationQuestion& question, const ev::Answer& answer) {
  using Q = ev::EvaluationQuestion::Kind;
  using A = ev::Answer::Kind;
  switch (answer.kind) {
    case A::Refusal: return true;
    case A::Noul: return question.kind == Q::Predicate;
    case A::Choice: return question.kind == Q::Choice;
    case A::Score: return question.kind == Q::Score;
    case A::Box: return false;
  }
  return false;
}

// The flag set to true marks a failure of size. A provider's own max_tokens refusal sets it too,
// so callers can treat both alike.
DecisionFailure too_large(std::string message) { return DecisionFailure{true, std::move(message)}; }

}  // namespace

DecisionResult run_decision_evaluation_in_scope(std::vector<std::string> tools, const config::ConfigFile& config,
                                                DecisionAsker asker, const nlohmann::json& state,
                                                const DecisionQuestions& questions) {
  return session::collect_with_tools(std::move(tools),
                                     [&] { return run_decision_evaluation(config, asker, state, questions); });
}

DecisionResult run_decision_evaluation(const config::ConfigFile& config, DecisionAsker asker,
                                       const nlohmann::json& state, const DecisionQuestions& questions,
                                       std::stop_token cancel) {
  // The size checks come first, so a request that is too large costs no network call and leaves no
  // entry in the model call log.
  const std::uint64_t state_tokens = json_tokens_digits_apart_up_to(state, DecisionLimits::state_tokens);
  if (state_tokens > DecisionLimits::state_tokens) return tl::unexpected(too_large("state too large"));
  std::uint64_t sum = 0;
  std::uint64_t largest = 0;
  for (const auto& [id, question] : questions) {
    std::uint64_t tokens = serialize_decision_question(question);
    sum += tokens;
    largest = std::max(largest, tokens);
  }
  // Two limits apply to the same base: all questions together must fit the request, and the
  // largest one alone must fit the question context. With a base of 1,000 and questions of 40 and
  // 60 tokens, 1,100 is tested against the first and 1,060 against the second.
  const std::uint64_t base = state_tokens + DecisionLimits::overhead_tokens;
  if (base + sum > DecisionLimits::request_tokens) return tl::unexpected(too_large("request too large"));
  if (base + largest > DecisionLimits::question_context_tokens)
    return tl::unexpected(too_large("question context too large"));

  ev::EvaluationRequest request;
  // Left empty so that evaluate_decision_request fills in the selected model's name.
  request.model.clear();
  request.timeout = DecisionLimits::deadline;
  request.state = state;
  request.questions = questions;
  // No retries inside a request: the duplicate sent by the race is the second attempt, and the
  // deadline bounds both.
  request.max_retries = 0;
  const std::string& model = config.decision.model;

  // A question asked for a request without a cancel signal of its own ends
  // with its server's stop: none is asked, nor waited for, once it stops.
  if (!cancel.stop_possible()) cancel = blocking_wait::request_stop_token();
  // Nothing has been sent yet, so no model call is logged for this failure or for the refusal
  // below.
  if (cancel.stop_requested()) return tl::unexpected(DecisionFailure{false, "Request cancelled before API call"});
  // The wait for the answer gives the request's place back; when the server
  // already has as many requests waiting as it allows, the question is not
  // asked.
  blocking_wait::Scope waiting;
  if (waiting.refused()) {
    blocking_wait::note_unchecked(waiting.refusal());
    return tl::unexpected(DecisionFailure{false, std::string("not asked: ") + waiting.refusal_text()});
  }
  // Taken after the wait has been admitted, so the deadline and the logged time cover the race
  // alone.
  const Clock::time_point start = Clock::now();
  std::optional<ev::EvaluationResult> outcome = run_race(model, request, asker, start, cancel);
  const std::uint64_t ms = elapsed_ms(start);
  // No outcome means the deadline passed; an error that did arrive is handled next with its own
  // kind.
  if (!outcome) {
    accounting::log_asker_model_call(asker, model, ms, FailureKind::timeout);
    return tl::unexpected(DecisionFailure{false, "timeout"});
  }
  if (!*outcome) {
    const ev::EvaluationError& error = outcome->error();
    const FailureKind kind = failure_kind_for_error(error);
    // A question refused for want of a key says so beside its kind.
    std::optional<std::string> cause;
    if (kind == FailureKind::auth) cause = config::missing_key_cause(true, model);
    accounting::log_asker_model_call(asker, model, ms, kind, std::move(cause));
    return tl::unexpected(DecisionFailure{is_max_tokens_refusal(error), error.message()});
  }

  ev::EvaluationResponse& response = **outcome;
  record::UsageFigures usage;
  usage.input_tokens = response.input_tokens;
  usage.output_tokens = response.output_tokens;
  usage.api_time_ms = ms;
  // A response without a cost is booked at zero.
  usage.cost = response.cost.value_or(0.0);
  const std::string_view label = accounting::mechanic_purpose_name(accounting::asker_mechanic(asker));
  accounting::record_model_call(accounting::CallPurpose::evaluate, label, model, usage);
  {
    // The bank's lock is held for the merge only and released before the flush.
    auto bank = accounting::current_bank();
    std::lock_guard lock(bank->mutex);
    accounting::merge_usage(bank->accounting.seams[asker], accounting::call_usage_entry(usage));
  }
  accounting::flush_task_detached_bank();

  // Checked after the usage is booked, because a call with unusable answers has been made all the
  // same. One missing or ill-fitting answer rejects the whole set; answers under ids that were not
  // asked are passed through.
  for (const auto& [id, question] : questions) {
    auto answer = response.answers.find(id);
    if (answer == response.answers.end() || !answer_fits(question, answer->second))
      return tl::unexpected(DecisionFailure{false, "invalid response"});
  }
  return std::move(response.answers);
}

}  // namespace wendro::supervisor
