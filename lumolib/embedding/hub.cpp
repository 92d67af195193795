/*
 * Fetches model files from a model hub into a local cache and reads facts out of their
 * config.json. A fetch checks the names, looks in the cache, takes a lock and looks again, then
 * follows redirects while the body streams into a temporary file that is hashed on the way. A good
 * file is renamed to snapshots/commit/path, and refs/revision records which commit a branch meant.
 * Markers under .no_exist and .cut remember absent files and broken downloads for later starts.
 * Errors carry typed details, which the is_ and untold_ functions read back so that callers need
 * not parse messages.
 */
#include "lumolib/embedding/hub.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include <boost/url.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "lumolib/embedding/model_config.hpp"
#include "lumolib/http/client.hpp"
#include "lumolib/llm/log_event.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/sha256.hpp"
#include "wendro/core/utf8.hpp"

namespace lumolib::embedding {

namespace fs = std::filesystem;
using wendro::Error;
using wendro::Result;
using wendro::Status;
using wendro::fail;

namespace {

constexpr std::string_view kHubTarget = "lumolib::embedding::provider::huggingface";
// Counts requests, not only redirects: nine redirects are followed, and one in the tenth answer is
// an error.
constexpr int kMaxRedirects = 10;

// An empty text is not hexadecimal, and neither are upper-case digits; callers that accept those
// lower them first.
bool is_lower_hex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return !text.empty();
}

// Plain ASCII ranges, independent of the locale. Repository names, revisions and percent-encoding
// share this set, so widening it changes all three.
bool is_plain_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  if (host.substr(0, 4) != "127.") return false;
  for (char c : host)
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  return true;
}

// An address a download may go to: https anywhere, http on the loopback only.
Status check_download_url(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return fail(fmt::format("refusing the download address {}: not an absolute URL",
                                       lumolib::http::describe_target(url)));
  std::string scheme(parsed->scheme());
  if (scheme == "https") return {};
  if (scheme == "http" && is_loopback_host(parsed->encoded_host())) return {};
  return fail(fmt::format("refusing the download address {}: only https is allowed (http only on the loopback)",
                          lumolib::http::describe_target(url)));
}

// A Location may be relative: "/x/y" against a base keeps the base's scheme and host. The result
// still has to pass check_download_url before it is requested.
Result<std::string> resolve_location(std::string_view base, std::string_view location) {
  auto base_url = boost::urls::parse_absolute_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!base_url || !ref) return fail("the hub sent a redirect with an invalid Location");
  boost::urls::url out;
  if (auto r = boost::urls::resolve(*base_url, *ref, out); !r)
    return fail("the hub sent a redirect with an invalid Location");
  return std::string(out.buffer());
}

std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  return std::string(text);
}

// The SHA-256 an ETag names: 64 hexadecimal digits, quotes and a weak mark removed.
std::optional<std::string> sha256_of_etag(std::string_view etag) {
  // The weak mark stands outside the quotes, so it has to go first. Upper-case digits are lowered
  // to compare equal with hex_digest.
  std::string value = trim(etag);
  if (value.rfind("W/", 0) == 0) value.erase(0, 2);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  for (auto& c : value)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  // An ETag of another form, for instance one of 40 digits, is no SHA-256 and gives no value; it
  // is then not used to check the download.
  if (value.size() == 64 && is_lower_hex(value)) return value;
  return std::nullopt;
}

