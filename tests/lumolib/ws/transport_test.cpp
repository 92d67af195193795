/*
 * Runs the WebSocket client against loopback fakes whose peer scripts answer, stay silent, send
 * stray frames or vanish, and checks what the client reports and how long it takes. Each fake is
 * declared before the connections made to it, so it outlives them. The tests go from open, send,
 * receive and heartbeat to the closing handshake, and then to parking, where a connection is
 * handed over, kept alive and taken back. Two tests switch off sending or calls for the whole
 * process and therefore run in a forked child that reports through its exit status.
 */
#include "lumolib/ws/transport.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lumolib/http/client.hpp"
#include "lumolib/ws/pool.hpp"
#include "tests/support/children.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/ws_fake.hpp"

namespace lumolib::ws {
namespace {

using namespace std::chrono_literals;
using wendro::testing::FakePeer;
using wendro::testing::WsFake;

// Short limits that the time bounds in the tests are built on: a silent peer is noticed after
// about 100 + 300 ms, and an unanswered close costs about 500 ms. The idle, age and connect limits
// are seconds long so that they don't fire first; a test that wants one of them lowers it.
WebSocketTimings quick() {
  WebSocketTimings t;
  t.heartbeat_interval = 100ms;
  t.ping_timeout = 300ms;
  t.flush_timeout = 300ms;
  t.write_timeout = 300ms;
  t.close_wait = 500ms;
  t.idle_limit = 5s;
  t.max_age = 60s;
  t.connect_timeout = 5s;
  return t;
}

// A failed open is recorded as a non-fatal failure and gives null, so a caller must check the
// pointer before it uses the connection.
std::unique_ptr<WebSocketConnection> connect(WsFake& fake, WebSocketTimings timings = quick(),
                                             std::vector<std::pair<std::string, std::string>> headers = {}) {
  OpenOptions options;
  options.timings = timings;
  options.headers = std::move(headers);
  auto c = open_websocket(fake.url("/v1/ws?x=1"), options);
  EXPECT_TRUE(c) << (c ? "" : c.error().to_string());
  return c ? std::move(*c) : nullptr;
}

// Compares the whole text as well as the kind, so an error wrapped in further context fails here.
void expect_liveness(const wendro::Error& error, LivenessKind kind) {
  EXPECT_EQ(liveness_kind(error), kind) << error.to_string();
  EXPECT_EQ(error.to_string(), liveness_message(kind));
}

// Waits for a forked child that tells by its exit status how its case
// went; `codes` says what each other status than 0 means.
void expect_child_passed(pid_t child, const char* codes) {
  // An empty result means the child is still running after the limit; it is then killed and
  // reaped, so nothing is left behind. A child ended by a signal fails the check below, because
  // WIFEXITED is false for it.
  const auto status = wendro::testing::wait_child_for(child, wendro::testing::scaled(30s));
  if (!status) {
    wendro::testing::stop_child(child, SIGKILL);
    FAIL() << "the child did not end";
  }
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "exit " << WEXITSTATUS(*status) << " (" << codes << ")";
}

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit = 3000ms) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline, for a condition that came true during the final sleep. The
  // condition runs many times on the calling thread, so it has to do its own locking.
  return condition();
}

TEST(WebSocketTransport, SendsAndReceivesWithUpgradeHeaders) {
  WsFake fake;
  auto c = connect(fake, quick(), {{"Authorization", "Bearer secret"}});
  ASSERT_TRUE(c);
  // The default fake sends a text frame back as it came, which is what the checks on the reply
  // rely on.
  ASSERT_TRUE(websocket_send_with_timeout(*c, R"({"type":"hello"})"));
  auto reply = receive_websocket_message(*c);
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(reply->kind, WebSocketMessage::Kind::Text);
  EXPECT_EQ(reply->text, R"({"type":"hello"})");
  auto request = fake.peer(0)->upgrade_request;
  EXPECT_NE(request.find("GET /v1/ws?x=1 HTTP/1.1"), std::string::npos);
  EXPECT_NE(request.find("Authorization: Bearer secret"), std::string::npos);
}

TEST(WebSocketTransport, RefusesAddressesItCannotUse) {
  // One address with a scheme that is not a WebSocket one, one without a host, and one that is no
  // URL.
  for (const char* url : {"http://127.0.0.1:1/", "ws://", "not a url"}) {
    auto c = open_websocket(url);
    EXPECT_FALSE(c) << url;
  }
}

