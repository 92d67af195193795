// Fetch and index: freshness of the stored page, a bounded HTTP GET through
// libcurl or a bounded file read, the content-type decision, conversion on a
// worker thread and the save.
#include "wendro/fetch/fetch_index.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>

#include <curl/curl.h>
#include <fmt/format.h>

#include "lumolib/http/proxy.hpp"
#include "lumolib/http/status.hpp"
#include "wendro/config/folders.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/fetch/convert.hpp"
#include "wendro/fetch/own_files.hpp"

namespace wendro::fetch {

namespace {

// Bounds the reuse of pages fetched by URL only. A local file is compared by its modification time
// instead, however old the stored page is.
constexpr auto kFreshness = std::chrono::seconds(3600);
// Atomic because set_request_timeout may run on one thread while another starts a request. Each
// request loads the value once, so a change applies from the next request on.
std::atomic<long> request_timeout_ms{30'000};
constexpr long kMaxRedirects = 10;

// The cast fixes the unit at nanoseconds whatever the tick of system_clock, so the result has the
// same precision as modified_time.
UtcTime now_utc() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// Changes only the letters A to Z, so the result does not depend on the locale and the bytes of
// UTF-8 text pass through untouched.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// ---- own folders ----

bool is_within(const fs::path& path, const fs::path& folder) {
  // Compares whole path components and not characters: /data/wendro2/a is not within /data/wendro,
  // although the one string begins with the other. A path equal to the folder counts as within it.
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// The canonical forms of wendro's data and configuration folders, where they
// are now and where the environment names them, and their places in the
// layers of an overlay that shows them.
std::vector<fs::path> own_folder_paths(const config::OwnFolders& own) {
  std::vector<fs::path> folders;
  std::vector<fs::path> named;  // as given, each made canonical once
  auto add = [&](const std::optional<fs::path>& folder) {
    if (!folder || std::find(named.begin(), named.end(), *folder) != named.end()) return;
    named.push_back(*folder);
    std::error_code ec;
    // weakly_canonical resolves links in the part of the path that exists and keeps the rest in
    // normal form, so a folder that has not been created yet still gets a usable entry.
    fs::path canonical = fs::weakly_canonical(*folder, ec);
    folders.push_back(ec ? folder->lexically_normal() : canonical);
  };
  add(own.data);
  add(own.config);
  // A configuration file stands for its whole folder, so its neighbours are refused as well.
  if (own.config_file) add(own.config_file->parent_path());
  // What the environment names now, where a folder made since is wendro's too.
  add(own.named.data);
  if (own.named.config_file) add(own.named.config_file->parent_path());
  for (const auto& place : own.layer_places) add(place.path);
  for (const auto& file : own.config_file_layers) add(file.parent_path());
  return folders;
}

// The check by name, made before the file is opened. It sees through symbolic links in the path,
// but a hard link or a bind mount keeps a name of its own; open_local_file catches those by the
// identity of the opened file.
Status refuse_own_folder(const fs::path& path, const config::OwnFolders& own) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(path, ec);
  if (ec) canonical = path.lexically_normal();
  for (const auto& folder : own_folder_paths(own)) {
    // An empty folder has no components, and "/" is the start of every absolute path. Either would
    // make is_within true for every absolute path and refuse all local files, so both are passed
    // over.
    if (!folder.empty() && folder != "/" && is_within(canonical, folder))
      return fail(fmt::format("Refused: {} lies inside wendro's own data or configuration folder, which is not read "
                              "as a document",
                              path.string()));
  }
  return {};
}

// ---- local files ----

UtcTime modified_time(const struct stat& st) {
  // Keeps the nanoseconds, because fetch_and_index_source compares times for equality: two writes
  // within one second must still give different values.
  return UtcTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// Takes the code as an argument, since any system call made before the message is built may
// overwrite errno.
Error errno_error(int code) { return Error(std::generic_category().message(code)); }

// The pseudo-file systems: they show the kernel's state, a process's
// environment and memory, or devices as files, and hold no documents.
struct PseudoFileSystem {
  // Compared with the low 32 bits of f_type, so an entry must fit in 32 bits.
  unsigned long magic;
  std::string_view name;
};
constexpr PseudoFileSystem kPseudoFileSystems[] = {
    {PROC_SUPER_MAGIC, "proc"},
    {SYSFS_MAGIC, "sysfs"},
    {DEVPTS_SUPER_MAGIC, "devpts"},
    {DEBUGFS_MAGIC, "debugfs"},
    {TRACEFS_MAGIC, "tracefs"},
    {SECURITYFS_MAGIC, "securityfs"},
    {SELINUX_MAGIC, "selinuxfs"},
    {SMACK_MAGIC, "smackfs"},
    {CGROUP_SUPER_MAGIC, "cgroup"},
    {CGROUP2_SUPER_MAGIC, "cgroup2"},
    {RDTGROUP_SUPER_MAGIC, "resctrl"},
    {PSTOREFS_MAGIC, "pstore"},
    {EFIVARFS_MAGIC, "efivarfs"},
    {BPF_FS_MAGIC, "bpf"},
    {BINFMTFS_MAGIC, "binfmt_misc"},
    {NSFS_MAGIC, "nsfs"},
    {USBDEVICE_SUPER_MAGIC, "usbdevfs"},
    {DEVMEM_MAGIC, "devmem"},
    {SECRETMEM_MAGIC, "secretmem"},
    {ANON_INODE_FS_MAGIC, "anon_inodefs"},
    {BDEVFS_MAGIC, "bdev"},
    {PIPEFS_MAGIC, "pipefs"},
    {SOCKFS_MAGIC, "sockfs"},
    {0x62656570UL, "configfs"},
    {0x65735543UL, "fusectl"},
    {0x19800202UL, "mqueue"},
};

// The pseudo-file system a file lies on, given its file system and its
// device; nothing for a file system that holds documents. The device folder
// is a tmpfs like any other, so it is told by its device: a bind mount of it
// or a link into it is on the same one.
std::optional<std::string_view> pseudo_file_system(const struct statfs& on, dev_t device) {
  // f_type is signed, and its width differs between platforms. Where it is 32 bits wide, a magic
  // number with its top bit set would be sign-extended and match no entry; the mask removes the
  // extension.
  const auto magic = static_cast<unsigned long>(on.f_type) & 0xffffffffUL;
  for (const auto& known : kPseudoFileSystems)
    if (known.magic == magic) return known.name;
  // The magic number cannot tell /dev from another tmpfs, so the device numbers decide. A tmpfs
  // mounted elsewhere, say on /tmp, has a device number of its own and passes. If /dev cannot be
  // examined, the file counts as lying on an ordinary tmpfs.
  if (magic == TMPFS_MAGIC) {
    struct stat dev{};
    if (::stat("/dev", &dev) == 0 && dev.st_dev == device) return "devtmpfs";
  }
  return std::nullopt;
}

// Shared by the two places in open_local_file that recognise a pseudo-file, one by path after a
// failed open and one by descriptor, so both give the same message.
Error pseudo_file_refusal(const std::string& path, std::string_view file_system) {
  return Error(fmt::format("Refused: {} lies on {}, a pseudo-file system that shows the system's own state as files; "
                           "only documents on a real file system are read",
                           path, file_system));
}

// A local file opened for reading and checked on its descriptor, so that a
// link or a bind mount shows what it leads to.
struct LocalFile {
  files::UniqueFd fd;
  // Filled by fstat on the open descriptor. The size and the modification time used later come
  // from here and not from a second look at the path, which might lead to another file by then.
  struct stat st {};
};

// Opened without blocking (a FIFO cannot hold the call), and taken only
// when the descriptor shows a regular file on a file system that holds
// documents, and none of wendro's own.
Result<LocalFile> open_local_file(const std::string& path, config::OwnFolders own) {
  LocalFile file;
  // O_CLOEXEC keeps the descriptor out of programs started by this process, and O_NOCTTY keeps a
  // terminal device from becoming its controlling terminal. The file type is checked only after
  // the open, so the flags have to allow for any kind of file.
  file.fd = files::UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.fd.get() < 0) {
    // Saved at once, because the statfs and stat calls below set errno themselves and the messages
    // further down must report why the open failed.
    const int code = errno;
    // A pseudo-file that may not be opened (another process's environment)
    // is refused for what it is.
    struct statfs on{};
    struct stat st{};
    // Without a descriptor the path is all there is to examine. If either call fails, the original
    // error of the open is reported instead.
    if (::statfs(path.c_str(), &on) == 0 && ::stat(path.c_str(), &st) == 0)
      if (auto pseudo = pseudo_file_system(on, st.st_dev)) return fail(pseudo_file_refusal(path, *pseudo));
    // ENOTDIR arises when a middle part of the path is a file, as in /tmp/a.txt/b; for the caller
    // that too is a file that does not exist.
    if (code == ENOENT || code == ENOTDIR) return fail(errno_error(code).context(fmt::format("File not found: {}", path)));
    return fail(errno_error(code).context(fmt::format("Failed to read file: {}", path)));
  }
  if (::fstat(file.fd.get(), &file.st) != 0)
    return fail(errno_error(errno).context(fmt::format("File not found: {}", path)));
  // Opening a directory read-only succeeds, as does opening a FIFO without blocking, so the type
  // has to be checked here before anything is read.
  if (!S_ISREG(file.st.st_mode)) return fail(fmt::format("Not a regular file, so not read: {}", path));
  struct statfs on{};
  if (::fstatfs(file.fd.get(), &on) != 0)
    return fail(errno_error(errno).context(fmt::format("Failed to read file: {}", path)));
  if (auto pseudo = pseudo_file_system(on, file.st.st_dev)) return fail(pseudo_file_refusal(path, *pseudo));
  // The file itself, by its identity: a hard link or a mount of wendro's
  // folders gives another name to the same file.
  const OwnCheck own_check = own_file(file.fd.get(), file.st, on, std::move(own));
  switch (own_check.verdict) {
    case OwnFile::no: return file;
    case OwnFile::yes:
      return fail(fmt::format("Refused: {} is a file of wendro's own data or configuration folder under another "
                              "name, which is not read as a document",
                              path));
    // The three overlay verdicts mean that the origin of the file could not be settled. Doubt
    // counts against the file: it is refused, with a message that says what could not be told.
    case OwnFile::unplaced_overlay:
      return fail(fmt::format("Refused: {} is read through an overlay whose layers were given relative to the folder "
                              "it was mounted from, which cannot be told, so it may show wendro's own files; mount "
                              "it with absolute layer paths to read through it",
                              path));
    case OwnFile::unproven_overlay:
      return fail(fmt::format("Refused: {} is read through an overlay whose layers cannot be placed ({}), so it may "
                              "show wendro's own files",
                              path, own_check.why));
    case OwnFile::untold_content:
      return fail(fmt::format("Refused: {} is read through an overlay whose layers that hold only data, or whose "
                              "lower layers under metacopy, hold wendro's own files, and whether its content comes "
                              "from them cannot be told ({})",
                              path, own_check.why));
  }
  return file;
}

// Read to at most the limit plus one byte (a file that grows after the
// check cannot exhaust memory).
Result<std::string> read_local_file(LocalFile& file, const std::string& path) {
  const int fd = file.fd.get();
  // The size from fstat turns away a large file before any memory is reserved for it. It is only a
  // first check, since the file may still grow; the loop below enforces the limit on what is
  // really read.
  if (static_cast<std::uint64_t>(file.st.st_size) > kSizeLimit)
    return fail(fmt::format("File too large: {} bytes (max {} bytes)", file.st.st_size, kSizeLimit));
  const int flags = ::fcntl(fd, F_GETFL);
  // O_NONBLOCK was needed for the open alone, so it is cleared before reading. If the flags cannot
  // be read, they are left as they are.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::string bytes;
  // The extra byte lets the end of the file show without growing the buffer. For a file of 100
  // bytes the buffer holds 101: the first read gives 100, the second asks for 1 more, gets 0 and
  // ends the loop.
  bytes.resize(static_cast<std::size_t>(file.st.st_size) + 1);
  std::size_t got = 0;
  while (true) {
    // Reached only when the file holds more than fstat reported. A full buffer of 101 bytes grows
    // to 101 * 2 + 4096 = 4298, and growth is capped at kSizeLimit + 1. Once a buffer of that size
    // is full, the file is known to be too large and reading stops.
    if (got == bytes.size()) {
      if (bytes.size() > kSizeLimit) break;
      bytes.resize(std::min<std::size_t>(bytes.size() * 2 + 4096, kSizeLimit + 1));
    }
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      // A signal interrupted the read before it moved any data, so the same read is tried again.
      if (errno == EINTR) continue;
      return fail(errno_error(errno).context(fmt::format("Failed to read file: {}", path)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kSizeLimit)
    return fail(fmt::format("File too large: more than {} bytes (max {} bytes)", kSizeLimit, kSizeLimit));
  // Cuts off the unused end of the buffer. A file that shrank after fstat gives just the bytes
  // that were there.
  bytes.resize(got);
  return bytes;
}

// ---- HTTP ----

struct Exchange {
  std::string body;
  // Stays 0 until check_head stores the status of the final answer.
  long status = 0;
  std::optional<std::string> content_type;
  // Set once the final answer's head has been judged, whether accepted or refused. http_get also
  // uses it to tell a failure before the head from one while reading the body.
  bool head_done = false;
  bool too_large = false;
  bool status_refused = false;
  // The address rules, over the connections of one exchange.
  bool origin_seen = false;
  // The class of the first address the exchange connected to. It is set once and decides whether
  // later connections may go to private addresses.
  bool origin_private = false;
  // Empty unless open_socket refused an address. It then replaces libcurl's own message, which
  // could only say that the connection failed.
  std::string refused_address;
};

// Accepts tabs and printable ASCII. A Content-Type value with other bytes is passed over as if the
// header were absent, and an empty value is accepted.
bool visible_ascii(std::string_view value) {
  for (unsigned char c : value)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7F))) return false;
  return true;
}

// What the header and body callbacks need: the handle to query and the exchange to fill. Both
// belong to http_get's stack frame, which lasts until curl_easy_perform has returned.
struct Transfer {
  CURL* curl;
  Exchange* ex;
};

// The final answer's head is known once its first body byte arrives, or when
// the transfer ends without a body.
bool check_head(Transfer& t) {
  // The head is judged once. A refusal makes the callback return 0, which ends the transfer, so a
  // later call in a running transfer follows an accepted head.
  if (t.ex->head_done) return true;
  t.ex->head_done = true;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.ex->status);
  if (t.ex->status < 200 || t.ex->status > 299) {
    t.ex->status_refused = true;
    return false;
  }
  // libcurl reports -1 when the server gave no length, as with a chunked answer. Such a body is
  // let through here and measured piece by piece in on_body.
  curl_off_t length = -1;
  if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0 &&
      static_cast<std::uint64_t>(length) > kSizeLimit) {
    t.ex->too_large = true;
    return false;
  }
  return true;
}

