/*
 * Takes one alarm from its count in the turn to the open entry kept for the turn's outcome.
 * run_advice_step numbers the alarm, derives its signature and arm, and ends at once for a control
 * alarm. For a treated alarm it gathers lessons and session state into one AdvisorInput, which two
 * model questions read at the same time; the advisor's answer decides between an advice message
 * and a skip. Later alarms share the turn state: the count feeds the arm choice, and notes given
 * now become prior advice in the next input.
 */
#include "wendro/supervisor/advise/advice_step.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "wendro/accounting/accounting.hpp"
#include "wendro/config/snapshots.hpp"
#include "wendro/core/blocking_wait.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/memory/store.hpp"
#include "wendro/session/recent_calls.hpp"
#include "wendro/session/request_queries.hpp"
#include "wendro/session/session_tables.hpp"
#include "wendro/supervisor/advise/advice_log.hpp"
#include "wendro/tokens/token_counter.hpp"

namespace wendro::supervisor::advise {

namespace {

constexpr std::uint64_t kRequestTokens = 2000;
constexpr std::uint64_t kPlanTokens = 1000;
constexpr std::size_t kLastItems = 8;
constexpr std::size_t kOutputHeadChars = 1500;
constexpr std::size_t kStuckLessons = 2;

// The last 8 lines that are not blank, joined with "\n".
std::string step_tail_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  // The `<=` lets an empty text, or the piece after a final newline, pass as one last empty line,
  // which the blank test drops. Without a further newline `end` is the text's size and `at` moves
  // past it, which ends the loop.
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    if (!utf8::trim_space(line).empty()) lines.push_back(line);
    at = end + 1;
  }
  // With 11 kept lines `from` is 3, so the lines at 3 to 10 are joined; with 8 or fewer it is 0,
  // and an unsigned subtraction that would wrap is avoided.
  const std::size_t from = lines.size() > kLastItems ? lines.size() - kLastItems : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

std::uint64_t step_elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

AdvisorInput build_advisor_input(const session::LiveSession& session, record::SteerSignal kind,
                                 std::string standing_instructions, std::vector<AdvisorLesson> lessons) {
  const record::RecordFile& data = session.data;
  const record::EvidenceLedger& ledger = data.turn.evidence;
  AdvisorInput input;
  input.kind = kind;
  input.request = tokens::truncate_to_tokens(session::last_user_request_text(data.messages).value_or(""), kRequestTokens);
  input.role = std::move(standing_instructions);
  if (auto plan = session::render_plan_summary()) input.plan = tokens::truncate_to_tokens(*plan, kPlanTokens);
  // Whole lines are kept here because the evidence check later looks for a receipt number at the
  // start of a line.
  input.receipts = step_tail_lines(session::format_recent_tool_calls(ledger, 0));
  std::vector<std::pair<std::uint64_t, std::string>> heads;
  const std::size_t from = ledger.grounds.size() > kLastItems ? ledger.grounds.size() - kLastItems : 0;
  for (std::size_t i = from; i < ledger.grounds.size(); ++i)
    heads.emplace_back(ledger.grounds[i].first, std::string(utf8::first_scalars(ledger.grounds[i].second, kOutputHeadChars)));
  input.outputs = advisor_texts_json(heads);
  for (const record::CommandOutput& command : ledger.recent_commands)
    input.commands.emplace_back(command.command, command.output_tail);
  input.mutated_paths = ledger.mutated_paths;
  input.prior_advice = data.turn.advise_notes;
  input.lessons = std::move(lessons);
  return input;
}

std::vector<AdvisorLesson> stuck_lessons(const session::LiveSession& session, std::string_view hex) {
  auto loaded = memory::load_project_lessons(session.data.info.role, session.data.project);
  // A store that cannot be loaded counts as having no lessons, so the alarm still goes to the
  // advisor.
  if (!loaded) {
    if (config::debug_log_enabled())
      log::write(log::Level::debug, "advise: stuck lessons unavailable: " + loaded.error().to_string());
    return {};
  }
  const std::string tag = "stuck:" + std::string(hex);
  // These pointers refer into `loaded`, which has to outlive them; the chosen lessons are copied
  // out at the end.
  std::vector<const memory::Lesson*> kept;
  for (const memory::Lesson& lesson : *loaded)
    if (lesson.memory_type == "experience" && std::find(lesson.tags.begin(), lesson.tags.end(), tag) != lesson.tags.end())
      kept.push_back(&lesson);
  // Stable, so lessons of equal importance keep the order in which they were loaded.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const memory::Lesson* a, const memory::Lesson* b) { return a->importance > b->importance; });
  if (kept.size() > kStuckLessons) kept.resize(kStuckLessons);
  std::vector<AdvisorLesson> out;
  for (const memory::Lesson* lesson : kept) out.push_back({memory::lesson_file_stem(*lesson), lesson->content});
  return out;
}

std::optional<AdviceStepResult> run_advice_step(session::LiveSession& session, const config::LoadedConfig& config,
                                                record::SteerSignal kind, const std::vector<AdvisedCall>& calls,
                                                std::uint64_t round_calls_hash, std::string standing_instructions,
                                                const std::optional<std::stop_token>& cancel) {
  using accounting::Mechanic;
  using record::MechanicOutcome;
  record::TurnState& turn = session.data.turn;
  // The count stops at its maximum instead of wrapping to 0. It is raised before use, so a turn
  // whose count was 0 gives its first alarm sequence 1, and a step cancelled later has still used
  // up its number.
  if (turn.advise_alarms != std::numeric_limits<std::uint64_t>::max()) ++turn.advise_alarms;
  record::OpenAdvice open;
  open.sequence = turn.advise_alarms;
  open.signature = advise_signature(kind, calls);
  open.calls_hash = round_calls_hash;
  open.rounds_left = 3;

  AdviceGiven given;
  given.session = session.id;
  given.sequence = open.sequence;
  given.signal = kind;
  given.signature = open.signature;

  // A control alarm leaves before lessons are loaded or a model is asked, yet it is logged and
  // kept open like a treated one so that the two arms can be compared.
  if (is_control_arm(session.id, open.sequence)) {
    accounting::count_mechanic_outcome(Mechanic::advise, MechanicOutcome::advice_control, 1);
    open.arm = given.arm = record::AdviceArm::control;
    given.result = "control";
    log_advice_given(given);
    turn.advise_open.push_back(std::move(open));
    return AdviceStepResult{};
  }

  std::vector<AdvisorLesson> lessons = stuck_lessons(session, open.signature.hex);
  // The ids are copied first because the next statement moves the lessons into the input.
  for (const AdvisorLesson& lesson : lessons) given.lessons.push_back(lesson.id);
  const AdvisorInput input = build_advisor_input(session, kind, std::move(standing_instructions), std::move(lessons));

  // The advisor and the usefulness question run side by side; the question
  // runs on a thread of its own inside the event's task values.
  const auto start = std::chrono::steady_clock::now();
  std::optional<double> p_useful;
  // Both captures happen on the calling thread; the lambda installs them on the new one before it
  // asks.
  const accounting::TaskValues values = accounting::TaskValues::capture();
  const std::shared_ptr<const config::LoadedConfig> thread_config = config::thread_config();
  std::thread question([&] {
    if (thread_config) config::install_thread_config(*thread_config);
    accounting::TaskValues::Enter scope(values);
    p_useful = ask_advice_usefulness(input, config);
  });
  const AdvisorOutcome outcome = run_advisor(input, config, cancel);
  {
    blocking_wait::Scope waiting;
    // The join has to come before `p_useful` is read, since the thread writes it without a lock,
    // and before the locals it holds by reference end. The question gets no stop token, so a
    // cancelled step still waits for it here.
    question.join();
  }
  given.ms = step_elapsed_ms(start);
  given.p_useful = p_useful;
  if (cancel && cancel->stop_requested()) return std::nullopt;

  AdviceStepResult result;
  open.arm = given.arm = record::AdviceArm::treated;
  if (outcome.advice) {
    accounting::count_mechanic_outcome(Mechanic::advise, MechanicOutcome::advised, 1);
    given.result = "advised";
    given.advice_class = std::string(advice_class_name(outcome.advice->advice_class));
    given.evidence = outcome.advice->evidence;
    log_advice_given(given);
    turn.advise_notes.push_back(outcome.advice->note);
    open.advised = true;
    result.arm = AdviceStepResult::Arm::advised;
    result.message = format_advice_message(*outcome.advice, open.signature);
    result.label = std::string(advice_class_label(outcome.advice->advice_class));
  } else {
    // A skipped alarm stays in the treated arm, and its log line still carries the usefulness
    // answer.
    accounting::count_mechanic_outcome(Mechanic::advise, MechanicOutcome::advice_skipped, 1);
    given.result = outcome.reason;
    log_advice_given(given);
    result.arm = AdviceStepResult::Arm::skipped;
  }
  turn.advise_open.push_back(std::move(open));
  return result;
}

}  // namespace wendro::supervisor::advise
