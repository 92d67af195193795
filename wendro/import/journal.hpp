#pragma once
// The import journal: one SQLite file per scope in the canonical data folder,
// a lock file beside it that never waits, one job with its plan and fault,
// one draft per passage and the receipts of applied passages.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "wendro/activity/sqlite.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/result.hpp"
#include "wendro/import/catalog.hpp"
#include "wendro/import/records.hpp"

namespace wendro::memory_import {

// The error detail of a lock another holder has: "Another import is busy".
struct ImportBusy : ErrorDetail {};
inline constexpr std::string_view kBusyMessage = "Another import is busy";

// A refusal the import calls answer with its own status and message.
struct ImportRefusal : ErrorDetail {
  explicit ImportRefusal(int s) : status(s) {}
  int status = 400;
};
Error import_refusal(std::string message, int status = 400);

// A stored JSON text (plan, draft or receipt) that does not parse.
struct JournalTextFailure : ErrorDetail {};

class Journal {
 public:
  Journal(files::LockFile lock, activity::Connection conn) : lock_(std::move(lock)), conn_(std::move(conn)) {}
  activity::Connection& conn() { return conn_; }

 private:
  // Declared first, so the connection closes before the lock is released.
  files::LockFile lock_;
  activity::Connection conn_;
};

Result<fs::path> canonical_data_dir();
Result<fs::path> import_journal_path(const ImportScope& scope);
// The journal's lock, taken without waiting; busy is ImportBusy.
Result<files::LockFile> lock_import_journal(const fs::path& journal_path);
// `.memory-import.lock` in the canonical data folder, taken without waiting.
Result<files::LockFile> lock_memory_import();
Result<Journal> open_journal_database(const fs::path& journal_path, files::LockFile lock);
Result<Journal> open_import_journal(const ImportScope& scope);

struct LoadedJob {
  std::vector<Selection> plan;
  std::optional<std::string> fault;
};
Result<LoadedJob> load_import_job(Journal& journal, const std::string& job);
Result<std::vector<Draft>> load_import_drafts(activity::Connection& conn);
Result<std::optional<nlohmann::json>> load_passage_receipt(Journal& journal, std::uint64_t pos);
Status write_passage_receipt(Journal& journal, std::uint64_t pos, const nlohmann::json& receipt);
Status clear_import_journal(activity::Connection& conn);
Status record_import_fault(Journal& journal, const std::string& text);
Status save_passage_draft(Journal& journal, std::uint64_t pos, const Draft& draft);
// Adds the passage at `pos` with its first draft and clears the job's fault,
// in one transaction.
Status insert_passage_draft(Journal& journal, std::uint64_t pos, const Draft& draft);

// The progress summary of a journal, none when there is no job; takes no lock.
Result<std::optional<nlohmann::json>> read_saved_review(const fs::path& journal_path);
// Empties (damaged texts) or replaces (damaged file) an unreadable journal.
Status discard_saved_review(const ImportScope& scope);

// Checks the selections against the catalog and the caller's idea of the
// current job, then replaces the job; the new job id.
Result<std::string> start_import_job(Journal& journal, const PassageCatalog& catalog,
                                     const std::vector<Selection>& items, const std::optional<std::string>& previous);

// The commit's answer body.
std::string receipts_to_json(const std::vector<nlohmann::json>& receipts);

}  // namespace wendro::memory_import
