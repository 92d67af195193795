/*
 * Lessons live as `.md` files, in one folder for global ones and one per project and role, and are
 * named, loaded, filtered, sorted, stored and deleted here. load_shared_lesson_folder does the
 * reading: it lists and stamps the files, has them parsed, drops what is superseded inside the
 * folder and sorts the rest. The other loaders go through load_lesson_folder, which copies that
 * result, and add supersedes that reach across folders. A lesson is matched by the ref computed
 * from its fields, not by its path. Failures travel back as Result or Status, while a missing
 * folder reads as empty.
 */
#include "wendro/memory/store.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "wendro/config/folders.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/memory/lesson_file.hpp"
#include "wendro/memory/ranking.hpp"

namespace wendro::memory {

namespace {

// A failed existence check also reads as "not there", so the reason then comes from create_dirs.
// New folders get mode 0700, which keeps them to the owner.
Result<fs::path> ensure_folder(fs::path folder) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    if (auto made = files::create_dirs(folder, 0700); !made) return fail(made.error());
  }
  return folder;
}

// A file named just `.md` has no extension for std::filesystem and is no lesson; the loader's
// length test of 4 leaves out the same name.
bool is_lesson_file(const fs::path& path) { return path.extension() == ".md"; }

Status list_error(const fs::path& folder, const std::error_code& ec) {
  return fail(Error(ec.message()).context(fmt::format("read learning directory {}", folder.string())));
}

}  // namespace

// Without a colon, find gives npos and substr keeps the whole role: "builder:fast" and "builder"
// both give "builder", so they share one folder.
std::string plain_role_name(std::string_view role) { return std::string(role.substr(0, role.find(':'))); }

// The stem is both file name and id, and is computed anew from `created` and `content` at each
// use. Changing either field, or the rules here, gives a stored lesson a new ref, and supersedes
// entries holding the old one stop matching.
std::string lesson_file_stem(const Lesson& lesson) {
  std::string time;
  for (char c : lesson.created) {
    if (c != '-' && c != ':' && c != 'T') time.push_back(c);
  }
  // With the separators gone, a timestamp from year to second is 4+2+2+2+2+2 = 14 digits, so
  // fractions and a zone suffix fall away.
  time = std::string(utf8::first_scalars(time, 14));
  std::string slug;
  std::size_t taken = 0;
  const std::string& content = lesson.content;
  // `taken` counts characters put into the slug, not bytes read, so skipped punctuation does not
  // use up the 40. "Fix: the Bug-42!" becomes "fix-the-bug-42": the colon and the exclamation mark
  // are dropped, the spaces turn into hyphens. Two spaces in a row give two hyphens.
  for (std::size_t i = 0; i < content.size() && taken < 40;) {
    auto d = utf8::decode(content, i);
    if (d.valid && is_alnum(d.scalar)) {
      // Only A to Z are lowered here; other letters that is_alnum accepts go in unchanged.
      char32_t c = d.scalar >= 'A' && d.scalar <= 'Z' ? d.scalar - 'A' + 'a' : d.scalar;
      utf8::append(slug, c);
      ++taken;
    } else if (d.scalar == ' ' || d.scalar == '-' || d.scalar == '_') {
      slug.push_back('-');
      ++taken;
    }
    i += d.length;
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return slug.empty() ? time : fmt::format("{}-{}", time, slug);
}

std::string lesson_ref(const Lesson& lesson) {
  if (lesson.scope == "global") return fmt::format("_/{}", lesson_file_stem(lesson));
  return fmt::format("{}/{}/{}", lesson.project, plain_role_name(lesson.role), lesson_file_stem(lesson));
}

Result<fs::path> learning_root() {
  auto data = config::data_dir();
  if (!data) return fail(data.error());
  return *data / "learning";
}

Result<fs::path> global_lesson_dir() {
  auto root = learning_root();
  if (!root) return root;
  return ensure_folder(*root / "_");
}

Result<fs::path> project_lesson_dir(std::string_view project, std::string_view role) {
  // Both names are checked before they are joined to the root, since a slash or `..` in them would
  // lead to another folder. The role is checked after its colon part is cut, because only the
  // plain part becomes a folder.
  if (auto ok = check_plain_component(project, "project key"); !ok) return fail(ok.error());
  std::string plain = plain_role_name(role);
  if (auto ok = check_plain_component(plain, "role"); !ok) return fail(ok.error());
  auto root = learning_root();
  if (!root) return root;
  return ensure_folder(*root / std::string(project) / plain);
}

Result<fs::path> lesson_folder_of(const Lesson& lesson) {
  if (lesson.scope == "global") return global_lesson_dir();
  return project_lesson_dir(lesson.project, lesson.role);
}

std::vector<fs::path> team_lesson_folders() { return {}; }

namespace {

// The lesson order over any list of lessons: positions are sorted by keys
// taken once, then each element is moved once.
// `folder_prefix`, when every path starts with it, is left out of the path
// comparison: the names alone order files of one folder.
template <typename List, typename Get>
void sort_in_lesson_order(List& items, Get get, std::string_view folder_prefix = {}) {
  // The views point into the strings of `items`, so `get` must return a reference to the element
  // itself and not a copy. They are read during the sort only; the moves below come after it, as
  // moving a lesson can invalidate them.
  struct Key {
    double importance;
    std::string_view created;
    std::string_view path;
    std::size_t index;
  };
  std::vector<Key> keys;
  keys.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Lesson& l = get(items[i]);
    std::string_view path = l.path;
    if (!folder_prefix.empty() && path.starts_with(folder_prefix)) path.remove_prefix(folder_prefix.size());
    keys.push_back({l.importance, l.created, path, i});
  }
  // `created` is compared as text, which is time order only while the timestamps share one format.
  // The path decides last, so that lessons equal in importance and time do not depend on the order
  // of listing.
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.importance > b.importance) return true;
    if (a.importance < b.importance) return false;
    if (int c = a.created.compare(b.created); c != 0) return c > 0;
    return a.path < b.path;
  });
  List sorted;
  sorted.reserve(items.size());
  for (const Key& key : keys) sorted.push_back(std::move(items[key.index]));
  items = std::move(sorted);
}

}  // namespace

