/*
 * Turns the scorer's endpoint, request and reply records into JSON text and back, and carries out
 * one client exchange over loopback TCP. Reading goes over a text twice: parse_json builds a value
 * tree, then checks the raw text against the wire_keys records for repeated keys, and only after
 * that do the read functions take typed fields from the tree. Writing joins strings in a fixed key
 * order. send_pellomar_request links the two halves: it builds the envelope, connects, writes one
 * line, reads one line and passes it to read_reply, all under a single deadline.
 */
#include "wendro/pellomar/protocol.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "wendro/codec/codec.hpp"
#include "wendro/codec/messages.hpp"
#include "wendro/codec/source.hpp"
#include "wendro/core/inference_line.hpp"

namespace wendro::pellomar {

// The keys of the wire's records. A request's and a response's "op" (among
// all their keys) picks the keys of its variant.
namespace wire_keys {

using codec::Keys;
using codec::Skipped;

// Used only as the type argument of the key check in parse_json; the values themselves are taken
// from the parsed tree by read_endpoint_json.
struct Endpoint {
  Skipped protocol, model, port, token, pid;
};
// Has no members because the keys to check depend on "op"; the Codec specialization for
// Keys<Request> further down picks them. Envelope reaches it through its request member.
struct Request {};
struct Envelope {
  Skipped token;
  Keys<Request> request;
};
struct Scores {
  Skipped logit_correction, p_correction, logits, classes;
};
struct Response {};
// "Ok" leads into the response's own key check, while "Err" has no keys of its own: read_reply
// accepts just a string there.
struct Reply {
  Keys<Response> ok;
  Skipped err;
};

// The members of an object tagged by "op", and the variant it names; none
// (nothing to check) when the value is no object, or "op" is absent or not a
// text: the reader reports those.
using Tagged = std::optional<std::pair<codec::RawMembers, std::string>>;
// Gives three outcomes: a read failure, an empty optional when there is no usable tag, or the raw
// members with the tag's name. The members keep their original text, so a nested value can be
// checked for repeated keys later.
codec::ReadResult<Tagged> tagged_members(codec::Source& src) {
  auto members = codec::read_raw_members(src);
  if (!members) return codec::read_fail(std::move(members.error()));
  if (!*members) return Tagged();
  auto op = codec::raw_member(**members, "op");
  if (!op) return codec::read_fail(std::move(op.error()));
  if (!*op) return Tagged();
  // Exceptions are turned off, so text that is not valid JSON yields a discarded value. That value
  // is not a string and ends as "nothing to check".
  const nlohmann::json name = nlohmann::json::parse((*op)->text, nullptr, false);
  if (!name.is_string()) return Tagged();
  return Tagged(std::pair(std::move(**members), name.get<std::string>()));
}

}  // namespace wire_keys

}  // namespace wendro::pellomar

