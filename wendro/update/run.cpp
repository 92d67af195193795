/*
 * Finds, verifies and installs a newer release in place of the running program. The update
 * command, the page and a daily background thread all enter through run_update_check, which
 * gathers an UpdateContext and hands it to run_update_steps. That fetches the manifest and its
 * signature, checks the signature before parsing, compares versions, downloads and hashes the
 * archive, unpacks it into a staging folder beside the program and swaps the files by rename. The
 * order matters: later steps rely on what earlier ones have checked. The time of the check goes
 * into a small file, from which the background thread works out its first wait.
 */
#include "wendro/update/run.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <regex>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lumolib/http/client.hpp"
#include "lumolib/http/status.hpp"
#include "wendro/config/folders.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/rfc3339.hpp"
#include "wendro/core/terminal.hpp"
#include "wendro/session/release_version.hpp"

namespace wendro::update {

namespace {

namespace http = lumolib::http;

// Serves as the User-Agent and as the version to compare with when the caller gives none. It has
// to parse as a release version, or decide_update fails.
constexpr std::string_view kVersion = "0.11.0";

// The fetches build a client of their own, so one pooled connection is enough. The limit here
// covers connecting; idle and total time are set on the request.
http::Client update_client() {
  http::ClientSettings settings;
  settings.connect_limit = std::chrono::seconds(30);
  settings.max_pooled_connections = 1;
  return http::build_http_client(false, settings);
}

http::Request get_request(const std::string& url) {
  http::Request request;
  request.method = "GET";
  request.url = url;
  http::set_header(request.headers, "User-Agent", "wendro/" + std::string(kVersion));
  // Bounds silence on the connection, not the length of the transfer. The callers add `timeout`
  // for the total.
  request.idle_timeout = std::chrono::seconds(30);
  return request;
}

// Reads a small body whole, under the size cap.
class CappedBody : public http::StreamHandler {
 public:
  // Zero means that no response head has arrived; fetch_release_file uses this to word its errors.
  uint16_t status = 0;
  std::string body;
  bool too_large = false;
  // Returning false turns the body away, so an error page is not collected; the status stays for
  // the caller to report.
  bool on_head(const http::Response& head) override {
    status = head.status;
    return status >= 200 && status <= 299;
  }
  bool on_data(std::string_view piece) override {
    // Checked before appending, so the body never grows past the cap. A piece that lands exactly
    // on the cap is still taken.
    if (body.size() + piece.size() > kMaxReleaseFileBytes) {
      too_large = true;
      return false;
    }
    body.append(piece);
    return true;
  }
};

// An error of kind Body means that the server was reached and the answer broke off, hence the
// different wording.
Error transport_error(const std::string& url, const http::Error& e) {
  std::string outer = e.kind == http::ErrorKind::Body ? "Could not read " + url : "Could not reach " + url;
  return Error(outer).caused_by(http::to_error(e));
}

// A valid UTF-8 text? (Overlong forms and surrogates are refused.)
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    // The number of continuation bytes, read from the lead byte; 9 marks a byte that cannot lead.
    // For 0xE2, shifting by 4 gives 14, so two more bytes follow.
    size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
    // Also catches a sequence cut off by the end: a two-byte lead at index 4 of a 5-byte text has
    // 4 + 1 >= 5 and is refused before s[i + k] is read.
    if (n == 9 || i + n >= s.size()) return false;
    uint32_t cp = n == 0 ? c : n == 1 ? c & 0x1f : n == 2 ? c & 0x0f : c & 0x07;
    for (size_t k = 1; k <= n; ++k) {
      unsigned char d = s[i + k];
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // A code point must not fit in a shorter form. The bytes C0 80 decode to 0, which is below
    // 0x80, so they are refused.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n + 1;
  }
  return true;
}

// The code points with Unicode's White_Space property. The zero-width space U+200B is not among
// them and so is not trimmed.
bool is_space_code_point(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
         cp == 0x3000;
}

// Decodes the code points of valid UTF-8 text.
std::vector<std::pair<uint32_t, size_t>> code_points(std::string_view s) {
  // Does no bounds or form checks of its own: the text must have passed valid_utf8, or the loop
  // could read past the end.
  std::vector<std::pair<uint32_t, size_t>> out;  // code point, length
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : 3;
    uint32_t cp = n == 0 ? c : n == 1 ? c & 0x1f : n == 2 ? c & 0x0f : c & 0x07;
    for (size_t k = 1; k <= n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    out.emplace_back(cp, n + 1);
    i += n + 1;
  }
  return out;
}

// Moves both ends by whole characters, using the byte lengths from code_points. For a space, "AB"
// and a newline, start is 1 and end is 3, which leaves "AB"; a text of spaces alone ends with
// start equal to end and gives an empty view.
std::string_view trim_unicode_space(std::string_view s) {
  auto points = code_points(s);
  size_t front = 0, back = points.size();
  size_t start = 0, end = s.size();
  while (front < back && is_space_code_point(points[front].first)) start += points[front++].second;
  while (back > front && is_space_code_point(points[back - 1].first)) end -= points[--back].second;
  return s.substr(start, end - start);
}

// The pattern fixes the shape, and the RFC 3339 parser then judges the date itself. It takes full
// timestamps, so midnight UTC is appended.
bool valid_date(const std::string& text) {
  static const std::regex shape("[0-9]{4}-[0-9]{2}-[0-9]{2}");
  return std::regex_match(text, shape) && rfc3339::parse_seconds(text + "T00:00:00Z").has_value();
}

// Removes the staging folder, with everything in it, when it goes.
class StagingFolder {
 public:
  explicit StagingFolder(fs::path path) : path_(std::move(path)) {}
  ~StagingFolder() {
    // Removal errors are dropped: a destructor must not throw, and there is nobody left to report
    // to.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  // One object owns the folder. A copy would delete it while the other was still in use.
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The folder is made beside the program so that the final rename stays within one directory tree
// and needs no copy between file systems.
Result<std::unique_ptr<StagingFolder>> create_staging_folder(const fs::path& folder) {
  std::string pattern = (folder / ".wendro-update-XXXXXX").string();
  // mkdtemp replaces the X's in the string itself, so `pattern` holds the real folder name
  // afterwards. The folder is open to its owner alone.
  if (::mkdtemp(pattern.data()) == nullptr) return fail("Could not create a staging folder: " + errno_text(errno));
  return std::make_unique<StagingFolder>(pattern);
}

// Streams the archive to the file while hashing it.
class ArchiveDownload : public http::StreamHandler {
 public:
  explicit ArchiveDownload(fs::path path) : path_(std::move(path)), digest_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(digest_, EVP_sha256(), nullptr);
  }
  ~ArchiveDownload() override {
    // Covers downloads that stop early. After finish() the descriptor is -1, so it is not closed
    // twice.
    if (fd_ >= 0) ::close(fd_);
    EVP_MD_CTX_free(digest_);
  }
  uint16_t status = 0;
  // Set when the handler itself stops the transfer, so that download_archive can tell that from a
  // network error.
  std::optional<std::string> failure;  // "write" or "large"
  bool on_head(const http::Response& head) override {
    status = head.status;
    if (status < 200 || status > 299) return false;
    // Opened once a 2xx head is in, so other answers leave no file. O_NOFOLLOW refuses a link at
    // this path.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      failure = "write";
      return false;
    }
    return true;
  }
  bool on_data(std::string_view piece) override {
    // Counted before hashing and writing: the piece that crosses the cap is not stored.
    count_ += piece.size();
    if (count_ > kMaxArchiveBytes) {
      failure = "large";
      return false;
    }
    EVP_DigestUpdate(digest_, piece.data(), piece.size());
    // write may take part of the piece, so the loop goes on with the rest. The hash above has
    // already taken the whole piece once.
    while (!piece.empty()) {
      ssize_t n = ::write(fd_, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failure = "write";
        return false;
      }
      piece.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Call it once, after a successful transfer. A full disk may not show until fsync or close, so
  // both results count; close stands first in its expression so that it runs even when fsync has
  // failed.
  bool finish() {
    bool ok = ::fsync(fd_) == 0;
    ok = ::close(fd_) == 0 && ok;
    fd_ = -1;
    return ok;
  }
  // Ends the digest, so it can be called just once. Writes lowercase hex, the byte 0xAF as "af".
  std::string hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(digest_, out, &length);
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
      text += digits[out[i] >> 4];
      text += digits[out[i] & 15];
    }
    return text;
  }

