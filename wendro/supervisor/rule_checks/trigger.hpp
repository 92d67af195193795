#pragma once
// The user rules a session works with, and the start of the background job
// that writes a program check for each rule that has none yet: at most one
// job per rule in the whole process.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "wendro/config/config_file.hpp"
#include "wendro/record/user_rules.hpp"

namespace wendro::memory {
struct Lesson;
}
namespace wendro::session {
struct LiveSession;
}

namespace wendro::supervisor::rule_checks {

// The session's rule texts, distinct, in order of first appearance: the
// session's own user rules, then the turn's stored rules not yet listed.
std::vector<std::string> collect_all_user_rules(const session::LiveSession& session);

// The stored-rule form of a lesson that states a user rule, or none.
std::optional<record::StoredUserRule> stored_rule_of_lesson(const memory::Lesson& lesson);

// Marks a rule's generation as failed: it may start again after `at`.
void retry_rule_check_after(const std::string& rule, std::chrono::steady_clock::time_point at);

// For each rule without a stored check and without a job in this process,
// starts the generation job in the background; never waits for one.
void start_rule_check_generation(session::LiveSession& session, const config::LoadedConfig& config,
                                 std::vector<std::string> rules);

}  // namespace wendro::supervisor::rule_checks