TEST(WebSocketTransport, ControlFramesNeverComeOutOfReceive) {
  WsFake fake([](FakePeer& peer) {
    auto first = peer.read_frame();
    if (!first) return;
    peer.send_ping("abc");
    auto pong = peer.read_frame();
    peer.send_pong("unasked");
    peer.send_binary(std::string("\x01\x02", 2));
    // The peer passes on what it saw: a pong (opcode 10) carrying "abc" becomes the text
    // "pong:abc", so the client side can check its own automatic answer.
    peer.send_text(pong && pong->opcode == 10 ? "pong:" + pong->payload : "no pong");
    peer.send_close(4001, "bye");
    peer.read_frame();
  });
  auto c = connect(fake);
  ASSERT_TRUE(c);
  ASSERT_TRUE(websocket_send_with_timeout(*c, "go"));
  auto binary = receive_websocket_message(*c);
  ASSERT_TRUE(binary) << binary.error().to_string();
  EXPECT_EQ(binary->kind, WebSocketMessage::Kind::Binary);
  // A binary message is reported by its kind alone; its two bytes do not appear in the text.
  EXPECT_TRUE(binary->text.empty());
  auto text = receive_websocket_message(*c);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text, "pong:abc");
  // The peer's close is a successful receive with a code and a reason, not an error.
  auto closed = receive_websocket_message(*c);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->kind, WebSocketMessage::Kind::Close);
  EXPECT_EQ(closed->close_code, 4001);
  EXPECT_EQ(closed->close_reason, "bye");
}

TEST(WebSocketTransport, HeartbeatKeepsASlowAnswerAlive) {
  WsFake fake([](FakePeer& peer) {
    auto request = peer.read_frame();
    // The answer is held back for 600 ms, longer than the 100 ms interval plus the 300 ms pong
    // limit, so the wait survives only if answered pings keep renewing it. The 50 ms reads let the
    // loop notice its end.
    auto until = Clock::now() + 600ms;
    while (Clock::now() < until)
      if (auto f = peer.read_frame(50ms); f && f->opcode == 9) {
        peer.pings++;
        peer.send_pong(f->payload);
      }
    peer.send_text("late answer");
    peer.serve();
  });
  auto c = connect(fake);
  ASSERT_TRUE(c);
  ASSERT_TRUE(websocket_send_with_timeout(*c, "slow please"));
  auto reply = receive_websocket_message(*c);
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(reply->text, "late answer");
  // At one ping per 100 ms, 600 ms has room for five or six; asking for three leaves slack for a
  // slow machine.
  EXPECT_GE(fake.peer(0)->pings.load(), 3);
  // A ping may have gone out just as the answer came.
  EXPECT_GE(c->heartbeat().ping_counter, uint64_t(fake.peer(0)->pings.load()));
}

TEST(WebSocketTransport, UnansweredOrWrongPongsTimeOut) {
  struct Case {
    const char* name;
    wendro::testing::ServeOptions options;
  };
  // A pong counts only if it carries the ping's exact payload. The explicit lengths keep the zero
  // bytes, since a string built from the bare literal would end at the first of them.
  const Case cases[] = {
      {"withheld", {false, std::nullopt}},
      {"wrong payload", {true, std::string("\0\0\0\0\0\0\0\x09", 8)}},
      {"short payload", {true, std::string("\0\0\0\0\0\0\x01", 7)}},
  };
  for (const auto& kase : cases) {
    SCOPED_TRACE(kase.name);
    WsFake fake([&](FakePeer& peer) { peer.serve(kase.options); });
    auto c = connect(fake);
    ASSERT_TRUE(c);
    auto start = Clock::now();
    auto reply = receive_websocket_message(*c);
    ASSERT_FALSE(reply);
    expect_liveness(reply.error(), LivenessKind::HeartbeatTimeout);
    // First ping after the 100 ms interval, then the 300 ms pong limit.
    EXPECT_GE(Clock::now() - start, 390ms);
    EXPECT_LT(Clock::now() - start, 2s);
  }
}

