#pragma once
// The lesson record: one lesson, user rule, orientation note, experience or
// agent note, with its defaults and its JSON form.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/codec/codec.hpp"
#include "wendro/core/result.hpp"
#include "wendro/record/user_rules.hpp"

namespace wendro::memory {

using record::UserRuleProvenance;

// How the task behind a lesson ended.
enum class Outcome : std::uint8_t { unknown, verified, failed };

std::string_view outcome_name(Outcome outcome);

struct Lesson {
  std::string content;
  std::string title;
  std::string memory_type = "learning";
  double importance = 0.5;
  std::string confidence = "medium";
  std::vector<std::string> tags;
  std::string source;
  std::string role;
  std::string project;
  std::string scope = "scoped";
  std::string created;
  std::vector<std::string> related;
  std::vector<std::string> evidence;
  std::optional<UserRuleProvenance> user_rule;
  std::vector<std::string> supersedes;
  std::vector<std::string> artifacts;
  Outcome outcome = Outcome::unknown;
  std::string last_used;
  std::uint64_t use_count = 0;
  // Never in the JSON form: the file it was read from, the front-matter keys
  // this program does not know (kept for rewrites), and the mark of a
  // preference view built for another project.
  std::string path;
  std::map<std::string, std::string> extra;
  bool portable = false;

  bool operator==(const Lesson&) const = default;
};

Lesson default_lesson();
Lesson clone_lesson(const Lesson& lesson);

// The compact JSON object of the nineteen stored fields, in declaration order.
std::string serialize_lesson(const Lesson& lesson);

// Reads the JSON form: `content` required, every other key defaulted, unknown
// keys ignored, `importance: null` read as 0.5. A project or role that could
// not name a folder is refused.
Result<Lesson> deserialize_lesson(std::string_view json_text);

// The JSON wire form of a lesson, for readers that take a lesson out of a
// larger answer: `importance` is read as an optional number (null gives 0.5).
struct LessonJsonForm : Lesson {
  std::optional<double> importance_value;
};
// The lesson a wire form holds.
Lesson lesson_of(LessonJsonForm form);
// The wire form of a lesson, for writing it inside a larger record.
LessonJsonForm wire_form(const Lesson& lesson);

// Nothing when `name` can stand as one folder name below the store's roots;
// else the reason. `what` names the value in the message ("project key").
Status check_plain_component(std::string_view name, std::string_view what);

}  // namespace wendro::memory

WENDRO_RECORD_CODEC(wendro::memory::LessonJsonForm);
