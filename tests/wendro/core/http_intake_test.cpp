// The shared accept loop: what the waiting room reads before a request takes
// a slot, what a request finds when it does, and the loop's end, which waits
// for the requests being served.
#include "wendro/core/http_intake.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/harness.hpp"
#include "tests/support/http_edges.hpp"

namespace wendro::http_intake {
namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;

// The loop on a loopback port, on a thread of its own until the end of the
// test.
class Loop {
 public:
  Loop(const Settings& settings, std::function<std::unique_ptr<Connection>(int)> accepted)
      : accepted_(std::move(accepted)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address_;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address_), sizeof address_), 0);
    EXPECT_EQ(::listen(listener_, 64), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address_), &length), 0);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    served_ = std::async(std::launch::async, [this, settings] {
      return serve(listener_, stop_, settings, accepted_, [](int) -> Status { return {}; });
    });
  }
  ~Loop() {
    if (served_.valid()) stop();
    ::close(stop_);
    ::close(listener_);
  }

  Status stop() {
    const std::uint64_t one = 1;
    EXPECT_EQ(::write(stop_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    return served_.get();
  }

  // A connected client socket; `receive_buffer` and `send_buffer` make its
  // buffers for what comes and what goes that small.
  int connect(int receive_buffer = 0, int send_buffer = 0) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (send_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_), 0);
    return fd;
  }

 private:
  std::function<std::unique_ptr<Connection>(int)> accepted_;
  int listener_ = -1;
  int stop_ = -1;
  sockaddr_in address_{};
  std::future<Status> served_;
};