namespace wendro::codec {

namespace wire_keys = pellomar::wire_keys;

// Lists each key as defaulted, since this pass looks at repeats; an absent key is reported by
// member() when read_endpoint_json asks for it.
template <>
struct Record<wire_keys::Endpoint> {
  static constexpr std::string_view display = "PellomarEndpoint";
  static constexpr auto fields =
      std::tuple{defaulted("protocol", &wire_keys::Endpoint::protocol), defaulted("model", &wire_keys::Endpoint::model),
                 defaulted("port", &wire_keys::Endpoint::port), defaulted("token", &wire_keys::Endpoint::token),
                 defaulted("pid", &wire_keys::Endpoint::pid)};
};
template <>
struct Record<wire_keys::Envelope> {
  static constexpr std::string_view display = "PellomarEnvelope";
  static constexpr auto fields = std::tuple{defaulted("token", &wire_keys::Envelope::token),
                                            defaulted("request", &wire_keys::Envelope::request)};
};
template <>
struct Record<wire_keys::Scores> {
  static constexpr std::string_view display = "Scores";
  static constexpr auto fields = std::tuple{
      defaulted("logit_correction", &wire_keys::Scores::logit_correction),
      defaulted("p_correction", &wire_keys::Scores::p_correction), defaulted("logits", &wire_keys::Scores::logits),
      defaulted("classes", &wire_keys::Scores::classes)};
};
template <>
struct Record<wire_keys::Reply> {
  static constexpr std::string_view display = "Result";
  static constexpr auto fields =
      std::tuple{defaulted("Ok", &wire_keys::Reply::ok), defaulted("Err", &wire_keys::Reply::err)};
};

// A request: "score" has the keys "session" and "events" (each event's own
// keys checked in turn); "ping" and "shutdown" have none.
template <>
struct Codec<Keys<wire_keys::Request>> {
  // An unknown "op" passes here as "ping" does, because read_request reports it later with the
  // list of known names.
  static ReadResult<void> read(Source& src, Keys<wire_keys::Request>&) {
    auto tagged = wire_keys::tagged_members(src);
    if (!tagged) return read_fail(std::move(tagged.error()));
    if (!*tagged || (*tagged)->second != "score") return {};
    const RawMembers& members = (*tagged)->first;
    static constexpr std::array<std::string_view, 2> kScore{"session", "events"};
    if (auto once = refuse_repeated_members(members, kScore); !once) return once;
    auto events = raw_member(members, "events");  // given once: checked above
    // Works on the raw text of the array, as the parsed tree that read_trace_event gets no longer
    // shows a key given twice inside one event.
    if (events && *events)
      if (auto keys = pellomar::check_trace_event_keys((*events)->text, true); !keys)
        return read_fail(ReadError{keys.error().to_string()});
    return {};
  }
  // A key record holds no values, so there is nothing but null to write; the request's real text
  // comes from request_json.
  static void write(Writer& w, const Keys<wire_keys::Request>&) { w.null(); }
};

// A response: "ready" has "model" and "pid", "scores" has "scores" and
// "events", "stopping" none.
template <>
struct Codec<Keys<wire_keys::Response>> {
  // Mirrors the request check: {"op":"ready","pid":1,"pid":2} is refused here, while a name
  // outside the known ones passes and is left to read_response.
  static ReadResult<void> read(Source& src, Keys<wire_keys::Response>&) {
    auto tagged = wire_keys::tagged_members(src);
    if (!tagged) return read_fail(std::move(tagged.error()));
    if (!*tagged) return {};
    const RawMembers& members = (*tagged)->first;
    static constexpr std::array<std::string_view, 2> kReady{"model", "pid"};
    static constexpr std::array<std::string_view, 2> kScores{"scores", "events"};
    if ((*tagged)->second == "ready") return refuse_repeated_members(members, kReady);
    if ((*tagged)->second != "scores") return {};
    // The value under "scores" is a record with keys of its own, so it is checked against the
    // Scores record besides the two outer keys.
    return check_members<Keys<wire_keys::Scores>>(members, kScores, "scores");
  }
  static void write(Writer& w, const Keys<wire_keys::Response>&) { w.null(); }
};

}  // namespace wendro::codec

