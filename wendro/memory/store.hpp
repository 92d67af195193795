#pragma once
// The lesson store's folders and names, the loading of lesson folders with
// supersedes, and storing and deleting one lesson.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wendro/core/result.hpp"
#include "wendro/memory/lesson.hpp"

namespace wendro::memory {

namespace fs = std::filesystem;

using SupersededSet = std::set<std::string, std::less<>>;

// The role before its first colon.
std::string plain_role_name(std::string_view role);
// The lesson's id: the time part of `created` and, when not empty, a hyphen
// and the slug of its content.
std::string lesson_file_stem(const Lesson& lesson);
// "_/<stem>" for a global lesson, "<project>/<plain role>/<stem>" otherwise.
std::string lesson_ref(const Lesson& lesson);

// `<data>/learning`, not created.
Result<fs::path> learning_root();
// `<data>/learning/_`, created when missing.
Result<fs::path> global_lesson_dir();
// `<data>/learning/<project>/<plain role>`, created when missing. The project
// key and the plain role must each be one plain folder name.
Result<fs::path> project_lesson_dir(std::string_view project, std::string_view role);
// The lessons' folder: the global one for scope "global", else the project's.
Result<fs::path> lesson_folder_of(const Lesson& lesson);
// The team lesson folders the memory tool searches: none yet.
std::vector<fs::path> team_lesson_folders();

// Sorts into the lesson order: importance highest first, then `created`
// greatest first, then path.
void sort_lessons(std::vector<Lesson>& lessons);

// The folder's lessons, without those superseded inside it, in lesson order.
// A missing folder is empty.
Result<std::vector<Lesson>> load_lesson_folder(const fs::path& folder);
// The same lessons shared with the process's cache of parsed files, uncopied.
using SharedLessons = std::vector<std::shared_ptr<const Lesson>>;
Result<SharedLessons> load_shared_lesson_folder(const fs::path& folder);
SupersededSet superseded_ids(const std::vector<Lesson>& lessons);

struct GlobalLessons {
  std::vector<Lesson> lessons;  // not superseded
  SupersededSet superseded;     // of the global and the archived global lessons
};
Result<GlobalLessons> superseded_lesson_ids();

Result<std::vector<Lesson>> load_lessons_except_superseded(const fs::path& folder, const SupersededSet& superseded);
Result<std::vector<Lesson>> load_project_lessons(std::string_view role, std::string_view project);
Result<std::vector<Lesson>> poll_list_project_lessons(std::string_view role, std::string_view project);
Result<std::vector<Lesson>> load_all_lessons();

// Writes the lesson into its folder as `<stem>.md`, replacing a file of that stem.
Status store_lesson(const Lesson& lesson);
// Removes the file whose stem is `id`: the project's folder first, then the global one.
Status delete_lesson_file(std::string_view id, std::string_view role, std::string_view project);

// A lesson looked up by its ref for display.
struct LessonLookup {
  std::string ref;
  bool found = false;
  std::string title;
  bool global = false;
};
// The per-request cache of folders read: folder path text to its lessons.
using LessonFolderCache = std::map<std::string, std::vector<Lesson>>;
// Finds a lesson by its ref under `<data>/learning`. A ref that is not made of
// plain folder names is not found.
Result<LessonLookup> find_lesson_by_ref(LessonFolderCache& cache, std::string_view ref);

}  // namespace wendro::memory
