#pragma once
// The parts of the tool-before handler: the own-folder guard, the guard
// verdicts and the rule-check verdicts that the verdict merge turns into
// denials.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "wendro/core/result.hpp"
#include "wendro/hooks/event.hpp"
#include "wendro/record/user_rules.hpp"
#include "wendro/session/live_table.hpp"

namespace wendro::handlers {

// The one reason every call the own-folder guard blocks is denied with.
inline constexpr std::string_view kOwnFolderDenial =
    "[wendro] Wendro's own folder is off limits to agents: its rules, lessons, records and settings may not be "
    "changed or read. The reads allowed there are this session's saved tool outputs and the lesson files your "
    "memory pack cites.";

// Eight characters naming the session in the plugin's saved-output folders:
// the first 40 bits of SHA-256 of the lower-cased id, in a 32-letter
// alphabet. None for an empty id.
std::optional<std::string> session_spill_code(std::string_view session_id);

// What the guard compares calls with, set up once per event.
struct OwnFolder {
  std::vector<std::string> roots;  // normalised: the data folder, the configuration file outside it, their
                                   // places in the layers of an overlay that shows them
  std::string data;                // the normalised data folder
  std::optional<std::string> home;
  std::optional<std::string> spill_code;
  std::vector<std::string> cited_lessons;  // normalised lesson files the memory pack names
};

// Fails only when the data folder cannot be determined or created.
Result<OwnFolder> set_up_own_folder(const session::LiveSession& session);

// Arguments given as a JSON text that holds an object, as some agents send
// them: that object, read by the rules the message was read by (a lone
// surrogate escape as U+FFFD; what nests deeper than a message is read left
// out, each in its place as "[... N bytes left out ...]", and noted in
// `left_out` by the argument it stood in). None for any other arguments.
std::optional<nlohmann::json> arguments_text_object(const nlohmann::json& arguments,
                                                    std::vector<codec::DeepValue>* left_out = nullptr);

// The arguments of a call as the checks read them: a JSON text that holds
// an object counts as that object.
const nlohmann::json& call_arguments_object(const hooks::ToolCall& call, nlohmann::json& parsed);

// Whether the guard blocks the call.
bool own_folder_blocks(const OwnFolder& folder, const hooks::ToolCall& call);

// The segments of a shell command, split at the operators, redirections,
// grouping and substitution characters outside quotes.
std::vector<std::string> split_command_segments(std::string_view command);

// The first word of a segment that is not an environment assignment.
std::optional<std::string> segment_command_word(std::string_view segment);

// What the checks and the authorizer found for one call, and the denial the
// verdict merge makes of it: a guard's, unless the authorizer overrode that
// guard; else a tripped rule check's, only when the authorizer confirmed a
// veto (with the day the user gave the rule, when known); else the
// authorizer's own veto. None: the call goes on.
struct CallVerdicts {
  std::optional<std::pair<std::string, std::string>> guard;  // its name (empty for a hand-written one), its message
  std::optional<std::pair<std::string, std::string>> rule;   // "rule-check:<digest>", the denial text
  std::optional<std::string> rule_given_on;
  std::optional<std::string> veto;
  std::set<std::string> overridden;
};
struct CallDenial {
  enum class From { guard, rule, authorizer } from = From::guard;
  std::string unit;     // the guard's name, "rule-check:<digest>" or "authorizer"
  std::string message;  // a guard's and a rule's are sent after "[guardrail] "
};
std::optional<CallDenial> merge_call_verdicts(const CallVerdicts& verdicts);

// The user rules that lessons state later than the turn's stored entry of a
// tripped rule, searched with `search` (the rule, then the call's command or
// written paths): the project's lessons for the session's role first, then
// the global ones. A lesson dated like the entry is not later.
Result<std::vector<record::StoredUserRule>> later_rules_from_lessons(const session::LiveSession& session,
                                                                     const record::StoredUserRule& entry,
                                                                     const std::string& search);

// Whether the authorizer's override of a guard or rule (a unit name, its
// "#n" suffix allowed) stands: not when the evolution registry cannot be read
// or names a team's behaviour (one with an origin) by that name; the guards
// written by hand and the local generated behaviours may be overridden.
bool authorizer_may_override(const std::string& name);

// The log line of a call that tripped a rule check, with what the authorizer
// made of it; the call's name, id and the veto's reason come from outside,
// so their control characters are replaced.
std::string tripped_rule_check_line(const hooks::ToolCall& call, const std::optional<std::string>& veto,
                                   bool no_conflict);

}  // namespace wendro::handlers