namespace wendro::pellomar {

using nlohmann::json;
namespace msg = codec::msg;

namespace {

// Borrows the codec's wording for a type mismatch, so errors raised on the parsed tree read like
// those of the codec's own readers.
std::string wire_found(const json& value, std::string_view expected) {
  codec::JsonTree src(value);
  return src.invalid_type(expected).message;
}

// Yields a quoted JSON string on one line: a line feed in the text becomes an escape and cannot
// split the wire's line. Bytes that are not valid UTF-8 are replaced, where the default handler
// would throw; other non-ASCII text stays as it is.
std::string quote(std::string_view text) { return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace); }

// The text as a JSON value; then the text against the keys of its records
// (`Keys`): a known key given twice in one object fails the reading, which
// the parsed value, keeping one of them, cannot show.
template <typename Keys>
Result<json> parse_json(std::string_view text) {
  json value;
  try {
    value = json::parse(text);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  // Runs only on text that has parsed, so a syntax error is reported in the parser's words and
  // before any complaint about keys.
  if (auto keys = codec::check_keys<Keys>(text); !keys) return fail(std::move(keys.error()));
  return value;
}

// The pointer leads into `object`, so the tree must outlive it. A key that is present with null
// counts as found, and the typed reader then refuses it. Callers test is_object first so that a
// wrong kind of value is not reported as a missing field.
Result<const json*> member(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return fail(msg::missing_field(key));
  return &*it;
}

// Takes whole numbers from 0 to `max`, both included. With max 65535, 70000 and -1 fail as invalid
// values, while 80.0 is stored as a floating-point number and fails as a wrong type, as does "80".
Result<std::uint64_t> read_unsigned(const json& v, std::uint64_t max, std::string_view type) {
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    const auto n = v.get<std::uint64_t>();
    if (n > max) return fail(msg::invalid_value(msg::found_unsigned(n), type));
    return n;
  }
  if (v.is_number_integer()) return fail(msg::invalid_value(msg::found_signed(v.get<std::int64_t>()), type));
  return fail(wire_found(v, type));
}

Result<std::string> read_text(const json& v) {
  if (!v.is_string()) return fail(wire_found(v, "a string"));
  return v.get<std::string>();
}

// Accepts integers too, which matters because float_json writes 1.0f as "1". Null is not a number
// and fails.
Result<float> read_float(const json& v) {
  if (!v.is_number()) return fail(wire_found(v, "f32"));
  return static_cast<float>(v.get<double>());
}

// Reads the fields in the order response_json writes them and stops at the first bad one, so a
// partly filled record is never returned. The lengths of logits and classes are not compared with
// each other.
Result<Scores> read_scores(const json& v) {
  if (!v.is_object()) return fail(wire_found(v, "struct Scores"));
  Scores s;
  auto lc = member(v, "logit_correction");
  if (!lc) return tl::unexpected(lc.error());
  auto lcf = read_float(**lc);
  if (!lcf) return tl::unexpected(lcf.error());
  s.logit_correction = *lcf;
  auto pc = member(v, "p_correction");
  if (!pc) return tl::unexpected(pc.error());
  auto pcf = read_float(**pc);
  if (!pcf) return tl::unexpected(pcf.error());
  s.p_correction = *pcf;
  auto logits = member(v, "logits");
  if (!logits) return tl::unexpected(logits.error());
  if (!(*logits)->is_array()) return fail(wire_found(**logits, "a sequence"));
  for (const json& x : **logits) {
    auto f = read_float(x);
    if (!f) return tl::unexpected(f.error());
    s.logits.push_back(*f);
  }
  auto classes = member(v, "classes");
  if (!classes) return tl::unexpected(classes.error());
  if (!(*classes)->is_array()) return fail(wire_found(**classes, "a sequence"));
  for (const json& pair : **classes) {
    // Each class travels as an array such as ["name",0.25]. An object fails on its type, and an
    // array of three fails on its length before its items are touched.
    if (!pair.is_array()) return fail(wire_found(pair, "a tuple of size 2"));
    if (pair.size() != 2) return fail(msg::invalid_length(pair.size(), "a tuple of size 2"));
    auto name = read_text(pair[0]);
    if (!name) return tl::unexpected(name.error());
    auto p = read_float(pair[1]);
    if (!p) return tl::unexpected(p.error());
    s.classes.emplace_back(*name, *p);
  }
  return s;
}

// Fields belonging to another variant keep their defaults, so a "stopping" reply has pid 0 and
// empty scores. Keys the variant does not use are ignored.
Result<PellomarResponse> read_response(const json& v) {
  if (!v.is_object()) return fail(wire_found(v, "internally tagged enum Response"));
  static constexpr std::array<std::string_view, 3> ops{"ready", "scores", "stopping"};
  auto op = member(v, "op");
  if (!op) return tl::unexpected(op.error());
  auto name = read_text(**op);
  // Replaces read_text's own message, which would say a string was expected, with one that says a
  // variant name was.
  if (!name) return fail(wire_found(**op, "variant identifier"));
  PellomarResponse r;
  if (*name == "ready") {
    r.op = PellomarResponse::Op::ready;
    auto model = member(v, "model");
    if (!model) return tl::unexpected(model.error());
    auto m = read_text(**model);
    if (!m) return tl::unexpected(m.error());
    r.model = *m;
    auto pid = member(v, "pid");
    if (!pid) return tl::unexpected(pid.error());
    // The bound makes the narrowing cast below lossless.
    auto p = read_unsigned(**pid, std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!p) return tl::unexpected(p.error());
    r.pid = static_cast<std::uint32_t>(*p);
  } else if (*name == "scores") {
    r.op = PellomarResponse::Op::scores;
    auto scores = member(v, "scores");
    if (!scores) return tl::unexpected(scores.error());
    auto s = read_scores(**scores);
    if (!s) return tl::unexpected(s.error());
    r.scores = std::move(*s);
    auto events = member(v, "events");
    if (!events) return tl::unexpected(events.error());
    auto n = read_unsigned(**events, std::numeric_limits<std::uint64_t>::max(), "u64");
    if (!n) return tl::unexpected(n.error());
    r.events = *n;
  } else if (*name == "stopping") {
    r.op = PellomarResponse::Op::stopping;
  } else {
    return fail(msg::unknown_variant(*name, std::span<const std::string_view>(ops)));
  }
  return r;
}

// Follows the same scheme as read_response: the name in "op" decides which other members are
// required, and "ping" and "shutdown" need none.
Result<PellomarRequest> read_request(const json& v) {
  if (!v.is_object()) return fail(wire_found(v, "internally tagged enum Request"));
  static constexpr std::array<std::string_view, 3> ops{"ping", "score", "shutdown"};
  auto op = member(v, "op");
  if (!op) return tl::unexpected(op.error());
  if (!(*op)->is_string()) return fail(wire_found(**op, "variant identifier"));
  const std::string name = (*op)->get<std::string>();
  PellomarRequest r;
  if (name == "ping") {
    r.op = PellomarRequest::Op::ping;
  } else if (name == "shutdown") {
    r.op = PellomarRequest::Op::shutdown;
  } else if (name == "score") {
    r.op = PellomarRequest::Op::score;
    auto session = member(v, "session");
    if (!session) return tl::unexpected(session.error());
    auto s = read_text(**session);
    if (!s) return tl::unexpected(s.error());
    r.session = *s;
    auto events = member(v, "events");
    if (!events) return tl::unexpected(events.error());
    if (!(*events)->is_array()) return fail(wire_found(**events, "a sequence"));
    r.events.reserve((*events)->size());
    // One event that cannot be read fails the whole request; events are not skipped, and their
    // order is kept.
    for (const json& e : **events) {
      auto event = read_trace_event(e);
      if (!event) return tl::unexpected(event.error());
      r.events.push_back(std::move(*event));
    }
  } else {
    return fail(msg::unknown_variant(name, std::span<const std::string_view>(ops)));
  }
  return r;
}

// The message is for people and the attached detail for code: send_pellomar_request recognises a
// timeout by its kind, not by its text.
Error wire_io_error(inference::IoFailure::Kind kind, int code, std::string message) {
  return Error(std::move(message)).with_detail(inference::IoFailure(kind, code));
}

// Owns the descriptor, so each early return in send_pellomar_request closes it; -1 means none was
// opened. Pass it by reference, as a copy would close the same descriptor a second time.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// Connects to 127.0.0.1:port before the deadline.
Status connect_loopback(Socket& sock, std::uint16_t port, std::chrono::steady_clock::time_point deadline) {
  // Non-blocking from the start, so that connect returns at once and the waiting is done in poll,
  // where the deadline can bound it. A descriptor stored here is closed by the caller's Socket
  // even when this function fails.
  sock.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (sock.fd < 0) return fail(wire_io_error(inference::IoFailure::Kind::system, errno, errno_text(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // EINPROGRESS only says that the connection is still being set up; any other code is a final
    // failure.
    if (errno != EINPROGRESS) return fail(wire_io_error(inference::IoFailure::Kind::system, errno, errno_text(errno)));
    for (;;) {
      // Worked out anew on each pass, so interrupted or repeated waits do not extend the deadline.
      // The cast drops fractions, so less than one millisecond left counts as timed out.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return fail(wire_io_error(inference::IoFailure::Kind::timed_out, ETIMEDOUT, "timed out"));
      pollfd p{sock.fd, POLLOUT, 0};
      // The cap keeps the count within an int. With 300 s left, poll waits at most 60 s, returns
      // 0, and the loop asks again with what remains.
      const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) break;
    }
    // A socket turns ready when the attempt has failed as well as when it has succeeded; the
    // pending socket error tells which.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return fail(wire_io_error(inference::IoFailure::Kind::system, err, errno_text(err)));
  }
  // Only the connect step needs non-blocking mode, so the flag is cleared before the socket goes
  // to the line writer and reader.
  const int flags = ::fcntl(sock.fd, F_GETFL);
  ::fcntl(sock.fd, F_SETFL, flags & ~O_NONBLOCK);
  // Sends small segments without waiting for earlier ones to be acknowledged, which suits a single
  // short exchange.
  int one = 1;
  ::setsockopt(sock.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {};
}

}  // namespace

// The strings go through quote, so a quotation mark or line feed in the model or token still gives
// text that read_endpoint_json can read back.
std::string endpoint_json(const PellomarEndpoint& e) {
  return "{\"protocol\":" + std::to_string(e.protocol) + ",\"model\":" + quote(e.model) +
         ",\"port\":" + std::to_string(e.port) + ",\"token\":" + quote(e.token) + ",\"pid\":" + std::to_string(e.pid) +
         "}";
}

// All five fields are required, and the first one missing or of the wrong type, in the order
// below, gives the error. Any 32-bit protocol number is accepted here; it is not compared with
// kProtocol.
Result<PellomarEndpoint> read_endpoint_json(std::string_view text) {
  auto v = parse_json<codec::Keys<wire_keys::Endpoint>>(text);
  if (!v) return tl::unexpected(v.error());
  if (!v->is_object()) return fail(wire_found(*v, "struct PellomarEndpoint"));
  PellomarEndpoint e;
  // Returns pointers into `v`, which stays alive until the function ends.
  auto get = [&](std::string_view key) { return member(*v, key); };
  auto protocol = get("protocol");
  if (!protocol) return tl::unexpected(protocol.error());
  auto p = read_unsigned(**protocol, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!p) return tl::unexpected(p.error());
  e.protocol = static_cast<std::uint32_t>(*p);
  auto model = get("model");
  if (!model) return tl::unexpected(model.error());
  auto m = read_text(**model);
  if (!m) return tl::unexpected(m.error());
  e.model = *m;
  auto port = get("port");
  if (!port) return tl::unexpected(port.error());
  auto pt = read_unsigned(**port, 65535, "u16");
  if (!pt) return tl::unexpected(pt.error());
  e.port = static_cast<std::uint16_t>(*pt);
  auto token = get("token");
  if (!token) return tl::unexpected(token.error());
  auto t = read_text(**token);
  if (!t) return tl::unexpected(t.error());
  e.token = *t;
  auto pid = get("pid");
  if (!pid) return tl::unexpected(pid.error());
  auto pd = read_unsigned(**pid, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!pd) return tl::unexpected(pd.error());
  e.pid = static_cast<std::uint32_t>(*pd);
  return e;
}

// The two requests without data are fixed texts; a score leaves the switch and is built below it.
std::string request_json(const PellomarRequest& r) {
  switch (r.op) {
    case PellomarRequest::Op::ping: return R"({"op":"ping"})";
    case PellomarRequest::Op::shutdown: return R"({"op":"shutdown"})";
    case PellomarRequest::Op::score: break;
  }
  return "{\"op\":\"score\",\"session\":" + quote(r.session) + ",\"events\":" + trace_events_json(r.events) + "}";
}

// The request is embedded as an object, not as a quoted string, which is what read_envelope
// expects. No line feed is added.
std::string envelope_json(std::string_view token, const PellomarRequest& request) {
  return "{\"token\":" + quote(token) + ",\"request\":" + request_json(request) + "}";
}

// The token is returned as read, and comparing it with the expected one is up to the caller.
Result<Envelope> read_envelope(std::string_view line) {
  auto v = parse_json<codec::Keys<wire_keys::Envelope>>(line);
  if (!v) return tl::unexpected(v.error());
  if (!v->is_object()) return fail(wire_found(*v, "struct PellomarEnvelope"));
  auto token = member(*v, "token");
  if (!token) return tl::unexpected(token.error());
  auto t = read_text(**token);
  if (!t) return tl::unexpected(t.error());
  auto request = member(*v, "request");
  if (!request) return tl::unexpected(request.error());
  auto r = read_request(**request);
  if (!r) return tl::unexpected(r.error());
  return Envelope{std::move(*t), std::move(*r)};
}

std::string float_json(float value) {
  // JSON has no way to write NaN or infinity.
  if (!std::isfinite(value)) return "null";
  char buf[32];
  // This overload picks the shortest text that round-trips: 0.1f gives "0.1", not the longer
  // digits of its double value. Even a float with nine digits, sign and exponent fits well within
  // 32 characters, so `ec` is not examined.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string out(buf, end);
  return out;
}

std::string response_json(const PellomarResponse& r) {
  switch (r.op) {
    case PellomarResponse::Op::ready:
      return "{\"op\":\"ready\",\"model\":" + quote(r.model) + ",\"pid\":" + std::to_string(r.pid) + "}";
    case PellomarResponse::Op::stopping:
      return R"({"op":"stopping"})";
    case PellomarResponse::Op::scores: break;
  }
  const Scores& s = r.scores;
  std::string out = "{\"op\":\"scores\",\"scores\":{\"logit_correction\":" + float_json(s.logit_correction) +
                    ",\"p_correction\":" + float_json(s.p_correction) + ",\"logits\":[";
  // The comma goes before each item but the first: logits 0.5 and -1 give [0.5,-1], and an empty
  // list gives [].
  for (std::size_t i = 0; i < s.logits.size(); ++i) {
    if (i) out += ',';
    out += float_json(s.logits[i]);
  }
  out += "],\"classes\":[";
  for (std::size_t i = 0; i < s.classes.size(); ++i) {
    if (i) out += ',';
    out += "[" + quote(s.classes[i].first) + "," + float_json(s.classes[i].second) + "]";
  }
  out += "]},\"events\":" + std::to_string(r.events) + "}";
  return out;
}

// Only the error's text crosses the wire; an attached detail such as an IoFailure does not.
std::string reply_line(const Result<PellomarResponse>& reply) {
  if (!reply) return inference::err_line(reply.error().to_string());
  return inference::ok_line(response_json(*reply));
}

Result<PellomarResponse> read_reply(std::string_view line) {
  auto v = parse_json<codec::Keys<wire_keys::Reply>>(line);
  if (!v) return tl::unexpected(v.error());
  // Exactly one key is allowed, so {} and an object with both "Ok" and "Err" are refused. It also
  // guarantees that begin() below refers to a real member.
  if (!v->is_object() || v->size() != 1) return fail(wire_found(*v, "enum Result"));
  if (auto err = v->find("Err"); err != v->end()) {
    if (!err->is_string()) return fail(wire_found(*err, "a string"));
    return fail(err->get<std::string>());
  }
  auto ok = v->find("Ok");
  if (ok == v->end()) return fail(msg::unknown_variant(v->begin().key(), std::array<std::string_view, 2>{"Ok", "Err"}));
  return read_response(*ok);
}

Result<PellomarResponse> send_pellomar_request(const PellomarEndpoint& endpoint, PellomarRequest request,
                                               std::chrono::milliseconds limit) {
  // Fixed once, before connecting, so that all steps share the limit: if connecting takes 10 s of
  // 300, writing and reading have 290 s left together.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto timed_out = [](const Error& e) {
    const auto* io = inference::io_failure(e);
    return io && io->kind == inference::IoFailure::Kind::timed_out;
  };
  const std::string text = envelope_json(endpoint.token, request);
  // One byte of the limit is kept for the line feed. Testing before the socket is opened means an
  // oversized request costs no connection.
  if (text.size() > inference::kLineLimit - 1) return fail("local inference service message exceeds byte limit");
  Socket sock;
  if (auto c = connect_loopback(sock, endpoint.port, deadline); !c) {
    if (timed_out(c.error())) return fail("Pellomar service request timed out");
    return tl::unexpected(c.error());
  }
  if (auto w = inference::write_inference_line(sock.fd, text, deadline); !w) {
    if (timed_out(w.error())) return fail("Pellomar service request timed out");
    return tl::unexpected(w.error());
  }
  inference::LineReader reader(sock.fd);
  auto line = reader.read_line(deadline);
  if (!line) {
    if (timed_out(line.error())) return fail("Pellomar service request timed out");
    return tl::unexpected(line.error());
  }
  // An empty optional means the stream ended with no line at all. There is no errno for that,
  // hence code 0; the kind lets a caller tell it from a timeout.
  if (!*line)
    return fail(wire_io_error(inference::IoFailure::Kind::unexpected_eof, 0, "Pellomar service closed before responding"));
  // A view into `line`, which must stay in place until read_reply returns.
  std::string_view body = **line;
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  return read_reply(body);
}

}  // namespace wendro::pellomar
