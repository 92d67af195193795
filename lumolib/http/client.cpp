/*
 * Sends HTTP requests through libcurl and hands each answer to a StreamHandler piece by piece, or
 * gathers it whole for Client::send. An exchange checks the URL, the headers and the stop signals,
 * borrows a multi handle from the client's pool and drives one easy handle on the calling thread
 * until it finishes, is stopped or runs idle. The loop and the libcurl callbacks share one
 * Transfer, whose flags are turned into the result afterwards in a fixed order. Two process-wide
 * stop sources end running calls or hold back requests that have not gone out yet.
 */
#include "lumolib/http/client.hpp"

#include <curl/curl.h>
#include <iconv.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "lumolib/http/proxy.hpp"
#include "lumolib/llm/log_event.hpp"
#include "wendro/core/blocking_wait.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/core/ascii.hpp"

namespace lumolib::http {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Returns a view into the caller's text, so the result must not outlive it. Line ends are cut from
// the back only.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

long long to_ms(curl_off_t microseconds) { return static_cast<long long>(microseconds / 1000); }

}  // namespace

// ---- headers ----

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  // The first match wins. The view points into `headers`, so it must not be used after that list
  // is changed or destroyed.
  for (const Header& header : headers)
    if (wendro::ascii::iequals(header.name, name)) return std::string_view(header.value);
  return std::nullopt;
}

void set_header(Headers& headers, std::string name, std::string value) {
  // Removes every header of that name in whatever case, so exactly one is left afterwards, at the
  // end of the list. This has to come before the push, which moves `name` away.
  std::erase_if(headers, [&](const Header& header) { return wendro::ascii::iequals(header.name, name); });
  headers.push_back(Header{std::move(name), std::move(value)});
}

// Accepts the characters HTTP allows in a token, so an empty name, a space or a colon is refused.
bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view kTokenPunctuation = "!#$%&'*+-.^_`|~";
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kTokenPunctuation.find(c) != std::string_view::npos;
  });
}

// Refuses control characters except tab. That covers CR and LF, which would let a value start a
// header line of its own. Bytes from 0x80 up pass; the cast to unsigned matters, as with a signed
// char they would be negative and count as below 0x20.
bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

// ---- user agent ----

namespace {
// A static inside a function is built on first use, so the cell is ready even for code that runs
// during static initialisation. A loaded pointer keeps its string alive whatever the cell holds
// later.
std::atomic<std::shared_ptr<const std::string>>& user_agent_cell() {
  static std::atomic<std::shared_ptr<const std::string>> cell{std::make_shared<const std::string>("lumolib/0.60.1")};
  return cell;
}
}  // namespace

std::shared_ptr<const std::string> current_user_agent() { return user_agent_cell().load(); }

// ---- URL target ----

