#pragma once
// The model hub: its cache on disk, a small download client, and what the
// local models read from a model's `config.json` (vector length, architecture).
//
// Cache layout (the hub's standard one): the file at path P of repository O/N,
// taken at a revision that resolved to commit C, lies at
//   <hub cache>/models--O--N/snapshots/C/P
// and `models--O--N/refs/<branch>` holds the commit a branch resolved to. A
// file the hub does not have at commit C is remembered by an empty marker at
// `models--O--N/.no_exist/C/P`. A filled cache answers without any request.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "wendro/core/result.hpp"

namespace lumolib::embedding {

struct ModelConfig;

inline constexpr std::string_view kDefaultHubEndpoint = "https://huggingface.co";

// The hub's address for this machine: HF_ENDPOINT when it is set and not
// empty (a mirror), else the public address.
std::string hub_endpoint();

// The library's model download folder: ${XDG_CACHE_HOME:-$HOME/.cache}/lumolib/huggingface,
// created with its parents. "Could not determine cache directory" without a home.
wendro::Result<std::filesystem::path> model_cache_dir();

struct HubOptions {
  // The hub cache; empty: the folder `hub` inside model_cache_dir().
  std::filesystem::path cache_dir;
  // The hub's base address (scheme, host, port).
  std::string endpoint = hub_endpoint();
  // Each wait for the answer head or for more body data.
  std::chrono::milliseconds idle_timeout{60'000};
  // The largest file a download may bring.
  std::uint64_t max_file_bytes = 8ull << 30;
  // Sent as a bearer token to the hub's own address only; never logged.
  std::optional<std::string> access_token;
  // False: a download whose lock another process holds fails at once with
  // an error that is_download_lock_busy() recognises, for the caller to wait.
  bool wait_for_download_lock = true;
};

// Whether a fetch failed only because another process holds the file's download lock.
bool is_download_lock_busy(const wendro::Error& error);
// Whether a fetch failed because the repository has no such file at the
// revision (a loader may then take another file in its stead).
bool is_not_in_repository(const wendro::Error& error);
// Whether a fetch failed because the download ended before its body did
// (or brought other bytes than the hub announced), now or at an earlier
// start whose cut the cache remembers: nothing of it was kept, and the
// repository has the file.
bool is_download_cut(const wendro::Error& error);
// Whether a fetch failed because the hub could not be reached at all (no
// connection, no answer in time, or a proxy that refused the tunnel to it):
// it told nothing of the repository.
bool is_hub_out_of_reach(const wendro::Error& error);
// What happened, when a fetch failed with an answer that tells nothing of
// the file: the hub out of reach, or a refusal of the hub's that is not the
// file's absence (401, 403, 429, 5xx: a mirror's or an object store's answer
// for a file it does not hold, a gated repository, a hub in trouble), e.g.
// "the model hub at https://… answered HTTP 403". Nothing for any other
// failure (a cut, a redirect's target that failed a file the hub named).
std::optional<std::string> untold_of_the_file(const wendro::Error& error);
// Whether such a failure came with a status (the hub's, or a proxy's refusal).
bool untold_with_a_status(const wendro::Error& error);

// A repository of the hub: `owner/name` and a revision (a branch or a commit).
struct HubRepo {
  std::string id;
  std::string revision = "main";
};

// Checks that run before a name reaches a path or an address.
// Owner and name are each one plain component ([A-Za-z0-9._-], not "." or "..").
wendro::Status check_repo_id(std::string_view id);
// Relative, '/'-separated, no empty, "." or ".." component, no backslash or control character.
wendro::Status check_repo_path(std::string_view path);
// A branch name (letters, digits, '.', '_', '-', '/' between components, no "..") or a hex commit id.
wendro::Status check_revision(std::string_view revision);
// 40 lower-case hexadecimal digits.
bool is_commit_id(std::string_view revision);

// A path segment (or, with keep_slash, a path) percent-encoded for a hub
// address: unreserved characters stay, every other byte becomes %XX.
std::string percent_encode(std::string_view text, bool keep_slash);

// A file of a repository in the cache, and whether the fetch that gave it
// downloaded it.
struct HubFile {
  std::filesystem::path path;
  bool downloaded = false;
};

class HubClient {
 public:
  // Builds the client with its cache folder (created when missing).
  static wendro::Result<HubClient> open(const HubOptions& options = {});

  // The local path of `path` in `repo` at its revision. Cache first: no
  // request when the cache holds the file (or knows it is missing). Otherwise
  // the file is downloaded under a lock shared by every process, into a
  // temporary file that is renamed into the cache once complete and, when
  // the hub names its SHA-256, checked.
  wendro::Result<std::filesystem::path> fetch(const HubRepo& repo, std::string_view path) const;
  wendro::Result<HubFile> fetch_file(const HubRepo& repo, std::string_view path) const;

  // Removes the cached file of `path` in `repo` (under its download lock)
  // while it is still the file `seen` describes, so that the next fetch
  // downloads it again: for a file that turned out not to be what the
  // repository holds.
  void forget(const HubRepo& repo, std::string_view path, const struct stat& seen) const;

  const std::filesystem::path& cache_dir() const { return options_.cache_dir; }
  const std::string& endpoint() const { return options_.endpoint; }

 private:
  explicit HubClient(HubOptions options) : options_(std::move(options)) {}
  HubOptions options_;
};

// The hub client with its cache under the options' folder (model_cache_dir()/hub
// by default); a failure carries "Failed to initialize HuggingFace API".
wendro::Result<HubClient> open_model_hub(const HubOptions& options = {});
// The local path of `path` in `repo`, from the cache or downloaded into it.
wendro::Result<std::filesystem::path> fetch_model_file(const HubClient& hub, const HubRepo& repo, std::string_view path);

// The model revision: the name of the folder that holds a fetched config.json
// (the snapshot's commit id).
wendro::Result<std::string> snapshot_revision(const std::filesystem::path& config_path, std::string_view model);

// The vector length from `hidden_size`, `d_model`, `embedding_size` or `dim`.
wendro::Result<std::uint64_t> read_config_dimension(const std::filesystem::path& path);
wendro::Result<std::uint64_t> parse_config_dimension(std::string_view text, std::string_view model);

enum class ModelArchitecture : std::uint8_t { Bert, Roberta, JinaBert, JinaCodeBert, Qwen2, Qwen3, MPNet };

wendro::Result<ModelArchitecture> detect_architecture(const ModelConfig& config);

// Reads a whole regular file of at most `max_bytes` (files::read_file); a
// larger one is refused, and so is a named pipe or a device, without waiting.
wendro::Result<std::string> read_bounded_file(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace lumolib::embedding
