#include "wendro/supervisor/rule_checks/trigger.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <variant>

#include "wendro/accounting/accounting.hpp"
#include "wendro/accounting/detached_job.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/memory/lesson.hpp"
#include "wendro/session/context.hpp"
#include "wendro/session/live_table.hpp"
#include "wendro/session/request_queries.hpp"
#include "wendro/supervisor/rule_checks/generate.hpp"
#include "wendro/supervisor/rule_checks/rule_check.hpp"

namespace wendro::supervisor::rule_checks {

namespace {

struct GenerationInProgress {};
using GenerationEntry = std::variant<GenerationInProgress, std::chrono::steady_clock::time_point>;

// The process-wide rule-check set, keyed by rule digest.
struct RuleCheckSet {
  std::mutex mutex;
  std::map<std::string, GenerationEntry> entries;
};

RuleCheckSet& rule_check_set() {
  static RuleCheckSet set;
  return set;
}

// Starts the generation job for one rule on a thread of its own, counted
// among the session's background jobs until it ends. Its model calls are
// booked to the session as detached background work; they watch the job's
// own cancel signal, so neither the hook request nor the end of serving
// cuts them short (the exit waits for the job).
void run_rule_check_generator(const config::LoadedConfig& config, const std::string& rule,
                              session::LiveSession& session) {
  accounting::start_detached_job(session.id, "the writing of a rule check", session.pending, [rule, config](std::stop_token) {
    try {
      generate_rule_check(rule, config, *chat::chat_services());
    } catch (const std::exception& e) {
      // An unexpected failure ends this job only; the rule is tried again later.
      retry_rule_check_after(rule, std::chrono::steady_clock::now() + kRuleCheckRetryDelay);
      log::failure("Rule check for \"" + utf8::replace_controls(rule) + "\" was not compiled: " + e.what());
    }
  });
}

}  // namespace

std::vector<std::string> collect_all_user_rules(const session::LiveSession& session) {
  std::vector<std::string> rules = session::collect_session_user_rules(session);
  for (const record::StoredUserRule& stored : session.data.turn.stored_user_rules) {
    if (std::find(rules.begin(), rules.end(), stored.rule.content) == rules.end()) rules.push_back(stored.rule.content);
  }
  return rules;
}

std::optional<record::StoredUserRule> stored_rule_of_lesson(const memory::Lesson& lesson) {
  if (!lesson.user_rule) return std::nullopt;
  return record::StoredUserRule{*lesson.user_rule, lesson.created};
}

void retry_rule_check_after(const std::string& rule, std::chrono::steady_clock::time_point at) {
  RuleCheckSet& set = rule_check_set();
  std::lock_guard lock(set.mutex);
  set.entries.insert_or_assign(rule_text_digest(rule), at);
}

void start_rule_check_generation(session::LiveSession& session, const config::LoadedConfig& config,
                                 std::vector<std::string> rules) {
  RuleCheckSet& set = rule_check_set();
  for (const std::string& rule : rules) {
    {
      std::lock_guard lock(set.mutex);
      const std::string digest = rule_text_digest(rule);
      if (auto found = set.entries.find(digest); found != set.entries.end()) {
        if (std::holds_alternative<GenerationInProgress>(found->second)) continue;
        if (std::chrono::steady_clock::now() < std::get<std::chrono::steady_clock::time_point>(found->second)) continue;
      }
      set.entries.insert_or_assign(digest, GenerationInProgress{});
    }
    if (load_rule_check(rule)) continue;
    run_rule_check_generator(config, rule, session);
  }
}

}  // namespace wendro::supervisor::rule_checks
