/*
 * Turns the transcript of a session into stored memory: one experience, orientation notes and
 * lessons, followed by retention. extract_lessons guards the entry and run_extraction asks the
 * extraction model once, then passes its tagged answer through the steps, which share a Run. The
 * answer and each settled block are kept in the run's progress, so a later run resumes without
 * asking again or storing a block twice. Every step checks whether a stop has ended sending,
 * because a question left unanswered by the stop must not count as a refusal.
 */
#include "wendro/supervisor/learning/extract.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "lumolib/http/client.hpp"
#include "wendro/accounting/accounting.hpp"
#include "wendro/accounting/activity_log.hpp"
#include "wendro/activity/writer.hpp"
#include "wendro/chat/completion.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/memory/archive.hpp"
#include "wendro/memory/clock.hpp"
#include "wendro/memory/notes.hpp"
#include "wendro/memory/provenance.hpp"
#include "wendro/memory/store.hpp"
#include "wendro/session/request_queries.hpp"
#include "wendro/supervisor/chunks.hpp"
#include "wendro/supervisor/learning/extract_experience.hpp"
#include "wendro/supervisor/learning/extract_judge.hpp"
#include "wendro/supervisor/learning/extract_log.hpp"
#include "wendro/supervisor/learning/extract_tags.hpp"
#include "wendro/supervisor/learning/extract_transcript.hpp"
#include "wendro/supervisor/learning/retention.hpp"
#include "wendro/supervisor/learning/word_overlap.hpp"
#include "wendro/supervisor/token_estimate.hpp"
#include "wendro/supervisor/learning/recall_render.hpp"
#include "wendro/team/entries.hpp"
#include "wendro/team/reports.hpp"
#include "wendro/team/share.hpp"

