#include "wendro/core/http_intake.hpp"

#include <fcntl.h>
#include <linux/sockios.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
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

// Reads one connection gets in a row before the others have their turn.
constexpr int kReadsPerTurn = 16;
// The interim answer to a client that waits for leave to send its body.
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// The allocator's arenas for all threads together (see `serve`), the size
// from which a block is mapped on its own (the largest body is), what an
// arena's top may keep between requests, and the block that trims one.
constexpr int kArenas = 2;
constexpr int kMmapThreshold = 32 * 1024 * 1024;
constexpr int kKeptTop = 64 * 1024 * 1024;
constexpr std::size_t kTrimBlock = 256 * 1024;
// Once the process holds this much more than at rest, what the allocator
// holds free goes back to the system at once, quiet or not, and again each
// time the process grows by `kRegrowth` past the least it held since; its
// resident memory is looked at this often (see `Room::holds_much`).
constexpr std::size_t kAboveRest = 256u << 20;
constexpr std::size_t kRegrowth = 32u << 20;
constexpr auto kLookEvery = std::chrono::milliseconds(20);
// A body's text gives back the pages its bytes have not reached from this
// much, and only while it is not alone in the room: a small body's are not
// worth a call.
constexpr std::size_t kUntouchedAtLeast = 1024 * 1024;
// An answer's bytes that have gone out are given back once this many have.
constexpr std::size_t kCompactAt = 1024 * 1024;

error_code errno_code(int error_number) { return error_code(error_number, boost::system::system_category()); }

const error_code kNoRoom = errno_code(ENOBUFS);
// A connection closed at the connection limit, to let a new one in.
const error_code kNoPlace = errno_code(EMFILE);

// The process's resident memory, 0 when it cannot be read.
std::size_t resident_memory() {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return 0;
  text[got] = '\0';
  // The size of the mappings, then the pages resident.
  char* end = nullptr;
  std::strtoull(text, &end, 10);
  return static_cast<std::size_t>(std::strtoull(end, nullptr, 10)) * page;
}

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