namespace {
struct Target {
  std::string scheme;
  std::string host;
  std::string port;
  std::string text() const { return scheme + "://" + host + ":" + port; }
};

// Yields a target only when scheme, host and port can all be read. CURLU_DEFAULT_PORT fills in a
// port the URL leaves out, so an https URL without one gets "443". The three strings belong to
// libcurl and are freed on both outcomes; curl_free accepts null. Path, query and user info are
// not kept, so they do not reach messages built from text().
std::optional<Target> parse_target(std::string_view url) {
  CURLU* handle = curl_url();
  if (!handle) return std::nullopt;
  std::optional<Target> target;
  if (curl_url_set(handle, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
      target = Target{scheme, host, port};
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(handle);
  return target;
}
}  // namespace

std::string describe_target(std::string_view url) {
  auto target = parse_target(url);
  return target ? target->text() : "(invalid URL)";
}

// ---- body text ----

namespace {

void append_replacement(std::string& out) { out += "\xEF\xBF\xBD"; }

// Any other charset through iconv; undecodable bytes become U+FFFD one by one.
std::optional<std::string> decode_with_iconv(std::string_view in, const std::string& charset) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  std::array<char, 4096> buffer{};
  auto* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  // iconv advances `src` and `src_left` itself, so each pass goes on where the last one stopped.
  // E2BIG only means that the 4096-byte buffer is full: its content has been appended and the next
  // pass continues. After other failures one byte is skipped, which guarantees that the loop ends.
  while (src_left > 0) {
    char* dst = buffer.data();
    size_t dst_left = buffer.size();
    size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
    out.append(buffer.data(), buffer.size() - dst_left);
    if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
      append_replacement(out);  // EILSEQ or a truncated sequence at the end
      ++src;
      --src_left;
      // Puts the converter back into its initial state, so the bytes after a bad one are not read
      // in a half-finished state.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

// Walks the parameters behind each semicolon and returns the first charset, unquoted and
// lower-cased: `text/html; Charset="Latin1"` gives "latin1". The media type itself is not looked
// at.
std::optional<std::string> charset_of(std::string_view content_type) {
  size_t semicolon = content_type.find(';');
  while (semicolon != std::string_view::npos) {
    std::string_view rest = content_type.substr(semicolon + 1);
    size_t next = rest.find(';');
    std::string_view param = trim(rest.substr(0, next));
    size_t eq = param.find('=');
    if (eq != std::string_view::npos && wendro::ascii::iequals(trim(param.substr(0, eq)), "charset")) {
      std::string_view value = trim(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      std::string lower;
      for (char c : value) lower += wendro::ascii::lower(c);
      return lower;
    }
    // `next` counts from the start of `rest`, one past the current semicolon: with `semicolon` at
    // 9 and `next` at 5, the following one is at 9 + 1 + 5 = 15.
    semicolon = next == std::string_view::npos ? next : semicolon + 1 + next;
  }
  return std::nullopt;
}

}  // namespace

// A byte order mark outranks the content type and is not part of the result. Without a mark or a
// charset the bytes are read as UTF-8, and a charset that iconv cannot open falls back to the same
// lossy reading, so callers get a string and no error.
std::string decode_body_text(std::string_view bytes, std::optional<std::string_view> content_type) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return wendro::utf8::lossy(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE"))
    return decode_with_iconv(bytes.substr(2), "UTF-16LE").value_or(std::string());
  if (bytes.starts_with("\xFE\xFF"))
    return decode_with_iconv(bytes.substr(2), "UTF-16BE").value_or(std::string());
  std::optional<std::string> charset = content_type ? charset_of(*content_type) : std::nullopt;
  if (!charset || *charset == "utf-8" || *charset == "utf8" || *charset == "unicode-1-1-utf-8")
    return wendro::utf8::lossy(bytes);
  // Web browsers read these labels as windows-1252; so do we.
  static constexpr std::array<std::string_view, 7> kWindows1252 = {
      "iso-8859-1", "latin1", "l1", "us-ascii", "ascii", "iso8859-1", "windows-1252"};
  std::string name = std::find(kWindows1252.begin(), kWindows1252.end(), *charset) != kWindows1252.end()
                         ? std::string("WINDOWS-1252")
                         : *charset;
  if (auto decoded = decode_with_iconv(bytes, name)) return *decoded;
  return wendro::utf8::lossy(bytes);
}

// ---- the client ----

struct Client::Impl {
  // The user agent is fixed when the client is made; a later change of the shared cell does not
  // reach it. If the share cannot be created it stays null, which build_http_client checks.
  Impl(bool http1, const ClientSettings& s) : http1_only(http1), settings(s), user_agent(current_user_agent()) {
    share = curl_share_init();
    if (!share) return;
    // Calls on several threads use the share at once, so libcurl needs these lock functions. They
    // find the mutexes through `this`, so the Impl has to stay at one address; copying is deleted
    // for that reason among others.
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    // Name lookups and TLS sessions are shared by all calls of this client. Connections are not:
    // they stay with the multi handles.
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Impl() {
    // Only handles lying in the pool are cleaned up. One that is on loan is not in `idle`, so an
    // exchange must have given its handle back before the Impl goes away.
    for (CURLM* multi : idle) curl_multi_cleanup(multi);
    if (share) curl_share_cleanup(share);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    // libcurl names the kind of data it is about to touch, and each kind gets its own mutex, so
    // DNS and TLS session access do not block each other. The remainder keeps the index inside the
    // array.
    static_cast<Impl*>(self)->share_locks[static_cast<size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Impl*>(self)->share_locks[static_cast<size_t>(data) % kLocks].unlock();
  }

  // Each multi handle keeps its own connection cache; a call borrows one, so
  // connections are reused by later calls on any thread, and concurrent
  // calls never touch the same cache.
  CURLM* take() {
    {
      std::lock_guard lock(pool_mutex);
      if (!idle.empty()) {
        CURLM* multi = idle.back();
        idle.pop_back();
        return multi;
      }
    }
    // Made outside the lock, so other calls need not wait for it. The pool thus grows to the
    // highest number of calls that ran at once. The result may be null, which the caller has to
    // check.
    CURLM* multi = curl_multi_init();
    if (multi) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, settings.max_pooled_connections);
    return multi;
  }
  void give_back(CURLM* multi) {
    std::lock_guard lock(pool_mutex);
    // take() also works from the back, so the handle used last, whose connections are the most
    // likely to be still open, is lent out first. The easy handle must already have been removed
    // from it.
    idle.push_back(multi);
  }

  static constexpr size_t kLocks = 16;
  bool http1_only;
  ClientSettings settings;
  std::shared_ptr<const std::string> user_agent;
  CURLSH* share = nullptr;
  std::array<std::mutex, kLocks> share_locks;
  std::mutex pool_mutex;
  std::vector<CURLM*> idle;
};

namespace {

// build_http_client runs this before it creates an Impl, as that constructor already calls
// libcurl. call_once makes it work when several threads build clients at the same time.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Raised by end_all_calls; never destroyed, as calls may still run while the
// process ends.
std::stop_source& every_call() {
  static auto* source = new std::stop_source();
  return *source;
}

// Raised by send_no_more; never destroyed, as for every_call.
std::stop_source& every_send() {
  static auto* source = new std::stop_source();
  return *source;
}

// The state of one exchange. It needs no lock, because libcurl runs the callbacks on the thread
// that is inside curl_multi_perform, the same one that runs the loop. The flags `stopped`,
// `cancelled`, `idle_expired` and `unsent` record why a transfer ended early, which libcurl's own
// code does not tell.
struct Transfer {
  StreamHandler* handler = nullptr;
  Response head;
  bool in_head = false;
  bool head_done = false;
  bool stopped = false;  // the handler ended the call
  bool cancelled = false;
  bool idle_expired = false;
  std::optional<milliseconds> idle;
  Clock::time_point last_activity = Clock::now();
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  std::stop_token stop;
  std::stop_token all;    // raised by end_all_calls
  std::stop_token sends;  // raised by send_no_more
  bool sent = false;      // the request went out (libcurl was about to send it)
  bool unsent = false;    // it ended before that, as sending had ended

  bool stop_requested() const { return stop.stop_requested() || all.stop_requested(); }
  // Sending has ended and this request has not gone out.
  bool too_late() const { return !sent && sends.stop_requested(); }
  // The silence must be strictly longer than the limit. Once set, the flag stays set, so later
  // activity cannot undo the decision. Without a limit this never expires.
  bool idle_ran_out(Clock::time_point now) {
    if (idle && now - last_activity > *idle) idle_expired = true;
    return idle_expired;
  }
  // `head_done` is set before the handler is called, so the head is passed on only once, whichever
  // callback gets here first.
  bool finish_head() {
    head_done = true;
    if (!handler->on_head(head)) stopped = true;
    return !stopped;
  }
};

// libcurl passes one complete header line per call. Returning anything but `length` makes it abort
// the transfer, which is how a handler's refusal of the head ends the call.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t length = size * count;
  transfer->last_activity = Clock::now();
  if (transfer->head_done) return length;  // trailers
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim answer (100 Continue) is replaced.
    transfer->head.headers.clear();
    transfer->head.status = 0;
    size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      // Takes up to three characters after the first space: for "HTTP/1.1 204 No Content" the
      // status grows 2, 20, 204. A line without a reason text works the same way.
      std::string_view code = line.substr(space + 1, 3);
      uint16_t status = 0;
      for (char c : code)
        if (c >= '0' && c <= '9') status = static_cast<uint16_t>(status * 10 + (c - '0'));
      transfer->head.status = status;
    }
    transfer->in_head = true;
    return length;
  }
  if (line.empty()) {
    // The empty line closes a head. One with a status below 200 is not passed on, as the real
    // answer follows with a status line of its own; any other goes to the handler at once, before
    // the body.
    if (transfer->in_head && transfer->head.status >= 200) {
      if (!transfer->finish_head()) return 0;
    }
    transfer->in_head = false;
    return length;
  }
  // A line that begins with white space continues the header above it and is joined with one
  // space: a value "a" followed by the line "   b" becomes "a b".
  if ((line.front() == ' ' || line.front() == '\t') && !transfer->head.headers.empty()) {
    transfer->head.headers.back().value += ' ';
    transfer->head.headers.back().value += trim(line);
    return length;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  transfer->head.headers.push_back(Header{std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t length = size * count;
  transfer->last_activity = Clock::now();
  // Data may arrive before a head was passed on. The handler is then given the head first, so
  // on_data never comes before on_head.
  if (!transfer->head_done && !transfer->finish_head()) return 0;
  // Here 0 equals the length, so libcurl does not take it as a request to abort.
  if (length == 0) return 0;
  if (!transfer->handler->on_data(std::string_view(data, length))) {
    transfer->stopped = true;
    return 0;
  }
  return length;
}

// Called once the connection is made (or one is reused), before the request
// is sent: the last moment a request that may no longer go out is held back.
int on_before_send(void* user, char*, char*, int, int) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->sends.stop_requested()) {
    transfer->unsent = true;
    return CURL_PREREQFUNC_ABORT;
  }
  // From here on too_late() is false: a request that went out may finish after send_no_more, and
  // only cancelling, a time limit or an error ends it.
  transfer->sent = true;
  return CURL_PREREQFUNC_OK;
}

// A non-zero return aborts the transfer. The byte counters also catch progress of an upload, which
// on_header and on_body never see, so a long upload does not count as silence. Cancelling is
// tested first, so it is the reason reported when several apply.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* transfer = static_cast<Transfer*>(user);
  Clock::time_point now = Clock::now();
  if (down != transfer->last_down || up != transfer->last_up) {
    transfer->last_down = down;
    transfer->last_up = up;
    transfer->last_activity = now;
  }
  if (transfer->stop_requested()) {
    transfer->cancelled = true;
    return 1;
  }
  if (transfer->too_late()) {
    transfer->unsent = true;
    return 1;
  }
  return transfer->idle_ran_out(now) ? 1 : 0;
}

// Groups libcurl's codes by the stage that failed. A handler that stops the call also causes
// CURLE_WRITE_ERROR, but exchange returns success for that before it builds an error.
ErrorKind classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::Timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_PROXY:
      return ErrorKind::Connect;
    case CURLE_SEND_ERROR:
    case CURLE_READ_ERROR:
    case CURLE_UPLOAD_FAILED:
    case CURLE_GOT_NOTHING:
      return ErrorKind::Request;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2_STREAM:
    case CURLE_WRITE_ERROR:
      return ErrorKind::Body;
    case CURLE_BAD_CONTENT_ENCODING:
      return ErrorKind::Decode;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_NOT_BUILT_IN:
      return ErrorKind::Build;
    default:
      return ErrorKind::Other;
  }
}

tl::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return tl::unexpected<Error>(Error(kind, std::move(message)));
}

