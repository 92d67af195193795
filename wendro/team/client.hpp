#pragma once
// The team client: every call this program makes to a team server.
//
// A client is built for one server address and one key. The address must be
// https, or http to this machine, so the key never crosses the network in
// clear text; the check runs before anything is sent. Each call is one
// request (no retry) under `/v1`, with the key as a bearer token, a 5 second
// connect limit, a 20 second limit for the whole call and no redirects. Every
// outcome is either the answer record or one `TeamError` meant for people.
//
//   auto client = team::new_team_client(link.url, link.key);
//   if (!client) ...;                                   // address refused
//   auto people = team::team_get<PeopleList>(*client, {"people"}, {});
//   auto done = team::team_delete(*client, {"keys", key_id});
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "wendro/codec/codec.hpp"
#include "wendro/core/result.hpp"

namespace wendro::team {

// The error of one call. Callers print `message` alone, whatever the kind.
struct TeamError {
  enum class Kind : std::uint8_t {
    Refused,  // the server answered a non-success status with a readable `ApiError`
    Network,  // anything else: no answer, an unreadable error body, an unreadable answer
  };
  Kind kind = Kind::Network;
  std::uint16_t status = 0;  // Refused only
  std::string message;

  // The program's general error value with the same text.
  Error to_error() const { return Error(message); }
};

template <typename T>
using TeamResult = tl::expected<T, TeamError>;

// The body of every answer that is not a success.
struct ApiErrorBody {
  std::string error;
};
// The answer of a call that carries no record: JSON `null` (or an empty body).
struct NoRecord {};

using Segments = std::vector<std::string>;
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The client of one team server. Immutable once built; calls through one
// client may run at the same time.
class TeamClient {
 public:
  struct State;
  explicit TeamClient(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  const State& state() const { return *state_; }
  // Stops a call of this client at once (it then fails as unreachable).
  void set_stop(std::stop_token stop) { stop_ = std::move(stop); }
  const std::stop_token& stop() const { return stop_; }

 private:
  std::shared_ptr<const State> state_;
  std::stop_token stop_;
};

// Checks the address and builds the client. Errors:
//   "`<address>` is not a valid server address" (the parser's reason as cause)
//   "`<address>` must be an https:// address: the key would cross the network in clear text"
//   "Could not set up the HTTP client"
// The address in these texts is shown without any user name or password.
Result<TeamClient> new_team_client(std::string_view address, std::string_view key);

// The address of one call: the base address, `v1`, then each segment as one
// percent-encoded path segment (`.` and `..` are skipped), then the query
// pairs form-encoded in the given order.
std::string team_api_url(const TeamClient& client, const Segments& segments, const QueryPairs& query = {});

// The address as it may be shown to people: a user name and password taken out.
std::string displayed_address(std::string_view address);

// The raw calls: the answer body of a success status (an empty body reads as
// `null`), or the error.
TeamResult<std::string> team_get_body(const TeamClient& client, const Segments& segments, const QueryPairs& query);
TeamResult<std::string> team_post_body(const TeamClient& client, const Segments& segments, std::string json_body);
TeamResult<std::string> team_post_empty_body(const TeamClient& client, const Segments& segments);
TeamResult<std::string> team_delete_body(const TeamClient& client, const Segments& segments);

// "Could not reach the team server: <description>".
TeamError team_unreachable_error(std::string_view description);
// The `error` text of an `ApiError` body, or the reader's error.
Result<std::string> parse_api_error(std::string_view body);

// "The team server's answer cannot be read: <reason>".
TeamError unreadable_answer(std::string_view reason);
// Accepts only `null` (white space around it allowed).
TeamResult<void> expect_no_record(const std::string& body);

// Reads a success body as the record T.
template <typename T>
TeamResult<T> read_answer(const std::string& body) {
  auto record = codec::read_json<T>(body);
  if (!record) return tl::unexpected(unreadable_answer(record.error().to_string()));
  return std::move(*record);
}

template <typename T>
TeamResult<T> team_get(const TeamClient& client, const Segments& segments, const QueryPairs& query = {}) {
  auto body = team_get_body(client, segments, query);
  if (!body) return tl::unexpected(std::move(body.error()));
  return read_answer<T>(*body);
}

// POSTs `body` written as compact JSON with Content-Type application/json.
template <typename T, typename B>
TeamResult<T> team_post(const TeamClient& client, const Segments& segments, const B& body) {
  auto text = codec::to_json_text(body);
  if (!text) return tl::unexpected(TeamError{TeamError::Kind::Network, 0, text.error().to_string()});
  auto answer = team_post_body(client, segments, std::move(*text));
  if (!answer) return tl::unexpected(std::move(answer.error()));
  return read_answer<T>(*answer);
}

// POST of a record whose answer carries nothing.
template <typename B>
TeamResult<void> team_post_no_answer(const TeamClient& client, const Segments& segments, const B& body) {
  auto text = codec::to_json_text(body);
  if (!text) return tl::unexpected(TeamError{TeamError::Kind::Network, 0, text.error().to_string()});
  auto answer = team_post_body(client, segments, std::move(*text));
  if (!answer) return tl::unexpected(std::move(answer.error()));
  return expect_no_record(*answer);
}

// A POST with no body and no query whose answer carries nothing, or (with a
// type) the record T.
TeamResult<void> team_post_empty(const TeamClient& client, const Segments& segments);
template <typename T>
TeamResult<T> team_post_empty(const TeamClient& client, const Segments& segments) {
  auto answer = team_post_empty_body(client, segments);
  if (!answer) return tl::unexpected(std::move(answer.error()));
  return read_answer<T>(*answer);
}
// A DELETE with no body and no query; its answer carries nothing.
TeamResult<void> team_delete(const TeamClient& client, const Segments& segments);

}  // namespace wendro::team

template <>
struct wendro::codec::Codec<wendro::team::NoRecord> {
  static constexpr std::string_view expecting = "unit";
  static ::wendro::codec::ReadResult<void> read(::wendro::codec::Source& src, wendro::team::NoRecord& out);
  static void write(::wendro::codec::Writer& w, const wendro::team::NoRecord&) { w.null(); }
};