// A download in progress: a temporary file in the repository's folder, its
// byte count and running SHA-256.
class Download : public lumolib::http::StreamHandler {
 public:
  // A constructor cannot return an error, so a failure to make the file is kept in open_error_,
  // and the caller must ask ready() before it downloads.
  Download(const fs::path& folder, std::uint64_t cap) : cap_(cap), ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    // Downloads that a killed process left go first, once per process; one
    // running in another process holds its file and stays.
    wendro::files::remove_stale_temps_once(folder, "downloads", [](std::string_view name) {
      return wendro::files::is_temp_name(name, ".incomplete-");
    });
    // Held until the file has its final name or is removed.
    if (auto made = wendro::files::make_held_temp(folder, ".incomplete-")) {
      // From here on this object owns the descriptor and has to close it.
      fd_ = made->first.release();
      temp_ = std::move(made->second);
    } else {
      open_error_ = made.error().to_string();
    }
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }
  // Removes the temporary file unless keep_as gave it its final name, so each early return of the
  // download leaves no partial file behind.
  ~Download() override {
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.empty() && !kept_) {
      std::error_code ec;
      fs::remove(temp_, ec);
    }
  }

  // Each hop overwrites the head, so head() is the last answer received. Bodies of redirects are
  // refused here, so they add nothing to the byte count, the digest or the file.
  bool on_head(const lumolib::http::Response& head) override {
    head_ = head;
    // Only a successful answer's body is read; a redirect or a refusal is
    // judged by its head alone.
    return head.status >= 200 && head.status < 300;
  }
  // The cap is tested before the write, so the file never grows past it. A false return stops the
  // transfer, and too_large_ or write_error_ then tells the reason.
  bool on_data(std::string_view piece) override {
    bytes_ += piece.size();
    if (bytes_ > cap_) {
      too_large_ = true;
      return false;
    }
    EVP_DigestUpdate(ctx_.get(), piece.data(), piece.size());
    if (auto w = wendro::files::write_all(fd_, piece); !w) {
      write_error_ = w.error().to_string();
      return false;
    }
    return true;
  }

  // Finalizing ends the hash context, so this is called once, after the last piece.
  std::string hex_digest() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // Each byte gives two digits, high half first: 0xa5 becomes "a5".
    for (unsigned int i = 0; i < length; ++i) {
      out.push_back(kHex[digest[i] >> 4]);
      out.push_back(kHex[digest[i] & 15]);
    }
    return out;
  }

  // Flushes the file and renames it to `target`.
  Status keep_as(const fs::path& target) {
    // Flushed before the rename, so that after a crash the final name cannot stand for content
    // that never reached the disk.
    if (::fsync(fd_) != 0) return fail("Failed to flush the downloaded file: " + wendro::errno_text(errno));
    // The temporary file lies in the repository's own folder, so the rename normally stays within
    // one file system and puts the whole file in place in one step.
    if (::rename(temp_.c_str(), target.c_str()) != 0)
      return fail("Failed to move the downloaded file into the cache: " + wendro::errno_text(errno));
    // Set as soon as the rename succeeds; otherwise the destructor would try to remove the
    // temporary name.
    kept_ = true;
    ::close(fd_);
    // Marks the descriptor as closed, so the destructor does not close it a second time.
    fd_ = -1;
    // Syncs the folder too, because the new name is stored there and not in the file.
    wendro::files::sync_folder(target.parent_path());
    return {};
  }

  bool ready() const { return fd_ >= 0; }
  const std::string& open_error() const { return open_error_; }
  const lumolib::http::Response& head() const { return head_; }
  bool too_large() const { return too_large_; }
  const std::string& write_error() const { return write_error_; }
  std::uint64_t bytes() const { return bytes_; }

 private:
  std::uint64_t cap_;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
  int fd_ = -1;
  fs::path temp_;
  // True once the file has its final name; the destructor then leaves it alone.
  bool kept_ = false;
  std::string open_error_;
  lumolib::http::Response head_;
  // Counts bytes received, including a piece that went over the cap and was not written.
  std::uint64_t bytes_ = 0;
  bool too_large_ = false;
  std::string write_error_;
};

struct RepoParts {
  std::string owner;
  std::string name;
};

// The id must have passed check_repo_id. Without a slash, npos + 1 wraps to 0 and both parts would
// be the whole id.
RepoParts split_repo(std::string_view id) {
  auto slash = id.find('/');
  return {std::string(id.substr(0, slash)), std::string(id.substr(slash + 1))};
}

// What the cache knows of a file: its path, that the hub lacks it, or nothing.
struct CacheAnswer {
  std::optional<fs::path> path;
  bool missing = false;
  // Set whenever the revision led to a commit, even if nothing is known of the file there; the
  // download uses it to find an earlier cut.
  std::string commit;
};

// Content that is not a commit id counts as no ref, so a damaged file leads to a new download and
// is never used as a folder name.
std::optional<std::string> read_ref(const fs::path& ref) {
  auto text = read_bounded_file(ref, 4096);
  if (!text) return std::nullopt;
  std::string commit = trim(*text);
  if (!is_commit_id(commit)) return std::nullopt;
  return commit;
}

// A commit id is used directly, while a branch goes through its ref file. A branch without a ref
// gives an empty answer, even if a snapshot holds the file.
CacheAnswer look_up(const fs::path& repo_dir, const HubRepo& repo, std::string_view path) {
  CacheAnswer answer;
  std::optional<std::string> commit =
      is_commit_id(repo.revision) ? std::optional<std::string>(repo.revision) : read_ref(repo_dir / "refs" / repo.revision);
  if (!commit) return answer;
  answer.commit = *commit;
  std::error_code ec;
  fs::path file = repo_dir / "snapshots" / *commit / std::string(path);
  if (fs::is_regular_file(file, ec)) {
    answer.path = file;
    return answer;
  }
  // Asked only after the snapshot, so a file that is present wins over a marker that says it is
  // missing.
  if (fs::exists(repo_dir / ".no_exist" / *commit / std::string(path), ec)) answer.missing = true;
  return answer;
}

