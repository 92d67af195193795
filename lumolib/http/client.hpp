#pragma once
// The provider library's HTTP client: libcurl, wrapped once.
//
// Two process-wide clients share connections and TLS sessions between every
// provider: `shared_http_client` (HTTP/1.1 and HTTP/2 as negotiated) and
// `shared_http1_client` (HTTP/1.1 only, for connections that are upgraded to
// WebSocket). A call runs on the caller's thread and blocks until the answer
// is read, the call fails, or its stop token is triggered.
//
// Safe defaults the callers cannot turn off: TLS peer and host verification,
// no redirects (keys ride in headers), only http and https, header values
// checked before anything is sent, a cap on a whole-body read, and a read-idle
// limit for calls that bring no time limit of their own.
//
// Proxies are libcurl's, from the environment (lumolib/http/proxy.hpp). The
// reply of a proxy that opens a tunnel never reaches the head of the answer
// that follows: each answer's status and headers are its server's own, and a
// proxy that refuses the tunnel fails the call as a connection failure that
// names the proxy and its status.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "wendro/core/result.hpp"

namespace lumolib::http {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
// Headers in order, every value as sent or received; names compare without
// regard to ASCII case.
using Headers = std::vector<Header>;

// The first value of `name`, if any.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);
// Removes every value of `name`, then adds `name: value`.
void set_header(Headers& headers, std::string name, std::string value);

// A header name is an HTTP token; a value holds no control character other
// than tab and no DEL (so no line break can smuggle in another header).
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);

inline constexpr std::size_t kMaxBodyBytes = 64u * 1024 * 1024;
inline constexpr std::chrono::seconds kConnectTimeLimit{20};
inline constexpr std::chrono::seconds kPooledIdleLimit{15};
inline constexpr std::chrono::seconds kDefaultReadIdleLimit{600};

struct Request {
  std::string method = "POST";
  std::string url;
  Headers headers;
  std::string body;
  // Bounds the whole exchange: connecting, sending, the head and the body.
  std::optional<std::chrono::milliseconds> timeout;
  // Bounds the wait for the answer head and, separately, each wait for more
  // body data. A call with neither limit still gets kDefaultReadIdleLimit.
  std::optional<std::chrono::milliseconds> idle_timeout;
  // The largest body `Client::send` reads whole.
  std::size_t max_body = kMaxBodyBytes;
  // Stops the call at once; it then fails with `ErrorKind::Cancelled`.
  std::stop_token stop;
};

struct Response {
  uint16_t status = 0;
  Headers headers;
  std::string body;
  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

// How a call failed, in the classes the retry policy tells apart.
enum class ErrorKind : uint8_t {
  Build,      // the request could not be built (bad URL, invalid header): retrying cannot help
  Timeout,    // the whole-exchange limit or the idle limit ran out
  Connect,    // no connection (name lookup, TCP, TLS handshake or verification)
  Request,    // sending the request failed
  Body,       // reading the answer failed, or it exceeded the size cap
  Decode,     // the answer's content encoding could not be decoded
  Cancelled,  // the stop token was triggered
  Other,      // anything else (protocol trouble)
};

// A failed call. It is also the detail that `to_error` attaches, so the
// retry policy finds the class of a transport failure anywhere in a chain.
struct Error : wendro::ErrorDetail {
  Error() = default;
  Error(ErrorKind k, std::string text, std::optional<std::chrono::milliseconds> idle = std::nullopt)
      : kind(k), message(std::move(text)), idle_limit(idle) {}
  ErrorKind kind = ErrorKind::Other;
  std::string message;  // names scheme, host and port at most, never the path or query
  // Set when the idle limit (not the whole-exchange limit) ran out.
  std::optional<std::chrono::milliseconds> idle_limit;
  // Set when the proxy refused to open the tunnel to the server: its status
  // (the server was never reached).
  std::optional<uint16_t> proxy_status;

