#pragma once
// The team server's lessons (index rows plus record files), its rules, the
// sync answer and the reports the team's installs send.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "wendro/config/config_file.hpp"
#include "wendro/instance/store.hpp"
#include "wendro/memory/lesson.hpp"

namespace wendro::instance {

struct InstanceState {
  config::LoadedConfig config;
  std::filesystem::path data_dir;
  StorePtr store;
};
using StatePtr = std::shared_ptr<const InstanceState>;

enum class Scope { local, global, team_project, team };
std::string_view scope_word(Scope scope);

struct LessonRow {
  std::string id;
  std::optional<std::string> author;
  std::optional<std::string> project;
  std::string role;
  Scope scope = Scope::local;
  std::string kind;
  std::string title;
  std::string file_id;
  std::string created;
  std::optional<std::string> widened_into;
};

// Not empty, no leading '.', none of '/', '\', ':' and NUL.
bool is_plain_name(std::string_view text);
// '/' becomes '~'; ASCII letters, digits, '-', '.', '_' stay; any other character '_'.
std::string safe_folder_name(std::string_view key);

Result<std::optional<LessonRow>> find_lesson_row(InstanceStore& store, const std::string& id);
Step<LessonRow> find_visible_lesson(InstanceStore& store, const Caller& caller, const std::string& id);
Result<std::filesystem::path> lesson_record_path(const std::filesystem::path& data, const LessonRow& row);
Status write_lesson_record(const std::filesystem::path& data, const LessonRow& row, const memory::Lesson& lesson);
Status remove_lesson_record(const std::filesystem::path& data, const LessonRow& row);
Result<std::vector<std::pair<LessonRow, memory::Lesson>>> read_lesson_records(const std::filesystem::path& data,
                                                                               const std::vector<LessonRow>& rows);
memory::Lesson normalize_team_lesson(memory::Lesson lesson, Scope scope, const std::optional<std::string>& project);
Status insert_lesson_row(activity::Connection& conn, const LessonRow& row, const std::string& content_hash);
Result<std::vector<LessonRow>> select_lesson_rows(activity::Connection& conn, const std::string& where,
                                                  const std::vector<std::optional<std::string>>& params);

struct NewLesson {
  std::string project;
  Scope scope = Scope::local;
  memory::Lesson lesson;
};
struct StoredLesson {
  std::string id;
  bool stored = false;
};
Step<StoredLesson> store_posted_lesson(const InstanceState& state, const PersonCaller& person, NewLesson posted);
Step<std::string> list_team_lessons(const InstanceState& state, const Caller& caller,
                                    const std::optional<std::string>& project, const std::string& query);
Step<bool> flag_lesson(const InstanceState& state, const Caller& caller, const std::string& id);
Step<bool> delete_lesson(const InstanceState& state, const Caller& caller, const std::string& id);

Step<std::string> build_sync_answer(const InstanceState& state, const std::string& project, const std::string& role);
Step<std::string> list_team_rules(const InstanceState& state, const Caller& caller);
Step<bool> retire_team_rule(const InstanceState& state, const Caller& caller, const std::string& id);

struct VerdictReport {
  std::string session;
  std::optional<bool> passed;
  std::uint32_t api_calls = 0;
  std::vector<std::string> used, shadowed;
  std::optional<double> grade_outcome;
  std::map<std::string, bool> grade_applies;
  bool has_grade = false;
};
struct InjectionReport {
  std::string session, project;
  std::vector<std::string> lessons, rules, denied, missed;
};
Step<bool> record_verdict_report(const InstanceState& state, const std::string& person_id, const VerdictReport& report);
Step<bool> record_injection_report(const InstanceState& state, const std::string& person_id,
                                   const InjectionReport& report);

// Runs `job` on a counted background thread that nobody waits for. What
// ends it early, an exception or a thread that cannot start, becomes its
// failure; a failure goes to standard error in bright red as `failed` and
// the error ("<what> did not finish: …", "<what> could not start: …").
void start_background_job(std::string failed, std::string what, std::function<Status()> job);

// Background work after a stored lesson; nobody waits for either.
void start_widening(StatePtr state, std::string lesson_id);
void start_rule_synthesis(StatePtr state, std::string role, std::string project_key);

}  // namespace wendro::instance
