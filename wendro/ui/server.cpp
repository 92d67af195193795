// The `ui` command's server. Connections wait for their next request in the
// shared accept loop's waiting room, which also reads the body of a call
// that the gate lets through and writes the gate's refusals; a request that
// is in is served on a thread of its own, and its answer goes back to the
// room, which writes it. Every wait ends at a deadline; Beast only parses
// and formats.
#include "wendro/ui/server.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "wendro/config/folders.hpp"
#include "wendro/config/snapshots.hpp"
#include "wendro/core/http_intake.hpp"
#include "wendro/core/http_stream.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/process.hpp"
#include "wendro/core/stop_signals.hpp"
#include "wendro/core/terminal.hpp"
#include "wendro/ui/browser.hpp"
#include "wendro/ui/client_watch.hpp"

namespace wendro::ui {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr auto kHeadDeadline = std::chrono::seconds(30);
// How long a kept-alive connection may wait for its next request.
constexpr auto kIdleDeadline = std::chrono::seconds(30);
constexpr auto kBodyDeadline = std::chrono::seconds(30);
constexpr auto kWriteDeadline = std::chrono::seconds(30);
constexpr std::size_t kHeaderLimit = 64 * 1024;
// Requests served at once: each may open a record, so the descriptors the
// room keeps for the rest of the process cover them.
constexpr std::size_t kMaxRequests = 256;
// Room for the bodies of requests being read or served at once: sixteen of
// the largest, beside 8 MiB kept for small bodies and 4 MiB for short ones
// whose bytes are all there.
constexpr std::size_t kSmallRoom = 8 * 1024 * 1024;
constexpr std::size_t kExpressRoom = 4 * 1024 * 1024;
constexpr std::size_t kBodyBudget = 16 * (kHeaderLimit + 4 * 1024 * 1024) + kSmallRoom + kExpressRoom;
// What serving the requests holds beside their bodies, by their counts
// (core/request_slots.hpp): 96 MiB, of which 32 MiB for small requests (a
// body of up to a megabyte); a body of the largest size takes nearly all of
// the other 64 MiB, beside small ones.
constexpr ServiceRoom kService = service_room(96 * 1024 * 1024, 32 * 1024 * 1024);

constexpr std::string_view kWrongHost = "This address is not the one the page is served on.";
constexpr std::string_view kTwoHosts = "The request names its host more than once.";
constexpr std::string_view kUnreadableBody = "The body of the call could not be read.";
constexpr std::string_view kUnknownCoding = "The body of the call comes in a coding the page server does not read.";
constexpr std::string_view kTooLarge = "The draft is larger than the page server reads.";

// The gate's decision; a page read's answer holds the page only with
// `with_page` (else its body is empty).
GateDecision gate_request(const UiServerState& state, const RequestHead& head, bool with_page);

HttpAnswer failure_answer(unsigned status, std::string_view message) {
  return error_json_response(new_api_failure(static_cast<std::uint16_t>(status), std::string(message)));
}

void say_plain(std::string_view line) { std::fprintf(stderr, "wendro: %.*s\n", static_cast<int>(line.size()), line.data()); }

// Whether the room's refusals and its closes at the connection limit are
// said: at the default level, also when the page server runs with no
// configuration of its own (unless one is installed).
bool room_said() {
  return config::with_current_config([](const config::LoadedConfig& c) { return c.log_level != config::LogLevel::none; })
      .value_or(true);
}

// The answer to a body that did not come whole: too long, too slow, no
// room for it in time, its connection given to another at the limit, or
// broken. A 503 for want of room is said once per burst of its cause.
HttpAnswer body_refusal(const boost::system::error_code& ec) {
  if (ec == boost::beast::http::error::body_limit) return failure_answer(413, kTooLarge);
  if (ec == boost::beast::error::timeout) return failure_answer(408, "The request body took too long to arrive.");
  http_intake::report_refused(ec, room_said(), &say_plain);
  if (http_intake::found_no_room(ec))
    return failure_answer(503, "The page server has no room for the body of the call now. Try again in a moment.");
  if (http_intake::gave_place(ec))
    return failure_answer(503,
                          "The page server holds as many connections as it may, and this call brought the least for "
                          "its time. Try again in a moment.");
  return failure_answer(400, kUnreadableBody);
}

// The answer to a body in a transfer coding the server refuses.
HttpAnswer coding_refusal(unsigned status) {
  return status == 501 ? failure_answer(501, kUnknownCoding) : failure_answer(400, kUnreadableBody);
}

// A header value counts only when every byte is a tab or visible ASCII.
bool readable_header(const std::optional<std::string>& value) {
  if (!value) return false;
  for (unsigned char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

bool key_matches(const std::string& key, const std::optional<std::string>& authorization) {
  if (!readable_header(authorization)) return false;
  const std::string& value = *authorization;
  if (value.size() != 7 + key.size()) return false;
  if (value.compare(0, 7, "Bearer ") != 0) return false;
  // Every byte is compared, wherever the first difference lies.
  return CRYPTO_memcmp(value.data() + 7, key.data(), key.size()) == 0;
}

class UiConnection : public http_intake::Connection {
 public:
  UiConnection(int fd, std::shared_ptr<UiServerState> state) : http_intake::Connection(fd), state_(std::move(state)) {}

  // What the head alone decides is answered in the waiting room: a head
  // that cannot be read, a coding that is not, the gate's refusals, a body
  // declared over the call's limit. A call that the gate lets through with
  // a body to read has it read there too.
  http_intake::Intake head_in(const http_intake::Parser& request) override {
    using http_intake::Intake;
    auto ec = request_error();
    if (!request.is_header_done()) {
      head_failed(ec, request.got_some());
      if (http_intake::malformed(ec)) refuse(failure_answer(400, kUnreadableBody), false);
      return Intake{Intake::Next::answered};
    }
    const auto& target = request.get().target();
    const bool api = is_api_path(path_of(std::string_view(target.data(), target.size())));
    if (unsigned status = http_intake::refused_coding(ec)) {
      refuse(coding_refusal(status), api);
      return Intake{Intake::Next::answered};
    }
    // A page read is answered on a slot, which copies the page.
    Gated gated = gate(request, false);
    if (auto* answer = std::get_if<HttpAnswer>(&gated.decision)) {
      if (answer->status < 400) return Intake{};
      if (gated.has_body) {
        refuse(*answer, gated.api);
        return Intake{Intake::Next::answered};
      }
      respond(*answer, gated.api, gated.keep_alive);
      return Intake{Intake::Next::answered, {}, gated.keep_alive};
    }
    auto& call = std::get<RouteCall>(gated.decision);
    if (!call.body_limit || !gated.has_body) return Intake{};
    if (auto length = request.content_length(); length && *length > *call.body_limit) {
      refuse(failure_answer(413, kTooLarge), true);
      return Intake{Intake::Next::answered};
    }
    return Intake{Intake::Next::read_body, http_intake::BodyRule{*call.body_limit, kBodyDeadline}};
  }

  // A body that did not come whole is refused in the waiting room.
  bool body_failed() override {
    refuse(body_refusal(request_error()), true);
    return true;
  }

  bool serve() override {
    auto& parser = request();
    auto ec = request_error();
    if (!parser.is_header_done()) {
      head_failed(ec, parser.got_some());
      if (http_intake::malformed(ec)) return refuse(failure_answer(400, kUnreadableBody), false);
      return false;
    }
    // A body whose end cannot be told, or that comes in a coding not read
    // here: nothing after the head is read as a request.
    if (unsigned status = http_intake::refused_coding(ec)) {
      const auto& target = parser.get().target();
      return refuse(coding_refusal(status), is_api_path(path_of(std::string_view(target.data(), target.size()))));
    }
    Gated gated = gate(parser);
    const bool keep_alive = gated.keep_alive;
    const bool has_body = gated.has_body;
    if (auto* answer = std::get_if<HttpAnswer>(&gated.decision)) {
      // A body this answer does not read leaves the stream unreadable.
      if (has_body) return refuse(*answer, gated.api);
      respond(*answer, gated.api, keep_alive);
      return keep_alive;
    }
    auto& call = std::get<RouteCall>(gated.decision);
    if (call.body_limit) {
      auto length = parser.content_length();
      if (length && *length > *call.body_limit) return refuse(failure_answer(413, kTooLarge), true);
      if (has_body) {
        if (ec || !parser.is_done()) return refuse(body_refusal(ec), true);
        call.request.body = std::move(parser.get().body());
      }
    } else if (has_body) {
      HttpAnswer answer = answer_api_call(*state_, call.request);
      return refuse(answer, true);
    }
    HttpAnswer answer = answer_watched_call(call.request);
    respond(answer, true, keep_alive);
    return keep_alive;
  }

  void head_failed(const error_code& ec, bool got_some) override {
    if (!got_some && (ec == http::error::end_of_stream || ec == beast::error::timeout)) return;
    report(http_intake::ended_why(ec, "timed out reading the request head"));
  }

  void write_failed(const error_code& ec) override { report(http_intake::ended_why(ec, "timed out writing the response")); }

 private:
  // The call's answer, with its client watched while it runs (the watch
  // ends before the answer is queued).
  HttpAnswer answer_watched_call(ApiRequest& request) {
    ClientWatch watch(fd());
    request.client = &watch;
    HttpAnswer answer = answer_api_call(*state_, request);
    request.client = nullptr;
    return answer;
  }

  // What the gate makes of a request's head.
  struct Gated {
    GateDecision decision;
    bool api = false;
    bool has_body = false;
    bool keep_alive = false;
  };

  Gated gate(const http_intake::Parser& parser, bool with_page = true) const {
    const auto& header = parser.get();
    RequestHead head;
    head.method = std::string(header.method_string());
    head.target = std::string(header.target());
    head.host = first_value(header, http::field::host);
    head.authorization = first_value(header, http::field::authorization);
    head.origin = first_value(header, http::field::origin);
    Gated gated;
    gated.api = is_api_path(path_of(head.target));
    // An answer to HEAD carries the refusal's body, which a client does not
    // expect there: the connection ends after it.
    gated.keep_alive = header.version() == 11 && header.keep_alive() && header.method() != http::verb::head;
    gated.has_body = http_intake::has_body(parser);
    // A request may name its host once only, whatever it asks: a second
    // Host header could tell a proxy one name and this server another. The
    // connection ends after the answer.
    if (header.count(http::field::host) > 1) {
      gated.decision = failure_answer(400, kTwoHosts);
      gated.keep_alive = false;
      return gated;
    }
    gated.decision = gate_request(*state_, head, with_page);
    return gated;
  }

  static std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

  template <typename Header>
  static std::optional<std::string> first_value(const Header& header, http::field field) {
    auto it = header.find(field);
    if (it == header.end()) return std::nullopt;
    return std::string(it->value());
  }

  // Said once per burst of the same error: a crowd ends thousands of
  // connections a minute.
  static void report(const std::string& error) {
    if (!config::debug_log_enabled()) return;
    log::once_per_burst(error, &say_connection_error);
  }

  static void say_connection_error(std::string_view error) {
    std::fprintf(stderr, "%s\n", connection_error_line(error, terminal::color_output_enabled()).c_str());
  }

  void respond(const HttpAnswer& answer, bool api_call, bool keep_alive) {
    http::response<http::string_body> response(static_cast<http::status>(answer.status), 11);
    for (auto& [name, value] : answer_headers(answer, api_call)) response.set(name, value);
    response.keep_alive(keep_alive);
    response.body() = answer.body;
    response.prepare_payload();
    send(http_stream::response_text(response));
  }

  // Answers and closes without reading the rest of the request; the unread
  // bytes are drained for a moment so the peer sees the answer, not a reset.
  bool refuse(const HttpAnswer& answer, bool api_call) {
    respond(answer, api_call, false);
    linger(std::chrono::seconds(2), 8 * 1024 * 1024);
    return false;
  }

  std::shared_ptr<UiServerState> state_;
};

std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "the random generator gave no bytes";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

bool is_api_path(std::string_view path) { return path == "/v1" || path.starts_with("/v1/"); }

Result<std::string> make_ui_key() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return fail("Failed to get random bytes: " + openssl_error_text());
  unsigned char encoded[48];
  int n = EVP_EncodeBlock(encoded, bytes, sizeof bytes);
  OPENSSL_cleanse(bytes, sizeof bytes);
  std::string key(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
  OPENSSL_cleanse(encoded, sizeof encoded);
  while (!key.empty() && key.back() == '=') key.pop_back();
  for (char& c : key) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return key;
}

HttpAnswer json_response(unsigned status, std::string body) {
  return HttpAnswer{status, "application/json", std::nullopt, std::move(body)};
}

HttpAnswer error_json_response(const ApiFailure& failure) {
  return json_response(failure.status, api_error_json(ApiError{failure.message}));
}

std::vector<std::pair<std::string, std::string>> answer_headers(const HttpAnswer& answer, bool api_call) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!answer.content_type.empty()) headers.emplace_back("content-type", answer.content_type);
  if (answer.content_disposition) headers.emplace_back("content-disposition", *answer.content_disposition);
  if (api_call)
    headers.emplace_back("cache-control", "no-store");
  else if (answer.cache_control)
    headers.emplace_back("cache-control", *answer.cache_control);
  headers.emplace_back("content-security-policy", "default-src 'self'; frame-ancestors 'none'");
  headers.emplace_back("x-content-type-options", "nosniff");
  headers.emplace_back("referrer-policy", "no-referrer");
  return headers;
}

std::string connection_error_line(std::string_view error, bool color) {
  return terminal::paint_text(color, terminal::kBrightRed, "UI connection ended with an error: " + std::string(error));
}

namespace {

GateDecision gate_request(const UiServerState& state, const RequestHead& head, bool with_page) {
  std::string_view target = head.target;
  auto question = target.find('?');
  std::string_view path = target.substr(0, question);
  const bool api = is_api_path(path);

  if (!readable_header(head.host) || (*head.host != state.hosts[0] && *head.host != state.hosts[1]))
    return failure_answer(403, kWrongHost);
  // Another web page may send a request here (with a key it learned); the
  // page's own calls carry this server's origin or none.
  if (head.origin && *head.origin != state.origins[0] && *head.origin != state.origins[1])
    return failure_answer(403, kWrongHost);

  if (api) {
    if (!key_matches(state.key, head.authorization)) return failure_answer(401, "Missing or wrong key.");
    RouteCall call;
    call.request.method = head.method;
    call.request.path = std::string(path);
    if (question != std::string_view::npos) call.request.query = std::string(target.substr(question + 1));
    call.body_limit = body_limit_for(head.method, path);
    return call;
  }
  if (head.method == "GET") {
    auto asset = serve_static_asset(path);
    if (!asset) return failure_answer(404, "Not found.");
    return HttpAnswer{200, std::string(asset->content_type), std::string(asset->cache_control),
                      with_page ? std::string(asset->bytes) : std::string()};
  }
  return failure_answer(405, "The page can only be read.");
}

}  // namespace

GateDecision gate_ui_request(const UiServerState& state, const RequestHead& head) {
  return gate_request(state, head, true);
}

HttpAnswer answer_api_call(UiServerState& state, const ApiRequest& request) {
  RouteResult result = [&]() -> RouteResult {
    try {
      return route_setup_request(request, state);
    } catch (const std::exception& e) {
      return new_api_failure(500, e.what());
    }
  }();
  if (auto* json = std::get_if<JsonAnswer>(&result)) {
    HttpAnswer answer = json_response(json->status, std::move(json->text));
    answer.content_disposition = std::move(json->disposition);
    return answer;
  }
  if (std::holds_alternative<NoContent>(result)) return json_response(204, "");
  return error_json_response(std::get<ApiFailure>(result));
}

Status run_ui_server(const UiOptions& options) {
  auto data = config::data_dir();
  if (!data) return fail(std::move(data.error()));
  if (auto r = refuse_instance_data_dir(*data); !r) return r;

  StopSignals signals;
  asio::io_context io;
  tcp::acceptor acceptor(io);
  const tcp::endpoint wanted(asio::ip::make_address_v4("127.0.0.1"), options.port);
  // With address reuse, a new start takes the port of one that just ended at
  // once, although the connections that run closed still sit in TIME-WAIT.
  if (auto listening = http_stream::listen_on(acceptor, wanted, true, fmt::format("127.0.0.1:{}", options.port));
      !listening)
    return listening;
  error_code ec;

  auto key = make_ui_key();
  if (!key) return fail(std::move(key.error()));
  const unsigned short port = acceptor.local_endpoint(ec).port();
  if (ec) return fail(Error(ec.message()));

  const std::string address = fmt::format("http://127.0.0.1:{}/#key={}", port, *key);
  std::fprintf(stdout, "%s\n", address.c_str());
  std::fflush(stdout);

  std::optional<BrowserRedirect> redirect =
      options.no_open ? std::optional<BrowserRedirect>{} : open_in_browser(address, port);

  auto state = std::make_shared<UiServerState>();
  {
    // The setup start step: the program's own path and the `.env` path.
    std::error_code path_ec;
    auto program = std::filesystem::read_symlink("/proc/self/exe", path_ec);
    if (path_ec) return fail(Error(path_ec.message()).context("Unable to find the wendro program"));
    auto config = config::config_dir();
    if (!config) return fail(std::move(config.error()));
    state->program = std::move(program);
    state->env_file = *config / ".env";
  }
  state->key = std::move(*key);
  state->hosts = {fmt::format("127.0.0.1:{}", port), fmt::format("localhost:{}", port)};
  state->origins = {"http://" + state->hosts[0], "http://" + state->hosts[1]};
  state->rule_generator = options.rule_generator;

  http_intake::Settings settings;
  settings.slots = kMaxRequests;
  settings.idle = kIdleDeadline;
  settings.head = kHeadDeadline;
  settings.head_limit = kHeaderLimit;
  settings.write = kWriteDeadline;
  settings.body_budget = kBodyBudget;
  settings.small_room = kSmallRoom;
  settings.express_room = kExpressRoom;
  settings.service = kService;
  settings.closed_at_limit = [](std::size_t connections, std::size_t descriptors) {
    http_intake::report_closed_at_limit(connections, descriptors, room_said(), &say_plain);
  };
  return http_intake::serve(
      acceptor.native_handle(), signals.fd(), settings,
      [&](int fd) { return std::make_unique<UiConnection>(fd, state); },
      [](int error_number) -> Status {
        log::once_per_burst(fmt::format("failed to accept a connection: {}", std::strerror(error_number)), &say_plain);
        return {};
      });
}

}  // namespace wendro::ui
