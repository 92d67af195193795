#pragma once
// The live session table: one LiveSession per agent session id while the hook
// server runs, each behind its own FIFO lock, and the answer parts that wait
// for a later hook answer.
//
// Lock order: a session's own lock first; inside it, one at a time and
// briefly, its PendingAnswer lock, its evolution state's lock or the table
// lock. The table lock and the claim table lock are held for one map
// operation only and never together.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "wendro/codec/json_value.hpp"
#include "wendro/record/plan_action.hpp"
#include "wendro/record/record_file.hpp"
#include "wendro/session/inject_state.hpp"

namespace wendro::hooks {
struct AnswerReport;
}

namespace wendro::session {

// A lock that admits one holder at a time and serves waiters in arrival
// order (a ticket lock), with a try-lock that never waits.
class SessionLock {
 public:
  void lock();
  bool try_lock();
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

// Answer parts that wait to go out with a hook answer.
struct AnswerParts {
  std::optional<record::PlanAction> plan_change;
  std::vector<std::string> notices;
  std::vector<std::string> notes;
  std::vector<std::string> result_notes;
  std::vector<record::Usage> usage;
};

// Appends the parts' lists after the target's own; a later plan change
// replaces an earlier one.
void merge_answer_parts(AnswerParts& target, AnswerParts parts);

class PendingAnswer {
 public:
  void add(AnswerParts parts);
  void push_notice(std::string text);
  // Moves the whole content out and leaves the box empty.
  AnswerParts take();
  // A copy of the usage entries that wait, which stay in the box.
  std::vector<record::Usage> usage() const;

 private:
  mutable std::mutex mutex_;
  AnswerParts parts_;
};

std::shared_ptr<PendingAnswer> new_pending_answer();
void add_pending_answer(PendingAnswer& box, AnswerParts parts);

// The per-session state the evolution runtime shares with the session: the
// session's rule exposure (treatment and control arms).
struct EvolutionState {
  mutable std::shared_mutex mutex;
  std::optional<record::SessionExposure> rule_exposure;
};

// The session's handle on its evolution state, from the process-wide
// session evolution table. A handle still held elsewhere is shared; `afresh`
// gives the session a new, empty state (older holders keep the old one).
// When the last reference to a handle goes, the session's entry goes with
// it, unless a newer handle took its place.
std::shared_ptr<EvolutionState> session_evolution_state(const std::string& id, bool afresh);
// Books an exposure of the session to a generated behaviour in one arm:
// into `reached`, and into `pending` only when it was not reached before.
// Takes the table's lock, then the state's.
void book_session_exposure(const std::string& id, bool treatment, const std::string& artifact_id);
// Takes the pending ids of both arms (treatment, control), leaving them
// empty; `reached` stays.
std::pair<std::set<std::string>, std::set<std::string>> take_pending_exposure(const std::string& id);

// The messages lesson extraction had not read when a compaction began, kept
// from the compaction's start to its end, with the turn's learning outcome,
// the key of the last message read before them and the retry count of that
// moment.
struct CompactionKept {
  std::vector<record::Message> messages;
  record::LearningOutcome learning_outcome = record::LearningOutcome::unknown;
  std::optional<std::string> start_key;
  std::uint32_t attempts = 0;
};

// A completion check started in the background at a turn end: the
// working-tree fingerprint and the request it was started for. The gate that
// starts it keeps the receiving end of its result in a slot of its own kind.
struct EdgeCheckSlot {
  virtual ~EdgeCheckSlot() = default;
  std::optional<std::uint64_t> fingerprint;
  std::string request;
  std::stop_source stop;
  void request_stop() { stop.request_stop(); }
};

// The live state of one session: the members of its saved record plus what
// only a running session needs. While live, `data.rule_exposure` is held by
// the evolution state and `data.pending_usage` by the PendingAnswer; both
// members of `data` stay empty.
struct LiveSession {
  record::RecordFile data;
  std::string model_name;  // runtime-only parts of the turn state
  std::string role_name;
  std::string id;
  std::shared_ptr<PendingAnswer> pending;
  std::shared_ptr<EvolutionState> evolution;
  bool setup_pending = false;
  // Set when the server first met the session at an event other than its
  // start: the next answer asks the agent for the conversation so far.
  bool history_wanted = false;
  // The usage report sent last; none before the first.
  std::shared_ptr<const hooks::AnswerReport> last_report;
  InjectState inject;  // runtime part; the saved part is data.inject
  // The turn's pending edge-check job, which a turn end starts; dropping it
  // asks it to stop.
  std::shared_ptr<EdgeCheckSlot> edge_check_job;
  // Set by a compaction's start, taken by its end; a new start or the
  // session's end drops it.
  std::optional<CompactionKept> compaction_kept;
  // What the last save of the record wrote: the digest of its text and the
  // file it went to, so that a save at the end can tell that the file on
  // disk still holds this very state. None before the first save.
  struct SavedRecord {
    std::size_t digest = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const SavedRecord&) const = default;
  };
  std::optional<SavedRecord> saved;
};

// A fresh state for a session that has no record.
LiveSession attach_session_state(const std::string& id, const std::string& model,
                                 std::shared_ptr<EvolutionState> evolution);

// A table entry: the session behind its own lock, shared by reference.
struct SharedSession {
  explicit SharedSession(LiveSession s) : state(std::move(s)) {}
  SessionLock lock;
  LiveSession state;
};
using SessionHandle = std::shared_ptr<SharedSession>;

// Holds a session's lock for a scope. It keeps no reference of its own: the
// caller's handle keeps the session alive, so reference counts stay exact.
class SessionGuard {
 public:
  explicit SessionGuard(const SessionHandle& handle) : session_(handle.get()) { session_->lock.lock(); }
  // Only locks when the lock is free; check owns().
  SessionGuard(const SessionHandle& handle, std::try_to_lock_t)
      : session_(handle.get()), owns_(session_->lock.try_lock()) {}
  ~SessionGuard() {
    if (owns_) session_->lock.unlock();
  }
  SessionGuard(const SessionGuard&) = delete;
  SessionGuard& operator=(const SessionGuard&) = delete;
  bool owns() const { return owns_; }
  LiveSession& state() const { return session_->state; }

