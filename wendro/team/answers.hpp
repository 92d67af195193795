#pragma once
// The records of a team server's lesson list and people list: the servers
// write them (the local UI server's lesson list too), and the `team` command
// reads them back (its readers are in command_records.cpp).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wendro/codec/codec.hpp"
#include "wendro/team/wire.hpp"

namespace wendro::team {

struct PersonRef {
  std::string id;
  std::string name;
};

struct LessonView {
  std::string id;
  TeamLessonScope scope = TeamLessonScope::local;
  std::string kind;
  std::string title;
  std::string content;
  std::optional<std::string> quote;
  std::optional<std::string> project;
  std::string role;
  std::optional<PersonRef> author;
  double importance = 0;
  std::uint64_t use_count = 0;
  std::string created;
  std::string last_used;
  std::string outcome;
  std::uint32_t flags = 0;
  bool can_delete = false;
};

struct LessonList {
  std::vector<LessonView> lessons;
};

// One person of the people list, with every key issued to them.
struct KeyView {
  std::string id;
  std::string created;
  std::optional<std::string> last_used;
  std::optional<std::string> revoked;
};

struct PersonView {
  std::string id;
  std::string name;
  std::string created;
  std::vector<KeyView> keys;
};

}  // namespace wendro::team

WENDRO_RECORD_CODEC(wendro::team::PersonRef);
WENDRO_RECORD_CODEC(wendro::team::LessonView);
WENDRO_RECORD_CODEC(wendro::team::LessonList);
WENDRO_RECORD_CODEC(wendro::team::KeyView);
WENDRO_RECORD_CODEC(wendro::team::PersonView);
