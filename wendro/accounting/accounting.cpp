/*
 * Keeps the books of what the supervisor's mechanics cost and achieve while work runs, and folds
 * them into a session's record on settlement. Thread-local task values decide where a booking
 * lands: the accounting key picks a session meter, and a detached bank, when installed, receives
 * the usage and outcomes instead of that meter. Intervals run on the meter's clock, which is
 * settled into the banks at each opening, closing and settlement. A completed detached bank is
 * parked as a run under its own id until take_session_accounting_at collects it with the meter and
 * the pending costs. The tables, meters and banks are shared between threads, each under its own
 * mutex, so the documented lock order must hold in every path here.
 */
#include "wendro/accounting/accounting.hpp"

#include "wendro/core/random.hpp"


#include <array>
#include <cstdio>

#include <fmt/format.h>

#include "wendro/accounting/activity_rows.hpp"
#include "wendro/session/live_table.hpp"

namespace wendro::accounting {

// ---------------------------------------------------------------------------
// Merging

void merge_usage(MechanicUsage& into, const MechanicUsage& other) {
  // Findings are replaced, not joined, so the order of merges matters: the side merged last wins.
  // The test below looks at whether the `reported` key is present, not at its count.
  if (!other.reported_findings.empty()) {
    into.reported_findings = other.reported_findings;
  } else if (other.outcome.contains(MechanicOutcome::reported)) {
    into.reported_findings.clear();
  }
  for (const auto& [outcome, count] : other.outcome) into.outcome[outcome] += count;
  into.calls += other.calls;
  static_cast<record::UsageFigures&>(into) += other;
  into.blocking_wall_time_ms += other.blocking_wall_time_ms;
  into.background_wall_time_ms += other.background_wall_time_ms;
}

void merge_accounting(SupervisorAccounting& into, const SupervisorAccounting& other) {
  // One side without a background time makes the sum unknown, so 500 ms merged with an absent
  // value gives absent, not 500.
  if (into.background_wall_time_ms && other.background_wall_time_ms) {
    *into.background_wall_time_ms += *other.background_wall_time_ms;
  } else {
    into.background_wall_time_ms.reset();
  }
  into.turn_time.completed += other.turn_time.completed;
  into.turn_time.total_time_ms += other.turn_time.total_time_ms;
  into.turn_time.main_api_time_ms += other.turn_time.main_api_time_ms;
  into.turn_time.blocking_supervisor_time_ms += other.turn_time.blocking_supervisor_time_ms;
  // The set only removes duplicate ids. The figures below are added regardless, so a caller must
  // check a run's id before merging it, as take_session_accounting_at does.
  into.background_runs.insert(other.background_runs.begin(), other.background_runs.end());
  for (const auto& [purpose, usage] : other.kinds) merge_usage(into.kinds[purpose], usage);
  for (const auto& [asker, usage] : other.seams) merge_usage(into.seams[asker], usage);
  into.blocking_wall_time_ms += other.blocking_wall_time_ms;
}

record::Benefits pick_summary_counters(const SupervisorAccounting& accounting) {
  // Uses find on both levels because the accounting is const and reading a counter must not create
  // an entry.
  auto count = [&](CallPurpose purpose, MechanicOutcome outcome) -> std::uint64_t {
    auto entry = accounting.kinds.find(purpose);
    if (entry == accounting.kinds.end()) return 0;
    auto counter = entry->second.outcome.find(outcome);
    return counter == entry->second.outcome.end() ? 0 : counter->second;
  };
  record::Benefits benefits;
  benefits.saved_tokens = count(CallPurpose::condense, MechanicOutcome::saved_tokens);
  benefits.shortened = count(CallPurpose::condense, MechanicOutcome::condensed);
  benefits.sent_back = count(CallPurpose::gate, MechanicOutcome::sent_back);
  benefits.fixed = count(CallPurpose::gate, MechanicOutcome::fixed);
  benefits.blocked = count(CallPurpose::authorize, MechanicOutcome::blocked);
  return benefits;
}

std::string format_compact_count(std::uint64_t count) {
  if (count < 1000) return std::to_string(count);
  // One decimal only just above each unit (below ten of it) and for the top
  // unit; whole counts of a unit never show one.
  const auto unit = [&](std::uint64_t divisor, char suffix, bool decimals) {
    // Exact multiples leave here, so 2,000 gives "2K", while 1,960 goes through the rounding
    // format below and gives "2.0K". Larger counts use integer division, which truncates: 12,900
    // gives "12K".
    if (count % divisor == 0) return fmt::format("{}{}", count / divisor, suffix);
    if (!decimals) return fmt::format("{}{}", count / divisor, suffix);
    return fmt::format("{:.1f}{}", static_cast<double>(count) / static_cast<double>(divisor), suffix);
  };
  if (count < 1'000'000) return unit(1000, 'K', count < 10'000);
  if (count < 1'000'000'000) return unit(1'000'000, 'M', count < 10'000'000);
  return unit(1'000'000'000, 'B', true);
}

// ---------------------------------------------------------------------------
// Task values

namespace {
// Each thread starts with these unset, so work handed to another thread loses them unless
// TaskValues carries them over.
thread_local bool t_in_background = false;
thread_local std::shared_ptr<DetachedBank> t_detached_bank;
thread_local std::shared_ptr<const std::string> t_accounting_session;
thread_local std::optional<std::stop_token> t_drop_token;
}  // namespace

bool in_background() { return t_in_background; }
// Each scope swaps its value in and keeps the old one for its destructor. Scopes must therefore
// end on the thread that created them and in reverse order, or a stale value is restored.
BackgroundScope::BackgroundScope(bool value) : previous_(std::exchange(t_in_background, value)) {}
BackgroundScope::~BackgroundScope() { t_in_background = previous_; }

std::shared_ptr<DetachedBank> task_detached_bank() { return t_detached_bank; }
DetachedBankScope::DetachedBankScope(std::shared_ptr<DetachedBank> bank)
    : previous_(std::exchange(t_detached_bank, std::move(bank))) {}
DetachedBankScope::~DetachedBankScope() { t_detached_bank = std::move(previous_); }

DropTokenScope::DropTokenScope(std::optional<std::stop_token> token)
    : previous_(std::exchange(t_drop_token, std::move(token))) {}
DropTokenScope::~DropTokenScope() { t_drop_token = std::move(previous_); }
// Work with no token installed counts as not dropped.
bool task_dropped() { return t_drop_token && t_drop_token->stop_requested(); }

std::optional<std::string> task_accounting_session() {
  if (!t_accounting_session) return std::nullopt;
  return *t_accounting_session;
}
AccountingSessionScope::AccountingSessionScope(std::string session_id)
    : previous_(std::exchange(t_accounting_session, std::make_shared<const std::string>(std::move(session_id)))) {}
AccountingSessionScope::~AccountingSessionScope() { t_accounting_session = std::move(previous_); }

std::optional<std::string> accounting_key() {
  if (t_accounting_session) return *t_accounting_session;
  return session::current_session_id();
}

TaskValues TaskValues::capture() {
  TaskValues values;
  values.session_id_ = session::current_session_id();
  values.parent_id_ = session::current_parent_session_id();
  values.collector_ = session::current_collector_context();
  values.accounting_session_ = task_accounting_session();
  // Shares the bank rather than copying its figures, so both threads then book into the same one
  // under its mutex.
  values.bank_ = t_detached_bank;
  values.background_ = t_in_background;
  values.drop_ = t_drop_token;
  return values;
}

TaskValues::Enter::Enter(const TaskValues& values)
    : collector_(values.collector_), bank_(values.bank_), background_(values.background_), drop_(values.drop_) {
  // Ids that were absent at capture are not installed, so any already set on the entering thread
  // stay visible. The bank, the background flag and the drop token are replaced in every case,
  // even by null or false.
  if (values.session_id_) session_.emplace(*values.session_id_);
  if (values.parent_id_) parent_.emplace(*values.parent_id_);
  if (values.accounting_session_) accounting_.emplace(*values.accounting_session_);
}

TaskValues::Enter::~Enter() = default;

// ---------------------------------------------------------------------------
// Meters and booking

namespace {

using Key = std::optional<std::string>;

// An empty key is a valid entry of its own: it holds the meter for work done outside any session.
struct MeterTable {
  std::mutex mutex;
  std::map<Key, std::shared_ptr<SessionMeter>> meters;
};

// The process-wide tables here are never destroyed: a detached job that is
// still running while the process exits books into them after static
// destruction would have begun.
MeterTable& meter_table() {
  static auto* table = new MeterTable;
  return *table;
}

struct PendingCostTable {
  std::mutex mutex;
  std::map<Key, double> costs;
};

PendingCostTable& pending_costs() {
  static auto* table = new PendingCostTable;
  return *table;
}

// Session id to run id to that run's figures.
struct CompletedRuns {
  std::mutex mutex;
  std::map<std::string, std::map<std::string, SupervisorAccounting>> runs;
};

CompletedRuns& completed_runs() {
  static auto* runs = new CompletedRuns;
  return *runs;
}

std::string new_run_id() { return random::uuid_v4(); }

// Whole milliseconds from `from` to `to`; zero when `to` is earlier.
std::uint64_t whole_ms(Instant from, Instant to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// The counter's time since its mark; the mark moves by exactly the whole
// milliseconds measured, so remainders carry over.
std::uint64_t measure(SupervisorClock::Counter& counter, Instant now) {
  // A counter with no open interval has no mark and yields no time.
  if (!counter.mark) return 0;
  // With the mark at 0 ms, settling at 2.7 ms returns 2 and moves the mark to 2.0; settling at 5.4
  // ms then returns 3. The sum is 5, where moving the mark to `now` each time would give 2 + 2 =
  // 4.
  std::uint64_t ms = whole_ms(*counter.mark, now);
  *counter.mark += std::chrono::milliseconds(ms);
  return ms;
}

void add_wall_time(std::uint64_t& blocking_field, std::uint64_t& background_field, bool background,
                   std::uint64_t ms) {
  (background ? background_field : blocking_field) += ms;
}

// Books the clock's time of one kind up to `now` into the bank.
void settle_clock(SupervisorClock& clock, SupervisorAccounting& bank, bool background, Instant now) {
  // Each counter has one mark however many intervals are open, so overlap counts once. With
  // blocking work of one mechanic from 0 to 10 ms and of another from 5 to 15 ms, the overall time
  // is 15 ms and each mechanic gets 10.
  std::uint64_t total = measure(background ? clock.background : clock.blocking, now);
  if (background) {
    // Settling background time makes the field present even when nothing was measured.
    bank.background_wall_time_ms = bank.background_wall_time_ms.value_or(0) + total;
  } else {
    bank.blocking_wall_time_ms += total;
  }
  for (auto& [key, counter] : clock.by_mechanic) {
    // Counters of the other kind keep their marks, since their time may belong in a different bank
    // and is settled by a separate call.
    if (key.second != background) continue;
    std::uint64_t ms = measure(counter, now);
    // Less than a whole millisecond books nothing, and the mark has not moved, so that time is
    // still there for the next settlement.
    if (ms == 0) continue;
    MechanicUsage& usage = mechanic_usage(bank, key.first);
    add_wall_time(usage.blocking_wall_time_ms, usage.background_wall_time_ms, background, ms);
  }
}

void open_counter(SupervisorClock::Counter& counter, Instant now) {
  // Only the first of several overlapping intervals sets the mark; moving it for a later one would
  // lose the time not yet settled.
  if (counter.open == 0) counter.mark = now;
  ++counter.open;
}

void close_counter(SupervisorClock::Counter& counter) {
  if (counter.open > 0) --counter.open;
  // Dropping the mark discards whatever has not been measured, so the clock must be settled before
  // a counter is closed.
  if (counter.open == 0) counter.mark.reset();
}

// Holds the meter's lock and, when the bank is another one, the bank's (in
// the lock order), with the clock settled up to `now`: blocking time into the
// meter, background time into the bank.
class SettledUnderLock {
 public:
  SettledUnderLock(SessionMeter& meter, Bank& bank, Instant now) : meter_lock_(meter.mutex) {
    // Without a detached bank the bank is the meter itself, and locking its mutex a second time on
    // this thread would be undefined behaviour.
    if (&bank != static_cast<Bank*>(&meter)) bank_lock_ = std::unique_lock(bank.mutex);
    settle_clock(meter.clock, meter.accounting, false, now);
    // The clock belongs to the meter, not to a task, so all background time it has gathered since
    // the last settlement goes to the bank passed in here.
    settle_clock(meter.clock, bank.accounting, true, now);
  }

 private:
  std::unique_lock<std::mutex> meter_lock_;
  std::unique_lock<std::mutex> bank_lock_;
};

// The returned pointer is an extra owner taken under the table's lock. Settlement relies on this
// when it checks whether a meter is still in use.
std::shared_ptr<SessionMeter> meter_for(const Key& key) {
  auto& table = meter_table();
  std::lock_guard lock(table.mutex);
  auto& slot = table.meters[key];
  if (!slot) slot = std::make_shared<SessionMeter>();
  return slot;
}

}  // namespace

std::shared_ptr<SessionMeter> session_meter() { return meter_for(accounting_key()); }

std::shared_ptr<Bank> current_bank() {
  if (t_detached_bank) return t_detached_bank;
  return session_meter();
}

void book_mechanic_usage(CallPurpose purpose, MechanicUsage usage) {
  auto bank = current_bank();
  std::lock_guard lock(bank->mutex);
  merge_usage(bank->accounting.kinds[purpose], usage);
}

void count_mechanic_outcome(Mechanic mechanic, MechanicOutcome outcome, std::uint64_t count) {
  if (count == 0) return;
  // The row is written before the bank is locked, so the writer never runs under that lock. The
  // row names the accounting key even when the count itself goes to a detached bank.
  if (activity_log_ready()) {
    OutcomeRecord row;
    row.at = std::chrono::system_clock::now();
    row.session = accounting_key().value_or("");
    row.mechanic = mechanic;
    row.outcome = outcome;
    row.count = count;
    write_activity_row(std::move(row));
  }
  auto bank = current_bank();
  std::lock_guard lock(bank->mutex);
  mechanic_usage(bank->accounting, mechanic).outcome[outcome] += count;
}

void book_retention_counts(std::uint64_t consolidated, std::uint64_t archived) {
  count_mechanic_outcome(Mechanic::retention, MechanicOutcome::consolidated, consolidated);
  count_mechanic_outcome(Mechanic::retention, MechanicOutcome::archived, archived);
}

void add_pending_cost(double cost) {
  // Costs are kept by key alone; a detached bank does not redirect them.
  Key key = accounting_key();
  auto& table = pending_costs();
  std::lock_guard lock(table.mutex);
  table.costs[key] += cost;
}

// ---------------------------------------------------------------------------
// Intervals

MechanicInterval::MechanicInterval(MechanicInterval&& other) noexcept
    : start_(other.start_),
      bank_(std::move(other.bank_)),
      meter_(std::move(other.meter_)),
      background_(other.background_),
      asker_(other.asker_),
      mechanic_(other.mechanic_) {}

MechanicInterval& MechanicInterval::operator=(MechanicInterval&& other) noexcept {
  if (this != &other) {
    // The interval held so far must be closed first, or its counters would stay open and keep
    // gathering time.
    close();
    start_ = other.start_;
    bank_ = std::move(other.bank_);
    meter_ = std::move(other.meter_);
    background_ = other.background_;
    asker_ = other.asker_;
    mechanic_ = other.mechanic_;
  }
  return *this;
}

MechanicInterval::~MechanicInterval() { close(); }

void MechanicInterval::close() {
  if (meter_) close_at(std::chrono::steady_clock::now());
}

void MechanicInterval::close_at(Instant now) {
  if (!meter_) return;
  // Moving the pointers out marks the guard closed. The locals also keep the meter and bank alive
  // until `settled`, declared after them, has released their mutexes.
  auto meter = std::move(meter_);
  auto bank = std::move(bank_);
  SettledUnderLock settled(*meter, *bank, now);
  close_counter(background_ ? meter->clock.background : meter->clock.blocking);
  // Uses the kind recorded at opening, not the thread's present flag, so that the counter opened
  // is the one closed.
  close_counter(meter->clock.by_mechanic[{mechanic_, background_}]);
  if (asker_ != kNoAsker) {
    auto asker = static_cast<DecisionAsker>(asker_);
    // Askers whose mechanic books into `kinds` also get each question's full
    // duration in their own `seams` entry; the others already got their
    // mechanic's time there while settling.
    if (mechanic_usage_entry(asker_mechanic(asker)).map == UsageEntry::Map::kinds) {
      // Overlap counts in full here: two questions of one asker at 0 to 10 ms and 5 to 15 ms add
      // 20 ms, while their mechanic's clock gains 15.
      MechanicUsage& usage = bank->accounting.seams[asker];
      add_wall_time(usage.blocking_wall_time_ms, usage.background_wall_time_ms, background_, whole_ms(start_, now));
    }
  }
}

MechanicInterval open_mechanic_interval(Mechanic mechanic, std::uint8_t asker) {
  return open_mechanic_interval_at(mechanic, asker, std::chrono::steady_clock::now());
}

MechanicInterval open_mechanic_interval_at(Mechanic mechanic, std::uint8_t asker, Instant now) {
  auto meter = session_meter();
  std::shared_ptr<Bank> bank = t_detached_bank ? std::shared_ptr<Bank>(t_detached_bank) : std::shared_ptr<Bank>(meter);
  const bool background = t_in_background;
  {
    // Settling and opening share one `now` and one hold of the locks, so no other thread can move
    // the clock between them.
    SettledUnderLock settled(*meter, *bank, now);
    open_counter(background ? meter->clock.background : meter->clock.blocking, now);
    open_counter(meter->clock.by_mechanic[{mechanic, background}], now);
  }
  MechanicInterval interval;
  interval.start_ = now;
  interval.bank_ = std::move(bank);
  interval.meter_ = std::move(meter);
  interval.background_ = background;
  interval.asker_ = asker;
  interval.mechanic_ = mechanic;
  return interval;
}

// ---------------------------------------------------------------------------
// Detached work and settlement

std::string complete_detached_bank(DetachedBank& locked_bank) {
  // Each completion gets its own id, so a bank flushed midway and completed again at the end
  // leaves two runs.
  std::string run_id = new_run_id();
  {
    auto& completed = completed_runs();
    std::lock_guard lock(completed.mutex);
    completed.runs[locked_bank.session_id].insert_or_assign(run_id, locked_bank.accounting);
  }
  // Without this reset, the next completion would park the same figures again under a new id, and
  // the duplicate check at settlement would not catch them.
  locked_bank.accounting = SupervisorAccounting::fresh();
  return run_id;
}

void flush_task_detached_bank() {
  auto bank = t_detached_bank;
  if (!bank) return;
  std::lock_guard lock(bank->mutex);
  // Does not settle the clock, so time of a still open interval that has not been settled yet
  // stays out of this run.
  complete_detached_bank(*bank);
}

void take_session_accounting(const std::string& session_id, SupervisorAccounting& accounting,
                             record::Cost& total_cost) {
  take_session_accounting_at(session_id, accounting, total_cost, std::chrono::steady_clock::now());
}

void take_session_accounting_at(const std::string& session_id, SupervisorAccounting& accounting,
                                record::Cost& total_cost, Instant now) {
  const Key key = session_id;
  {
    auto& table = pending_costs();
    std::lock_guard lock(table.mutex);
    if (auto it = table.costs.find(key); it != table.costs.end()) {
      total_cost += it->second;
      // Erasing the entry keeps a second settlement from charging the same cost again.
      table.costs.erase(it);
    }
  }
  SupervisorAccounting taken = SupervisorAccounting::fresh();
  {
    auto& table = meter_table();
    std::lock_guard table_lock(table.mutex);
    if (auto it = table.meters.find(key); it != table.meters.end()) {
      SessionMeter& meter = *it->second;
      // Read under the table's lock, which meter_for needs to hand out another pointer, so a count
      // of 1 cannot grow before the erase below.
      const bool only_table_holds = it->second.use_count() == 1;
      {
        std::lock_guard meter_lock(meter.mutex);
        // Both kinds go into the meter's own accounting here. Intervals still open keep running
        // with their marks moved up, so only their later time reaches the next settlement.
        settle_clock(meter.clock, meter.accounting, false, now);
        settle_clock(meter.clock, meter.accounting, true, now);
        merge_accounting(taken, std::exchange(meter.accounting, SupervisorAccounting::fresh()));
      }
      // Must follow the release of the meter's lock, because erasing destroys the mutex. A meter
      // someone still holds stays in the table; otherwise an open interval would book into a meter
      // that no settlement can find.
      if (only_table_holds) table.meters.erase(it);
    }
  }
  merge_accounting(accounting, taken);
  std::map<std::string, SupervisorAccounting> runs;
  {
    auto& completed = completed_runs();
    std::lock_guard lock(completed.mutex);
    if (auto it = completed.runs.find(session_id); it != completed.runs.end()) {
      // Taken out under the lock and merged after it, so detached work finishing meanwhile is not
      // held up.
      runs = std::move(it->second);
      completed.runs.erase(it);
    }
  }
  for (const auto& [run_id, run] : runs) {
    // An id already in the record means the run was folded in before, so both its cost and its
    // figures are skipped.
    if (!accounting.background_runs.insert(run_id).second) continue;
    double cost = 0;
    // A run's cost is summed from `kinds` alone; `seams` adds nothing to the total. The meter's
    // usage adds nothing to it either, as that part of the total comes from the pending costs.
    for (const auto& [purpose, usage] : run.kinds) cost += usage.cost.value;
    total_cost += cost;
    merge_accounting(accounting, run);
  }
}

void take_session_accounting(session::LiveSession& session) {
  take_session_accounting(session.id, session.data.info.supervisor_accounting, session.data.info.total_cost);
}

}  // namespace wendro::accounting