// Empty details that only mark an error; is_not_in_repository and is_download_cut find them by
// their type.
struct NotInRepository : wendro::ErrorDetail {};
struct DownloadCut : wendro::ErrorDetail {};
// An answer that tells nothing of the file: the hub out of reach, or a
// refusal that is not its absence. `said` is what happened ("the model hub
// at … answered HTTP 403"), `status` the status that came with it, if any.
struct Untold : wendro::ErrorDetail {
  Untold(std::string text, std::optional<std::uint16_t> code, bool reach)
      : said(std::move(text)), status(code), out_of_reach(reach) {}
  std::string said;
  std::optional<std::uint16_t> status;
  // True when no answer came from the hub at all, false when it answered with a refusal.
  bool out_of_reach;
};

// A download that did not end leaves its cause here, at the commit and the
// file's path, so that a later start that cannot download it again says so
// rather than take the file for one the repository lacks.
fs::path cut_marker(const fs::path& repo_dir, std::string_view commit, std::string_view path) {
  return repo_dir / ".cut" / std::string(commit) / std::string(path);
}

void remember_cut(const fs::path& repo_dir, std::string_view commit, std::string_view path, std::string_view what) {
  // Without a commit there is no place to record the cut. A marker that cannot be written is
  // ignored, because the download's own error is already on its way to the caller.
  if (commit.empty()) return;
  const fs::path marker = cut_marker(repo_dir, commit, path);
  if (wendro::files::create_dirs(marker.parent_path())) (void)wendro::files::write_file_atomic(marker, what);
}

std::optional<std::string> earlier_cut(const fs::path& repo_dir, std::string_view commit, std::string_view path) {
  if (commit.empty()) return std::nullopt;
  auto text = read_bounded_file(cut_marker(repo_dir, commit, path), 4096);
  if (!text) return std::nullopt;
  std::string what = trim(*text);
  // The marker's existence is what counts. If its text is empty or not valid UTF-8, a general
  // wording replaces it and the cut is still reported.
  if (what.empty() || !wendro::utf8::valid(what)) what = "it was cut short";
  return what;
}

void forget_cut(const fs::path& repo_dir, std::string_view commit, std::string_view path) {
  if (commit.empty()) return;
  std::error_code ec;
  fs::remove(cut_marker(repo_dir, commit, path), ec);
}

Error not_found(const HubRepo& repo, std::string_view path) {
  return Error(fmt::format("{} has no file {} at revision {}", repo.id, path, repo.revision)).with_detail(NotInRepository());
}

}  // namespace

// Percent-encodes everything but the unreserved characters (and '/' when kept).
std::string percent_encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The loop variable is unsigned because a byte above 0x7f would otherwise be negative and c >> 4
  // would index before the table. Example: a space becomes "%20", and "a/b" becomes "a%2Fb" unless
  // slashes are kept.
  for (unsigned char c : text) {
    if (is_plain_name_char(static_cast<char>(c)) || c == '~' || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Short ids and upper-case ones are not accepted here, so they are treated as branch names.
bool is_commit_id(std::string_view revision) { return revision.size() == 40 && is_lower_hex(revision); }

// Both parts become part of a folder name and of the URL. The cut is at the first slash, and a
// slash is no plain character, so "a/b/c" fails on its second part "b/c".
Status check_repo_id(std::string_view id) {
  auto slash = id.find('/');
  auto plain = [](std::string_view part) {
    if (part.empty() || part.size() > 96 || part == "." || part == "..") return false;
    for (char c : part)
      if (!is_plain_name_char(c)) return false;
    return true;
  };
  if (slash == std::string_view::npos || !plain(id.substr(0, slash)) || !plain(id.substr(slash + 1)))
    return fail(fmt::format("invalid model repository '{}': expected owner/name, each a plain name of letters, "
                            "digits, '.', '_' or '-'",
                            id));
  return {};
}

// The path is appended to folders of the cache, so a component that could climb out of them, or an
// absolute path, is refused.
Status check_repo_path(std::string_view path) {
  auto refuse = [&] {
    return fail(fmt::format("invalid file path '{}' in a model repository: it must be relative, without empty, "
                            "'.' or '..' components",
                            path));
  };
  if (path.empty() || path.size() > 1024 || path.front() == '/') return refuse();
  size_t start = 0;
  // The comparison includes the end of the text so that a trailing slash is seen: for "a/" the
  // second round starts at 2, finds an empty component and refuses the path.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return refuse();
    start = end + 1;
  }
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f || c == '\\') return refuse();
  return {};
}

// The revision names a file under refs, so ".." and empty components are refused, while a branch
// such as "feature/x" is allowed. An id of 40 hexadecimal digits passes the same test.
Status check_revision(std::string_view revision) {
  auto refuse = [&] {
    return fail(fmt::format("invalid model revision '{}': expected a branch name or a commit id", revision));
  };
  if (revision.empty() || revision.size() > 255 || revision.front() == '/' || revision.back() == '/' ||
      revision.front() == '-' || revision.find("..") != std::string_view::npos ||
      revision.find("//") != std::string_view::npos)
    return refuse();
  for (char c : revision)
    if (!is_plain_name_char(c) && c != '/') return refuse();
  return {};
}

