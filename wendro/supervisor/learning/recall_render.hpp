#pragma once
// The text recall gives the agent: a short display id per lesson, one entry
// per lesson in one of four forms (user rule, lesson, orientation note,
// experience), and the pack with its framing blocks; with the helpers that
// build entries (source path, skill names, the unchanged test) and the team
// folders recall reads. Every text taken from a lesson is escaped, so lesson
// text can never open or close a block.
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/core/result.hpp"
#include "wendro/memory/lesson.hpp"
#include "wendro/record/session_records.hpp"
#include "wendro/record/user_rules.hpp"

namespace wendro::supervisor::learning {

// Recall key (source path or store reference) → display id, and display id →
// entry text last shown: the session's `shown_lessons` maps.
using LabelMap = std::map<std::string, std::string>;

// One lesson chosen for the pack.
struct RecallEntry {
  std::string id;                   // display id, "M<n>"
  memory::Lesson lesson;
  std::vector<std::string> skills;  // generated skills an experience names
  std::string text;                 // the entry as rendered when chosen
  std::optional<std::string> ref;   // the lesson's source path
  bool global = false;              // wide: from the global or the team-wide store
};

// The key's display id: the one the map holds, else "M" and one more than the
// largest number among the map's ids (so an id is never handed out twice,
// even after a key has left the map). Records nothing.
std::string recall_entry_id(const LabelMap& ids, std::string_view key);
// True when `shown` holds exactly `text` under `id`.
bool recall_entry_unchanged(const LabelMap& shown, std::string_view id, std::string_view text);

// The file a lesson lives in (or would): none for a preference; its own path
// when it has one; else `<stem>.md` in the global folder (global or scope
// "global") or in its project's folder for its role. None when the folder
// cannot be formed.
std::optional<std::string> lesson_source_path(const memory::Lesson& lesson, bool global);

// The names of the running event's session's generated skills among
// `record_ids` that are in force now (not shadowed, their record on trial or
// active and approved where it must be), sorted by byte order.
std::vector<std::string> recall_skill_names(const std::vector<std::string>& record_ids);

std::string render_user_rule_entry(std::string_view id, const record::UserRuleProvenance& rule);
// One entry, ending with a line feed.
std::string render_recall_entry(std::string_view id, const memory::Lesson& lesson, bool global,
                                const std::optional<std::string>& source_path, const std::vector<std::string>& skills);
// The whole text for the agent: the user-rules block, then the active memory
// pack; empty for no entries. Entries are rendered afresh from their lesson.
std::string render_recall_pack(const std::vector<RecallEntry>& entries);

// ---- team folders

// One team sync record: when the last sync of a team, project and role
// started, and whether it succeeded.
struct TeamSyncRecord {
  std::chrono::steady_clock::time_point started;
  bool synced = false;
};
using TeamSyncRecords = std::map<std::string, TeamSyncRecord, std::less<>>;

std::string sync_record_key(std::string_view team, std::string_view team_project, std::string_view plain_role);

// The process-wide table of team sync records, locked while the value lives.
class LockedSyncRecords {
 public:
  LockedSyncRecords();
  TeamSyncRecords& operator*() { return *records_; }
  TeamSyncRecords* operator->() { return records_; }

 private:
  std::unique_lock<std::mutex> lock_;
  TeamSyncRecords* records_;
};
LockedSyncRecords lock_sync_records();

// Whether the team's last sync for the session's project and role succeeded;
// false without a record.
bool team_attachment_mode(const record::TeamSession& team, std::string_view role);

struct TeamLessonDirs {
  std::filesystem::path team_wide;  // the team's lessons for every project
  std::filesystem::path team_role;  // the team's lessons for this project and role
};
// None without a team or when the team is not attached; an error when a
// folder cannot be formed.
Result<std::optional<TeamLessonDirs>> recall_team_lesson_dirs(const std::optional<record::TeamSession>& team,
                                                              std::string_view role);

}  // namespace wendro::supervisor::learning
