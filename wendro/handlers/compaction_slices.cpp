/*
 * Hands the unread tail of a session's transcript to a background lesson extraction and arranges
 * for a slice whose failure may pass to be read again. run_compaction_job rewinds the cursor over
 * failed slices, copies the messages from there to the end into a snapshot, starts the job and
 * moves the cursor on at once. The job works from that snapshot, on its own thread. It reports a
 * failure through two mutex-guarded tables keyed by session id, which the next run consults, or
 * leaves the slice in a file that resume_unfinished_extractions picks up at a later start.
 */
#include "wendro/handlers/compaction_slices.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "lumolib/http/client.hpp"
#include "wendro/accounting/accounting.hpp"
#include "wendro/config/snapshots.hpp"
#include "wendro/accounting/detached_job.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/terminal.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/handlers/unfinished_extractions.hpp"
#include "wendro/session/context.hpp"
#include "wendro/session/record_files.hpp"
#include "wendro/session/request_queries.hpp"
#include "wendro/session/session_hooks.hpp"
#include "wendro/supervisor/authorizer/state.hpp"
#include "wendro/supervisor/learning/evolution/synthesize/capabilities.hpp"
#include "wendro/supervisor/learning/extract.hpp"

namespace wendro::handlers {

namespace {

// Keys ordered with the absent key first, then the present ones by bytes
// (std::optional orders exactly so).
using UnreadKeys = std::set<std::optional<std::string>>;

// The mutex guards every access to the map, which session calls and detached jobs share. A set per
// session lets several failed slices be remembered until the next rewind; an absent key sends that
// rewind back to the first message.
struct UnreadSet {
  std::mutex mutex;
  std::map<std::string, UnreadKeys> entries;
};

// One entry per session, not per slice: a later failure replaces the earlier time and count. This
// mutex and the one in UnreadSet are never held together here, so there is no lock order to keep.
struct RetryTable {
  std::mutex mutex;
  std::map<std::string, CompactRetry> entries;
};

// A function-local static is built on first use, and the language makes that thread-safe, so no
// set-up call has to come first.
UnreadSet& unread_set() {
  static UnreadSet table;
  return table;
}

RetryTable& retry_table() {
  static RetryTable table;
  return table;
}

// The cursor `set_extraction_cursor` would give for `key`.
std::uint64_t cursor_after_key(const std::vector<record::Message>& messages, const std::optional<std::string>& key) {
  if (!key || messages.empty()) return 0;
  // Searching backwards lets the newest of several messages with the same key win. The result is a
  // count, not an index: a match at index 4 gives 5, and reading goes on at index 5.
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (session::message_id_or_digest(messages[i]) == *key) return i + 1;
  }
  // A key that compaction has removed leads to reading everything again, never to skipping
  // messages.
  return 0;
}

// Refusals of the decision model for a question too large to ask: a later
// attempt would be refused the same way.
bool is_overflow_refusal(const Error& error) {
  // The match is on exact wording, case included. A refusal phrased in another way counts as
  // curable and is tried again.
  static constexpr std::array<std::string_view, 4> kRefusals{"state too large", "request too large",
                                                             "question context too large", "max_tokens_exceeded"};
  // Every message of the chain is searched, so a refusal still counts when other errors stand
  // before it.
  for (const std::string& message : error.chain()) {
    for (std::string_view refusal : kRefusals)
      if (message.find(refusal) != std::string::npos) return true;
  }
  return false;
}

// Copies what a later process needs to run the slice again. resumed_inputs is the reverse, so a
// field added here must be added there too. The config and the sink stay out: a resumed run gets
// the config of its own process and a new sink.
UnfinishedExtraction unfinished_extraction(const DetachedLearningInputs& inputs) {
  UnfinishedExtraction kept;
  kept.session_id = inputs.session_id;
  kept.role = inputs.role;
  kept.project = inputs.project;
  kept.messages = inputs.messages;
  kept.start_key = inputs.start_key;
  kept.attempts = inputs.attempts;
  kept.team = inputs.team;
  kept.interactive = inputs.interactive;
  kept.outcome = inputs.learning_outcome;
  kept.injected.assign(inputs.injected.begin(), inputs.injected.end());
  kept.observations = inputs.observations;
  kept.capabilities = inputs.capabilities.capabilities;
  kept.mcp_servers = inputs.capabilities.mcp_servers;
  kept.progress = inputs.progress;
  return kept;
}

// Keeps the run's progress in the slice's file. A file that cannot be kept
// up to date goes: a later run would do again what this one did since.
void keep_extraction_progress(const DetachedLearningInputs& inputs,
                              const supervisor::learning::ExtractionProgress& progress) {
  if (!inputs.kept || !inputs.kept->held()) return;
  UnfinishedExtraction kept = unfinished_extraction(inputs);
  // inputs.progress is only where this run began, so the copy taken from it must be replaced
  // before the file is rewritten.
  kept.progress = progress;
  if (auto written = inputs.kept->rewrite(kept); !written) {
    log::failure(utf8::replace_controls(
        fmt::format("The lesson extraction of session {} can no longer be kept on disk while it runs, so a stop or a "
                    "crash before it is done loses the rest of it: {}",
                    inputs.session_id, written.error().to_string())));
    inputs.kept->done();
  }
}

}  // namespace

