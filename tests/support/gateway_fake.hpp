/*
 * Plays the server side of each connection by script. `serve` reads one request head after
 * another; a head carrying Sec-WebSocket-Key moves the connection to `serve_websocket` for good,
 * and others are taken as posts on a connection kept open. Both paths draw from the same reply
 * queue through `next_reply`, and both record what arrived before they answer, so a test that has
 * its answer also finds the request in `posts()` or `frames()`. One mutex guards scripts and
 * records and is released before anything is sent.
 */
#pragma once
// A loopback stand-in for the stavrin gateway: POST /v1/completions answered
// with scripted statuses, headers and bodies, and the WebSocket upgrade on
// the same path, each text frame answered with a scripted envelope (or a
// withheld reply, a binary frame, a close with any code, raw text). It
// records every POST, every upgrade request and every text frame.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/ws_fake.hpp"

namespace wendro::testing {

// One answer: to a POST, or to a text frame as an envelope.
struct GatewayReply {
  // For a POST just Answer and Withhold have a meaning of their own; the other kinds end `serve`
  // with nothing sent. For a text frame each kind has its own case in `serve_websocket`.
  enum class Kind { Answer, RawText, Binary, Close, Withhold, Disconnect };
  Kind kind = Kind::Answer;
  uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  // For a frame this is pasted into the envelope unquoted, so it must be complete JSON text; for a
  // POST it may be any bytes.
  std::string body;  // a JSON object's text for an envelope
  std::string text;  // RawText: the frame's whole text
  uint16_t close_code = 1000;
  // Read on the WebSocket path alone, for the Answer kind; the close code sent is then 1001, not
  // `close_code`.
  bool close_after = false;  // an envelope, then the connection is closed

  static GatewayReply answer(std::string body, uint16_t status = 200,
                             std::vector<std::pair<std::string, std::string>> headers = {}) {
    GatewayReply r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
  }
  static GatewayReply raw_text(std::string text) {
    GatewayReply r;
    r.kind = Kind::RawText;
    r.text = std::move(text);
    return r;
  }
  // `close_code` matters for Close and is ignored by the other kinds.
  static GatewayReply of(Kind kind, uint16_t close_code = 1000) {
    GatewayReply r;
    r.kind = kind;
    r.close_code = close_code;
    return r;
  }
};

// How an upgrade request is met: accepted (101), refused with a status, or
// never answered.
struct GatewayUpgrade {
  // With 101, `headers` and `body` go unused; any other status sends them as a plain HTTP
  // response.
  uint16_t status = 101;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Checked before `status`, so it wins over a refusal.
  bool withhold = false;
};

struct GatewayRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Taken when the head is parsed, before the body is read. The clock is steady, so differences
  // between two requests measure a client's pause even if the system time is changed.
  std::chrono::steady_clock::time_point at;
  // The first value of a header, any ASCII case; empty when absent.
  std::string header(std::string_view name) const {
    // The four-iterator `std::equal` also compares lengths, so "Content" does not match
    // "Content-Length". The cast to `uint8_t` keeps `tolower` defined for bytes above 127.
    for (const auto& [n, v] : headers)
      if (std::equal(n.begin(), n.end(), name.begin(), name.end(),
                     [](char a, char b) { return std::tolower(uint8_t(a)) == std::tolower(uint8_t(b)); }))
        return v;
    return {};
  }
  // Tells a header sent with an empty value from an absent one, which `header` cannot.
  bool has_header(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) {
      return std::equal(h.first.begin(), h.first.end(), name.begin(), name.end(),
                        [](char a, char b) { return std::tolower(uint8_t(a)) == std::tolower(uint8_t(b)); });
    });
  }
};

class GatewayFake {
 public:
  // A plain successful answer with the text "ok".
  static std::string ok_body(std::string_view text = "ok") {
    // The extra braces matter: a list of name and value pairs becomes an object, and one more
    // level around it makes an array of one object, as `output` and `content` need.
    nlohmann::json body = {
        {"id", "c1"},
        {"output", {{{"type", "message"}, {"content", {{{"type", "output_text"}, {"text", text}}}}}}},
        {"usage", {{"input_tokens", 1}, {"output_tokens", 1}, {"total_tokens", 2}}}};
    return body.dump();
  }

  // `server_` is built after the mutex and the queues, so a connection that comes at once finds
  // them ready for `serve`.
  GatewayFake() : server_([this](FakePeer& peer) { serve(peer); }, true) {}

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  int port() const { return server_.port(); }

