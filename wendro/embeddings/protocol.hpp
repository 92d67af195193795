#pragma once
// The records of the shared embedding service and the client's side of its
// handshake. Every message is one line of compact JSON (inference_line.hpp).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/codec/codec.hpp"
#include "wendro/core/inference_line.hpp"
#include "wendro/core/result.hpp"

namespace wendro::embeddings {

using Vector = std::vector<float>;

inline constexpr std::size_t kMaxBatchTexts = 256;
inline constexpr std::chrono::seconds kServiceTimeLimit{30};

// The client's first line.
struct Auth {
  std::string token;
};

// The owner's answer to an accepted Auth: the revision it serves and its
// tokenizer as `tokenizer.json` text.
struct Hello {
  std::string revision;
  std::string tokenizer;
};

// One request: through the owner's vector cache (`texts`) or around it
// (`transient_texts`).
struct EmbeddingRequest {
  enum class Kind { cached, transient };
  Kind kind = Kind::cached;
  std::vector<std::string> texts;
};

// A 32-bit float on the wire: the shortest decimal that reads back to the
// same float; null when it is not finite (and null never reads as a number).
struct WireFloat {
  float value = 0;
};

struct EmbeddingResponse {
  std::optional<std::vector<std::vector<WireFloat>>> vectors;
  std::optional<std::string> error;
};

// The endpoint file's record.
struct EmbeddingEndpoint {
  std::uint16_t port = 0;
  std::string token;
  std::string model;
  std::uint32_t pid = 0;
};

std::vector<std::vector<WireFloat>> to_wire(const std::vector<Vector>& vectors);
std::vector<Vector> from_wire(std::vector<std::vector<WireFloat>> vectors);

// Compact JSON of each record, members in their declared order.
std::string request_json(const EmbeddingRequest& request);
Result<std::string> record_json(const EmbeddingResponse& response);

// Readers; errors name the record expected ("struct Auth", ...) and a request
// matching neither variant fails with
// "data did not match any variant of untagged enum Request".
Result<Auth> parse_auth(std::string_view text);
Result<Hello> parse_hello(std::string_view text);
Result<EmbeddingRequest> parse_request(std::string_view text);
Result<EmbeddingResponse> parse_response(std::string_view text);
Result<EmbeddingEndpoint> parse_endpoint(std::string_view text);
std::string auth_json(const Auth& auth);
std::string hello_json(const Hello& hello);
std::string endpoint_json(const EmbeddingEndpoint& endpoint);

// An open connection to the owner after a completed handshake.
class ServiceConnection {
 public:
  ServiceConnection(int fd) : fd_(fd), reader_(fd) {}
  ServiceConnection(ServiceConnection&& other) noexcept;
  ServiceConnection& operator=(ServiceConnection&&) = delete;
  ServiceConnection(const ServiceConnection&) = delete;
  ~ServiceConnection();
  int fd() const { return fd_; }
  inference::LineReader& reader() { return reader_; }

 private:
  int fd_;
  inference::LineReader reader_;
};

struct Handshake {
  ServiceConnection connection;
  Hello hello;
};

// Connects to 127.0.0.1:port, checks that the listener belongs to this user
// (else the endpoint counts as gone: a refused connection), sends Auth and
// reads Hello, all before the deadline (else "embedding service handshake
// timed out"). End of stream before Hello: "embedding service closed during
// handshake" (unexpected end of stream).
Result<Handshake> service_handshake(std::uint16_t port, std::string_view token,
                                    std::chrono::steady_clock::time_point deadline);

// The uid that owns the loopback listener on `port`, from /proc/net/tcp and
// /proc/net/tcp6; none when no listener is listed.
std::optional<unsigned> loopback_listener_uid(std::uint16_t port);

// True for the failures that mean the owner has gone: connection refused,
// reset or aborted, not connected, broken pipe, unexpected end of stream.
bool is_disconnect_error(const Error& error);

// An input/output error of the system with `code` (errno).
Error system_io_error(int code, std::string message = {});

// Debug lines of the service (only when debug logging is on for the caller).
void debug_line(std::string_view line);

}  // namespace wendro::embeddings

WENDRO_RECORD_CODEC(wendro::embeddings::Auth);
WENDRO_RECORD_CODEC(wendro::embeddings::Hello);
WENDRO_RECORD_CODEC(wendro::embeddings::EmbeddingResponse);
WENDRO_RECORD_CODEC(wendro::embeddings::EmbeddingEndpoint);

template <>
struct wendro::codec::Codec<wendro::embeddings::WireFloat> {
  static constexpr std::string_view expecting = "f32";
  static ReadResult<void> read(Source& src, wendro::embeddings::WireFloat& out);
  static void write(Writer& w, const wendro::embeddings::WireFloat& value);
};