 private:
  fs::path path_;
  EVP_MD_CTX* digest_;
  int fd_ = -1;
  std::uint64_t count_ = 0;
};

// Downloads to `path` and succeeds only if the whole file was written and its hash equals
// `expected`. On failure a partial file can remain; the staging folder takes it away.
Status download_archive(const std::string& url, const fs::path& path, const std::string& expected,
                        std::chrono::seconds limit) {
  auto client = update_client();
  auto request = get_request(url);
  request.timeout = limit;
  ArchiveDownload download(path);
  auto sent = client.exchange(request, download);
  // The handler's own reasons come first, because they say more than the transport's account of a
  // transfer that was stopped.
  if (download.failure == "write") return fail("Could not write the download");
  if (download.failure == "large") return fail(fmt::format("{} is larger than {} bytes", url, kMaxArchiveBytes));
  if (!sent) {
    // Names the total limit only when that is what ran out after the answer had begun. Idle
    // timeouts and failures to connect go to the messages below.
    if (sent.error().kind == http::ErrorKind::Timeout && !sent.error().idle_limit && download.status != 0)
      return fail(fmt::format("The download timed out after {} seconds", limit.count()));
    if (download.status != 0) return fail(Error("Could not read " + url).caused_by(http::to_error(sent.error())));
    return fail(transport_error(url, sent.error()));
  }
  if (download.status < 200 || download.status > 299)
    return fail(fmt::format("{} answered {}", url, http::status_with_reason(download.status)));
  if (!download.finish()) return fail("Could not write the download");
  auto got = download.hex();
  // A plain text comparison, so the manifest has to give the hash in lowercase hex.
  if (got != expected)
    return fail(fmt::format("The download does not match the SHA-256 in the manifest (got {}, expected {})", got,
                            expected));
  return {};
}

// An entry name that stays inside the extraction folder.
Status check_entry_name(const std::string& name) {
  if (name.empty()) return fail("The archive holds an entry without a name");
  if (name.front() == '/') return fail(fmt::format("The archive entry {} has an absolute path", name));
  // Compares whole path components: `a..b` passes, while `a/../b` is refused even though it would
  // end up inside.
  for (auto& part : fs::path(name))
    if (part == "..") return fail(fmt::format("The archive entry {} leads out of the extraction folder", name));
  return {};
}

// Writes the data of the current entry to a new file. `total` and `deadline` belong to the whole
// archive, so many small entries count together like one large one.
Status write_entry(struct archive* reader, const fs::path& target, std::uint64_t& total,
                   std::chrono::steady_clock::time_point deadline, std::chrono::seconds limit) {
  // O_EXCL makes a second entry of the same name fail instead of overwriting the first.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(Error("Could not write " + target.string()).caused_by(errno_text(errno)));
  Status status;
  char buffer[65536];
  for (;;) {
    la_ssize_t n = archive_read_data(reader, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      status = fail(Error("The update archive could not be read").caused_by(archive_error_string(reader)
                                                                                  ? archive_error_string(reader)
                                                                                  : "unknown error"));
      break;
    }
    // Counts unpacked bytes, and before they are written. The compressed size says little about
    // them, so the cap on the download does not cover this.
    total += static_cast<std::uint64_t>(n);
    if (total > kMaxArchiveBytes) {
      status = fail(fmt::format("The update archive unpacks to more than {} bytes", kMaxArchiveBytes));
      break;
    }
    // Checked for each block, so one long entry cannot outrun the limit.
    if (std::chrono::steady_clock::now() > deadline) {
      status = fail(fmt::format("Update archive extraction timed out after {} seconds", limit.count()));
      break;
    }
    const char* p = buffer;
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        status = fail(Error("Could not write " + target.string()).caused_by(errno_text(errno)));
        left = 0;
        break;
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
    // The break in the write loop leaves just that loop. This one ends the outer loop as well, and
    // the descriptor is closed in one place for success and failure.
    if (!status) break;
  }
  ::close(fd);
  return status;
}

}  // namespace