Read read_socket(int fd, char* data, std::size_t size, std::size_t& got, error_code& ec, bool peek) {
  for (;;) {
    ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT | (peek ? MSG_PEEK : 0));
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

bool found_no_room(const error_code& ec) { return ec == kNoRoom; }

bool gave_place(const error_code& ec) { return ec == kNoPlace; }

std::string ended_why(const error_code& ec, const char* timed_out) {
  if (ec == boost::beast::error::timeout) return timed_out;
  if (found_no_room(ec) || gave_place(ec)) return "the server closed it to make room for others";
  return ec.message();
}

void report_refused(const error_code& ec, bool said, log::Say say) {
  if (!said) return;
  if (found_no_room(ec))
    log::once_per_burst(
        "HTTP request answered 503: its body found no room in the 10 seconds a body may wait for it: other bodies "
        "held it",
        say);
  else if (gave_place(ec))
    log::once_per_burst(
        "HTTP request answered 503: the server held as many connections as it may, and its connection brought the "
        "least for its time: it went to another",
        say);
}

void report_closed_at_limit(std::size_t connections, std::size_t descriptors, bool said, log::Say say) {
  if (!said) return;
  const std::string under = descriptors == 0 ? std::string() : fmt::format(", under its limit of {} open files", descriptors);
  log::once_per_burst(fmt::format("HTTP connection closed at the server's connection limit to let a new one in: it "
                                  "holds as many connections as it may ({}{}), and this one brought the least for its "
                                  "time",
                                  connections, under),
                      say);
}

Read Connection::read_now(char* data, std::size_t size, std::size_t& got, error_code& ec) {
  return read_socket(fd_, data, size, got, ec);
}

Read Connection::peek_now(char* data, std::size_t size, std::size_t& got, error_code& ec) {
  return read_socket(fd_, data, size, got, ec, true);
}

Read Connection::write_now(const char* data, std::size_t size, std::size_t& sent, error_code& ec) {
  return write_socket(fd_, data, size, sent, ec);
}

void Connection::end_output() { ::shutdown(fd_, SHUT_WR); }

void Connection::write_failed(const error_code&) {}

Intake Connection::head_in(const Parser&) { return Intake{}; }

bool Connection::body_failed() { return false; }

void Connection::restart_wait() {
  if (policy_ && ledger_) policy_->restart(*ledger_);
}

void Connection::linger(std::chrono::milliseconds time, std::size_t most) { linger_.emplace(time, most); }

// The waiting room and the request slots. The loop thread alone touches the
// waiting connections and the policy's books; request threads hand theirs
// back through `finished`. What the room holds, reads, admits or closes is
// the policy's decision; the room moves the bytes and parses them.
class Room : public std::enable_shared_from_this<Room>, private room_policy::Outside {
 public:
  Room(const Settings& settings, std::size_t descriptors)
      : settings_(settings),
        descriptors_(descriptors),
        policy_(settings, *this),
        epoll_(::epoll_create1(EPOLL_CLOEXEC)),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        slots_(settings.slots, settings.waiting, [this] { wake(); }, settings.service) {}
  ~Room() {
    if (epoll_ >= 0) ::close(epoll_);
    if (wake_ >= 0) ::close(wake_);
  }
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  Status run(int listen_fd, int stop_fd, const std::function<std::unique_ptr<Connection>(int)>& accepted,
             const std::function<Status(int)>& accept_failed) {
    if (epoll_ < 0 || wake_ < 0) return fail(Error(errno_text(errno)).context("Failed to accept a connection"));
    listen_fd_ = listen_fd;
    rest_resident_ = least_resident_ = resident_memory();
    ::fcntl(listen_fd, F_SETFL, ::fcntl(listen_fd, F_GETFL) | O_NONBLOCK);
    for (int fd : {listen_fd, stop_fd, wake_}) watch(fd, EPOLLIN, EPOLL_CTL_ADD);
    for (;;) {
      int timeout = waiting_.empty() && !policy_.trim_due() && !accepting_paused_ ? -1
                                                                                : static_cast<int>(room_policy::kSweep.count());
      if (resting_) timeout = timeout < 0 ? millis_until(resting_until_) : std::min(timeout, millis_until(resting_until_));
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
          if (auto go_on = accept_some(accepted, accept_failed); !go_on) return stop(go_on);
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
      if (resting_ && Clock::now() >= resting_until_) {
        resting_ = false;
        if (!accepting_paused_) watch(listen_fd, EPOLLIN, EPOLL_CTL_MOD);
      }
      sweep();
      if (policy_.room_freed()) admit();
      // A connection closed since accepting paused at the limit.
      if (accepting_paused_ && policy_.entry().room) {
        accepting_paused_ = false;
        if (!resting_) watch(listen_fd, EPOLLIN, EPOLL_CTL_MOD);
      }
      dispatch();
    }
  }

 private:
  using Phase = Connection::Phase;
  using After = Connection::After;
  struct Waiting {
    std::unique_ptr<Connection> connection;
    bool watched = false;
  };
  using Entry = std::unordered_map<int, Waiting>::iterator;
  // How a head that is in goes on.
  enum class Taken { left, body, waits, answered };

  // What the policy reads: the room's clock and the sockets.
  Clock::time_point now() override { return Clock::now(); }
  // What waits on the socket and in the connection's transport; a head
  // parsed before it was taken is no longer waiting.
  std::size_t waiting(room_policy::Id fd) override {
    std::size_t came = socket_waiting(fd);
    std::size_t taken = 0;
    if (auto it = waiting_.find(fd); it != waiting_.end()) {
      came += it->second.connection->buffered();
      taken = it->second.connection->unread_;
    }
    return came > taken ? came - taken : 0;
  }
  std::size_t unsent(room_policy::Id fd) override { return socket_unsent(fd); }
  std::size_t free_memory() override { return ::mallinfo2().fordblks; }

  void watch(int fd, std::uint32_t events, int op) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    ::epoll_ctl(epoll_, op, fd, &event);
  }

  void unwatch(Entry it) {
    if (!it->second.watched) return;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->first, nullptr);
    it->second.watched = false;
  }

  // Accepts what waits, as far as the policy lets connections in, closing
  // the idle ones it names for them; at the limit with none to close,
  // accepting pauses until a connection closes.
  Status accept_some(const std::function<std::unique_ptr<Connection>(int)>& accepted,
                     const std::function<Status(int)>& accept_failed) {
    for (int taken = 0; taken < 64 && !resting_ && !accepting_paused_;) {
      const room_policy::Entry entry = policy_.entry();
      if (!entry.room) {
        accepting_paused_ = true;
        watch(listen_fd_, 0, EPOLL_CTL_MOD);
        break;
      }
      if (entry.close) make_way(*entry.close);
      int socket = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (socket >= 0) {
        ++taken;
        if (auto connection = accepted(socket))
          start_wait(std::move(connection));
        else
          ::close(socket);
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        policy_.door_empty();
        break;
      }
      if (errno == EINTR) continue;
      // Out of descriptors below the room's own limit (the rest of the
      // process holds them): an idle connection goes for the new one.
      if ((errno == EMFILE || errno == ENFILE) && policy_.connections() > 0)
        if (auto closing = policy_.to_close()) {
          make_way(*closing);
          continue;
        }
      if (auto go_on = accept_failed(errno); !go_on) return go_on;
      watch(listen_fd_, 0, EPOLL_CTL_MOD);
      resting_ = true;
      resting_until_ = Clock::now() + settings_.accept_pause;
    }
    return {};
  }

  // Closes a connection the policy named to let a new one in: an idle one
  // quietly, a head or an answer its peer does not take as one that gave
  // its place up, a body with a refusal that says so.
  void make_way(room_policy::Id fd) {
    if (settings_.closed_at_limit) settings_.closed_at_limit(settings_.connections, descriptors_);
    auto it = waiting_.find(fd);
    if (it == waiting_.end()) {
      policy_.forget(fd);
      return;
    }
    Connection& c = *it->second.connection;
    switch (c.phase_) {
      case Phase::body:
        // Its refusal goes out, and the connection closes: its descriptor
        // is the new one's.
        c.make_way_ = true;
        broken_body(it, kNoPlace);
        break;
      case Phase::send:
        c.write_failed(kNoPlace);
        end(it, std::nullopt);
        break;
      default: end(it, c.pending.empty() ? std::nullopt : std::optional<error_code>(kNoPlace)); break;
    }
  }

  // Resets a connection for the wait for its next request.
  void begin_wait(Connection& c) {
    c.phase_ = Phase::head;
    c.scanned_ = 0;
    c.unread_ = 0;
    c.request_.reset();
    c.request_error_ = {};
    c.linger_.reset();
    policy_.wait_head(*c.ledger_, c.pending.size());
  }

  // A refused connection drains what its peer still sends, then closes.
  void begin_drain(Connection& c) {
    c.phase_ = Phase::drain;
    policy_.drain(*c.ledger_, Clock::now() + c.linger_->first);
    c.drain_left_ = c.linger_->second;
    c.linger_.reset();
    c.pending.clear();
    c.request_.reset();
  }

  void start_wait(std::unique_ptr<Connection> connection) {
    connection->policy_ = &policy_;
    connection->ledger_ = &policy_.enter(connection->fd());
    begin_wait(*connection);
    enter(std::move(connection));
  }

  void enter(std::unique_ptr<Connection> connection) {
    const int fd = connection->fd();
    pump(waiting_.insert_or_assign(fd, Waiting{std::move(connection)}).first);
  }

  Entry entry(room_policy::Id fd) { return waiting_.find(fd); }

  static bool head_is_in(Connection& c) {
    auto at = c.pending.find("\r\n\r\n", c.scanned_ > 3 ? c.scanned_ - 3 : 0);
    c.scanned_ = c.pending.size();
    return at != std::string::npos;
  }

  // Of `got` bytes that came after what `c` holds of its head, those up to
  // and including the head's end (all of them when it is not among them).
  static std::size_t head_part(const Connection& c, const char* got, std::size_t size) {
    const std::size_t kept = std::min<std::size_t>(3, c.pending.size());
    std::string scan = c.pending.substr(c.pending.size() - kept);
    scan.append(got, size);
    const auto at = scan.find("\r\n\r\n");
    if (at == std::string::npos) return size;
    return at + 4 - kept;
  }

  // Whether the `size` bytes after what `c` holds of its head end it.
  static bool ends_head(const Connection& c, const char* got, std::size_t size) {
    if (size == 0) return false;
    const std::size_t kept = std::min<std::size_t>(3, c.pending.size());
    std::string tail = c.pending.substr(c.pending.size() - kept);
    tail.append(got + (size > 4 ? size - 4 : 0), std::min<std::size_t>(size, 4));
    return tail.size() >= 4 && tail.compare(tail.size() - 4, 4, "\r\n\r\n") == 0;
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
  // goes on to a slot, is answered here, or has its body read (or wait for
  // room) here.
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
      take_unread(c, 0);
      const bool keep = intake.keep && !c.request_error_ && parser.is_header_done() && !has_body(parser);
      return answer_here(it, keep) ? Taken::answered : Taken::left;
    }
    if (intake.next == Intake::Next::serve || c.request_error_ || parser.is_done()) {
      take_unread(c, 0);
      move_on(it);
      return Taken::left;
    }
    const BodyRule& rule = intake.body;
    auto length = parser.content_length();
    if (length && *length > rule.limit) {
      take_unread(c, 0);
      c.request_error_ = http::error::body_limit;
      move_on(it);
      return Taken::left;
    }
    // From now on the request holds its head, and what its body reserves
    // once it is admitted, until it has been served.
    room_policy::BodyStart start;
    start.head_bytes = came - c.pending.size();
    start.declared = length ? std::optional<std::size_t>(static_cast<std::size_t>(*length)) : std::nullopt;
    start.limit = rule.limit;
    start.time = rule.time;
    parser.body_limit(rule.limit);
    parser.eager(true);
    c.phase_ = Phase::body;
    c.continue_due_ = expects_continue(parser);
    start.waits_for_leave = c.continue_due_;
    if (!policy_.begin_body(*c.ledger_, start)) {
      take_unread(c, 0);
      // A body that waits for its first bytes is watched for them; one that
      // waits for room is not.
      if (policy_.parked(*c.ledger_))
        wait_for(it, Read::wait_read);
      else
        unwatch(it);
      return Taken::waits;
    }
    reserve_text(c);
    // What of the body the peek saw comes with the head, unless the client
    // waits for leave to send it (it sends none before the interim answer).
    std::size_t with = 0;
    if (c.unread_ != 0 && !c.continue_due_) {
      const std::size_t size = policy_.read_size(*c.ledger_);
      if (policy_.may_read(*c.ledger_, size)) {
        reserve_text(c);
        with = std::min(size, peeked_ - c.unread_);
      }
    }
    take_unread(c, with);
    return Taken::body;
  }

  // Takes the head bytes that `pending` already holds off the socket, and
  // `with` bytes of the body after them; those go to `pending`.
  void take_unread(Connection& c, std::size_t with) {
    if (c.unread_ == 0) return;
    const std::size_t want = c.unread_ + with;
    std::size_t got = 0;
    error_code ec;
    if (c.read_now(buffer_, want, got, ec) != Read::data) got = 0;
    if (got > c.unread_) {
      policy_.brought(*c.ledger_, got - c.unread_);
      c.pending.append(buffer_ + c.unread_, got - c.unread_);
    }
    c.unread_ = 0;
  }

  // The text of `c`'s body takes the capacity the policy gives it, at once
  // (the room reads no more than the reservation allows), and exactly
  // (`reserve` would take twice the old capacity whenever that is more).
  // Nothing past its bytes is written: a fresh block's pages come only as
  // the bytes do.
  void reserve_text(Connection& c) {
    std::string& body = c.request_->get().body();
    const std::size_t capacity = policy_.text_room(*c.ledger_);
    if (capacity <= body.capacity()) return;
    std::string grown;
    grown.reserve(capacity);
    grown.append(body);
    body.swap(grown);
    // A block the allocator takes back from a freed one brings the pages it
    // had, which the process held before the body came: alone, a body may
    // keep them (the next large body costs no page faults); beside other
    // bodies or answers, whose blocks may bring theirs too, each body holds
    // the memory of what came of it, not of its declared length.
    if (!policy_.alone(*c.ledger_)) give_back_untouched(body);
  }

  // The pages of a large text that its bytes have not reached go back to
  // the system.
  static void give_back_untouched(std::string& text) {
    static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(text.data());
    const std::uintptr_t from = (start + text.size() + 1 + page - 1) / page * page;
    const std::uintptr_t to = (start + text.capacity()) / page * page;
    if (to > from && to - from >= kUntouchedAtLeast)
      ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  }

  // The loop is woken for `c`'s socket once `bytes` wait on it.
  static void wake_at_least(Connection& c, std::size_t bytes) {
    const int low = static_cast<int>(std::min<std::size_t>(bytes, std::numeric_limits<int>::max()));
    if (low == c.low_water_) return;
    if (::setsockopt(c.fd(), SOL_SOCKET, SO_RCVLOWAT, &low, sizeof low) == 0) c.low_water_ = low;
  }

  // Bodies that waited for room are admitted: their reading goes on.
  void admit() {
    for (room_policy::Id fd : policy_.admit()) {
      auto it = entry(fd);
      if (it == waiting_.end() || it->second.connection->phase_ != Phase::body) continue;
      reserve_text(*it->second.connection);
      again_.push_back(fd);
    }
  }

  // What becomes of `c` once its answer is out: it waits for its next
  // request, or drains what its client still sends and closes (a
  // connection closed to make way for another closes at once), and what it
  // had read ahead goes with it.
  static void answer_then(Connection& c, bool keep) {
    c.after_ = keep ? After::wait : c.linger_ && !c.make_way_ ? After::drain : After::close;
    if (!keep) c.pending.clear();
  }

  // The answer `head_in` queued goes out from here, with no slot taken.
  // False when the answers' budget has no room for it: it is closed.
  bool answer_here(Entry it, bool keep) {
    Connection& c = *it->second.connection;
    answer_then(c, keep);
    c.answer_written_ = 0;
    if (!begin_answer(c)) {
      c.write_failed(kNoRoom);
      end(it, std::nullopt);
      return false;
    }
    return true;
  }

  // The connection's answer is queued: it goes out from the room, and its
  // bytes count among the answers, if the policy finds room for them.
  bool begin_answer(Connection& c) {
    c.phase_ = Phase::send;
    auto admitted = policy_.begin_answer(*c.ledger_, c.outgoing_.size() - c.out_at_, answer_bytes(c), c.answer_written_);
    for (room_policy::Id fd : admitted.closed) close_answer(fd);
    return admitted.in;
  }

  // An answer the policy closed to make room for others.
  void close_answer(room_policy::Id fd) {
    auto it = entry(fd);
    if (it == waiting_.end()) return;
    it->second.connection->write_failed(kNoRoom);
    end(it, std::nullopt);
  }

  // Parses the body bytes that came. False once the body is done or failed.
  bool take_body(Connection& c) {
    std::string& body = c.request_->get().body();
    c.request_error_ = feed(c, false);
    policy_.body_holds(*c.ledger_, body.size() + c.pending.size());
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
  static std::size_t answer_bytes(const Connection& c) { return c.outgoing_.size() - c.out_at_ + c.pending.size(); }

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

  void wait_for(Entry it, Read read) {
    watch(it->first, read == Read::wait_read ? EPOLLIN : EPOLLOUT, it->second.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD);
    it->second.watched = true;
  }

  // Reads what has come and writes what is queued; the connection stays
  // waiting, goes on to a slot, or ends.
  void pump(Entry it) {
    Connection& c = *it->second.connection;
    if (c.phase_ == Phase::body && c.ledger_->queued) {
      // Bytes of a body that waited for them came: it is admitted, or waits
      // for room like the others.
      if (!policy_.arrived(*c.ledger_)) return unwatch(it);
      reserve_text(c);
    }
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
        if (c.outgoing_.capacity() < had) policy_.gave_back(had);
        if (c.phase_ == Phase::send)
          policy_.answer_wrote(*c.ledger_, wrote, c.outgoing_.size() - c.out_at_, answer_bytes(c));
        switch (result) {
          case Read::data: break;
          case Read::wait_read:
          case Read::wait_write: return wait_for(it, result);
          case Read::failed: c.write_failed(ec); return end(it, std::nullopt);
          case Read::end:
          case Read::dropped: return end(it, std::nullopt);
        }
      }
      std::size_t room = room_policy::kReadChunk;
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
              case Taken::left:
              case Taken::waits: return;
              case Taken::answered: continue;
              case Taken::body: break;
            }
            if (!take_body(c)) return move_on(it);
            continue;
          }
          room = std::min(room_policy::kReadChunk, settings_.head_limit - c.pending.size());
          break;
        case Phase::body:
          room = policy_.read_size(*c.ledger_);
          if (!policy_.may_read(*c.ledger_, room)) {
            // The body waits for more room, its socket unread, or for more
            // of its bytes: a step's worth, when a few wait (the sweep has
            // it read again).
            if (c.ledger_->queued) return unwatch(it);
            // A deferred body is woken once its step's worth waits on its
            // socket (a sender that keeps up is read at once), or by the
            // sweep when no more came; what its transport holds counts.
            if (c.ledger_->deferred) {
              const std::size_t step = c.ledger_->step_waiting;
              wake_at_least(c, step - std::min(step - 1, c.buffered()));
            } else {
              // None of its bytes wait, yet the loop may have been woken
              // for it: only a read tells whether its peer ended it (the
              // end of a stream is readable, and would wake the loop again
              // and again while its body kept its room to its deadline).
              std::size_t got = 0;
              error_code ec;
              switch (c.peek_now(buffer_, 1, got, ec)) {
                case Read::end: return broken_body(it, http::error::partial_message);
                case Read::failed: return broken_body(it, ec);
                case Read::dropped: return end(it, std::nullopt);
                case Read::data: continue;
                case Read::wait_read:
                case Read::wait_write: break;
              }
            }
            return wait_for(it, Read::wait_read);
          }
          wake_at_least(c, 1);
          reserve_text(c);
          // A client that waits for leave to send its body gets it once the
          // body is admitted.
          if (std::exchange(c.continue_due_, false)) {
            c.send(kContinue);
            continue;
          }
          break;
        case Phase::drain:
          if (c.drain_left_ == 0) return end(it, std::nullopt);
          room = std::min(room_policy::kReadChunk, c.drain_left_);
          break;
      }
      std::size_t got = 0;
      error_code ec;
      // While the head comes, nothing past its end is read: the bytes of
      // the body that follow wait on the socket until the body is admitted.
      Read read = c.phase_ == Phase::head ? c.peek_now(buffer_, room, got, ec) : c.read_now(buffer_, room, got, ec);
      if (read == Read::data && c.phase_ == Phase::head) {
        const std::size_t head = head_part(c, buffer_, got);
        auto made = policy_.head_room(*c.ledger_, head);
        for (room_policy::Id fd : made.closed)
          if (fd != it->first)
            if (auto victim = entry(fd); victim != waiting_.end()) {
              // A body that waited for room with its head among the heads
              // is refused as a body.
              if (victim->second.connection->phase_ == Phase::body)
                broken_body(victim, kNoRoom);
              else
                end(victim, kNoRoom);
            }
        if (!made.in) return end(it, kNoRoom);
        if (ends_head(c, buffer_, head)) {
          // The head is parsed before its bytes are taken; `take_head`
          // takes them, with what of an admitted body the peek saw.
          peeked_ = got;
          c.unread_ = head;
          policy_.brought(*c.ledger_, head);
          c.pending.append(buffer_, head);
          policy_.head_holds(*c.ledger_, c.pending.size());
          continue;
        }
        read = c.read_now(buffer_, head, got, ec);
      }
      switch (read) {
        case Read::data:
          if (c.phase_ == Phase::drain) {
            c.drain_left_ -= std::min(got, c.drain_left_);
            continue;
          }
          policy_.brought(*c.ledger_, got);
          c.pending.append(buffer_, got);
          if (c.phase_ == Phase::head) policy_.head_holds(*c.ledger_, c.pending.size());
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
        case Read::wait_write:
          if (c.phase_ == Phase::body) policy_.none_waiting(*c.ledger_);
          return wait_for(it, read);
      }
    }
  }

  // The body stopped coming, or found no room in time: the request goes on
  // with why, for its server's answer.
  void broken_body(Entry it, const error_code& why) {
    it->second.connection->request_error_ = why;
    move_on(it);
  }

  // Takes a connection out of the room. A request on its way to a slot keeps
  // its body's reservation until it has been served.
  std::unique_ptr<Connection> leave(Entry it) {
    auto connection = std::move(it->second.connection);
    if (it->second.watched) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->first, nullptr);
    waiting_.erase(it);
    policy_.leave_room(*connection->ledger_);
    return connection;
  }

  // The request goes on to a slot. A body that did not come whole is not
  // kept, and its reservation is free at once: its server refuses it, here
  // when it can.
  void move_on(Entry it) {
    Connection& c = *it->second.connection;
    if (c.phase_ == Phase::body && c.request_error_) {
      std::string().swap(c.request_->get().body());
      policy_.body_failed(*c.ledger_);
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
    policy_.forget(connection->fd());
    if (why) connection->head_failed(*why, !connection->pending.empty());
  }

  // What the policy's sweep ended is carried out, and freed memory goes
  // back to the system when it says so, or when the process holds much.
  void sweep() {
    auto swept = policy_.sweep([this] { return idle(); });
    for (room_policy::Id fd : swept.resumed)
      if (auto it = entry(fd); it != waiting_.end() && it->second.connection->phase_ == Phase::body) again_.push_back(fd);
    for (const auto& ending : swept.ended) {
      auto it = entry(ending.id);
      if (it == waiting_.end()) continue;
      Connection& c = *it->second.connection;
      switch (c.phase_) {
        case Phase::head: end(it, error_code(boost::beast::error::timeout)); break;
        case Phase::body:
          broken_body(it, ending.why == room_policy::Why::no_room ? kNoRoom : error_code(boost::beast::error::timeout));
          break;
        case Phase::send:
          c.write_failed(boost::beast::error::timeout);
          end(it, std::nullopt);
          break;
        case Phase::drain: end(it, std::nullopt); break;
      }
    }
    if (swept.trim || (policy_.trim_due() && holds_much())) {
      give_back_memory();
      least_resident_ = resident_memory();
      if (swept.trim) rest_resident_ = least_resident_;
    }
  }

  // Freed memory is kept for the next large request until the room is
  // quiet, which a crowd of large requests renewed as they are answered
  // never lets it be: the blocks that their bodies, parsed forms and
  // answers left free stay in the arenas beside those in use, resident,
  // and no budget counts them (beside sixteen clients of whole 30 MB bodies,
  // about 200 MiB free beside 250 MiB in use). So once the process holds
  // `kAboveRest` more than at rest (as it started, or as memory went back
  // when the room was last quiet: an honest request alone stays below
  // that, even a 16 MiB prompt of prose, the event that holds the most) and has
  // grown by `kRegrowth` past the least it held since memory last went
  // back, it goes back at once: the crowd's requests pay the page faults of
  // what they take, and the process holds little more than the budgets
  // count. Looked at only while freed memory waits to go back (a large
  // body or answer was given back since the room was last quiet).
  bool holds_much() {
    const Clock::time_point now = Clock::now();
    if (now < next_look_) return false;
    next_look_ = now + kLookEvery;
    const std::size_t resident = resident_memory();
    least_resident_ = std::min(least_resident_, resident);
    return resident >= rest_resident_ + kAboveRest && resident - least_resident_ >= kRegrowth;
  }

  // Whether no request waits for a slot or is being served.
  bool idle() {
    if (!ready_.empty()) return false;
    return slots_.idle();
  }

  // Gives the requests that are in a slot and a thread each, in the order
  // they came, as far as the slots and the service budget let them (see
  // request_slots.hpp); the others wait, holding their bodies' room. The
  // thread's waits on a model give the slot and the count back meanwhile,
  // its wait count held among the waits.
  void dispatch() {
    for (; !ready_.empty(); ready_.pop_front()) {
      Connection& c = *ready_.front();
      const std::uint64_t ticket = slots_.queue(slots_.count(c.request_ ? std::string_view(c.request_->get().body())
                                                                        : std::string_view()));
      queued_.emplace(ticket, std::move(ready_.front()));
    }
    for (const RequestSlots::Place& place : slots_.admit()) {
      auto it = queued_.find(place.ticket);
      Connection* connection = it->second.release();
      queued_.erase(it);
      try {
        std::thread([room = shared_from_this(), connection, place] {
          std::unique_ptr<Connection> owned(connection);
          bool keep = false;
          try {
            RequestSlots::Waits hooks(room->slots_, place);
            blocking_wait::Installed waits(hooks);
            keep = owned->serve();
          } catch (...) {
            // A request that fails in a way nobody caught ends its connection only.
          }
          room->finished(std::move(owned), keep, place);
        }).detach();
      } catch (const std::system_error&) {
        // No thread to serve it: the client sees the connection close.
        policy_.forget(connection->fd());
        delete connection;
        slots_.finish(place);
      }
    }
  }

  // On a request thread: the answer goes out as far as the peer takes it at
  // once, and the connection goes back to the room, which writes the rest
  // and then waits for the next request, drains or closes. The slot is
  // given back after that, so that `stop`, which waits for every slot, sees
  // all the request did; the loop is woken last, so that it finds the slot
  // free for a request that waits for one.
  void finished(std::unique_ptr<Connection> connection, bool keep, const RequestSlots::Place& place) {
    answer_then(*connection, keep);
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
    slots_.finish(place);
  }

  void wake() {
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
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
      if (!begin_answer(c)) {
        c.write_failed(kNoRoom);
        policy_.forget(c.fd());
        continue;
      }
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
    queued_.clear();
    slots_.drop_queue();
    returned.clear();
    slots_.wait_idle();
    return result;
  }

  const Settings settings_;
  const std::size_t descriptors_;  // the open files the connections are kept under (0: not known)
  room_policy::Policy policy_;
  const int epoll_;
  const int wake_;
  int listen_fd_ = -1;
  // After a failed accept the listener rests until a time; at the
  // connection limit with none to close, it pauses until one closes.
  bool resting_ = false;
  Clock::time_point resting_until_{};
  bool accepting_paused_ = false;
  std::unordered_map<int, Waiting> waiting_;
  std::deque<std::unique_ptr<Connection>> ready_;
  // Requests that wait for a slot and the service budget, by their tickets.
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> queued_;
  std::vector<int> again_;  // connections to pump again: their turn ended with more to read, or room came
  // Resident memory, for `holds_much`: when it is looked at next, what the
  // process held at rest, and the least since memory last went back (0
  // when it could not be read: then none goes back for it).
  Clock::time_point next_look_{};
  std::size_t rest_resident_ = 0;
  std::size_t least_resident_ = 0;
  char buffer_[room_policy::kReadChunk];
  std::size_t peeked_ = 0;  // of `buffer_`, what the last peek saw
  std::mutex mutex_;
  RequestSlots slots_;  // wakes the loop when a request may take a slot
  bool stopped_ = false;
  std::vector<std::unique_ptr<Connection>> returned_;
};