// An empty variable counts as not set.
std::string hub_endpoint() {
  const char* endpoint = std::getenv("HF_ENDPOINT");
  return endpoint && *endpoint ? std::string(endpoint) : std::string(kDefaultHubEndpoint);
}

// A relative XDG_CACHE_HOME is ignored in favour of .cache in the home folder. The folder is
// created before it is returned.
Result<fs::path> model_cache_dir() {
  fs::path base;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else if (auto home = wendro::files::profile_folder()) {
    base = *home / ".cache";
  } else {
    return fail("Could not determine cache directory");
  }
  fs::path folder = base / "lumolib" / "huggingface";
  if (auto made = wendro::files::create_dirs(folder); !made) return tl::unexpected(made.error());
  return folder;
}

// The limit is cut down to what size_t can hold, for platforms where that is narrower than 64
// bits.
Result<std::string> read_bounded_file(const fs::path& path, std::uint64_t max_bytes) {
  return wendro::files::read_file(
      path, {.max_size = static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, SIZE_MAX))});
}

namespace {
struct DownloadLockBusy : wendro::ErrorDetail {};
}  // namespace

bool is_download_lock_busy(const wendro::Error& error) { return error.find_detail<DownloadLockBusy>() != nullptr; }
bool is_not_in_repository(const wendro::Error& error) { return error.find_detail<NotInRepository>() != nullptr; }
bool is_download_cut(const wendro::Error& error) { return error.find_detail<DownloadCut>() != nullptr; }
bool is_hub_out_of_reach(const wendro::Error& error) {
  const auto* untold = error.find_detail<Untold>();
  return untold && untold->out_of_reach;
}
// A cut is ruled out first: it means that the repository has the file, so the error does tell
// something of it.
std::optional<std::string> untold_of_the_file(const wendro::Error& error) {
  if (is_download_cut(error)) return std::nullopt;
  const auto* untold = error.find_detail<Untold>();
  if (!untold) return std::nullopt;
  return untold->said;
}
// This can also hold for a hub out of reach, when a proxy refused the tunnel with a status of its
// own; a plain connection failure has none.
bool untold_with_a_status(const wendro::Error& error) {
  const auto* untold = error.find_detail<Untold>();
  return untold && untold->status;
}

// Settles the options once, so that later calls can rely on a cache folder that exists and an
// endpoint without a closing slash. An endpoint made of slashes alone becomes empty and is refused
// as not absolute.
Result<HubClient> HubClient::open(const HubOptions& options) {
  HubOptions settled = options;
  if (settled.cache_dir.empty()) {
    auto base = model_cache_dir();
    if (!base) return tl::unexpected(base.error());
    settled.cache_dir = *base / "hub";
  }
  while (!settled.endpoint.empty() && settled.endpoint.back() == '/') settled.endpoint.pop_back();
  if (auto ok = check_download_url(settled.endpoint); !ok) return tl::unexpected(ok.error());
  if (auto made = wendro::files::create_dirs(settled.cache_dir); !made)
    return tl::unexpected(std::move(made.error()).context("Failed to create " + settled.cache_dir.string()));
  return HubClient(std::move(settled));
}

Result<fs::path> HubClient::fetch(const HubRepo& repo, std::string_view path) const {
  auto file = fetch_file(repo, path);
  if (!file) return tl::unexpected(std::move(file.error()));
  return std::move(file->path);
}

namespace {

// Example: "bench/bert6" gets the folder "models--bench--bert6".
fs::path repo_folder(const fs::path& cache, std::string_view id) {
  auto [owner, name] = split_repo(id);
  return cache / ("models--" + owner + "--" + name);
}

// The lock that one download of a file holds, across threads and processes.
Result<std::optional<wendro::files::LockFile>> download_lock(const fs::path& repo_dir, const HubRepo& repo,
                                                             std::string_view path, bool wait) {
  const fs::path locks = repo_dir / ".locks";
  if (auto made = wendro::files::create_dirs(locks); !made)
    return tl::unexpected(std::move(made.error()).context("Failed to create " + locks.string()));
  // Neither part can hold a zero byte after its check, so the key is unambiguous: revision "a"
  // with path "b/c" and revision "a/b" with path "c" get different locks. Hashing it gives a file
  // name of fixed length without slashes.
  std::string key = repo.revision;
  key.push_back('\0');
  key.append(path);
  auto lock = wendro::files::LockFile::acquire(
      locks / (wendro::sha256::hex_digest(key) + ".lock"),
      wait ? wendro::files::LockFile::Wait::block : wendro::files::LockFile::Wait::try_once);
  if (!lock) return tl::unexpected(std::move(lock.error()).context("Failed to lock the model download"));
  return lock;
}

}  // namespace