// Decodes standard, padded base64 and refuses anything around it, white space included. Callers
// whose text may end in a newline have to trim it first.
std::optional<std::string> decode_base64_strict(std::string_view text) {
  if (sodium_init() < 0) return std::nullopt;
  // Four characters give at most three bytes, so a buffer as long as the text is enough; it is cut
  // to the real length at the end.
  std::string out(text.size(), '\0');
  size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  // With an end pointer given, libsodium stops at the first character it cannot use and still
  // reports success. For "QUI=x" it stops at index 4 of 5, and this test refuses the text.
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(length);
  return out;
}

Result<ReleaseKey> decode_release_key(std::string_view text) {
  auto bytes = decode_base64_strict(text);
  if (!bytes) return fail("The pinned release key is not base64");
  // Must come before the copy, which writes as many bytes as it is given into the fixed-size key.
  if (bytes->size() != 32) return fail("The pinned release key is not 32 bytes");
  ReleaseKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// Returns the body of a 2xx answer, held in memory, and an error for everything else. `limit`
// bounds the whole exchange.
Result<std::string> fetch_release_file(const std::string& url, std::chrono::seconds limit) {
  auto client = update_client();
  auto request = get_request(url);
  request.timeout = limit;
  CappedBody body;
  auto sent = client.exchange(request, body);
  if (body.too_large) return fail(fmt::format("{} is larger than {} bytes", url, kMaxReleaseFileBytes));
  if (!sent) {
    // A timeout is left to transport_error even after the head has arrived; other failures at that
    // point are reported as reading errors.
    if (body.status != 0 && sent.error().kind != http::ErrorKind::Timeout)
      return fail(Error("Could not read " + url).caused_by(http::to_error(sent.error())));
    return fail(transport_error(url, sent.error()));
  }
  if (body.status < 200 || body.status > 299) {
    std::string status = http::reason_phrase(body.status).empty()
                             ? fmt::format("{} <unknown status code>", body.status)
                             : http::status_with_reason(body.status);
    return fail(fmt::format("{} answered {}", url, status));
  }
  // The body is a member and not a local variable, so without the move it would be copied.
  return std::move(body.body);
}

// Checks the signature over the manifest's exact bytes, so callers must pass what was fetched, not
// a parsed and rewritten form.
Status verify_manifest_signature(std::string_view manifest, std::string_view signature, const ReleaseKey& key) {
  // A bad key would also fail the verification below, but with a message that blames the
  // signature.
  if (sodium_init() < 0 || crypto_core_ed25519_is_valid_point(key.data()) != 1)
    return fail("The pinned release key is not a valid Ed25519 key");
  // Has to precede the trimming, which decodes without checking.
  if (!valid_utf8(signature)) return fail("The manifest signature is not text");
  auto decoded = decode_base64_strict(trim_unicode_space(signature));
  if (!decoded) return fail("The manifest signature is not valid base64");
  // The verify call takes no signature length and reads crypto_sign_BYTES bytes, so a shorter
  // buffer would be read past its end.
  if (decoded->size() != crypto_sign_BYTES) return fail("The manifest signature has the wrong length");
  // libsodium's check is the strict one: S below the group order, no
  // small-order R or key, R compared as encoded bytes.
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(decoded->data()),
                                  reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size(),
                                  key.data()) != 0)
    return fail("The manifest signature does not match the release key");
  return {};
}