// libcurl calls this once for each header line, for every answer in a chain of redirects.
// Returning anything but the full length makes it abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto* ex = t->ex;
  const std::size_t length = size * count;
  std::string_view line(data, length);
  // A status line begins a new head. The content type of an earlier redirect or interim answer is
  // dropped, or it would be taken for the type of the final page.
  if (line.starts_with("HTTP/")) {
    ex->content_type.reset();
    return length;
  }
  if (line == "\r\n" || line == "\n") {
    // The end of a head: one that is not a redirect or an interim answer is
    // the final answer's, and its status and length are checked now.
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    // A 100 or a 302 is passed over, because another head may follow. A 200 or a 404 is judged
    // here, so the body of an error page or of one announced as too large is not downloaded.
    if (status >= 200 && (status < 300 || status > 399) && !check_head(*t)) return 0;
    return length;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  const std::string name = lower_ascii(line.substr(0, colon));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // Within one head the first Content-Type counts and a repeated one is ignored.
  if (name == "content-type" && !ex->content_type) ex->content_type = std::string(value);
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (!check_head(*t)) return 0;
  // Checked before appending, so the body never exceeds the limit even when the announced length
  // was missing or too small. Returning 0 aborts the transfer, and too_large tells http_get the
  // reason.
  if (t->ex->body.size() + length > kSizeLimit) {
    t->ex->too_large = true;
    return 0;
  }
  t->ex->body.append(data, length);
  return length;
}

