/*
 * Turns the credit of a turn into changed importance of the lessons recalled for it.
 * start_lesson_credit starts a background job that determines which of those lessons were applied,
 * and the receiving end of its one-shot channel waits in a table keyed by session id.
 * run_credit_handler looks at that slot without blocking, while finish_credit_call waits for it.
 * Both pass a result to apply_lesson_credit, which updates the session's statistics and then the
 * stored lessons. The job itself works on copies and never touches the session.
 */
#include "wendro/handlers/credit.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "wendro/accounting/accounting.hpp"
#include "wendro/accounting/detached_job.hpp"
#include "wendro/config/snapshots.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/memory/archive.hpp"
#include "wendro/memory/clock.hpp"
#include "wendro/memory/store.hpp"
#include "wendro/session/request_queries.hpp"
#include "wendro/supervisor/learning/credit.hpp"

namespace wendro::handlers {

namespace {

namespace fs = std::filesystem;

std::mutex credit_table_mutex;
// Guarded by the mutex above. A session has at most one slot, so only its newest credit call can
// still be collected.
std::map<std::string, one_shot::Receiver<CreditResult>, std::less<>> credit_table;
std::atomic<std::uint64_t> credits_positive{0};
std::atomic<std::uint64_t> credits_negative{0};

void credit_debug(const std::string& line) {
  if (config::debug_log_enabled()) log::write(log::Level::debug, line);
}

// Expects `content` already trimmed, since only the lesson's side is trimmed here. The result
// points into `lessons` and is valid only as long as that vector is unchanged.
const memory::Lesson* find_credited_lesson(const std::vector<memory::Lesson>& lessons, std::string_view content) {
  for (const memory::Lesson& lesson : lessons)
    if (utf8::trim_space(lesson.content) == content) return &lesson;
  return nullptr;
}

// Compares whole path components: "a/.archive/b.md" matches, "a/x.archive/b.md" does not.
bool lies_in_archive(const std::string& path) {
  for (const fs::path& part : fs::path(path))
    if (part == ".archive") return true;
  return false;
}

// Finds the recalled lesson: active project lessons, then global ones, then
// the archive of the project folder and that of the global folder. Sets
// `superseded` when the active lessons supersede it. An archive that cannot
// be searched is the error.
Result<std::optional<memory::Lesson>> locate_credited_lesson(const record::RecalledRef& ref, bool& superseded) {
  const std::string_view content = utf8::trim_space(ref[1]);
  // In a recalled reference, element 3 is the project and element 2 the role, the reverse of their
  // order in the array.
  auto project_dir = memory::project_lesson_dir(ref[3], ref[2]);
  auto global_dir = memory::global_lesson_dir();
  std::vector<memory::Lesson> loaded;
  // A folder that cannot be loaded counts as holding no lessons, and the search goes on. Project
  // lessons are loaded first, so they win over a global lesson with the same content.
  if (project_dir)
    if (auto lessons = memory::load_lesson_folder(*project_dir)) loaded = std::move(*lessons);
  if (global_dir)
    if (auto lessons = memory::load_lesson_folder(*global_dir))
      loaded.insert(loaded.end(), std::make_move_iterator(lessons->begin()), std::make_move_iterator(lessons->end()));
  // Built from the active lessons alone, before the archive is searched, so an archived lesson can
  // also turn out to be superseded by an active one.
  const memory::SupersededSet gone = memory::superseded_ids(loaded);
  std::optional<memory::Lesson> lesson;
  if (const memory::Lesson* found = find_credited_lesson(loaded, content)) lesson = *found;
  for (const auto* dir : {&project_dir, &global_dir}) {
    if (lesson || !*dir) continue;
    auto archived = memory::find_archived_lesson(**dir, content);
    if (!archived) return fail(std::move(archived.error()));
    lesson = std::move(*archived);
  }
  if (lesson) superseded = gone.contains(memory::lesson_ref(*lesson));
  return lesson;
}

// Moves an archived lesson back into its active folder, under its stem and
// ".md". The folder is built from plain names only, so it lies under the
// learning root; otherwise the lesson stays where it is.
bool restore_archived_lesson(memory::Lesson& lesson) {
  auto folder = lesson.scope == "global" ? memory::global_lesson_dir()
                                         : memory::project_lesson_dir(lesson.project, lesson.role);
  if (!folder) return false;
  const fs::path target = *folder / (memory::lesson_file_stem(lesson) + ".md");
  std::error_code ec;
  fs::rename(lesson.path, target, ec);
  if (ec) return false;
  // The lesson in memory must follow its file, since the caller goes on to store it and perhaps to
  // archive it again.
  lesson.path = target.string();
  return true;
}

// The lesson's treatment; false when it ended in an error.
bool credit_one_lesson(const record::RecalledRef& ref, double credit) {
  bool superseded = false;
  auto found = locate_credited_lesson(ref, superseded);
  if (!found) return false;
  // A lesson that is nowhere to be found, or is superseded, is left alone and still counts as
  // treated without error.
  if (!*found || superseded) return true;
  memory::Lesson& lesson = **found;
  if (lies_in_archive(lesson.path) && !restore_archived_lesson(lesson)) return false;

  // A user rule can gain importance but not lose it: a credit of -0.3 becomes 0, though its last
  // use and use count are still updated.
  const double delta = lesson.user_rule ? std::max(credit, 0.0) : credit;
  // Keeps importance between 0 and 1: 0.9 with a credit of 0.3 gives 1.0, and 0.1 with -0.3 gives
  // 0.0.
  lesson.importance = std::min(1.0, std::max(0.0, lesson.importance + delta));
  lesson.last_used = memory::format_created(std::chrono::system_clock::now());
  // Stops at the maximum, where an increment would wrap to 0.
  if (lesson.use_count < std::numeric_limits<std::uint64_t>::max()) ++lesson.use_count;

  if (!memory::store_lesson(lesson)) return false;
  // An importance equal to the threshold is archived too. User rules stay active however low
  // theirs is.
  if (!lesson.user_rule && lesson.importance <= kCreditArchiveThreshold) {
    if (!memory::archive_lesson(lesson)) return false;
    memory::account_retention_counts(0, 1);
    credit_debug(fmt::format("Reinforce: cold-archived (importance {:.2f}): {}", lesson.importance, lesson.content));
  } else {
    credit_debug(fmt::format("Reinforce: {} importance -> {:.2f}", lesson.content, lesson.importance));
  }
  return true;
}

}  // namespace

void start_lesson_credit(session::LiveSession& session, const config::LoadedConfig& config, double credit) {
  const record::TurnState& turn = session.data.turn;
  if (turn.recalled_refs.empty()) return;
  supervisor::learning::CreditInput input;
  input.request = session::last_user_request_text(session.data.messages).value_or("");
  for (const std::string& answer : turn.turn_answers) {
    // Puts a blank line between answers and none before the first.
    if (!input.answers.empty()) input.answers += "\n\n";
    input.answers += answer;
  }
  for (const record::LedgerEntry& entry : turn.evidence.entries)
    input.calls.push_back({entry.tool, entry.args, entry.mutation});
  for (const record::RecalledRef& ref : turn.recalled_refs) input.lessons.push_back({ref[0], ref[1]});

  // The slot is filled before the job starts, so a result cannot arrive without a receiver waiting
  // for it.
  auto sender = std::make_shared<one_shot::Sender<CreditResult>>(begin_credit_call(session.id));
  accounting::start_detached_job(
      session.id, "the crediting of recalled lessons", nullptr,
      [input = std::move(input), recalled = turn.recalled_refs, config, credit, sender](std::stop_token) {
        CreditResult result{recalled, supervisor::learning::credit_shown_lessons(input, config), credit};
        sender->send(std::move(result));
      });
}

one_shot::Sender<CreditResult> begin_credit_call(const std::string& session_id) {
  auto [sender, receiver] = one_shot::channel<CreditResult>();
  std::lock_guard lock(credit_table_mutex);
  // Replaces a receiver still waiting from an earlier turn, whose result is then never applied.
  credit_table.insert_or_assign(session_id, std::move(receiver));
  return std::move(sender);
}

// Removes the slot while taking it, so one result cannot be applied twice.
std::optional<one_shot::Receiver<CreditResult>> take_pending_credit_call(const std::string& session_id) {
  std::lock_guard lock(credit_table_mutex);
  auto found = credit_table.find(session_id);
  if (found == credit_table.end()) return std::nullopt;
  auto receiver = std::move(found->second);
  credit_table.erase(found);
  return receiver;
}

void run_credit_handler(session::LiveSession& session) {
  auto call = take_pending_credit_call(session.id);
  if (!call) return;
  switch (call->state()) {
    case one_shot::State::ready:
      if (auto result = call->try_take()) apply_lesson_credit(session, result->recalled, result->applied, result->credit);
      return;
    case one_shot::State::closed: log_unfinished_credit_call(); return;
    case one_shot::State::pending: {
      // Put back, unless a newer call took the slot meanwhile.
      std::lock_guard lock(credit_table_mutex);
      // try_emplace leaves an existing slot as it is, whereas an assignment would overwrite the
      // newer call with this older one.
      credit_table.try_emplace(session.id, std::move(*call));
      return;
    }
  }
}

void finish_credit_call(session::LiveSession& session) {
  auto call = take_pending_credit_call(session.id);
  if (!call) return;
  std::optional<CreditResult> result;
  // A default stop token can never request a stop, so the wait ends only through the channel.
  if (call->wait(std::stop_token{}, result) == one_shot::State::ready && result) {
    apply_lesson_credit(session, result->recalled, result->applied, result->credit);
  } else {
    log_unfinished_credit_call();
  }
}

void apply_lesson_credit(session::LiveSession& session, const std::vector<record::RecalledRef>& recalled,
                         const std::set<std::string, std::less<>>& applied, double credit) {
  // A credit that is not a number is no verdict: it changes no importance.
  if (std::isnan(credit)) credit = 0;
  record::LearningSessionStats& stats = session.data.info.learning_stats;
  for (const record::RecalledRef& ref : recalled) {
    // Recalled lessons that were not applied change neither the statistics nor their importance.
    if (!applied.contains(ref[0])) continue;
    ++stats.used;
    if (credit > 0) {
      ++stats.credit_positive;
    } else if (credit < 0) {
      ++stats.credit_negative;
    } else {
      ++stats.used_without_verdict;
    }
    accounting::count_mechanic_outcome(accounting::Mechanic::recall, record::MechanicOutcome::used, 1);
    // Runs after the statistics are counted, so an error in storing one lesson neither undoes them
    // nor keeps the remaining lessons from being treated.
    const bool treated = credit_one_lesson(ref, credit);
    if (treated && credit != 0) (credit > 0 ? credits_positive : credits_negative).fetch_add(1);
  }
}

void log_unfinished_credit_call() {
  credit_debug("The lesson credit call did not finish; its turn earns no credit");
}

// The two counters are read one after the other, so a credit applied in between may show in only
// one of them.
LessonCreditCounts lesson_credit_counts() { return {credits_positive.load(), credits_negative.load()}; }

}  // namespace wendro::handlers