// Parses the manifest while a callback watches for repeated keys, which the finished JSON object
// no longer shows. Unknown keys are ignored.
Result<Manifest> read_manifest(std::string_view bytes) {
  auto invalid = [](std::string why) { return fail(Error("The release manifest is not valid").caused_by(why)); };
  // Keys given twice are refused in the manifest and in its entries; a
  // target triple given twice keeps its last entry.
  struct Frame {
    std::set<std::string> keys;
    bool checked = false;
    bool targets = false;
  };
  // The stack of open objects and arrays. It tells the callback where a key belongs: the manifest
  // is frame 0, `targets` frame 1 and an entry frame 2.
  std::vector<Frame> frames;
  std::string last_key;
  std::optional<std::string> duplicate;
  nlohmann::json::parser_callback_t watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& value) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) {
      Frame frame;
      // In {"targets":{"x":{"url":"a","url":"b"}}} the outer object is checked, `targets` is
      // marked but not checked, and the object of "x" is checked, so the second "url" is recorded
      // as a duplicate.
      if (frames.empty()) frame.checked = true;
      else if (frames.size() == 1 && frames[0].checked && last_key == "targets") frame.targets = true;
      else if (frames.size() == 2 && frames[1].targets) frame.checked = true;
      frames.push_back(std::move(frame));
    } else if (event == E::object_end) {
      if (!frames.empty()) frames.pop_back();
    } else if (event == E::array_start) {
      // Arrays take a frame too. Otherwise an object inside an array could be taken for `targets`
      // or one of its entries.
      frames.push_back(Frame{});
    } else if (event == E::array_end) {
      if (!frames.empty()) frames.pop_back();
    } else if (event == E::key) {
      // The key event comes before the event of its value, so object_start can still read here
      // which key it belongs to.
      last_key = value.get<std::string>();
      if (!frames.empty() && frames.back().checked && !frames.back().keys.insert(last_key).second && !duplicate)
        duplicate = last_key;
    }
    return true;
  };
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(bytes.begin(), bytes.end(), watch);
  } catch (const nlohmann::json::exception& e) {
    return invalid(e.what());
  }
  // Looked at after parsing, so a syntax error is reported ahead of a duplicate key.
  if (duplicate) return invalid(fmt::format("duplicate field `{}`", *duplicate));
  if (!document.is_object()) return invalid("the manifest is not an object");
  auto text_field = [&](const nlohmann::json& object, const char* key, std::string& out) -> Status {
    auto it = object.find(key);
    if (it == object.end()) return fail(fmt::format("missing field `{}`", key));
    if (!it->is_string()) return fail(fmt::format("field `{}` is not a string", key));
    out = it->get<std::string>();
    return {};
  };
  Manifest manifest;
  if (auto s = text_field(document, "version", manifest.version); !s) return invalid(s.error().to_string());
  if (auto s = text_field(document, "released", manifest.released); !s) return invalid(s.error().to_string());
  if (!valid_date(manifest.released)) return invalid(fmt::format("invalid date `{}`", manifest.released));
  auto targets = document.find("targets");
  if (targets == document.end()) return invalid("missing field `targets`");
  if (!targets->is_object()) return invalid("field `targets` is not an object");
  // An entry that is malformed fails the whole manifest, even if it is for another platform. An
  // empty `targets` passes here, and decide_update then reports the lacking build.
  for (auto& [triple, entry] : targets->items()) {
    if (!entry.is_object()) return invalid(fmt::format("the entry of `{}` is not an object", triple));
    TargetEntry target;
    if (auto s = text_field(entry, "url", target.url); !s) return invalid(s.error().to_string());
    if (auto s = text_field(entry, "sha256", target.sha256); !s) return invalid(s.error().to_string());
    manifest.targets[triple] = std::move(target);
  }
  return manifest;
}