TEST(WebSocketTransport, SendToAPeerThatStopsReadingTimesOut) {
  WsFake fake([](FakePeer& peer) { peer.idle(); });
  auto c = connect(fake);
  ASSERT_TRUE(c);
  // Small sends would vanish into the socket buffers. Up to 64 messages of 4 MiB, 256 MiB in all,
  // fill them, so that a send blocks and meets the write limit.
  std::string big(4 << 20, 'x');
  wendro::Status sent;
  for (int i = 0; i < 64 && sent; ++i) sent = websocket_send_with_timeout(*c, big);
  ASSERT_FALSE(sent);
  expect_liveness(sent.error(), LivenessKind::WriteTimeout);
  // The connection is unusable afterwards, and says so.
  EXPECT_FALSE(websocket_send_with_timeout(*c, "more"));
}

TEST(WebSocketTransport, LivenessCheck) {
  {
    WsFake fake;
    auto c = connect(fake);
    ASSERT_TRUE(c);
    // The check sends a ping of its own and waits for its pong, hence a counter of 1 and nothing
    // pending afterwards.
    EXPECT_TRUE(check_websocket_liveness(*c));
    EXPECT_EQ(c->heartbeat().ping_counter, 1u);
    EXPECT_FALSE(c->heartbeat().pending);
  }
  struct Case {
    const char* name;
    std::function<void(FakePeer&)> before_pong;
    LivenessKind kind;
  };
  const Case cases[] = {
      {"text first", [](FakePeer& p) { p.send_text("stray"); }, LivenessKind::UnexpectedData},
      {"binary first", [](FakePeer& p) { p.send_binary("b"); }, LivenessKind::UnexpectedData},
      {"close", [](FakePeer& p) { p.send_close(1001); }, LivenessKind::Disconnected},
      {"gone", [](FakePeer& p) { p.close_tcp(); }, LivenessKind::Disconnected},
  };
  for (const auto& kase : cases) {
    SCOPED_TRACE(kase.name);
    WsFake fake([&](FakePeer& peer) {
      auto ping = peer.read_frame();
      if (!ping) return;
      peer.send_ping("x");        // skipped on the way
      peer.send_pong("unmatched");  // skipped on the way
      // The matching pong follows only after this step, so the case shows that data or a close
      // arriving ahead of it decides the result.
      kase.before_pong(peer);
      peer.send_pong(ping->payload);
      peer.idle();
    });
    auto c = connect(fake);
    ASSERT_TRUE(c);
    auto alive = check_websocket_liveness(*c);
    ASSERT_FALSE(alive);
    expect_liveness(alive.error(), kase.kind);
  }
}

TEST(WebSocketTransport, ClosesPolitely) {
  WsFake fake;
  auto c = connect(fake);
  ASSERT_TRUE(c);
  auto start = Clock::now();
  EXPECT_TRUE(close_websocket(*c));
  // Less than the 500 ms close wait, so it was the peer's answer that ended the wait and not the
  // limit.
  EXPECT_LT(Clock::now() - start, 400ms);
  // The code is recorded on the peer's side, possibly a moment after the client returns, so it is
  // polled for.
  ASSERT_TRUE(wait_for([&] { return fake.peer(0)->close_code.load() == 1000; }));

  // A peer that never answers the close costs at most the close wait.
  WsFake silent([](FakePeer& peer) { peer.idle(); });
  auto d = connect(silent);
  ASSERT_TRUE(d);
  start = Clock::now();
  // Closing still succeeds when the limit runs out; only the time taken differs.
  EXPECT_TRUE(close_websocket(*d));
  EXPECT_GE(Clock::now() - start, 450ms);
  EXPECT_LT(Clock::now() - start, 1500ms);
}

