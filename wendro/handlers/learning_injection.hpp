#pragma once
// Learning injection at request.before: whether to recall at this request,
// the recall's inputs, and what is kept of its result: the turn's rules and
// references, the memory pack, the counters, a notice, the answer's note,
// the injection's activity record and the report to the session's team.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/handlers/handlers.hpp"
#include "wendro/record/user_rules.hpp"
#include "wendro/supervisor/learning/evolution/record.hpp"

namespace wendro::handlers {

// One item of a recall result.
struct RecalledItem {
  std::string first_ref;   // the label the item is shown under ("M3")
  std::string second_ref;  // the lesson's content
  std::string text;        // the entry text shown under the label
  std::string lesson_id;   // the lesson's store reference
  std::string file_path;
  std::optional<record::UserRuleProvenance> user_rule;
  bool user_wide = false;
  bool given_now = false;
};

struct RecallResult {
  std::string pack;  // the active memory pack
  std::string note;  // what to give the agent now
  std::vector<record::StoredUserRule> stored_rules;
  std::vector<RecalledItem> items;
};

// What recall is asked with.
struct RecallRequest {
  std::string text;
  std::string role;
  std::string project;
  std::optional<record::TeamSession> team;
  bool first_call = false;
};

// Removes the two self-report sentences wherever they stand.
std::string strip_self_report_sentences(std::string_view text);

// Takes a recall result into the session and the answer (the steps after a
// recall that returned one).
void take_in_recall_result(session::LiveSession& session, RecallResult result, hooks::HookAnswer& answer);

// The generated rules in force for the session, for its injection record:
// with evolution on, the records in scope for its project, role and team
// that apply in it. None when evolution is off or the registry cannot be
// read (then a debug line says why).
std::vector<evolution::EvolutionRecord> rules_in_force(const session::LiveSession& session,
                                                       const config::LoadedConfig& config);

// The step itself: recalls for the request when learning is on, the agent
// accepts a note at request.before, and this is the first recall of the
// session or a new one is pending.
void inject_learning_at_request(const HandlerContext& context, hooks::HookAnswer& answer);

}  // namespace wendro::handlers
