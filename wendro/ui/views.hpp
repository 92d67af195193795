#pragma once
// The view records of the record pages, shared with the team server so that
// one web application reads both, and their compact JSON writers (keys in
// the records' declared order; a cost that is not finite is null). The
// lesson and person records are the team API's own, which the `team`
// command reads back.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "wendro/activity/overview.hpp"
#include "wendro/codec/codec.hpp"
#include "wendro/team/answers.hpp"

namespace wendro::ui {

using team::PersonRef;

struct Me {
  std::string mode;  // "team" or "local"
  std::optional<PersonRef> person;
  bool admin = false;
  std::optional<std::uint32_t> people;
  std::string version;
};

struct LessonRef {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> scope;  // "local", "global", "team_project", "team"
};

using team::KeyView;
using team::LessonList;
using team::LessonView;
using team::PersonView;

using CheckCounts = activity::CheckCounts;

struct SessionSummary {
  std::string session;
  std::optional<std::string> project;
  std::optional<PersonRef> person;
  std::optional<std::string> client;
  std::optional<std::string> model;
  std::string first;
  std::string last;
  std::uint64_t turns = 0;
  CheckCounts checks;
  std::uint64_t sent_back = 0, fixed = 0, calls_stopped = 0, lessons_given = 0, rules_applied = 0,
                lessons_missed = 0;
  double cost = 0;
  std::uint64_t errors = 0;
};

struct SessionList {
  std::vector<SessionSummary> sessions;
};

enum class CheckVerdict { pass, gaps, unsettled, indeterminate };

struct RuleRef {
  std::string id;
  std::optional<std::string> name;
};

namespace timeline {
struct Event {
  std::string at, event;
  std::uint64_t ms = 0;
  std::vector<std::string> effects;
  std::optional<std::string> error;
  std::vector<std::string> tools;
};
struct Call {
  std::string at, purpose;
  std::optional<std::string> model;
  std::uint64_t tokens_in = 0, tokens_out = 0;
  double cost = 0;
  std::uint64_t ms = 0;
  bool failed = false, waited = false;
  std::vector<std::string> tools;
};
struct Check {
  std::string at;
  CheckVerdict verdict = CheckVerdict::pass;
  std::vector<std::string> findings;
};
struct Result {
  std::string at, mechanic, outcome;
  std::uint64_t count = 0;
};
struct Given {
  std::string at;
  std::vector<LessonRef> lessons;
  std::vector<RuleRef> rules;
};
struct Stored {
  std::string at;
  std::vector<LessonRef> lessons;
};
struct Stopped {
  std::string at, rule;
  std::optional<std::string> name, tool, reason;
};
struct Missed {
  std::string at;
  LessonRef lesson;
};
}  // namespace timeline

using TimelineEntry = std::variant<timeline::Event, timeline::Call, timeline::Check, timeline::Result,
                                   timeline::Given, timeline::Stored, timeline::Stopped, timeline::Missed>;

struct SessionDetail {
  SessionSummary summary;
  std::vector<TimelineEntry> timeline;
};

struct MissedItem {
  std::string at;
  std::string session;
  LessonRef lesson;
  std::optional<PersonRef> person;
};

struct MissedList {
  std::vector<MissedItem> missed;
};

std::string to_json(const Me& me);
std::string to_json(const LessonList& list);
std::string to_json(const SessionList& list);
std::string to_json(const SessionDetail& detail);
std::string to_json(const MissedList& list);
std::string to_json(const activity::Overview& overview);

}  // namespace wendro::ui

template <>
struct wendro::codec::Enum<wendro::ui::CheckVerdict> {
  static constexpr std::array<std::string_view, 4> names = {"pass", "gaps", "unsettled", "indeterminate"};
};