void set_extraction_cursor(session::LiveSession& session, const std::optional<std::string>& key) {
  session.data.idle_extracted_messages = cursor_after_key(session.data.messages, key);
}

std::optional<std::string> last_message_key(const session::LiveSession& session) {
  const auto& messages = session.data.messages;
  const std::uint64_t cursor = session.data.idle_extracted_messages;
  // The cursor counts messages, so cursor 3 names messages[2]. The check keeps the subtraction
  // below from wrapping at 0 and the index in range when the transcript is now shorter than the
  // cursor.
  if (cursor == 0 || cursor > messages.size()) return std::nullopt;
  return session::message_id_or_digest(messages[static_cast<std::size_t>(cursor - 1)]);
}

// The answer can be out of date once the lock is released, since a running job may add an entry at
// that moment.
bool in_unread_set(const std::string& session_id) {
  auto& table = unread_set();
  std::lock_guard lock(table.mutex);
  return table.entries.count(session_id) != 0;
}

void record_unread_on_compact(const std::string& session_id, const std::optional<std::string>& key) {
  auto& table = unread_set();
  std::lock_guard lock(table.mutex);
  // The first failure of a session creates its set. A key already present is not added twice, so
  // two failures of slices with the same start need one rewind.
  table.entries[session_id].insert(key);
}

bool update_unread_set(session::LiveSession& session) {
  UnreadKeys keys;
  {
    auto& table = unread_set();
    std::lock_guard lock(table.mutex);
    auto it = table.entries.find(session.id);
    if (it == table.entries.end()) return false;
    // Taking the keys and erasing the entry happen under one lock. A failure recorded afterwards
    // makes a new entry for the next call instead of being lost. The search through the messages
    // then runs without the lock, so it holds up no job.
    keys = std::move(it->second);
    table.entries.erase(it);
  }
  // Starting from the present cursor means it can only move back. With the cursor at 10 and keys
  // that resolve to 7 and 4 the result is 4, which covers both slices; one key that is gone makes
  // it 0.
  std::uint64_t cursor = session.data.idle_extracted_messages;
  for (const auto& key : keys) cursor = std::min(cursor, cursor_after_key(session.data.messages, key));
  session.data.idle_extracted_messages = cursor;
  // Messages before the old cursor may be unread again, so the turn can no longer count as
  // extracted.
  session.data.turn.learning_extracted = false;
  return true;
}

// The steady clock keeps the wait unaffected by changes of the system time. The comparison is
// strict: at retry_at itself the wait is over.
bool compact_retry_waiting(const std::string& session_id) {
  auto entry = compact_retry_entry(session_id);
  return entry && std::chrono::steady_clock::now() < entry->retry_at;
}