// Removes a cached file only if it is still the one the caller saw. Waiting for the lock keeps
// this apart from a running download, and each failure simply leaves the cache as it is.
void HubClient::forget(const HubRepo& repo, std::string_view path, const struct stat& seen) const {
  if (!check_repo_id(repo.id) || !check_repo_path(path) || !check_revision(repo.revision)) return;
  const fs::path repo_dir = repo_folder(options_.cache_dir, repo.id);
  auto lock = download_lock(repo_dir, repo, path, true);
  if (!lock || !*lock) return;
  auto cached = look_up(repo_dir, repo, path);
  struct stat now{};
  // Device and inode together identify the file. If another process has put a new download in
  // place since, they normally differ and the new file stays.
  if (cached.path && ::lstat(cached.path->c_str(), &now) == 0 && now.st_dev == seen.st_dev &&
      now.st_ino == seen.st_ino && ::unlink(cached.path->c_str()) == 0)
    wendro::files::sync_folder(cached.path->parent_path());
}

// The result's flag tells whether this call downloaded the file (true) or found it in the cache
// (false). The names are checked before anything else, because paths and the URL are built from
// them.
Result<HubFile> HubClient::fetch_file(const HubRepo& repo, std::string_view path) const {
  if (auto ok = check_repo_id(repo.id); !ok) return tl::unexpected(ok.error());
  // A path no repository can hold is one this one lacks.
  if (auto ok = check_repo_path(path); !ok) return tl::unexpected(std::move(ok.error()).with_detail(NotInRepository()));
  if (auto ok = check_revision(repo.revision); !ok) return tl::unexpected(ok.error());
  auto [owner, name] = split_repo(repo.id);
  const fs::path repo_dir = repo_folder(options_.cache_dir, repo.id);

  // This first look takes no lock, so a file already in the cache costs neither waiting nor a
  // request.
  if (auto cached = look_up(repo_dir, repo, path); cached.path) return HubFile{*cached.path, false};
  else if (cached.missing) return tl::unexpected(not_found(repo, path));

  // One download of a file at a time, across threads and processes.
  auto lock = download_lock(repo_dir, repo, path, options_.wait_for_download_lock);
  if (!lock) return tl::unexpected(std::move(lock.error()));
  // An empty lock without an error means that someone else holds it, which is its own kind of
  // error so that callers can tell it from a failure.
  if (!*lock) return fail(wendro::Error("another process is downloading " + std::string(path)).with_detail(DownloadLockBusy{}));
  // Looks again under the lock, because the holder waited for may have just downloaded this file
  // or found it missing.
  const CacheAnswer cached = look_up(repo_dir, repo, path);
  if (cached.path) return HubFile{*cached.path, false};
  if (cached.missing) return tl::unexpected(not_found(repo, path));

  lumolib::llm::log_debug(kHubTarget, fmt::format("downloading {} of {} at {}", path, repo.id, repo.revision));
  // A slash in the revision is encoded, since the revision has to stay one segment of the URL; the
  // slashes of the path are kept.
  std::string url = fmt::format("{}/{}/{}/resolve/{}/{}", options_.endpoint, owner, name,
                                percent_encode(repo.revision, false), percent_encode(path, true));
  // Both are taken from the first answer that names them and kept over the later hops, as the host
  // that stores the file need not repeat them.
  std::optional<std::string> commit;
  std::optional<std::string> expected_sha256;
  // Set once the hub answered with a redirect that names the file's digest
  // or size: the repository has the file, and no later failure is its absence.
  bool announced = false;
  // One object serves all hops. It is made only now, under the lock, so calls answered from the
  // cache create no temporary file.
  Download download(repo_dir, options_.max_file_bytes);
  if (!download.ready()) return fail("Failed to create a temporary file in " + repo_dir.string() + ": " + download.open_error());

  // A failure that tells nothing of the file, said as what happened; a
  // download of it that did not end at an earlier start turns it into that
  // cut's error, for the file is in the repository.
  auto untold = [&](Error error, std::string said, std::optional<std::uint16_t> status, bool out_of_reach) {
    // The commit named in this attempt comes first, then the one from the cache's ref. If both are
    // unknown it is empty, and no earlier cut is found.
    const std::string at = commit ? *commit : cached.commit;
    if (auto what = earlier_cut(repo_dir, at, path))
      return std::move(error)
          .context(fmt::format("{} of {} is not in the model cache: its download at an earlier start did not end ({}), "
                               "and the model hub at {} could not give it now",
                               path, repo.id, *what, options_.endpoint))
          .with_detail(DownloadCut());
    return std::move(error).with_detail(Untold(std::move(said), status, out_of_reach));
  };

  // Each round sends one request. A redirect goes round again, a success leaves by the break
  // below, and everything else returns an error.
  for (int hop = 0;; ++hop) {
    // Checked for each hop and not only for the first, so a redirect cannot lead from https to
    // plain http on another machine.
    if (auto ok = check_download_url(url); !ok) return tl::unexpected(ok.error());
    lumolib::http::Request request;
    request.method = "GET";
    request.url = url;
    request.idle_timeout = options_.idle_timeout;
    // The token goes to the hub itself, never to a redirect's other host.
    if (options_.access_token && hop == 0)
      lumolib::http::set_header(request.headers, "Authorization", "Bearer " + *options_.access_token);
    auto sent = lumolib::http::shared_http_client().exchange(request, download);
    if (!sent) {
      Error error = lumolib::http::to_error(sent.error());
      using lumolib::http::ErrorKind;
      // Since head() keeps the last answer, a status of 0 means that no hop has been answered yet.
      const auto& answered = download.head();
      // A transfer stopped by the size cap or by a failed write is not a cut: the connection was
      // not the cause, and no marker is left for it.
      if (answered.status >= 200 && answered.status < 300 && !download.too_large() && download.write_error().empty()) {
        // The hub answered with the file and the body ended early: the
        // temporary file goes, and nothing of it is in the cache.
        std::string after = std::to_string(download.bytes()) + " bytes";
        // With an announced length the text reads like "1000 of the 5000 bytes its answer
        // announced"; without one only the received count is known.
        if (auto length = answered.header("Content-Length"))
          after = std::to_string(download.bytes()) + " of the " + trim(*length) + " bytes its answer announced";
        if (!commit)
          if (auto c = answered.header("X-Repo-Commit"); c && is_commit_id(trim(*c))) commit = trim(*c);
        // The commit this download named, else the revision if it is a commit id itself, else what
        // the cache's ref says.
        const std::string at = commit ? *commit : (is_commit_id(repo.revision) ? repo.revision : cached.commit);
        remember_cut(repo_dir, at, path, "it was cut short after " + after);
        error = std::move(error)
                    .context(fmt::format("the download of {} of {} was cut short after {}: nothing of it is kept in "
                                         "the model cache, and the next start downloads it again",
                                         path, repo.id, after))
                    .with_detail(DownloadCut());
      } else if (!announced && answered.status == 0 &&
                 (sent.error().kind == ErrorKind::Connect || sent.error().kind == ErrorKind::Timeout)) {
        // No answer from the hub (a proxy's refusal of the tunnel is none):
        // it tells nothing of the repository.
        std::string said = sent.error().message;
        error = untold(std::move(error), std::move(said), sent.error().proxy_status, true);
      }
      return tl::unexpected(std::move(error).context(fmt::format("Failed to download {} of {}", path, repo.id)));
    }
    const auto& head = download.head();
    // The first commit named wins; a later host's header does not replace it.
    if (!commit)
      if (auto c = head.header("X-Repo-Commit")) commit = trim(*c);
    // X-Linked-Etag is preferred, because the ETag beside it may describe the redirect answer and
    // not the file. If neither is a SHA-256, the next hop's headers are tried.
    if (!expected_sha256) {
      if (auto e = head.header("X-Linked-Etag")) expected_sha256 = sha256_of_etag(*e);
      else if (auto e2 = head.header("ETag")) expected_sha256 = sha256_of_etag(*e2);
    }
    if (head.status >= 300 && head.status < 400) {
      auto location = head.header("Location");
      if (!location) return fail(fmt::format("the hub answered {} with HTTP {} and no Location", path, head.status));
      if (hop + 1 >= kMaxRedirects) return fail(fmt::format("too many redirects while downloading {}", path));
      auto next = resolve_location(url, *location);
      if (!next) return tl::unexpected(next.error());
      // Stays true once set, so a 404 from a later host is not taken for the file's absence.
      announced = announced || head.header("X-Linked-Etag") || head.header("X-Linked-Size");
      url = *next;
      continue;
    }
    // The commit becomes a folder name in the cache below, so any other form ends the fetch here.
    if (commit && !is_commit_id(*commit))
      return fail(fmt::format("the hub named an invalid commit for {} at {}", repo.id, repo.revision));
    if (head.status == 404 && !announced) {
      // Remember the file as missing at a known commit, so a later look needs no request.
      std::string at = commit ? *commit : (is_commit_id(repo.revision) ? repo.revision : std::string());
      // Without a commit the absence cannot be recorded, since it holds for one commit and a
      // branch may gain the file later.
      if (!at.empty()) {
        fs::path marker = repo_dir / ".no_exist" / at / std::string(path);
        if (wendro::files::create_dirs(marker.parent_path()))
          (void)wendro::files::write_file_atomic(marker, "");
        // The branch's ref is recorded too, because look_up needs it to get from the branch to the
        // commit where the marker lies.
        if (!is_commit_id(repo.revision))
          (void)wendro::files::write_file_atomic(repo_dir / "refs" / repo.revision, at);
        // The hub now says that the file does not exist at this commit, so an older note of a
        // broken download no longer applies.
        forget_cut(repo_dir, at, path);
      }
      return tl::unexpected(not_found(repo, path));
    }
    if (head.status < 200 || head.status >= 300) {
      // The repository is known to have the file and only the other host refused it, so the error
      // does not carry the detail that says nothing is known.
      if (announced)
        return fail(fmt::format("the hub sent {} of {} to {}, which answered HTTP {}", path, repo.id,
                                lumolib::http::describe_target(url), head.status));
      std::string said = fmt::format("the model hub at {} answered HTTP {}", lumolib::http::describe_target(url),
                                     head.status);
      // Uses the text before it is moved into the detail in the next statement.
      Error refused(fmt::format("{} for {} of {}", said, path, repo.id));
      return tl::unexpected(untold(std::move(refused), std::move(said), head.status, false)
                                .context(fmt::format("Failed to download {} of {}", path, repo.id)));
    }
    break;
  }
  // These two come before the digest, because a transfer stopped by on_data leaves a partial file
  // whose digest would only report a misleading mismatch.
  if (download.too_large())
    return fail(fmt::format("{} of {} is larger than the {} bytes a model file may have", path, repo.id,
                            options_.max_file_bytes));
  if (!download.write_error().empty())
    return fail(fmt::format("Failed to write {} of {}: {}", path, repo.id, download.write_error()));
  // If the hub named no commit, a revision that is itself a commit id serves; a branch cannot, as
  // its files need a commit folder.
  if (!commit) {
    if (!is_commit_id(repo.revision))
      return fail(fmt::format("the hub named no commit for {} at {}", repo.id, repo.revision));
    commit = repo.revision;
  }
  std::string digest = download.hex_digest();
  // Compared only when an answer named a SHA-256. On a mismatch the cut is recorded, and the
  // temporary file goes with the download object.
  if (expected_sha256 && digest != *expected_sha256) {
    remember_cut(repo_dir, *commit, path,
                 fmt::format("its {} bytes did not match the SHA-256 the hub named", download.bytes()));
    return tl::unexpected(
        Error(fmt::format("the download of {} of {} ({} bytes) does not match its SHA-256 (expected {}, got {}): cut "
                          "short or changed on the way, nothing of it is kept in the model cache, and the next start "
                          "downloads it again",
                          path, repo.id, download.bytes(), *expected_sha256, digest))
            .with_detail(DownloadCut()));
  }
  fs::path target = repo_dir / "snapshots" / *commit / std::string(path);
  if (auto made = wendro::files::create_dirs(target.parent_path()); !made)
    return tl::unexpected(std::move(made.error()).context("Failed to create " + target.parent_path().string()));
  // From here the file is in the cache, complete and under its final name.
  if (auto kept = download.keep_as(target); !kept) return tl::unexpected(kept.error());
  forget_cut(repo_dir, *commit, path);
  // The ref is written last, so a branch does not point to this commit for the file's sake before
  // the file is there. If the process stops in between, a first fetch of the branch finds no ref
  // and downloads again.
  if (!is_commit_id(repo.revision)) {
    fs::path ref = repo_dir / "refs" / repo.revision;
    if (auto made = wendro::files::create_dirs(ref.parent_path()); !made) return tl::unexpected(made.error());
    if (auto written = wendro::files::write_file_atomic(ref, *commit); !written)
      return tl::unexpected(std::move(written.error()).context("Failed to record " + ref.string()));
  }
  return HubFile{target, true};
}

