/*
 * Maps lessons to and from JSON and checks the names they carry. The codec works on a form that
 * extends the lesson with an optional importance, so that null can be read; the functions below
 * copy that number between the form and the lesson. Reading also refuses a project or role that
 * could not serve as a folder name, a check that writing does not make.
 */
#include "wendro/memory/lesson.hpp"

#include <fmt/format.h>

#include "wendro/codec/codec.hpp"

namespace wendro::codec {

using wendro::memory::Lesson;
using wendro::memory::LessonJsonForm;
using wendro::memory::Outcome;

template <>
struct Enum<Outcome> {
  // Names are matched by position, so their order must follow the enumerators: index 1 is
  // `verified`. A new outcome needs its name at the same place.
  static constexpr std::array<std::string_view, 3> names = {"unknown", "verified", "failed"};
};

namespace lesson_json_defaults {
// These values stand in for missing keys and repeat the member initialisers of `Lesson`. Change
// both together, or a lesson read from JSON differs from a default one.
inline std::string learning() { return "learning"; }
inline std::string medium() { return "medium"; }
inline std::string scoped() { return "scoped"; }
inline std::optional<double> half() { return 0.5; }
}  // namespace lesson_json_defaults

template <>
struct Record<LessonJsonForm> {
  using L = LessonJsonForm;
  using S = std::string;
  using V = std::vector<std::string>;
  static constexpr std::string_view display = "Lesson";
  // Importance is bound to `importance_value`, not to the lesson's own number, so a form must have
  // it filled before it is written. `path`, `extra` and `portable` are not listed and so are lost
  // on a round trip through JSON.
  static constexpr auto fields = std::tuple{
      required<L, S>("content", &Lesson::content),
      defaulted<L, S>("title", &Lesson::title),
      defaulted<L, S>("memory_type", &Lesson::memory_type, &lesson_json_defaults::learning),
      defaulted<L, std::optional<double>>("importance", &L::importance_value, &lesson_json_defaults::half),
      defaulted<L, S>("confidence", &Lesson::confidence, &lesson_json_defaults::medium),
      defaulted<L, V>("tags", &Lesson::tags),
      defaulted<L, S>("source", &Lesson::source),
      defaulted<L, S>("role", &Lesson::role),
      defaulted<L, S>("project", &Lesson::project),
      defaulted<L, S>("scope", &Lesson::scope, &lesson_json_defaults::scoped),
      defaulted<L, S>("created", &Lesson::created),
      defaulted<L, V>("related", &Lesson::related),
      defaulted<L, V>("evidence", &Lesson::evidence),
      defaulted<L, std::optional<wendro::record::UserRuleProvenance>>("user_rule", &Lesson::user_rule),
      defaulted<L, V>("supersedes", &Lesson::supersedes),
      defaulted<L, V>("artifacts", &Lesson::artifacts),
      defaulted<L, Outcome>("outcome", &Lesson::outcome),
      defaulted<L, S>("last_used", &Lesson::last_used),
      defaulted<L, std::uint64_t>("use_count", &Lesson::use_count),
  };
};

}  // namespace wendro::codec

WENDRO_RECORD_CODEC_DEFINE(wendro::memory::LessonJsonForm)

namespace wendro::memory {

Lesson lesson_of(LessonJsonForm form) {
  // The cast moves only the `Lesson` part out of the form. `importance_value` lies outside that
  // part and is still intact for the next line.
  Lesson lesson = static_cast<Lesson&&>(form);
  lesson.importance = form.importance_value.value_or(0.5);
  return lesson;
}

// Aggregate initialisation: the lesson fills the base, then its importance fills the optional.
LessonJsonForm wire_form(const Lesson& lesson) { return LessonJsonForm{lesson, lesson.importance}; }

std::string_view outcome_name(Outcome outcome) { return codec::enum_name(outcome); }

Lesson default_lesson() { return Lesson{}; }

Lesson clone_lesson(const Lesson& lesson) { return lesson; }

std::string serialize_lesson(const Lesson& lesson) {
  LessonJsonForm form{lesson, lesson.importance};
  std::string out;
  (void)codec::write_json(out, form);  // only paths can fail to write, and a lesson holds none
  return out;
}

// The first reason that applies is reported, and the empty test must come first because `front()`
// needs a character.
Status check_plain_component(std::string_view name, std::string_view what) {
  std::string_view reason;
  if (name.empty()) {
    reason = "it is empty";
  } else if (name == "." || name == "..") {
    // The explicit length 3 keeps the NUL in the set; without it the literal would end there and
    // NUL would go unnoticed.
    reason = "`.` and `..` are not folder names";
  } else if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    reason = "it holds `/`, `\\` or NUL";
  } else if (name.front() == '.') {
    reason = "it starts with `.`";
  } else if (name == "_") {
    reason = "`_` is kept for the global folders";
  } else {
    return {};
  }
  return fail(fmt::format("{} `{}` cannot name a folder: {}", what, name, reason));
}

Result<Lesson> deserialize_lesson(std::string_view json_text) {
  auto form = codec::read_json<LessonJsonForm>(json_text);
  if (!form) return fail(form.error());
  Lesson lesson = static_cast<Lesson&&>(*form);
  lesson.importance = form->importance_value.value_or(0.5);
  // An empty project is allowed and means that there is no name to check.
  if (!lesson.project.empty()) {
    if (auto ok = check_plain_component(lesson.project, "project key"); !ok) return fail(ok.error());
  }
  // Only the part of a role before its first colon is checked: `coder:fast` is judged by `coder`.
  // Without a colon the whole role is checked.
  if (auto cut = lesson.role.find(':'); cut != 0 && !lesson.role.empty()) {
    std::string_view plain = std::string_view(lesson.role).substr(0, cut);
    if (auto ok = check_plain_component(plain, "role"); !ok) return fail(ok.error());
  }
  return lesson;
}

}  // namespace wendro::memory