Result<Decision> decide_update(const Manifest& manifest, const UpdateContext& context) {
  auto latest = session::parse_release_version(manifest.version);
  if (!latest) return fail(latest.error());
  auto current = session::parse_release_version(context.current_version);
  if (!current) return fail(current.error());
  // An older manifest counts as up to date just like an equal one, so no downgrade takes place.
  // The target is looked up after this, so a lacking build matters only when there is something
  // newer.
  if (session::compare_release_versions(*latest, *current) <= 0) return Decision::up_to_date;
  if (!manifest.targets.contains(context.target))
    return fail(fmt::format("Wendro {} has no build for {}", manifest.version, context.target));
  return Decision::go_on;
}

// Returns a fixed local name, so no part of the URL becomes a file name. Its extension later tells
// extract_archive which format to read.
Result<std::string> archive_name(std::string_view url) {
  // The suffix is seven characters long, so a URL consisting of nothing else is refused.
  if (url.size() > 7 && url.ends_with(".tar.gz")) return std::string("archive.tar.gz");
  if (url.ends_with(".zip")) return std::string("archive.zip");
  return fail(fmt::format("The archive {} is neither .tar.gz nor .zip", url));
}

// Resolves Linux's link to the running program, and any links after it, so that the later renames
// act on the file itself.
Result<fs::path> prepare_update() {
  std::error_code ec;
  auto link = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error("Could not find the running program").caused_by(ec.message()));
  auto canonical = fs::canonical(link, ec);
  if (ec) return fail(Error("Could not resolve the path of the running program").caused_by(ec.message()));
  // The result is not looked at: a leftover that cannot be removed does not stop the check.
  fs::remove(canonical.string() + ".old", ec);
  return canonical;
}

// Unpacks folders and regular files below `folder`, which must exist. It stops at the first entry
// it refuses, and what was written by then stays for the caller to remove.
Status extract_archive(const fs::path& archive, const fs::path& folder, std::chrono::seconds limit) {
  // One deadline for the whole archive, on the steady clock, so a change of the system time does
  // not move it.
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_ptr<struct archive, int (*)(struct archive*)> reader(archive_read_new(), archive_read_free);
  if (!reader) return fail("The update archive could not be read");
  // Only the expected format is switched on, so content of another kind is an error and is not
  // detected and unpacked.
  if (archive.extension() == ".zip") {
    archive_read_support_format_zip(reader.get());
  } else {
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
  }
  auto unreadable = [&] {
    const char* why = archive_error_string(reader.get());
    return fail(Error("The update archive could not be read").caused_by(why ? why : "unknown error"));
  };
  if (archive_read_open_filename(reader.get(), archive.c_str(), 65536) != ARCHIVE_OK) return unreadable();
  std::uint64_t total = 0;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // A warning still leaves a usable header; other results do not.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return unreadable();
    // Needed beside the check in write_entry, which folders and empty files do not reach.
    if (std::chrono::steady_clock::now() > deadline)
      return fail(fmt::format("Update archive extraction timed out after {} seconds", limit.count()));
    const char* raw = archive_entry_pathname(entry);
    // libarchive returns null for a name it cannot give; as an empty name it is refused by the
    // next check.
    std::string name = raw ? raw : "";
    if (auto s = check_entry_name(name); !s) return s;
    // Hard links are asked for separately, because libarchive keeps them as a link target and not
    // as a file type of their own.
    if (archive_entry_hardlink(entry) || archive_entry_symlink(entry) || archive_entry_filetype(entry) == AE_IFLNK)
      return fail(fmt::format("The archive entry {} is a link", name));
    auto type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR)
      return fail(fmt::format("The archive entry {} is not a regular file or folder", name));
    fs::path target = folder / fs::path(name).relative_path();
    std::error_code ec;
    // Folders are made by us, never followed through a link.
    fs::path parent = type == AE_IFDIR ? target : target.parent_path();
    fs::path walk = folder;
    // Creates the parents one level at a time: for `a/b/c.txt` first `a`, then `a/b`. An entry at
    // the top level gives "." here and needs no folder.
    for (auto& part : fs::path(parent).lexically_relative(folder)) {
      if (part == "." || part.empty()) continue;
      walk /= part;
      struct stat st{};
      // lstat looks at the name itself, so a link to a folder is not taken for a folder.
      if (::lstat(walk.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return fail(fmt::format("The archive entry {} is not a regular file or folder", name));
        continue;
      }
      if (::mkdir(walk.c_str(), 0700) != 0)
        return fail(Error("Could not write " + walk.string()).caused_by(errno_text(errno)));
    }
    if (type == AE_IFREG) {
      // The modes in the archive are not applied: files get 0600 and folders 0700, and
      // run_update_steps makes the program executable later.
      if (auto s = write_entry(reader.get(), target, total, deadline, limit); !s) return s;
    }
  }
  return {};
}

