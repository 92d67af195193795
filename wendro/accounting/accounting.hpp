#pragma once
// The supervisor's books while work runs: the session meters (a bank and a
// clock per accounting key), the banks of detached work, the finished
// detached runs waiting for their session, and the settlement that folds all
// of it into a session record.
//
// Lock order wherever two are held: the session-meter table, a session meter,
// a detached bank, the completed runs. The pending costs are locked alone.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "wendro/accounting/mechanics.hpp"
#include "wendro/record/accounting.hpp"
#include "wendro/record/turn_state.hpp"
#include "wendro/session/context.hpp"

namespace wendro::session {
struct LiveSession;
}

namespace wendro::accounting {

using Instant = std::chrono::steady_clock::time_point;

// ---------------------------------------------------------------------------
// Merging

// Findings: the other's when it has any, none when it counted `reported`
// without findings, else unchanged. Counts, tokens, cost and times add up.
void merge_usage(MechanicUsage& into, const MechanicUsage& other);
// Background time stays present only when both sides have it; runs are the
// union; entries merge by key; the other figures add up.
void merge_accounting(SupervisorAccounting& into, const SupervisorAccounting& other);

// The five counters the turn summaries compare (a missing one reads 0).
record::Benefits pick_summary_counters(const SupervisorAccounting& accounting);

// A count as the summaries and notices show it: below 1,000 in plain
// decimal, else in thousands ("K"), millions ("M") or billions ("B"); a
// count below ten of its unit (and any count of billions) with one decimal
// unless it is whole ("1.5K", "2K"), a larger one rounded down ("12K").
std::string format_compact_count(std::uint64_t count);

// ---------------------------------------------------------------------------
// Banks

struct Bank {
  virtual ~Bank() = default;
  std::mutex mutex;
  SupervisorAccounting accounting = SupervisorAccounting::fresh();
};

// Wall time of intervals by kind (blocking or background), overall and per
// mechanic. A counter's mark is present exactly while intervals are open.
struct SupervisorClock {
  struct Counter {
    std::uint64_t open = 0;
    std::optional<Instant> mark;
  };
  Counter blocking;
  Counter background;
  std::map<std::pair<Mechanic, bool>, Counter> by_mechanic;
};

// One per accounting key: its bank and its clock under the one lock.
struct SessionMeter : Bank {
  SupervisorClock clock;
};

// The bank of one detached task, for the session it works for.
struct DetachedBank : Bank {
  explicit DetachedBank(std::string id) : session_id(std::move(id)) {}
  std::string session_id;
};

// ---------------------------------------------------------------------------
// Task values (per thread; a scope installs one and restores the previous)

// Whether the running work is background work.
bool in_background();
class BackgroundScope {
 public:
  explicit BackgroundScope(bool value = true);
  ~BackgroundScope();
  BackgroundScope(const BackgroundScope&) = delete;
  BackgroundScope& operator=(const BackgroundScope&) = delete;

 private:
  bool previous_;
};

template <typename F>
decltype(auto) run_in_background(F&& work) {
  BackgroundScope scope(true);
  return std::forward<F>(work)();
}

// The detached bank of the running work, or null.
std::shared_ptr<DetachedBank> task_detached_bank();
class DetachedBankScope {
 public:
  explicit DetachedBankScope(std::shared_ptr<DetachedBank> bank);
  ~DetachedBankScope();
  DetachedBankScope(const DetachedBankScope&) = delete;
  DetachedBankScope& operator=(const DetachedBankScope&) = delete;

 private:
  std::shared_ptr<DetachedBank> previous_;
};

// The stop token by which the running work's owner drops it (a session's
// background check, dropped when the session ends, a new prompt arrives or
// another check replaces it). A model call cancelled because its work was
// dropped did not fail: nothing is written for it.
class DropTokenScope {
 public:
  explicit DropTokenScope(std::optional<std::stop_token> token);
  ~DropTokenScope();
  DropTokenScope(const DropTokenScope&) = delete;
  DropTokenScope& operator=(const DropTokenScope&) = delete;

 private:
  std::optional<std::stop_token> previous_;
};
// Whether the running work has been dropped by its owner.
bool task_dropped();

// The session a hook event's work books to; it takes precedence over the
// session context's id. The hook event entry installs it around the event.
std::optional<std::string> task_accounting_session();
class AccountingSessionScope {
 public:
  explicit AccountingSessionScope(std::string session_id);
  ~AccountingSessionScope();
  AccountingSessionScope(const AccountingSessionScope&) = delete;
  AccountingSessionScope& operator=(const AccountingSessionScope&) = delete;