// Once sending has ended (the server stops), a connection opened before or
// after it carries no request: the send fails and says so, and the peer's
// first frame is the close. Sending ends for the whole process: in a child,
// which ends the fake's threads and its connections before it exits (a
// thread still running at the exit is a leak to a sanitizer, whose report
// would be the child's status).
TEST(WebSocketTransport, SendsNoRequestOnceSendingHasEnded) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // An assertion failing in the child would not reach the parent's test result, so each outcome
    // is a number. Returning from the lambda also destroys the fake and the connections before the
    // exit.
    const int code = [] {
      // Declared before the fake, whose peer threads write to them until it is destroyed.
      std::mutex mutex;
      std::vector<int> first;  // each peer's first frame's opcode
      WsFake fake([&](FakePeer& peer) {
        auto frame = peer.read_frame(60s);
        {
          std::lock_guard lock(mutex);
          first.push_back(frame ? frame->opcode : -1);
        }
        // Opcode 8 is a close, and its first two payload bytes are the status code. Echoing them
        // completes the closing handshake, so the client need not wait out its limit.
        if (frame && frame->opcode == 8) peer.send_frame(8, frame->payload.substr(0, 2));
      });
      auto before = connect(fake);
      http::send_no_more();
      auto after = connect(fake);
      if (!before || !after) return 2;
      for (WebSocketConnection* c : {before.get(), after.get()}) {
        auto sent = websocket_send_with_timeout(*c, R"({"type":"response.create"})");
        if (sent || sent.error().to_string() != "WebSocket request not sent: sending has ended") return 3;
        (void)close_websocket(*c);
      }
      const bool both = wait_for([&] {
        std::lock_guard lock(mutex);
        return first.size() == 2;
      });
      // The condition above takes this non-recursive mutex itself, so it can be held only once the
      // polling is over.
      std::lock_guard lock(mutex);
      // A request that slipped out would show as a text frame, opcode 1, in place of an 8.
      return both && first == std::vector<int>{8, 8} ? 0 : 4;
    }();
    ::_exit(code);
  }
  expect_child_passed(child, "2: no connection, 3: the send was not refused, 4: the peer got more");
}

TEST(WebSocketParking, IdleDeadlineNeverPassesTheMaximumAge) {
  WebSocketTimings t;  // the production values
  // The deadline is the earlier of five minutes after parking and 55 minutes after opening. Parked
  // at minute 1 it is 6; at 50 both limits meet at 55; at 54 the idle limit would give 59 and is
  // cut to 55; at 56 the deadline has already passed.
  Instant opened = Clock::now();
  using std::chrono::minutes;
  EXPECT_EQ(idle_deadline(opened + minutes(1), opened, t), opened + minutes(6));
  EXPECT_EQ(idle_deadline(opened + minutes(50), opened, t), opened + minutes(55));
  EXPECT_EQ(idle_deadline(opened + minutes(54), opened, t), opened + minutes(55));
  EXPECT_EQ(idle_deadline(opened + minutes(56), opened, t), opened + minutes(55));
}

TEST(WebSocketParking, TakenBackAliveAndReusable) {
  WsFake fake;
  auto c = connect(fake);
  ASSERT_TRUE(c);
  auto parked = park_websocket_connection(std::move(c));
  // Nobody calls receive during this time, so the pings counted below come from the parked
  // connection itself, at about 100, 200 and 300 ms.
  std::this_thread::sleep_for(350ms);  // a few heartbeats while parked
  auto back = parked.take_back();
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_GE(fake.peer(0)->pings.load(), 3);
  // The first star opens the result, the second the pointer to the connection inside it.
  ASSERT_TRUE(websocket_send_with_timeout(**back, "again"));
  auto reply = receive_websocket_message(**back);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text, "again");
  // A single connection at the fake proves that the old one was reused and not replaced by a new
  // one.
  EXPECT_EQ(fake.connections(), 1);
}

TEST(WebSocketParking, ParkedConnectionEndsOnTrouble) {
  struct Case {
    const char* name;
    std::function<void(FakePeer&)> peer;
    WebSocketTimings timings;
    LivenessKind kind;
  };
  WebSocketTimings expiring = quick();
  expiring.idle_limit = 200ms;
  WebSocketTimings old = quick();
  old.max_age = 150ms;  // opened long enough ago
  const Case cases[] = {
      {"text while parked", [](FakePeer& p) { std::this_thread::sleep_for(100ms); p.send_text("late"); p.serve(); },
       quick(), LivenessKind::UnexpectedData},
      {"binary while parked", [](FakePeer& p) { std::this_thread::sleep_for(100ms); p.send_binary("x"); p.serve(); },
       quick(), LivenessKind::UnexpectedData},
      {"peer closes", [](FakePeer& p) { std::this_thread::sleep_for(100ms); p.send_close(1001); p.serve(); },
       quick(), LivenessKind::Disconnected},
      {"peer vanishes", [](FakePeer& p) { std::this_thread::sleep_for(100ms); p.close_tcp(); }, quick(),
       LivenessKind::Disconnected},
      {"no pongs", [](FakePeer& p) { p.serve({false, std::nullopt}); }, quick(), LivenessKind::HeartbeatTimeout},
      {"idle too long", [](FakePeer& p) { p.serve(); }, expiring, LivenessKind::Expired},
      {"too old", [](FakePeer& p) { p.serve(); }, old, LivenessKind::Expired},
  };
  for (const auto& kase : cases) {
    SCOPED_TRACE(kase.name);
    WsFake fake(kase.peer);
    auto c = connect(fake, kase.timings);
    ASSERT_TRUE(c);
    SessionState state;
    state.parked = park_websocket_connection(std::move(c));
    // Long enough for every case to have ended while parked: trouble sent at 100 ms, a missing
    // pong at about 400 ms, the idle limit at 200 ms and the age limit at 150 ms.
    std::this_thread::sleep_for(600ms);
    auto back = state.parked->take_back();
    ASSERT_FALSE(back);
    expect_liveness(back.error(), kase.kind);
    // An expired connection has a healthy peer, so it must have been closed with the normal code
    // 1000 by the time it is asked for.
    if (kase.kind == LivenessKind::Expired) {
      EXPECT_EQ(fake.peer(0)->close_code.load(), 1000);
    }
  }
}

