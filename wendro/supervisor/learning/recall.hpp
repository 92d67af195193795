#pragma once
// Lesson recall for one user request: the user rules in force and the
// lessons, orientation notes and experiences of the global, team and project
// stores that bear on the request, searched (with keywords the main model
// draws from the request on the first recall of a turn), optionally checked
// by the decision model, and fitted into the active memory pack within its
// token budgets.
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/chat/completion.hpp"
#include "wendro/config/config_file.hpp"
#include "wendro/core/result.hpp"
#include "wendro/memory/lesson.hpp"
#include "wendro/record/session_records.hpp"
#include "wendro/record/turn_state.hpp"
#include "wendro/record/user_rules.hpp"

namespace wendro::supervisor::learning {

// The session's memory label table: `ids` recall key → label, `in_history`
// label → entry text last shown.
using MemoryLabelTable = record::ShownLessons;

struct RecallInput {
  std::string request;  // the last user request
  std::string role;
  std::string project;
  bool first_call = false;  // the first recall of the user turn
  std::optional<record::TeamSession> team;
  std::optional<std::stop_token> cancel;
  // The model services of the keyword rewrite; the process's when null.
  const chat::ChatServices* services = nullptr;
};

// A lesson that may go into the pack; `wide` for the global and team-wide stores.
struct RecallCandidate {
  memory::Lesson lesson;
  bool wide = false;
};

// One entry of the pack as the caller records it.
struct ShownEntry {
  std::string label;
  std::string content;
  std::string text;  // the entry as rendered
  std::string ref;   // the lesson's store reference
  std::string path;  // the file it was loaded from; empty when none
  std::optional<record::UserRuleProvenance> user_rule;
  bool portable = false;
  bool wide = false;
  bool is_new = false;  // not already shown under its label with this text
};

struct RecallOutcome {
  std::string pack_text;      // every entry kept
  std::string new_pack_text;  // the entries new or changed for the session
  std::vector<ShownEntry> entries;
  std::vector<record::StoredUserRule> user_rules;  // the user rules in force
};

// One recall. None when loading or a search failed (the caller then injects
// nothing); an empty outcome when learning is off. Adds key → label pairs to
// `labels.ids` for the entries it admits.
std::optional<RecallOutcome> recall_lessons(const RecallInput& input, MemoryLabelTable& labels,
                                            const config::LoadedConfig& config);

// ---- steps

// The answer's lines, each trimmed and lower-cased, blank ones left out.
std::vector<std::string> keyword_lines(std::string_view text);
// The keyword list of a rewrite answer, or why the answer is refused.
Result<std::vector<std::string>> read_recall_keywords(std::string_view answer);
// The system text of the rewrite request.
std::string recall_rewrite_system_text();
// Asks the main model for 3 to 5 search keywords for the request.
Result<std::vector<std::string>> rewrite_recall_keywords(const std::string& request, const config::LoadedConfig& config,
                                                         const std::optional<std::stop_token>& cancel,
                                                         const chat::ChatServices* services = nullptr);

// Keeps the candidates the decision model does not judge irrelevant (fails open).
std::vector<RecallCandidate> check_recall_relevance(std::vector<RecallCandidate> candidates,
                                                    const std::string& request, const MemoryLabelTable& labels,
                                                    const config::LoadedConfig& config);

// Labels, renders and admits candidates within the budgets (512 tokens for
// wide entries, 2000 for the whole pack).
RecallOutcome fill_memory_pack(const std::vector<RecallCandidate>& candidates, MemoryLabelTable& labels,
                               std::vector<record::StoredUserRule> user_rules);

}  // namespace wendro::supervisor::learning