// Frees the handle and the header list on every return path of exchange. libcurl does not copy the
// list, so it has to live until the transfer is over.
struct EasyHandle {
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  ~EasyHandle() {
    if (headers) curl_slist_free_all(headers);
    if (easy) curl_easy_cleanup(easy);
  }
};

constexpr std::string_view kTimingTarget = "lumolib::http";

// The timing logs of the name lookup and the connection set-up. A reused
// connection had neither. A slow host or network slows every request to it,
// so their warnings are said once per burst, per host or destination.
void log_timings(CURL* easy, CURLcode code, const Target& target) {
  long connects = 0;
  curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
  curl_off_t lookup = 0, connect = 0, tls = 0, total = 0;
  curl_easy_getinfo(easy, CURLINFO_NAMELOOKUP_TIME_T, &lookup);
  curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect);
  curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &tls);
  curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME_T, &total);
  bool lookup_failed = code == CURLE_COULDNT_RESOLVE_HOST;
  // A time limit that ran out before any connection was made counts as a failed connect, even
  // though classify calls it a timeout.
  bool connect_failed = classify(code) == ErrorKind::Connect ||
                        (code == CURLE_OPERATION_TIMEDOUT && connects == 0 && connect == 0);
  if (connects == 0 && !lookup_failed && !connect_failed) return;
  if (lookup > 0 || lookup_failed) {
    // A failed lookup leaves no lookup time behind, so the total time stands in for it.
    long long ms = to_ms(lookup_failed ? total : lookup);
    if (ms >= 1000)
      llm::log_warning_once_per_burst(kTimingTarget, "slow DNS lookup", {{"host", target.host}},
                                      {{"elapsed_ms", std::to_string(ms)}});
    else
      wendro::log::debug("lumolib::http: DNS lookup host={} elapsed_ms={}", target.host, ms);
  }
  if (lookup_failed) return;
  // libcurl measures these times from the start of the transfer, so they are not added up:
  // connected after 300 ms and TLS ready after 1200 ms gives 1200 and a warning. For plain http
  // the TLS time is 0 and the connect time counts.
  long long setup = to_ms(connect_failed ? total : std::max(connect, tls));
  if (setup >= 1000)
    llm::log_warning_once_per_burst(kTimingTarget, "slow connect", {{"target", target.text()}},
                                    {{"elapsed_ms", std::to_string(setup)}});
}

}  // namespace