void sort_lessons(std::vector<Lesson>& lessons) {
  sort_in_lesson_order(lessons, [](const Lesson& l) -> const Lesson& { return l; });
}

// The entries are refs as lesson_ref writes them, since drop_superseded looks up exactly that
// text.
SupersededSet superseded_ids(const std::vector<Lesson>& lessons) {
  SupersededSet set;
  for (const auto& lesson : lessons) set.insert(lesson.supersedes.begin(), lesson.supersedes.end());
  return set;
}

namespace {

// The set must be complete before anything is erased. If C supersedes B and B supersedes A, the
// set holds A and B and just C stays; erasing while collecting could lose B's entry for A.
void drop_superseded(std::vector<Lesson>& lessons, const SupersededSet& set) {
  if (set.empty()) return;
  std::erase_if(lessons, [&](const Lesson& lesson) { return set.contains(lesson_ref(lesson)); });
}

}  // namespace

Result<SharedLessons> load_shared_lesson_folder(const fs::path& folder) {
  SharedLessons lessons;
  // Listed with readdir and each file's status taken relative to the folder:
  // a folder of thousands of lessons is read on every search.
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    // Callers depend on this: no folder means no lessons, so a project without lessons or a store
    // without an archive is no error.
    if (errno == ENOENT) return lessons;
    return fail(Error(errno_text(errno)).context(fmt::format("read learning directory {}", folder.string())));
  }
  // Closes the directory on each return below. `dir_fd` belongs to `dir` and must not be closed on
  // its own or used after it.
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  const int dir_fd = ::dirfd(dir);
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end.
    // Clearing it before each call is what tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) return fail(Error(errno_text(errno)));
      break;
    }
    std::string_view name(entry->d_name);
    if (name.size() >= 4 && name.ends_with(".md")) names.emplace_back(name);
  }
  std::vector<StampedFile> files;
  files.reserve(names.size());
  for (std::string& name : names) {
    struct stat st {};
    // Flag 0 follows symbolic links, so a link to a regular file counts as a lesson, and a link to
    // nothing gives ENOENT and is skipped.
    if (::fstatat(dir_fd, name.c_str(), &st, 0) != 0) {
      if (errno == ENOENT) continue;  // vanished since the listing
      return fail(Error(errno_text(errno)));
    }
    if (!S_ISREG(st.st_mode)) continue;  // a folder named like a lesson file is no lesson
    // The stamp is size, modification time in nanoseconds and inode: 5 s and 7 ns become
    // 5000000007. A rewrite that changes one of the three gives another stamp.
    files.push_back({std::move(name),
                     {static_cast<std::uintmax_t>(st.st_size),
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                      static_cast<std::uint64_t>(st.st_ino)}});
  }
  auto read = read_shared_lesson_files(folder, files);
  if (!read) return fail(read.error());
  lessons = std::move(*read);
  SupersededSet superseded;
  for (const auto& l : lessons) superseded.insert(l->supersedes.begin(), l->supersedes.end());
  if (!superseded.empty()) {
    std::erase_if(lessons, [&](const auto& l) { return superseded.contains(lesson_ref(*l)); });
  }
  // Appending an empty name adds the closing separator: `/a/b` becomes `/a/b/`, which a path in
  // `/a/b2` does not start with.
  const std::string prefix = (folder / "").native();
  // The prefix is cut from all paths or from none; a bare name compared with a full path would
  // break the path order.
  if (std::all_of(lessons.begin(), lessons.end(), [&](const auto& l) { return l->path.starts_with(prefix); })) {
    sort_in_lesson_order(lessons, [](const std::shared_ptr<const Lesson>& l) -> const Lesson& { return *l; }, prefix);
  } else {
    sort_in_lesson_order(lessons, [](const std::shared_ptr<const Lesson>& l) -> const Lesson& { return *l; });
  }
  return lessons;
}