bool in_v4(std::uint32_t address, std::uint32_t network, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
  return (address & mask) == (network & mask);
}

AddressClass classify_v4(std::uint32_t a) {
  if (in_v4(a, 0xA9FE0000u, 16)) return AddressClass::LinkLocal;  // 169.254.0.0/16, the metadata address
  if (in_v4(a, 0x7F000000u, 8) || in_v4(a, 0x0A000000u, 8) || in_v4(a, 0xAC100000u, 12) ||
      in_v4(a, 0xC0A80000u, 16) || in_v4(a, 0x00000000u, 8) || in_v4(a, 0x64400000u, 10))
    return AddressClass::Private;
  return AddressClass::Public;
}

// libcurl calls this for each connection it opens, redirects included, with the address already
// resolved. The rules therefore apply to the address really used, and a host name that resolves to
// a private address is judged by that address.
curl_socket_t open_socket(void* user, curlsocktype purpose, struct curl_sockaddr* address) {
  auto* ex = static_cast<Exchange*>(user);
  const AddressClass kind = classify_address(&address->addr, address->addrlen);
  char text[INET6_ADDRSTRLEN] = "?";
  if (address->family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_addr, text, sizeof text);
  } else if (address->family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_addr, text, sizeof text);
  }
  if (kind == AddressClass::LinkLocal) {
    ex->refused_address = fmt::format("{} is a link-local address, which is never fetched", text);
    return CURL_SOCKET_BAD;
  }
  const bool is_private = kind == AddressClass::Private;
  if (!ex->origin_seen) {
    ex->origin_seen = true;
    ex->origin_private = is_private;
  } else if (is_private && !ex->origin_private) {
    ex->refused_address =
        fmt::format("a redirect from a public address to the private or loopback address {} is refused", text);
    return CURL_SOCKET_BAD;
  }
  // A failed socket call returns -1, which is CURL_SOCKET_BAD on this platform, so libcurl sees
  // the failure without further handling.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct Fetched {
  std::string body;
  std::optional<std::string> content_type;
};

