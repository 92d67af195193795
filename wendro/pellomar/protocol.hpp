#pragma once
// The turn scorer's wire: one request line per connection, carrying the
// worker's token, and one reply line ({"Ok":...} or {"Err":"..."}).
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wendro/core/result.hpp"
#include "wendro/pellomar/trace.hpp"

namespace wendro::pellomar {

inline constexpr std::uint32_t kProtocol = 1;
inline constexpr std::size_t kMaxEvents = 4096;

struct Scores {
  float logit_correction = 0;
  float p_correction = 0;
  std::vector<float> logits;
  std::vector<std::pair<std::string, float>> classes;
};

struct PellomarRequest {
  enum class Op { ping, score, shutdown };
  Op op = Op::ping;
  std::string session;             // score
  std::vector<TraceEvent> events;  // score
};

struct PellomarResponse {
  enum class Op { ready, scores, stopping };
  Op op = Op::ready;
  std::string model;        // ready
  std::uint32_t pid = 0;    // ready
  Scores scores;            // scores
  std::uint64_t events = 0; // scores
};

// The worker's endpoint file.
struct PellomarEndpoint {
  std::uint32_t protocol = kProtocol;
  std::string model;
  std::uint16_t port = 0;
  std::string token;
  std::uint32_t pid = 0;
};

std::string endpoint_json(const PellomarEndpoint& endpoint);
// Errors are the reader's messages ("missing field `port`", ...).
Result<PellomarEndpoint> read_endpoint_json(std::string_view text);

std::string request_json(const PellomarRequest& request);
std::string envelope_json(std::string_view token, const PellomarRequest& request);
struct Envelope {
  std::string token;
  PellomarRequest request;
};
Result<Envelope> read_envelope(std::string_view line);

// A float as the shortest text that reads back to the same 32-bit value;
// "null" when it is not finite.
std::string float_json(float value);
std::string response_json(const PellomarResponse& response);
// `{"Ok":<response>}` or `{"Err":"..."}`, without the line feed.
std::string reply_line(const Result<PellomarResponse>& reply);
// An Err reply becomes an error with exactly its text.
Result<PellomarResponse> read_reply(std::string_view line);

// One exchange with the worker on 127.0.0.1:port, bounded by `limit`.
Result<PellomarResponse> send_pellomar_request(const PellomarEndpoint& endpoint, PellomarRequest request,
                                               std::chrono::milliseconds limit = std::chrono::seconds(300));

}  // namespace wendro::pellomar