// Carries out one update from fetching to replacing. Being current, managed by Homebrew or in a
// folder that cannot be written are outcomes, not errors.
Result<UpdateOutcome> run_update_steps(const UpdateContext& context) {
  const std::string manifest_url = context.base_url + "/latest.json";
  auto manifest_bytes = fetch_release_file(manifest_url, context.fetch_limit);
  if (!manifest_bytes) return fail(manifest_bytes.error());
  auto signature = fetch_release_file(manifest_url + ".sig", context.fetch_limit);
  if (!signature) return fail(signature.error());
  // Stands before read_manifest, so the version, URL and hash used below all come from signed
  // bytes.
  if (auto s = verify_manifest_signature(*manifest_bytes, *signature, context.release_key); !s) return fail(s.error());
  auto manifest = read_manifest(*manifest_bytes);
  if (!manifest) return fail(manifest.error());
  auto decision = decide_update(*manifest, context);
  if (!decision) return fail(decision.error());
  if (*decision == Decision::up_to_date) return UpdateOutcome(UpToDate{context.current_version});
  if (homebrew_link_path(context.program_path)) return UpdateOutcome(Homebrew{manifest->version});
  // Cannot throw: decide_update answers go_on only when the manifest has this target.
  const TargetEntry& entry = manifest->targets.at(context.target);
  // The slash belongs to the test. Without it, a base ending in `example` would also match a host
  // that goes on as `example-two`.
  if (!entry.url.starts_with(context.base_url + "/"))
    return fail(fmt::format("The archive url {} is not on {}", entry.url, context.base_url));
  auto name = archive_name(entry.url);
  if (!name) return fail(name.error());
  fs::path folder = context.program_path.parent_path();
  if (folder.empty()) return fail(fmt::format("{} has no folder", context.program_path.string()));
  auto staging = create_staging_folder(folder);
  // The folder is made before the download, so lacking write permission shows up early. From here
  // on, each return removes the staging folder with its contents.
  if (!staging) return UpdateOutcome(Unwritable{manifest->version, folder});
  const fs::path archive = (*staging)->path() / *name;
  // A folder apart from the archive, so an entry cannot collide with the file being read.
  const fs::path extracted = (*staging)->path() / "extracted";
  if (auto s = download_archive(entry.url, archive, entry.sha256, context.download_limit); !s) return fail(s.error());
  if (::mkdir(extracted.c_str(), 0700) != 0) return fail("Could not create the extraction folder");
  if (auto s = extract_archive(archive, extracted, context.extract_limit); !s) return fail(s.error());

  // The new program: a regular file at the archive's top level, made
  // executable and flushed before it replaces the old one.
  const fs::path fresh = extracted / kProgramName;
  struct stat st{};
  // Uses lstat for the same reason as the extraction: a link is not accepted as the program.
  if (::lstat(fresh.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(fmt::format("{} is not in the archive {}", kProgramName, entry.url));
  {
    int fd = ::open(fresh.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // A descriptor opened for reading is enough for both calls. The flush comes before the rename,
    // so that the new name does not point to data that is still unwritten.
    bool ok = fd >= 0 && ::fchmod(fd, 0755) == 0 && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!ok) return fail(Error("Could not prepare the new program").caused_by(errno_text(errno)));
  }
  const std::string old = context.program_path.string() + ".old";
  std::error_code ec;
  fs::remove(old, ec);
  // Linux lets a running program's file be renamed, and the process goes on with the old one.
  // Keeping it under `.old` is what makes the step back below possible.
  if (std::rename(context.program_path.c_str(), old.c_str()) != 0)
    return fail(Error(fmt::format("Could not move aside {}", context.program_path.string())).caused_by(errno_text(errno)));
  if (std::rename(fresh.c_str(), context.program_path.c_str()) != 0) {
    // Kept because the rename that puts the old program back can overwrite errno, and the message
    // should give the first failure.
    int saved = errno;
    std::rename(old.c_str(), context.program_path.c_str());
    return fail(Error(fmt::format("Could not replace {}", context.program_path.string())).caused_by(errno_text(saved)));
  }
  // The renames are changes to the folder, so it is the folder that has to be flushed for them to
  // last through a crash.
  files::sync_folder(folder);
  return UpdateOutcome(Installed{context.current_version, manifest->version});
}

// Three results: an empty optional when the variable is unset, the address when it is acceptable,
// and an error otherwise. A variable set to an empty text is an error, since the pattern needs a
// host.
Result<std::optional<std::string>> update_test_url() {
  const char* raw = std::getenv("WENDRO_UPDATE_TEST_URL");
  if (!raw) return std::optional<std::string>();
  // Admits plain http to the two loopback addresses alone; `localhost` by name is refused. Query
  // strings and user names do not match either.
  static const std::regex loopback(R"(http://(127\.0\.0\.1|\[::1\])(:[0-9]{1,5})?(/[A-Za-z0-9._~/-]*)?)");
  std::string url = raw;
  if (!std::regex_match(url, loopback))
    return fail("WENDRO_UPDATE_TEST_URL must be an http:// address on 127.0.0.1 or [::1]");
  while (url.ends_with("/")) url.pop_back();
  // Trailing slashes are gone by now, `/rel//` having become `/rel`, because run_update_steps adds
  // its own slash.
  return std::optional<std::string>(url);
}

// `current_version` overrides the built-in one; the background thread passes what it has
// installed. Errors before run_update_steps and the development outcome leave no record of a
// check.
Result<UpdateOutcome> run_update_check(const std::optional<std::string>& current_version) {
  auto test_url = update_test_url();
  if (!test_url) return fail(test_url.error());
  if (!*test_url && !build_release_date()) return UpdateOutcome(DevelopmentBuild{});
  auto program = prepare_update();
  if (!program) return fail(program.error());
  // The pinned key applies to the test address too, so a test server has to serve a manifest
  // signed with it.
  auto key = decode_release_key(pinned_release_key_text());
  if (!key) return fail(key.error());
  UpdateContext context;
  context.base_url = test_url->value_or(built_in_base_url());
  context.release_key = *key;
  context.current_version = current_version.value_or(std::string(kVersion));
  context.target = std::string(kBuildTarget);
  context.program_path = *program;
  // Failed steps are recorded like successful ones, so a release service that is down is not asked
  // again at each start.
  return record_update_check(run_update_steps(context));
}

std::string format_checked_at(std::chrono::system_clock::time_point moment) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(moment.time_since_epoch()).count();
  auto seconds = ns / 1000000000;
  auto fraction = ns % 1000000000;
  // Division rounds toward zero, so times before 1970 need a borrow. One nanosecond before the
  // epoch gives 0 and -1, which becomes -1 second and 999999999 nanoseconds, written as
  // 23:59:59.999999999 of the day before.
  if (fraction < 0) {
    fraction += 1000000000;
    --seconds;
  }
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                 tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Uses three, six or nine digits, whichever is the shortest that is exact: 500000000 gives
  // ".500" and 123456000 gives ".123456". A whole second gets no fraction.
  if (fraction != 0) {
    if (fraction % 1000000 == 0) text += fmt::format(".{:03}", fraction / 1000000);
    else if (fraction % 1000 == 0) text += fmt::format(".{:06}", fraction / 1000);
    else text += fmt::format(".{:09}", fraction);
  }
  return text + "Z";
}

Status write_update_check_record(const fs::path& data_dir, std::chrono::system_clock::time_point moment) {
  // Put together by hand, as the timestamp holds nothing that JSON would need escaped.
  std::string bytes = R"({"checked_at":")" + format_checked_at(moment) + "\"}";
  auto written = files::write_file_atomic(data_dir / "update-check.json", bytes);
  if (!written) return fail(std::move(written.error()).context("Could not write the update check time"));
  return {};
}

