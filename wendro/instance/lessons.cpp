/*
 * Keeps a team's lessons in two places at once: a row in the store's `lessons` table and a
 * Markdown record file under the data folder, joined by the lesson id. Rows decide what exists,
 * who may see it and what counts as a duplicate; record files hold the content, so listing and
 * syncing select rows first and then pair them with files. Posting writes the file before the row
 * and takes the file away again if the row does not go in. Rules come from the evolution registry
 * instead, and the verdicts reported here feed its promotion test. Functions taking an
 * `InstanceStore` or `InstanceState` lock the store themselves, while those taking a `Connection`
 * run under the caller's lock.
 */
#include "wendro/instance/lessons.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "wendro/config/folders.hpp"
#include "wendro/core/files.hpp"
#include "wendro/fetch/page.hpp"
#include "wendro/memory/lesson_file.hpp"
#include "wendro/memory/provenance.hpp"
#include "wendro/memory/store.hpp"
#include "wendro/pellomar/rule_texts.hpp"
#include "wendro/supervisor/learning/evolution/promotion.hpp"
#include "wendro/supervisor/learning/evolution/record.hpp"
#include "wendro/supervisor/learning/evolution/registry.hpp"
#include "wendro/supervisor/rule_checks/call_paths.hpp"

namespace wendro::instance {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// `select_lesson_rows` reads these columns by position, so the order here and the indices there
// must change together. The trailing space separates the table name from the WHERE text added to
// it.
constexpr const char* kLessonColumns =
    "SELECT id, author, project, role, scope, kind, title, file_id, created, widened_into FROM lessons ";


ApiFailure refusal(std::uint16_t status, std::string message) { return ui::new_api_failure(status, std::move(message)); }

// Reverses `scope_word` for the three scopes that can be stored; `insert_lesson_row` refuses
// `global`, so that word has no case here and would read as `team`, like other unknown text.
Scope scope_from_text(std::string_view text) {
  if (text == "local") return Scope::local;
  if (text == "team_project") return Scope::team_project;
  return Scope::team;
}

std::optional<std::string> opt_column(activity::Statement& stmt, int c) {
  if (stmt.column_is_null(c)) return std::nullopt;
  return stmt.column_text(c);
}

// OR IGNORE turns a key conflict into a success that changes nothing, so callers can register the
// project with each post or report.
Status register_project(InstanceStore& store, const std::string& key) {
  auto db = store.lock();
  auto stmt = db->cached("INSERT OR IGNORE INTO projects (key, first_seen) VALUES (?1, ?2)");
  if (!stmt) return fail(stmt.error());
  return activity::run(**stmt, key, now_text());
}

// Deletion keeps the row and stamps a time. The `deleted IS NULL` condition preserves the first
// stamp when the same id is deleted twice.
Status mark_lesson_deleted(InstanceStore& store, const std::string& id) {
  auto db = store.lock();
  auto tx = activity::Transaction::begin(*db, true);
  if (!tx) return fail(tx.error());
  auto del = db->cached("UPDATE lessons SET deleted = ?1 WHERE id = ?2 AND deleted IS NULL");
  if (!del) return fail(del.error());
  if (auto r = activity::run(**del, now_text(), id); !r) return r;
  // Lessons widened into the deleted one are hidden from listings by their `widened_into`.
  // Clearing it brings them back, and the shared transaction prevents a state where the wide
  // lesson is gone but the narrow ones stay hidden.
  auto free = db->cached("UPDATE lessons SET widened_into = NULL WHERE widened_into = ?1");
  if (!free) return fail(free.error());
  if (auto r = activity::run(**free, id); !r) return r;
  return tx->commit();
}

// Looks for a live row with the same scope, project, role and content hash. With an `author` only
// that person's rows match; without one the `?5 IS NULL` branch lets anyone's row match. The
// caller holds the lock, so the check can share a transaction with an insert.
Result<std::optional<std::string>> find_duplicate(activity::Connection& conn, Scope scope, const std::string& project,
                                                  const std::string& role, const std::string& hash,
                                                  const std::optional<std::string>& author) {
  auto stmt = conn.cached(
      "SELECT id FROM lessons WHERE scope = ?1 AND project IS ?2 AND role = ?3 AND content_hash = ?4 "
      "AND deleted IS NULL AND (?5 IS NULL OR author = ?5) LIMIT 1");
  if (!stmt) return fail(stmt.error());
  auto& s = **stmt;
  s.reset();
  (void)s.bind(1, scope_word(scope));
  (void)s.bind(2, project);
  (void)s.bind(3, role);
  (void)s.bind(4, hash);
  (void)s.bind(5, author);
  auto row = s.step();
  if (!row) return fail(row.error());
  std::optional<std::string> id;
  // The id is taken out before the reset, because the reset ends access to the current row.
  if (*row) id = s.column_text(0);
  s.reset();
  return id;
}

// Retires the person's own local lessons that a new one corrects. Matching goes by `file_id`, the
// name the lesson had on the poster's side, and not by the server's id, so it is limited to one
// author and project. Lessons already widened are left alone.
Status supersede_own_lessons(const InstanceState& state, const std::string& person, const LessonRow& row,
                             const std::vector<std::string>& file_ids) {
  std::vector<LessonRow> found;
  {
    // The rows are gathered in a block of their own, because `mark_lesson_deleted` takes the store
    // lock again for each one.
    auto db = state.store->lock();
    for (const auto& file_id : file_ids) {
      auto rows = select_lesson_rows(*db,
                                     "WHERE scope = 'local' AND author = ?1 AND project = ?2 AND file_id = ?3 "
                                     "AND deleted IS NULL AND widened_into IS NULL",
                                     {person, row.project, file_id});
      if (!rows) return fail(rows.error());
      found.insert(found.end(), rows->begin(), rows->end());
    }
  }
  for (const auto& old : found) {
    // The row goes first: if removing the file then fails, what remains is a file no live row
    // points to, which readers never ask for.
    if (auto r = mark_lesson_deleted(*state.store, old.id); !r) return r;
    if (auto r = remove_lesson_record(state.data_dir, old); !r) return r;
  }
  return {};
}

json opt_json(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// The admin may retire any rule. A person needs to have written at least one of the source
// lessons, so a rule with no sources, or whose sources have no stored author, gives false. An
// error means the lookup failed, not that the right is missing.
Step<bool> may_retire_rule(InstanceStore& store, const Caller& caller, const std::vector<std::string>& sources) {
  const PersonCaller* person = person_of(caller);
  if (!person) return true;
  auto db = store.lock();
  // Only rows rule synthesis reads count: a `local` copy of someone else's
  // lesson carries the same file id and must not grant the right.
  auto stmt = db->cached(
      "SELECT DISTINCT author FROM lessons WHERE file_id = ?1 AND author IS NOT NULL "
      "AND scope IN ('team_project', 'team')");
  if (!stmt) return internal<bool>(stmt.error());
  for (const auto& id : sources) {
    auto& s = **stmt;
    // The statement is reused for each source id and has to be rewound before a new value can be
    // bound.
    s.reset();
    (void)s.bind(1, id);
    for (;;) {
      auto row = s.step();
      if (!row) return internal<bool>(row.error());
      if (!*row) break;
      if (s.column_text(0) == person->id) {
        s.reset();
        return true;
      }
    }
    s.reset();
  }
  return false;
}

// Lets the JSON library do the check: `dump` throws on invalid UTF-8 under its default error
// handling. `list_team_rules` uses this to show no text rather than a damaged one.
bool is_utf8(std::string_view text) {
  try {
    (void)nlohmann::json(std::string(text)).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

// An empty list becomes `[]` and not NULL, which `record_verdict_report` counts on when it reads
// stored lists back as arrays.
std::string json_list(const std::vector<std::string>& items) { return nlohmann::json(items).dump(); }

// Without a default case, compiler warnings can point out a scope added later; the final return
// covers values outside the enum.
team::TeamLessonScope team_scope_of(Scope scope) {
  switch (scope) {
    case Scope::local: return team::TeamLessonScope::local;
    case Scope::global: return team::TeamLessonScope::global;
    case Scope::team_project: return team::TeamLessonScope::team_project;
    case Scope::team: return team::TeamLessonScope::team;
  }
  return team::TeamLessonScope::team;
}

}  // namespace

// These words are stored in the `scope` column, written into SQL conditions in this code and sent
// in the sync answer. Renaming one would orphan existing rows unless `scope_from_text` and the
// queries change too.
std::string_view scope_word(Scope scope) {
  switch (scope) {
    case Scope::local: return "local";
    case Scope::global: return "global";
    case Scope::team_project: return "team_project";
    case Scope::team: return "team";
  }
  return "team";
}

// Tells whether text can serve as a single folder name. Refusing a leading dot rules out `.` and
// `..`, and also keeps a project from landing on the `.people` folder. So `a.b` passes while
// `../a`, `a/b` and an empty name do not.
bool is_plain_name(std::string_view text) {
  if (text.empty() || text.front() == '.') return false;
  // The explicit length of 4 is needed because the set contains a NUL, which would otherwise end
  // the literal after the colon.
  return text.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

std::string safe_folder_name(std::string_view key) { return evolution::team_folder_name(key); }

// `where` becomes part of the SQL, so it must be fixed text from the code, with values passed
// through `params`. The first parameter binds to `?1`, the second to `?2`, and a placeholder may
// appear several times. The caller holds the store lock.
Result<std::vector<LessonRow>> select_lesson_rows(activity::Connection& conn, const std::string& where,
                                                  const std::vector<std::optional<std::string>>& params) {
  auto stmt = conn.cached(std::string(kLessonColumns) + where);
  if (!stmt) return fail(stmt.error());
  auto& s = **stmt;
  s.reset();
  for (std::size_t i = 0; i < params.size(); ++i) (void)s.bind(static_cast<int>(i + 1), params[i]);
  std::vector<LessonRow> rows;
  for (;;) {
    auto row = s.step();
    if (!row) {
      // The statement is cached and will be handed out again, so it is reset on the way out of the
      // loop, on errors as well.
      s.reset();
      return fail(row.error());
    }
    if (!*row) break;
    // Author, project and `widened_into` (columns 1, 2 and 9) may be NULL and become empty
    // optionals. A NULL in any other column fails the whole read instead of passing for empty
    // text.
    for (int c : {0, 3, 4, 5, 6, 7, 8})
      if (s.column_is_null(c)) {
        s.reset();
        return fail("a lessons row holds NULL where text is required");
      }
    rows.push_back(LessonRow{s.column_text(0), opt_column(s, 1), opt_column(s, 2), s.column_text(3),
                             scope_from_text(s.column_text(4)), s.column_text(5), s.column_text(6),
                             s.column_text(7), s.column_text(8), opt_column(s, 9)});
  }
  s.reset();
  return rows;
}

// An empty optional means no live lesson has this id, while an error means the query failed.
// Widened lessons are still found, although listings hide them.
Result<std::optional<LessonRow>> find_lesson_row(InstanceStore& store, const std::string& id) {
  auto db = store.lock();
  auto rows = select_lesson_rows(*db, "WHERE id = ?1 AND deleted IS NULL", {id});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<LessonRow>{};
  return std::optional<LessonRow>{rows->front()};
}

// Someone else's local lesson gets the same 404 as an unknown id, so the answer does not reveal
// that it exists. The admin sees local lessons of everyone.
Step<LessonRow> find_visible_lesson(InstanceStore& store, const Caller& caller, const std::string& id) {
  auto row = find_lesson_row(store, id);
  if (!row) return internal<LessonRow>(row.error());
  const PersonCaller* person = person_of(caller);
  if (!*row || ((*row)->scope == Scope::local && person && (*row)->author != person->id))
    return tl::unexpected(refusal(404, "There is no such lesson."));
  return **row;
}

namespace {
// Maps a row to its folder: `learning/<project>/<role>` for a team project, `learning/_` for the
// team, and `learning/.people/<author>/<project>/<role>` for a local lesson. Readers and writers
// both go through here, so changing the layout strands files already written.
Result<fs::path> lesson_record_folder(const fs::path& data, const LessonRow& row) {
  std::optional<std::string> folder;
  if (row.project) folder = safe_folder_name(*row.project);
  // Project and role are checked before the scope is looked at, so a team lesson with a bad role
  // fails too, although its path does not contain the role.
  if (folder && !is_plain_name(*folder))
    return fail(fmt::format("lesson {} names the folder {}, which is not a plain name", row.id, *folder));
  if (!is_plain_name(row.role))
    return fail(fmt::format("lesson {} names the folder {}, which is not a plain name", row.id, row.role));
  // Local and team project lessons cannot be placed without a project; a team lesson can, since
  // all of them share one folder.
  switch (row.scope) {
    case Scope::team_project:
      if (!folder) return fail(fmt::format("lesson {} has no project", row.id));
      return data / "learning" / *folder / memory::plain_role_name(row.role);
    case Scope::team: return data / "learning" / "_";
    case Scope::local:
      if (!folder) return fail(fmt::format("lesson {} has no project", row.id));
      if (!row.author) return fail("a local rule has an author");
      if (!is_plain_name(*row.author))
        return fail(fmt::format("lesson {} names the folder {}, which is not a plain name", row.id, *row.author));
      return data / "learning" / ".people" / *row.author / *folder / row.role;
    case Scope::global: break;
  }
  return fail("global rules never reach a team server");
}
}  // namespace

// The file is named after the row id, and `read_lesson_records` finds it again by comparing the
// file's stem with that id.
Result<fs::path> lesson_record_path(const fs::path& data, const LessonRow& row) {
  auto folder = lesson_record_folder(data, row);
  if (!folder) return fail(folder.error());
  return *folder / (row.id + ".md");
}

Status write_lesson_record(const fs::path& data, const LessonRow& row, const memory::Lesson& lesson) {
  auto path = lesson_record_path(data, row);
  if (!path) return fail(path.error());
  return memory::write_lesson_file(*path, lesson);
}

Status remove_lesson_record(const fs::path& data, const LessonRow& row) {
  auto path = lesson_record_path(data, row);
  if (!path) return fail(path.error());
  std::error_code ec;
  // A file that is already gone is not an error for `fs::remove`, so a deletion that stopped
  // halfway can be repeated.
  fs::remove(*path, ec);
  if (ec) return fail(Error(ec.message()).context("Failed to remove " + path->string()));
  return {};
}

// Pairs rows with their record files, keeping the order of `rows`. Each folder is loaded once per
// call and indexed by file stem, so 40 rows spread over 2 folders cost 2 folder loads.
Result<std::vector<std::pair<LessonRow, memory::Lesson>>> read_lesson_records(const fs::path& data,
                                                                               const std::vector<LessonRow>& rows) {
  std::map<fs::path, std::unordered_map<std::string, memory::Lesson>> folders;
  std::vector<std::pair<LessonRow, memory::Lesson>> out;
  for (const auto& row : rows) {
    auto folder = lesson_record_folder(data, row);
    if (!folder) return fail(folder.error());
    auto it = folders.find(*folder);
    if (it == folders.end()) {
      auto lessons = memory::load_lesson_folder(*folder);
      if (!lessons) return fail(lessons.error());
      std::unordered_map<std::string, memory::Lesson> by_stem;
      for (auto& lesson : *lessons) by_stem.emplace(fs::path(lesson.path).stem().string(), std::move(lesson));
      it = folders.emplace(*folder, std::move(by_stem)).first;
    }
    auto found = it->second.find(row.id);
    // One missing file costs only its own lesson: it is reported and left out. A folder that fails
    // to load, or a row with no valid folder, fails the whole call.
    if (found == it->second.end()) {
      red_line(fmt::format("The record file of lesson {} is missing from {}", row.id, folder->string()));
      continue;
    }
    out.emplace_back(row, found->second);
  }
  return out;
}

// Rewrites a posted lesson into the form kept on the server. Both `local` and `team_project`
// become `scoped`, `team` becomes `global`, and the project key is replaced by its folder name.
// The finer scope survives only in the row.
memory::Lesson normalize_team_lesson(memory::Lesson lesson, Scope scope, const std::optional<std::string>& project) {
  const std::string scope_text = scope == Scope::team ? "global" : "scoped";
  const std::string folder = project ? safe_folder_name(*project) : std::string();
  lesson.scope = scope_text;
  lesson.project = folder;
  lesson.role = memory::plain_role_name(lesson.role);
  if (lesson.created.empty()) lesson.created = evolution::now_text();
  // The quoted rule repeats fields of the lesson, so it is brought into line with the values just
  // set; `store_posted_lesson` runs the provenance check on the result.
  if (lesson.user_rule) {
    lesson.user_rule->scope = scope_text;
    lesson.user_rule->project = folder;
    lesson.user_rule->role = lesson.role;
    lesson.user_rule->content = lesson.content;
  }
  // The list names files on the poster's side. Callers that need it must read it before this call.
  lesson.supersedes.clear();
  return lesson;
}

// Does not check for duplicates itself: the caller runs `find_duplicate` and this insert in one
// transaction.
Status insert_lesson_row(activity::Connection& conn, const LessonRow& row, const std::string& content_hash) {
  if (row.scope == Scope::global) return fail("global rules never reach a team server");
  auto stmt = conn.cached(
      "INSERT INTO lessons (id, author, project, role, scope, kind, title, file_id, content_hash, created) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  if (!stmt) return fail(stmt.error());
  return activity::run(**stmt, row.id, row.author, row.project, row.role, std::string(scope_word(row.scope)),
                       row.kind, row.title, row.file_id, content_hash, row.created);
}

// Returns the new id with true, or the id of an existing equal lesson with false. The order is:
// register the project, check for a duplicate, check provenance, write the file, insert the row,
// then retire corrected local lessons.
Step<StoredLesson> store_posted_lesson(const InstanceState& state, const PersonCaller& person, NewLesson posted) {
  if (auto r = register_project(*state.store, posted.project); !r) return internal<StoredLesson>(r.error());
  std::vector<std::string> superseded;
  // Keeps what follows the last slash, the form `file_id` is compared in: `app/coder/abc` gives
  // `abc`, and an entry without a slash is kept whole. This has to happen before the lesson is
  // moved into `normalize_team_lesson`, which clears the list.
  for (const auto& entry : posted.lesson.supersedes) {
    auto cut = entry.rfind('/');
    superseded.push_back(cut == std::string::npos ? entry : entry.substr(cut + 1));
  }
  memory::Lesson lesson = normalize_team_lesson(std::move(posted.lesson), posted.scope, posted.project);
  const std::string hash = fetch::hash_sha256_hex(lesson.content);
  if (posted.scope == Scope::global)
    return internal<StoredLesson>(Error("global rules never reach a team server"));
  // Local lessons are private, so two people may each store the same text. For the shared scopes
  // the filter stays empty and an equal lesson by anyone counts as a duplicate.
  const std::optional<std::string> author_filter =
      posted.scope == Scope::local ? std::optional<std::string>(person.id) : std::nullopt;
  {
    // An early look that spares a plain repeat the provenance check and the file write. It decides
    // nothing for posts running at the same time.
    auto db = state.store->lock();
    auto dup = find_duplicate(*db, posted.scope, posted.project, lesson.role, hash, author_filter);
    if (!dup) return internal<StoredLesson>(dup.error());
    if (*dup) return StoredLesson{**dup, false};
  }
  if (auto r = memory::check_user_rule_provenance(lesson); !r)
    return tl::unexpected(refusal(400, "The lesson's quoted rule does not match the lesson: " + r.error().to_string()));
  auto id = random_hex_id(16);
  if (!id) return internal<StoredLesson>(id.error());
  LessonRow row{*id, person.id, posted.project, lesson.role, posted.scope, lesson.memory_type, lesson.title,
                memory::lesson_file_stem(lesson), lesson.created, std::nullopt};
  // The file is written before the row, so that a row which becomes visible already has its
  // record; in the other order a listing in between would report the file missing.
  if (auto r = write_lesson_record(state.data_dir, row, lesson); !r) return internal<StoredLesson>(r.error());
  // The duplicate check runs again with the insert under one write lock, so
  // two identical posts at once cannot both be stored.
  Result<std::optional<std::string>> outcome = std::optional<std::string>{};
  {
    auto db = state.store->lock();
    // Three results are possible: an error, the id of a lesson stored in the meantime, or an empty
    // optional when the row went in. The lambda's early returns end the transaction while the lock
    // is still held.
    outcome = [&]() -> Result<std::optional<std::string>> {
      auto tx = activity::Transaction::begin(*db, true);
      if (!tx) return fail(tx.error());
      auto dup = find_duplicate(*db, posted.scope, posted.project, lesson.role, hash, author_filter);
      if (!dup) return fail(dup.error());
      if (*dup) return *dup;
      if (auto r = insert_lesson_row(*db, row, hash); !r) return fail(r.error());
      if (auto r = tx->commit(); !r) return fail(r.error());
      return std::optional<std::string>{};
    }();
  }
  // With no new row, the file written above belongs to nothing and is removed before either the
  // error or the other lesson's id is returned.
  if (!outcome || *outcome) {
    if (auto removed = remove_lesson_record(state.data_dir, row); !removed)
      return internal<StoredLesson>(removed.error());
    if (!outcome) return internal<StoredLesson>(outcome.error());
    return StoredLesson{**outcome, false};
  }
  // The new lesson is already committed, so a failure to retire the old ones is reported in the
  // log and the post still succeeds.
  if (posted.scope == Scope::local) {
    if (auto r = supersede_own_lessons(state, person.id, row, superseded); !r)
      red_line(fmt::format("the rules lesson {} corrects stay on the server: {}", row.id, r.error().to_string()));
  }
  return StoredLesson{row.id, true};
}

// `query` is compared with lower-cased titles and contents, so it must arrive in lower case; an
// empty one matches everything. The text search runs after the files are read, because the content
// is not in the rows.
Step<std::string> list_team_lessons(const InstanceState& state, const Caller& caller,
                                    const std::optional<std::string>& project, const std::string& query) {
  const PersonCaller* person = person_of(caller);
  std::vector<LessonRow> rows;
  {
    auto db = state.store->lock();
    // For the admin `?1` is NULL and local lessons of everyone pass; a person gets the shared ones
    // and their own. With a project given, rows that have no project still pass.
    auto found = select_lesson_rows(*db,
                                    "WHERE deleted IS NULL AND widened_into IS NULL "
                                    "AND (?1 IS NULL OR scope != 'local' OR author = ?1) "
                                    "AND (?2 IS NULL OR project IS NULL OR project = ?2) ORDER BY created DESC, id",
                                    {person ? std::optional<std::string>(person->id) : std::nullopt, project});
    if (!found) return internal<std::string>(found.error());
    rows = std::move(*found);
  }
  auto names_list = person_names(*state.store);
  if (!names_list) return tl::unexpected(names_list.error());
  std::unordered_map<std::string, std::string> names(names_list->begin(), names_list->end());
  // Lessons without flags do not appear in the grouped result, so a missing entry later counts as
  // 0.
  std::unordered_map<std::string, std::uint64_t> flags;
  {
    auto db = state.store->lock();
    auto stmt = db->prepare("SELECT lesson_id, COUNT(*) FROM flags GROUP BY lesson_id");
    if (!stmt) return internal<std::string>(stmt.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return internal<std::string>(row.error());
      if (!*row) break;
      flags[stmt->column_text(0)] = static_cast<std::uint64_t>(stmt->column_int(1));
    }
  }
  auto pairs = read_lesson_records(state.data_dir, rows);
  if (!pairs) return internal<std::string>(pairs.error());
  ui::LessonList list;
  for (auto& [row, lesson] : *pairs) {
    if (!query.empty() && supervisor::rule_checks::lower_case_full(lesson.title).find(query) == std::string::npos &&
        supervisor::rule_checks::lower_case_full(lesson.content).find(query) == std::string::npos)
      continue;
    ui::LessonView view;
    view.id = row.id;
    view.scope = team_scope_of(row.scope);
    view.kind = row.kind;
    view.title = lesson.title;
    view.content = lesson.content;
    if (lesson.user_rule) view.quote = lesson.user_rule->quote;
    view.project = row.project;
    view.role = row.role;
    if (row.author) {
      auto it = names.find(*row.author);
      // An author whose name is not found is still shown by id, with an empty name.
      view.author = ui::PersonRef{*row.author, it == names.end() ? std::string() : it->second};
    }
    view.importance = lesson.importance;
    view.use_count = lesson.use_count;
    view.created = row.created;
    view.last_used = lesson.last_used;
    view.outcome = std::string(memory::outcome_name(lesson.outcome));
    auto f = flags.find(row.id);
    view.flags = f == flags.end() ? 0 : static_cast<std::uint32_t>(f->second);
    // Mirrors the rule in `delete_lesson`, so the two should change together. A row without an
    // author never equals a person's id, which leaves it to the admin.
    view.can_delete = !person || row.author == person->id;
    list.lessons.push_back(std::move(view));
  }
  return ui::to_json(list);
}

// A flag belongs to a person, so the admin key is refused. The lesson is looked up before the lock
// is taken here, as the lookup locks the store itself.
Step<bool> flag_lesson(const InstanceState& state, const Caller& caller, const std::string& id) {
  const PersonCaller* person = person_of(caller);
  if (!person) return tl::unexpected(refusal(403, "This call needs a person's key, not the admin key."));
  auto row = find_visible_lesson(*state.store, caller, id);
  if (!row) return tl::unexpected(row.error());
  auto db = state.store->lock();
  // OR IGNORE makes a conflicting flag a success without a second row, which keeps the count in
  // listings from growing.
  auto stmt = db->cached("INSERT OR IGNORE INTO flags (lesson_id, person_id, at) VALUES (?1, ?2, ?3)");
  if (!stmt) return internal<bool>(stmt.error());
  if (auto r = activity::run(**stmt, row->id, person->id, now_text()); !r) return internal<bool>(r.error());
  return true;
}

Step<bool> delete_lesson(const InstanceState& state, const Caller& caller, const std::string& id) {
  auto row = find_visible_lesson(*state.store, caller, id);
  if (!row) return tl::unexpected(row.error());
  const PersonCaller* person = person_of(caller);
  // By now the lesson is visible to the caller, so this 403 concerns shared lessons; another
  // person's local lesson has already ended in a 404.
  if (person && row->author != person->id)
    return tl::unexpected(refusal(403, "Only the author of a lesson or the admin can delete it."));
  // The file goes first. If marking the row then fails, the lesson is still found by id and the
  // deletion can be tried again, since a missing file is no error.
  if (auto r = remove_lesson_record(state.data_dir, *row); !r) return internal<bool>(r.error());
  if (auto r = mark_lesson_deleted(*state.store, row->id); !r) return internal<bool>(r.error());
  return true;
}

// Builds the JSON by hand so that already serialized lessons and records go in as they are. Local
// lessons are never part of it, even for their author.
Step<std::string> build_sync_answer(const InstanceState& state, const std::string& project, const std::string& role) {
  std::vector<LessonRow> rows;
  {
    auto db = state.store->lock();
    auto found = select_lesson_rows(
        *db,
        "WHERE deleted IS NULL AND (scope = 'team' OR (scope = 'team_project' AND project = ?1)) ORDER BY created, id",
        {project});
    if (!found) return internal<std::string>(found.error());
    rows = std::move(*found);
  }
  auto pairs = read_lesson_records(state.data_dir, rows);
  if (!pairs) return internal<std::string>(pairs.error());
  const std::string plain_role = memory::plain_role_name(role);
  std::string out = R"({"lessons":[)";
  bool first = true;
  for (auto& [row, lesson] : *pairs) {
    // Team lessons go to every role, team project lessons only to the role asked for. Both sides
    // are reduced to the plain role name before comparing.
    if (row.scope == Scope::team_project && memory::plain_role_name(lesson.role) != plain_role) continue;
    if (!first) out += ',';
    first = false;
    out += R"({"id":)" + nlohmann::json(row.id).dump() + R"(,"scope":")" + std::string(scope_word(row.scope)) +
           R"(","lesson":)" + memory::serialize_lesson(lesson) + "}";
  }
  out += R"(],"rules":[)";
  // With evolution off, the answer still carries an empty `rules` array.
  if (state.config.learning.evolution.enabled) {
    auto records = evolution::evolution_records_in_scope(safe_folder_name(project), plain_role, std::nullopt);
    if (!records) return internal<std::string>(records.error());
    first = true;
    for (auto& record : *records) {
      // Rules bound to a domain are left out of the sync.
      if (record.scope.domain) continue;
      const std::string id = record.id;
      // The artifact and script must be plain file names inside the rule's
      // artifact folder; any other rule is left out, so no other server file
      // can leave through this answer.
      if (!evolution::is_plain_path_component(id) || !evolution::is_plain_path_component(record.artifact_path) ||
          (record.script_path && !evolution::is_plain_path_component(*record.script_path))) {
        red_line(fmt::format("Rule {} names a file outside its artifact folder; it is left out of the sync", id));
        continue;
      }
      auto texts = pellomar::read_artifact_script(std::move(record));
      if (!texts) return internal<std::string>(texts.error());
      // The comma depends on what was written and not on the position in the list, so rules left
      // out above leave no stray comma behind.
      if (!first) out += ',';
      first = false;
      json script = nullptr;
      if (texts->script) script = json{{"file_name", texts->script->file_name}, {"content", texts->script->content}};
      out += R"({"record":)" + evolution::write_evolution_record(texts->record) + R"(,"native":)" +
             nlohmann::json(texts->native).dump() + R"(,"script":)" + script.dump() + "}";
    }
  }
  out += "]}";
  return out;
}

// Lists every rule in the registry to any caller; what differs per caller is `can_retire`.
Step<std::string> list_team_rules(const InstanceState& state, const Caller& caller) {
  std::map<std::string, std::string> projects;
  {
    auto db = state.store->lock();
    auto stmt = db->prepare("SELECT key FROM projects ORDER BY key");
    if (!stmt) return internal<std::string>(stmt.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return internal<std::string>(row.error());
      if (!*row) break;
      std::string key = stmt->column_text(0);
      // Rule records name a project by its folder, so this maps folder names back to the original
      // keys for display. A folder with no known project is shown under its folder name.
      projects[safe_folder_name(key)] = key;
    }
  }
  auto registry = evolution::load_evolution_registry();
  if (!registry) return internal<std::string>(registry.error());
  json rules = json::array();
  for (const auto& record : registry->records) {
    // Runs once per rule and takes the store lock each time, which is why the lock for the project
    // query ended with its block.
    auto can_retire = may_retire_rule(*state.store, caller, record.source_memory_ids);
    if (!can_retire) return tl::unexpected(can_retire.error());
    // The text stays null when the artifact name is not a plain one, the file cannot be read or
    // its content is not UTF-8. The rule is listed in each of these cases, whereas the sync leaves
    // out rules with such names.
    json text = nullptr;
    if (evolution::is_plain_path_component(record.artifact_path)) {
      if (auto path = evolution::artifact_file_path(record)) {
        auto content = files::read_file(*path);
        if (content && is_utf8(*content)) text = *content;
      }
    } else {
      red_line(fmt::format("Rule {} names a file outside its artifact folder; its text is not shown", record.id));
    }
    json project = nullptr;
    if (record.scope.project) {
      auto it = projects.find(*record.scope.project);
      project = it == projects.end() ? *record.scope.project : it->second;
    }
    json history = json::array();
    for (const auto& event : record.history)
      history.push_back(json{{"at", event.at}, {"event", event.event}, {"detail", event.detail}});
    rules.push_back(json{{"id", record.id},
                         {"name", record.name},
                         {"description", record.description},
                         {"text", text},
                         {"published", nullptr},
                         {"kind", evolution::kind_name(record.kind)},
                         {"state", evolution::state_name(record.state)},
                         {"project", project},
                         {"domain", opt_json(record.scope.domain)},
                         {"team", nullptr},
                         {"shadow_matches", record.shadow_matches},
                         {"trial_uses", record.trial_uses},
                         {"successes", record.successes},
                         {"failures", record.failures},
                         {"control_successes", record.control_successes},
                         {"control_failures", record.control_failures},
                         {"reason", record.history.empty() ? json(nullptr) : json(record.history.back().detail)},
                         {"history", history},
                         {"created", record.created},
                         {"updated", record.updated},
                         {"promoted", opt_json(record.promoted)},
                         {"retired", opt_json(record.retired)},
                         {"can_retire", *can_retire}});
  }
  // Invalid UTF-8 in names or history details is replaced here, since the default handling would
  // throw and lose the whole list.
  return json{{"rules", rules}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An unknown rule gives 404 and a caller without the right 403, both before the registry is
// changed.
Step<bool> retire_team_rule(const InstanceState& state, const Caller& caller, const std::string& id) {
  auto found = evolution::find_evolution_record(id);
  if (!found) return internal<bool>(found.error());
  if (!*found) return tl::unexpected(refusal(404, "There is no such rule."));
  auto may = may_retire_rule(*state.store, caller, (*found)->source_memory_ids);
  if (!may) return tl::unexpected(may.error());
  if (!*may)
    return tl::unexpected(refusal(403, "Only the admin or the author of a lesson the rule came from can retire it."));
  const PersonCaller* person = person_of(caller);
  const std::string actor = person ? person->name : std::string("the admin");
  // A refused lock names the lock file.
  auto updated = evolution::update_evolution_record(
      id,
      [&](evolution::EvolutionRecord& record, const auto&) {
        // The state is tested again inside the update, as it may have changed since the lookup. A
        // rule already rejected or retired keeps its date and history, and the call still
        // succeeds, so a repeated request adds no second entry.
        if (record.state != evolution::ArtifactState::rejected && record.state != evolution::ArtifactState::retired) {
          record.state = evolution::ArtifactState::retired;
          const std::string at = evolution::now_text();
          record.retired = at;
          record.history.push_back(evolution::HistoryEvent{at, "retired", "retired by " + actor});
        }
        return true;
      },
      config::LockFailureNames::lock_file);
  if (!updated) return internal<bool>(updated.error());
  return true;
}

// Stores the report as it came, then passes on only the rules not yet counted for this person and
// session. If an earlier graded report used `a` and `b` and this one used `b` and `c`, the row
// holds `b` and `c` but the promotion test gets just `c`.
Step<bool> record_verdict_report(const InstanceState& state, const std::string& person_id,
                                 const VerdictReport& report) {
  const std::string at = now_text();
  const std::string used = json_list(report.used), shadowed = json_list(report.shadowed);
  std::set<std::string> used_names(report.used.begin(), report.used.end());
  std::set<std::string> shadowed_names(report.shadowed.begin(), report.shadowed.end());
  {
    auto db = state.store->lock();
    // Reading earlier reports and inserting this one share a write transaction, so two reports of
    // one session cannot overlook each other and count a rule twice.
    auto tx = activity::Transaction::begin(*db, true);
    if (!tx) return internal<bool>(tx.error());
    // `report.passed` tests that a verdict exists, not that it was good, so failed turns are
    // reduced as well. A report without a verdict skips this and keeps its full name sets.
    if (report.passed && (!used_names.empty() || !shadowed_names.empty())) {
      auto stmt = db->cached(
          "SELECT used, shadowed FROM verdicts WHERE person_id = ?1 AND session = ?2 AND passed IS NOT NULL");
      if (!stmt) return internal<bool>(stmt.error());
      auto& s = **stmt;
      s.reset();
      (void)s.bind(1, person_id);
      (void)s.bind(2, report.session);
      for (;;) {
        auto row = s.step();
        if (!row) return internal<bool>(row.error());
        if (!*row) break;
        // Used and shadowed names are reduced separately: a rule that was only shadowed earlier in
        // the session still counts when it is used now.
        for (int c = 0; c < 2; ++c) {
          // With exceptions turned off, broken text parses to a discarded value, which is not an
          // array and so ends in the same error as a wrong type.
          auto parsed = nlohmann::json::parse(s.column_text(c), nullptr, false);
          if (!parsed.is_array()) {
            s.reset();
            return internal<bool>(Error("a stored verdict list is not a JSON array of strings"));
          }
          for (const auto& item : parsed) {
            if (!item.is_string()) {
              s.reset();
              return internal<bool>(Error("a stored verdict list is not a JSON array of strings"));
            }
            (c == 0 ? used_names : shadowed_names).erase(item.get<std::string>());
          }
        }
      }
      s.reset();
    }
    auto ins = db->cached(
        "INSERT INTO verdicts (person_id, session, at, passed, api_calls, used, shadowed) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!ins) return internal<bool>(ins.error());
    auto& s = **ins;
    s.reset();
    (void)s.bind(1, person_id);
    (void)s.bind(2, report.session);
    (void)s.bind(3, at);
    // NULL records that there was no verdict, apart from 1 for passed and 0 for failed. The query
    // above relies on this to ignore ungraded reports.
    if (report.passed)
      (void)s.bind(4, static_cast<std::int64_t>(*report.passed ? 1 : 0));
    else
      (void)s.bind_null(4);
    (void)s.bind(5, static_cast<std::int64_t>(report.api_calls));
    (void)s.bind(6, used);
    (void)s.bind(7, shadowed);
    if (auto r = s.run(); !r) return internal<bool>(r.error());
    if (auto r = tx->commit(); !r) return internal<bool>(r.error());
  }
  // Runs after the commit and outside the store lock, so the report is kept whatever the promotion
  // test does.
  if (state.config.learning.evolution.enabled) {
    std::optional<evolution::TurnGrade> grade;
    // Without a grade the optional stays empty, which differs from a grade whose outcome is
    // absent: that one is passed on as 0.
    if (report.has_grade) grade = evolution::TurnGrade{report.grade_outcome.value_or(0), report.grade_applies};
    evolution::run_promotion_test(used_names, shadowed_names, report.passed, report.api_calls, grade,
                                  evolution::promotion_settings(state.config.learning.evolution));
  }
  return true;
}

Step<bool> record_injection_report(const InstanceState& state, const std::string& person_id,
                                   const InjectionReport& report) {
  // Has to come before the lock below, because `register_project` takes the store lock itself.
  if (auto r = register_project(*state.store, report.project); !r) return internal<bool>(r.error());
  const std::string at = now_text();
  auto db = state.store->lock();
  auto stmt = db->cached(
      "INSERT INTO injections (person_id, session, project, at, lessons, rules, denied, missed) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  if (!stmt) return internal<bool>(stmt.error());
  if (auto r = activity::run(**stmt, person_id, report.session, report.project, at, json_list(report.lessons),
                             json_list(report.rules), json_list(report.denied), json_list(report.missed));
      !r)
    return internal<bool>(r.error());
  return true;
}

}  // namespace wendro::instance