Result<Fetched> http_get(const std::string& url) {
  // A static local is initialised once even when several threads arrive together, so
  // curl_global_init runs a single time. Its result is kept: after a failure, every later request
  // fails here too.
  static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  if (!initialised) return fail("the HTTP client could not be initialised");
  std::unique_ptr<CURL, void (*)(CURL*)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return fail("the HTTP client could not be built");
  CURL* curl = handle.get();
  Exchange ex;
  Transfer transfer{curl, &ex};
  char errors[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = curl_slist_append(nullptr, fmt::format("accept: {}", kFetchAccept).c_str());
  // libcurl does not copy the header list, so this owner has to live until the transfer is over.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_list(headers, curl_slist_free_all);
  const std::string user_agent(kFetchUserAgent);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Applies to redirect targets, so an answer cannot lead the client on to a file or ftp address.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  // A proxy's reply to CONNECT is not the page's head.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Limits the whole transfer, from name lookup and redirects to the last body byte, and not each
  // step by itself.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request_timeout_ms.load());
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  // Keeps libcurl from using signals for its timeouts, which would affect the other threads of the
  // process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &ex);
  const CURLcode code = curl_easy_perform(curl);
  // An answer without a body (or a final redirect without a target) is
  // decided by its head here.
  if (code == CURLE_OK) (void)check_head(transfer);
  // The refusals noted by the callbacks are tested before libcurl's code. A callback that stops
  // the transfer leaves only a general write error there, which would hide the real reason.
  if (ex.status_refused) {
    const std::string phrase(lumolib::http::reason_phrase(static_cast<std::uint16_t>(ex.status)));
    return fail(fmt::format("HTTP error: {} {}", ex.status, phrase.empty() ? "<unknown status code>" : phrase));
  }
  if (ex.too_large) return fail(fmt::format("Response too large: more than {} bytes", kSizeLimit));
  if (code != CURLE_OK) {
    long connect_code = 0;
    curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    // The code is 0 when no proxy answered a CONNECT. Any other code outside 200 to 299 means the
    // proxy refused the tunnel, and the message names the last URL tried, which after a redirect
    // differs from the one asked for.
    if (connect_code != 0 && (connect_code < 200 || connect_code > 299)) {
      char* last_url = nullptr;
      curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &last_url);
      return fail(Error(lumolib::http::proxy_refusal_text(last_url ? last_url : url, connect_code))
                      .context("Failed to fetch URL"));
    }
    // The most telling cause comes first: the refused address, then libcurl's detailed text, then
    // its general text for the code.
    std::string cause = !ex.refused_address.empty() ? ex.refused_address
                        : errors[0]                  ? std::string(errors)
                                                     : std::string(curl_easy_strerror(code));
    if (ex.head_done) return fail(Error(cause).context("Failed to read response body"));
    return fail(Error(cause).context("Failed to fetch URL"));
  }
  Fetched out;
  out.body = std::move(ex.body);
  out.content_type = std::move(ex.content_type);
  return out;
}

