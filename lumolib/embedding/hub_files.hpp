#pragma once
// The files one load of a model takes from the hub cache. A file that does
// not load for what it holds is not what the repository holds (the answer of
// a proxy or a mirror that sent another body with a 200, a download cut
// short): it is removed from the cache, with the files the same load
// downloaded beside it when it was downloaded too, and the files it took
// that should hold a JSON object and hold none, so that the next load
// fetches them again instead of failing on them for ever. The error says so
// and names the hub's address. A load that failed for another cause (memory,
// a thread that could not start, a failure of the runtime itself) removes
// nothing, and its error says that the files stay and why.
#include <sys/stat.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumolib/embedding/hub.hpp"
#include "wendro/core/result.hpp"

namespace lumolib::embedding {

// Marks the error of a loader that reads files by name (in a folder): the
// files named do not load. A loader that takes them from the hub hands such
// an error to TakenFiles::does_not_load.
struct FilesDoNotLoad : wendro::ErrorDetail {
  FilesDoNotLoad(std::vector<std::string> names, bool not_their_fault)
      : files(std::move(names)), not_their_fault(not_their_fault) {}
  std::vector<std::string> files;
  bool not_their_fault;  // the error was marked so (NotTheFilesFault)
};

// `error` marked as saying that `files` do not load.
wendro::Error files_do_not_load(std::vector<std::string> files, wendro::Error error);

// Marks the error of a load that failed for a cause other than what its
// files hold: the machine's (memory, threads) or the runtime's own. Whatever
// cannot be told apart is marked so: a file is removed only when its
// content is known to be at fault.
struct NotTheFilesFault : wendro::ErrorDetail {};
bool is_not_the_files_fault(const wendro::Error& error);

// The failure of a loader (`what`) that ran out of what the machine gives,
// as an error marked so: std::bad_alloc is "ran out of memory", any other
// exception (a thread that could not start) a system resource, in the
// system's words.
wendro::Error resource_failure(std::string_view what, const std::exception& e);

// `error`, of a load of the files of repository `repo` that failed for a
// cause other than what they hold, saying that they stay in the cache.
wendro::Error files_stay_in_cache(std::string_view repo, wendro::Error error);

class TakenFiles {
 public:
  // What a taken file must hold besides what its own loader checks: a file
  // that should hold a JSON object and holds none goes with the load's
  // failure even when it came from the cache.
  enum class Holds { anything, json_object };

  TakenFiles(const HubClient& hub, HubRepo repo) : hub_(hub), repo_(std::move(repo)) {}

  // The file at `file` in the repository, from the cache or downloaded
  // (HubClient::fetch_file), remembered for does_not_load.
  wendro::Result<std::filesystem::path> fetch(std::string_view file, Holds holds);
  // The same for a file the repository may lack: nothing where it lacks it;
  // another file may then serve in its stead. An answer that tells nothing
  // of the file (the hub out of reach, a proxy that refuses the tunnel, a
  // mirror's 403 for a file it does not hold) gives nothing too, said with
  // the file and the status, where the load's cache was filled by hand: none
  // of the files it took so far was downloaded. Where this load downloaded
  // from the hub, such an answer is the load's failure, as is any other (a
  // download cut short, now or at an earlier start): a load never goes on
  // without a file the repository may hold unsaid.
  wendro::Result<std::optional<std::filesystem::path>> fetch_if_present(std::string_view file, Holds holds);

  // The bytes of the taken file `file` at `path`, at most `max_bytes`: a
  // larger file does not load. A failure to read it carries `context` when
  // one is given, and leaves the file where it is.
  wendro::Result<std::string> read(std::string_view file, const std::filesystem::path& path,
                                   std::uint64_t max_bytes, std::string context);

  // `broken` (paths in the repository) do not load, `error` says why: they
  // are removed from the cache with the files that came with them, and the
  // error says so. When `error` is not their fault, nothing is removed and
  // the error says that they stay in the cache.
  wendro::Error does_not_load(std::vector<std::string> broken, wendro::Error error);
  // The same for the files a FilesDoNotLoad detail of `error` names, each
  // taken as `prefix` followed by its name; any other error is returned as
  // it is.
  wendro::Error does_not_load(wendro::Error error, std::string_view prefix = {});

  const HubRepo& repo() const { return repo_; }
  // What the answer that told nothing of `file`, which this load went
  // without, said; nothing when the load had no such answer for it. A
  // loader that finds no file of a kind then says that the hub could not be
  // asked, not that the repository has none.
  std::optional<std::string> untold(std::string_view file) const;

 private:
  struct Taken {
    std::string file;
    std::filesystem::path path;
    bool downloaded = false;
    struct stat seen {};
    bool json_object = false;
  };

  const HubClient& hub_;
  HubRepo repo_;
  std::vector<Taken> taken_;
  std::vector<std::string> others_;
  std::vector<std::pair<std::string, std::string>> untold_;  // file, what was said
};

}  // namespace lumolib::embedding
