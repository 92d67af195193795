/*
 * Keeps the process's live sessions, the state attached to them and the locks and claims that
 * order work on them. attach_session_state builds a session, a SessionTable shares it through
 * counted handles, and the session's own ticket lock admits one worker at a time. Answer parts and
 * rule exposure sit behind locks of their own, so they can change without the session's lock.
 * Evolution handles and claims clean up in their destructors, which remove a table entry only
 * while it is still theirs, so a late release leaves a newer owner alone.
 */
#include "wendro/session/live_table.hpp"

#include "wendro/config/snapshots.hpp"
#include "wendro/core/log.hpp"

#include <chrono>
#include <mutex>
#include <set>
#include <unordered_map>

#include "wendro/session/session_tables.hpp"

namespace wendro::session {

// A sum over the SessionTable objects: inserts and removals adjust it under their table's lock,
// and a table's destructor subtracts what is left.
std::atomic<std::int64_t> live_session_count{0};

// Taking a ticket and waiting for it gives arrival order. With ticket 3 being served and 4
// waiting, a new caller draws 5 and sleeps through two unlocks.
void SessionLock::lock() {
  std::unique_lock guard(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  cv_.wait(guard, [&] { return serving_ == ticket; });
}

bool SessionLock::try_lock() {
  std::lock_guard guard(mutex_);
  // The two counters are equal only when nobody holds the lock and nobody waits, so a try cannot
  // overtake a queue. Advancing next_ticket_ then takes the very ticket being served.
  if (serving_ != next_ticket_) return false;
  ++next_ticket_;
  return true;
}

void SessionLock::unlock() {
  {
    std::lock_guard guard(mutex_);
    ++serving_;
  }
  // Each waiter waits for a different ticket. Waking just one could pick the wrong thread, which
  // would sleep again while the thread whose turn it is stays asleep.
  cv_.notify_all();
}

void merge_answer_parts(AnswerParts& target, AnswerParts parts) {
  if (parts.plan_change) {
    if (target.plan_change && config::debug_log_enabled())
      log::write(log::Level::debug, "A later plan change replaces an earlier one in the same answer");
    target.plan_change = std::move(parts.plan_change);
  }
  auto append = [](auto& to, auto& from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  };
  append(target.notices, parts.notices);
  append(target.notes, parts.notes);
  append(target.result_notes, parts.result_notes);
  append(target.usage, parts.usage);
}

void PendingAnswer::add(AnswerParts parts) {
  std::lock_guard guard(mutex_);
  merge_answer_parts(parts_, std::move(parts));
}

void PendingAnswer::push_notice(std::string text) {
  std::lock_guard guard(mutex_);
  parts_.notices.push_back(std::move(text));
}

// The swap happens under the lock, so parts added at the same moment land either in this result or
// in the next one, and are neither lost nor sent twice.
AnswerParts PendingAnswer::take() {
  std::lock_guard guard(mutex_);
  return std::exchange(parts_, AnswerParts{});
}

std::vector<record::Usage> PendingAnswer::usage() const {
  std::lock_guard guard(mutex_);
  return parts_.usage;
}

std::shared_ptr<PendingAnswer> new_pending_answer() { return std::make_shared<PendingAnswer>(); }

void add_pending_answer(PendingAnswer& box, AnswerParts parts) { box.add(std::move(parts)); }

namespace {

// The process-wide session evolution table: per session, the shared
// exposure state and a weak reference to the session's current handle. A
// handle is an aliasing pointer to the state, owned by a box that removes
// the entry when the last reference goes, unless a newer handle owns it.
struct EvolutionHandleBox;

struct EvolutionEntry {
  std::shared_ptr<EvolutionState> state;
  std::weak_ptr<EvolutionHandleBox> handle;
  // Tells a dying box whether the entry is still its own. The weak pointer cannot answer that, as
  // it has already expired when the box's destructor runs.
  const EvolutionHandleBox* handle_raw = nullptr;
};

struct EvolutionTable {
  std::mutex mutex;
  std::unordered_map<std::string, EvolutionEntry> entries;
};

EvolutionTable& evolution_table() {
  // Allocated once and not destroyed, so a handle dropped during static destruction still finds a
  // valid table and mutex.
  static EvolutionTable* table = new EvolutionTable();
  return *table;
}

struct EvolutionHandleBox {
  std::string id;
  std::shared_ptr<EvolutionState> state;
  // Locks the table's mutex, which is not recursive, so the last reference to a box must not be
  // dropped while that mutex is held.
  ~EvolutionHandleBox() {
    EvolutionTable& table = evolution_table();
    std::shared_ptr<EvolutionState> dropped;
    {
      std::lock_guard guard(table.mutex);
      auto found = table.entries.find(id);
      if (found != table.entries.end() && found->second.handle_raw == this) {
        dropped = std::move(found->second.state);
        table.entries.erase(found);
      }
    }
  }
};

}  // namespace

std::shared_ptr<EvolutionState> session_evolution_state(const std::string& id, bool afresh) {
  EvolutionTable& table = evolution_table();
  std::shared_ptr<EvolutionHandleBox> alive;  // released after the table's lock
  std::shared_ptr<EvolutionState> replaced;
  std::shared_ptr<EvolutionState> result;
  {
    std::lock_guard guard(table.mutex);
    auto [found, inserted] = table.entries.try_emplace(id);
    EvolutionEntry& entry = found->second;
    if (inserted) {
      entry.state = std::make_shared<EvolutionState>();
      if (afresh) entry.state->rule_exposure = record::SessionExposure{};
    } else if (afresh) {
      // Keeps the old state alive until the table's lock is released, even if no other holder has
      // it.
      replaced = std::move(entry.state);
      entry.state = std::make_shared<EvolutionState>();
      entry.state->rule_exposure = record::SessionExposure{};
      // Clearing the handle makes the lock() below fail, so a new box is built over the new state.
      // The old box keeps the old state for its holders and, on its end, finds another handle_raw
      // and leaves the entry.
      entry.handle.reset();
      entry.handle_raw = nullptr;
    }
    alive = entry.handle.lock();
    // Also true when the last handle has just gone but its destructor still waits for the table's
    // lock. The new box then takes over the entry and its state, and the old destructor removes
    // nothing.
    if (!alive) {
      alive = std::make_shared<EvolutionHandleBox>();
      alive->id = id;
      alive->state = entry.state;
      entry.handle = alive;
      entry.handle_raw = alive.get();
    }
    // Points at the state but counts references on the box, so the box's destructor runs when the
    // last such pointer goes.
    result = std::shared_ptr<EvolutionState>(alive, alive->state.get());
  }
  return result;
}

void book_session_exposure(const std::string& id, bool treatment, const std::string& artifact_id) {
  EvolutionTable& table = evolution_table();
  std::lock_guard guard(table.mutex);
  auto [found, inserted] = table.entries.try_emplace(id);
  // An entry made here has no handle yet. A later session_evolution_state without `afresh` picks
  // up this state with its bookings; with `afresh` it discards them.
  if (inserted) found->second.state = std::make_shared<EvolutionState>();
  EvolutionState& state = *found->second.state;
  std::unique_lock state_guard(state.mutex);
  if (!state.rule_exposure) state.rule_exposure = record::SessionExposure{};
  record::ArmExposure& arm = treatment ? state.rule_exposure->treatment : state.rule_exposure->control;
  // An id booked, taken and booked again is already in `reached`, so it does not become pending a
  // second time.
  if (arm.reached.insert(artifact_id).second) arm.pending.insert(artifact_id);
}

std::pair<std::set<std::string>, std::set<std::string>> take_pending_exposure(const std::string& id) {
  EvolutionTable& table = evolution_table();
  std::lock_guard guard(table.mutex);
  auto found = table.entries.find(id);
  if (found == table.entries.end() || !found->second.state) return {};
  EvolutionState& state = *found->second.state;
  std::unique_lock state_guard(state.mutex);
  if (!state.rule_exposure) return {};
  return {std::exchange(state.rule_exposure->treatment.pending, {}),
          std::exchange(state.rule_exposure->control.pending, {})};
}

LiveSession attach_session_state(const std::string& id, const std::string& model,
                                 std::shared_ptr<EvolutionState> evolution) {
  LiveSession s;
  s.data = record::default_record_file();
  auto& info = s.data.info;
  info.name = id;
  info.model = model;
  info.role.clear();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // A clock before 1970 gives 0 instead of wrapping to a huge unsigned value.
  info.created_at = now > 0 ? static_cast<std::uint64_t>(now) : 0;
  info.total_cost = 0;
  info.main_cost = 0.0;
  s.data.turn = record::default_session_state();
  s.model_name = model;
  s.id = id;
  s.pending = new_pending_answer();
  s.evolution = std::move(evolution);
  s.setup_pending = false;
  return s;
}

SessionTable::~SessionTable() { live_session_count -= static_cast<std::int64_t>(entries_.size()); }

SessionHandle SessionTable::get_live_session(const std::string& id) const {
  std::lock_guard guard(mutex_);
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : it->second;
}

bool SessionTable::is_session_live(const std::string& id) const {
  std::lock_guard guard(mutex_);
  return entries_.count(id) != 0;
}

SessionHandle SessionTable::insert_live_session(LiveSession state, bool replace) {
  // The handle is built outside the lock; a losing state is dropped after it.
  auto fresh = std::make_shared<SharedSession>(std::move(state));
  std::lock_guard guard(mutex_);
  // Read from the new object because `state` has been moved from.
  const std::string& id = fresh->state.id;
  auto it = entries_.find(id);
  if (it != entries_.end()) {
    // The caller gets the existing session here, so it must go on with the returned handle and not
    // assume its own state is in use.
    if (!replace) return it->second;
    entries_.erase(it);
    --live_session_count;
  }
  ++live_session_count;
  entries_.emplace(id, fresh);
  return fresh;
}

void SessionTable::remove_live_session(const std::string& id) {
  SessionHandle removed;  // dropped after the lock
  std::lock_guard guard(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  removed = std::move(it->second);
  entries_.erase(it);
  --live_session_count;
}

bool SessionTable::release_live_session(const std::string& id, const SessionHandle& handle,
                                        const std::function<void(const std::string&)>& on_released) {
  SessionHandle removed;
  {
    std::lock_guard guard(mutex_);
    auto it = entries_.find(id);
    // Two references are the table's and the caller's; a third, such as one in a snapshot, makes
    // the release fail. Other threads get references from the table only under this mutex, so none
    // can appear between the check and the erase.
    if (it == entries_.end() || it->second != handle || it->second.use_count() != 2) return false;
    removed = std::move(it->second);
    entries_.erase(it);
    --live_session_count;
  }
  // Runs with the table unlocked, so the callback may use this table again without a deadlock.
  clear_watched_resources(id);
  if (on_released) on_released(id);
  return true;
}

std::vector<std::pair<std::string, SessionHandle>> SessionTable::snapshot() const {
  std::lock_guard guard(mutex_);
  return {entries_.begin(), entries_.end()};
}

std::size_t SessionTable::size() const {
  std::lock_guard guard(mutex_);
  return entries_.size();
}

SessionClaim::~SessionClaim() {
  if (table_) table_->release(id_, number_);
}

// Leaves the source without a table, so its destructor releases nothing. try_claim needs this: the
// temporary it moves into the optional dies while the mutex is still held, and a release there
// would lock it again.
SessionClaim::SessionClaim(SessionClaim&& other) noexcept
    : table_(std::move(other.table_)), id_(std::move(other.id_)), number_(other.number_), replaced_(other.replaced_) {}

// The caller holds mutex_, and the table must be owned by a shared_ptr. If claim 0 holds an id and
// claim 1 takes it, claim 1 reports `replaced`, and the end of claim 0 finds number 1 and changes
// nothing.
SessionClaim ClaimTable::insert_locked(const std::string& id) {
  const std::uint64_t number = counter_.fetch_add(1);
  auto [it, inserted] = entries_.try_emplace(id, number);
  if (!inserted) it->second = number;
  return SessionClaim(shared_from_this(), id, number, !inserted);
}

SessionClaim ClaimTable::claim(const std::string& id) {
  std::lock_guard guard(mutex_);
  return insert_locked(id);
}

std::optional<SessionClaim> ClaimTable::try_claim(const std::string& id) {
  std::lock_guard guard(mutex_);
  if (entries_.count(id)) return std::nullopt;
  return insert_locked(id);
}

bool ClaimTable::holds(const std::string& id) const {
  std::lock_guard guard(mutex_);
  return entries_.count(id) != 0;
}

void ClaimTable::release(const std::string& id, std::uint64_t number) {
  std::lock_guard guard(mutex_);
  auto it = entries_.find(id);
  if (it != entries_.end() && it->second == number) entries_.erase(it);
}

}  // namespace wendro::session