Result<ConvertedDocument> convert_on_worker(ContentType type, std::string bytes) {
  // The launch policy forces a new thread; without it the call could be deferred and run on the
  // caller's thread. The lambda is mutable so that the captured bytes can be moved on and not
  // copied.
  auto task = std::async(std::launch::async, [type, bytes = std::move(bytes)]() mutable -> Result<ConvertedDocument> {
    // Any exception from a parser becomes an ordinary failed result here, so task.get() does not
    // rethrow it to the caller.
    try {
      return convert_document(type, std::move(bytes));
    } catch (...) {
      return fail(fmt::format("the {} parser failed on this source", content_type_short_name(type)));
    }
  });
  return task.get();
}

}  // namespace

AddressClass classify_address(const void* sockaddr_ptr, std::size_t length) {
  const auto* sa = static_cast<const struct sockaddr*>(sockaddr_ptr);
  if (sa->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* in = static_cast<const sockaddr_in*>(sockaddr_ptr);
    // The address arrives in network byte order, while classify_v4 compares numbers in host order.
    return classify_v4(ntohl(in->sin_addr.s_addr));
  }
  if (sa->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* in6 = static_cast<const sockaddr_in6*>(sockaddr_ptr);
    const unsigned char* b = in6->sin6_addr.s6_addr;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(b, mapped, 12) == 0)
      return classify_v4((std::uint32_t(b[12]) << 24) | (std::uint32_t(b[13]) << 16) | (std::uint32_t(b[14]) << 8) |
                         b[15]);
    // The mask keeps the top two bits of the second byte, so fe80 to febf match: 0xBF & 0xC0 is
    // 0x80, while 0xC0 & 0xC0 is not.
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return AddressClass::LinkLocal;  // fe80::/10
    // fd00:ec2::254, the cloud metadata address over IPv6.
    static const unsigned char metadata[16] = {0xFD, 0, 0x0E, 0xC2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x54};
    // Has to come before the fc00::/7 test. This address lies inside that range and would
    // otherwise be merely private, which an exchange begun at a private address may reach.
    if (std::memcmp(b, metadata, 16) == 0) return AddressClass::LinkLocal;
    static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char unspecified[16] = {};
    if (std::memcmp(b, loopback, 16) == 0 || std::memcmp(b, unspecified, 16) == 0) return AddressClass::Private;
    // Clearing the lowest bit makes 0xFC and 0xFD compare equal, which covers the seven-bit
    // prefix.
    if ((b[0] & 0xFE) == 0xFC) return AddressClass::Private;  // fc00::/7
    return AddressClass::Public;
  }
  return AddressClass::Public;
}