// A record that cannot be read counts as none, which makes the next check due at once.
std::optional<UpdateCheckRecord> last_update_check_record(const fs::path& data_dir) {
  auto record = read_update_check_record(data_dir);
  if (!record) return std::nullopt;
  return *record;
}

// Hands the result through unchanged. Failing to write the time is printed to stderr but does not
// turn a finished update into an error.
Result<UpdateOutcome> record_update_check(Result<UpdateOutcome> result) {
  auto data = config::data_dir();
  if (!data) return result;
  if (auto s = write_update_check_record(*data, std::chrono::system_clock::now()); !s) {
    std::string line = "Could not record the update check: " + s.error().to_string();
    std::cerr << terminal::paint_text(terminal::color_output_enabled(), terminal::kBrightRed, line) << std::endl;
  }
  return result;
}

// The rest of the day since the last check, held between 0 and 86400 seconds. A check 6 hours ago
// gives 64800, one 30 hours ago gives 0.
std::chrono::seconds first_update_wait(std::optional<std::chrono::system_clock::time_point> last,
                                       std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  if (!last) return seconds(0);
  constexpr seconds day(86400);
  auto wait = duration_cast<seconds>((*last - now) + day);
  if (wait < seconds(0)) return seconds(0);
  // Reached when the recorded time lies in the future, as after the clock was set back; without
  // the cap the wait could be years.
  if (wait > day) return day;
  return wait;
}

}  // namespace wendro::update

