// The import journal's files, locks, statements, summary and discard.
#include "wendro/import/journal.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "wendro/config/folders.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/random.hpp"
#include "wendro/core/sha256.hpp"
#include "wendro/import/files.hpp"

namespace wendro::memory_import {

namespace {

// Keeps the progress of an import in an SQLite file: a job row with its plan and fault, and
// passage rows with a draft and an optional receipt. Writers take the lock file first and carry it
// in the Journal beside the connection, while read_saved_review reads without it. start_import_job
// empties both tables before it adds a job, so statements elsewhere can address the job row
// without an id. Stored text that cannot be parsed carries JournalTextFailure, and
// discard_saved_review uses that mark to choose between emptying the tables and replacing the
// file.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS job (id TEXT PRIMARY KEY, plan TEXT NOT NULL, fault TEXT);\n\t\t\t"
    "CREATE TABLE IF NOT EXISTS passage (pos INTEGER PRIMARY KEY, draft TEXT NOT NULL, receipt TEXT);";

Error text_failure(Error error) { return std::move(error).with_detail(JournalTextFailure{}); }

// SQLite integers are signed 64-bit, so a position above 9223372036854775807 is refused here
// rather than stored as a negative number.
Result<std::int64_t> position_value(std::uint64_t pos) {
  if (pos > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return fail("out of range integral type conversion attempted");
  return static_cast<std::int64_t>(pos);
}

Error busy_error() { return Error(std::string(kBusyMessage)).with_detail(ImportBusy{}); }

}  // namespace

Error import_refusal(std::string message, int status) {
  return Error(std::move(message)).with_detail(ImportRefusal(status));
}

// realpath needs the folder to exist and removes links from its path, so different spellings of
// the data folder lead to the same journals and locks.
Result<fs::path> canonical_data_dir() {
  auto data = config::data_dir();
  if (!data) return fail(data.error());
  char resolved[PATH_MAX];
  if (::realpath(data->c_str(), resolved) == nullptr)
    return fail(fmt::format("{} (os error {})", std::strerror(errno), errno));
  return fs::path(resolved);
}

// Hashing turns the folder path into 64 hex digits that fit in a file name. The path is hashed as
// given, so two spellings of one folder name two journals; the "project-" part keeps a project
// import apart from an older import of the same folder.
Result<fs::path> import_journal_path(const ImportScope& scope) {
  auto dir = canonical_data_dir();
  if (!dir) return fail(dir.error());
  switch (scope.kind) {
    case ScopeKind::clients: return *dir / "import-v1-clients.sqlite";
    case ScopeKind::project:
      return *dir / fmt::format("import-v1-project-{}.sqlite", sha256::hex_digest(scope.folder.string()));
    case ScopeKind::older: return *dir / fmt::format("import-v1-{}.sqlite", sha256::hex_digest(scope.folder.string()));
  }
  return fail("unknown import scope");
}

namespace {
Result<files::LockFile> lock_file_now(const fs::path& path) {
  auto lock = files::LockFile::acquire(path, files::LockFile::Wait::try_once);
  // An outer failure means the lock could not be tried; a successful but empty result means
  // another holder has it, and only that becomes ImportBusy.
  if (!lock) return fail(lock.error());
  if (!*lock) return fail(busy_error());
  return std::move(**lock);
}
}  // namespace

Result<files::LockFile> lock_import_journal(const fs::path& journal_path) {
  fs::path lock = journal_path;
  // The extension is replaced, not appended: import-v1-clients.sqlite is guarded by
  // import-v1-clients.lock.
  lock.replace_extension("lock");
  return lock_file_now(lock);
}

Result<files::LockFile> lock_memory_import() {
  auto dir = canonical_data_dir();
  if (!dir) return fail(dir.error());
  return lock_file_now(*dir / ".memory-import.lock");
}

// Expects a lock on this journal that the caller already holds, and takes it over. On success it
// lives as long as the Journal.
Result<Journal> open_journal_database(const fs::path& journal_path, files::LockFile lock) {
  // Made when missing; a named pipe or a device there is refused at once.
  if (auto made = files::open_regular_file_to_write(journal_path, O_RDWR | O_CREAT, 0600, false); !made)
    return fail(std::move(made.error()));
  // SQLite gets no create flag because the step above has made the file; an empty file counts as a
  // valid database without tables. A link at this path is refused.
  auto conn = activity::Connection::open_with_flags(journal_path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW);
  if (!conn) return fail(conn.error());
  if (auto r = conn->exec(kSchema); !r) return fail(r.error());
  return Journal(std::move(lock), std::move(*conn));
}

Result<Journal> open_import_journal(const ImportScope& scope) {
  auto path = import_journal_path(scope);
  if (!path) return fail(path.error());
  auto lock = lock_import_journal(*path);
  if (!lock) return fail(lock.error());
  return open_journal_database(*path, std::move(*lock));
}

Result<LoadedJob> load_import_job(Journal& journal, const std::string& job) {
  auto stmt = journal.conn().prepare("SELECT plan,fault FROM job WHERE id=?");
  if (!stmt) return fail(stmt.error());
  if (auto r = stmt->bind(1, job); !r) return fail(r.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // Each started job gets a fresh id and the old row is deleted, so an id kept from an earlier job
  // finds nothing here.
  if (!*row) return fail("This import was replaced; reopen its progress.");
  auto plan = parse_import_plan(stmt->column_text(0));
  if (!plan) return fail(text_failure(plan.error()));
  LoadedJob loaded{std::move(*plan), std::nullopt};
  // A null fault stays absent, which is distinct from a fault with empty text.
  if (!stmt->column_is_null(1)) loaded.fault = stmt->column_text(1);
  return loaded;
}

// Takes a bare connection rather than a Journal so that read_saved_review can call it without
// holding the lock.
Result<std::vector<Draft>> load_import_drafts(activity::Connection& conn) {
  auto stmt = conn.prepare("SELECT draft FROM passage ORDER BY pos");
  if (!stmt) return fail(stmt.error());
  std::vector<Draft> drafts;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    // kSchema forbids null drafts, so this concerns a table made some other way. Marking it as a
    // text failure lets discard_saved_review clear it.
    if (stmt->column_is_null(0)) return fail(text_failure(Error("invalid type: null, expected a string")));
    auto draft = read_passage_draft_text(stmt->column_text(0));
    if (!draft) return fail(text_failure(draft.error()));
    drafts.push_back(std::move(*draft));
  }
  return drafts;
}

// Three outcomes must be kept apart: no row at this position is an error, a null receipt is a
// successful empty result, and anything else must parse as JSON.
Result<std::optional<nlohmann::json>> load_passage_receipt(Journal& journal, std::uint64_t pos) {
  auto at = position_value(pos);
  if (!at) return fail(at.error());
  auto stmt = journal.conn().prepare("SELECT receipt FROM passage WHERE pos=?");
  if (!stmt) return fail(stmt.error());
  if (auto r = stmt->bind(1, *at); !r) return fail(r.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail("Query returned no rows");
  if (stmt->column_is_null(0)) return std::optional<nlohmann::json>{};
  // The last argument turns exceptions off; bad text comes back as a discarded value and is tested
  // below.
  auto value = nlohmann::json::parse(stmt->column_text(0), nullptr, false);
  if (value.is_discarded()) return fail(text_failure(Error("the stored receipt is not JSON")));
  return std::optional<nlohmann::json>(std::move(value));
}

Status write_passage_receipt(Journal& journal, std::uint64_t pos, const nlohmann::json& receipt) {
  auto at = position_value(pos);
  if (!at) return fail(at.error());
  auto stmt = journal.conn().prepare("UPDATE passage SET receipt=? WHERE pos=?");
  if (!stmt) return fail(stmt.error());
  // The replace handler matters because dump would otherwise throw on a string that is not valid
  // UTF-8; the bad bytes become U+FFFD instead. The values follow the order of the question marks,
  // receipt before position.
  return activity::run(*stmt, receipt.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), *at);
}

// Opens no transaction of its own, so callers wrap it in one. Without that, a stop between the two
// deletes would leave a job whose drafts are gone.
Status clear_import_journal(activity::Connection& conn) {
  if (auto r = conn.exec("DELETE FROM passage"); !r) return r;
  return conn.exec("DELETE FROM job");
}

Status record_import_fault(Journal& journal, const std::string& text) {
  // No id is needed because the table holds at most one job; with no job the update touches no
  // row.
  auto stmt = journal.conn().prepare("UPDATE job SET fault=?");
  if (!stmt) return fail(stmt.error());
  return activity::run(*stmt, text);
}

Status save_passage_draft(Journal& journal, std::uint64_t pos, const Draft& draft) {
  auto text = write_passage_draft(draft);
  if (!text) return fail(text.error());
  auto at = position_value(pos);
  if (!at) return fail(at.error());
  // A receipt belongs to the draft it was written for, so saving another draft clears it in the
  // same statement. This updates an existing row and does not add one.
  auto stmt = journal.conn().prepare("UPDATE passage SET draft=?,receipt=NULL WHERE pos=?");
  if (!stmt) return fail(stmt.error());
  return activity::run(*stmt, *text, *at);
}

Status insert_passage_draft(Journal& journal, std::uint64_t pos, const Draft& draft) {
  auto text = write_passage_draft(draft);
  if (!text) return fail(text.error());
  auto at = position_value(pos);
  if (!at) return fail(at.error());
  auto tx = activity::Transaction::begin(journal.conn(), false);
  if (!tx) return fail(tx.error());
  {
    // `pos` is the primary key, so a second insert at the same position fails and returns before
    // the commit. The block ends the statement's life before the transaction is committed.
    auto insert = journal.conn().prepare("INSERT INTO passage(pos,draft) VALUES (?,?)");
    if (!insert) return fail(insert.error());
    if (auto r = activity::run(*insert, *at, *text); !r) return r;
  }
  if (auto r = journal.conn().exec("UPDATE job SET fault=NULL"); !r) return r;
  return tx->commit();
}

Result<std::optional<nlohmann::json>> read_saved_review(const fs::path& journal_path) {
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link counts as existing and is then
  // refused by the open below instead of passing for "no review".
  bool exists = fs::exists(fs::symlink_status(journal_path, ec));
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(ec.message());
  if (!exists) return std::optional<nlohmann::json>{};
  auto conn = activity::Connection::open_with_flags(journal_path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW);
  if (!conn) return fail(conn.error());
  // With no lock held, another process may write between the selects. One transaction gives them
  // all the same view, so a job is not paired with the drafts of its successor.
  auto tx = activity::Transaction::begin(*conn, false);
  if (!tx) return fail(tx.error());
  auto read = [&]() -> Result<std::optional<nlohmann::json>> {
    {
      // A new or replaced journal can be an empty file without tables. Asking the schema first
      // reports that as no review, where selecting from job would be an error.
      auto stmt = conn->prepare("SELECT EXISTS(SELECT 1 FROM sqlite_schema)");
      if (!stmt) return fail(stmt.error());
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row || stmt->column_int(0) == 0) return std::optional<nlohmann::json>{};
    }
    nlohmann::json review = nlohmann::json::object();
    {
      auto stmt = conn->prepare("SELECT id,plan,fault FROM job");
      if (!stmt) return fail(stmt.error());
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) return std::optional<nlohmann::json>{};
      review["job"] = stmt->column_text(0);
      auto plan = parse_import_plan(stmt->column_text(1));
      if (!plan) return fail(text_failure(plan.error()));
      // The total comes from the plan, the other lists from the rows stored so far: a plan of five
      // with two drafts, one of them with a receipt, gives total 5, two proposals and one receipt.
      review["total"] = plan->size();
      review["fault"] = stmt->column_is_null(2) ? nlohmann::json(nullptr) : nlohmann::json(stmt->column_text(2));
    }
    auto drafts = load_import_drafts(*conn);
    if (!drafts) return fail(drafts.error());
    review["proposals"] = nlohmann::json::array();
    for (const auto& d : *drafts) review["proposals"].push_back(draft_answer_value(d));
    review["receipts"] = nlohmann::json::array();
    // Rows without a receipt are left out, so an index in this list is not a position: receipts at
    // positions 0 and 2 appear as items 0 and 1.
    auto stmt = conn->prepare("SELECT receipt FROM passage WHERE receipt IS NOT NULL ORDER BY pos");
    if (!stmt) return fail(stmt.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      auto value = nlohmann::json::parse(stmt->column_text(0), nullptr, false);
      if (value.is_discarded()) return fail(text_failure(Error("the stored receipt is not JSON")));
      review["receipts"].push_back(std::move(value));
    }
    return std::optional<nlohmann::json>(std::move(review));
  };
  auto result = read();
  // Nothing was written, so a rollback is enough to end the read. The lambda makes every outcome
  // pass through here, after its statements have gone out of scope.
  tx->rollback();
  return result;
}

