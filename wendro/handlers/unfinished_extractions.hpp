#pragma once
// Lesson extractions kept on disk while they run: each slice handed to an
// extraction is written to `<data>/learning/.unfinished/<id>.json` before
// its job starts and removed once the job is done with it. As the job goes
// on, the file is replaced by one that holds its progress too: the main
// model's answer, and which items of it are stored or turned down. A stop
// ends the job at once, and a crash (kill -9) ends the process: either way
// the file stays, and the next server on the data folder goes on with the
// extraction from there (a file without an answer runs it from the start).
// The file is held (flock) by the process whose job runs it, so that a
// second server on the same folder leaves it alone; each file that replaces
// it is held from its making on, so the hold never lapses.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wendro/codec/codec.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/result.hpp"
#include "wendro/record/authorization.hpp"
#include "wendro/record/message.hpp"
#include "wendro/record/session_records.hpp"
#include "wendro/record/steering.hpp"
#include "wendro/supervisor/learning/extract.hpp"

namespace wendro::handlers {

// What an extraction needs of its session, as kept on disk.
struct UnfinishedExtraction {
  std::string session_id;
  std::string role;
  std::string project;
  std::vector<record::Message> messages;
  std::optional<std::string> start_key;
  std::uint32_t attempts = 0;
  std::optional<record::TeamSession> team;
  bool interactive = false;
  record::LearningOutcome outcome = record::LearningOutcome::unknown;
  std::vector<std::string> injected;
  std::vector<record::Observation> observations;
  std::vector<std::string> capabilities;
  std::vector<std::string> mcp_servers;
  supervisor::learning::ExtractionProgress progress;
  bool operator==(const UnfinishedExtraction&) const = default;
};

// The folder the kept extractions live in.
Result<std::filesystem::path> unfinished_extractions_dir();

// One kept extraction, held by this process while it lives. Dropping it
// without done() leaves the file for the next start.
class KeptExtraction {
 public:
  KeptExtraction(files::UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  KeptExtraction(const KeptExtraction&) = delete;
  KeptExtraction& operator=(const KeptExtraction&) = delete;
  // Replaces the file by one holding `extraction` (flushed to disk, then
  // renamed over it), held from its making on. A failure names the file;
  // the file is then as it was.
  Status rewrite(const UnfinishedExtraction& extraction);
  // The extraction is over (it ran, or failed in a way it keeps no more):
  // the file goes.
  void done();
  // Whether the file is still kept (done() not called).
  bool held() const { return fd_.get() >= 0; }
  const std::filesystem::path& path() const { return path_; }

 private:
  files::UniqueFd fd_;
  std::filesystem::path path_;
};

// Writes the extraction to a new file of the folder (flushed to disk) and
// holds it. A failure names the file or folder.
Result<std::shared_ptr<KeptExtraction>> keep_extraction(const UnfinishedExtraction& extraction);

// One extraction found in the folder, now held by this process.
struct FoundExtraction {
  UnfinishedExtraction extraction;
  std::shared_ptr<KeptExtraction> kept;
};

// The kept extractions no process holds: each read and held. A file that
// cannot be read is said once per process, and left where it is.
std::vector<FoundExtraction> take_unheld_extractions();

}  // namespace wendro::handlers

WENDRO_RECORD_CODEC(wendro::handlers::UnfinishedExtraction);
