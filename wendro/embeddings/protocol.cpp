/*
 * Turns the service's messages into JSON text and back, and carries out the client's half of the
 * handshake. The Record and Codec specialisations describe each message to the codec, and the
 * short *_json and parse_* functions run them. service_handshake connects, confirms through the
 * kernel's socket tables who owns the listener, sends the token and reads the greeting. Its errors
 * carry an IoFailure detail where the cause is input or output, and is_disconnect_error reads that
 * detail to tell a vanished owner from other failures.
 */
#include "wendro/embeddings/protocol.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "wendro/codec/messages.hpp"
#include "wendro/config/snapshots.hpp"
#include "wendro/core/log.hpp"

namespace wendro::embeddings {
namespace {

// The two request forms are separate types because their member name alone tells them apart on the
// wire: {"texts":["a"]} is cached, {"transient_texts":["a"]} is transient.
struct CachedRequestRecord {
  std::vector<std::string> texts;
};
struct TransientRequestRecord {
  std::vector<std::string> transient_texts;
};

}  // namespace
}  // namespace wendro::embeddings

namespace wendro::codec {

template <>
struct Record<embeddings::Auth> {
  static constexpr std::string_view display = "Auth";
  static constexpr auto fields = std::tuple{required("token", &embeddings::Auth::token)};
};
template <>
struct Record<embeddings::Hello> {
  static constexpr std::string_view display = "Hello";
  static constexpr auto fields = std::tuple{required("revision", &embeddings::Hello::revision),
                                            required("tokenizer", &embeddings::Hello::tokenizer)};
};
// Both members are optional to the codec, so a reply with neither of them can still parse; a
// reader has to test which one is present.
template <>
struct Record<embeddings::EmbeddingResponse> {
  static constexpr std::string_view display = "Response";
  static constexpr auto fields = std::tuple{optional("vectors", &embeddings::EmbeddingResponse::vectors),
                                            optional("error", &embeddings::EmbeddingResponse::error)};
};
// These names and types are the format of the endpoint file, which one process writes and another
// reads, so a change here affects both sides.
template <>
struct Record<embeddings::EmbeddingEndpoint> {
  static constexpr std::string_view display = "Endpoint";
  static constexpr auto fields = std::tuple{required("port", &embeddings::EmbeddingEndpoint::port),
                                            required("token", &embeddings::EmbeddingEndpoint::token),
                                            required("model", &embeddings::EmbeddingEndpoint::model),
                                            required("pid", &embeddings::EmbeddingEndpoint::pid)};
};
template <>
struct Record<embeddings::CachedRequestRecord> {
  static constexpr std::string_view display = "Cached";
  static constexpr std::string_view expecting = "struct variant Request::Cached";
  static constexpr auto fields = std::tuple{required("texts", &embeddings::CachedRequestRecord::texts)};
};
template <>
struct Record<embeddings::TransientRequestRecord> {
  static constexpr std::string_view display = "Transient";
  static constexpr std::string_view expecting = "struct variant Request::Transient";
  static constexpr auto fields =
      std::tuple{required("transient_texts", &embeddings::TransientRequestRecord::transient_texts)};
};
template <>
struct Codec<embeddings::CachedRequestRecord> {
  static constexpr std::string_view expecting = "struct variant Request::Cached";
  static ReadResult<void> read(Source& src, embeddings::CachedRequestRecord& out) { return read_record(src, out); }
  static void write(Writer& w, const embeddings::CachedRequestRecord& value) { write_record(w, value); }
};
template <>
struct Codec<embeddings::TransientRequestRecord> {
  static constexpr std::string_view expecting = "struct variant Request::Transient";
  static ReadResult<void> read(Source& src, embeddings::TransientRequestRecord& out) { return read_record(src, out); }
  static void write(Writer& w, const embeddings::TransientRequestRecord& value) { write_record(w, value); }
};

// Rejects anything but a JSON number before reading it, so a null written for a non-finite value
// comes back as a type error and not as zero.
ReadResult<void> Codec<embeddings::WireFloat>::read(Source& src, embeddings::WireFloat& out) {
  auto kind = src.peek();
  if (!kind) return read_fail(std::move(kind.error()));
  if (*kind != Kind::Number) return read_fail(src.invalid_type(expecting));
  auto n = src.read_number();
  if (!n) return read_fail(std::move(n.error()));
  // Integer forms are taken as well, so an element written as 1 reads just like one written as
  // 0.5.
  switch (n->type) {
    case Number::Type::Unsigned: out.value = static_cast<float>(n->u); break;
    case Number::Type::Signed: out.value = static_cast<float>(n->i); break;
    case Number::Type::Float: out.value = static_cast<float>(n->f); break;
  }
  return {};
}

// JSON has no form for infinity or NaN, so these become null.
void Codec<embeddings::WireFloat>::write(Writer& w, const embeddings::WireFloat& value) {
  if (!std::isfinite(value.value)) {
    w.null();
    return;
  }
  // The float's own shortest digits, laid out in the codec's one number form:
  // the double nearest those few digits prints back as exactly those digits.
  char buf[32];
  // Widening 0.1f straight to double would print 0.10000000149011612. Here to_chars gives "0.1",
  // from_chars turns that into the double nearest 0.1, and the output stays 0.1.
  auto res = std::to_chars(buf, buf + sizeof buf, value.value);
  double shortest = 0;
  std::from_chars(buf, res.ptr, shortest);
  msg::append_float(w.out(), shortest);
}

}  // namespace wendro::codec

