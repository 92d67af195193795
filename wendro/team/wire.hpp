#pragma once
// What travels between this program and a team server: lesson scopes,
// synced lessons and rules (the sync answer), a shared lesson, and the two
// reports. Every record reads and writes through the record codec.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/codec/codec.hpp"
#include "wendro/core/result.hpp"
#include "wendro/memory/lesson.hpp"
#include "wendro/supervisor/learning/evolution/record.hpp"

namespace wendro::team {

// Where a lesson lives relative to a team.
enum class TeamLessonScope : std::uint8_t { local, global, team_project, team };
// local, global, team_project, team.
std::string_view team_lesson_scope_name(TeamLessonScope scope);
// Local, Global, TeamProject, Team.
std::string_view team_lesson_scope_type_name(TeamLessonScope scope);

struct SyncedLesson {
  std::string id;
  TeamLessonScope scope = TeamLessonScope::team_project;
  memory::LessonJsonForm lesson;
};

struct GeneratedScript {
  std::string file_name;
  std::string content;
};

struct SyncedRule {
  evolution::EvolutionRecord record;
  std::string native;
  std::optional<GeneratedScript> script;
};

// The answer of GET /v1/sync.
struct Sync {
  std::vector<SyncedLesson> lessons;
  std::vector<SyncedRule> rules;
};

// The body of POST /v1/lessons and its answer.
struct NewLesson {
  std::string project;
  TeamLessonScope scope = TeamLessonScope::team_project;
  memory::LessonJsonForm lesson;
};
struct Created {
  std::string id;
};

struct InjectionReport {
  std::string session;
  std::string project;
  std::vector<std::string> lessons;
  std::vector<std::string> rules;
  std::vector<std::string> denied;
  std::vector<std::string> missed;
};

struct TurnGrade {
  std::optional<double> outcome;  // none when the grade is not a finite number
  std::map<std::string, bool> applies;
};

struct VerdictReport {
  std::string session;
  std::optional<bool> passed;
  std::uint32_t api_calls = 0;
  std::vector<std::string> used;
  std::vector<std::string> shadowed;
  std::optional<TurnGrade> grade;
};

// Reads a whole sync answer (one nesting count of 128 for all of it).
Result<Sync> read_sync_answer(std::string_view body);

}  // namespace wendro::team

template <>
struct wendro::codec::Enum<wendro::team::TeamLessonScope> {
  static constexpr std::array<std::string_view, 4> names = {"local", "global", "team_project", "team"};
};
WENDRO_RECORD_CODEC(wendro::team::SyncedLesson);
WENDRO_RECORD_CODEC(wendro::team::GeneratedScript);
WENDRO_RECORD_CODEC(wendro::team::SyncedRule);
WENDRO_RECORD_CODEC(wendro::team::Sync);
WENDRO_RECORD_CODEC(wendro::team::NewLesson);
WENDRO_RECORD_CODEC(wendro::team::Created);
WENDRO_RECORD_CODEC(wendro::team::InjectionReport);
WENDRO_RECORD_CODEC(wendro::team::TurnGrade);
WENDRO_RECORD_CODEC(wendro::team::VerdictReport);