namespace wendro::supervisor::learning {

namespace fs = std::filesystem;
namespace ev = lumolib::evaluation;
using memory::Lesson;

namespace {

// The system text for the single restatement that judge_candidates allows a rejected lesson. The
// trimmed answer replaces the lesson's content as it stands, which is why it must hold the rule
// and nothing else.
constexpr std::string_view kRestateSystem =
    "You restate one lesson so that it says only what the user's quote says: the same requirement in the user's "
    "terms, with no added steps, conditions, reasons, examples or limits, and no wider or narrower scope than the "
    "quote gives. It must still read as a rule for later sessions. Answer with the restated rule only.";

// Asked by note_is_restated about each batch of stored notes. A yes drops the new note, so
// corrections are named as a reason for no. The names in backticks refer to the state built by
// restatement_state and have to agree with it.
constexpr std::string_view kRestatedQuestion =
    "Is every claim in `new_note` already stated by one or more of `existing_notes`, possibly in other words? Yes "
    "when storing it would tell a reader of the existing notes nothing new; no when it states any fact, file or code "
    "location, constraint, or behaviour they do not, or corrects one of them.";

// What one run carries between its steps.
struct Run {
  // Held by reference, so the request must outlive the run.
  const ExtractionRequest& request;
  std::vector<Lesson> scoped;
  std::vector<Lesson> global;
  // The list that the L-numbers of the answer index. On a resumed run it is rebuilt from the
  // earlier run's files and can differ from the lessons loaded now.
  std::vector<Lesson> existing;
  std::string transcript;
  std::string answer;
  // Contents of the stored orientation notes, extended with each note this run stores, so a block
  // is also compared with the blocks before it.
  std::vector<std::string> note_texts;
  // What an earlier run of the slice settled, and this one since.
  ExtractionProgress progress;
};

// The existing list an earlier run's answer was written against, from its
// files: a lesson gone since keeps its place, as one nothing can supersede.
std::vector<Lesson> kept_existing_list(const Run& run, const std::vector<std::string>& files) {
  // Keeping the places matters because the answer names lessons by number. If the files were a, b
  // and c and b is gone, b becomes a placeholder and the third number still means c.
  std::vector<Lesson> list;
  auto find = [](const std::vector<Lesson>& lessons, const std::string& file) -> const Lesson* {
    for (const auto& lesson : lessons)
      if (!file.empty() && lesson.path == file) return &lesson;
    return nullptr;
  };
  for (const std::string& file : files) {
    const Lesson* found = find(run.scoped, file);
    if (!found) found = find(run.global, file);
    if (found) {
      list.push_back(*found);
      continue;
    }
    Lesson gone;
    // store_lesson_candidate supersedes only a lesson of the same scope as the new one, so the
    // empty scope keeps the placeholder from being chosen.
    gone.scope.clear();
    gone.path = file;
    list.push_back(std::move(gone));
  }
  return list;
}

// Blocks are known by their place in the scan of the answer. The numbers hold only for that same
// answer, which is why the answer is kept together with them.
bool settled(const std::vector<std::uint64_t>& blocks, std::uint64_t block) {
  return std::find(blocks.begin(), blocks.end(), block) != blocks.end();
}

void keep_progress(const Run& run) {
  if (run.request.keep_progress) run.request.keep_progress(run.progress);
}

// The detail marks the error as a stop and not a failure; ended_by_stop looks for it.
Error stopped_run() { return Error("the server stopped before the run was done").with_detail(EndedByStop{}); }

void count_distill(MechanicOutcome outcome, std::uint64_t count) {
  accounting::count_mechanic_outcome(Mechanic::distill, outcome, count);
}

std::string evidence_ref(std::string_view session, std::uint64_t number) {
  return fmt::format("session://{}/message/{}", session, number);
}

// The model's confidence as one of the two words a lesson file knows.
std::string known_confidence(std::optional<std::string_view> value) {
  // Only the exact word "high" gives high. A missing value, "High" or "low" all become "medium".
  return value && *value == "high" ? "high" : "medium";
}

// The model's tags that pass the note tag rule; the rest are dropped.
std::vector<std::string> known_tags(std::optional<std::string_view> value) {
  std::vector<std::string> tags;
  if (!value) return tags;
  for (auto& tag : tag_items(*value))
    if (memory::tag_allowed(tag)) tags.push_back(std::move(tag));
  return tags;
}

// The record of one answer block: its body, its known confidence (and the
// importance that goes with it) and tags, filed under the run's session.
Lesson block_lesson(const TaggedBlock& block, const ExtractionRequest& request, const std::string& created,
                    std::string memory_type, double high_importance, double other_importance) {
  // Starts from the default lesson and fills in what notes and lessons share. The caller gives the
  // two importances: a lesson gets 0.9 or 0.6 and a note 0.8 or 0.55, for high or medium
  // confidence.
  Lesson lesson = memory::default_lesson();
  lesson.content = block.body;
  lesson.memory_type = std::move(memory_type);
  lesson.confidence = known_confidence(attribute_value(block.attributes, "confidence"));
  lesson.importance = lesson.confidence == "high" ? high_importance : other_importance;
  lesson.tags = known_tags(attribute_value(block.attributes, "tags"));
  lesson.source = request.session_id;
  lesson.role = request.role;
  lesson.project = request.project;
  // Each record starts as scoped. For lessons decide_rule_scopes may later widen this; notes keep
  // it.
  lesson.scope = "scoped";
  lesson.created = created;
  return lesson;
}

// The quote is looked at too, since it is stored with the lesson and may hold a secret that the
// rule's own wording leaves out.
bool holds_secret(const Lesson& lesson) {
  if (contains_secret_marker(lesson.content) || contains_secret_marker(lesson.title)) return true;
  return lesson.user_rule && contains_secret_marker(lesson.user_rule->quote);
}


// Records that the session worked out something already stored but not shown to it. Lessons made
// by this session and those injected into it are no misses and are passed over.
void report_missed_lesson(const Run& run, const Lesson& lesson) {
  const ExtractionRequest& request = run.request;
  if (lesson.source == request.session_id) return;
  if (request.injected.contains(lesson.path) || request.injected.contains(memory::lesson_ref(lesson))) return;
  // The local record and the team report are independent: without a registered activity log the
  // team can still be told.
  if (const auto registration = accounting::activity_log_registration()) {
    activity::MissedRecord missed;
    missed.at = activity::format_at(std::chrono::system_clock::now());
    missed.session = request.session_id;
    missed.project = request.project;
    missed.lesson = memory::lesson_ref(lesson);
    activity::write_activity_record(registration->path, registration->timeline_days, missed);
  }
  if (!request.team) return;
  if (auto stem = team_lesson_stem(request.team->name, lesson.path)) {
    team::InjectionReport report;
    // The team receives a hash of the session id, while the local record above keeps the id
    // itself.
    report.session = team::hash_session_id(request.session_id);
    report.project = request.team->project;
    report.missed.push_back(std::move(*stem));
    team::report_injection_to_team(request.config.teams, request.team->name, std::move(report));
  }
}

// ---------------------------------------------------------------------------
// Orientation notes

std::optional<std::vector<std::uint64_t>> note_evidence(const Run& run, std::string_view attributes) {
  // Reads citations such as "M3, M7" into message numbers. One bad item voids the whole list,
  // because a note resting partly on an invalid citation would otherwise pass as grounded. More
  // than four items are refused as well.
  const auto value = attribute_value(attributes, "evidence");
  if (!value) return std::nullopt;
  const auto items = comma_items(*value);
  if (items.size() > 4) return std::nullopt;
  const auto& messages = run.request.messages;
  std::vector<std::uint64_t> cited;
  for (const auto& item : items) {
    if (item.empty()) return std::nullopt;
    // The letter is required, so a bare "12" is refused.
    if (item.front() != 'M' && item.front() != 'm') return std::nullopt;
    const auto n = message_reference(item, messages.size());
    if (!n || std::find(cited.begin(), cited.end(), *n) != cited.end()) return std::nullopt;
    // The number counts from 1, hence the shift by one: M3 is messages[2].
    const auto& message = messages[*n - 1];
    // User requests and tool output count as evidence. Assistant text does not, nor does a tool
    // message that is really a supervisor's denial.
    const bool user = session::is_user_request_message(message);
    const bool tool = message.role == "tool" && !is_supervisor_denial_message(message);
    if (!user && !tool) return std::nullopt;
    // A message left out of the rendered transcript was not seen by the model, so citing it proves
    // nothing.
    if (!transcript_shows(run.transcript, *n)) return std::nullopt;
    cited.push_back(*n);
  }
  return cited;
}

// Asks in batches whether the stored notes already say what the new one says; one batch with a yes
// is enough. With the decision model off or without an answer the result is false, so the note
// goes on to the later checks and is not lost.
bool note_is_restated(const Run& run, const Lesson& note) {
  const auto& config = run.request.config;
  if (!decision_model_enabled(config, DecisionAsker::distill)) return false;
  const std::uint64_t t = count_tokens_digits_apart(restatement_state({}, note.content)["new_note"].dump());
  // Each request has 24,000 tokens, less 256 and the note itself. A note of 3,000 leaves 20,744
  // for stored notes. One of 23,900 would take the difference below zero, so the budget becomes 0
  // and each stored note gets a batch of its own.
  const std::uint64_t budget = t + 256 > 24'000 ? 0 : 24'000 - 256 - t;
  std::vector<std::size_t> sizes;
  std::size_t count = 0;
  std::uint64_t sum = 0;
  for (const auto& text : run.note_texts) {
    const std::uint64_t tokens = count_tokens_digits_apart(nlohmann::json(text).dump());
    // A batch closes at 96 texts or when the next one would pass the budget. With 20,744 left,
    // texts of 15,000, 6,000 and 1,000 tokens form batches of one and two, as 21,000 is too much.
    // The test for count > 0 lets a text over the budget stand alone and prevents empty batches.
    if (count > 0 && (count >= 96 || sum + tokens > budget)) {
      sizes.push_back(count);
      count = 0;
      sum = 0;
    }
    ++count;
    sum += tokens;
  }
  if (count > 0) sizes.push_back(count);
  // The place in note_texts where each batch begins: sizes 96 and 10 give offsets 0 and 96.
  std::vector<std::size_t> offsets;
  std::size_t offset = 0;
  for (std::size_t size : sizes) {
    offsets.push_back(offset);
    offset += size;
  }
  const auto answers = ask_decision_model_in_chunks(config, DecisionAsker::distill, sizes, [&](const PieceRange& piece) {
    // A piece is a range within its batch, so both starts are added. With offsets 0 and 96, a
    // piece of the second batch that begins at 5 starts at text 101.
    const std::size_t first = offsets[piece.chunk] + piece.begin;
    std::vector<std::string> batch(run.note_texts.begin() + static_cast<std::ptrdiff_t>(first),
                                   run.note_texts.begin() + static_cast<std::ptrdiff_t>(first + piece.size()));
    DecisionQuestions questions;
    questions.emplace("restated", ev::EvaluationQuestion::predicate(std::string(kRestatedQuestion)));
    return PieceRequest{restatement_state(batch, note.content), std::move(questions)};
  });
  if (!answers) return false;
  count_decision_answers(DecisionAsker::distill, 1);
  // A missing answer, or one of another kind, counts as no.
  return std::any_of(answers->begin(), answers->end(), [](const PieceAnswers& piece) {
    auto it = piece.answers.find("restated");
    return it != piece.answers.end() && it->second.kind == ev::Answer::Kind::Noul && it->second.noul >= 0.5;
  });
}

// One orientation block of the answer, checked and stored; whether it was
// stored.
bool accept_orientation_note(Run& run, const TaggedBlock& block, const std::vector<Lesson>& stored_notes,
                             const std::string& created) {
  // Runs the text checks first and the model questions after them, so a note that fails a plain
  // rule costs no request. False covers both a note turned down and one left open by a stop; the
  // caller tells them apart by asking about the stop.
  const auto& request = run.request;
  const auto cited = note_evidence(run, block.attributes);
  if (!cited) {
    extraction_debug(fmt::format("Orientation rejected (missing or invalid REAL USER/TOOL evidence): {}", block.body));
    return false;
  }
  Lesson note = block_lesson(block, request, created, "orientation", 0.8, 0.55);
  // A content of up to 80 bytes is the whole title; a longer one is cut by the UTF-8 helper and
  // ends in "...".
  note.title = note.content.size() <= 80 ? note.content : std::string(utf8::prefix_within(note.content, 80)) + "...";
  for (std::uint64_t n : *cited) note.evidence.push_back(evidence_ref(request.session_id, n));

  // Comes before the restatement question and the grounding check, which would both send the text
  // on.
  if (holds_secret(note)) {
    extraction_debug("Orientation rejected: the note holds a secret-like marker");
    return false;
  }
  // Surrounding whitespace is ignored, so the same note with a trailing newline is still a repeat.
  const std::string_view trimmed = utf8::trim_space(note.content);
  if (std::any_of(run.note_texts.begin(), run.note_texts.end(),
                  [&](const std::string& text) { return utf8::trim_space(text) == trimmed; }))
    return false;
  if (!run.note_texts.empty() && note_is_restated(run, note)) {
    extraction_debug("Orientation skipped: the stored notes already state it");
    count_distill(MechanicOutcome::restated, 1);
    return false;
  }
  note.outcome = request.outcome;
  if (!verify_proposed_memory(request.config, request.messages, note, *cited)) {
    extraction_debug(fmt::format("Orientation rejected (grounding verifier): {}", note.content));
    return false;
  }

  // The note it supersedes: the highest word overlap above 0.6, the later on a tie.
  const Lesson* superseded = nullptr;
  // Starting at 0.6 keeps an overlap of exactly 0.6 out. Sets of four words that share three have
  // 3/5 = 0.6 and do not supersede; a set of four against three of its own words has 3/4 = 0.75
  // and does.
  double best = 0.6;
  const auto words = word_set(note.content);
  for (const auto& stored : stored_notes) {
    const double overlap = word_set_jaccard(words, word_set(stored.content));
    if (overlap > best || (superseded && overlap == best && overlap > 0.6)) {
      best = overlap;
      superseded = &stored;
    }
  }
  // The experience step ran earlier, so its id is known here and ties the note to the work it came
  // from.
  if (run.progress.experience) note.related.push_back(*run.progress.experience);
  // A note whose questions the stop kept from being answered is not
  // stored on their failing: the run ends, and a later one judges it.
  if (stop_has_ended_sending()) return false;
  // The new note goes in first; only then does the one it replaces leave,
  // so a failed store never takes a fact out of the store.
  if (!share_lesson_with_team(request, note)) return false;
  // A note from the team's folder is left in place, although the new one overlaps it. A failed
  // archive is only logged, since the new note is already stored.
  if (superseded && !is_team_lesson_path(request.team, superseded->path)) {
    if (auto archived = memory::archive_lesson(*superseded); !archived)
      extraction_debug(fmt::format("Orientation supersede archive failed: {}", archived.error().to_string()));
  }
  run.progress.stored.push_back(memory::lesson_ref(note));
  count_distill(MechanicOutcome::orientation, 1);
  raise_stored_count(StoredKind::orientation);
  extraction_debug(fmt::format("Orientation stored: {}", note.content));
  // Lets the next block of the same answer be recognized as a repeat of this one.
  run.note_texts.push_back(note.content);
  return true;
}

// The orientation blocks an earlier run did not settle, each settled in
// turn: stored, or turned down.
void accept_orientation_notes(Run& run) {
  // The stored notes are gathered once, before the loop. A note stored in this run can therefore
  // make a later block a repeat, but cannot be superseded by it.
  const std::string created = memory::format_created(std::chrono::system_clock::now());
  const std::vector<Lesson> stored_notes = lessons_of_type(run.scoped, "orientation");
  const std::vector<TaggedBlock> blocks = scan_tagged_blocks(run.answer, "orientation");
  for (std::uint64_t place = 0; place < blocks.size(); ++place) {
    if (settled(run.progress.notes, place)) continue;
    // Turned down for want of answers the stop kept back, it is not
    // settled: the run ends, and a later one judges it again.
    if (!accept_orientation_note(run, blocks[place], stored_notes, created) && stop_has_ended_sending()) return;
    // Both outcomes settle the block, and progress is saved after each, so a run that breaks off
    // leaves at most the block in hand to be judged again.
    run.progress.notes.push_back(place);
    keep_progress(run);
  }
}

// ---------------------------------------------------------------------------
// Lessons

// The candidates of the lesson blocks an earlier run did not settle; those
// turned down here are settled.
std::vector<LessonCandidate> read_lesson_candidates(Run& run) {
  // Checks only what the block itself shows: a quote, no secret and a lesson reference. Whether
  // the user really said the quote is decided later in accept_lessons, which also saves the places
  // settled here.
  const auto& request = run.request;
  const std::string created = memory::format_created(std::chrono::system_clock::now());
  std::vector<LessonCandidate> candidates;
  const std::vector<TaggedBlock> blocks = scan_tagged_blocks(run.answer, "lesson");
  for (std::uint64_t place = 0; place < blocks.size(); ++place) {
    if (settled(run.progress.lessons, place)) continue;
    const TaggedBlock& block = blocks[place];
    const auto quote = attribute_value(block.attributes, "evidence");
    if (!quote || utf8::is_blank(*quote)) {
      extraction_debug(fmt::format("Learning rejected (no evidence): {} [attributes:{}]",
                                   utf8::prefix_within(block.body, 80), block.attributes));
      count_distill(MechanicOutcome::no_evidence, 1);
      run.progress.lessons.push_back(place);
      continue;
    }
    LessonCandidate candidate;
    Lesson& lesson = candidate.lesson;
    lesson = block_lesson(block, request, created, "learning", 0.9, 0.6);
    lesson.title = title_from_rule(lesson.content);
    candidate.quote = std::string(*quote);
    candidate.block = place;
    // The quote is tested by hand because user_rule is not filled in yet, so holds_secret would
    // not see it.
    if (contains_secret_marker(lesson.content) || contains_secret_marker(candidate.quote)) {
      extraction_debug("Learning rejected: the candidate holds a secret-like marker");
      run.progress.lessons.push_back(place);
      continue;
    }
    // An index into run.existing, limited by that list's size. It is a wish of the model so far:
    // store_lesson_candidate decides whether it is followed.
    candidate.superseded = lesson_reference_index(block.attributes, run.existing.size());
    candidates.push_back(std::move(candidate));
  }
  extraction_debug(fmt::format("Learning extraction: LLM returned {} lessons with evidence", candidates.size()));
  return candidates;
}

// Exact text apart from surrounding whitespace, and only against lessons of type "learning"; notes
// and experiences with the same words do not count.
const Lesson* identical_lesson(const std::vector<Lesson>& lessons, std::string_view content) {
  const std::string_view trimmed = utf8::trim_space(content);
  for (const auto& lesson : lessons)
    if (lesson.memory_type == "learning" && utf8::trim_space(lesson.content) == trimmed) return &lesson;
  return nullptr;
}

// The paragraph of the user turn that holds the quote, or the quote itself
// when that paragraph is over 1,000 characters.
std::string quote_context(std::string_view turn, std::string_view quote) {
  // In "A.\n\nUse tabs. Not spaces.\n\nB." the quote "Use tabs" starts at 4. The break before it
  // ends at 4 and the next one is at 25, so the result is "Use tabs. Not spaces.".
  const std::size_t at = turn.find(quote);
  if (at == std::string_view::npos) return std::string(quote);
  const std::size_t before = turn.substr(0, at).rfind("\n\n");
  const std::size_t start = before == std::string_view::npos ? 0 : before + 2;
  // The search starts after the quote, so a quote that itself spans a blank line stays whole.
  const std::size_t after = turn.find("\n\n", at + quote.size());
  const std::size_t end = after == std::string_view::npos ? turn.size() : after;
  const std::string_view paragraph = utf8::trim_space(turn.substr(start, end - start));
  if (utf8::count_scalars(paragraph) > 1000) return std::string(quote);
  return std::string(paragraph);
}

// Finds the nearest assistant text before a user turn, which shows what the user was replying to.
// Numbers start at 1 and the loop lowers i before use: turn 5 is index 4 and the search begins at
// index 3. Turn 1 has nothing before it and gives an empty text.
std::string assistant_context(const std::vector<record::Message>& messages, std::uint64_t number) {
  for (std::size_t i = number - 1; i-- > 0;) {
    if (messages[i].role != "assistant") continue;
    const std::string_view text = utf8::trim_space(messages[i].content);
    if (text.empty()) continue;
    // Keeps the last 1,500 bytes, the part closest to the user's reply, then moves forward past
    // continuation bytes. A text of 2,000 bytes starts at 500, or at 501 if byte 500 is the second
    // half of a two-byte character.
    std::size_t start = text.size() > 1500 ? text.size() - 1500 : 0;
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    return std::string(text.substr(start));
  }
  return {};
}

// Judges, restates once and judges again. The kept candidates, or the
// judgement's error.
Result<std::vector<LessonCandidate>> judge_candidates(const Run& run, std::vector<LessonCandidate> candidates) {
  // Expects candidates whose message_number is already set, as it is used as an index below. An
  // error in the first judgement is returned, since no candidate has a verdict then; later
  // failures cost only the restatements.
  const auto& request = run.request;
  const auto& messages = request.messages;
  JudgementRequest judgement{&candidates, judgement_transcript(run.transcript, candidates, messages), request.role,
                             request.project, false};
  auto verdicts = judge_lesson_evidence(request.config, judgement);
  if (!verdicts) return tl::unexpected(verdicts.error());
  std::vector<LessonCandidate> kept;
  std::vector<LessonCandidate> rejected;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // Verdicts come in the order of the candidates, one for each.
    if ((*verdicts)[i]) {
      kept.push_back(std::move(candidates[i]));
    } else {
      extraction_debug(
          fmt::format("Learning rejected (evidence does not support rule): {}", candidates[i].lesson.content));
      rejected.push_back(std::move(candidates[i]));
    }
  }
  // Taken now, as `kept` grows below. If 5 enter, 3 are kept and 1 of the 2 rejected passes once
  // restated, the count at the end is 5 - 4 = 1 rejected.
  const std::size_t entered = kept.size() + rejected.size();
  std::vector<LessonCandidate> restated;
  for (auto& candidate : rejected) {
    const std::string context = quote_context(messages[candidate.message_number - 1].content, candidate.quote);
    auto answer = chat::ask_extraction_model(std::string(kRestateSystem),
                                             fmt::format("Quote: {}\nLesson: {}", context, candidate.lesson.content),
                                             request.config);
    // Without an answer the candidate just stays rejected.
    if (!answer) continue;
    const std::string_view text = utf8::trim_space(*answer);
    if (text.empty()) {
      extraction_debug("Learning restatement was empty");
      continue;
    }
    candidate.lesson.content = std::string(text);
    // The title is derived from the content and would otherwise still carry the refused wording.
    candidate.lesson.title = title_from_rule(candidate.lesson.content);
    extraction_debug(fmt::format("Learning restated within its quote: {}", candidate.lesson.content));
    restated.push_back(std::move(candidate));
  }
  if (!restated.empty()) {
    JudgementRequest second{&restated, judgement_transcript(run.transcript, restated, messages), request.role,
                            request.project, true};
    auto again = judge_lesson_evidence(request.config, second);
    // The lessons that passed the first judgement do not depend on the second, so they are still
    // returned.
    if (!again) return kept;
    for (auto& candidate : keep_judged_restatements(std::move(restated), *again)) kept.push_back(std::move(candidate));
  }
  count_distill(MechanicOutcome::rejected, entered - kept.size());
  return kept;
}

// Decides for each kept lesson whether it stays with the project or holds globally, and attaches
// the user's words as its provenance. In an unattended session neither happens: the lessons keep
// the scope "scoped" and get no user_rule.
void decide_rule_scopes(const Run& run, std::vector<LessonCandidate>& kept) {
  const auto& request = run.request;
  if (request.unattended) {
    for (const auto& candidate : kept)
      extraction_info(fmt::format(
          "Lesson kept as a lesson of the project, not as the user's rule: nobody was at the terminal in session {}; "
          "project {}, role {}; rule: {}",
          request.session_id, request.project, request.role, candidate.lesson.content));
    return;
  }
  // The rules of one user turn are asked about together, so each turn costs one question however
  // many lessons quote it.
  std::vector<std::uint64_t> turns;
  for (const auto& candidate : kept)
    if (std::find(turns.begin(), turns.end(), candidate.message_number) == turns.end())
      turns.push_back(candidate.message_number);
  for (std::uint64_t turn : turns) {
    const auto& message = request.messages[turn - 1];
    ScopeRequest scope{assistant_context(request.messages, turn), message.content, {}};
    for (const auto& candidate : kept)
      if (candidate.message_number == turn) scope.rules.push_back(candidate.lesson.content);
    const auto probabilities = ask_rule_scope_question(request.config, scope);
    if (stop_has_ended_sending()) return;  // the run ends before storing: a later run decides
    // Walks `kept` with the same filter that filled scope.rules, so slot and rule stay paired.
    // With lessons from turns 4, 7 and 4, turn 4 gives its first probability to the first lesson
    // and its second to the third.
    std::size_t slot = 0;
    for (auto& candidate : kept) {
      if (candidate.message_number != turn) continue;
      Lesson& lesson = candidate.lesson;
      lesson.scope = lesson_scope_from_decision(probabilities[slot++], lesson.content);
      // Filled in after the scope is known and after any restatement, so the copied content and
      // scope are those the lesson is stored with.
      memory::UserRuleProvenance rule;
      rule.quote = candidate.quote;
      rule.session = request.session_id;
      rule.message_id = session::message_id_or_digest(message);
      rule.content = lesson.content;
      rule.scope = lesson.scope;
      rule.project = request.project;
      rule.role = request.role;
      lesson.user_rule = std::move(rule);
      if (lesson.scope == "global") memory::record_portable_summary(lesson);
    }
  }
}

bool same_quote_stored(const std::vector<Lesson>& lessons, const memory::UserRuleProvenance& rule, bool scoped) {
  // Session, message and quote must all agree. This catches a rule stored before in other words,
  // which identical_lesson would miss. `scoped` limits the search to learnings, as the scoped list
  // also holds other types.
  return std::any_of(lessons.begin(), lessons.end(), [&](const Lesson& lesson) {
    if (scoped && lesson.memory_type != "learning") return false;
    return lesson.user_rule && lesson.user_rule->session == rule.session &&
           lesson.user_rule->message_id == rule.message_id && lesson.user_rule->quote == rule.quote;
  });
}

// Success means the candidate is dealt with, not that it was stored: repeats return success too.
// An error ends the run at this lesson.
Status store_lesson_candidate(Run& run, LessonCandidate candidate) {
  const auto& request = run.request;
  Lesson lesson = candidate.lesson;
  lesson.outcome = request.outcome;
  if (run.progress.experience) lesson.related.push_back(*run.progress.experience);
  // The identity check is made again although accept_lessons did it, because a restatement may
  // have changed the content since. This time only the list of the lesson's final scope is
  // searched.
  const auto& compared = lesson.scope == "global" ? run.global : run.scoped;
  if (const Lesson* same = identical_lesson(compared, lesson.content)) {
    extraction_debug(fmt::format("Learning skipped (identical): {}", lesson.content));
    report_missed_lesson(run, *same);
    return {};
  }
  if (lesson.user_rule &&
      (same_quote_stored(run.global, *lesson.user_rule, false) || same_quote_stored(run.scoped, *lesson.user_rule, true))) {
    extraction_info(fmt::format(
        "Lesson candidate not stored: a stored rule has the same quote of the same message; project {}, role {}; rule: {}",
        request.project, request.role, lesson.content));
    return {};
  }
  const Lesson* target = nullptr;
  bool delete_target = false;
  if (candidate.superseded) {
    const Lesson& named = run.existing[*candidate.superseded];
    // A global lesson does not replace a scoped one or the reverse, since the new text would not
    // reach the same sessions. A reference to the lesson itself is ignored.
    if (named.scope == lesson.scope && memory::lesson_ref(named) != memory::lesson_ref(lesson)) {
      target = &named;
      if (!is_team_lesson_path(request.team, named.path)) {
        // Hands the chain on: if the old lesson B had superseded A, the new one lists A and then
        // B. A team lesson is still a target for the report below, but is neither listed nor
        // deleted.
        lesson.supersedes = named.supersedes;
        lesson.supersedes.push_back(memory::lesson_ref(named));
        delete_target = true;
      }
    }
  }
  // The new lesson is stored before the old file goes, so a failed store leaves the old rule in
  // place.
  if (auto stored = share_lesson_with_team(request, lesson); !stored) return stored;
  if (delete_target) {
    if (auto deleted = memory::delete_lesson_file(memory::lesson_file_stem(*target), request.role, request.project);
        !deleted)
      return deleted;
    extraction_debug(fmt::format("Learning superseded: {} → {}", target->content, lesson.content));
  }
  // The session had to state this rule anew, so the replaced lesson counts as missed if it had not
  // been shown.
  if (target) report_missed_lesson(run, *target);
  run.progress.stored.push_back(memory::lesson_ref(lesson));
  count_distill(MechanicOutcome::lessons, 1);
  raise_stored_count(StoredKind::lesson);
  extraction_debug(fmt::format("Learning stored: [{}/{}] {}", lesson.scope, lesson.confidence, lesson.content));
  return {};
}

// The lessons of the answer. An error ends the run: with `after_retention`
// set, only once retention has run.
struct LessonStepFailure {
  Error error;
  // True for a failed judgement, where nothing of the batch has been stored; a stop or a failed
  // store skips retention.
  bool after_retention = false;
};

// Narrows the blocks of the answer step by step: a quote must be present, verbatim in a user turn,
// not stored already and supported by the judgement. Each block turned down on the way is settled
// at once or at the end, while an early return with a failure leaves the undecided ones for a
// later run.
std::optional<LessonStepFailure> accept_lessons(Run& run) {
  const auto& request = run.request;
  const std::size_t settled_before = run.progress.lessons.size();
  std::vector<LessonCandidate> candidates = read_lesson_candidates(run);
  std::vector<LessonCandidate> grounded;
  std::uint64_t not_verbatim = 0;
  for (auto& candidate : candidates) {
    // The first user request that holds the quote byte for byte wins. "use tabs" does not match a
    // turn that says "Use tabs", and a quote found only in assistant or tool text does not count.
    for (std::size_t i = 0; i < request.messages.size(); ++i) {
      const auto& message = request.messages[i];
      if (session::is_user_request_message(message) && message.content.find(candidate.quote) != std::string::npos) {
        candidate.message_number = i + 1;
        break;
      }
    }
    // Numbers start at 1, so 0 means that no turn was found.
    if (candidate.message_number == 0) {
      extraction_info(fmt::format(
          "Lesson candidate rejected: its quote is not verbatim in any user turn; project {}, role {}; rule: {}; quote: {}",
          request.project, request.role, candidate.lesson.content, candidate.quote));
      count_distill(MechanicOutcome::not_verbatim, 1);
      ++not_verbatim;
      run.progress.lessons.push_back(candidate.block);
      continue;
    }
    candidate.lesson.evidence = {evidence_ref(request.session_id, candidate.message_number)};
    grounded.push_back(std::move(candidate));
  }
  // Adds these candidates to the general count of rejections, next to their own outcome counted
  // one by one in the loop.
  count_distill(MechanicOutcome::rejected, not_verbatim);

  std::vector<LessonCandidate> fresh;
  for (auto& candidate : grounded) {
    // Done before the judgement so that a known rule costs no model request.
    const Lesson* same = identical_lesson(run.global, candidate.lesson.content);
    if (!same) same = identical_lesson(run.scoped, candidate.lesson.content);
    if (same) {
      extraction_debug(fmt::format("Learning skipped before judgment (identical): {}", candidate.lesson.content));
      report_missed_lesson(run, *same);
      run.progress.lessons.push_back(candidate.block);
      continue;
    }
    fresh.push_back(std::move(candidate));
  }
  // The places are copied because `fresh` is moved into the judgement, and they are still needed
  // to settle the candidates that do not come back.
  std::vector<std::uint64_t> judged;
  for (const auto& candidate : fresh) judged.push_back(candidate.block);
  // Once the candidates are judged and scoped, each one is settled: those
  // stored one by one as they are, then those turned down.
  auto settle_judged = [&](std::size_t kept_before) {
    for (std::uint64_t block : judged)
      if (!settled(run.progress.lessons, block)) run.progress.lessons.push_back(block);
    if (run.progress.lessons.size() != kept_before) keep_progress(run);
  };
  // With the decision model off the candidates cannot be judged. They are settled without being
  // stored, so a later run of the same progress does not take them up again.
  if (fresh.empty() || !decision_model_enabled(request.config, DecisionAsker::distill)) {
    settle_judged(settled_before);
    return std::nullopt;
  }
  // Saved before the model is asked, so the rejections so far survive a run that ends during the
  // judgement.
  if (run.progress.lessons.size() != settled_before) keep_progress(run);
  auto kept = judge_candidates(run, std::move(fresh));
  // The stop is looked at before the verdict's own error. Answers missing because of the stop thus
  // end the run as stopped, and the judged blocks stay unsettled.
  if (stop_has_ended_sending()) return LessonStepFailure{stopped_run(), false};
  if (!kept) return LessonStepFailure{kept.error(), true};
  decide_rule_scopes(run, *kept);
  if (stop_has_ended_sending()) return LessonStepFailure{stopped_run(), false};
  for (auto& candidate : *kept) {
    // Read first, because the candidate is moved away in the next statement.
    const std::uint64_t block = candidate.block;
    if (auto stored = store_lesson_candidate(run, std::move(candidate)); !stored)
      return LessonStepFailure{stored.error(), false};
    // Settled and saved one lesson at a time. If the third store fails, the first two are not
    // stored again by the next run.
    run.progress.lessons.push_back(block);
    keep_progress(run);
  }
  // Settles those the judgement turned down: with blocks 0, 2 and 3 judged and 0 and 3 stored, it
  // adds 2. The current size is passed, so progress is saved only if something was added.
  settle_judged(run.progress.lessons.size());
  return std::nullopt;
}

std::uint64_t run_retention_after_extraction(const Run& run) {
  const auto& request = run.request;
  return run_retention_maintenance(request.config, request.role, request.project, request.session_id,
                                   request.messages, run.progress.stored);
}

// Order matters: the experience comes first because notes and lessons link to it, and retention
// comes last because it is handed the refs stored before it.
Result<std::uint64_t> run_extraction(const ExtractionRequest& request) {
  extraction_debug(fmt::format("Learning extraction: role={}, project={}", request.role, request.project));
  // Progress is copied from the request. Changes reach the caller through keep_progress, not
  // through the request itself.
  Run run{request, {}, {}, {}, {}, {}, {}, request.progress};
  if (auto scoped = memory::load_project_lessons(request.role, request.project)) run.scoped = std::move(*scoped);
  if (auto global = memory::superseded_lesson_ids()) {
    // Global lessons count as existing only if the user stated their rule in this project or the
    // rule is portable. The others are left out of both the prompt and the duplicate checks.
    for (auto& lesson : global->lessons)
      if (memory::user_rule_stated_in_project(lesson, request.project) || memory::is_portable_global_rule(lesson))
        run.global.push_back(std::move(lesson));
  }
  // An attached team's lessons count as existing ones, whatever their rules:
  // its team-wide lessons as global ones, its role lessons as scoped ones.
  if (request.team && team_attachment_mode(*request.team, request.role)) {
    // Unlike the two loads above, which fall back to an empty list, a failed team load ends the
    // run.
    auto team = load_team_lessons_for_extraction(*request.team, request.role);
    if (!team) return fail(std::move(team.error()));
    std::move(team->team_wide.begin(), team->team_wide.end(), std::back_inserter(run.global));
    std::move(team->role.begin(), team->role.end(), std::back_inserter(run.scoped));
  }
  extraction_debug(fmt::format("Learning extraction: {} scoped + {} global existing lessons", run.scoped.size(),
                               run.global.size()));
  // The existing lessons as they are now, for the questions this run asks.
  const std::vector<Lesson> existing = build_existing_list(run.scoped, run.global);
  const std::string existing_text = render_existing_lessons(existing);
  run.transcript = render_extraction_transcript(request.messages);
  // Nothing was shown, so there is nothing to learn and no model is asked.
  if (run.transcript.empty()) return std::uint64_t{0};

  if (run.progress.answer) {
    // An earlier run's answer: the existing lessons its L-numbers name are
    // those it was shown.
    run.answer = *run.progress.answer;
    run.existing = kept_existing_list(run, run.progress.existing);
  } else {
    auto answer = chat::ask_extraction_model(build_extraction_system_text(existing_text, run.scoped, request.outcome),
                                             run.transcript, request.config);
    // The answer is kept as soon as it comes, so that no later run asks
    // again, even when the stop came meanwhile.
    if (answer) {
      run.answer = std::move(*answer);
      run.existing = existing;
      run.progress.answer = run.answer;
      // Paths are kept in the order of the list, so kept_existing_list can give each L-number its
      // lesson again.
      for (const auto& lesson : existing) run.progress.existing.push_back(lesson.path);
      keep_progress(run);
    }
    // From the stop on nothing more can be asked: the run ends here, and a
    // later run goes on from the answer kept.
    if (stop_has_ended_sending()) return tl::unexpected(stopped_run());
    // Tested after the stop, so a request cut off by it is reported as stopped and not as a model
    // error.
    if (!answer) return tl::unexpected(answer.error());
  }
  for (const auto& note : lessons_of_type(run.scoped, "orientation")) run.note_texts.push_back(note.content);

  // On a resumed run this step is skipped once it is done, and notes and lessons link to the
  // experience id kept in the progress.
  if (!run.progress.experience_done) {
    ExperienceStep experience;
    experience.request = &request;
    experience.context = CardContext{&request.messages, run.transcript, &existing, request.role, request.project,
                                     request.session_id, advice_ids(request.messages), request.outcome};
    experience.existing_text = existing_text;
    experience.scoped = &run.scoped;
    // An experience that is not stored for any reason but a stop also counts as done and is not
    // tried again.
    if (auto stored = extract_experience(experience)) {
      run.progress.experience = memory::lesson_file_stem(*stored);
      run.progress.stored.push_back(memory::lesson_ref(*stored));
      run.progress.experience_done = true;
    } else {
      // None stored for want of answers the stop kept back: a later run
      // tries again.
      run.progress.experience_done = !stop_has_ended_sending();
    }
    if (run.progress.experience_done) keep_progress(run);
  }
  if (stop_has_ended_sending()) return tl::unexpected(stopped_run());
  accept_orientation_notes(run);
  if (stop_has_ended_sending()) return tl::unexpected(stopped_run());

  std::optional<LessonStepFailure> failure;
  // Governs lessons only. The orientation notes above are taken from the answer whatever it
  // decides here.
  if (answer_decides_learn(run.answer)) {
    failure = accept_lessons(run);
  } else {
    extraction_debug("Learning extraction: model decided NONE — no lessons");
    count_distill(MechanicOutcome::none_proposed, 1);
  }
  // A stop or a failed store returns here without retention. A failed judgement goes on to run
  // retention first and is returned after it.
  if (failure && !failure->after_retention) return tl::unexpected(failure->error);
  if (stop_has_ended_sending()) return tl::unexpected(stopped_run());
  const std::uint64_t count = run_retention_after_extraction(run);
  if (failure) return tl::unexpected(failure->error);
  return count;
}

}  // namespace