Result<HubClient> open_model_hub(const HubOptions& options) {
  auto hub = HubClient::open(options);
  if (!hub) return tl::unexpected(std::move(hub.error()).context("Failed to initialize HuggingFace API"));
  return hub;
}

Result<fs::path> fetch_model_file(const HubClient& hub, const HubRepo& repo, std::string_view path) {
  return hub.fetch(repo, path);
}

// Takes the name of the folder that directly holds the config: for "snapshots/abc/config.json"
// that is "abc". It does not test that the name is a commit id, and a config in a deeper folder
// gives that folder's name.
Result<std::string> snapshot_revision(const fs::path& config_path, std::string_view model) {
  fs::path parent = config_path.parent_path();
  std::string name = parent.filename().string();
  if (parent.empty() || name.empty() || !wendro::utf8::valid(name))
    return fail(fmt::format("Unexpected model hub cache layout for model {}: {}", model, config_path.string()));
  return name;
}

namespace {

// The order is the order of preference: the first key with a usable value wins.
constexpr std::array<std::string_view, 4> config_dimension_keys = {"hidden_size", "d_model", "embedding_size", "dim"};

// Only a non-negative integer counts; a string, a fraction or a negative number is passed over.
// With hidden_size "768" as a string and dim 512, the answer is 512 from dim.
std::optional<std::pair<std::uint64_t, std::string_view>> find_dimension(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  for (auto key : config_dimension_keys) {
    auto it = value.find(std::string(key));
    if (it != value.end() && it->is_number_unsigned()) return std::pair{it->get<std::uint64_t>(), key};
  }
  return std::nullopt;
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    // dump adds the quotes and escapes. Invalid UTF-8 is replaced, because the default handler
    // would throw while an error message is being built.
    out += nlohmann::json(items[i]).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  out += "]";
  return out;
}

}  // namespace

