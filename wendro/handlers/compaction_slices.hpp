#pragma once
// Lesson extraction reads a session's transcript in slices. The extraction
// cursor in the record says how many leading messages were handed over; two
// process-wide tables remember failed slices: the unread set (per session,
// the keys of the messages after which a failed slice must be read again) and
// the retry table (per session, when a failed slice may be tried again and
// how many failed in a row). Both tables hold message keys, never positions:
// compaction rewrites the transcript and positions shift.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "wendro/config/config_file.hpp"
#include "wendro/core/result.hpp"
#include "wendro/record/authorization.hpp"
#include "wendro/record/record_file.hpp"
#include "wendro/session/live_table.hpp"
#include "wendro/supervisor/learning/evolution/synthesize/capabilities.hpp"
#include "wendro/supervisor/learning/extract.hpp"

namespace wendro::session {
struct SessionHooks;
}

namespace wendro::handlers {

class KeptExtraction;

// ---------------------------------------------------------------------------
// The extraction cursor

// Places the cursor just after the newest message whose key is `key`; 0 when
// the key is absent or no message has it.
void set_extraction_cursor(session::LiveSession& session, const std::optional<std::string>& key);

// The key of the last message already handed to extraction; none when the
// cursor is 0 or beyond the transcript.
std::optional<std::string> last_message_key(const session::LiveSession& session);

// ---------------------------------------------------------------------------
// The unread set and the retry table

bool in_unread_set(const std::string& session_id);
void record_unread_on_compact(const std::string& session_id, const std::optional<std::string>& key);
// Takes the session's entry out of the unread set and rewinds the cursor to
// just after the oldest remembered message still in the transcript (0 when
// one is gone), clearing `learning_extracted`. False, and nothing changes,
// when the session had no entry.
bool update_unread_set(session::LiveSession& session);

// The retry table's entry of a session.
struct CompactRetry {
  std::chrono::steady_clock::time_point retry_at;
  std::uint32_t attempts = 0;
};

// Whether the session has a retry entry whose time has not come yet.
bool compact_retry_waiting(const std::string& session_id);
std::optional<CompactRetry> compact_retry_entry(const std::string& session_id);
void set_compact_retry(const std::string& session_id, CompactRetry entry);
// The retry count a new slice carries: the entry's while it waits (the entry
// stays), else the removed entry's (0 without one).
std::uint32_t take_compact_retry(const std::string& session_id, bool waiting);

// The retry after a slice that carried `attempts` failed: the new count
// (held at the 32-bit maximum) and the back-off, 600 s doubling per failure
// in a row up to 6 hours.
struct RetryStep {
  std::uint32_t attempts = 0;
  std::chrono::seconds delay{0};
};
RetryStep next_compact_retry(std::uint32_t attempts);

// Empties both tables (tests).
void clear_compaction_tables();

// ---------------------------------------------------------------------------
// Slices and the detached extraction job

// What a detached extraction job gets: a snapshot taken when the slice is
// cut; the job never touches the live record.
struct DetachedLearningInputs {
  std::string session_id;
  std::vector<record::Message> messages;
  std::optional<std::string> start_key;
  std::uint32_t attempts = 0;
  config::LoadedConfig config;
  std::string role;
  std::string project;
  std::optional<record::TeamSession> team;
  bool interactive = false;
  record::LearningOutcome learning_outcome = record::LearningOutcome::unknown;
  std::vector<record::Observation> observations;  // the tool authorizer's, for the session
  // What the session's agent reported and its calls used, for the synthesis
  // of generated behaviours that follows the extraction.
  evolution::CapabilityContext capabilities;
  // The keys of the lessons recall gave the session (paths and store references).
  std::set<std::string, std::less<>> injected;
  // The session's answer sink, where the job's notices wait.
  std::shared_ptr<session::PendingAnswer> sink;
  // The slice as kept on disk while the job runs (none when it could not be
  // written), whether an earlier process left it unfinished, and how far
  // that one's run got.
  std::shared_ptr<KeptExtraction> kept;
  bool resumed = false;
  supervisor::learning::ExtractionProgress progress;
};

// Whether lesson extraction is available in this build. Until it is, no
// slice is cut: the cursor stays where it is, so no message's lessons are
// lost before extraction can read them.
bool lesson_extraction_available();

// Runs lesson extraction over one slice; the number of memory items
// extracted.
Result<std::uint64_t> extract_lessons_detached(const DetachedLearningInputs& inputs);

// Logs a slice's outcome and, for a failure a later attempt can cure, records
// the slice as unread with a retry entry.
void finish_detached_learning(const DetachedLearningInputs& inputs, const Result<std::uint64_t>& outcome);

// Starts the extraction of one slice on its own thread, counted as a
// background job of the session. The slice is kept on disk until the job is
// done with it: a stop that ends the job, or a crash, leaves it for the next
// start (resume_unfinished_extractions).
void start_detached_learning_job(DetachedLearningInputs inputs);

// Starts the extractions that earlier processes left unfinished and no
// running process holds, with `config`; how many were started. None once
// sending has ended (the server stops).
std::size_t resume_unfinished_extractions(const config::LoadedConfig& config);

// The inputs for a slice of `session`: its facts and a copy of `config`.
DetachedLearningInputs slice_inputs(const session::LiveSession& session, const config::LoadedConfig& config,
                                    std::vector<record::Message> messages, std::optional<std::string> start_key,
                                    std::uint32_t attempts, record::LearningOutcome outcome);

// Rewrites the user requests of a slice as the tool authorizer took them in
// for the session named `session_name`; unchanged when it has no state.
std::vector<record::Message> rewrite_user_turns_for_learning(const std::string& session_name,
                                                             std::vector<record::Message> messages);

// Starts the slice from the cursor to the end (after a due retry's rewind)
// and moves the cursor to the end; returns the cursor.
std::uint64_t run_compaction_job(session::LiveSession& session, const config::LoadedConfig& config);

// The end-of-session step: brings the unread set up to date and saves the
// record; a failed save puts the session back into the unread set.
Status finish_compaction_step(session::LiveSession& session);

// Fills the session layer's hooks of this file.
void install_compaction_hooks(session::SessionHooks& hooks);

}  // namespace wendro::handlers