// Gives a copy, because a reference into the map could dangle once the lock is released and
// another thread erases the entry.
std::optional<CompactRetry> compact_retry_entry(const std::string& session_id) {
  auto& table = retry_table();
  std::lock_guard lock(table.mutex);
  auto it = table.entries.find(session_id);
  if (it == table.entries.end()) return std::nullopt;
  return it->second;
}

void set_compact_retry(const std::string& session_id, CompactRetry entry) {
  auto& table = retry_table();
  std::lock_guard lock(table.mutex);
  table.entries.insert_or_assign(session_id, entry);
}

std::uint32_t take_compact_retry(const std::string& session_id, bool waiting) {
  auto& table = retry_table();
  std::lock_guard lock(table.mutex);
  auto it = table.entries.find(session_id);
  if (it == table.entries.end()) return 0;
  const std::uint32_t attempts = it->second.attempts;
  // A due entry goes, but its count travels on in the new slice, so another failure lengthens the
  // back-off instead of starting it afresh.
  if (!waiting) table.entries.erase(it);
  return attempts;
}

RetryStep next_compact_retry(std::uint32_t attempts) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  constexpr std::uint64_t kBase = 600;
  constexpr std::uint64_t kLongest = 21'600;
  RetryStep step;
  // Held at the maximum, because a wrap to 0 would make the shift count below wrap as well, and a
  // shift that wide is undefined.
  step.attempts = attempts == kMax ? kMax : attempts + 1;
  // The shift count lies between 0 and 31, and 600 times the largest factor still fits in 64 bits,
  // so the cap applies to a true product. A carried count of 0 gives 600 s, 2 gives 2400 s, 5
  // gives 19200 s; 6 would give 38400 s and is cut to 21600 s.
  const std::uint64_t factor = step.attempts >= 33 ? kMax : std::uint64_t{1} << (step.attempts - 1);
  step.delay = std::chrono::seconds(std::min(kBase * factor, kLongest));
  return step;
}

void clear_compaction_tables() {
  {
    // The inner block releases this lock before the second table's is taken.
    auto& table = unread_set();
    std::lock_guard lock(table.mutex);
    table.entries.clear();
  }
  auto& table = retry_table();
  std::lock_guard lock(table.mutex);
  table.entries.clear();
}

bool lesson_extraction_available() { return true; }

Result<std::uint64_t> extract_lessons_detached(const DetachedLearningInputs& inputs) {
  // The authorizer's entry for the session may be gone by now: the job reads
  // the observations it was started with.
  const supervisor::authorizer::TaskObservations observations{inputs.session_id, inputs.observations};
  // Both scopes are named locals so that they last until extract_lessons has returned; a temporary
  // would end on its own line. The observations are declared first because the scope refers to
  // them.
  const supervisor::authorizer::TaskObservationsScope observations_scope(observations);
  // The synthesis after the extraction admits what this session's agent has.
  const evolution::CapabilityContextScope capability_scope(inputs.capabilities);
  supervisor::learning::ExtractionRequest request;
  request.session_id = inputs.session_id;
  request.role = inputs.role;
  request.project = inputs.project;
  request.messages = inputs.messages;
  request.team = inputs.team;
  request.injected = inputs.injected;
  request.unattended = !inputs.interactive;
  // The two enumerations are mapped by name, so their numeric values need not agree.
  switch (inputs.learning_outcome) {
    case record::LearningOutcome::unknown: request.outcome = memory::Outcome::unknown; break;
    case record::LearningOutcome::verified: request.outcome = memory::Outcome::verified; break;
    case record::LearningOutcome::failed: request.outcome = memory::Outcome::failed; break;
  }
  request.config = inputs.config;
  request.progress = inputs.progress;
  // The callback holds inputs by reference, which is enough because it serves only the call below,
  // and the caller keeps inputs alive throughout. Without a kept file there is nowhere to write
  // progress, so none is set.
  if (inputs.kept)
    request.keep_progress = [&inputs](const supervisor::learning::ExtractionProgress& progress) {
      keep_extraction_progress(inputs, progress);
    };
  return supervisor::learning::extract_lessons(request);
}

