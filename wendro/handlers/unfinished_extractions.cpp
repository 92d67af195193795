#include "wendro/handlers/unfinished_extractions.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "wendro/config/folders.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/random.hpp"
#include "wendro/core/utf8.hpp"

WENDRO_RECORD_CODEC(wendro::supervisor::learning::ExtractionProgress);

namespace wendro::codec {

template <>
struct Record<supervisor::learning::ExtractionProgress> {
  using T = supervisor::learning::ExtractionProgress;
  static constexpr std::string_view display = "ExtractionProgress";
  static constexpr auto fields = std::tuple{
      defaulted("answer", &T::answer),
      defaulted("existing", &T::existing),
      defaulted("experience_done", &T::experience_done),
      defaulted("experience", &T::experience),
      defaulted("notes", &T::notes),
      defaulted("lessons", &T::lessons),
      defaulted("stored", &T::stored),
  };
};

template <>
struct Record<handlers::UnfinishedExtraction> {
  using T = handlers::UnfinishedExtraction;
  static constexpr std::string_view display = "UnfinishedExtraction";
  static constexpr auto fields = std::tuple{
      required("session_id", &T::session_id),
      defaulted("role", &T::role),
      defaulted("project", &T::project),
      defaulted("messages", &T::messages),
      defaulted("start_key", &T::start_key),
      defaulted("attempts", &T::attempts),
      defaulted("team", &T::team),
      defaulted("interactive", &T::interactive),
      defaulted("outcome", &T::outcome),
      defaulted("injected", &T::injected),
      defaulted("observations", &T::observations),
      defaulted("capabilities", &T::capabilities),
      defaulted("mcp_servers", &T::mcp_servers),
      defaulted("progress", &T::progress),
  };
};

}  // namespace wendro::codec

WENDRO_RECORD_CODEC_DEFINE(wendro::supervisor::learning::ExtractionProgress)
WENDRO_RECORD_CODEC_DEFINE(wendro::handlers::UnfinishedExtraction)

namespace wendro::handlers {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTempPrefix = ".extraction.tmp";

Error file_error(const std::string& what, const fs::path& path, int error) {
  return Error(what + " " + path.string()).caused_by(errno_text(error));
}

// Whether `path` still names the file open at `fd`.
bool still_named(int fd, const fs::path& path) {
  struct stat open{};
  struct stat named{};
  return ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
         open.st_ino == named.st_ino;
}

// Says a file that cannot be read once per process.
void say_unreadable(const fs::path& path, const Error& error) {
  static std::mutex mutex;
  static std::set<std::string> said;
  {
    std::lock_guard lock(mutex);
    if (!said.insert(path.string()).second) return;
  }
  log::failure(utf8::replace_controls(
      "A lesson extraction that an earlier run of the server left unfinished cannot be read, so it is not run: " +
      error.to_string()));
}

// Writes the extraction to a temporary file of the folder, flushed to disk,
// then names it `path` (replacing what had that name); the file is held
// from its making on, and the hold goes with it to its name, so no other
// process can take the extraction in between. On failure nothing is named.
Result<files::UniqueFd> write_held(const UnfinishedExtraction& extraction, const fs::path& path) {
  auto text = codec::to_json_text(extraction);
  if (!text) return fail(std::move(text.error()));
  const fs::path folder = path.parent_path();
  auto temp = files::make_held_temp(folder, std::string(kTempPrefix));
  if (!temp) return fail(Error("Failed to create a file in " + folder.string()).caused_by(temp.error()));
  auto& [fd, temp_path] = *temp;
  auto remove_temp = [&] { ::unlink(temp_path.c_str()); };
  if (auto written = files::write_all(fd.get(), *text); !written) {
    remove_temp();
    return fail(Error("Failed to write " + temp_path.string()).caused_by(written.error()));
  }
  if (::fsync(fd.get()) != 0) {
    const int e = errno;
    remove_temp();
    return fail(file_error("Failed to flush", temp_path, e));
  }
  if (::rename(temp_path.c_str(), path.c_str()) != 0) {
    const int e = errno;
    remove_temp();
    return fail(file_error("Failed to name", path, e));
  }
  files::sync_folder(folder);
  return std::move(fd);
}

}  // namespace

Result<fs::path> unfinished_extractions_dir() {
  auto data = config::data_dir();
  if (!data) return fail(std::move(data.error()));
  return *data / "learning" / ".unfinished";
}

void KeptExtraction::done() {
  if (fd_.get() < 0) return;
  // Only while the name is still this file's: nothing else is removed.
  if (still_named(fd_.get(), path_)) ::unlink(path_.c_str());
  fd_.reset();
}

Result<std::shared_ptr<KeptExtraction>> keep_extraction(const UnfinishedExtraction& extraction) {
  auto folder = unfinished_extractions_dir();
  if (!folder) return fail(std::move(folder.error()));
  if (auto made = files::create_dirs(*folder, 0700); !made)
    return fail(Error("Failed to create " + folder->string()).caused_by(made.error()));
  const fs::path path = *folder / (random::uuid_v4() + ".json");
  auto fd = write_held(extraction, path);
  if (!fd) return fail(std::move(fd.error()));
  return std::make_shared<KeptExtraction>(std::move(*fd), path);
}

Status KeptExtraction::rewrite(const UnfinishedExtraction& extraction) {
  if (fd_.get() < 0 || !still_named(fd_.get(), path_)) return fail("the kept file " + path_.string() + " is gone");
  auto fd = write_held(extraction, path_);
  if (!fd) return fail(std::move(fd.error()));
  // The old file's hold goes with it: a server that opened it meanwhile
  // finds its name taken by the new one, which this process holds.
  fd_ = std::move(*fd);
  return {};
}

std::vector<FoundExtraction> take_unheld_extractions() {
  std::vector<FoundExtraction> found;
  auto folder = unfinished_extractions_dir();
  if (!folder) return found;
  // What a writer killed half-way left: its temporary files, once dead.
  files::remove_stale_temps(*folder, [](std::string_view name) { return files::is_temp_name(name, kTempPrefix); });
  DIR* dir = ::opendir(folder->c_str());
  if (!dir) return found;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.starts_with('.') || !name.ends_with(".json")) continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    const fs::path path = *folder / name;
    // (Never waiting on a named pipe, nor following a link.)
    auto opened = files::open_regular_file(path, false);
    if (!opened) continue;  // gone meanwhile, or no file of ours
    files::UniqueFd fd = std::move(*opened);
    // Held by the process whose job runs it (this one's too).
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // A job that ended meanwhile has taken it away.
    if (!still_named(fd.get(), path)) continue;
    auto text = files::read_open_file(fd.get());
    if (!text) {
      say_unreadable(path, Error("Failed to read " + path.string()).caused_by(text.error()));
      continue;
    }
    auto extraction = codec::read_json<UnfinishedExtraction>(*text);
    if (!extraction) {
      say_unreadable(path, Error("Failed to parse " + path.string()).caused_by(extraction.error()));
      continue;
    }
    found.push_back({std::move(*extraction), std::make_shared<KeptExtraction>(std::move(fd), path)});
  }
  return found;
}

}  // namespace wendro::handlers