namespace {

constexpr std::string_view kDiscardPrefix = ".import-discard-";

// Moves an empty file over the journal and removes SQLite's side files, so
// no old log is ever replayed into the new file. The empty file is held
// until it has the journal's name; those that a discard killed half-way
// left go first, once per process.
Status replace_with_empty_file(const fs::path& journal_path) {
  fs::path folder = journal_path.parent_path();
  if (folder.empty()) return fail("Missing saved review directory");
  files::remove_stale_temps_once(folder, "import discard",
                                 [](std::string_view name) { return files::is_temp_name(name, kDiscardPrefix); });
  auto made = files::make_held_temp(folder, std::string(kDiscardPrefix));
  if (!made) return fail(std::move(made.error()));
  auto& [fd, temp] = *made;
  ::fchmod(fd.get(), 0600);
  ::fsync(fd.get());
  // The temporary file is in the journal's own folder, so the rename stays on one file system and
  // swaps the name in one step: a reader finds either the old file or the empty one.
  if (::rename(temp.c_str(), journal_path.c_str()) != 0) {
    int code = errno;
    ::unlink(temp.c_str());
    return fail(fmt::format("{} (os error {})", std::strerror(code), code));
  }
  fd.reset();
  // SQLite names these by appending to the full file name, as in import-v1-clients.sqlite-wal,
  // hence += rather than a new extension. Any of them may be absent, so ENOENT is accepted.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    fs::path side = journal_path;
    side += suffix;
    if (::unlink(side.c_str()) != 0 && errno != ENOENT)
      return fail(fmt::format("{} (os error {})", std::strerror(errno), errno));
  }
  return {};
}

}  // namespace

