/*
 * Maps the team records to their wire form and back. Each Record specialization pairs a key with a
 * pointer to a member, and the codec works from those tables, so nested types such as SyncedRule
 * inside Sync go through their own entries. The codec definitions come after all the tables
 * because a specialization must be declared before anything instantiates it. The functions at the
 * end name lesson scopes and decode a whole sync answer.
 */
#include "wendro/team/wire.hpp"

namespace wendro::codec {

using wendro::team::Created;
using wendro::team::GeneratedScript;
using wendro::team::InjectionReport;
using wendro::team::NewLesson;
using wendro::team::Sync;
using wendro::team::SyncedLesson;
using wendro::team::SyncedRule;
using wendro::team::TurnGrade;
using wendro::team::VerdictReport;

template <>
struct Record<SyncedLesson> {
  static constexpr std::string_view display = "SyncedLesson";
  // The key is spelled apart from the member, so renaming a member leaves the wire format alone,
  // while editing a string changes it.
  static constexpr auto fields = std::tuple{
      required("id", &SyncedLesson::id),
      required("scope", &SyncedLesson::scope),
      required("lesson", &SyncedLesson::lesson),
  };
};

template <>
struct Record<GeneratedScript> {
  static constexpr std::string_view display = "GeneratedScript";
  static constexpr auto fields = std::tuple{
      required("file_name", &GeneratedScript::file_name),
      required("content", &GeneratedScript::content),
  };
};

template <>
struct Record<SyncedRule> {
  static constexpr std::string_view display = "SyncedRule";
  // Only script is listed as optional here; it is also a std::optional in the struct.
  static constexpr auto fields = std::tuple{
      required("record", &SyncedRule::record),
      required("native", &SyncedRule::native),
      optional("script", &SyncedRule::script),
  };
};

template <>
struct Record<Sync> {
  static constexpr std::string_view display = "Sync";
  static constexpr auto fields = std::tuple{
      required("lessons", &Sync::lessons),
      required("rules", &Sync::rules),
  };
};

template <>
struct Record<NewLesson> {
  static constexpr std::string_view display = "NewLesson";
  // There is no id in this record: it comes back in Created.
  static constexpr auto fields = std::tuple{
      required("project", &NewLesson::project),
      required("scope", &NewLesson::scope),
      required("lesson", &NewLesson::lesson),
  };
};

template <>
struct Record<Created> {
  static constexpr std::string_view display = "Created";
  static constexpr auto fields = std::tuple{required("id", &Created::id)};
};

template <>
struct Record<InjectionReport> {
  using R = InjectionReport;
  static constexpr std::string_view display = "InjectionReport";
  static constexpr auto fields = std::tuple{
      required("session", &R::session), required("project", &R::project), required("lessons", &R::lessons),
      required("rules", &R::rules),     required("denied", &R::denied),   required("missed", &R::missed),
  };
};

template <>
struct Record<TurnGrade> {
  static constexpr std::string_view display = "TurnGrade";
  static constexpr auto fields = std::tuple{
      required("outcome", &TurnGrade::outcome),
      required("applies", &TurnGrade::applies),
  };
};

template <>
struct Record<VerdictReport> {
  using R = VerdictReport;
  static constexpr std::string_view display = "VerdictReport";
  // passed and grade may be empty in C++ yet are listed as required, unlike SyncedRule's script:
  // the marker is chosen per key and does not follow from the member's type.
  static constexpr auto fields = std::tuple{
      required("session", &R::session), required("passed", &R::passed),     required("api_calls", &R::api_calls),
      required("used", &R::used),       required("shadowed", &R::shadowed), required("grade", &R::grade),
  };
};

}  // namespace wendro::codec

// A new record needs its table above, a line here and a matching WENDRO_RECORD_CODEC in the
// header.
WENDRO_RECORD_CODEC_DEFINE(wendro::team::SyncedLesson)
WENDRO_RECORD_CODEC_DEFINE(wendro::team::GeneratedScript)
WENDRO_RECORD_CODEC_DEFINE(wendro::team::SyncedRule)
WENDRO_RECORD_CODEC_DEFINE(wendro::team::Sync)
WENDRO_RECORD_CODEC_DEFINE(wendro::team::NewLesson)
WENDRO_RECORD_CODEC_DEFINE(wendro::team::Created)
WENDRO_RECORD_CODEC_DEFINE(wendro::team::InjectionReport)
WENDRO_RECORD_CODEC_DEFINE(wendro::team::TurnGrade)
WENDRO_RECORD_CODEC_DEFINE(wendro::team::VerdictReport)

namespace wendro::team {

// The names come from the Enum specialization in the header, listed in enumerator order:
// team_project has value 2 and names[2] is "team_project". Keep the two in step.
std::string_view team_lesson_scope_name(TeamLessonScope scope) { return codec::enum_name(scope); }

std::string_view team_lesson_scope_type_name(TeamLessonScope scope) {
  switch (scope) {
    case TeamLessonScope::local: return "Local";
    case TeamLessonScope::global: return "Global";
    case TeamLessonScope::team_project: return "TeamProject";
    case TeamLessonScope::team: return "Team";
  }
  // Reached only by a value outside the four enumerators, such as a cast 7, which the uint8_t
  // underlying type can hold.
  return "Team";
}

Result<Sync> read_sync_answer(std::string_view body) { return codec::read_json<Sync>(body); }

}  // namespace wendro::team