  std::shared_ptr<const wendro::ErrorDetail> rewrite_texts(
      const std::function<std::string(std::string_view)>& rewrite) const override;
};

// The failure as an error value: the message, carrying the `Error` detail.
wendro::Error to_error(const Error& error);

// The failure of a whole-body read whose answer is larger than `cap`.
Error body_too_large(std::string_view url, std::size_t cap);

template <typename T>
using Result = tl::expected<T, Error>;

// Receives an answer as it arrives.
class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  // The status and headers (body empty), once. False ends the call without
  // reading the body.
  virtual bool on_head(const Response& head) = 0;
  // The next piece of the decoded body. False ends the call at once; the rest
  // is never read and the connection is closed.
  virtual bool on_data(std::string_view piece) = 0;
};

// Gathers a whole answer, up to `cap` body bytes, as `Client::send` reads it.
// After a failed call it still tells whether the head had come, so a caller
// can tell an answer whose body broke off from one that never came.
class AnswerCollector : public StreamHandler {
 public:
  AnswerCollector(Response& response, std::size_t cap) : response_(response), cap_(cap) {}
  bool on_head(const Response& head) override;
  bool on_data(std::string_view piece) override;
  bool head_seen() const { return head_seen_; }
  bool too_large() const { return too_large_; }

 private:
  Response& response_;
  std::size_t cap_;
  bool head_seen_ = false;
  bool too_large_ = false;
};

class Client {
 public:
  // Sends the request and reads the whole answer; any status is an answer.
  Result<Response> send(const Request& request) const;
  // Sends the request and hands the answer to `handler` piece by piece. A
  // handler that stops the call early is a success.
  Result<void> exchange(const Request& request, StreamHandler& handler) const;

  struct Impl;
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

// The refusal a request with an invalid header name or value meets before
// anything is sent (`ErrorKind::Build`).
Result<void> check_request_headers(const Headers& headers);

// What a client fixes for every call it makes.
struct ClientSettings {
  std::chrono::milliseconds connect_limit = kConnectTimeLimit;
  // A pooled connection idle this long is closed rather than reused.
  std::chrono::seconds pooled_idle_limit = kPooledIdleLimit;
  // Idle connections each connection cache keeps.
  long max_pooled_connections = 8;
  // The certificate roots to trust in place of the system's (a PEM file),
  // for tests against a loopback TLS server; empty: the system's.
  std::string ca_file;
};

// The process-wide clients, built once on first use.
const Client& shared_http_client();
const Client& shared_http1_client();
// A client of its own (its own connection pool).
Client build_http_client(bool http1_only, const ClientSettings& settings = {});

// Ends every call in flight, of every client, and refuses each one made from
// then on, as a raised stop token does: for a process that is ending and
// waits for threads that may still be inside a call.
void end_all_calls();
// Raised by end_all_calls: a wait for an answer outside this client (a
// WebSocket message's) ends with it.
std::stop_token calls_ended();

// From now on no request is sent, by any client: a call whose request has
// not gone out (not begun, or its name lookup, connection or handshake still
// under way) ends unsent with `ErrorKind::Cancelled` and the text "request to
// … not sent: sending has ended"; one whose request went out runs on. For a
// server that stops: what it asked before runs to its end, nothing is asked
// after.
void send_no_more();
// Raised by send_no_more: a wait before a request (a retry's) ends with it.
std::stop_token sending_ended();
// What a request held back by send_no_more says after "not sent: ".
inline constexpr const char* kSendingEndedText = "sending has ended";
// Waits `wait` before a request (a retry's back-off); false when `stop` or
// the end of sending came first: the request would not be sent.
bool wait_to_send(std::chrono::nanoseconds wait, const std::stop_token& stop = {});

// The library's User-Agent text, "lumolib/0.60.1".
std::shared_ptr<const std::string> current_user_agent();

// "scheme://host:port" of a URL, for logs and error texts; never the path,
// query or user information. "(invalid URL)" when it does not parse.
std::string describe_target(std::string_view url);

// An answer body as text: the charset of the Content-Type header, UTF-8 when
// none is named or it is not known; a byte-order mark overrides the charset
// and is dropped; bytes that do not decode become U+FFFD.
std::string decode_body_text(std::string_view bytes, std::optional<std::string_view> content_type);

}  // namespace lumolib::http