// Stops at the first bad header. The message for a bad value names the header but leaves the value
// out.
Result<void> check_request_headers(const Headers& headers) {
  for (const Header& header : headers) {
    if (!is_valid_header_name(header.name))
      return fail(ErrorKind::Build, "invalid request header name `" + header.name + "`");
    if (!is_valid_header_value(header.value))
      return fail(ErrorKind::Build, "invalid value for request header `" + header.name + "`");
  }
  return {};
}

Result<void> Client::exchange(const Request& request, StreamHandler& handler) const {
  Impl& impl = *impl_;
  std::optional<Target> target = parse_target(request.url);
  if (!target || (target->scheme != "http" && target->scheme != "https"))
    return fail(ErrorKind::Build, "invalid request URL: only http and https addresses are sent");
  if (auto checked = check_request_headers(request.headers); !checked) return checked;
  // Bad URLs and headers are reported before this point, so a malformed request yields a Build
  // error even when calls have been ended.
  const std::stop_token all = every_call().get_token();
  if (request.stop.stop_requested() || all.stop_requested()) return fail(ErrorKind::Cancelled, "request cancelled");
  const std::stop_token sends = every_send().get_token();
  if (sends.stop_requested())
    return fail(ErrorKind::Cancelled, "request to " + target->text() + " not sent: " + kSendingEndedText);

  EasyHandle handle;
  CURLM* multi = impl.take();
  // If only the easy handle is missing, the multi handle still goes back to the pool, or it would
  // be lost.
  if (!handle.easy || !multi) {
    if (multi) impl.give_back(multi);
    return fail(ErrorKind::Other, "failed to build HTTP client");
  }
  CURL* easy = handle.easy;
  Transfer transfer;
  transfer.handler = &handler;
  transfer.stop = request.stop;
  transfer.all = all;
  transfer.sends = sends;
  transfer.idle = request.idle_timeout;
  // A request without any limit gets the default one for silence, so a mute peer cannot hold the
  // thread for ever. One with only a total timeout gets no idle limit.
  if (!transfer.idle && !request.timeout) transfer.idle = kDefaultReadIdleLimit;

  char error_text[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_SHARE, impl.share);
  // Keeps libcurl from using signals for its timeouts, which does not work in a program with many
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed: a 3xx answer reaches the handler like any other.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // A proxy's reply to CONNECT is not the answer's head.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!impl.settings.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, impl.settings.ca_file.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                   impl.http1_only ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");  // every decoder libcurl has: gzip, br, zstd
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(impl.settings.connect_limit.count()));
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(impl.settings.pooled_idle_limit.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 10L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 5L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, impl.user_agent->c_str());
  // libcurl reads 0 as "no limit", so a timeout of zero or less is raised to 1 ms.
  if (request.timeout) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, request.timeout->count())));

  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "POST" || !request.body.empty()) {
      // libcurl neither copies the body nor measures it: the size is given so that the body may
      // contain zero bytes, and `request.body` must stay unchanged until the transfer ends. A POST
      // with an empty body also comes through here and sends length 0.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    }
  }
  bool has_expect = false;
  for (const Header& header : request.headers) {
    has_expect = has_expect || wendro::ascii::iequals(header.name, "Expect");
    // "Name;" is libcurl's way of sending a header with an empty value.
    std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    handle.headers = curl_slist_append(handle.headers, line.c_str());
  }
  // A header line with nothing after the colon removes that header. Otherwise libcurl may add
  // "Expect: 100-continue" to larger bodies and wait for the server's consent before sending them.
  // A caller's own Expect is kept.
  if (!has_expect) handle.headers = curl_slist_append(handle.headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, handle.headers);

  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  // Progress reports are off by default; without this line on_progress would not run.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &on_before_send);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &transfer);

  Clock::time_point started = Clock::now();
  transfer.last_activity = started;
  CURLcode code = CURLE_OK;
  bool done = false;
  bool refused = false;
  curl_multi_add_handle(multi, easy);
  {
    // A stop request wakes the poll at once.
    std::stop_callback wake(request.stop, [multi] { curl_multi_wakeup(multi); });
    // If a stop was requested earlier, the callback runs right here and the next poll returns at
    // once. All three are destroyed at the end of this block, and their destructors wait for a
    // callback that is still running, so no wake-up reaches the multi handle after it went back to
    // the pool.
    std::stop_callback wake_all(all, [multi] { curl_multi_wakeup(multi); });
    std::stop_callback wake_unsent(sends, [multi] { curl_multi_wakeup(multi); });
    // The thread waits on the peer until the transfer ends; when the server
    // that runs it has as many requests waiting as it takes, the call is
    // not made.
    wendro::blocking_wait::Scope waiting;
    refused = waiting.refused();
    while (!done && !refused) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        break;
      }
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
          code = message->data.result;
          done = true;
        }
      }
      // Tested before the stop signals, so an answer that completed in this round still counts
      // when a stop arrives at the same moment.
      if (done) break;
      if (transfer.stop_requested()) {
        transfer.cancelled = true;
        break;
      }
      if (transfer.too_late()) {
        transfer.unsent = true;
        break;
      }
      Clock::time_point now = Clock::now();
      if (transfer.idle_ran_out(now)) break;
      int wait_ms = 1000;
      if (transfer.idle) {
        // Sleeps until the idle limit could run out: with a limit of 5000 ms and 4400 ms of
        // silence, 600 are left and the wait is 601. The extra millisecond is there because
        // idle_ran_out needs strictly more than the limit. The wait stays between 1 and 1000 ms,
        // and network activity or a wake-up ends it sooner.
        auto left = std::chrono::duration_cast<milliseconds>(*transfer.idle - (now - transfer.last_activity));
        wait_ms = static_cast<int>(std::clamp<long long>(left.count() + 1, 1, 1000));
      }
      curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
  }
  // Removing an unfinished transfer closes its connection; a finished one
  // goes back to this multi handle's cache for the next call.
  curl_multi_remove_handle(multi, easy);
  impl.give_back(multi);

  long long elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - started).count();
  log_timings(easy, code, *target);
  wendro::log::debug("lumolib::http: {} {} status={} elapsed_ms={}", request.method, target->text(),
                     transfer.head.status, elapsed);

  // The flags come before libcurl's code, since a transfer aborted by a callback or left by the
  // loop has no code that tells the reason.
  if (refused)
    return fail(ErrorKind::Cancelled, "request to " + target->text() + " not sent: " + wendro::blocking_wait::kRefusedText);
  if (transfer.cancelled) return fail(ErrorKind::Cancelled, "request cancelled");
  if (transfer.unsent) return fail(ErrorKind::Cancelled, "request to " + target->text() + " not sent: " + kSendingEndedText);
  if (transfer.idle_expired) {
    return tl::unexpected<Error>(Error(
        ErrorKind::Timeout,
        "no response data from " + target->text() + " within " + std::to_string(transfer.idle->count()) + " ms",
        transfer.idle));
  }
  // A handler that ends the call has what it wanted, so this is success. Callers who need to know
  // ask the handler, as send does with too_large().
  if (transfer.stopped) return {};
  if (done && code == CURLE_OK) {
    // The answer ended without a head having been passed on, so the handler gets it now with the
    // status libcurl knows. The return value does not matter any more, as nothing is left to stop.
    if (!transfer.head_done) {
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      transfer.head.status = static_cast<uint16_t>(status);
      transfer.finish_head();
    }
    return {};
  }
  long connect_code = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  // The proxy answered CONNECT with something other than 2xx, so the target was never reached. A
  // 407, for example, becomes a Connect error with `proxy_status` 407.
  if (connect_code != 0 && (connect_code < 200 || connect_code > 299)) {
    Error refused(ErrorKind::Connect, proxy_refusal_text(request.url, connect_code));
    refused.proxy_status = static_cast<uint16_t>(connect_code);
    return tl::unexpected(std::move(refused));
  }
  std::string detail = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
  ErrorKind kind = classify(code);
  if (code == CURLE_OPERATION_TIMEDOUT && request.timeout)
    detail = "no complete answer within " + std::to_string(request.timeout->count()) + " ms";
  const char* what = kind == ErrorKind::Connect  ? "connection to "
                     : kind == ErrorKind::Body    ? "reading the answer from "
                     : kind == ErrorKind::Decode  ? "decoding the answer from "
                                                  : "request to ";
  return fail(kind, std::string(what) + target->text() + " failed: " + detail);
}