// Reads at most 16 MB (16 << 20 bytes) from disk. The search is the one parse_config_dimension
// uses, but the error here names the file and not the model.
Result<std::uint64_t> read_config_dimension(const fs::path& path) {
  auto text = read_bounded_file(path, 16u << 20);
  if (!text) return tl::unexpected(std::move(text.error()).context("Failed to read " + path.string()));
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    return tl::unexpected(Error(e.what()).context("Failed to parse config.json"));
  }
  if (auto found = find_dimension(value)) return found->first;
  return fail(fmt::format("No embedding dimension found in config.json ({})", path.string()));
}

// Works on text already in memory and logs which key gave the dimension.
Result<std::uint64_t> parse_config_dimension(std::string_view text, std::string_view model) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return tl::unexpected(Error(e.what()).context(fmt::format("Failed to parse config.json as JSON for model: {}", model)));
  }
  if (auto found = find_dimension(value)) {
    lumolib::llm::log_debug(kHubTarget, fmt::format("Found dimension {} for model {} from config.json field '{}'",
                                                    found->first, model, found->second));
    return found->first;
  }
  std::vector<std::string> searched(config_dimension_keys.begin(), config_dimension_keys.end());
  // Stays empty if the text is valid JSON but no object; the message then shows an empty list of
  // fields.
  std::vector<std::string> available;
  if (value.is_object())
    for (const auto& item : value.items()) available.push_back(item.key());
  return fail(fmt::format("No dimension field found in config.json for model '{}'. Searched for fields: {}. "
                          "Available fields: {}",
                          model, quoted_list(searched), quoted_list(available)));
}