namespace {
// Process-wide totals indexed by the number of the StoredKind, which must stay below 3. They are
// atomic, so runs on several threads can raise them together.
std::atomic<std::uint64_t> g_stored_counts[3];
}  // namespace

// Both notes and lessons are stored through here. The check is repeated because a restated lesson
// has a text and title that the check on its block did not see.
Status share_lesson_with_team(const ExtractionRequest& request, const Lesson& lesson) {
  if (holds_secret(lesson)) return fail("the memory holds a secret-like marker and is not stored");
  return team::share_lesson_with_team(request.config, lesson, request.team);
}

bool ended_by_stop(const Error& error) { return error.find_detail<EndedByStop>() != nullptr; }

bool stop_has_ended_sending() { return lumolib::http::sending_ended().stop_requested(); }

void raise_stored_count(StoredKind kind) { g_stored_counts[static_cast<int>(kind)].fetch_add(1); }
std::uint64_t stored_count(StoredKind kind) { return g_stored_counts[static_cast<int>(kind)].load(); }

// Returns 0 without doing anything when learning is off, and refuses a blank role before a model
// is asked.
Result<std::uint64_t> extract_lessons(const ExtractionRequest& request) {
  if (!request.config.learning.enabled) return std::uint64_t{0};
  if (utf8::trim_space(request.role).empty())
    return fail("learning extraction needs the session role: role-less records are unreachable by recall");
  ExtractionLogScope log_scope(request.config);
  MechanicInterval interval = accounting::open_mechanic_interval(Mechanic::distill);
  auto result = run_extraction(request);
  // Closed after failures as well, because run_extraction hands errors back as values.
  interval.close();
  return result;
}