void send_all(int fd, const std::string& text) {
  EXPECT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Whether the server still reads what the client sends: after it has
// closed, the second byte meets the reset that the first one drew.
bool still_read(int fd) {
  for (int i = 0; i < 2; ++i) {
    if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// What a request found when it took its slot.
struct Found {
  std::string target;
  boost::system::error_code error;
  std::string body;
  bool whole = false;
  std::chrono::steady_clock::time_point at;
};

// Requests as they are served, in the order they take their slots.
class Served {
 public:
  void add(Found found) {
    std::lock_guard lock(mutex_);
    found_.push_back(std::move(found));
    told_.notify_all();
  }
  std::optional<Found> next(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex_);
    if (!told_.wait_for(lock, timeout, [&] { return !found_.empty(); })) return std::nullopt;
    Found found = std::move(found_.front());
    found_.pop_front();
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable told_;
  std::deque<Found> found_;
};

// Asks the room for bodies by `rule`, notes what each request found, and
// answers nothing; `hold` keeps a request's slot that long, `linger` drains
// the connection after it.
class NotingConnection : public Connection {
 public:
  struct Options {
    std::optional<BodyRule> rule;
    std::chrono::milliseconds hold{0};
    std::optional<std::chrono::milliseconds> linger;
    // Makes the socket's buffer for what comes that small, so that what the
    // room does not read stays with the sender.
    int receive_buffer = 0;
    // A head whose target starts with "/refuse" is answered 403 in the room
    // (the connection kept), and a body that fails 408 there.
    bool refuse_in_room = false;
  };
  NotingConnection(int fd, Served& served, Options options) : Connection(fd), served_(served), options_(options) {
    if (options.receive_buffer > 0)
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer, sizeof options.receive_buffer);
  }

  Intake head_in(const Parser& request) override {
    if (options_.refuse_in_room && request.is_header_done() && request.get().target().starts_with("/refuse")) {
      send(std::string_view("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"));
      return Intake{Intake::Next::answered, {}, true};
    }
    return options_.rule ? Intake{Intake::Next::read_body, *options_.rule} : Intake{};
  }
  bool body_failed() override {
    if (!options_.refuse_in_room) return false;
    send(std::string_view("HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
    return true;
  }

  bool serve() override {
    Found found;
    found.at = std::chrono::steady_clock::now();
    found.error = request_error();
    if (request().is_header_done()) found.target = std::string(request().get().target());
    found.body = request().get().body();
    found.whole = request().is_done();
    served_.add(std::move(found));
    std::this_thread::sleep_for(options_.hold);
    if (options_.linger) {
      ::shutdown(fd(), SHUT_WR);
      linger(*options_.linger, 1 << 20);
    }
    return false;
  }
  void head_failed(const error_code&, bool) override {}

 private:
  Served& served_;
  const Options options_;
};

std::string post(const std::string& target, const std::string& framing) {
  return "POST " + target + " HTTP/1.1\r\nHost: here\r\n" + framing + "\r\n";
}

TEST(HttpIntake, TheRoomReadsABodyBeforeTheRequestTakesItsSlot) {
  const auto cl10 = "Content-Length: 10\r\n";
  const auto chunked = "Transfer-Encoding: chunked\r\n";
  struct Case {
    const char* what;
    std::vector<std::string> parts;  // sent 50 ms apart
    bool close_after = false;        // the client ends its side after the parts
    std::size_t budget = 0;
    boost::system::error_code error;
    std::string body;
    bool whole;
    std::size_t limit = 10;
  } cases[] = {
      {"a body in pieces", {post("/", cl10) + "abc", "defghij"}, false, 0, {}, "abcdefghij", true},
      {"a chunked body", {post("/", chunked) + "3\r\nabc\r\n", "4\r\ndefg\r\n0\r\n\r\n"}, false, 0, {}, "abcdefg", true},
      {"a longer body declared", {post("/", "Content-Length: 11\r\n")}, false, 0, http::error::body_limit, "", false},
      // A body that does not come whole is not kept.
      {"chunks past the limit", {post("/", chunked) + "6\r\nabcdef\r\n", "5\r\nghijk\r\n0\r\n\r\n"}, false, 0,
       http::error::body_limit, "", false},
      {"framing that never ends", {post("/", chunked) + "3;" + std::string(70 * 1024, 'x')}, false, 0,
       http::error::bad_chunk, "", false},
      {"a client that stops sending", {post("/", cl10) + "abc"}, true, 0, http::error::partial_message, "", false},
      // Its reservation full, the body waits for more bytes: the end of its
      // stream is read all the same.
      {"a client that stops after a step of a large body",
       {post("/", "Content-Length: 2000000\r\n") + std::string(64 * 1024, 'x')}, true, 8 << 20,
       http::error::partial_message, "", false, 2'000'000},
      {"a body past the deadline", {post("/", cl10) + "abc"}, false, 0, boost::beast::error::timeout, "", false},
      // A body reserves its head and its length: one that can never fit
      // waits its time for room, unread, and is refused for want of it.
      {"a body larger than the budget", {post("/", cl10) + "abc", "defghij"}, false, 40,
       boost::system::error_code(ENOBUFS, boost::system::system_category()), "", false},
  };
  for (const auto& k : cases) {
    Served served;
    Settings settings;
    settings.body_budget = k.budget;
    settings.queue = 900ms;
    Loop loop(settings, [&](int fd) {
      return std::make_unique<NotingConnection>(fd, served, NotingConnection::Options{BodyRule{k.limit, 600ms}});
    });
    const int client = loop.connect();
    const auto began = std::chrono::steady_clock::now();
    for (const auto& part : k.parts) {
      send_all(client, part);
      std::this_thread::sleep_for(50ms);
    }
    if (k.close_after) ::shutdown(client, SHUT_WR);
    auto found = served.next();
    ASSERT_TRUE(found) << k.what;
    EXPECT_EQ(found->error, k.error) << k.what << ": " << found->error.message();
    EXPECT_EQ(found->body, k.body) << k.what;
    EXPECT_EQ(found->whole, k.whole) << k.what;
    // Only a body that ran out of time, or waited its time for room, comes late.
    EXPECT_EQ(found->at - began >= 600ms, k.error == boost::beast::error::timeout || k.error.value() == ENOBUFS)
        << k.what;
    ::close(client);
  }
}

// One slot, one client holding back its body and one whose request is in:
// the second is served while the first still waits, and the first is served
// at its deadline, then drained without its slot.
TEST(HttpIntake, AHeldBodyHoldsNoSlot) {
  Served served;
  Settings settings;
  settings.slots = 1;
  Loop loop(settings, [&](int fd) {
    return std::make_unique<NotingConnection>(fd, served,
                                              NotingConnection::Options{BodyRule{1000, 1500ms}, 0ms, 1500ms});
  });
  const int held = loop.connect();
  send_all(held, post("/held", "Content-Length: 1000\r\n") + "{");
  std::this_thread::sleep_for(100ms);
  const auto began = std::chrono::steady_clock::now();
  for (const char* target : {"/first", "/second"}) {
    const int client = loop.connect();
    send_all(client, post(target, "Content-Length: 2\r\n") + "{}");
    auto found = served.next(1s);
    ASSERT_TRUE(found) << target;
    EXPECT_EQ(found->target, target);
    EXPECT_EQ(found->body, "{}");
    EXPECT_TRUE(testing::closes_within(client, 1s)) << target;
    ::close(client);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  auto late = served.next();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->target, "/held");
  EXPECT_EQ(late->error, boost::beast::error::timeout);
  // While the held client drains, the slot serves others.
  const int after = loop.connect();
  send_all(after, post("/after", "Content-Length: 0\r\n"));
  auto next = served.next(1s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->target, "/after");
  EXPECT_TRUE(still_read(held));
  std::this_thread::sleep_until(late->at + 1700ms);
  EXPECT_FALSE(still_read(held));
  ::close(after);
  ::close(held);
}

// Answers every request with `size` bytes and keeps the connection; notes
// the target served and an answer that did not get out.
class AnsweringConnection : public Connection {
 public:
  // `send_buffer` makes the socket's buffer for what goes out that small, so
  // that the room holds most of each answer.
  AnsweringConnection(int fd, Served& served, std::size_t size, int send_buffer = 0)
      : Connection(fd), served_(served), size_(size) {
    if (send_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  }
  bool serve() override {
    Found found;
    found.at = std::chrono::steady_clock::now();
    if (request().is_header_done()) found.target = std::string(request().get().target());
    target_ = found.target;
    served_.add(std::move(found));
    send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size_) + "\r\n\r\n" + std::string(size_, 'a'));
    return true;
  }
  void head_failed(const error_code&, bool) override {}
  void write_failed(const error_code& ec) override {
    Found found;
    found.target = "write failed";
    found.body = target_;
    found.error = ec;
    served_.add(std::move(found));
  }

 private:
  Served& served_;
  const std::size_t size_;
  std::string target_;  // of the answer being written
};

// A peer that does not read its answer keeps no slot: the answer waits in
// the room, the peer's next request is not read meanwhile, and the write
// deadline closes it.
TEST(HttpIntake, AnAnswerThePeerDoesNotTakeHoldsNoSlot) {
  Served served;
  Settings settings;
  settings.slots = 1;
  settings.write = 2s;
  // More than the stuck peer's buffers take at once.
  settings.min_answer_rate = 64 * 1024;
  Loop loop(settings, [&](int fd) { return std::make_unique<AnsweringConnection>(fd, served, 8 << 20); });
  const int stuck = loop.connect(4096);
  send_all(stuck, "GET /stuck HTTP/1.1\r\nHost: here\r\n\r\nGET /next HTTP/1.1\r\nHost: here\r\n\r\n");
  auto first = served.next(1s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->target, "/stuck");
  const int other = loop.connect();
  send_all(other, "GET /other HTTP/1.1\r\nHost: here\r\n\r\n");
  auto second = served.next(1s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->target, "/other");
  // The reader gets the whole answer; the stuck one is given up at its
  // deadline, its pipelined request never served.
  std::size_t got = 0;
  char sink[65536];
  while (got <= (8u << 20)) {
    ssize_t n = ::recv(other, sink, sizeof sink, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  EXPECT_GT(got, 8u << 20);
  auto given_up = served.next(3s);
  ASSERT_TRUE(given_up);
  EXPECT_EQ(given_up->target, "write failed");
  EXPECT_EQ(given_up->error, boost::beast::error::timeout);
  EXPECT_FALSE(served.next(300ms));
  ::close(other);
  ::close(stuck);
}

// A client that reads its answer slowly keeps it while clients that never
// read theirs pass the answers' budget: those whose peers take nothing are
// closed, and the write period starts again each time the peer has taken
// its share.
TEST(HttpIntake, AReaderThatTakesBytesKeepsItsAnswer) {
  constexpr std::size_t kAnswer = 1 << 20;
  Served served;
  Settings settings;
  settings.answer_budget = 2 * kAnswer;
  settings.write = 1s;
  settings.min_answer_rate = 16 * 1024;
  Loop loop(settings, [&](int fd) { return std::make_unique<AnsweringConnection>(fd, served, kAnswer, 16 * 1024); });
  const int reader = loop.connect(16 * 1024);
  send_all(reader, "GET /reader HTTP/1.1\r\nHost: here\r\n\r\n");
  ASSERT_TRUE(served.next(testing::scaled(1s)));
  // About 200 KiB a second: five seconds for the whole answer.
  const std::size_t whole = ("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kAnswer) + "\r\n\r\n").size() + kAnswer;
  std::future<std::size_t> read = std::async(std::launch::async, [&] {
    std::size_t got = 0;
    char sink[8192];
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (got < whole && std::chrono::steady_clock::now() < until) {
      ssize_t n = ::recv(reader, sink, sizeof sink, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      std::this_thread::sleep_for(40ms);
    }
    return got;
  });
  std::this_thread::sleep_for(1500ms);
  std::vector<int> stuck;
  for (int i = 0; i < 6; ++i) {
    stuck.push_back(loop.connect(4096));
    send_all(stuck.back(), "GET /stuck HTTP/1.1\r\nHost: here\r\n\r\n");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(read.get(), whole);
  int closed = 0;
  while (auto found = served.next(testing::scaled(300ms))) {
    if (found->target != "write failed") continue;
    EXPECT_EQ(found->body, "/stuck");
    ++closed;
  }
  EXPECT_GE(closed, 4);
  for (int fd : stuck) ::close(fd);
  ::close(reader);
}

// Heads still coming have a budget: past it, the connections holding the
// largest heads are closed, never a small head that comes slowly.
TEST(HttpIntake, TheLargestHeadsMakeRoom) {
  Served served;
  Settings settings;
  settings.head_budget = 100 * 1024;
  Loop loop(settings, [&](int fd) { return std::make_unique<NotingConnection>(fd, served, NotingConnection::Options{}); });
  const int slow = loop.connect();
  send_all(slow, "GET /slow HTTP/1.1\r\n");
  std::this_thread::sleep_for(100ms);
  std::vector<int> large;
  for (int i = 0; i < 5; ++i) {
    large.push_back(loop.connect());
    send_all(large.back(), "GET /large HTTP/1.1\r\nX-Pad: " + std::string(30 * 1024, 'a'));
    std::this_thread::sleep_for(50ms);
  }
  int closed = 0;
  for (int fd : large) closed += testing::closes_within(fd, testing::scaled(200ms));
  EXPECT_GE(closed, 2);
  send_all(slow, "Host: here\r\n\r\n");
  auto found = served.next(testing::scaled(1s));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->target, "/slow");
  for (int fd : large) ::close(fd);
  ::close(slow);
}

// Writes `body` on the socket from a thread of its own, in one go, or as
// far as the server takes it until the socket is shut.
std::thread sending(int fd, std::string body) {
  return std::thread([fd, body = std::move(body)] {
    for (std::size_t sent = 0; sent < body.size();) {
      ssize_t n = ::send(fd, body.data() + sent, body.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  });
}

// Bodies that declare their length and send nothing of it earn no room:
// a body beside them, even one larger than the room left after their
// declared lengths, is read as its bytes come (a short one whose bytes are
// all there at once), and those that sent nothing are refused for coming
// too slowly once their wait is over.
TEST(HttpIntake, BodiesThatSendNothingHoldNoRoom) {
  constexpr std::size_t kDeclared = 256 * 1000;
  const std::string declaring = post("/held", "Content-Length: " + std::to_string(kDeclared) + "\r\n");
  for (const bool whole : {false, true}) {
    Served served;
    Settings settings;
    // Three of those bodies would fill the general room; the express room
    // takes a short body, and the small bodies' room none.
    settings.small_room = 1;
    settings.express_room = 4096;
    settings.body_budget = 3 * (declaring.size() + kDeclared) + settings.small_room + settings.express_room;
    settings.small_body = 1024;
    settings.queue = 1s;
    Loop loop(settings, [&](int fd) {
      return std::make_unique<NotingConnection>(fd, served, NotingConnection::Options{BodyRule{kDeclared, 5s}});
    });
    std::vector<int> held;
    for (int i = 0; i < 3; ++i) {
      held.push_back(loop.connect());
      send_all(held.back(), declaring);
    }
    std::this_thread::sleep_for(100ms);
    const int client = loop.connect();
    const std::string body(2000, 's');
    int gave_way = 0;
    std::optional<Found> small;
    auto note = [&](Found found) {
      if (found.target == "/small") {
        small = std::move(found);
        return;
      }
      EXPECT_EQ(found.error, boost::beast::error::timeout) << found.error.message();
      ++gave_way;
    };
    auto sent = std::chrono::steady_clock::now();
    if (whole) {
      send_all(client, post("/small", "Content-Length: 2000\r\n") + body);
    } else {
      send_all(client, post("/small", "Content-Length: 2000\r\n") + body.substr(0, 1000));
      std::this_thread::sleep_for(200ms);
      sent = std::chrono::steady_clock::now();
      send_all(client, body.substr(1000));
    }
    while (!small) {
      auto found = served.next(testing::scaled(2s));
      if (!found) break;
      note(std::move(*found));
    }
    ASSERT_TRUE(small) << whole;
    EXPECT_EQ(small->error, boost::system::error_code()) << small->error.message();
    EXPECT_EQ(small->body, body);
    // Read as its last bytes came, before any of the held bodies' wait ended.
    EXPECT_EQ(gave_way, 0) << whole;
    EXPECT_LT(small->at - sent, testing::scaled(500ms)) << whole;
    while (gave_way < 3)
      if (auto found = served.next(testing::scaled(3s)))
        note(std::move(*found));
      else
        break;
    EXPECT_EQ(gave_way, 3) << whole;
    ::close(client);
    for (int fd : held) ::close(fd);
  }
}

// Bodies that pass the budget together wait, unread, and are read one after
// another in the order they came, none waiting forever; a short body whose
// bytes are all there is read at once beside them.
TEST(HttpIntake, BodiesThatDoNotFitWaitTheirTurnInTheOrderTheyCame) {
  constexpr std::size_t kBody = 600 * 1024;
  Served served;
  Settings settings;
  settings.body_budget = 1 << 20;
  settings.rate_window = 30s;  // no body here is too slow
  Loop loop(settings, [&](int fd) {
    return std::make_unique<NotingConnection>(fd, served, NotingConnection::Options{BodyRule{kBody, 20s}, 300ms});
  });
  const std::string body(kBody, 'b');
  const std::string head = "Content-Length: " + std::to_string(kBody) + "\r\n";
  std::vector<int> large;
  std::vector<std::thread> senders;
  for (const char* target : {"/a", "/b", "/c"}) {
    large.push_back(loop.connect());
    senders.push_back(sending(large.back(), post(target, head) + body));
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(100ms);
  const int small = loop.connect();
  const auto asked = std::chrono::steady_clock::now();
  send_all(small, post("/small", "Content-Length: 2000\r\n") + std::string(2000, 's'));
  std::vector<std::string> order;
  std::vector<std::chrono::steady_clock::time_point> at;
  for (int i = 0; i < 4; ++i) {
    auto found = served.next(testing::scaled(10s));
    ASSERT_TRUE(found) << i;
    EXPECT_EQ(found->error, boost::system::error_code()) << found->target << ": " << found->error.message();
    EXPECT_TRUE(found->whole) << found->target;
    if (found->target == "/small") {
      EXPECT_LT(found->at - asked, testing::scaled(1s));
      continue;
    }
    EXPECT_EQ(found->body.size(), kBody) << found->target;
    order.push_back(found->target);
    at.push_back(found->at);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"/a", "/b", "/c"}));
  // One fits at once: each next came in once the one before had been served.
  ASSERT_EQ(at.size(), 3u);
  EXPECT_GE(at[1] - at[0], 250ms);
  EXPECT_GE(at[2] - at[1], 250ms);
  for (auto& t : senders) t.join();
  for (int fd : large) ::close(fd);
  ::close(small);
}

// While a body waits for room, an admitted one that brings too little ends
// with the time-out long before its deadline, and the one waiting comes in.
// One request slot: the requests are served in the order the room lets them
// go, whichever thread runs first.
TEST(HttpIntake, ABodyThatBringsTooLittleWhileOthersWaitEnds) {
  Served served;
  Settings settings;
  settings.slots = 1;
  settings.body_budget = 512 * 1024;
  settings.rate_window = 500ms;
  settings.min_body_rate = 1024;
  Loop loop(settings, [&](int fd) {
    return std::make_unique<NotingConnection>(fd, served, NotingConnection::Options{BodyRule{240 * 1024, 10s}});
  });
  const auto began = std::chrono::steady_clock::now();
  const int slow = loop.connect();
  // Most of its body, then nothing.
  auto slow_sender = sending(slow, post("/slow", "Content-Length: 245760\r\n") + std::string(230 * 1024, 's'));
  slow_sender.join();
  std::this_thread::sleep_for(100ms);
  // Does not fit beside it.
  const int waiting = loop.connect();
  auto sender = sending(waiting, post("/waiting", "Content-Length: 204800\r\n") + std::string(200 * 1024, 'w'));
  auto first = served.next(testing::scaled(5s));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->target, "/slow");
  EXPECT_EQ(first->error, boost::beast::error::timeout);
  EXPECT_LT(first->at - began, testing::scaled(5s));
  auto second = served.next(testing::scaled(2s));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->target, "/waiting");
  EXPECT_EQ(second->error, boost::system::error_code()) << second->error.message();
  EXPECT_TRUE(second->whole);
  sender.join();
  ::close(waiting);
  ::close(slow);
}

// A request that its head alone refuses, and a body that fails, are
// answered by the room while the one request slot is held: neither takes
// it. The refused connection is kept, and its next request is served once
// the slot is free.
TEST(HttpIntake, RefusalsInTheRoomTakeNoSlot) {
  Served served;
  Settings settings;
  settings.slots = 1;
  Loop loop(settings, [&](int fd) {
    return std::make_unique<NotingConnection>(
        fd, served, NotingConnection::Options{BodyRule{10, 300ms}, testing::scaled(1500ms), std::nullopt, 0, true});
  });
  const int held = loop.connect();
  send_all(held, post("/held", "Content-Length: 2\r\n") + "{}");
  auto first = served.next(testing::scaled(1s));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->target, "/held");
  const int refused = loop.connect();
  const int broken = loop.connect();
  // Both come while `/held` keeps the slot.
  send_all(refused, "GET /refuse HTTP/1.1\r\nHost: here\r\n\r\n");
  EXPECT_EQ(testing::head_status_within(refused, testing::scaled(500ms)), 403);
  send_all(broken, post("/broken", "Content-Length: 10\r\n") + "abc");
  EXPECT_EQ(testing::head_status_within(broken, testing::scaled(700ms)), 408);
  send_all(refused, "GET /after HTTP/1.1\r\nHost: here\r\n\r\n");
  auto next = served.next(testing::scaled(3s));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->target, "/after");
  EXPECT_FALSE(served.next(300ms));
  ::close(broken);
  ::close(refused);
  ::close(held);
}

// At the connection limit the connection that has waited longest for a
// request is closed for a new one, never one idle for less than a second;
// with none to close, the new one waits in the listen queue until one goes.
TEST(HttpIntake, AtTheConnectionLimitTheLongestIdleGoes) {
  Served served;
  Settings settings;
  settings.connections = 4;
  Loop loop(settings, [&](int fd) { return std::make_unique<NotingConnection>(fd, served, NotingConnection::Options{}); });
  std::vector<int> idle;
  const auto first = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) {
    idle.push_back(loop.connect());
    std::this_thread::sleep_for(100ms);
  }
  const int late = loop.connect();
  send_all(late, "GET /late HTTP/1.1\r\nHost: here\r\n\r\n");
  auto found = served.next(testing::scaled(3s));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->target, "/late");
  // It came in for the oldest, once that had been idle for a second.
  EXPECT_GE(found->at - first, 1s);
  EXPECT_TRUE(testing::closes_within(idle[0], testing::scaled(500ms)));
  EXPECT_FALSE(testing::closes_within(idle[3], 100ms));
  ::close(late);
  for (int fd : idle) ::close(fd);
}

// Past the heads' budget, the heads that brought least of what they hold
// lately give way: a large head that keeps coming outlasts smaller ones that
// came at once and then stopped.
TEST(HttpIntake, AHeadThatKeepsComingOutlastsHeadsThatStopped) {
  Served served;
  Settings settings;
  settings.head_budget = 100 * 1024;
  settings.rate_window = 200ms;
  Loop loop(settings, [&](int fd) { return std::make_unique<NotingConnection>(fd, served, NotingConnection::Options{}); });
  const int steady = loop.connect();
  send_all(steady, "GET /steady HTTP/1.1\r\nX-Pad: ");
  std::vector<int> stopped;
  for (int i = 0; i < 3; ++i) {
    stopped.push_back(loop.connect());
    send_all(stopped.back(), "GET /stopped HTTP/1.1\r\nX-Pad: " + std::string(28 * 1024, 'a'));
  }
  // 60 KiB, 2 KiB every 50 ms.
  for (int i = 0; i < 30; ++i) {
    if (::send(steady, std::string(2048, 's').data(), 2048, MSG_NOSIGNAL) != 2048) break;
    std::this_thread::sleep_for(50ms);
  }
  send_all(steady, "\r\nHost: here\r\n\r\n");
  auto found = served.next(testing::scaled(1s));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->target, "/steady");
  int closed = 0;
  for (int fd : stopped) closed += testing::closes_within(fd, testing::scaled(200ms));
  EXPECT_GE(closed, 1);
  for (int fd : stopped) ::close(fd);
  ::close(steady);
}

// When bodies that stopped short of their end fill the room, a small body
// that brings its bytes waits for them to give way, within a rate window and
// a half of their stopping, and is read then.
TEST(HttpIntake, ASmallBodyFindsRoomOnceHoldersGiveWay) {
  Served served;
  Settings settings;
  settings.body_budget = 256 * 1024;
  settings.small_body = 32 * 1024;
  settings.small_room = 64 * 1024;
  settings.rate_window = 200ms;
  Loop loop(settings, [&](int fd) {
    return std::make_unique<NotingConnection>(fd, served, NotingConnection::Options{BodyRule{192 * 1024, 20s}});
  });
  std::vector<int> holders;
  std::vector<std::thread> senders;
  for (int i = 0; i < 8; ++i) {
    holders.push_back(loop.connect());
    senders.push_back(sending(holders.back(), post("/holder", "Content-Length: 30720\r\n") + std::string(29 * 1024, 'h')));
  }
  for (auto& t : senders) t.join();
  std::this_thread::sleep_for(50ms);
  const int small = loop.connect();
  const auto asked = std::chrono::steady_clock::now();
  send_all(small, post("/small", "Content-Length: 4000\r\n") + std::string(2000, 's'));
  // Its rest goes once a holder has given way: a loop that looked only
  // after both parts had come would read the body whole at once, from the
  // room for short bodies, and no holder would need to give way.
  std::optional<Found> answered;
  int gave_way = 0;
  while (auto found = served.next(testing::scaled(2s))) {
    if (found->target == "/small") {
      answered = std::move(found);
      break;
    }
    EXPECT_EQ(found->target, "/holder");
    EXPECT_EQ(found->error, boost::beast::error::timeout);
    if (++gave_way == 1) send_all(small, std::string(2000, 's'));
  }
  ASSERT_TRUE(answered);
  EXPECT_TRUE(answered->whole);
  EXPECT_LT(answered->at - asked, testing::scaled(2s));
  EXPECT_GE(gave_way, 1);
  for (int fd : holders) ::close(fd);
  ::close(small);
}

// A request whose Transfer-Encoding does not tell where its body ends, or
// names a coding that is not decoded, is refused from its head: no byte
// after the head is read, as a body or as a request.
TEST(HttpIntake, TransferCodingsThatCannotBeReadAreRefusedUnread) {
  struct Case {
    const char* codings;
    unsigned status;
  } cases[] = {
      {"Transfer-Encoding: chunked, gzip\r\n", 400},
      {"Transfer-Encoding: xchunked\r\n", 400},
      {"Transfer-Encoding: identity\r\n", 400},
      {"Transfer-Encoding: gzip\r\n", 400},
      {"Transfer-Encoding: chunked, chunked\r\n", 400},
      {"Transfer-Encoding: ,\r\n", 400},
      {"Transfer-Encoding: chunked;x=1\r\n", 400},
      {"Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", 400},
      {"Transfer-Encoding: gzip, chunked\r\n", 501},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501},
      {"Transfer-Encoding: Chunked\r\n", 0},
  };
  for (const auto& k : cases) {
    Served served;
    Loop loop(Settings{}, [&](int fd) {
      return std::make_unique<NotingConnection>(fd, served, NotingConnection::Options{BodyRule{100, 1s}});
    });
    const int client = loop.connect();
    send_all(client, post("/", k.codings) + "5\r\nhello\r\n0\r\n\r\nGET /hidden HTTP/1.1\r\nHost: here\r\n\r\n");
    auto found = served.next(testing::scaled(1s));
    ASSERT_TRUE(found) << k.codings;
    EXPECT_EQ(found->target, "/") << k.codings;
    EXPECT_EQ(refused_coding(found->error), k.status) << k.codings << found->error.message();
    EXPECT_EQ(found->body, k.status == 0 ? "hello" : "") << k.codings;
    ::close(client);
  }
}

// Takes a while to answer, and says when it starts and when it is done.
class SlowConnection : public Connection {
 public:
  SlowConnection(int fd, std::promise<void>& started, std::atomic<bool>& done)
      : Connection(fd), started_(started), done_(done) {}
  bool serve() override {
    started_.set_value();
    std::this_thread::sleep_for(300ms);
    done_.store(true);
    return false;
  }
  void head_failed(const error_code&, bool) override {}

 private:
  std::promise<void>& started_;
  std::atomic<bool>& done_;
};

TEST(HttpIntake, StoppingWaitsForTheRequestBeingServed) {
  std::promise<void> started;
  std::atomic<bool> done{false};
  Loop loop(Settings{}, [&](int fd) { return std::make_unique<SlowConnection>(fd, started, done); });
  const int client = loop.connect();
  send_all(client, "GET / HTTP/1.1\r\nHost: here\r\n\r\n");
  EXPECT_EQ(started.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(loop.stop());
  EXPECT_TRUE(done.load());
  ::close(client);
}

}  // namespace
}  // namespace wendro::http_intake