  // Replies are used in order by POSTs and text frames alike; without one
  // left, the plain answer.
  void then(GatewayReply reply) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
  }
  void upgrade_then(GatewayUpgrade upgrade) {
    std::lock_guard lock(mutex_);
    upgrades_script_.push_back(std::move(upgrade));
  }

  std::vector<GatewayRequest> posts() const {
    std::lock_guard lock(mutex_);
    return posts_;
  }
  std::vector<GatewayRequest> upgrades() const {
    std::lock_guard lock(mutex_);
    return upgrades_;
  }
  std::vector<std::string> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }

 private:
  // For "POST /v1/completions HTTP/1.1" the spaces are at 4 and 20, so the path is the 15
  // characters from 5. The head must have a request line ended by CRLF.
  static GatewayRequest parse_head(const std::string& head) {
    GatewayRequest request;
    request.at = std::chrono::steady_clock::now();
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    size_t a = first.find(' ');
    size_t b = first.find(' ', a + 1);
    request.method = first.substr(0, a);
    request.path = first.substr(a + 1, b - a - 1);
    for (size_t pos = line_end + 2; pos < head.size();) {
      size_t end = head.find("\r\n", pos);
      // An empty line ends the head.
      if (end == std::string::npos || end == pos) break;
      std::string line = head.substr(pos, end - pos);
      pos = end + 2;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      request.headers.emplace_back(line.substr(0, colon), value);
    }
    return request;
  }

  static std::string http_response(uint16_t status, const std::vector<std::pair<std::string, std::string>>& headers,
                                   const std::string& body, bool close) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n";
    for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
    // The length lets a client find the end of the body while the connection stays open for its
    // next request.
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (close) out += "Connection: close\r\n";
    return out + "\r\n" + body;
  }

  GatewayReply next_reply() {
    std::lock_guard lock(mutex_);
    if (replies_.empty()) return GatewayReply::answer(ok_body());
    GatewayReply reply = std::move(replies_.front());
    replies_.pop_front();
    return reply;
  }

  void serve(FakePeer& peer) {
    while (!peer.stopping) {
      auto head = peer.read_head(std::chrono::milliseconds(60'000));
      if (!head) return;
      GatewayRequest request = parse_head(*head);
      // The header alone decides; neither method nor path is checked here, though both are
      // recorded.
      if (request.has_header("Sec-WebSocket-Key")) {
        serve_websocket(peer, *head, std::move(request));
        return;
      }
      std::string length = request.header("Content-Length");
      // A request without Content-Length counts as having an empty body.
      auto body = peer.read_bytes(length.empty() ? 0 : std::stoul(length));
      if (!body) return;
      request.body = std::move(*body);
      {
        std::lock_guard lock(mutex_);
        posts_.push_back(request);
      }
      GatewayReply reply = next_reply();
      if (reply.kind == GatewayReply::Kind::Withhold) return peer.idle();
      if (reply.kind != GatewayReply::Kind::Answer) return;
      if (!peer.send_raw(http_response(reply.status, reply.headers, reply.body, false))) return;
    }
  }

  void serve_websocket(FakePeer& peer, const std::string& head, GatewayRequest request) {
    GatewayUpgrade upgrade;
    {
      // Recorded before the script is looked at, so refused and withheld upgrades are in
      // `upgrades()` too. With no script left, the default `GatewayUpgrade` accepts.
      std::lock_guard lock(mutex_);
      upgrades_.push_back(request);
      if (!upgrades_script_.empty()) {
        upgrade = std::move(upgrades_script_.front());
        upgrades_script_.pop_front();
      }
    }
    if (upgrade.withhold) return peer.idle();
    if (upgrade.status != 101) {
      peer.send_raw(http_response(upgrade.status, upgrade.headers, upgrade.body, true));
      return;
    }
    if (!peer.complete_upgrade(head)) return;
    // Pings (9), closes (8) and text (1) are handled; frames of other opcodes are passed over and
    // use up no reply.
    while (auto frame = peer.read_frame(std::chrono::milliseconds(60'000))) {
      if (frame->opcode == 9) {
        peer.send_pong(frame->payload);
      } else if (frame->opcode == 8) {
        // The first two payload bytes are the close code; the reason text is dropped. An empty
        // payload is echoed empty.
        peer.send_frame(8, frame->payload.substr(0, 2));
        return;
      } else if (frame->opcode == 1) {
        {
          std::lock_guard lock(mutex_);
          frames_.push_back(frame->payload);
        }
        GatewayReply reply = next_reply();
        switch (reply.kind) {
          case GatewayReply::Kind::Answer: {
            // As a JSON object, a header name given twice keeps its last value, whereas the POST
            // path sends both.
            nlohmann::json headers = nlohmann::json::object();
            for (const auto& [n, v] : reply.headers) headers[n] = v;
            // Status 429, no headers and the body {"a":1} give
            // {"status":429,"headers":{},"body":{"a":1}}.
            std::string envelope = R"({"status":)" + std::to_string(reply.status) + R"(,"headers":)" +
                                   headers.dump() + R"(,"body":)" + reply.body + "}";
            peer.send_text(envelope);
            if (reply.close_after) {
              peer.send_close(1001);
              return;
            }
            break;
          }
          case GatewayReply::Kind::RawText: peer.send_text(reply.text); break;
          case GatewayReply::Kind::Binary: peer.send_binary("\x01\x02"); break;
          case GatewayReply::Kind::Close: peer.send_close(reply.close_code); return;
          case GatewayReply::Kind::Withhold: return peer.idle();
          case GatewayReply::Kind::Disconnect: return;
        }
      }
    }
  }

  // Guards the five containers below; mutable so that the const getters can lock it while they
  // copy.
  mutable std::mutex mutex_;
  std::deque<GatewayReply> replies_;
  std::deque<GatewayUpgrade> upgrades_script_;
  std::vector<GatewayRequest> posts_;
  std::vector<GatewayRequest> upgrades_;
  std::vector<std::string> frames_;
  WsFake server_;  // last: its threads stop before the script goes away
};

}  // namespace wendro::testing
