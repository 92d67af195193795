#include "wendro/core/http_intake.hpp"

#include <fcntl.h>
#include <linux/sockios.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <deque>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "wendro/core/request_slots.hpp"

namespace wendro::http_intake {

namespace http = boost::beast::http;

namespace {

// How often the room looks for waits that have run out.
constexpr auto kSweep = std::chrono::milliseconds(50);
constexpr std::size_t kReadChunk = 16 * 1024;
// Reads one connection gets in a row before the others have their turn.
constexpr int kReadsPerTurn = 16;
// The interim answer to a client that waits for leave to send its body.
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// How often the bytes the peers have not taken are looked at, while the
// answers' budget is more than half full.
constexpr auto kSample = std::chrono::milliseconds(250);
// How many of the largest heads, and answers, are looked through for the
// one to close.
constexpr std::size_t kLookedAt = 1024;
// A body's text grows to at most this many times the bytes that have come.
constexpr std::size_t kGrowth = 4;
// The body read beyond the budget brings this many times the minimum rate.
constexpr std::size_t kLaneFactor = 4;
// Once a connection that held this much of bodies or answers gives it
// back, and the room has been quiet for `kQuiet`, freed memory goes back to
// the system.
constexpr std::size_t kTrimAfter = 1024 * 1024;
constexpr auto kQuiet = std::chrono::milliseconds(250);
// The allocator's arenas for all threads together (see `serve`).
constexpr int kArenas = 4;
// An answer's bytes that have gone out are given back once this many have.
constexpr std::size_t kCompactAt = 1024 * 1024;

error_code errno_code(int error_number) { return error_code(error_number, boost::system::system_category()); }

const error_code kNoRoom = errno_code(ENOBUFS);

// The refusals of a request for its Transfer-Encoding; the value is the
// status.
class CodingCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "transfer coding"; }
  std::string message(int value) const override {
    return value == 501 ? "the request names a transfer coding that is not decoded here"
                        : "the request's transfer codings do not tell where its body ends";
  }
};