 private:
  SharedSession* session_;
  bool owns_ = true;
};

// Entries of every table in the process ("Sessions in memory").
extern std::atomic<std::int64_t> live_session_count;

class SessionTable {
 public:
  SessionTable() = default;
  ~SessionTable();
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;

  SessionHandle get_live_session(const std::string& id) const;
  bool is_session_live(const std::string& id) const;
  // Without replace an existing entry wins and the new state is dropped.
  SessionHandle insert_live_session(LiveSession state, bool replace);
  void remove_live_session(const std::string& id);
  // Removes the entry only when it is this very handle and only the table and
  // the caller hold it; then runs `on_released` (clearing watched resources).
  // Returns whether it removed the entry.
  bool release_live_session(const std::string& id, const SessionHandle& handle,
                            const std::function<void(const std::string&)>& on_released = {});
  // Every entry, in the table's order.
  std::vector<std::pair<std::string, SessionHandle>> snapshot() const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, SessionHandle> entries_;
};

// The claim table through which requests, end-of-session work and the sweep
// tell each other which sessions they work on. A newer claim of an id always
// wins; releasing an older claim leaves the newer one in place.
class ClaimTable;

class SessionClaim {
 public:
  SessionClaim(std::shared_ptr<ClaimTable> table, std::string id, std::uint64_t number, bool replaced)
      : table_(std::move(table)), id_(std::move(id)), number_(number), replaced_(replaced) {}
  ~SessionClaim();
  SessionClaim(SessionClaim&& other) noexcept;
  SessionClaim& operator=(SessionClaim&&) = delete;
  SessionClaim(const SessionClaim&) = delete;
  SessionClaim& operator=(const SessionClaim&) = delete;
  const std::string& id() const { return id_; }
  std::uint64_t number() const { return number_; }
  bool replaced() const { return replaced_; }

 private:
  std::shared_ptr<ClaimTable> table_;
  std::string id_;
  std::uint64_t number_ = 0;
  bool replaced_ = false;
};

class ClaimTable : public std::enable_shared_from_this<ClaimTable> {
 public:
  // Claims the id unconditionally (the request path).
  SessionClaim claim(const std::string& id);
  // Claims the id only when nobody holds it (the sweep).
  std::optional<SessionClaim> try_claim(const std::string& id);
  bool holds(const std::string& id) const;

 private:
  friend class SessionClaim;
  SessionClaim insert_locked(const std::string& id);
  void release(const std::string& id, std::uint64_t number);
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::uint64_t> entries_;
  std::atomic<std::uint64_t> counter_{0};
};

}  // namespace wendro::session