// Runs the same read that shows the progress and goes on only if it fails, so a readable journal
// cannot be discarded. The lock is taken before that read, so no other lock holder can change the
// journal between the check and the removal.
Status discard_saved_review(const ImportScope& scope) {
  auto path = import_journal_path(scope);
  if (!path) return fail(path.error());
  auto lock = lock_import_journal(*path);
  if (!lock) return fail(lock.error());
  auto review = read_saved_review(*path);
  // Success includes the empty result for a missing file or job, which is why the message also
  // says "already gone".
  if (review) return fail("The saved review is readable or already gone. Reopen its progress.");
  const Error& cause = review.error();
  // A text failure means SQLite could still read the file and only its contents are bad, so
  // deleting the rows is enough and the file stays.
  if (cause.find_detail<JournalTextFailure>()) {
    auto journal = open_journal_database(*path, std::move(*lock));
    if (!journal) return fail(journal.error());
    auto tx = activity::Transaction::begin(journal->conn(), false);
    if (!tx) return fail(tx.error());
    if (auto r = clear_import_journal(journal->conn()); !r) return r;
    return tx->commit();
  }
  auto* sqlite = cause.find_detail<activity::SqliteFailure>();
  // Only these two codes say that the file itself is damaged or no database. Other causes, such as
  // a refused permission, leave it untouched and are passed on below. The lock was not moved on
  // this path, so it is still held during the replacement.
  if (sqlite && (sqlite->primary() == SQLITE_CORRUPT || sqlite->primary() == SQLITE_NOTADB))
    return replace_with_empty_file(*path);
  return fail(Error("Could not discard the saved review").caused_by(cause));
}

