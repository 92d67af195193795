/*
 * Maps the JSON of a team server's answers onto plain structs and uses those maps in the calls
 * that fetch them. Each Record specialization is a table that pairs a JSON key with a struct
 * member, marked required or optional. The tables nest: reading a RuleList goes on through
 * RuleView to PublishedView. The deserialize functions run a table over a body already in hand,
 * while get_people_list and send_for_issued_key also make the request and pass its error on
 * unchanged. A member renamed in a struct has to be renamed in its table too.
 */
#include "wendro/team/command_records.hpp"

namespace wendro::codec {

using wendro::team::PersonRef;
using wendro::team::LessonView;
using wendro::team::LessonList;
using wendro::team::PublishedView;
using wendro::team::RuleView;
using wendro::team::RuleList;
using wendro::team::KeyView;
using wendro::team::PersonView;
using wendro::team::PeopleList;
using wendro::team::IssuedKey;
using wendro::team::NewPerson;

// IssuedKey nests this record under its `person` key, so a key answer reads only when that object
// carries both `id` and `name`.
template <>
struct Record<PersonRef> {
  static constexpr std::string_view display = "PersonRef";
  static constexpr auto fields = std::tuple{required("id", &PersonRef::id), required("name", &PersonRef::name)};
};

template <>
struct Record<LessonView> {
  using R = LessonView;
  static constexpr std::string_view display = "LessonView";
  // `quote`, `project` and `author` may be missing; a lesson without one of the other keys, such
  // as `use_count`, is refused.
  static constexpr auto fields = std::tuple{
      required("id", &R::id),
      required("scope", &R::scope),
      required("kind", &R::kind),
      required("title", &R::title),
      required("content", &R::content),
      optional("quote", &R::quote),
      optional("project", &R::project),
      required("role", &R::role),
      optional("author", &R::author),
      required("importance", &R::importance),
      required("use_count", &R::use_count),
      required("created", &R::created),
      required("last_used", &R::last_used),
      required("outcome", &R::outcome),
      required("flags", &R::flags),
      required("can_delete", &R::can_delete),
  };
};

template <>
struct Record<LessonList> {
  static constexpr std::string_view display = "LessonList";
  static constexpr auto fields = std::tuple{required("lessons", &LessonList::lessons)};
};

// Nested in RuleView under `published`. That key is optional, but once the object is there it
// needs both of its keys: the `false` default of claude_link in the struct does not stand in for a
// missing flag.
template <>
struct Record<PublishedView> {
  static constexpr std::string_view display = "PublishedView";
  static constexpr auto fields =
      std::tuple{required("folder", &PublishedView::folder), required("claude_link", &PublishedView::claude_link)};
};

template <>
struct Record<RuleView> {
  using R = RuleView;
  static constexpr std::string_view display = "RuleView";
  // The keys marked optional are the std::optional members of RuleView, and the two have to stay
  // in step. The counters are required although the struct starts them at 0, so an answer without
  // `trial_uses` is an error, not a rule with 0 uses.
  static constexpr auto fields = std::tuple{
      required("id", &R::id),
      required("name", &R::name),
      required("description", &R::description),
      optional("text", &R::text),
      optional("published", &R::published),
      required("kind", &R::kind),
      required("state", &R::state),
      optional("project", &R::project),
      optional("domain", &R::domain),
      optional("team", &R::team),
      required("shadow_matches", &R::shadow_matches),
      required("trial_uses", &R::trial_uses),
      required("successes", &R::successes),
      required("failures", &R::failures),
      required("control_successes", &R::control_successes),
      required("control_failures", &R::control_failures),
      optional("reason", &R::reason),
      required("history", &R::history),
      required("created", &R::created),
      required("updated", &R::updated),
      optional("promoted", &R::promoted),
      optional("retired", &R::retired),
      required("can_retire", &R::can_retire),
  };
};

template <>
struct Record<RuleList> {
  static constexpr std::string_view display = "RuleList";
  // An empty `rules` array reads as a list of no rules, while a body without the key is an error,
  // so a caller can tell the two apart.
  static constexpr auto fields = std::tuple{required("rules", &RuleList::rules)};
};

template <>
struct Record<KeyView> {
  static constexpr std::string_view display = "KeyView";
  static constexpr auto fields = std::tuple{
      required("id", &KeyView::id),
      required("created", &KeyView::created),
      optional("last_used", &KeyView::last_used),
      optional("revoked", &KeyView::revoked),
  };
};

template <>
struct Record<PersonView> {
  static constexpr std::string_view display = "PersonView";
  static constexpr auto fields = std::tuple{
      required("id", &PersonView::id),
      required("name", &PersonView::name),
      required("created", &PersonView::created),
      required("keys", &PersonView::keys),
  };
};

template <>
struct Record<PeopleList> {
  static constexpr std::string_view display = "PeopleList";
  static constexpr auto fields = std::tuple{required("people", &PeopleList::people)};
};

template <>
struct Record<IssuedKey> {
  static constexpr std::string_view display = "IssuedKey";
  static constexpr auto fields = std::tuple{
      required("person", &IssuedKey::person),
      required("key_id", &IssuedKey::key_id),
      required("key", &IssuedKey::key),
  };
};

template <>
struct Record<NewPerson> {
  static constexpr std::string_view display = "NewPerson";
  static constexpr auto fields = std::tuple{required("name", &NewPerson::name)};
};

}  // namespace wendro::codec