// The shared lessons are const and may be held elsewhere, so callers that move or change lessons
// get their own copies here.
Result<std::vector<Lesson>> load_lesson_folder(const fs::path& folder) {
  auto shared = load_shared_lesson_folder(folder);
  if (!shared) return fail(shared.error());
  std::vector<Lesson> lessons;
  lessons.reserve(shared->size());
  for (const auto& l : *shared) lessons.push_back(*l);
  return lessons;
}

Result<GlobalLessons> superseded_lesson_ids() {
  auto folder = global_lesson_dir();
  if (!folder) return fail(folder.error());
  auto lessons = load_lesson_folder(*folder);
  if (!lessons) return fail(lessons.error());
  GlobalLessons out;
  out.superseded = superseded_ids(*lessons);
  // Archived lessons are not returned, but what they supersede stays hidden. That is why the
  // global lessons are filtered once more below, after the archive's entries have joined the set.
  auto archived = load_lesson_folder(*folder / ".archive" / "learning");
  if (!archived) return fail(archived.error());
  for (const auto& lesson : *archived) out.superseded.insert(lesson.supersedes.begin(), lesson.supersedes.end());
  out.lessons = std::move(*lessons);
  drop_superseded(out.lessons, out.superseded);
  return out;
}

Result<std::vector<Lesson>> load_lessons_except_superseded(const fs::path& folder, const SupersededSet& superseded) {
  auto lessons = load_lesson_folder(folder);
  if (!lessons) return lessons;
  drop_superseded(*lessons, superseded);
  return lessons;
}

// The role comes first here, while project_lesson_dir takes the project first. Both are
// string_views, so a swapped call compiles. Resolving the folder also creates it, even for a mere
// read.
Result<std::vector<Lesson>> load_project_lessons(std::string_view role, std::string_view project) {
  auto folder = project_lesson_dir(project, role);
  if (!folder) return fail(folder.error());
  auto global = superseded_lesson_ids();
  if (!global) return fail(global.error());
  return load_lessons_except_superseded(*folder, global->superseded);
}

// The project's lessons come first and the global ones after them, each part in lesson order; the
// joined list is not sorted again.
Result<std::vector<Lesson>> poll_list_project_lessons(std::string_view role, std::string_view project) {
  auto lessons = load_project_lessons(role, project);
  if (!lessons) return lessons;
  auto global = superseded_lesson_ids();
  if (!global) return fail(global.error());
  for (auto& lesson : global->lessons) lessons->push_back(std::move(lesson));
  return lessons;
}

Result<std::vector<Lesson>> load_all_lessons() {
  auto global_folder = global_lesson_dir();
  if (!global_folder) return fail(global_folder.error());
  auto all = load_lesson_folder(*global_folder);
  if (!all) return all;
  auto root = learning_root();
  if (!root) return fail(root.error());
  std::error_code ec;
  // A root that cannot be listed leaves the global lessons as the answer. Likewise a project
  // folder that cannot be listed is passed over, whereas a role folder whose lessons fail to load
  // fails the whole call.
  fs::directory_iterator projects(*root, ec);
  if (ec) return all;
  for (; projects != fs::directory_iterator(); projects.increment(ec)) {
    if (ec) break;
    std::string name = projects->path().filename().string();
    // The type checks have their own error codes, so one entry that cannot be examined is skipped
    // without ending the walk through `ec`.
    std::error_code kind;
    // `_` is the global folder, already loaded above; taking it again would list its subfolders as
    // roles.
    if (!projects->is_directory(kind) || name == "_" || name.starts_with('.')) continue;
    std::error_code list;
    fs::directory_iterator roles(projects->path(), list);
    if (list) continue;
    for (; roles != fs::directory_iterator(); roles.increment(list)) {
      if (list) break;
      std::error_code role_kind;
      if (!roles->is_directory(role_kind) || roles->path().filename().string().starts_with('.')) continue;
      auto lessons = load_lesson_folder(roles->path());
      if (!lessons) return lessons;
      for (auto& lesson : *lessons) all->push_back(std::move(lesson));
    }
  }
  // This waits until all folders are in, because a lesson may supersede one from another project
  // or role. The list stays in folder order, not in lesson order.
  drop_superseded(*all, superseded_ids(*all));
  return all;
}

