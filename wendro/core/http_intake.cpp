#include "wendro/core/http_intake.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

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

error_code errno_code(int error_number) { return error_code(error_number, boost::system::system_category()); }

const error_code kNoRoom = errno_code(ENOBUFS);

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

std::optional<BodyRule> Connection::head_in(const Parser&) { return std::nullopt; }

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
        epoll_(::epoll_create1(EPOLL_CLOEXEC)),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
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
      int timeout = waiting_.empty() ? -1 : static_cast<int>(kSweep.count());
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
      // Connections that had more to read when their turn ended.
      std::vector<int> again;
      again.swap(again_);
      for (int fd : again)
        if (auto it = waiting_.find(fd); it != waiting_.end()) pump(it);
      if (resting && Clock::now() >= resting_until) {
        resting = false;
        watch(listen_fd, EPOLLIN, EPOLL_CTL_MOD);
      }
      sweep();
      dispatch();
    }
  }

 private:
  using Phase = Connection::Phase;
  using Pool = Connection::Pool;
  using After = Connection::After;
  struct Waiting {
    std::unique_ptr<Connection> connection;
    bool watched = false;
  };
  using Entry = std::unordered_map<int, Waiting>::iterator;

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
    hold(c, Pool::heads, c.pending.size());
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

  // The budgets. Each connection's bytes count against one pool at a time;
  // heads and answers keep their holders in the order they began to hold,
  // so the oldest can be found to make room.
  std::size_t& total(Pool pool) {
    switch (pool) {
      case Pool::heads: return heads_;
      case Pool::bodies: return bodies_;
      case Pool::answers: return answers_;
      case Pool::none: break;
    }
    return none_;
  }

  std::list<int>* queue(Pool pool) {
    if (pool == Pool::heads) return &head_holders_;
    if (pool == Pool::answers) return &answer_holders_;
    return nullptr;
  }

  void hold(Connection& c, Pool pool, std::size_t bytes) {
    if (c.queued_ && (c.pool_ != pool || bytes == 0)) {
      queue(c.pool_)->erase(*c.queued_);
      c.queued_.reset();
    }
    total(c.pool_) -= c.held_;
    c.pool_ = pool;
    c.held_ = bytes;
    total(pool) += bytes;
    if (auto* holders = queue(pool); holders && bytes > 0 && !c.queued_)
      c.queued_ = holders->insert(holders->end(), c.fd());
  }

  // Closes the oldest holders of `pool` other than `keep` until `more`
  // bytes fit in `budget`.
  template <typename Close>
  void make_room(Pool pool, std::size_t more, std::size_t budget, const Connection& keep, Close close) {
    if (budget == 0) return;
    std::list<int>& holders = *queue(pool);
    while (total(pool) + more > budget) {
      auto oldest = holders.begin();
      if (oldest != holders.end() && *oldest == keep.fd()) ++oldest;
      if (oldest == holders.end()) return;
      close(waiting_.find(*oldest));
    }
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
  // goes on to a slot, or (true) its body is waited for here.
  bool take_head(Entry it) {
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
    std::optional<BodyRule> rule;
    try {
      if (!c.request_error_) rule = c.head_in(parser);
    } catch (...) {
      // `serve` meets the same fault and answers it on its own thread.
    }
    if (!rule || parser.is_done()) {
      move_on(it);
      return false;
    }
    auto length = parser.content_length();
    if (length && *length > rule->limit) {
      c.request_error_ = http::error::body_limit;
      move_on(it);
      return false;
    }
    // The request keeps room for its head and its whole body from now
    // until it has been served; one that does not fit is refused unread.
    const std::size_t needs = (came - c.pending.size()) + static_cast<std::size_t>(length ? *length : rule->limit);
    if (settings_.body_budget != 0 && bodies_ + needs > settings_.body_budget) {
      c.request_error_ = kNoRoom;
      move_on(it);
      return false;
    }
    hold(c, Pool::bodies, needs);
    // An announced body now has its room: it grows in one place, not through
    // copies that the allocator may keep after they are freed.
    if (length) parser.get().body().reserve(static_cast<std::size_t>(*length));
    parser.body_limit(rule->limit);
    parser.eager(true);
    c.phase_ = Phase::body;
    c.due_ = Clock::now() + rule->time;
    return true;
  }

  // Parses the body bytes that came. False once the body is done or failed.
  bool take_body(Connection& c) {
    if ((c.request_error_ = feed(c, false))) return false;
    if (c.request_->is_done()) return false;
    // Only a chunk's framing stays unparsed; that much of it is not one.
    if (c.pending.size() >= settings_.head_limit) {
      c.request_error_ = http::error::bad_chunk;
      return false;
    }
    return true;
  }

  // Writes what the peer takes of the bytes queued: `data` once all went,
  // else what stopped the writing.
  static Read flush(Connection& c, error_code& ec) {
    while (!c.outgoing_.empty()) {
      std::size_t sent = 0;
      const Read wrote = c.write_now(c.outgoing_.data(), c.outgoing_.size(), sent, ec);
      if (wrote != Read::data) return wrote;
      c.outgoing_.erase(0, sent);
    }
    return Read::data;
  }

  void wait_for(Entry it, Read read) {
    watch(it->first, read == Read::wait_read ? EPOLLIN : EPOLLOUT, it->second.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD);
    it->second.watched = true;
  }

  // Reads what has come and writes what is queued; the connection stays
  // waiting, goes on to a slot, or ends.
  void pump(Entry it) {
    Connection& c = *it->second.connection;
    for (int reads = 0;; ++reads) {
      if (reads == kReadsPerTurn) {
        again_.push_back(it->first);
        return;
      }
      // Queued bytes go first: a connection is not read while they wait.
      if (!c.outgoing_.empty()) {
        error_code ec;
        const Read wrote = flush(c, ec);
        if (c.phase_ == Phase::send) hold(c, Pool::answers, c.outgoing_.size() + c.pending.size());
        switch (wrote) {
          case Read::data: break;
          case Read::wait_read:
          case Read::wait_write: return wait_for(it, wrote);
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
            if (!take_head(it)) return;
            if (!take_body(c)) return move_on(it);
            if (expects_continue(*c.request_)) c.send(kContinue);
            continue;
          }
          room = std::min(kReadChunk, settings_.head_limit - c.pending.size());
          make_room(Pool::heads, room, settings_.head_budget, c, [this](Entry oldest) { end(oldest, kNoRoom); });
          break;
        case Phase::body: break;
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
          c.pending.append(buffer_, got);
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
    if (it->second.watched) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->first, nullptr);
    waiting_.erase(it);
    if (connection->pool_ != Pool::bodies) hold(*connection, Pool::none, 0);
    return connection;
  }

  void move_on(Entry it) { ready_.push_back(leave(it)); }

  // Ends a wait: reports why (none: already reported, or nothing to report)
  // and closes.
  void end(Entry it, std::optional<error_code> why) {
    auto connection = leave(it);
    hold(*connection, Pool::none, 0);
    if (why) connection->head_failed(*why, !connection->pending.empty());
  }

  void sweep() {
    const auto now = Clock::now();
    if (now < next_sweep_) return;
    next_sweep_ = now + kSweep;
    std::vector<int> late;
    for (auto& [fd, waiting] : waiting_) {
      const Connection& c = *waiting.connection;
      auto deadline = c.phase_ != Phase::head ? c.due_
                      : c.first_byte_         ? *c.first_byte_ + settings_.head
                                              : c.waiting_since_ + settings_.idle;
      if (now >= deadline) late.push_back(fd);
    }
    for (int fd : late) {
      auto it = waiting_.find(fd);
      switch (it->second.connection->phase_) {
        case Phase::head: end(it, error_code(boost::beast::error::timeout)); break;
        case Phase::body: broken_body(it, boost::beast::error::timeout); break;
        case Phase::send:
          it->second.connection->write_failed(boost::beast::error::timeout);
          end(it, std::nullopt);
          break;
        case Phase::drain: end(it, std::nullopt); break;
      }
    }
  }

  // Gives the requests that are in a slot and a thread each, oldest first.
  void dispatch() {
    while (!ready_.empty()) {
      {
        std::lock_guard lock(mutex_);
        if (settings_.slots != 0 && busy_ >= settings_.slots) return;
        ++busy_;
      }
      Connection* connection = ready_.front().release();
      ready_.pop_front();
      try {
        std::thread([room = shared_from_this(), connection] {
          std::unique_ptr<Connection> owned(connection);
          bool keep = false;
          try {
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
        std::lock_guard lock(mutex_);
        --busy_;
      }
    }
  }

  // On a request thread: the answer goes out as far as the peer takes it at
  // once, and the connection goes back to the room, which writes the rest
  // and then waits for the next request, drains or closes. The slot is
  // given back last, so that `stop`, which waits for every slot, sees all
  // the request did.
  void finished(std::unique_ptr<Connection> connection, bool keep) {
    connection->after_ = keep ? After::wait : connection->linger_ ? After::drain : After::close;
    if (!keep) connection->pending.clear();
    error_code ec;
    switch (flush(*connection, ec)) {
      case Read::data:
      case Read::wait_read:
      case Read::wait_write: break;
      case Read::failed:
        connection->write_failed(ec);
        [[fallthrough]];
      case Read::end:
      case Read::dropped:
        connection->outgoing_.clear();
        connection->after_ = After::close;
        break;
    }
    {
      std::lock_guard lock(mutex_);
      if (!stopped_) returned_.push_back(std::move(connection));
    }
    // A connection that comes back after the end closes here.
    connection.reset();
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    std::lock_guard lock(mutex_);
    --busy_;
    idle_.notify_all();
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
      c.phase_ = Phase::send;
      c.due_ = Clock::now() + settings_.write;
      // The request has been served: its body's room is free, and what the
      // answer still holds counts among the answers.
      hold(c, Pool::answers, c.outgoing_.size() + c.pending.size());
      make_room(Pool::answers, 0, settings_.answer_budget, c, [this](Entry oldest) {
        oldest->second.connection->write_failed(kNoRoom);
        end(oldest, std::nullopt);
      });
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
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return busy_ == 0; });
    return result;
  }

  const Settings settings_;
  const int epoll_;
  const int wake_;
  std::unordered_map<int, Waiting> waiting_;
  std::deque<std::unique_ptr<Connection>> ready_;
  Clock::time_point next_sweep_{};
  std::size_t heads_ = 0;    // bytes of heads still coming
  std::size_t bodies_ = 0;   // room kept for requests with bodies, until served
  std::size_t answers_ = 0;  // bytes of answers not yet taken
  std::size_t none_ = 0;
  std::list<int> head_holders_;    // oldest first
  std::list<int> answer_holders_;  // oldest first
  std::vector<int> again_;         // connections whose turn ended with more to read
  char buffer_[kReadChunk];
  std::mutex mutex_;
  std::size_t busy_ = 0;
  std::condition_variable idle_;  // told each time a slot is given back
  bool stopped_ = false;
  std::vector<std::unique_ptr<Connection>> returned_;
};

Status serve(int listen_fd, int stop_fd, const Settings& settings,
             const std::function<std::unique_ptr<Connection>(int fd)>& accepted,
             const std::function<Status(int error_number)>& accept_failed) {
  raise_open_file_limit();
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
