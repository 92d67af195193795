#pragma once
// One lesson-extraction run over a finished stretch of a session: the
// conversation rendered as a transcript, one request to the main model for
// lessons and orientation notes, every candidate grounded against the
// session's own messages and the decision model, what survives stored, and
// the retention run at the end.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/config/config_file.hpp"
#include "wendro/core/result.hpp"
#include "wendro/memory/lesson.hpp"
#include "wendro/record/message.hpp"
#include "wendro/record/session_records.hpp"

namespace wendro::supervisor::learning {

// How far a run of one slice got, kept so that a later run of the same
// slice goes on from there: the main model's answer (with the files of the
// existing lessons its L-numbers name), and the items of the answer settled
// (stored, or turned down for good), with the references of those stored.
// Empty: the run starts from the beginning.
struct ExtractionProgress {
  std::optional<std::string> answer;
  std::vector<std::string> existing;  // the existing list's files, in order
  bool experience_done = false;
  std::optional<std::string> experience;  // the id of the experience stored
  std::vector<std::uint64_t> notes;       // the orientation blocks settled, by place in the answer
  std::vector<std::uint64_t> lessons;     // the lesson blocks settled
  std::vector<std::string> stored;        // the references of the items stored
  bool operator==(const ExtractionProgress&) const = default;
};

struct ExtractionRequest {
  std::string session_id;
  std::string role;
  std::string project;
  std::vector<record::Message> messages;
  std::optional<record::TeamSession> team;
  // The keys of the lessons recall gave the session: file paths and store
  // references. A repeated lesson among them was not missed.
  std::set<std::string, std::less<>> injected;
  bool unattended = false;  // nobody was at the terminal
  memory::Outcome outcome = memory::Outcome::unknown;
  config::LoadedConfig config;  // the session's snapshot
  // Where an earlier run of the slice got to: the run takes its answer,
  // asking the main model nothing, and settles only what it left.
  ExtractionProgress progress;
  // Keeps the run's progress, whole, each time it grows: once the answer
  // came, and as each item is stored or turned down for good.
  std::function<void(const ExtractionProgress&)> keep_progress;
};

// The number of memory items stored, or the run's error. A run that the
// server's stop ends (no question may be sent any more) stores nothing from
// then on, and ends with an error that ended_by_stop tells: a later run of
// the same slice, given the progress it kept, does what it left undone.
Result<std::uint64_t> extract_lessons(const ExtractionRequest& request);

struct EndedByStop : ErrorDetail {};
bool ended_by_stop(const Error& error);
// Whether sending has ended (the server stops): what a run would ask next
// is not sent, and an answer it lacks now is the stop's doing.
bool stop_has_ended_sending();

// Stores one item of a run, or shares it with the session's team; an item
// holding a secret-like marker is refused.
Status share_lesson_with_team(const ExtractionRequest& request, const memory::Lesson& lesson);

// The process-wide counts of items extraction stored.
enum class StoredKind { lesson, orientation, experience };
void raise_stored_count(StoredKind kind);
std::uint64_t stored_count(StoredKind kind);

// The existing-lessons text: "[L<n>] (<scope>, <confidence>) <content>" lines, or "(none)".
std::string render_existing_lessons(const std::vector<memory::Lesson>& existing);
// The main request's system text.
std::string build_extraction_system_text(std::string_view existing_lessons_text,
                                         const std::vector<memory::Lesson>& scoped_lessons,
                                         memory::Outcome outcome);
// The existing list: scoped copies first (leaving up to 5 of 20 places to the
// global ones), then global copies, each sorted in the existing-lesson order.
std::vector<memory::Lesson> build_existing_list(const std::vector<memory::Lesson>& scoped,
                                                const std::vector<memory::Lesson>& global);
// The hex ids of the supervisor's advice comments in user messages.
std::vector<std::string> advice_ids(const std::vector<record::Message>& messages);

// `<data>/learning/.teams/<safe team name>`.
Result<std::string> team_lessons_dir(std::string_view team);
// The name with "/" as "~", ASCII letters, digits, "-", "." and "_" kept, all else "_".
std::string safe_team_name(std::string_view name);
// An attached team's lessons as extraction offers them: its team-wide
// lessons and its lessons for the project and role; the first folder that
// cannot be formed or read is the error.
struct TeamLessons {
  std::vector<memory::Lesson> team_wide;
  std::vector<memory::Lesson> role;
};
Result<TeamLessons> load_team_lessons_for_extraction(const record::TeamSession& team, std::string_view role);

// The file stem of `path` when it lies inside the team's folder (whole path components).
std::optional<std::string> team_lesson_stem(std::string_view team, std::string_view path);
bool is_team_lesson_path(const std::optional<record::TeamSession>& team, std::string_view path);

}  // namespace wendro::supervisor::learning