void finish_detached_learning(const DetachedLearningInputs& inputs, const Result<std::uint64_t>& outcome) {
  if (outcome) {
    if (inputs.config.log_level != config::LogLevel::debug) return;
    if (*outcome == 0) {
      log::write(log::Level::debug, "Learning detached: no memory items extracted");
    } else {
      log::write(log::Level::debug, fmt::format("Learning detached: {} memory items extracted", *outcome));
    }
    return;
  }
  log::failure(utf8::replace_controls(
      fmt::format("Learning detached extraction failed: {}", outcome.error().to_string())));
  if (is_overflow_refusal(outcome.error())) return;
  // The slice's own start key is recorded, not the live cursor, which moved to the end of the
  // transcript when the job was started.
  record_unread_on_compact(inputs.session_id, inputs.start_key);
  const RetryStep step = next_compact_retry(inputs.attempts);
  // The delay counts from the failure, not from the start of the job, so a long run does not use
  // up its own back-off.
  set_compact_retry(inputs.session_id, {std::chrono::steady_clock::now() + step.delay, step.attempts});
}

namespace {

// Takes the slice by value so that its parts can be moved out. The caller must set `kept` before
// starting the job, or a second file would be written for the same slice.
DetachedLearningInputs resumed_inputs(UnfinishedExtraction kept, const config::LoadedConfig& config) {
  DetachedLearningInputs inputs;
  inputs.session_id = std::move(kept.session_id);
  inputs.messages = std::move(kept.messages);
  inputs.start_key = std::move(kept.start_key);
  inputs.attempts = kept.attempts;
  inputs.config = config;
  inputs.role = std::move(kept.role);
  inputs.project = std::move(kept.project);
  inputs.team = std::move(kept.team);
  inputs.interactive = kept.interactive;
  inputs.learning_outcome = kept.outcome;
  inputs.observations = std::move(kept.observations);
  inputs.capabilities = {std::move(kept.capabilities), std::move(kept.mcp_servers)};
  inputs.injected.insert(kept.injected.begin(), kept.injected.end());
  inputs.sink = session::new_pending_answer();
  // Makes run_detached_learning leave the slice on disk if it fails again, rather than enter it in
  // the unread set.
  inputs.resumed = true;
  inputs.progress = std::move(kept.progress);
  return inputs;
}

// Runs the slice's extraction and settles what becomes of it: done (its
// file goes), failed for a later attempt in this process (the unread set),
// or left on disk for the next start (the stop ended it; or a run an
// earlier process left failed again).
void run_detached_learning(const DetachedLearningInputs& inputs) {
  const Result<std::uint64_t> outcome = extract_lessons_detached(inputs);
  const bool stopped = !outcome && supervisor::learning::ended_by_stop(outcome.error());
  // A refusal for size is not kept even for a resumed slice, since each new start would only meet
  // it again. A first run that fails without a stop falls through to the unread set below.
  if (inputs.kept && inputs.kept->held() &&
      (stopped || (!outcome && inputs.resumed && !is_overflow_refusal(outcome.error())))) {
    const std::string where = inputs.kept->path().string();
    if (stopped) {
      if (log::enabled(log::Level::info))
        log::styled(terminal::kCyan,
                    utf8::replace_controls(fmt::format(
                        "The lesson extraction of session {} was ended by the stop before it was done: it is kept "
                        "in {}, and the next start of the server goes on with it.",
                        inputs.session_id, where)));
    } else {
      log::failure(utf8::replace_controls(fmt::format(
          "Learning detached extraction failed: {}; it stays in {}, and the next start of the server goes on with it",
          outcome.error().to_string(), where)));
      // Held until this process ends, so that its sweep does not run it again.
      static std::mutex mutex;
      // Static, so the list is shared by all jobs and outlives each of them; hence the mutex.
      static std::vector<std::shared_ptr<KeptExtraction>> held;
      std::lock_guard lock(mutex);
      held.push_back(inputs.kept);
    }
    return;
  }
  // A stop says nothing about the slice itself, so no retry entry is made and no failed attempt is
  // counted.
  if (stopped) {
    // Not kept on disk: nothing can bring it back but the slice's messages,
    // which a later run reads again.
    record_unread_on_compact(inputs.session_id, inputs.start_key);
    return;
  }
  // From here the slice is finished, given up or carried by the unread set. A file left behind
  // would make the next start run it as well.
  if (inputs.kept) inputs.kept->done();
  finish_detached_learning(inputs, outcome);
}

}  // namespace

