// The waiting room's promises, checked on its policy alone. A model of
// loopback sockets and of the loop that moves the bytes runs the policy under
// a clock of its own, over many seeds of random mixes of every attacker shape
// met so far, beside honest clients of every kind, and checks what each
// honest client got and what the room held at every step.
#include "wendro/core/room_policy.hpp"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace wendro::room_policy {
namespace {

using namespace std::chrono_literals;
using Duration = Clock::duration;
using std::chrono::milliseconds;

constexpr auto kTick = 20ms;
constexpr double kNever = std::numeric_limits<double>::infinity();
constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

// Loopback as Linux has it: what waits unread on the server's side of a
// socket, what a client's kernel takes before its sender has to wait, what
// the server's kernel takes of an answer, a client's receive buffer, and the
// steps its window opens in (a peer's reads show to the server only a
// window step at a time).
constexpr std::size_t kQueue = 128 * 1024;
constexpr std::size_t kClientSend = 4u << 20;
constexpr std::size_t kServerSend = 512 * 1024;
constexpr std::size_t kClientReceive = 128 * 1024;
constexpr std::size_t kWindowStep = 64 * 1024;
// What the loop reads in a tick, all connections together, and in one turn
// of a connection.
constexpr std::size_t kReadPerTick = 16u << 20;
constexpr int kReadsPerTurn = 16;
// The answer of a request refused in the room.
constexpr std::size_t kRefusal = 120;

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// A server as it sets up its room.
struct Server {
  const char* name;
  Limits limits;
  std::size_t slots;
  std::size_t body_limit;
  milliseconds body_time;
  std::size_t large_answer;  // what a client that never reads asks for
};

Server hook_server() {
  Limits l;
  l.idle = 120s;
  l.head = 10s;
  l.write = 60s;
  l.body_budget = 4 * (64 * 1024 + (32u << 20));
  return Server{"serve --http", l, 64, 32u << 20, 60s, 7u << 20};
}

Server team_server() {
  Limits l;
  l.idle = 30s;
  l.head = 30s;
  l.write = 30s;
  l.body_budget = 16 * (64 * 1024 + (4u << 20));
  return Server{"instance", l, 256, 4u << 20, 30s, 226'758};
}

// What one client does: its head (all at once, or a part, then the rest
// after a pause, or a byte every `drip` that never ends it), its body
// (`burst` bytes at once, then `rate` a second), and how it reads its answer
// (`take_first` bytes at once, then `read_rate` a second).
struct Client {
  std::string shape;
  bool honest = false;
  Duration start{};
  std::size_t head = 200;
  std::size_t head_first = kAll;
  Duration pause{};
  Duration drip{};
  bool refused = false;  // its head alone decides its answer, in the room
  std::optional<std::size_t> declared;
  std::size_t burst = 0;
  double rate = 0;
  std::size_t answer = 200;
  std::size_t take_first = kAll;
  double read_rate = kNever;
};

// One connection: its client, the socket between them, and what the room
// did with it.
struct Conn {
  Client client;
  Id id = -1;
  Ledger* ledger = nullptr;
  enum class At { head, body, slot, send, closed } at = At::head;
  // Client to server: bytes the client made and gave its kernel, bytes in
  // its kernel, bytes waiting on the server's side.
  std::size_t pushed = 0;
  std::size_t in_client = 0;
  std::size_t queue = 0;
  // The room's side: bytes read and not parsed, and the body's text.
  std::size_t pending = 0;
  std::size_t have = 0;
  std::size_t capacity = 0;
  bool head_done = false;
  bool failed_body = false;
  // Server to client: the answer's bytes the room holds, in the server's
  // kernel, in the client's buffer, and read by the client.
  std::size_t out_left = 0;
  std::size_t in_server = 0;
  std::size_t in_receive = 0;
  std::size_t taken = 0;
  std::size_t answer_total = 0;
  double allowance = 0;
  Time slot_done{};
  // What happened.
  std::optional<Time> head_at, whole_at, closed_at;
  bool closed_by_room = false;
  int kept = -1;  // the crowd that keeps it open
  // When its answer found no room: the bytes of answers whose peers took
  // bytes within the grace before (which no policy can tell from honest
  // slow readers).
  std::optional<std::size_t> refused_beside;
};

struct Outcome {
  int failures = 0;
  std::vector<std::string> notes;
  void fail(std::string note) {
    ++failures;
    if (notes.size() < 8) notes.push_back(std::move(note));
  }
};

// The room's loop over model sockets, and the policy it asks.
class Sim : public Outside {
 public:
  explicit Sim(const Server& server) : server_(server), policy_(server.limits, *this) {}

  Time now() override { return now_; }
  std::size_t waiting(Id id) override { return conn(id).queue; }
  std::size_t unsent(Id id) override { return conn(id).in_server; }
  std::size_t free_memory() override { return 0; }

  void add(Client client) { clients_.push_back(std::move(client)); }
  // Keeps `count` of `client` open from `client.start` on: each that ends
  // is replaced at once.
  void keep_open(Client client, int count) { kept_.push_back({std::move(client), count}); }

  // Runs for `length`, checking the budgets at every step.
  void run(Duration length, Outcome& outcome) {
    std::sort(clients_.begin(), clients_.end(), [](const Client& a, const Client& b) { return a.start < b.start; });
    const Time begin = now_;
    std::size_t next = 0;
    const std::size_t one_body = server_.body_limit + server_.limits.head_limit;
    while (now_ - begin < length) {
      while (next < clients_.size() && begin + clients_[next].start <= now_) connect(clients_[next++]);
      for (std::size_t i = 0; i < kept_.size(); ++i) {
        Kept& kept = kept_[i];
        if (begin + kept.client.start > now_) continue;
        // As fast as a client connects, at most.
        for (int made = 0; kept.open < kept.count && made < 50; ++made) {
          Client k = kept.client;
          k.start = now_ - begin;
          connect(k).kept = static_cast<int>(i);
          ++kept.open;
        }
      }
      if (++ticks_ % 50 == 0)
        std::erase_if(live_, [&](Id id) {
          const Conn& c = conn(id);
          return c.at == Conn::At::closed && c.in_server == 0 && c.in_receive == 0;
        });
      for (Id id : live_) move_bytes(conn(id));
      pump_all();
      sweep();
      dispatch();
      if (policy_.heads() > server_.limits.head_budget) outcome.fail("heads past their budget");
      if (policy_.bodies() > server_.limits.body_budget + one_body)
        outcome.fail("bodies past the budget and one body: " + std::to_string(policy_.bodies()) + " at " +
                     std::to_string(seconds(now_ - begin)) + " s");
      if (policy_.answers() > server_.limits.answer_budget) outcome.fail("answers past their budget");
      now_ += kTick;
    }
  }

  const std::vector<std::unique_ptr<Conn>>& conns() const { return conns_; }
  const std::vector<Duration>& trims() const { return trims_; }
  Time began() const { return began_; }

 private:
  Conn& conn(Id id) { return *conns_[static_cast<std::size_t>(id)]; }

  Conn& connect(const Client& client) {
    auto c = std::make_unique<Conn>();
    c->client = client;
    c->id = static_cast<Id>(conns_.size());
    c->ledger = &policy_.enter(c->id);
    policy_.wait_head(*c->ledger, 0);
    live_.push_back(c->id);
    conns_.push_back(std::move(c));
    return *conns_.back();
  }

  // What the client has made of its request by now.
  std::size_t produced(const Client& k) const {
    const Duration e = now_ - began_ - k.start;
    if (e < Duration::zero()) return 0;
    std::size_t head = k.head;
    Duration head_done = Duration::zero();
    if (k.head_first < k.head) {
      if (k.drip > Duration::zero()) return std::min(k.head - 1, k.head_first + static_cast<std::size_t>(e / k.drip));
      if (e < k.pause) return k.head_first;
      head_done = k.pause;
    }
    if (!k.declared) return head;
    const double body = static_cast<double>(k.burst) + k.rate * seconds(e - head_done);
    return head + std::min(*k.declared, static_cast<std::size_t>(std::min(body, 1e15)));
  }

  std::size_t request_size(const Client& k) const { return k.head + k.declared.value_or(0); }

  // What the client made goes to its kernel, and on to the server's side
  // as far as that has room.
  void flow(Conn& c) {
    if (c.at == Conn::At::closed || (c.pushed == request_size(c.client) && c.in_client == 0)) return;
    const std::size_t made = std::min(produced(c.client), request_size(c.client));
    const std::size_t push = std::min(made - c.pushed, kClientSend - c.in_client);
    c.pushed += push;
    c.in_client += push;
    const std::size_t move = std::min(c.in_client, kQueue - c.queue);
    c.queue += move;
    c.in_client -= move;
  }

  void move_bytes(Conn& c) {
    flow(c);
    if (c.in_server == 0 && c.in_receive == 0) return;
    const std::size_t free = kClientReceive - c.in_receive;
    if (c.in_server > 0 && (free >= kWindowStep || c.in_receive == 0)) {
      const std::size_t move = std::min(c.in_server, free);
      c.in_server -= move;
      c.in_receive += move;
    }
    if (c.in_receive > 0) {
      std::size_t read = 0;
      if (c.taken < c.client.take_first) read = std::min(c.in_receive, c.client.take_first - c.taken);
      if (read == 0 && c.client.read_rate > 0) {
        c.allowance = std::min(c.allowance + c.client.read_rate * seconds(kTick), 1e12);
        read = std::min(c.in_receive, static_cast<std::size_t>(c.allowance));
        c.allowance -= static_cast<double>(read);
      }
      c.in_receive -= read;
      c.taken += read;
    }
  }

  void pump_all() {
    auto due = [&](const Conn& c) {
      return c.at != Conn::At::closed && c.at != Conn::At::slot && !c.ledger->stalled &&
             (c.queue > 0 || c.out_left > 0 || c.at == Conn::At::send);
    };
    std::vector<Id> turn;
    for (Id id : live_)
      if (due(conn(id))) turn.push_back(id);
    std::size_t budget = kReadPerTick;
    bool more = true;
    while (more && budget > 0) {
      more = false;
      for (Id id : turn)
        if (due(conn(id))) more |= pump(conn(id), budget);
    }
  }

  // One turn of the room on `c`; true when it had more to read.
  bool pump(Conn& c, std::size_t& budget) {
    for (int reads = 0; reads < kReadsPerTurn; ++reads) {
      if (c.at == Conn::At::closed || c.at == Conn::At::slot || c.ledger->stalled) return false;
      if (c.out_left > 0) {
        const std::size_t w = std::min(kServerSend - c.in_server, c.out_left);
        c.out_left -= w;
        c.in_server += w;
        policy_.answer_wrote(*c.ledger, w, c.out_left, c.out_left);
        if (c.out_left > 0) return false;
      }
      std::size_t room = kReadChunk;
      switch (c.at) {
        case Conn::At::send: end(c, false); return false;
        case Conn::At::head:
          if (c.pending >= c.client.head) {
            take_head(c);
            continue;
          }
          room = std::min(kReadChunk, server_.limits.head_limit - c.pending);
          break;
        case Conn::At::body: {
          room = policy_.read_size(*c.ledger);
          if (!may_read(c, room)) return false;
          break;
        }
        default: return false;
      }
      const std::size_t got = std::min({room, c.queue, budget});
      if (got == 0) return false;
      c.queue -= got;
      budget -= got;
      flow(c);
      if (c.at == Conn::At::head) {
        auto made = policy_.head_room(*c.ledger, got);
        for (Id id : made.closed)
          if (id != c.id) conn(id).at == Conn::At::body ? body_failed(conn(id)) : end(conn(id), true);
        if (!made.in) {
          end(c, true);
          return false;
        }
        policy_.brought(*c.ledger, got);
        c.pending += got;
        policy_.head_holds(*c.ledger, c.pending);
      } else {
        policy_.brought(*c.ledger, got);
        c.pending += got;
        take_body(c);
      }
    }
    return true;
  }

  void take_head(Conn& c) {
    c.head_done = true;
    c.head_at = now_;
    c.pending -= c.client.head;
    if (c.client.refused) return answer_here(c);
    if (!c.client.declared) return to_slot(c);
    BodyStart start;
    start.head_bytes = c.client.head;
    start.declared = c.client.declared;
    start.limit = server_.body_limit;
    start.due = now_ + server_.body_time;
    start.pending = c.pending;
    c.at = Conn::At::body;
    policy_.begin_body(*c.ledger, start);
    // The bytes that came with the head are taken only when they fit.
    if (may_read(c, 0)) take_body(c);
  }

  bool may_read(Conn& c, std::size_t size) {
    auto read = policy_.may_read(*c.ledger, size);
    for (Id id : read.gave_way) body_failed(conn(id));
    return read.read;
  }

  void take_body(Conn& c) {
    const std::size_t need = c.have + c.pending;
    c.capacity = policy_.capacity_for(*c.ledger, c.capacity, need);
    c.have = std::min(need, *c.client.declared);
    c.pending = 0;
    policy_.body_holds(*c.ledger, c.have, c.capacity, 0);
    if (c.have >= *c.client.declared) {
      c.whole_at = now_;
      to_slot(c);
    }
  }

  void body_failed(Conn& c) {
    if (c.at != Conn::At::body) return;
    c.failed_body = true;
    policy_.body_failed(*c.ledger, c.pending);
    answer_here(c);
  }

  void answer_here(Conn& c) {
    c.answer_total = kRefusal;
    c.out_left = kRefusal;
    c.at = Conn::At::send;
    auto in = policy_.begin_answer(*c.ledger, c.out_left, c.out_left, 0);
    for (Id id : in.closed) end(conn(id), true);
    if (!in.in) end(c, true);
  }

  void to_slot(Conn& c) {
    policy_.leave_room(*c.ledger);
    c.at = Conn::At::slot;
    ready_.push_back(c.id);
  }

  void end(Conn& c, bool by_room) {
    if (c.at == Conn::At::closed) return;
    policy_.leave_room(*c.ledger);
    policy_.forget(c.id);
    c.ledger = nullptr;
    c.at = Conn::At::closed;
    c.closed_at = now_;
    c.closed_by_room = by_room;
    c.out_left = 0;
    if (c.kept >= 0) --kept_[static_cast<std::size_t>(c.kept)].open;
  }

  void sweep() {
    auto swept = policy_.sweep([this] { return ready_.empty() && busy_ == 0; });
    for (const auto& ending : swept.ended) {
      Conn& c = conn(ending.id);
      if (c.at == Conn::At::body)
        body_failed(c);
      else
        end(c, true);
    }
    if (swept.trim) trims_.push_back(now_ - began_);
    if (policy_.room_freed()) policy_.resume();
  }

  // Requests take their slots in the order they came in; each is served
  // in a moment that grows with its body.
  void dispatch() {
    std::erase_if(serving_, [&](Id id) {
      if (conn(id).slot_done > now_) return false;
      finished(conn(id));
      return true;
    });
    while (!ready_.empty() && busy_ < server_.slots) {
      Conn& c = conn(ready_.front());
      ready_.pop_front();
      ++busy_;
      c.slot_done = now_ + 2ms + std::chrono::microseconds(c.have / 200);
      serving_.push_back(c.id);
    }
  }

  void finished(Conn& c) {
    --busy_;
    c.slot_done = {};
    c.answer_total = c.client.answer;
    const std::size_t written = std::min(kServerSend - c.in_server, c.answer_total);
    c.in_server += written;
    c.out_left = c.answer_total - written;
    c.at = Conn::At::send;
    auto in = policy_.begin_answer(*c.ledger, c.out_left, c.out_left, written);
    for (Id id : in.closed) end(conn(id), true);
    if (!in.in) {
      std::size_t young = 0;
      for (Id id : live_) {
        const Conn& other = conn(id);
        if (other.at == Conn::At::send && other.ledger && &other != &c &&
            now_ - other.ledger->taken_at < server_.limits.answer_grace)
          young += other.ledger->held;
      }
      c.refused_beside = young;
      end(c, true);
    }
  }

  const Server server_;
  Policy policy_;
  Time now_ = Time{} + 1000s;
  Time began_ = now_;
  std::vector<Client> clients_;
  struct Kept {
    Client client;
    int count;
    int open = 0;
  };
  std::vector<Kept> kept_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::vector<Id> live_;  // open, or with bytes still on their way to the client
  std::vector<Id> serving_;
  std::deque<Id> ready_;
  std::size_t busy_ = 0;
  std::vector<Duration> trims_;  // when freed memory went back to the system
  long ticks_ = 0;
};

// The attacker shapes met so far, each a crowd that comes at the start (over
// its first second) and keeps coming, `per_second` more each second.
enum class Shape {
  crawlers,        // declare the largest body, bring a sixteenth of it, then 300 bytes a second
  pacers,          // declare the largest body and bring it at the pace that makes it whole at 95% of its deadline
  full_speed,      // the largest body, as fast as the room reads it
  grabbers,        // half of the largest body at once, then nothing
  declared_only,   // the head of the largest body, and no byte of it
  small_holders,   // 60,000 bytes of a small body of 64,000, then nothing
  dripping_heads,  // 63 KiB of a head, then a byte every 2.9 s
  non_readers,     // ask for a large answer and never read it
  takers,          // take 70 KB of a 6 MB answer, then 300 bytes a second
  refusals,        // heads the room refuses, their answers half read, half not
};

struct Crowd {
  Shape shape;
  int at_start;
  int per_second;
  bool renewed = false;  // the first `at_start` are kept open, each that ends replaced
};

Client attacker(Shape shape, const Server& server) {
  const std::size_t largest = server.body_limit;
  Client k;
  k.shape = "attacker";
  switch (shape) {
    case Shape::crawlers:
      k.declared = largest;
      k.burst = largest / 16;
      k.rate = 300;
      break;
    case Shape::pacers:
      k.declared = largest;
      k.rate = static_cast<double>(largest) / (0.95 * seconds(server.body_time));
      break;
    case Shape::full_speed:
      k.declared = largest;
      k.burst = largest;
      break;
    case Shape::grabbers:
      k.declared = largest;
      k.burst = largest / 2;
      break;
    case Shape::declared_only: k.declared = largest; break;
    case Shape::small_holders:
      k.declared = 64'000;
      k.burst = 60'000;
      break;
    case Shape::dripping_heads:
      k.head = server.limits.head_limit - 1;
      k.head_first = 63 * 1024;
      k.drip = 2900ms;
      break;
    case Shape::non_readers:
      k.answer = server.large_answer;
      k.take_first = 0;
      k.read_rate = 0;
      break;
    case Shape::takers:
      k.answer = std::min<std::size_t>(6'000'000, server.large_answer);
      k.take_first = 70'000;
      k.read_rate = 300;
      break;
    case Shape::refusals: k.refused = true; break;
  }
  return k;
}

// The honest clients of every kind, and what each is promised.
enum class Honest {
  quick,   // a body sent whole at once: it is whole within one lane window of its head
  pacer,   // a large body that keeps pace for its deadline: whole by its deadline
  reader,  // reads a large answer at 10 KB/s: it is never cut off
  paused,  // a small head that pauses, whole within its deadline: it is answered
};

struct Promised {
  Honest kind;
  Client client;
};

std::vector<Promised> honest_clients(const Server& server, Duration length, std::mt19937& random) {
  std::vector<Promised> clients;
  auto at = [&](double from, double to) {
    return std::chrono::duration_cast<Duration>(
        std::chrono::duration<double>(std::uniform_real_distribution<double>(from, to)(random)));
  };
  const double end = seconds(length);
  for (std::size_t bytes : {std::size_t{150}, std::size_t{200'000}, server.limits.small_body}) {
    for (int i = 0; i < 2; ++i) {
      Client k;
      k.shape = "quick body of " + std::to_string(bytes);
      k.start = at(3, end - 3);
      k.declared = bytes;
      k.burst = bytes;
      clients.push_back({Honest::quick, k});
    }
  }
  {
    Client k;
    k.shape = "pacer";
    k.start = at(0.5, 10);
    k.declared = server.body_limit / 4;
    k.rate = static_cast<double>(*k.declared) / (0.8 * seconds(server.body_time));
    clients.push_back({Honest::pacer, k});
  }
  {
    Client k;
    k.shape = "reader";
    k.start = at(0, 3);
    k.answer = server.large_answer + (1u << 20);
    k.take_first = 0;
    k.read_rate = 10'000;
    clients.push_back({Honest::reader, k});
  }
  const double longest = std::min(10.0, seconds(server.limits.head) - 1.5);
  for (const std::size_t head : {std::size_t{27}, std::size_t{27}, std::size_t{1024}}) {
    Client k;
    k.shape = "paused head of " + std::to_string(head);
    k.start = at(3, end - longest - 3);
    k.head = head;
    k.head_first = 13;
    k.pause = at(1, longest);
    clients.push_back({Honest::paused, k});
  }
  for (auto& p : clients) p.client.honest = true;
  return clients;
}

// Runs one mix with one seed; what the honest clients did not get.
Outcome run_mix(const Server& server, const std::vector<Crowd>& crowds, Duration length, unsigned seed) {
  std::mt19937 random(seed);
  Sim sim(server);
  for (const Crowd& crowd : crowds) {
    const Client shape = attacker(crowd.shape, server);
    if (crowd.renewed) sim.keep_open(shape, crowd.at_start);
    for (int i = 0; i < (crowd.renewed ? 0 : crowd.at_start); ++i) {
      Client k = shape;
      k.start = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(
          std::uniform_real_distribution<double>(0, 1)(random)));
      if (crowd.shape == Shape::refusals) k.take_first = i % 2 ? 0 : kAll, k.read_rate = i % 2 ? 0 : kNever;
      sim.add(k);
    }
    if (crowd.per_second > 0) {
      const auto every = std::chrono::duration_cast<Duration>(1s) / crowd.per_second;
      int i = 0;
      for (Duration t = every; t < length; t += every, ++i) {
        Client k = shape;
        k.start = t;
        if (crowd.shape == Shape::refusals) k.take_first = i % 2 ? 0 : kAll, k.read_rate = i % 2 ? 0 : kNever;
        sim.add(k);
      }
    }
  }
  auto honest = honest_clients(server, length, random);
  for (const auto& p : honest) sim.add(p.client);
  Outcome outcome;
  sim.run(length, outcome);

  const auto& limits = server.limits;
  const std::size_t large_room = limits.body_budget - limits.body_budget / 8;
  std::vector<const Conn*> pacing;
  // Bodies that keep pace: those that bring their bytes at a pace, and those
  // that bring them whole at once.
  for (const auto& c : sim.conns())
    if (c->client.declared && c->head_at && *c->client.declared > limits.small_body &&
        ((c->client.rate > 0 && c->client.burst == 0) || c->client.burst == *c->client.declared))
      pacing.push_back(c.get());
  for (const auto& c : sim.conns()) {
    if (!c->client.honest) continue;
    const std::string who = c->client.shape + " at " + std::to_string(seconds(c->client.start)) + " s";
    if (c->client.declared && c->client.burst == *c->client.declared) {
      if (!c->whole_at || !c->head_at || *c->whole_at - *c->head_at > limits.lane_window + 2 * kTick)
        outcome.fail(who + ": not whole within a window" +
                     (c->whole_at && c->head_at ? " (" + std::to_string(seconds(*c->whole_at - *c->head_at)) + " s)"
                                                : std::string(c->failed_body ? " (refused)" : "")));
    } else if (c->client.declared) {
      // Kept pace: whole by its deadline, unless the bodies keeping pace
      // that came before it fill the room for large bodies.
      std::size_t ahead = *c->client.declared;
      for (const Conn* p : pacing)
        if (p != c.get() && c->head_at && *p->head_at < *c->head_at && (!p->whole_at || *p->whole_at > *c->head_at))
          ahead += *p->client.declared;
      if (ahead <= large_room && (!c->whole_at || *c->whole_at - *c->head_at > server.body_time))
        outcome.fail(who + ": not whole by its deadline");
    } else if (c->client.read_rate == 10'000) {
      const bool excused = c->refused_beside && *c->refused_beside + c->client.answer > limits.answer_budget;
      if (c->closed_by_room && c->taken < c->answer_total && !excused)
        outcome.fail(who + ": cut off after " + std::to_string(c->taken) + " bytes, at " +
                     std::to_string(seconds(*c->closed_at - sim.began())) + " s");
    } else if (c->client.pause > Duration::zero()) {
      if (c->answer_total == 0 || c->taken < c->answer_total)
        outcome.fail(who + " (pause " + std::to_string(seconds(c->client.pause)) + " s): not answered");
    }
  }
  return outcome;
}

struct Mix {
  const char* name;
  std::vector<Crowd> crowds;
};

std::vector<Mix> mixes() {
  return {
      {"pacers at their deadline's pace", {{Shape::pacers, 20, 0}}},
      {"new non-readers every second", {{Shape::non_readers, 0, 1}}},
      {"heads that bring a byte per window", {{Shape::dripping_heads, 1000, 20, true}}},
      {"crawlers and declared heads", {{Shape::crawlers, 70, 0}, {Shape::declared_only, 20, 2}}},
      {"full-speed large bodies", {{Shape::full_speed, 40, 1}}},
      {"grabbers", {{Shape::grabbers, 20, 1}}},
      {"small holders", {{Shape::small_holders, 1900, 0}, {Shape::full_speed, 8, 0}}},
      {"answer takers", {{Shape::takers, 40, 0}}},
      {"refusal floods", {{Shape::refusals, 0, 200}}},
      {"pacers, non-readers and dripping heads",
       {{Shape::pacers, 20, 0}, {Shape::non_readers, 0, 1}, {Shape::dripping_heads, 600, 10, true}}},
  };
}

// A mix of every shape, each crowd of a random size (none at times).
std::vector<Crowd> random_mix(std::mt19937& random) {
  auto pick = [&](int most) { return std::uniform_int_distribution<int>(0, most)(random); };
  auto some = [&](int most) { return pick(2) == 0 ? 0 : pick(most); };
  return {
      {Shape::crawlers, some(70), 0},       {Shape::pacers, some(20), 0},
      {Shape::full_speed, some(20), some(1)}, {Shape::grabbers, some(20), some(1)},
      {Shape::declared_only, some(20), some(2)}, {Shape::small_holders, some(1000), 0},
      {Shape::dripping_heads, some(800), some(15), true}, {Shape::non_readers, 0, some(1)},
      {Shape::takers, some(40), 0},         {Shape::refusals, 0, some(100)},
  };
}

struct ServerRun {
  Server server;
  Duration length;
};

class RoomPolicy : public ::testing::TestWithParam<ServerRun> {};

std::string notes_of(const Outcome& outcome) {
  std::string notes;
  for (const auto& note : outcome.notes) notes += "\n  " + note;
  return notes;
}

ServerRun hook_run() { return {hook_server(), 75s}; }
ServerRun team_run() { return {team_server(), 45s}; }

// The shapes that each broke a rule before, alone and together: one test for
// each server and mix, so that they run side by side.
class RoomPolicyShapes : public ::testing::TestWithParam<std::tuple<bool, std::size_t>> {};

TEST_P(RoomPolicyShapes, EachShapeMetAloneLeavesTheHonestTheirPromises) {
  const auto& [team, index] = GetParam();
  const auto [server, length] = team ? team_run() : hook_run();
  const Mix mix = mixes().at(index);
  for (unsigned seed : {1u, 2u}) {
    Outcome outcome = run_mix(server, mix.crowds, length, seed);
    EXPECT_EQ(outcome.failures, 0) << mix.name << ", seed " << seed << notes_of(outcome);
  }
}

TEST_P(RoomPolicy, RandomMixesOfEveryShapeLeaveTheHonestTheirPromises) {
  const auto& [server, length] = GetParam();
  for (unsigned seed = 100; seed < 108; ++seed) {
    std::mt19937 random(seed);
    Outcome outcome = run_mix(server, random_mix(random), length, seed);
    EXPECT_EQ(outcome.failures, 0) << "seed " << seed << notes_of(outcome);
  }
}

// Freed memory goes back to the system once the room has been quiet a while,
// not between an agent's large events that come half a second apart, each of
// which would then pay its page faults again.
TEST(RoomPolicyMemory, GoesBackAfterAQuietNotBetweenEventsHalfASecondApart) {
  for (const std::size_t bytes : {std::size_t{1} << 20, std::size_t{16} << 20}) {
    Sim sim(hook_server());
    for (int i = 0; i < 10; ++i) {
      Client k;
      k.shape = "event";
      k.start = 1s + i * 500ms;
      k.declared = bytes;
      k.burst = bytes;
      sim.add(k);
    }
    Outcome outcome;
    sim.run(10s, outcome);
    EXPECT_EQ(outcome.failures, 0) << notes_of(outcome);
    ASSERT_FALSE(sim.trims().empty()) << bytes;
    EXPECT_GT(sim.trims().front(), 5500ms) << bytes;
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, RoomPolicy, ::testing::Values(hook_run(), team_run()),
                         [](const auto& info) { return info.index == 0 ? std::string("Hook") : std::string("Team"); });

// Named by server and mix: "Hook_PacersAtTheirDeadlinesPace".
std::string shape_name(const ::testing::TestParamInfo<RoomPolicyShapes::ParamType>& info) {
  std::string name = std::get<0>(info.param) ? "Team_" : "Hook_";
  bool upper = true;
  for (const char ch : std::string(mixes().at(std::get<1>(info.param)).name)) {
    if (std::isalnum(static_cast<unsigned char>(ch))) {
      name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
      upper = false;
    } else if (ch == ' ' || ch == ',' || ch == '-') {
      upper = true;
    }
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Servers, RoomPolicyShapes,
                         ::testing::Combine(::testing::Bool(), ::testing::Range(std::size_t{0}, mixes().size())),
                         shape_name);

}  // namespace
}  // namespace wendro::room_policy