// Takes effect for requests started afterwards. libcurl reads 0 as no time limit at all.
void set_request_timeout(std::chrono::milliseconds limit) { request_timeout_ms = static_cast<long>(limit.count()); }

// A relative path is not local by this test. It goes on as a URL and is refused for its missing
// scheme.
bool is_local_source(std::string_view source) { return source.starts_with("file://") || source.starts_with("/"); }

Result<std::string> local_source_path(std::string_view source) {
  if (source.starts_with("file://")) return std::string(source.substr(7));
  if (source.starts_with("/")) return std::string(source);
  return fail(fmt::format("Not a local source: {}", source));
}

std::optional<ContentType> content_type_from_extension(std::string_view source) {
  const auto dot = source.rfind('.');
  const std::string ext = lower_ascii(dot == std::string_view::npos ? source : source.substr(dot + 1));
  if (ext == "md" || ext == "markdown") return ContentType::Markdown;
  if (ext == "htm" || ext == "html") return ContentType::Html;
  if (ext == "txt" || ext == "text" || ext == "log" || ext == "csv" || ext == "tsv" || ext == "rst")
    return ContentType::PlainText;
  if (ext == "pdf") return ContentType::Pdf;
  if (ext == "docx") return ContentType::Docx;
  return std::nullopt;
}