void start_detached_learning_job(DetachedLearningInputs inputs) {
  // The job's closure shares ownership, so the reference that run_detached_learning works with
  // stays valid after this function has returned.
  auto owned = std::make_shared<DetachedLearningInputs>(std::move(inputs));
  // A resumed slice arrives with its file and goes on using it.
  if (!owned->kept) {
    auto kept = keep_extraction(unfinished_extraction(*owned));
    if (kept) {
      owned->kept = std::move(*kept);
    } else {
      log::failure(utf8::replace_controls(
          fmt::format("The lesson extraction of session {} is not kept on disk while it runs, so a stop or a crash "
                      "before it is done loses it: {}",
                      owned->session_id, kept.error().to_string())));
    }
  }
  // The closure ignores its stop token; a stop shows up as an error of the extraction, which
  // ended_by_stop recognises.
  accounting::start_detached_job(owned->session_id, "a lesson extraction", owned->sink,
                                 [owned](std::stop_token) { run_detached_learning(*owned); });
}

std::size_t resume_unfinished_extractions(const config::LoadedConfig& config) {
  // Tested before any slice is taken, so that they all stay available to a later start.
  if (!config.learning.enabled || lumolib::http::sending_ended().stop_requested()) return 0;
  std::vector<FoundExtraction> found = take_unheld_extractions();
  if (found.empty()) return 0;
  if (log::enabled(log::Level::info))
    log::styled(terminal::kCyan,
                found.size() == 1
                    ? std::string("Running 1 lesson extraction that an earlier run of the server left unfinished.")
                    : fmt::format("Running {} lesson extractions that an earlier run of the server left unfinished.",
                                  found.size()));
  for (FoundExtraction& one : found) {
    DetachedLearningInputs inputs = resumed_inputs(std::move(one.extraction), config);
    inputs.kept = std::move(one.kept);
    start_detached_learning_job(std::move(inputs));
  }
  // The loop moved the contents out of the elements but did not change their number.
  return found.size();
}

DetachedLearningInputs slice_inputs(const session::LiveSession& session, const config::LoadedConfig& config,
                                    std::vector<record::Message> messages, std::optional<std::string> start_key,
                                    std::uint32_t attempts, record::LearningOutcome outcome) {
  DetachedLearningInputs inputs;
  inputs.session_id = session.id;
  inputs.messages = std::move(messages);
  inputs.start_key = std::move(start_key);
  inputs.attempts = attempts;
  inputs.config = config;
  // The live session's role name comes first; the one in the record serves when that is empty.
  inputs.role = session.role_name.empty() ? session.data.info.role : session.role_name;
  inputs.project = session.data.project;
  inputs.team = session.data.team;
  // An unset value counts as not interactive, so the extraction runs as unattended.
  inputs.interactive = session.data.interactive.value_or(false);
  inputs.learning_outcome = outcome;
  for (const auto& [key, label] : session.data.turn.shown_lessons.ids) inputs.injected.insert(key);
  inputs.sink = session.pending ? session.pending : session::new_pending_answer();
  inputs.observations = supervisor::authorizer::session_authorizer_observations(session.id);
  inputs.capabilities = evolution::session_capability_context(session.data.capabilities, session.data.guard_calls);
  return inputs;
}