 private:
  std::shared_ptr<const std::string> previous_;
};

// The accounting session when set, else the session context's id, else none.
std::optional<std::string> accounting_key();

// Every task value the accounting and the decision layer read, taken on one
// thread to be installed around work on another.
class TaskValues {
 public:
  static TaskValues capture();
  class Enter {
   public:
    explicit Enter(const TaskValues& values);
    ~Enter();
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;

   private:
    std::optional<session::SessionIdScope> session_;
    std::optional<session::ParentSessionScope> parent_;
    session::CollectorScope collector_;
    std::optional<AccountingSessionScope> accounting_;
    DetachedBankScope bank_;
    BackgroundScope background_;
    DropTokenScope drop_;
  };

 private:
  std::optional<std::string> session_id_;
  std::optional<std::string> parent_id_;
  std::shared_ptr<session::CollectorContext> collector_;
  std::optional<std::string> accounting_session_;
  std::shared_ptr<DetachedBank> bank_;
  bool background_ = false;
  std::optional<std::stop_token> drop_;
};

// ---------------------------------------------------------------------------
// Booking

// The meter of the current accounting key, created when missing.
std::shared_ptr<SessionMeter> session_meter();
// The task's detached bank when it has one, else the session meter.
std::shared_ptr<Bank> current_bank();

// Merges the usage into the `kinds` entry of the purpose in the current bank.
void book_mechanic_usage(CallPurpose purpose, MechanicUsage usage);
// Adds to the outcome counter of the mechanic's entry in the current bank and
// writes an `Outcome` row; a count of 0 does nothing at all.
void count_mechanic_outcome(Mechanic mechanic, MechanicOutcome outcome, std::uint64_t count);
// The lesson store's retention counts as outcomes of the retention mechanic;
// the server installs it as the store's booker.
void book_retention_counts(std::uint64_t consolidated, std::uint64_t archived);

// Notes a call's cost for the current accounting key until its session
// settles.
void add_pending_cost(double cost);

// ---------------------------------------------------------------------------
// Mechanic intervals

// Times one piece of a mechanic's work on the session's clock, from opening
// until the guard is closed or dropped.
class MechanicInterval {
 public:
  MechanicInterval() = default;
  MechanicInterval(MechanicInterval&& other) noexcept;
  MechanicInterval& operator=(MechanicInterval&& other) noexcept;
  MechanicInterval(const MechanicInterval&) = delete;
  MechanicInterval& operator=(const MechanicInterval&) = delete;
  ~MechanicInterval();

  // Closes now; a closed or moved-from guard does nothing.
  void close();
  void close_at(Instant now);
  bool is_open() const { return meter_ != nullptr; }

 private:
  friend MechanicInterval open_mechanic_interval_at(Mechanic, std::uint8_t, Instant);
  Instant start_{};
  std::shared_ptr<Bank> bank_;
  std::shared_ptr<SessionMeter> meter_;
  bool background_ = false;
  std::uint8_t asker_ = kNoAsker;
  Mechanic mechanic_ = Mechanic::gate;
};

MechanicInterval open_mechanic_interval(Mechanic mechanic, std::uint8_t asker = kNoAsker);
MechanicInterval open_mechanic_interval_at(Mechanic mechanic, std::uint8_t asker, Instant now);

// ---------------------------------------------------------------------------
// Detached work and settlement

// Parks the bank's accounting as one finished run of its session and leaves
// the bank fresh; gives the run's id. The caller holds the bank's lock.
std::string complete_detached_bank(DetachedBank& locked_bank);
// Completes the running work's detached bank, when it has one.
void flush_task_detached_bank();

// Runs `work` on the calling thread as detached work of the session: its own
// bank, a session context for the id, background. The bank is completed
// when the work ends.
template <typename F>
decltype(auto) run_detached(const std::string& session_id, F&& work) {
  auto bank = std::make_shared<DetachedBank>(session_id);
  struct Complete {
    std::shared_ptr<DetachedBank> bank;
    ~Complete() {
      std::lock_guard lock(bank->mutex);
      complete_detached_bank(*bank);
    }
  } complete{bank};
  DetachedBankScope bank_scope(bank);
  session::SessionIdScope session_scope(session_id);
  BackgroundScope background(true);
  return std::forward<F>(work)();
}

// Folds everything booked for the session into its accounting and total
// cost: its pending costs, its session meter (settled up to `now`) and its
// parked detached runs, each run at most once. Work booked outside any
// session stays apart; no session receives it.
void take_session_accounting(const std::string& session_id, SupervisorAccounting& accounting,
                             record::Cost& total_cost);
void take_session_accounting_at(const std::string& session_id, SupervisorAccounting& accounting,
                                record::Cost& total_cost, Instant now);
// The same on a live session's record.
void take_session_accounting(session::LiveSession& session);

}  // namespace wendro::accounting