std::optional<ContentType> content_type_from_mime(std::string_view value) {
  const auto semi = value.find(';');
  // Parameters are cut off and case is ignored: "Text/HTML; charset=utf-8" gives text/html. A type
  // not listed, such as application/octet-stream, gives nothing, and the caller turns to the
  // extension.
  const std::string type = lower_ascii(utf8::trim_space(semi == std::string_view::npos ? value : value.substr(0, semi)));
  if (type == "text/html" || type == "application/xhtml+xml") return ContentType::Html;
  if (type == "text/markdown") return ContentType::Markdown;
  if (type == "text/plain") return ContentType::PlainText;
  if (type == "application/pdf") return ContentType::Pdf;
  if (type == "application/vnd.openxmlformats-officedocument.wordprocessingml.document") return ContentType::Docx;
  return std::nullopt;
}

Result<Page> fetch_and_index_source(const std::string& source) {
  // Pages are read and written through the folder this process holds.
  auto folder = open_pages_dir();
  if (!folder) return fail(folder.error());
  // Serves two ends: it is returned as it stands while still current, and it is compared with the
  // new conversion further down.
  std::optional<Page> stored = load_page(*folder, source);

  ContentType type = ContentType::PlainText;
  std::string bytes;
  std::optional<UtcTime> modified;
  if (is_local_source(source)) {
    auto path = local_source_path(source);
    if (!path) return fail(path.error());
    config::OwnFolders own = config::own_folders();
    if (auto refused = refuse_own_folder(*path, own); !refused) return fail(refused.error());
    // Checked before a stored page is served: what may not be read now is
    // not given from an earlier read either.
    auto file = open_local_file(*path, std::move(own));
    if (!file) return fail(file.error());
    // Taken before the content is read. If the file changes during the read, the stored time is
    // the older one, so the next call sees a difference and reads the file again.
    modified = modified_time(file->st);
    // Tests for equality and not for a newer time, so a file put back from a backup with an older
    // time is read again as well.
    if (stored && stored->modified && *stored->modified == *modified) return std::move(*stored);
    auto read = read_local_file(*file, *path);
    if (!read) return fail(read.error());
    bytes = std::move(*read);
    type = utf8::valid(*path) ? content_type_from_extension(*path).value_or(ContentType::PlainText)
                              : ContentType::PlainText;
  } else {
    if (stored) {
      const auto age = now_utc() - stored->fetched;
      if (age <= kFreshness) return std::move(*stored);
    }
    const std::string trimmed(utf8::trim_space(source));
    if (trimmed.empty()) return fail("URL cannot be empty");
    if (!trimmed.starts_with("http://") && !trimmed.starts_with("https://"))
      return fail(fmt::format("Invalid URL: must start with http:// or https://, got: {}", trimmed));
    auto got = http_get(trimmed);
    if (!got) return fail(got.error());
    std::optional<ContentType> from_header;
    if (got->content_type && visible_ascii(*got->content_type)) from_header = content_type_from_mime(*got->content_type);
    // The header decides first, then the extension, and a page that neither can place is taken for
    // HTML.
    type = from_header ? *from_header : content_type_from_extension(source).value_or(ContentType::Html);
    bytes = std::move(got->body);
    // The signature outweighs both the header and the extension, so a PDF served as
    // application/octet-stream or text/html still reaches the PDF parser.
    if (bytes.size() >= 5 && bytes.starts_with("%PDF-")) type = ContentType::Pdf;
  }
  // Taken before the conversion, so the time spent converting does not make the page look fresher
  // than it is.
  const UtcTime fetched = now_utc();
  auto converted = convert_on_worker(type, std::move(bytes));
  // A failed conversion returns before anything is saved, so the page stored earlier stays as it
  // was.
  if (!converted) return fail(converted.error());

  Page page;
  // The same hash means the same converted content. The stored title, text and chunks are kept,
  // and only the two times move forward, which begins a new freshness period.
  if (stored && stored->content_hash == converted->content_hash) {
    page = std::move(*stored);
    page.fetched = fetched;
    page.modified = modified;
  } else {
    page.format = 1;
    page.source = source;
    page.title = std::move(converted->title);
    page.content_type = type;
    page.content_hash = std::move(converted->content_hash);
    page.fetched = fetched;
    page.modified = modified;
    page.text = std::move(converted->text);
    page.chunks = std::move(converted->chunks);
  }
  save_page(*folder, page);
  return page;
}

}  // namespace wendro::fetch