// These lines stand after the tables because an explicit specialization must be declared before a
// use that would instantiate it. They are outside the namespaces, so each type is spelled in full.
WENDRO_RECORD_CODEC_DEFINE(wendro::team::PersonRef)
WENDRO_RECORD_CODEC_DEFINE(wendro::team::LessonView)
WENDRO_RECORD_CODEC_DEFINE(wendro::team::LessonList)
WENDRO_RECORD_CODEC_DEFINE(wendro::team::PublishedView)
WENDRO_RECORD_CODEC_DEFINE(wendro::team::RuleView)
WENDRO_RECORD_CODEC_DEFINE(wendro::team::RuleList)
WENDRO_RECORD_CODEC_DEFINE(wendro::team::KeyView)
WENDRO_RECORD_CODEC_DEFINE(wendro::team::PersonView)
WENDRO_RECORD_CODEC_DEFINE(wendro::team::PeopleList)
WENDRO_RECORD_CODEC_DEFINE(wendro::team::IssuedKey)
WENDRO_RECORD_CODEC_DEFINE(wendro::team::NewPerson)

namespace wendro::team {

Result<LessonList> deserialize_lesson_list(std::string_view body) { return codec::read_json<LessonList>(body); }
Result<RuleList> deserialize_rule_list(std::string_view body) { return codec::read_json<RuleList>(body); }
Result<PeopleList> deserialize_people_list(std::string_view body) { return codec::read_json<PeopleList>(body); }

TeamResult<std::vector<PersonView>> get_people_list(const TeamClient& client, const Segments& segments) {
  auto list = team_get<PeopleList>(client, segments);
  if (!list) return tl::unexpected(std::move(list.error()));
  // The explicit move matters: `people` is a member of the local result, so a plain return would
  // copy the vector.
  return std::move(list->people);
}

TeamResult<IssuedKey> send_for_issued_key(const TeamClient& client, const Segments& segments,
                                          std::optional<std::string> json_body) {
  // The choice hangs on whether the optional holds a value, not on its text: an optional holding
  // "" still goes out through team_post_body, and only std::nullopt sends the empty body.
  auto body = json_body ? team_post_body(client, segments, std::move(*json_body))
                        : team_post_empty_body(client, segments);
  // Two stages can fail here: the call itself, whose error is returned at this point, and the
  // reading of its body, whose error comes from read_answer.
  if (!body) return tl::unexpected(std::move(body.error()));
  return read_answer<IssuedKey>(*body);
}

}  // namespace wendro::team