Status store_lesson(const Lesson& lesson) {
  auto folder = lesson_folder_of(lesson);
  if (!folder) return fail(folder.error());
  return write_lesson_file(*folder / (lesson_file_stem(lesson) + ".md"), lesson);
}

// `id` is the bare stem, not a ref. It is compared with the names found in the folder and never
// joined to a path, so an id with a slash matches nothing. Both folders are resolved before the
// search, so a failure there deletes nothing.
Status delete_lesson_file(std::string_view id, std::string_view role, std::string_view project) {
  std::vector<fs::path> folders;
  auto project_folder = project_lesson_dir(project, role);
  if (!project_folder) return fail(project_folder.error());
  folders.push_back(*project_folder);
  auto global_folder = global_lesson_dir();
  if (!global_folder) return fail(global_folder.error());
  folders.push_back(*global_folder);
  for (const auto& folder : folders) {
    std::error_code ec;
    if (!fs::exists(folder, ec)) continue;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(list_error(folder, ec).error());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail(Error(ec.message()));
      const fs::path& path = it->path();
      if (!is_lesson_file(path) || path.stem().string() != id) continue;
      std::error_code removed;
      fs::remove(path, removed);
      if (removed) return fail(Error(removed.message()));
      // Returning at the first match leaves a global lesson of the same stem in place when the
      // project had one.
      return {};
    }
    // A failed increment turns the iterator into the end iterator, which ends the loop; without
    // this check a broken listing would pass for "not found".
    if (ec) return fail(Error(ec.message()));
  }
  return fail(fmt::format("lesson '{}' not found", id));
}

// A ref of the wrong shape or without a lesson gives found = false, and an error is kept for
// failures of the store. "demo/builder/x" splits at its last slash into the stem "x" and the
// folder parts "demo" and "builder"; "_/x" has the single part "_".
Result<LessonLookup> find_lesson_by_ref(LessonFolderCache& cache, std::string_view ref) {
  LessonLookup out;
  out.ref = std::string(ref);
  std::size_t last = ref.rfind('/');
  if (last == std::string_view::npos) return out;
  // Only refs of plain names reach the disk, and only below the learning root.
  std::string_view folder_part = ref.substr(0, last);
  if (check_plain_component(ref.substr(last + 1), "lesson id").has_value() == false) return out;
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t slash = folder_part.find('/', start);
    parts.push_back(folder_part.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  bool global = parts.size() == 1 && parts[0] == "_";
  if (!global) {
    if (parts.size() != 2) return out;
    for (auto part : parts) {
      if (!check_plain_component(part, "folder")) return out;
    }
  }
  auto root = learning_root();
  if (!root) return fail(root.error());
  // The path is built by hand because project_lesson_dir would create the folder, and a lookup
  // should leave no folders behind for refs that do not exist.
  fs::path folder = *root;
  for (auto part : parts) folder /= std::string(part);
  auto it = cache.find(folder.string());
  // A missing folder is cached as an empty list, so later refs into it cost no read. Lessons
  // stored after that stay unseen through the same cache.
  if (it == cache.end()) {
    auto lessons = load_lesson_folder(folder);
    if (!lessons) return fail(lessons.error());
    it = cache.emplace(folder.string(), std::move(*lessons)).first;
  }
  // The loader has already dropped lessons superseded inside this folder, so their refs are not
  // found; those superseded from another folder still are.
  for (const auto& lesson : it->second) {
    if (lesson_ref(lesson) == ref) {
      out.found = true;
      out.title = lesson.title;
      out.global = ref.starts_with("_/");
      return out;
    }
  }
  return out;
}

}  // namespace wendro::memory