WENDRO_RECORD_CODEC_DEFINE(wendro::embeddings::Auth)
WENDRO_RECORD_CODEC_DEFINE(wendro::embeddings::Hello)
WENDRO_RECORD_CODEC_DEFINE(wendro::embeddings::EmbeddingResponse)
WENDRO_RECORD_CODEC_DEFINE(wendro::embeddings::EmbeddingEndpoint)

namespace wendro::embeddings {

// Keeps the order and length of the rows, so row i still belongs to text i; an empty vector
// becomes an empty row.
std::vector<std::vector<WireFloat>> to_wire(const std::vector<Vector>& vectors) {
  std::vector<std::vector<WireFloat>> out;
  out.reserve(vectors.size());
  for (const Vector& v : vectors) {
    auto& row = out.emplace_back();
    row.reserve(v.size());
    for (float x : v) row.push_back(WireFloat{x});
  }
  return out;
}

// The reverse of to_wire, again row for row. It does not check that the rows have equal lengths.
std::vector<Vector> from_wire(std::vector<std::vector<WireFloat>> vectors) {
  std::vector<Vector> out;
  out.reserve(vectors.size());
  for (const auto& row : vectors) {
    auto& v = out.emplace_back();
    v.reserve(row.size());
    for (const WireFloat& x : row) v.push_back(x.value);
  }
  return out;
}

namespace {

template <typename T>
std::string compact(const T& value) {
  std::string out;
  (void)codec::write_json(out, value);
  return out;
}

}  // namespace

// Copies the texts into the record type whose member name encodes the request's kind.
std::string request_json(const EmbeddingRequest& request) {
  if (request.kind == EmbeddingRequest::Kind::transient)
    return compact(TransientRequestRecord{request.texts});
  return compact(CachedRequestRecord{request.texts});
}

// Returns a Result, unlike the plain-string writers below, so the caller has to handle an encoding
// failure.
Result<std::string> record_json(const EmbeddingResponse& response) { return codec::to_json_text(response); }
std::string auth_json(const Auth& auth) { return compact(auth); }
std::string hello_json(const Hello& hello) { return compact(hello); }
std::string endpoint_json(const EmbeddingEndpoint& endpoint) { return compact(endpoint); }

Result<Auth> parse_auth(std::string_view text) { return codec::read_json<Auth>(text); }
Result<Hello> parse_hello(std::string_view text) { return codec::read_json<Hello>(text); }
Result<EmbeddingResponse> parse_response(std::string_view text) {
  return codec::read_json<EmbeddingResponse>(text);
}
Result<EmbeddingEndpoint> parse_endpoint(std::string_view text) {
  return codec::read_json<EmbeddingEndpoint>(text);
}

// The parse errors of both attempts are dropped, so a malformed line and a well-formed but unknown
// request give the same message.
Result<EmbeddingRequest> parse_request(std::string_view text) {
  // Untagged: the transient form first, then the cached one.
  if (auto transient = codec::read_json<TransientRequestRecord>(text))
    return EmbeddingRequest{EmbeddingRequest::Kind::transient, std::move(transient->transient_texts)};
  if (auto cached = codec::read_json<CachedRequestRecord>(text))
    return EmbeddingRequest{EmbeddingRequest::Kind::cached, std::move(cached->texts)};
  return fail("data did not match any variant of untagged enum Request");
}

// The descriptor has one owner at a time. Setting the source to -1 keeps its destructor from
// closing the socket that the new object now uses.
ServiceConnection::ServiceConnection(ServiceConnection&& other) noexcept
    : fd_(other.fd_), reader_(std::move(other.reader_)) {
  other.fd_ = -1;
}

ServiceConnection::~ServiceConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// An empty message is replaced by the text for the errno value. The code also travels as a detail,
// so callers can classify the error without parsing its message.
Error system_io_error(int code, std::string message) {
  if (message.empty()) message = errno_text(code);
  return Error(std::move(message)).with_detail(inference::IoFailure(inference::IoFailure::Kind::system, code));
}

// An error without an IoFailure detail, such as a JSON parse error, is never a disconnect, and
// neither is a timeout: an owner that is slow may still be alive.
bool is_disconnect_error(const Error& error) {
  const inference::IoFailure* failure = inference::io_failure(error);
  if (!failure) return false;
  if (failure->kind == inference::IoFailure::Kind::unexpected_eof) return true;
  if (failure->kind != inference::IoFailure::Kind::system) return false;
  switch (failure->code) {
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case ENOTCONN:
    case EPIPE: return true;
    default: return false;
  }
}

void debug_line(std::string_view line) {
  if (config::debug_log_enabled()) log::write(log::Level::debug, line);
}

std::optional<unsigned> loopback_listener_uid(std::uint16_t port) {
  // Columns: sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
  // Addresses are hex words in host order; 0A is the listening state.
  std::optional<unsigned> exact, wildcard;
  // A table that cannot be opened simply yields no lines, so a system without IPv6 is still served
  // by the first one.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retransmits;
      unsigned uid = 0;
      // The uid is the eighth column, so the seven before it are read only to reach it; a line
      // that does not parse that far is skipped.
      if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
      if (state != "0A") continue;
      const auto colon = local.find(':');
      if (colon == std::string::npos) continue;
      unsigned listed_port = 0;
      const std::string port_hex = local.substr(colon + 1);
      std::from_chars(port_hex.data(), port_hex.data() + port_hex.size(), listed_port, 16);
      if (listed_port != port) continue;
      const std::string address = local.substr(0, colon);
      if (address == "0100007F" || address == "0000000000000000FFFF00000100007F") {
        if (!exact) exact = uid;
      } else if (address.find_first_not_of('0') == std::string::npos) {
        if (!wildcard) wildcard = uid;
      }
    }
  }
  return exact ? exact : wildcard;
}