#include <condition_variable>
#include <mutex>

#include "wendro/config/config_file.hpp"
#include "wendro/config/load.hpp"
#include "wendro/config/snapshots.hpp"
#include "wendro/core/detached_threads.hpp"

namespace wendro::update {

Status run_update_command(bool color) {
  // The settings are not used further; loading them makes a broken configuration fail before
  // anything is fetched.
  auto loaded = config::load_config();
  if (!loaded) return fail(loaded.error());
  auto outcome = run_update_check();
  if (!outcome) return fail(outcome.error());
  std::cout << terminal::paint_text(color, terminal::kGreen, describe_update_outcome(*outcome)) << std::endl;
  return {};
}

Result<UpdateOutcome> run_page_update(OperationKind kind, const std::filesystem::path&) {
  if (kind == OperationKind::restart) return fail("Restart is available on Unix only.");
  auto loaded = config::load_config();
  if (!loaded) return fail(loaded.error());
  return run_update_check();
}

namespace {

// Runs until asked to stop: waits, checks, reports and waits again. The recorded time shapes just
// the first wait.
void daily_update_check(std::stop_token stop) {
  // Stays empty when the data folder, the record or its timestamp cannot be had, and the first
  // check then runs without waiting.
  std::optional<std::chrono::system_clock::time_point> last;
  if (auto data = config::data_dir()) {
    if (auto record = last_update_check_record(*data)) {
      if (auto instant = rfc3339::parse_instant(record->checked_at)) {
        // A time the clock's nanoseconds cannot hold is taken as the nearest
        // it can, so that it does not wrap around to another century.
        using Clock = std::chrono::system_clock;
        // One second is held back to leave room for the nanoseconds added below, which would
        // otherwise overflow at the very edge.
        constexpr auto kLimit =
            std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() - 1;
        const auto seconds = std::clamp<std::int64_t>(instant->seconds, -kLimit, kLimit);
        last = Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(seconds) +
                                                                             std::chrono::nanoseconds(instant->nanos)));
      }
    }
  }
  auto wait = first_update_wait(last, std::chrono::system_clock::now());
  // After an installation the running process still carries its old
  // version; later cycles compare with the version that was installed.
  std::optional<std::string> installed;
  // Guards no data; the condition variable just needs a lock to wait with.
  std::mutex mutex;
  std::condition_variable_any wake;
  for (;;) {
    {
      std::unique_lock lock(mutex);
      // The predicate is constantly false, so the wait ends by time or by a stop request and not
      // by a stray wake-up. A wait of zero goes straight on to the check.
      if (wake.wait_for(lock, stop, wait, [] { return false; }) || stop.stop_requested()) return;
    }
    auto result = run_update_check(installed);
    if (!result) {
      std::string line = "Update check failed: " + result.error().to_string();
      std::cerr << terminal::paint_text(terminal::color_output_enabled(), terminal::kBrightRed, line) << std::endl;
    } else {
      // Without this, later cycles would compare with the version compiled into this process and
      // install the same release day after day.
      if (auto* done = std::get_if<Installed>(&*result)) installed = done->new_version;
      // Failures are printed in any case, ordinary outcomes just when info logging is on.
      if (config::info_logging_enabled())
        std::cerr << terminal::paint_text(terminal::color_output_enabled(), terminal::kCyan,
                                          describe_update_outcome(*result))
                  << std::endl;
    }
    // Set after failures too, so there is no quicker retry. It counts from the end of the check.
    wait = std::chrono::seconds(86400);
  }
}

}  // namespace

void start_background_update_check(const config::LoadedConfig& config) {
  // An unacceptable test address is not reported here. A build with a release date still starts
  // the thread, and run_update_check then returns the error; a development build starts nothing.
  auto test_url = update_test_url();
  if (!build_release_date() && !(test_url && *test_url)) return;
  if (!config.update.auto_) return;
  detached_threads::start(daily_update_check);
}

}  // namespace wendro::update