bool AnswerCollector::on_head(const Response& head) {
  response_.status = head.status;
  response_.headers = head.headers;
  head_seen_ = true;
  return true;
}

bool AnswerCollector::on_data(std::string_view piece) {
  // Compares with the room left instead of adding sizes, which could overflow. Since nothing
  // beyond the cap is ever appended, the subtraction does not wrap for a body that started empty.
  // With a cap of 10 and 8 bytes held, a piece of 2 fits and one of 3 is refused whole.
  if (piece.size() > cap_ - response_.body.size()) {
    too_large_ = true;
    return false;
  }
  response_.body.append(piece);
  return true;
}

Result<Response> Client::send(const Request& request) const {
  Response response;
  AnswerCollector collector(response, request.max_body);
  Result<void> done = exchange(request, collector);
  if (!done) return tl::unexpected<Error>(std::move(done.error()));
  // exchange reports success when the collector stops at the cap, so this has to be asked
  // separately, or a cut-off body would be returned as a complete one.
  if (collector.too_large()) return tl::unexpected<Error>(body_too_large(request.url, request.max_body));
  return response;
}

Error body_too_large(std::string_view url, std::size_t cap) {
  return Error(ErrorKind::Body, "answer body from " + describe_target(url) + " exceeds " + std::to_string(cap) + " bytes");
}