TEST(WebSocketParking, ReclaimGivesTheLiveConnectionOrNothing) {
  WsFake fake;
  SessionState state;
  EXPECT_EQ(reclaim_parked_connection(state), nullptr);
  auto c = connect(fake);
  ASSERT_TRUE(c);
  state.parked = park_websocket_connection(std::move(c));
  auto live = reclaim_parked_connection(state);
  ASSERT_NE(live, nullptr);
  // Reclaiming also empties the slot, so the same connection can't be handed out twice.
  EXPECT_FALSE(state.parked);

  WsFake chatty([](FakePeer& p) { p.send_text("unasked"); p.serve(); });
  auto d = connect(chatty);
  ASSERT_TRUE(d);
  state.parked = park_websocket_connection(std::move(d));
  std::this_thread::sleep_for(100ms);
  // A connection spoiled by unasked text gives null, just like an empty slot, and not an error.
  EXPECT_EQ(reclaim_parked_connection(state), nullptr);
}

TEST(WebSocketParking, DroppingAParkedConnectionClosesIt) {
  WsFake fake;
  {
    // The inner scope destroys the parked handle while the fake is still there to receive the
    // close.
    auto c = connect(fake);
    ASSERT_TRUE(c);
    auto parked = park_websocket_connection(std::move(c));
  }
  EXPECT_TRUE(wait_for([&] { return fake.peer(0)->close_code.load() == 1000; }));
}

// A wait for an answer ends once every call has ended (a process that
// stops ends its calls): it fails at once, cancelled, whatever its
// deadline, as an HTTP call does. Ending the calls is for the whole process:
// in a child, its fake gone before it exits.
TEST(WebSocketTransport, AWaitForAnAnswerEndsWhenEveryCallEnds) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 0;
    {
      std::atomic<bool> asked{false};
      WsFake fake([&](FakePeer& peer) {
        if (peer.read_frame(60s)) asked = true;
        (void)peer.read_frame(60s);  // no answer: until the client goes
      });
      auto c = connect(fake);
      if (!c) ::_exit(2);
      if (!websocket_send_with_timeout(*c, "question")) ::_exit(3);
      // The calls are ended from a second thread, and only once the peer has read the question,
      // because the main thread is busy waiting for the answer.
      std::thread ender([&] {
        wait_for([&] { return asked.load(); }, 10s);
        http::end_all_calls();
      });
      const auto started = Clock::now();
      auto answer = receive_websocket_message_until(*c, Clock::now() + 60s, {});
      ender.join();
      const auto* failure = answer ? nullptr : answer.error().find_detail<http::Error>();
      // The wait's own deadline is 60 s away, so returning within 10 s with the Cancelled kind
      // shows that ending the calls was what stopped it.
      code = failure && failure->kind == http::ErrorKind::Cancelled && Clock::now() - started < 10s ? 0 : 4;
      // Dropping the client ends the peer's second read, which could otherwise hold up the fake's
      // destruction for as long as 60 s.
      c.reset();
    }
    ::_exit(code);
  }
  expect_child_passed(child, "2: no connection, 3: not sent, 4: the wait did not end cancelled");
}

}  // namespace
}  // namespace lumolib::ws