std::string safe_team_name(std::string_view name) { return team::team_folder_name(name); }

Result<std::string> team_lessons_dir(std::string_view team) {
  auto folder = team::team_lessons_dir(team);
  if (!folder) return fail(folder.error());
  return folder->string();
}

// Both folders must load. Half a list would let the run store lessons that the team already has.
Result<TeamLessons> load_team_lessons_for_extraction(const record::TeamSession& team, std::string_view role) {
  auto wide_dir = team::team_wide_lessons_dir(team.name);
  if (!wide_dir) return fail(std::move(wide_dir.error()));
  TeamLessons out;
  auto wide = memory::load_lesson_folder(*wide_dir);
  if (!wide) return fail(std::move(wide.error()));
  out.team_wide = std::move(*wide);
  auto role_dir = team::team_role_lessons_dir(team, role);
  if (!role_dir) return fail(std::move(role_dir.error()));
  auto own = memory::load_lesson_folder(*role_dir);
  if (!own) return fail(std::move(own.error()));
  out.role = std::move(*own);
  return out;
}

// The stem of a file below the team's lessons folder, or nothing for any other path. For the
// folder /t/lessons, "/t/lessons/a.md" gives "a". Whole path parts are compared, so
// "/t/lessons-old/a.md" is not taken as inside.
std::optional<std::string> team_lesson_stem(std::string_view team, std::string_view path) {
  auto folder = team_lessons_dir(team);
  if (!folder) return std::nullopt;
  const fs::path base(*folder);
  const fs::path file(path);
  auto b = base.begin();
  auto f = file.begin();
  for (; b != base.end(); ++b, ++f) {
    if (b->empty()) continue;
    if (f == file.end() || *f != *b) return std::nullopt;
  }
  // No part left means the path is the folder itself and names no lesson.
  if (f == file.end() || !file.has_stem()) return std::nullopt;
  std::string stem = file.stem().string();
  // The stem may go into a team report, so one that is not valid UTF-8 is dropped.
  if (!utf8::valid(stem)) return std::nullopt;
  return stem;
}

// Without an attached team no path counts as a team path, so the caller may archive or delete the
// file.
bool is_team_lesson_path(const std::optional<record::TeamSession>& team, std::string_view path) {
  return team && team_lesson_stem(team->name, path).has_value();
}

}  // namespace wendro::supervisor::learning