std::shared_ptr<const wendro::ErrorDetail> Error::rewrite_texts(
    const std::function<std::string(std::string_view)>& rewrite) const {
  // Only the message goes through `rewrite`; the other fields are carried over unchanged. A field
  // added to Error has to be copied here too, or it is lost in the rewritten error.
  auto copy = std::make_shared<Error>(kind, rewrite(message), idle_limit);
  copy->proxy_status = proxy_status;
  return copy;
}

wendro::Error to_error(const Error& error) { return wendro::Error(error.message).with_detail(error); }

Client build_http_client(bool http1_only, const ClientSettings& settings) {
  global_init();
  auto impl = std::make_shared<Client::Impl>(http1_only, settings);
  // There is no error to return from here: without a share the process ends, so callers can use
  // the client without checking it.
  if (!impl->share) {
    std::fputs("failed to build HTTP client\n", stderr);
    std::abort();
  }
  return Client(std::move(impl));
}

// Cannot be undone, as a stop source has no reset: running exchanges of every client are cancelled
// and later ones fail before they connect.
void end_all_calls() { every_call().request_stop(); }

std::stop_token calls_ended() { return every_call().get_token(); }

// Equally final, but requests that already went out run on to their answer.
void send_no_more() { every_send().request_stop(); }

std::stop_token sending_ended() { return every_send().get_token(); }

// Sleeps for `wait` and returns true if the time passed undisturbed, false if `stop` or the end of
// sending came up. wait_for takes a single token, so both signals are joined in `either`. A signal
// raised beforehand fires in the callback's constructor, and the wait returns at once.
bool wait_to_send(std::chrono::nanoseconds wait, const std::stop_token& stop) {
  std::stop_source either;
  std::stop_callback on_stop(stop, [&] { either.request_stop(); });
  std::stop_callback on_end(every_send().get_token(), [&] { either.request_stop(); });
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // The predicate is always false, so a spurious wake-up does not shorten the wait.
  wake.wait_for(lock, either.get_token(), wait, [] { return false; });
  return !either.stop_requested();
}

const Client& shared_http_client() {
  // Never destroyed: calls may still run on other threads while the process ends.
  static const Client* client = new Client(build_http_client(false));
  return *client;
}

// A client of its own, with a separate pool, so its HTTP/1.1 connections are not mixed with those
// of shared_http_client. It is likewise never destroyed.
const Client& shared_http1_client() {
  static const Client* client = new Client(build_http_client(true));
  return *client;
}

}  // namespace lumolib::http