// The order matters: connect, check the listener's uid, and only then send the token. On each
// early return the connection object closes the socket.
Result<Handshake> service_handshake(std::uint16_t port, std::string_view token,
                                    std::chrono::steady_clock::time_point deadline) {
  // Gives one message to a deadline that passes at any stage, in place of the lower-level timeout
  // error.
  const auto timed_out = [] { return Error("embedding service handshake timed out"); };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(system_io_error(errno));
  // Takes ownership of the descriptor at once, so none of the returns below needs its own close.
  ServiceConnection connection(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  while (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EINTR) continue;
    return fail(system_io_error(errno));
  }
  // Requests are single short lines awaiting a reply, so they are sent without the delay that
  // combines small packets.
  const int on = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return fail(system_io_error(errno));
  // The token goes only to a listener of this user: any other is treated as
  // a gone owner, whose endpoint the election replaces.
  const auto uid = loopback_listener_uid(port);
  // No listed listener counts the same as a foreign one. ECONNREFUSED is chosen because
  // is_disconnect_error accepts it, which makes the caller see a gone owner.
  if (!uid || *uid != ::getuid())
    return fail(system_io_error(
        ECONNREFUSED, fmt::format("the listener on port {} does not belong to this user", port)));
  // Checked before the token is written, since the steps above do not look at the deadline
  // themselves.
  if (std::chrono::steady_clock::now() >= deadline) return fail(timed_out());
  if (auto w = inference::write_inference_line(fd, auth_json(Auth{std::string(token)}), deadline); !w) {
    auto* io = inference::io_failure(w.error());
    if (io && io->kind == inference::IoFailure::Kind::timed_out) return fail(timed_out());
    return fail(std::move(w.error()));
  }
  auto line = connection.reader().read_line(deadline);
  if (!line) {
    auto* io = inference::io_failure(line.error());
    if (io && io->kind == inference::IoFailure::Kind::timed_out) return fail(timed_out());
    return fail(std::move(line.error()));
  }
  // A successful read without a line is the end of the stream. It is given the unexpected_eof
  // detail so that is_disconnect_error recognises it.
  if (!*line)
    return fail(Error("embedding service closed during handshake")
                    .with_detail(inference::IoFailure(inference::IoFailure::Kind::unexpected_eof, 0)));
  auto hello = parse_hello(**line);
  if (!hello) return fail(std::move(hello.error()));
  // Moving the connection hands over the socket and also the reader, which may already hold bytes
  // received after the greeting.
  return Handshake{std::move(connection), std::move(*hello)};
}

}  // namespace wendro::embeddings