Status serve(int listen_fd, int stop_fd, const Settings& settings,
             const std::function<std::unique_ptr<Connection>(int fd)>& accepted,
             const std::function<Status(int error_number)>& accept_failed) {
  Settings used = settings;
  const std::size_t descriptors = raise_open_file_limit();
  if (used.connections == 0 && descriptors != 0) used.connections = room_policy::connections_under(descriptors, used.slots);
  tune_allocator();
  auto room = std::make_shared<Room>(used, descriptors);
  return room->run(listen_fd, stop_fd, accepted, accept_failed);
}

void tune_allocator() {
  // Each request runs on a thread of its own, and the allocator gives
  // threads that run at once arenas of their own; what a large request
  // leaves at the top of one stays there for the next request on it (which
  // is why a large body costs no page faults) until the room is quiet and
  // gives it back (`give_back_memory`), or the process holds much (see
  // `Room::holds_much`). Few arenas keep that to a few large
  // requests' worth, however many ran at once (the service budget serves
  // the largest one at a time, so one arena beside the main one's is
  // enough); threads that share one take turns only for allocations too
  // large for their own caches. An arena made before this stays in use, so
  // a server sets this before it starts threads of its own. The
  // thresholds are set as the allocator's own adjustment would set them
  // after the first large request: below the largest body, a block comes
  // from an arena and its pages stay.
  ::mallopt(M_ARENA_MAX, kArenas);
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kKeptTop);
}