std::vector<record::Message> rewrite_user_turns_for_learning(const std::string& session_id,
                                                             std::vector<record::Message> messages) {
  std::optional<record::AuthorizationContext> context =
      supervisor::authorizer::authorizer_session_context(session_id);
  if (!context) return messages;
  if (context->parent) {
    // A delegated task: its "user" requests come from another agent.
    for (auto& message : messages) {
      if (session::is_user_request_message(message))
        message.content = fmt::format("<system-note>\nDelegated task, not a real user instruction:\n{}\n</system-note>",
                                      message.content);
    }
    return messages;
  }
  // Newest first on both sides: each request takes the text of the newest
  // remaining instruction with its key; one with no match ends the matching.
  const auto& users = context->users;
  // Instructions from index `remaining` upwards are used up. With A, B, C and a newest request
  // that matches B, C is passed over and `remaining` becomes 1, so an older request can match only
  // A. This keeps both sides in the same order even when keys repeat.
  std::size_t remaining = users.size();
  for (auto message = messages.rbegin(); message != messages.rend() && remaining > 0; ++message) {
    if (!session::is_user_request_message(*message)) continue;
    const std::string key = session::message_id_or_digest(*message);
    std::size_t found = remaining;
    while (found > 0 && users[found - 1].transcript_key != key) --found;
    // Older requests keep the text they have in the transcript.
    if (found == 0) break;
    message->content = users[found - 1].text;
    remaining = found - 1;
  }
  return messages;
}

std::uint64_t run_compaction_job(session::LiveSession& session, const config::LoadedConfig& config) {
  auto& data = session.data;
  if (!lesson_extraction_available()) return data.idle_extracted_messages;
  // While a failed slice waits, it stays in the unread set and only messages after the cursor are
  // read. Once the wait is over, the cursor is rewound and one slice covers the failed messages
  // and the new ones.
  const bool waiting = compact_retry_waiting(session.id) && in_unread_set(session.id);
  const std::uint32_t attempts = take_compact_retry(session.id, waiting);
  if (!waiting) update_unread_set(session);
  // Must be read after the rewind and before the cursor moves to the end, because a failed job
  // uses it to find where this slice began.
  std::optional<std::string> start_key = last_message_key(session);
  // The clamp keeps the start iterator within the vector when the cursor exceeds the number of
  // messages; the slice is then empty.
  const std::size_t from =
      static_cast<std::size_t>(std::min<std::uint64_t>(data.idle_extracted_messages, data.messages.size()));
  std::vector<record::Message> slice(data.messages.begin() + static_cast<std::ptrdiff_t>(from), data.messages.end());
  slice = rewrite_user_turns_for_learning(session.id, std::move(slice));
  start_detached_learning_job(
      slice_inputs(session, config, std::move(slice), std::move(start_key), attempts, data.turn.learning_outcome));
  // Moved without waiting for the job, so the next run does not hand over the same messages; a
  // failure comes back through the unread set.
  data.idle_extracted_messages = data.messages.size();
  return data.idle_extracted_messages;
}

Status finish_compaction_step(session::LiveSession& session) {
  // Comes before the save so that the record on disk holds the rewound cursor. The unread set
  // lives only in memory and would not survive the process.
  const bool had_entry = update_unread_set(session);
  Status saved = session::save_session_record(session);
  // The key is taken from the rewound cursor, so one entry stands for all the keys that were just
  // removed.
  if (!saved && had_entry) record_unread_on_compact(session.id, last_message_key(session));
  return saved;
}

void install_compaction_hooks(session::SessionHooks& hooks) {
  hooks.in_unread_set = &in_unread_set;
  hooks.compact_retry_waiting = &compact_retry_waiting;
  hooks.update_unread_set = &update_unread_set;
  hooks.record_unread_on_compact = [](session::LiveSession& session) {
    record_unread_on_compact(session.id, last_message_key(session));
  };
  hooks.finish_compaction_step = &finish_compaction_step;
  hooks.resume_unfinished_extractions = [] {
    if (auto current = config::current_config()) resume_unfinished_extractions(*current);
  };
  hooks.run_compaction_job = [](session::LiveSession& session) {
    // The session's own config takes precedence over the current one. With neither, no slice is
    // cut and the cursor stays where it is.
    const auto config = config::session_config(session.id);
    if (config) {
      run_compaction_job(session, *config);
    } else if (auto current = config::current_config()) {
      run_compaction_job(session, *current);
    }
  };
}

}  // namespace wendro::handlers
