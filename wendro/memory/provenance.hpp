#pragma once
// The grounding of a lesson that states a user's rule: the check every lesson
// file passes on write and read, and the per-project view of a global rule.
#include <optional>
#include <string_view>

#include "wendro/core/result.hpp"
#include "wendro/memory/lesson.hpp"

namespace wendro::memory {

Status check_user_rule_provenance(const Lesson& lesson);

// Whether the lesson's rule applies to `project` without a change.
bool user_rule_stated_in_project(const Lesson& lesson, std::string_view project);

// Whether a global rule may be shown in a project where it was never stated.
bool is_portable_global_rule(const Lesson& lesson);

// Marks a grounded global rule as portable (its summary is its content).
void record_portable_summary(Lesson& lesson);

// The view of a lesson for `project`, or none when it is not shown there. The
// lesson must have passed check_user_rule_provenance.
std::optional<Lesson> validate_user_rule_statement(const Lesson& lesson, std::string_view project);

}  // namespace wendro::memory
