#pragma once
// Lesson credit: the lessons recalled into a turn that the agent applied
// gain importance after a turn that succeeded and lose it after one that
// failed; their use is counted and dated, an applied lesson brought back
// from the archive is restored, and one that sinks too low is archived.
//
// A turn's credit call runs in the background and delivers at most one
// result on its channel; the channel waits in a table by session id until a
// later event of the session collects it.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "wendro/config/config_file.hpp"
#include "wendro/core/one_shot.hpp"
#include "wendro/record/steering.hpp"
#include "wendro/session/live_table.hpp"

namespace wendro::handlers {

// A lesson at or below this importance, unless it records a user rule, goes
// to the archive.
inline constexpr double kCreditArchiveThreshold = 0.1;

// One credit result: the turn's recalled lessons ([shown id, content as
// recalled, role, project]), the shown ids judged applied, and the credit:
// above 0 the turn succeeded, below 0 it failed; 0 or not a number is no
// verdict.
struct CreditResult {
  std::vector<record::RecalledRef> recalled;
  std::set<std::string, std::less<>> applied;
  double credit = 0;
};

// Makes the session's pending credit call, replacing an earlier one; the
// call delivers its result through the sender, or drops it to end without.
one_shot::Sender<CreditResult> begin_credit_call(const std::string& session_id);
// Takes the session's pending call out of the table; none when there is none.
std::optional<one_shot::Receiver<CreditResult>> take_pending_credit_call(const std::string& session_id);

// Starts the judgement of which lessons shown in the turn the agent applied,
// as detached work of the session, when the turn showed any; its result
// carries `credit`, the turn's verdict (above 0 passed, below 0 failed, 0 no
// verdict), and waits as the session's pending credit call.
void start_lesson_credit(session::LiveSession& session, const config::LoadedConfig& config, double credit);

// Collects the session's pending credit call without waiting: a delivered
// result is applied, a closed channel costs the turn its credit (a debug
// line), a running call stays pending for a later event.
void run_credit_handler(session::LiveSession& session);

// For a session that has ended: waits for its pending credit call, if any,
// and collects it.
void finish_credit_call(session::LiveSession& session);

// Applies one credit result to the session's stats and the lesson files.
// Never fails: file errors affect only the lesson they concern.
void apply_lesson_credit(session::LiveSession& session, const std::vector<record::RecalledRef>& recalled,
                         const std::set<std::string, std::less<>>& applied, double credit);

// The debug line of a credit call that ended without a result.
void log_unfinished_credit_call();

// The process-wide counts of lesson credits by sign.
struct LessonCreditCounts {
  std::uint64_t positive = 0;
  std::uint64_t negative = 0;
};
LessonCreditCounts lesson_credit_counts();

}  // namespace wendro::handlers