const CodingCategory& coding_category() {
  static const CodingCategory category;
  return category;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The status that refuses a request for its Transfer-Encoding, or 0 when the
// parser frames its body as the peer meant: no coding, or chunked alone.
// Every Transfer-Encoding field counts, in order, as one list.
template <typename Header>
unsigned coding_status(const Header& header) {
  auto [first, last] = header.equal_range(http::field::transfer_encoding);
  if (first == last) return 0;
  std::vector<std::string_view> codings;
  for (auto field = first; field != last; ++field) {
    std::string_view list(field->value().data(), field->value().size());
    for (;;) {
      const auto comma = list.find(',');
      if (auto coding = trimmed(list.substr(0, comma)); !coding.empty()) codings.push_back(coding);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  const auto chunked = std::count_if(codings.begin(), codings.end(),
                                     [](std::string_view coding) { return boost::beast::iequals(coding, "chunked"); });
  if (codings.empty() || !boost::beast::iequals(codings.back(), "chunked") || chunked > 1) return 400;
  return codings.size() > 1 ? 501 : 0;
}

// The bytes that have come on the socket and wait to be read (0 when the
// system does not say).
std::size_t socket_waiting(int fd) {
  int waiting = 0;
  if (::ioctl(fd, FIONREAD, &waiting) != 0 || waiting < 0) return 0;
  return static_cast<std::size_t>(waiting);
}

// The bytes written to the socket that its peer has not taken yet (0 when
// the system does not say).
std::size_t socket_unsent(int fd) {
  int unsent = 0;
  if (::ioctl(fd, SIOCOUTQ, &unsent) != 0 || unsent < 0) return 0;
  return static_cast<std::size_t>(unsent);
}

int millis_until(Clock::time_point when) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

bool expects_continue(const Parser& request) {
  const auto& header = request.get();
  if (header.version() < 11) return false;
  auto expect = header.find(http::field::expect);
  return expect != header.end() && boost::beast::iequals(expect->value(), "100-continue");
}

}  // namespace

Connection::~Connection() { ::close(fd_); }

Read read_socket(int fd, char* data, std::size_t size, std::size_t& got, error_code& ec) {
  for (;;) {
    ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
    if (n > 0) {
      got = static_cast<std::size_t>(n);
      return Read::data;
    }
    if (n == 0) return Read::end;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Read::wait_read;
    ec = errno_code(errno);
    return Read::failed;
  }
}

Read write_socket(int fd, const char* data, std::size_t size, std::size_t& sent, error_code& ec) {
  for (;;) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent = static_cast<std::size_t>(n);
      return Read::data;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Read::wait_write;
    ec = errno_code(errno);
    return Read::failed;
  }
}

unsigned refused_coding(const error_code& ec) {
  return ec.category() == coding_category() ? static_cast<unsigned>(ec.value()) : 0;
}

bool malformed(const error_code& ec) {
  if (ec.category() != make_error_code(http::error::bad_method).category()) return false;
  switch (static_cast<http::error>(ec.value())) {
    case http::error::end_of_stream:
    case http::error::partial_message:
    case http::error::need_more:
    case http::error::need_buffer:
    case http::error::buffer_overflow:
    case http::error::header_limit:
    case http::error::body_limit:
    case http::error::bad_alloc:
    case http::error::stale_parser:
    case http::error::short_read:
      return false;
    default:
      return true;
  }
}

Read Connection::read_now(char* data, std::size_t size, std::size_t& got, error_code& ec) {
  return read_socket(fd_, data, size, got, ec);
}

Read Connection::write_now(const char* data, std::size_t size, std::size_t& sent, error_code& ec) {
  return write_socket(fd_, data, size, sent, ec);
}

void Connection::end_output() { ::shutdown(fd_, SHUT_WR); }

void Connection::write_failed(const error_code&) {}

Intake Connection::head_in(const Parser&) { return Intake{}; }

bool Connection::body_failed() { return false; }

void Connection::restart_wait() {
  waiting_since_ = Clock::now();
  first_byte_.reset();
}

void Connection::linger(std::chrono::milliseconds time, std::size_t most) { linger_.emplace(time, most); }

// The waiting room and the request slots. The loop thread alone touches the
// waiting connections and the budgets; request threads hand theirs back
// through `finished`.
class Room : public std::enable_shared_from_this<Room> {
 public:
  explicit Room(const Settings& settings)
      : settings_(settings),
        small_room_(settings.body_budget == 0        ? 0
                    : settings.small_body_room != 0 ? std::min(settings.small_body_room, settings.body_budget)
                                                    : settings.body_budget / 8),
        epoll_(::epoll_create1(EPOLL_CLOEXEC)),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        slots_(settings.slots, settings.admitted != 0 ? settings.admitted : settings.slots, [this] { wake(); }) {}
  ~Room() {
    if (epoll_ >= 0) ::close(epoll_);
    if (wake_ >= 0) ::close(wake_);
  }
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  Status run(int listen_fd, int stop_fd, const std::function<std::unique_ptr<Connection>(int)>& accepted,
             const std::function<Status(int)>& accept_failed) {
    if (epoll_ < 0 || wake_ < 0) return fail(Error(errno_text(errno)).context("Failed to accept a connection"));
    ::fcntl(listen_fd, F_SETFL, ::fcntl(listen_fd, F_GETFL) | O_NONBLOCK);
    for (int fd : {listen_fd, stop_fd, wake_}) watch(fd, EPOLLIN, EPOLL_CTL_ADD);
    // After a failed accept the listener rests until this time.
    bool resting = false;
    Clock::time_point resting_until{};
    for (;;) {
      int timeout = waiting_.empty() && !trim_due_ ? -1 : static_cast<int>(kSweep.count());
      if (resting) timeout = timeout < 0 ? millis_until(resting_until) : std::min(timeout, millis_until(resting_until));
      if (!again_.empty()) timeout = 0;
      epoll_event events[64];
      int n = ::epoll_wait(epoll_, events, 64, timeout);
      if (n < 0 && errno != EINTR) return stop(fail(Error(errno_text(errno)).context("Failed to accept a connection")));
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == stop_fd) return stop({});
        if (fd == wake_) {
          take_returned();
        } else if (fd == listen_fd) {
          for (int taken = 0; taken < 64 && !resting; ++taken) {
            int socket = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (socket >= 0) {
              if (auto connection = accepted(socket))
                start_wait(std::move(connection));
              else
                ::close(socket);
              continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            if (errno == EINTR) continue;
            if (auto go_on = accept_failed(errno); !go_on) return stop(go_on);
            watch(listen_fd, 0, EPOLL_CTL_MOD);
            resting = true;
            resting_until = Clock::now() + settings_.accept_pause;
          }
        } else {
          // A connection closed to make room earlier in this turn has
          // left, and its descriptor may already belong to a new one,
          // which then just finds nothing to read.
          auto it = waiting_.find(fd);
          if (it != waiting_.end()) pump(it);
        }
      }
      // Connections that had more to read when their turn ended, or that
      // room was found for.
      std::vector<int> again;
      again.swap(again_);
      for (int fd : again)
        if (auto it = waiting_.find(fd); it != waiting_.end()) pump(it);
      if (resting && Clock::now() >= resting_until) {
        resting = false;
        watch(listen_fd, EPOLLIN, EPOLL_CTL_MOD);
      }
      sweep();
      if (room_freed_) resume();
      dispatch();
    }
  }

 private:
  using Phase = Connection::Phase;
  using Pool = Connection::Pool;
  using After = Connection::After;
  using Mark = Connection::Mark;
  struct Waiting {
    std::unique_ptr<Connection> connection;
    bool watched = false;
  };
  using Entry = std::unordered_map<int, Waiting>::iterator;
  // Holders of a pool by their bytes, smallest first.
  using Ranks = std::set<std::pair<std::size_t, int>>;
  // How a head that is in goes on.
  enum class Taken { left, body, answered };

  static double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

  void watch(int fd, std::uint32_t events, int op) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    ::epoll_ctl(epoll_, op, fd, &event);
  }

  // Resets a connection for the wait for its next request.
  void begin_wait(Connection& c) {
    c.phase_ = Phase::head;
    c.waiting_since_ = Clock::now();
    c.first_byte_.reset();
    c.scanned_ = 0;
    c.request_.reset();
    c.request_error_ = {};
    c.linger_.reset();
    if (!c.pending.empty()) c.first_byte_ = c.waiting_since_;
    c.window_since_ = c.waiting_since_;
    c.window_bytes_ = c.pending.size();
    c.last_window_bytes_ = 0;
    hold(c, Pool::heads, c.pending.size());
    rank(c);
  }

  // A refused connection drains what its peer still sends, then closes.
  void begin_drain(Connection& c) {
    c.phase_ = Phase::drain;
    c.due_ = Clock::now() + c.linger_->first;
    c.drain_left_ = c.linger_->second;
    c.linger_.reset();
    c.pending.clear();
    c.request_.reset();
    hold(c, Pool::none, 0);
  }

  void start_wait(std::unique_ptr<Connection> connection) {
    begin_wait(*connection);
    enter(std::move(connection));
  }

  void enter(std::unique_ptr<Connection> connection) {
    const int fd = connection->fd();
    pump(waiting_.insert_or_assign(fd, Waiting{std::move(connection)}).first);
  }

  // The budgets. Each connection's bytes count against one pool at a time.
  // Heads, small bodies still coming and answers keep their holders ranked
  // by their bytes, so that the largest can be found to make room.
  std::size_t& total(Pool pool) {
    switch (pool) {
      case Pool::heads: return heads_;
      case Pool::small_bodies: return small_bodies_;
      case Pool::large_bodies: return large_bodies_;
      case Pool::answers: return answers_;
      case Pool::none: break;
    }
    return none_;
  }

  Ranks* ranks(Pool pool) {
    switch (pool) {
      case Pool::heads: return &head_ranks_;
      case Pool::small_bodies: return &small_body_ranks_;
      case Pool::answers: return &answer_ranks_;
      default: return nullptr;
    }
  }

  static bool body_pool(Pool pool) { return pool == Pool::small_bodies || pool == Pool::large_bodies; }

  // Lists a connection in the room among the holders of its pool that may
  // give way (none for large bodies, which wait instead).
  void rank(Connection& c) {
    if (c.ranked_) return;
    if (auto* holders = ranks(c.pool_)) {
      holders->emplace(c.held_, c.fd());
      c.ranked_ = true;
    }
  }

  void unrank(Connection& c) {
    if (!c.ranked_) return;
    ranks(c.pool_)->erase({c.held_, c.fd()});
    c.ranked_ = false;
  }

  void hold(Connection& c, Pool pool, std::size_t bytes) {
    const bool ranked = c.ranked_;
    unrank(c);
    if (body_pool(c.pool_) && (pool != c.pool_ || bytes < c.held_)) room_freed_ = true;
    // The body read beyond the budget has given its bytes back: the next
    // one may be.
    if (lane_ == c.fd() && !body_pool(pool)) lane_ = -1;
    // A large buffer given back: once the room is quiet, what it held goes
    // back to the system.
    if (body_pool(c.pool_) || c.pool_ == Pool::answers) {
      const std::size_t kept = pool == c.pool_ ? std::min(bytes, c.held_) : 0;
      freed_since_trim_ += c.held_ - kept;
      if (pool != c.pool_ && c.held_ >= kTrimAfter) note_freed();
    }
    total(c.pool_) -= c.held_;
    c.pool_ = pool;
    c.held_ = bytes;
    total(pool) += bytes;
    if (ranked) rank(c);
  }

  void note_freed() {
    trim_due_ = true;
    freed_at_ = Clock::now();
  }

  static bool head_is_in(Connection& c) {
    auto at = c.pending.find("\r\n\r\n", c.scanned_ > 3 ? c.scanned_ - 3 : 0);
    c.scanned_ = c.pending.size();
    return at != std::string::npos;
  }

  // Feeds the parser from `pending` until it wants more bytes, is done or
  // fails; takes what it parsed out of `pending`.
  static error_code feed(Connection& c, bool until_head) {
    Parser& parser = *c.request_;
    while (!c.pending.empty() && !parser.is_done() && !(until_head && parser.is_header_done())) {
      error_code ec;
      std::size_t used = parser.put(boost::asio::const_buffer(c.pending.data(), c.pending.size()), ec);
      c.pending.erase(0, used);
      if (ec == http::error::need_more) break;
      if (ec) return ec;
      if (used == 0) break;
    }
    return {};
  }

  // The head is in, or its limit reached: it is parsed, and the request
  // goes on to a slot, is answered here, or has its body waited for here.
  Taken take_head(Entry it) {
    Connection& c = *it->second.connection;
    Parser& parser = c.request_.emplace();
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(settings_.head_limit, UINT32_MAX)));
    if (settings_.declared_body_limit)
      parser.body_limit(*settings_.declared_body_limit);
    else
      parser.body_limit(boost::none);
    const std::size_t came = c.pending.size();
    c.request_error_ = feed(c, true);
    // The parser had all of the head, when its end was seen: a head it
    // cannot finish is not one. (Its own limit counts only what one call
    // gives it.)
    if (!c.request_error_ && !parser.is_header_done())
      c.request_error_ =
          came >= settings_.head_limit ? error_code(http::error::header_limit) : error_code(http::error::partial_message);
    // A body whose end the parser would not find where the peer put it is
    // never read: what follows the head is not a request of its own.
    if (!c.request_error_)
      if (unsigned status = coding_status(parser.get()))
        c.request_error_ = error_code(static_cast<int>(status), coding_category());
    Intake intake;
    try {
      intake = c.head_in(parser);
    } catch (...) {
      // `serve` meets the same fault and answers it on its own thread.
      intake = Intake{};
    }
    if (intake.next == Intake::Next::answered) {
      const bool keep = intake.keep && !c.request_error_ && parser.is_header_done() && !has_body(parser);
      return answer_here(it, keep) ? Taken::answered : Taken::left;
    }
    if (intake.next == Intake::Next::serve || c.request_error_ || parser.is_done()) {
      move_on(it);
      return Taken::left;
    }
    const BodyRule& rule = intake.body;
    auto length = parser.content_length();
    if (length && *length > rule.limit) {
      c.request_error_ = http::error::body_limit;
      move_on(it);
      return Taken::left;
    }
    // From now on the request holds its head and what has come of its
    // body, until it has been served.
    const auto now = Clock::now();
    c.head_bytes_ = came - c.pending.size();
    c.declared_ = length ? std::optional<std::size_t>(static_cast<std::size_t>(*length)) : std::nullopt;
    c.body_most_ = c.declared_ ? *c.declared_ : rule.limit;
    c.small_ = c.body_most_ <= settings_.small_body || !length;
    c.stalled_ = false;
    c.window_since_ = now;
    c.window_bytes_ = c.pending.size();
    c.last_window_bytes_ = 0;
    parser.body_limit(rule.limit);
    parser.eager(true);
    c.phase_ = Phase::body;
    c.due_ = now + rule.time;
    hold(c, body_pool_of(c), body_cost(c));
    rank(c);
    return Taken::body;
  }

  // The answer `head_in` queued goes out from here, with no slot taken.
  // False when the answers' budget has no room for it: it is closed.
  bool answer_here(Entry it, bool keep) {
    Connection& c = *it->second.connection;
    if (c.stalled_) {
      c.stalled_ = false;
      stalled_.erase(std::find(stalled_.begin(), stalled_.end(), c.fd()));
    }
    c.after_ = keep ? After::wait : c.linger_ ? After::drain : After::close;
    if (!keep) c.pending.clear();
    c.answer_written_ = 0;
    unrank(c);
    begin_answer(c);
    if (!answer_room(c)) {
      c.write_failed(kNoRoom);
      end(it, std::nullopt);
      return false;
    }
    rank(c);
    return true;
  }

  Pool body_pool_of(const Connection& c) const { return c.small_ ? Pool::small_bodies : Pool::large_bodies; }

  // The most the text of `c`'s body grows to while it takes `need` bytes.
  std::size_t body_most(const Connection& c, std::size_t need) const {
    if (c.small_ && need <= settings_.small_body) return std::min(c.body_most_, settings_.small_body);
    return c.body_most_;
  }

  // The capacity the body's text takes to hold `need` bytes: `kGrowth` times
  // what has come once that is more than it holds, so that copies stay few
  // and a body never holds much more than it brought, and never past what
  // the body may hold.
  std::size_t grown_capacity(const Connection& c, std::size_t capacity, std::size_t need) const {
    if (need <= capacity) return capacity;
    return std::max(capacity, std::min(std::max(kGrowth * need, kReadChunk), body_most(c, need)));
  }

  // What the room holds for a request whose body it reads: its head, the
  // text its body has grown to and the bytes not parsed yet.
  static std::size_t body_cost(const Connection& c) {
    return c.head_bytes_ + c.request_->get().body().capacity() + c.pending.size();
  }

  // The bytes of `c`'s body that have come.
  static std::size_t body_have(const Connection& c) { return c.request_->get().body().size() + c.pending.size(); }

  // What is left of a body of known length; none for chunks.
  static std::optional<std::size_t> body_rest(const Connection& c) {
    if (!c.declared_) return std::nullopt;
    const std::size_t have = body_have(c);
    return *c.declared_ > have ? *c.declared_ - have : 0;
  }

  // The bytes the next read of `c`'s body asks for: what is left of a body
  // of known length, else a chunk.
  std::size_t body_read_size(const Connection& c) const {
    if (auto rest = body_rest(c)) return std::clamp<std::size_t>(*rest, 1, kReadChunk);
    return kReadChunk;
  }

  // How much more `c` holds once `size` more bytes have come.
  std::size_t body_growth(const Connection& c, std::size_t size) const {
    const std::string& body = c.request_->get().body();
    const std::size_t need = body_have(c) + size;
    const std::size_t grown = grown_capacity(c, body.capacity(), need);
    return grown - body.capacity() + size;
  }

  // Whether `c` holds a small body once `size` more bytes have come.
  bool stays_small(const Connection& c, std::size_t size) const {
    return c.small_ && body_have(c) + size <= settings_.small_body;
  }

  // Whether `size` more bytes of `c`'s body fit in the budget: a small body
  // in the room kept for small ones or in what is free of the whole budget,
  // a large one in what the small bodies (or the room kept for them) leave
  // of it. The one body read beyond the budget fits always.
  bool body_fits(const Connection& c, std::size_t size) const {
    if (settings_.body_budget == 0 || lane_ == c.fd()) return true;
    const std::size_t after = c.held_ + body_growth(c, size);
    const std::size_t small = small_bodies_ - (c.pool_ == Pool::small_bodies ? c.held_ : 0);
    const std::size_t large = large_bodies_ - (c.pool_ == Pool::large_bodies ? c.held_ : 0);
    if (stays_small(c, size)) return small + after <= small_room_ || small + large + after <= settings_.body_budget;
    return large + after + std::max(small, small_room_) <= settings_.body_budget;
  }

  // Whether `c`, whose body brought `bytes` over `elapsed`, brings them too
  // slowly: below `factor` times the minimum rate, or below what would make
  // it whole before its deadline.
  bool too_slow(const Connection& c, std::size_t bytes, Clock::duration elapsed, std::size_t factor,
                Clock::time_point now) const {
    double needed = static_cast<double>(factor * settings_.min_body_rate);
    if (auto rest = body_rest(c); rest && *rest > 0)
      needed = std::max(needed, static_cast<double>(*rest) / std::max(seconds(c.due_ - now), 0.001));
    return static_cast<double>(bytes) < needed * seconds(elapsed);
  }

  // The bytes of `c`'s request that wait to be parsed or read.
  static std::size_t bytes_waiting(const Connection& c) { return c.pending.size() + socket_waiting(c.fd()); }

  // How near a body waiting for room is to being whole: whether its whole
  // rest waits on its socket, and what is still to come beyond the bytes
  // that wait (of the limit, for chunks).
  struct Nearness {
    bool whole = false;
    std::size_t to_come = 0;
    std::size_t held = 0;
    bool operator<(const Nearness& other) const {
      if (whole != other.whole) return whole;
      if (to_come != other.to_come) return to_come < other.to_come;
      return held < other.held;
    }
  };
  static Nearness nearness(const Connection& body) {
    const std::size_t waiting = bytes_waiting(body);
    const std::size_t have = body_have(body);
    const std::size_t rest = body_rest(body).value_or(body.body_most_ > have ? body.body_most_ - have : 0);
    return Nearness{body.declared_ && waiting >= rest, rest > waiting ? rest - waiting : 0, body.held_};
  }

  // The body that the place beyond the budget goes to, of `c` and those
  // waiting for room: the nearest to being whole.
  Connection& lane_choice(Connection& c) {
    Connection* best = &c;
    Nearness best_rank = nearness(c);
    for (int fd : stalled_) {
      Connection& other = *waiting_.find(fd)->second.connection;
      if (&other == &c) continue;
      if (Nearness n = nearness(other); n < best_rank) {
        best = &other;
        best_rank = n;
      }
    }
    return *best;
  }

  // The place beyond the budget goes to `c`; its window there begins.
  void give_lane(Connection& c) {
    lane_ = c.fd();
    c.lane_window_ = Mark{Clock::now(), body_have(c)};
  }

  // Whether the room reads `size` more bytes of `c`'s body now. A small
  // body that finds the small bodies' room full makes room: the largest of
  // the small bodies still coming give way, unless its own is the largest.
  // A body that does not fit waits for room, its socket no longer read,
  // unless no body is read beyond the budget yet and it is the one that
  // place goes to.
  bool may_read_body(Entry it, std::size_t size) {
    Connection& c = *it->second.connection;
    if (body_fits(c, size)) return true;
    if (stays_small(c, size)) {
      const std::size_t after = c.held_ + body_growth(c, size);
      while (!body_fits(c, size)) {
        auto largest = small_body_ranks_.rbegin();
        if (largest != small_body_ranks_.rend() && largest->second == c.fd()) ++largest;
        if (largest == small_body_ranks_.rend() || largest->first < after) break;
        broken_body(waiting_.find(largest->second), boost::beast::error::timeout);
      }
      if (body_fits(c, size)) return true;
    }
    if (lane_ < 0) {
      Connection& chosen = lane_choice(c);
      give_lane(chosen);
      if (&chosen == &c) return true;
      unstall(chosen);
    }
    c.stalled_ = true;
    stalled_.push_back(c.fd());
    if (it->second.watched) {
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->first, nullptr);
      it->second.watched = false;
    }
    return false;
  }

  void unstall(Connection& c) {
    c.stalled_ = false;
    stalled_.erase(std::find(stalled_.begin(), stalled_.end(), c.fd()));
    // Its measure of progress starts anew.
    c.window_since_ = Clock::now();
    c.window_bytes_ = 0;
    again_.push_back(c.fd());
  }

  // Room has come free: the bodies waiting for it that fit now are read
  // again, the nearest to being whole first, and when none is read beyond
  // the budget, the one that place goes to.
  void resume() {
    room_freed_ = false;
    std::vector<std::pair<Nearness, Connection*>> waiting;
    for (int fd : stalled_) {
      Connection& c = *waiting_.find(fd)->second.connection;
      waiting.emplace_back(nearness(c), &c);
    }
    std::sort(waiting.begin(), waiting.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [near, c] : waiting)
      if (body_fits(*c, body_read_size(*c))) unstall(*c);
    if (lane_ < 0 && !stalled_.empty()) {
      Connection& chosen = lane_choice(*waiting_.find(stalled_.front())->second.connection);
      give_lane(chosen);
      unstall(chosen);
    }
  }

  // Whether bodies wait for room, or the budget is nearly full: then the
  // bodies that bring too little give way.
  bool bodies_pressed() const {
    if (settings_.body_budget == 0) return false;
    return !stalled_.empty() || small_bodies_ + large_bodies_ + kReadChunk > settings_.body_budget ||
           large_bodies_ + std::max(small_bodies_, small_room_) + kReadChunk > settings_.body_budget;
  }

  // Parses the body bytes that came. False once the body is done or failed.
  bool take_body(Connection& c) {
    std::string& body = c.request_->get().body();
    const std::size_t have = body_have(c);
    const std::size_t capacity = grown_capacity(c, body.capacity(), have);
    if (capacity > body.capacity()) {
      // To that capacity exactly (`reserve` would take twice the old one
      // whenever that is more, past what the body may hold).
      std::string grown;
      grown.reserve(capacity);
      grown.append(body);
      body.swap(grown);
    }
    c.request_error_ = feed(c, false);
    if (c.small_ && body.size() + c.pending.size() > settings_.small_body) c.small_ = false;
    hold(c, body_pool_of(c), body_cost(c));
    if (c.request_error_) return false;
    if (c.request_->is_done()) return false;
    // Only a chunk's framing stays unparsed; that much of it is not one.
    if (c.pending.size() >= settings_.head_limit) {
      c.request_error_ = http::error::bad_chunk;
      return false;
    }
    return true;
  }

  // The bytes of `c`'s answer that the peer has not taken, as the room
  // holds them.
  static std::size_t answer_bytes(const Connection& c) {
    return c.outgoing_.size() - c.out_at_ + c.pending.size();
  }

  // Writes what the peer takes of the bytes queued: `data` once all went,
  // else what stopped the writing; `wrote` says how many went. The bytes
  // that went are given back as they go.
  static Read flush(Connection& c, error_code& ec, std::size_t& wrote) {
    wrote = 0;
    Read result = Read::data;
    while (c.out_at_ < c.outgoing_.size()) {
      std::size_t sent = 0;
      result = c.write_now(c.outgoing_.data() + c.out_at_, c.outgoing_.size() - c.out_at_, sent, ec);
      if (result != Read::data) break;
      c.out_at_ += sent;
      wrote += sent;
    }
    if (c.out_at_ == c.outgoing_.size()) {
      std::string().swap(c.outgoing_);
      c.out_at_ = 0;
    } else if (c.out_at_ >= kCompactAt && c.out_at_ * 2 >= c.outgoing_.size()) {
      c.outgoing_.erase(0, c.out_at_);
      c.outgoing_.shrink_to_fit();
      c.out_at_ = 0;
    }
    return result;
  }

  // The bytes of an answer its peer has taken since it came into the room,
  // as far as the socket tells.
  static std::size_t answer_taken(const Connection& c) {
    return c.answer_written_ > c.unsent_ ? c.answer_written_ - c.unsent_ : 0;
  }

  // The answer's measure of its peer's rate moves on: the newer mark
  // becomes the older once it is half the grace old.
  void roll_taken(Connection& c, Clock::time_point now) {
    if (now - c.taken_newer_.at < settings_.answer_grace / 2) return;
    c.taken_older_ = c.taken_newer_;
    c.taken_newer_ = Mark{now, answer_taken(c)};
  }

  // What the peer of an answer took: bytes went, or the socket's unsent
  // bytes shrank since it was last looked at.
  void note_written(Connection& c, std::size_t wrote, Clock::time_point now) {
    c.written_since_mark_ += wrote;
    c.answer_written_ += wrote;
    c.progress_at_ = now;
    c.unsent_ = socket_unsent(c.fd());
    c.sampled_at_ = now;
    roll_taken(c, now);
  }

  void look_at_answer(Connection& c, Clock::time_point now) {
    if (now - c.sampled_at_ < kSample) return;
    const std::size_t unsent = socket_unsent(c.fd());
    if (unsent < c.unsent_) c.progress_at_ = now;
    c.unsent_ = unsent;
    c.sampled_at_ = now;
    roll_taken(c, now);
  }

  // A write period of an answer begins.
  void mark_answer(Connection& c, Clock::time_point now) {
    c.unsent_ = socket_unsent(c.fd());
    c.sampled_at_ = now;
    c.mark_at_ = now;
    c.mark_unsent_ = c.unsent_;
    c.mark_left_ = c.outgoing_.size() - c.out_at_ + c.unsent_;
    c.written_since_mark_ = 0;
    c.due_ = now + settings_.write;
  }

  // The connection's answer is queued: it goes out from the room, and its
  // bytes count among the answers.
  void begin_answer(Connection& c) {
    const auto now = Clock::now();
    c.phase_ = Phase::send;
    c.progress_at_ = now;
    c.answer_since_ = now;
    mark_answer(c, now);
    c.taken_older_ = c.taken_newer_ = Mark{now, answer_taken(c)};
    hold(c, Pool::answers, answer_bytes(c));
  }

  // Whether the peer took what a write period asks of it.
  bool answer_moved(Connection& c) const {
    const std::size_t unsent = socket_unsent(c.fd());
    const std::size_t given = c.written_since_mark_ + c.mark_unsent_;
    const std::size_t taken = given > unsent ? given - unsent : 0;
    const auto asked = static_cast<std::size_t>(settings_.min_answer_rate *
                                                static_cast<std::size_t>(std::max<long long>(settings_.write.count(), 0)) / 1000);
    return taken >= std::max<std::size_t>(1, std::min(asked, c.mark_left_));
  }

  void wait_for(Entry it, Read read) {
    watch(it->first, read == Read::wait_read ? EPOLLIN : EPOLLOUT, it->second.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD);
    it->second.watched = true;
  }

  // Whether a head that holds `held` and brought `brought` of it lately
  // gives way before one that holds `other_held` and brought `other_brought`:
  // it brought less of what it holds, or as little, and holds more.
  static bool head_gives_way_first(std::size_t held, std::size_t brought, std::size_t other_held,
                                   std::size_t other_brought) {
    // held / brought against other_held / other_brought, without dividing.
    const auto share = static_cast<unsigned __int128>(held) * other_brought;
    const auto other_share = static_cast<unsigned __int128>(other_held) * brought;
    if (share != other_share) return share > other_share;
    return held > other_held;
  }

  // Makes room for `got` more bytes of the head that `it` is reading: the
  // connections whose heads brought least of what they hold lately are
  // closed. False when it is closed itself, its own head being that one.
  bool head_room(Entry it, std::size_t got) {
    Connection& c = *it->second.connection;
    if (settings_.head_budget == 0) return true;
    const std::size_t own_held = c.held_ + got;
    const std::size_t own_brought = c.window_bytes_ + c.last_window_bytes_ + got;
    while (heads_ + got > settings_.head_budget) {
      Connection* victim = nullptr;
      std::size_t looked = 0;
      for (auto r = head_ranks_.rbegin(); r != head_ranks_.rend() && looked < kLookedAt; ++r, ++looked) {
        if (r->second == c.fd()) continue;
        Connection& other = *waiting_.find(r->second)->second.connection;
        if (!victim || head_gives_way_first(other.held_, other.window_bytes_ + other.last_window_bytes_,
                                            victim->held_, victim->window_bytes_ + victim->last_window_bytes_))
          victim = &other;
      }
      if (!victim) return true;
      if (head_gives_way_first(own_held, own_brought, victim->held_,
                               victim->window_bytes_ + victim->last_window_bytes_)) {
        end(it, kNoRoom);
        return false;
      }
      end(waiting_.find(victim->fd()), kNoRoom);
    }
    return true;
  }

  // Reads what has come and writes what is queued; the connection stays
  // waiting, goes on to a slot, or ends.
  void pump(Entry it) {
    Connection& c = *it->second.connection;
    if (c.stalled_) return;
    for (int reads = 0;; ++reads) {
      if (reads == kReadsPerTurn) {
        again_.push_back(it->first);
        return;
      }
      // Queued bytes go first: a connection is not read while they wait.
      if (c.out_at_ < c.outgoing_.size()) {
        error_code ec;
        std::size_t wrote = 0;
        const std::size_t had = c.outgoing_.capacity();
        const Read result = flush(c, ec, wrote);
        if (had >= kTrimAfter && c.outgoing_.capacity() < had) note_freed();
        if (c.phase_ == Phase::send) {
          if (wrote > 0) note_written(c, wrote, Clock::now());
          hold(c, Pool::answers, answer_bytes(c));
        }
        switch (result) {
          case Read::data: break;
          case Read::wait_read:
          case Read::wait_write: return wait_for(it, result);
          case Read::failed: c.write_failed(ec); return end(it, std::nullopt);
          case Read::end:
          case Read::dropped: return end(it, std::nullopt);
        }
      }
      std::size_t room = kReadChunk;
      switch (c.phase_) {
        case Phase::send:
          // The answer is out.
          switch (c.after_) {
            case After::wait: begin_wait(c); break;
            case After::drain:
              c.end_output();
              begin_drain(c);
              break;
            case After::close: return end(it, std::nullopt);
          }
          continue;
        case Phase::head:
          if (head_is_in(c) || c.pending.size() >= settings_.head_limit) {
            switch (take_head(it)) {
              case Taken::left: return;
              case Taken::answered: continue;
              case Taken::body: break;
            }
            if (!take_body(c)) return move_on(it);
            if (expects_continue(*c.request_)) c.send(kContinue);
            continue;
          }
          room = std::min(kReadChunk, settings_.head_limit - c.pending.size());
          break;
        case Phase::body:
          room = body_read_size(c);
          if (!may_read_body(it, room)) return;
          break;
        case Phase::drain:
          if (c.drain_left_ == 0) return end(it, std::nullopt);
          room = std::min(kReadChunk, c.drain_left_);
          break;
      }
      std::size_t got = 0;
      error_code ec;
      const Read read = c.read_now(buffer_, room, got, ec);
      switch (read) {
        case Read::data:
          if (c.phase_ == Phase::drain) {
            c.drain_left_ -= std::min(got, c.drain_left_);
            continue;
          }
          if (!c.first_byte_) c.first_byte_ = Clock::now();
          c.progress_at_ = Clock::now();
          if (c.phase_ == Phase::head && !head_room(it, got)) return;
          c.pending.append(buffer_, got);
          c.window_bytes_ += got;
          if (c.phase_ == Phase::body) body_bytes_at_ = c.progress_at_;
          if (c.phase_ == Phase::head) hold(c, Pool::heads, c.pending.size());
          if (c.phase_ == Phase::body && !take_body(c)) return move_on(it);
          continue;
        case Read::end:
          if (c.phase_ == Phase::body) return broken_body(it, http::error::partial_message);
          if (c.phase_ == Phase::drain) return end(it, std::nullopt);
          return end(it, c.pending.empty() ? error_code(http::error::end_of_stream)
                                           : error_code(http::error::partial_message));
        case Read::failed:
          if (c.phase_ == Phase::body) return broken_body(it, ec);
          return end(it, c.phase_ == Phase::drain ? std::nullopt : std::optional<error_code>(ec));
        case Read::dropped: return end(it, std::nullopt);
        case Read::wait_read:
        case Read::wait_write: return wait_for(it, read);
      }
    }
  }

  // The body stopped coming: the request goes on with why, for its server's
  // answer.
  void broken_body(Entry it, const error_code& why) {
    it->second.connection->request_error_ = why;
    move_on(it);
  }

  // Takes a connection out of the room. A request on its way to a slot keeps
  // its room for its body until it has been served.
  std::unique_ptr<Connection> leave(Entry it) {
    auto connection = std::move(it->second.connection);
    Connection& c = *connection;
    if (it->second.watched) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->first, nullptr);
    waiting_.erase(it);
    unrank(c);
    if (c.stalled_) {
      c.stalled_ = false;
      stalled_.erase(std::find(stalled_.begin(), stalled_.end(), c.fd()));
    }
    if (!body_pool(c.pool_)) hold(c, Pool::none, 0);
    return connection;
  }

  // The request goes on to a slot. A body that did not come whole is not
  // kept, and the place beyond the budget, if it had it, is free at once:
  // its server refuses it, here when it can.
  void move_on(Entry it) {
    Connection& c = *it->second.connection;
    if (c.phase_ == Phase::body && c.request_error_) {
      std::string().swap(c.request_->get().body());
      hold(c, c.pool_, c.head_bytes_ + c.pending.size());
      if (lane_ == c.fd()) {
        lane_ = -1;
        room_freed_ = true;
      }
      bool answered = false;
      try {
        answered = c.body_failed();
      } catch (...) {
        // `serve` meets the same fault and answers it on its own thread.
      }
      if (answered) {
        if (answer_here(it, false)) again_.push_back(c.fd());
        return;
      }
    }
    ready_.push_back(leave(it));
  }

  // Ends a wait: reports why (none: already reported, or nothing to report)
  // and closes.
  void end(Entry it, std::optional<error_code> why) {
    auto connection = leave(it);
    hold(*connection, Pool::none, 0);
    if (why) connection->head_failed(*why, !connection->pending.empty());
  }

  // Rate windows begin anew, deadlines and rates are checked, and the
  // memory of large buffers goes back once the room is quiet.
  void sweep() {
    const auto now = Clock::now();
    if (now < next_sweep_) return;
    next_sweep_ = now + kSweep;
    const bool pressed = bodies_pressed();
    const bool look = settings_.answer_budget != 0 && answers_ > settings_.answer_budget / 2;
    std::vector<int> late;
    for (auto& [fd, waiting] : waiting_) {
      Connection& c = *waiting.connection;
      const bool window_out = now - c.window_since_ >= settings_.rate_window;
      if (c.phase_ == Phase::body && !c.stalled_ && window_out) {
        // Bytes that wait on the socket came in time: the room was slow to
        // read them, not the peer to send them.
        if (pressed && fd != lane_ && too_slow(c, c.window_bytes_, now - c.window_since_, 1, now) &&
            bytes_waiting(c) == 0) {
          late.push_back(fd);
          continue;
        }
      }
      if ((c.phase_ == Phase::body && !c.stalled_ && window_out) || (c.phase_ == Phase::head && window_out)) {
        c.window_since_ = now;
        c.last_window_bytes_ = c.window_bytes_;
        c.window_bytes_ = 0;
      }
      if (look && c.phase_ == Phase::send) look_at_answer(c, now);
      auto deadline = c.phase_ != Phase::head ? c.due_
                      : c.first_byte_         ? *c.first_byte_ + settings_.head
                                              : c.waiting_since_ + settings_.idle;
      if (now >= deadline) late.push_back(fd);
    }
    // The body read beyond the budget keeps that place, while others wait
    // for room, only as long as it moves.
    if (lane_ >= 0 && !stalled_.empty())
      if (auto it = waiting_.find(lane_); it != waiting_.end()) {
        Connection& c = *it->second.connection;
        if (c.phase_ == Phase::body && now - c.lane_window_.at >= settings_.lane_window) {
          const std::size_t brought = body_have(c) - std::min(body_have(c), c.lane_window_.bytes);
          if (too_slow(c, brought, now - c.lane_window_.at, kLaneFactor, now) && bytes_waiting(c) == 0)
            late.push_back(lane_);
          else
            c.lane_window_ = Mark{now, body_have(c)};
        }
      }
    for (int fd : late) {
      auto it = waiting_.find(fd);
      if (it == waiting_.end()) continue;
      Connection& c = *it->second.connection;
      switch (c.phase_) {
        case Phase::head: end(it, error_code(boost::beast::error::timeout)); break;
        case Phase::body: broken_body(it, boost::beast::error::timeout); break;
        case Phase::send:
          if (answer_moved(c)) {
            mark_answer(c, now);
            break;
          }
          c.write_failed(boost::beast::error::timeout);
          end(it, std::nullopt);
          break;
        case Phase::drain: end(it, std::nullopt); break;
      }
    }
    // While bodies wait for room, what is freed is handed back as it adds
    // up (a crowd's bodies give way and others take their room); otherwise
    // once the room is quiet, so that honest clients that come one after
    // another reuse it.
    const std::size_t churn = std::max<std::size_t>(settings_.body_budget / 4, 16u << 20);
    if ((trim_due_ && now - freed_at_ >= kQuiet && quiet(now)) || (bodies_pressed() && freed_since_trim_ >= churn)) {
      trim_due_ = false;
      freed_since_trim_ = 0;
      ::malloc_trim(0);
    }
  }

  // Whether no request waits for a slot or is being served and no body has
  // brought bytes for a moment. Bodies that stopped coming may still wait,
  // as may answers that peers take slowly: what the others gave back goes
  // to the system all the same.
  bool quiet(Clock::time_point now) {
    if (now - body_bytes_at_ < kQuiet || !ready_.empty()) return false;
    return slots_.idle();
  }

  // Gives the requests that are in a slot and a thread each, oldest first.
  // The thread's waits on a model give the slot back meanwhile.
  void dispatch() {
    while (!ready_.empty()) {
      if (!slots_.try_admit()) return;
      Connection* connection = ready_.front().release();
      ready_.pop_front();
      try {
        std::thread([room = shared_from_this(), connection] {
          std::unique_ptr<Connection> owned(connection);
          bool keep = false;
          try {
            blocking_wait::Installed waits(room->slots_);
            keep = owned->serve();
          } catch (...) {
            // A request that fails in a way nobody caught ends its connection only.
          }
          room->finished(std::move(owned), keep);
        }).detach();
      } catch (const std::system_error&) {
        // No thread to serve it: the client sees the connection close.
        hold(*connection, Pool::none, 0);
        delete connection;
        slots_.finish();
      }
    }
  }

  // On a request thread: the answer goes out as far as the peer takes it at
  // once, and the connection goes back to the room, which writes the rest
  // and then waits for the next request, drains or closes. The slot is
  // given back after that, so that `stop`, which waits for every slot, sees
  // all the request did; the loop is woken last, so that it finds the slot
  // free for a request that waits for one.
  void finished(std::unique_ptr<Connection> connection, bool keep) {
    connection->after_ = keep ? After::wait : connection->linger_ ? After::drain : After::close;
    if (!keep) connection->pending.clear();
    error_code ec;
    std::size_t wrote = 0;
    const Read result = flush(*connection, ec, wrote);
    connection->answer_written_ = wrote;
    switch (result) {
      case Read::data:
      case Read::wait_read:
      case Read::wait_write: break;
      case Read::failed:
        connection->write_failed(ec);
        [[fallthrough]];
      case Read::end:
      case Read::dropped:
        std::string().swap(connection->outgoing_);
        connection->out_at_ = 0;
        connection->after_ = After::close;
        break;
    }
    {
      std::lock_guard lock(mutex_);
      if (!stopped_) returned_.push_back(std::move(connection));
    }
    // A connection that comes back after the end closes here.
    connection.reset();
    slots_.finish();
  }

  void wake() {
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  // Closes answers until the budget holds `keep`'s too: the one whose peer,
  // at the rate it took its answer lately, would take longest to take the
  // rest goes first (the largest among equals), never one that came in
  // within the grace or that at its rate is out before its write deadline.
  // False when none may be closed: `keep` is not taken in.
  bool answer_room(Connection& keep) {
    if (settings_.answer_budget == 0) return true;
    const auto now = Clock::now();
    while (answers_ > settings_.answer_budget) {
      Connection* victim = nullptr;
      double victim_time = 0;
      std::size_t looked = 0;
      for (auto r = answer_ranks_.rbegin(); r != answer_ranks_.rend() && looked < kLookedAt; ++r, ++looked) {
        if (r->second == keep.fd()) continue;
        Connection& other = *waiting_.find(r->second)->second.connection;
        if (now - other.answer_since_ < settings_.answer_grace) continue;
        look_at_answer(other, now);
        const std::size_t taken = answer_taken(other);
        const double span = seconds(now - other.taken_older_.at);
        const double rate = span > 0 && taken > other.taken_older_.bytes
                                ? static_cast<double>(taken - other.taken_older_.bytes) / span
                                : 0;
        const double left = static_cast<double>(other.outgoing_.size() - other.out_at_ + other.unsent_);
        const double time = rate > 0 ? left / rate : std::numeric_limits<double>::infinity();
        if (time <= seconds(other.due_ - now)) continue;
        if (!victim || time > victim_time || (time == victim_time && other.held_ > victim->held_)) {
          victim = &other;
          victim_time = time;
        }
      }
      if (!victim) return false;
      auto it = waiting_.find(victim->fd());
      victim->write_failed(kNoRoom);
      end(it, std::nullopt);
    }
    return true;
  }

  void take_returned() {
    std::uint64_t count;
    (void)!::read(wake_, &count, sizeof count);
    std::vector<std::unique_ptr<Connection>> returned;
    {
      std::lock_guard lock(mutex_);
      returned.swap(returned_);
    }
    for (auto& connection : returned) {
      Connection& c = *connection;
      // The request has been served: its body's room is free, and what the
      // answer still holds counts among the answers.
      begin_answer(c);
      if (!answer_room(c)) {
        c.write_failed(kNoRoom);
        hold(c, Pool::none, 0);
        continue;
      }
      rank(c);
      enter(std::move(connection));
    }
  }

  // Ends serving once every request being served has ended: none may still
  // run while the process that served it exits. What waits in the room
  // closes at once.
  Status stop(Status result) {
    std::vector<std::unique_ptr<Connection>> returned;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      returned.swap(returned_);
    }
    waiting_.clear();
    ready_.clear();
    returned.clear();
    slots_.wait_idle();
    return result;
  }

  const Settings settings_;
  const std::size_t small_room_;  // of the body budget, kept for small bodies
  const int epoll_;
  const int wake_;
  std::unordered_map<int, Waiting> waiting_;
  std::deque<std::unique_ptr<Connection>> ready_;
  Clock::time_point next_sweep_{};
  std::size_t heads_ = 0;         // bytes of heads still coming
  std::size_t small_bodies_ = 0;  // bytes of small bodies being read, or in requests not yet served
  std::size_t large_bodies_ = 0;  // the same for the other bodies
  std::size_t answers_ = 0;       // bytes of answers not yet taken
  std::size_t none_ = 0;
  Ranks head_ranks_;
  Ranks small_body_ranks_;  // of the small bodies still coming
  Ranks answer_ranks_;
  std::vector<int> stalled_;  // bodies waiting for room, in the order they began to
  int lane_ = -1;             // the body read beyond the budget, until its bytes are given back
  bool room_freed_ = false;   // bytes of bodies were given back since the bodies waiting were looked at
  bool trim_due_ = false;     // a large buffer was given back at `freed_at_`
  std::size_t freed_since_trim_ = 0;  // bytes of bodies and answers given back since memory last went back
  Clock::time_point freed_at_{};
  Clock::time_point body_bytes_at_{};  // when bytes of a body last came
  std::vector<int> again_;  // connections to pump again: their turn ended with more to read, or room came
  char buffer_[kReadChunk];
  std::mutex mutex_;
  RequestSlots slots_;  // wakes the loop when a request may take a slot
  bool stopped_ = false;
  std::vector<std::unique_ptr<Connection>> returned_;
};

Status serve(int listen_fd, int stop_fd, const Settings& settings,
             const std::function<std::unique_ptr<Connection>(int fd)>& accepted,
             const std::function<Status(int error_number)>& accept_failed) {
  raise_open_file_limit();
  // Each request runs on a thread of its own, and the allocator gives
  // threads that run at once arenas of their own; what a large request
  // leaves at the top of one stays there for the next request on it (which
  // is why a large body costs no page faults) and no trim hands it back.
  // Few arenas keep that to a few large requests' worth, however many ran at
  // once; threads that share one take turns only for allocations too large
  // for their own caches.
  ::mallopt(M_ARENA_MAX, kArenas);
  auto room = std::make_shared<Room>(settings);
  return room->run(listen_fd, stop_fd, accepted, accept_failed);
}

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  // An unlimited hard limit is more than the kernel hands out: ask for a
  // million then.
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0 && limit.rlim_cur < (1u << 20)) {
    raised.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1u << 20);
    ::setrlimit(RLIMIT_NOFILE, &raised);
  }
}

}  // namespace wendro::http_intake