std::size_t raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // An unlimited hard limit is more than the kernel hands out: ask for a
    // million then.
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0 && limit.rlim_cur < (1u << 20)) {
      raised.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1u << 20);
      ::setrlimit(RLIMIT_NOFILE, &raised);
    }
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : static_cast<std::size_t>(limit.rlim_cur);
}

void give_back_memory() {
  // glibc's trim gives back the free pages of every arena and the top of
  // the main one; the top of a thread's arena goes back only when a large
  // block is freed in that arena while the trim threshold is below it. So
  // for a moment the threshold is low, and threads, one on each arena (a
  // new thread takes an arena that no thread uses, while there is one),
  // each free such a block; then the threshold that keeps tops between
  // requests is back.
  ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  constexpr int kThreads = 2 * kArenas;
  std::mutex mutex;
  std::condition_variable all_in;
  int in = 0;
  std::vector<std::thread> threads;
  try {
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&] {
        void* block = std::malloc(kTrimBlock);
        if (block) static_cast<volatile char*>(block)[0] = 0;
        std::unique_lock lock(mutex);
        ++in;
        all_in.notify_all();
        // Each keeps its arena until all have one.
        all_in.wait_for(lock, std::chrono::seconds(1), [&] { return in == kThreads; });
        lock.unlock();
        std::free(block);
      });
  } catch (const std::system_error&) {
    // Fewer threads: what they reach goes back.
    std::lock_guard lock(mutex);
    in = kThreads;
    all_in.notify_all();
  }
  for (auto& thread : threads) thread.join();
  ::malloc_trim(0);
  ::mallopt(M_TRIM_THRESHOLD, kKeptTop);
}

}  // namespace wendro::http_intake
