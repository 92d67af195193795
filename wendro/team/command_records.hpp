#pragma once
// The answers the `team` command reads from a team server: the lesson list,
// the rule list, the people list and an issued key. Every reader is strict:
// a required key must be there and not null, no known key may come twice,
// unknown keys are skipped with their values, and nothing but white space may
// follow the answer. A failed read gives no record, only the reader's message
// with its line and column.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/codec/codec.hpp"
#include "wendro/core/result.hpp"
#include "wendro/supervisor/learning/evolution/record.hpp"
#include "wendro/team/answers.hpp"
#include "wendro/team/client.hpp"
#include "wendro/team/wire.hpp"

namespace wendro::team {

struct PublishedView {
  std::string folder;
  bool claude_link = false;
};

struct RuleView {
  std::string id;
  std::string name;
  std::string description;
  std::optional<std::string> text;
  std::optional<PublishedView> published;
  std::string kind;
  std::string state;
  std::optional<std::string> project;
  std::optional<std::string> domain;
  std::optional<std::string> team;
  std::uint32_t shadow_matches = 0;
  std::uint32_t trial_uses = 0;
  std::uint32_t successes = 0;
  std::uint32_t failures = 0;
  std::uint32_t control_successes = 0;
  std::uint32_t control_failures = 0;
  std::optional<std::string> reason;
  std::vector<evolution::HistoryEvent> history;
  std::string created;
  std::string updated;
  std::optional<std::string> promoted;
  std::optional<std::string> retired;
  bool can_retire = false;
};

struct RuleList {
  std::vector<RuleView> rules;
};

struct PeopleList {
  std::vector<PersonView> people;
};

struct IssuedKey {
  PersonRef person;
  std::string key_id;
  std::string key;
};

// The body of POST /v1/people.
struct NewPerson {
  std::string name;
};

// Whole answer bodies; the error is the reader's message with its position.
Result<LessonList> deserialize_lesson_list(std::string_view body);
Result<RuleList> deserialize_rule_list(std::string_view body);
Result<PeopleList> deserialize_people_list(std::string_view body);

// GET of the people list; its people, or the call's error.
TeamResult<std::vector<PersonView>> get_people_list(const TeamClient& client, const Segments& segments);
// POST (with a JSON body, or none) whose answer is an issued key.
TeamResult<IssuedKey> send_for_issued_key(const TeamClient& client, const Segments& segments,
                                          std::optional<std::string> json_body);

}  // namespace wendro::team

WENDRO_RECORD_CODEC(wendro::team::PublishedView);
WENDRO_RECORD_CODEC(wendro::team::RuleView);
WENDRO_RECORD_CODEC(wendro::team::RuleList);
WENDRO_RECORD_CODEC(wendro::team::PeopleList);
WENDRO_RECORD_CODEC(wendro::team::IssuedKey);
WENDRO_RECORD_CODEC(wendro::team::NewPerson);