// Everything is checked before the old job is cleared, so a refused selection leaves the saved
// import as it was.
Result<std::string> start_import_job(Journal& journal, const PassageCatalog& catalog,
                                     const std::vector<Selection>& items, const std::optional<std::string>& previous) {
  if (items.empty() || items.size() > 4096) return fail(import_refusal("Select 1 to 4096 passages."));
  std::set<std::string> seen;
  for (const auto& item : items) {
    bool found = false;
    // Both id and revision must match, so a passage whose content changed since it was listed
    // counts as not found.
    for (const auto& entry : catalog.entries)
      if (entry.id == item.id && source_matches_revision(entry, item.revision)) {
        found = true;
        break;
      }
    if (!found) return fail(import_refusal("Source changed; find memories again."));
    // insert reports whether the id was new; a passage selected twice is refused, not merged.
    if (!seen.insert(item.id).second) return fail(import_refusal("Invalid selection."));
    if (item.project && !is_plain_file_name(*item.project)) return fail(import_refusal("Invalid selection."));
  }
  auto tx = activity::Transaction::begin(journal.conn(), false);
  if (!tx) return fail(tx.error());
  std::optional<std::string> current;
  {
    auto stmt = journal.conn().prepare("SELECT id FROM job");
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (*row) current = stmt->column_text(0);
  }
  // The caller must name the job it believes is stored, and two absent values match for a first
  // import. If the journal holds job A and the caller passes none or B, it is refused, so a stale
  // view cannot wipe newer progress. The test sits in the same transaction as the replacement.
  if (current != previous) return fail(import_refusal("The saved import changed; reopen its progress."));
  // Clearing and inserting share one commit, so the old job is given up only together with the new
  // one being stored.
  if (auto r = clear_import_journal(journal.conn()); !r) return fail(r.error());
  std::string job = random::uuid_v4();
  {
    auto stmt = journal.conn().prepare("INSERT INTO job(id,plan) VALUES (?,?)");
    if (!stmt) return fail(stmt.error());
    if (auto r = activity::run(*stmt, job, write_import_plan(items)); !r) return fail(r.error());
  }
  if (auto r = tx->commit(); !r) return fail(r.error());
  return job;
}

// No receipts give "[]", not an empty text.
std::string receipts_to_json(const std::vector<nlohmann::json>& receipts) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& r : receipts) array.push_back(r);
  return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace wendro::memory_import