// Only the first listed architecture is looked at. A missing list and an empty one give different
// errors.
Result<ModelArchitecture> detect_architecture(const ModelConfig& config) {
  if (!config.architectures) return fail("No 'architectures' field in config.json");
  if (config.architectures->empty()) return fail("Empty 'architectures' field in config.json");
  const std::string& name = config.architectures->front();
  // Two entries below share this choice: a name or path containing "qk-post-norm" selects
  // JinaCodeBert, and anything else, also a missing one, JinaBert.
  auto jina = [&] {
    return config.name_or_path && config.name_or_path->find("qk-post-norm") != std::string::npos
               ? ModelArchitecture::JinaCodeBert
               : ModelArchitecture::JinaBert;
  };
  if (name == "BertModel" || name == "BertForMaskedLM" || name == "BertForSequenceClassification" ||
      name == "BertForTokenClassification") {
    // A BERT class name with "alibi" positions is treated as a Jina model. Without the field, or
    // with another value, it is plain BERT.
    if (config.position_embedding_type && *config.position_embedding_type == "alibi") return jina();
    return ModelArchitecture::Bert;
  }
  if (name == "RobertaModel" || name == "RobertaForMaskedLM" || name == "RobertaForSequenceClassification" ||
      name == "XLMRobertaModel" || name == "XLMRobertaForMaskedLM" || name == "XLMRobertaForSequenceClassification")
    return ModelArchitecture::Roberta;
  if (name == "JinaBertModel" || name == "JinaBertForMaskedLM" || name == "JinaBertForSequenceClassification")
    return jina();
  if (name == "Qwen2ForCausalLM" || name == "Qwen2Model" || name == "Qwen2ForSequenceClassification")
    return ModelArchitecture::Qwen2;
  if (name == "Qwen3ForCausalLM" || name == "Qwen3Model" || name == "Qwen3ForSequenceClassification")
    return ModelArchitecture::Qwen3;
  if (name == "MPNetForMaskedLM" || name == "MPNetModel" || name == "MPNetForSequenceClassification" ||
      name == "MPNetForTokenClassification")
    return ModelArchitecture::MPNet;
  return fail(fmt::format("Unsupported model architecture: '{}'. Supported: BertModel, RobertaModel, "
                          "XLMRobertaModel, JinaBertModel, MPNetModel, Qwen2ForCausalLM, Qwen3ForCausalLM",
                          name));
}

}  // namespace lumolib::embedding
