/*
 * Keeps a model loaded in a separate worker process and lets other processes use it over a
 * loopback TCP socket. start_pellomar_worker reuses a live endpoint, or spawns the same
 * executable, waits for a readiness line on its stdout and reads the endpoint file with port and
 * token. On the spawned side run_pellomar_worker takes the owner lock, loads the model, listens,
 * writes the file and only then reports ready. serve_loop then gives each connection a thread, all
 * sharing one Worker, until a shutdown request, idleness or an error ends it.
 */
#include "wendro/pellomar/worker.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "wendro/config/snapshots.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/inference_line.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/random.hpp"
#include "wendro/core/process.hpp"
#include "wendro/core/runtime_dir.hpp"
#include "wendro/core/sha256.hpp"
#include "wendro/core/terminal.hpp"
#include "wendro/pellomar/inference.hpp"
#include "wendro/pellomar/model.hpp"

extern char** environ;

namespace wendro::pellomar {

using inference::IoFailure;

namespace {

constexpr auto kReadyWait = std::chrono::seconds(600);
// One limit for the whole exchange: reading the request, waiting for a turn at scoring and writing
// the reply all draw on it.
constexpr auto kConnectionDeadline = std::chrono::seconds(300);
constexpr auto kIdle = std::chrono::seconds(900);
constexpr std::size_t kMaxConnections = 16;

std::string make_token() {
  std::string a = random::uuid_v4(), b = random::uuid_v4();
  std::string out;
  for (char c : a + b)
    if (c != '-') out.push_back(c);
  return out;
}

// CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not show
// how much of a token matched.
bool tokens_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void worker_debug(const std::string& line) {
  if (config::debug_log_enabled()) log::write(log::Level::debug, line);
}

// Owns a descriptor. The move constructor rules out copies, and a moved-from object holds -1,
// which reset does not close, so each descriptor is closed once, on early returns too.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// ----- the worker's serving state -----------------------------------------

struct Worker {
  PellomarEndpoint endpoint;
  PellomarSessionCache cache;
  std::mutex scoring;  // one scoring at a time; also guards the cache
  std::atomic<bool> shutdown{false};
  int wake_write = -1;

  // Guards `conns` and the outcome fields of each Conn. Being separate from `scoring`, it lets the
  // loop accept and join while a long scoring runs.
  std::mutex m;
  std::condition_variable changed;
  struct Conn {
    int fd;
    std::thread thread;
    bool done = false;
    bool aborted = false;           // cut by the shutdown while it still ran
    std::optional<Error> failure;   // how it ended, when it failed
  };
  // A list, because each thread keeps a reference to its own element, which must stay put while
  // others are added and erased.
  std::list<Conn> conns;
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();

  // Ends the poll in serve_loop through a pipe. The pipe does not block; when it is full the write
  // fails, which can be ignored, as the bytes already in it wake the loop.
  void wake() {
    char c = 1;
    [[maybe_unused]] auto n = ::write(wake_write, &c, 1);
  }
};

Result<PellomarResponse> serve_request(Worker& w, PellomarRequest request) {
  switch (request.op) {
    // Answered without the scoring lock, so a ping gets its reply even while a long scoring runs.
    case PellomarRequest::Op::ping: {
      PellomarResponse r;
      r.op = PellomarResponse::Op::ready;
      r.model = w.endpoint.model;
      r.pid = w.endpoint.pid;
      return r;
    }
    case PellomarRequest::Op::shutdown: {
      PellomarResponse r;
      r.op = PellomarResponse::Op::stopping;
      return r;
    }
    case PellomarRequest::Op::score: break;
  }
  if (request.events.empty() || request.events.size() > kMaxEvents)
    return fail("Pellomar request has an invalid event count");
  std::lock_guard lock(w.scoring);
  auto scored = score_pellomar_trace(w.cache, request.session, std::move(request.events));
  if (!scored) return fail(scored.error().to_string());
  PellomarResponse r;
  r.op = PellomarResponse::Op::scores;
  r.scores = std::move(scored->scores);
  r.events = scored->events;
  return r;
}

// Handles one request line; the calling thread closes the socket. A returned failure concerns the
// connection, whereas a failed scoring is sent to the client as an error reply and counts as
// served.
Status serve_pellomar_connection(Worker& w, int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kConnectionDeadline;
  int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return fail(errno_text(errno));
  inference::LineReader reader(fd);
  auto line = reader.read_line(deadline);
  auto timed_out = [](const Error& e) {
    const auto* io = inference::io_failure(e);
    return io && io->kind == IoFailure::Kind::timed_out;
  };
  if (!line) {
    if (timed_out(line.error())) return fail("Pellomar client request timed out");
    return tl::unexpected(line.error());
  }
  if (!*line) return {};
  std::string_view body = **line;
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  auto envelope = read_envelope(body);
  if (!envelope) return tl::unexpected(envelope.error());
  if (!tokens_equal(envelope->token, w.endpoint.token)) return fail("Pellomar service rejected an invalid token");
  const bool stopping = envelope->request.op == PellomarRequest::Op::shutdown;
  auto reply = serve_request(w, std::move(envelope->request));
  const std::string text = reply_line(reply);
  if (auto written = inference::write_inference_line(fd, text, deadline); !written) {
    if (timed_out(written.error())) return fail("Pellomar client request timed out");
    return written;
  }
  // Only after the reply is out: once the flag is up, the stop sequence cuts open sockets, and
  // this one could lose its answer.
  if (stopping) {
    w.shutdown = true;
    w.wake();
  }
  return {};
}

Result<std::pair<Fd, std::uint16_t>> bind_listener() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) return fail(errno_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel pick a free port, which getsockname reads back below. The loopback
  // address limits clients to this machine.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(errno_text(errno));
  if (::listen(fd.fd, 128) != 0) return fail(errno_text(errno));
  socklen_t len = sizeof addr;
  if (::getsockname(fd.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(errno_text(errno));
  return std::pair{std::move(fd), ntohs(addr.sin_port)};
}

// Each round joins finished threads, looks at the shutdown flag and the idle time, then sleeps in
// poll. It returns success on shutdown or idleness and leaves connections that are still open for
// the caller to end.
Status serve_loop(Worker& w, int listener, int wake_read) {
  for (;;) {
    std::size_t running = 0;
    {
      std::unique_lock lock(w.m);
      for (auto it = w.conns.begin(); it != w.conns.end();) {
        if (it->done) {
          // Does not deadlock although `m` is held: `done` is set under the same lock, so a thread
          // seen as done has already released it.
          it->thread.join();
          if (it->failure) worker_debug("Pellomar client request failed: " + it->failure->to_string());
          it = w.conns.erase(it);
          w.last_activity = std::chrono::steady_clock::now();
        } else {
          ++it;
        }
      }
      running = w.conns.size();
    }
    if (w.shutdown) return {};
    const auto now = std::chrono::steady_clock::now();
    int timeout_ms = 60'000;
    if (running == 0) {
      const auto idle_end = w.last_activity + kIdle;
      if (now >= idle_end) return {};
      // The cast cuts off fractions, so 0.4 ms left would become 0 and poll would return at once,
      // again and again; the added 1 prevents that. With 20 s left this gives 20001, with 15
      // minutes the cap of 60000.
      timeout_ms = static_cast<int>(
          std::min<long long>(60'000, std::chrono::duration_cast<std::chrono::milliseconds>(idle_end - now).count() + 1));
    }
    // With 16 connections running, the listener is not watched for input, so waiting clients stay
    // queued in the kernel without keeping the loop busy. A finishing thread wakes the loop, which
    // then counts again.
    pollfd fds[2] = {{wake_read, POLLIN, 0}, {listener, static_cast<short>(running < kMaxConnections ? POLLIN : 0), 0}};
    const int n = ::poll(fds, 2, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (fds[0].revents & POLLIN) {
      char buf[64];
      [[maybe_unused]] auto r = ::read(wake_read, buf, sizeof buf);
    }
    if (fds[1].revents & POLLIN) {
      const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        return fail(errno_text(errno));
      }
      std::lock_guard lock(w.m);
      w.last_activity = std::chrono::steady_clock::now();
      // The lock lasts until `thread` is set, so a connection that ends at once cannot be marked
      // done before there is a thread to join.
      auto& c = w.conns.emplace_back(Worker::Conn{conn, {}, false});
      c.thread = std::thread([&w, &c] {
        auto served = serve_pellomar_connection(w, c.fd);
        // Closing and clearing the descriptor happen under the lock, because the stop sequence
        // calls shutdown on it under the same lock and must not hit a number that has been reused.
        std::lock_guard l(w.m);
        if (!served) c.failure = std::move(served.error());
        ::close(c.fd);
        c.fd = -1;
        c.done = true;
        w.wake();
      });
    }
  }
}

}  // namespace

// Separates "nobody serves there" from other failures, and read_pellomar_endpoint takes it as no
// worker. A timeout is not included, since a slow worker may still hold the model.
bool is_connection_failure(const Error& error) {
  const auto* io = inference::io_failure(error);
  if (!io) return false;
  if (io->kind == IoFailure::Kind::unexpected_eof) return true;
  if (io->kind != IoFailure::Kind::system) return false;
  switch (io->code) {
    case ECONNREFUSED: case ECONNRESET: case ECONNABORTED: case ENOTCONN: case EPIPE: return true;
    default: return false;
  }
}

Result<fs::path> locate_pellomar_endpoint(const std::string& model) {
  auto dir = runtime::ensure_temp_dir();
  if (!dir) return tl::unexpected(dir.error());
  // Hashing gives a name of fixed length without path separators, whatever the model is called.
  // With the protocol number in it, workers of different protocols do not share a file.
  return *dir / ("pellomar-" + sha256::hex_digest("pellomar-" + std::to_string(kProtocol) + ":" + model) + ".json");
}

Status write_pellomar_endpoint(const fs::path& path, const PellomarEndpoint& endpoint) {
  // Written beside the target and renamed over it, so a reader finds the old file or the new one,
  // not half of one. It holds the token, hence mode 0600; O_EXCL makes the open fail if the name
  // is already taken.
  const fs::path tmp = runtime::replace_extension(path, random::uuid_v4() + ".tmp");
  const std::string text = endpoint_json(endpoint);
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.fd < 0) return fail(Error(errno_text(errno)).context("failed to create " + tmp.string()));
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto n = ::write(fd.fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::unlink(tmp.c_str());
      return fail(Error(errno_text(e)).context("failed to write " + tmp.string()));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  fd.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return fail(Error(errno_text(e)).context("failed to replace " + path.string()));
  }
  return {};
}

// The file alone proves little, as its worker may be gone and the port in other hands. The reply
// must carry the same model and process number.
Status verify_pellomar_endpoint(const PellomarEndpoint& endpoint) {
  PellomarRequest ping;
  auto answer = send_pellomar_request(endpoint, ping);
  if (!answer) return tl::unexpected(answer.error());
  if (answer->op != PellomarResponse::Op::ready || answer->model != endpoint.model || answer->pid != endpoint.pid)
    return fail("Pellomar endpoint returned inconsistent owner identity");
  return {};
}

// Three outcomes: an endpoint that has just answered a ping, an empty optional when there is no
// file or nobody serves it, and an error when the file is there but cannot be used.
Result<std::optional<PellomarEndpoint>> read_pellomar_endpoint(const fs::path& path, const std::string& model) {
  // An endpoint is a short line: a longer file is read no further and fails to parse.
  auto text = files::read_file(path, {.follow_links = false, .limit = 65537});
  if (!text) {
    if (files::names_nothing(text.error())) return std::optional<PellomarEndpoint>();
    return fail(std::move(text.error()).context("failed to read " + path.string()));
  }
  auto endpoint = read_endpoint_json(*text);
  if (!endpoint) return tl::unexpected(std::move(endpoint.error()).context("Malformed Pellomar endpoint"));
  if (endpoint->protocol != kProtocol || endpoint->model != model) return fail("Incompatible Pellomar endpoint");
  if (auto ok = verify_pellomar_endpoint(*endpoint); !ok) {
    if (is_connection_failure(ok.error())) return std::optional<PellomarEndpoint>();
    return tl::unexpected(ok.error());
  }
  return std::optional<PellomarEndpoint>(std::move(*endpoint));
}

// `election` is held until the return, through the child's whole start, so that callers arriving
// together do not each spawn a worker.
Result<PellomarEndpoint> start_pellomar_worker(const fs::path& path, const std::string& model) {
  auto election = runtime::acquire_owner_lock(path);
  if (!election) return tl::unexpected(election.error());
  auto found = read_pellomar_endpoint(path, model);
  if (!found) {
    // A file whose port now answers something else (or nothing sensible) is
    // stale when no worker holds the owner lock: start a new one over it.
    const fs::path owner = runtime::replace_extension(path, "owner");
    auto probe = files::LockFile::acquire(owner, files::LockFile::Wait::try_once);
    // Matched by wording, so both texts must stay equal to those in read_pellomar_endpoint. Such a
    // file is not replaced, even when the owner lock is free.
    const std::string& what = found.error().outermost();
    if (!probe || !*probe || what == "Incompatible Pellomar endpoint" || what == "Malformed Pellomar endpoint")
      return tl::unexpected(found.error());
  } else if (*found) {
    return std::move(**found);
  }
  {
    // A lock that is taken means a worker is there but not reachable yet, or no longer. The probe
    // has to end with this block: the child tries the same lock just once and would give up if it
    // were still held.
    const fs::path owner = runtime::replace_extension(path, "owner");
    auto probe = files::LockFile::acquire(owner, files::LockFile::Wait::try_once);
    if (!probe) return tl::unexpected(probe.error());
    if (!*probe) return fail("Pellomar owner is still starting or stopping; no second model will be loaded");
  }
  int out_pipe[2], err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0)
    return fail(Error(errno_text(errno)).context("Creating the Pellomar worker stderr pipe"));
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    return fail(Error(errno_text(e)).context("Starting the Pellomar model worker"));
  }
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]), err_read(err_pipe[0]), err_write(err_pipe[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The pipe ends are close-on-exec but copies made by dup2 are not, so the child keeps them as
  // stdout and stderr only.
  posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.fd, 2);
  process::ChildAttributes attr(process::ChildAttributes::Detach::session);
  std::string exe = "/proc/self/exe";
  std::vector<std::string> args{"wendro", "pellomar-worker", "--model", model};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, attr.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(Error(errno_text(rc)).context("Starting the Pellomar model worker"));
  // While the parent holds a write end, the reader below sees no end of file from a dead worker
  // and would wait the full ten minutes.
  out_write.reset();
  err_write.reset();
  // Reaped in the background so the worker never lingers as a zombie of this process.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  // Takes the descriptor out of `err_read`, as this thread may outlive the function. Reading on
  // until the worker closes stderr keeps the worker from blocking on a full pipe.
  std::thread([fd = std::exchange(err_read.fd, -1)] {
    inference::LineReader relay(fd);
    for (;;) {
      auto line = relay.read_line();
      if (!line) {
        log::styled("\x1b[91m", "Pellomar worker stderr relay failed: " + line.error().to_string());
        break;
      }
      if (!*line) break;
      std::string_view text = **line;
      if (text.ends_with("\r\n")) text.remove_suffix(2);
      else if (text.ends_with('\n')) text.remove_suffix(1);
      log::styled("\x1b[91m", "Pellomar worker: " + std::string(text));
    }
    ::close(fd);
  }).detach();

  inference::LineReader reader(out_read.fd);
  auto line = reader.read_line(std::chrono::steady_clock::now() + kReadyWait);
  if (!line) {
    const auto* io = inference::io_failure(line.error());
    if (io && io->kind == IoFailure::Kind::timed_out) return fail("Pellomar worker initialization timed out");
    return tl::unexpected(line.error());
  }
  if (!*line) return fail("Pellomar worker exited before becoming ready");
  std::string_view body = **line;
  if (body.ends_with('\n')) body.remove_suffix(1);
  if (body != R"({"Ok":null})") {
    // An error line makes read_reply fail with the worker's own message, which is passed on as it
    // is. Any other line is reported as invalid readiness.
    auto err = read_reply(body);
    const bool is_err = body.starts_with(R"({"Err":)") && !err;
    if (is_err) return tl::unexpected(err.error());
    return fail(Error("Invalid Pellomar worker readiness").caused_by(err ? std::string("unexpected reply") : err.error().to_string()));
  }
  auto text = files::read_file(path);
  if (!text) return tl::unexpected(text.error());
  auto endpoint = read_endpoint_json(*text);
  if (!endpoint) return tl::unexpected(endpoint.error());
  if (endpoint->protocol != kProtocol || endpoint->model != model)
    return fail("Pellomar worker published an inconsistent endpoint");
  if (auto ok = verify_pellomar_endpoint(*endpoint); !ok) return tl::unexpected(ok.error());
  return std::move(*endpoint);
}

// Ignoring SIGPIPE turns a write to a departed client or starter into an EPIPE error, where the
// signal would end the process.
Status run_pellomar_worker(const std::string& configured) {
  ::signal(SIGPIPE, SIG_IGN);
  auto model = resolve_pellomar_model(configured);
  if (!model) return tl::unexpected(model.error());
  auto path = locate_pellomar_endpoint(*model);
  if (!path) return tl::unexpected(path.error());
  const fs::path owner_path = runtime::replace_extension(*path, "owner");
  // Taken before loading, so a second worker for the same model stops before it opens one. Being
  // declared before `loaded`, the lock is released only after the model is destroyed.
  auto owner = files::LockFile::acquire(owner_path, files::LockFile::Wait::try_once);
  if (!owner) return tl::unexpected(owner.error());
  if (!*owner)
    return fail("Another Pellomar owner already holds the model: " + errno_text(EWOULDBLOCK));

  auto loaded = open_pellomar_model(*model);
  if (!loaded) {
    if (auto w = inference::write_inference_line(1, inference::err_line(loaded.error().to_string())); !w)
      return tl::unexpected(w.error());
    return tl::unexpected(loaded.error());
  }
  auto listener = bind_listener();
  if (!listener) return tl::unexpected(listener.error());

  Worker w;
  w.cache.model = &*loaded;
  w.endpoint.model = *model;
  w.endpoint.port = listener->second;
  w.endpoint.token = make_token();
  w.endpoint.pid = static_cast<std::uint32_t>(::getpid());
  // File first, readiness second, since the starter reads the file as soon as it sees the line.
  // The listener is open already, so a ping sent before the loop runs waits in its queue.
  if (auto written = write_pellomar_endpoint(*path, w.endpoint); !written) return written;
  if (auto ready = inference::write_inference_line(1, inference::ok_line("null")); !ready) {
    // A starter that has gone away is no reason to stop, as later callers find the worker through
    // the file.
    const auto* io = inference::io_failure(ready.error());
    if (!(io && io->kind == IoFailure::Kind::system && io->code == EPIPE)) return ready;
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail(errno_text(errno));
  Fd wake_read(wake[0]), wake_write(wake[1]);
  w.wake_write = wake_write.fd;
  w.last_activity = std::chrono::steady_clock::now();
  auto served = serve_loop(w, listener->first.fd, wake_read.fd);

  // Stop: refuse new connections, cut the open ones, wait for their threads.
  // A connection that was cut is passed over; one that had ended with a
  // failure the loop did not see yet is told of.
  listener->first.reset();
  w.shutdown = true;
  {
    std::lock_guard lock(w.m);
    for (auto& c : w.conns) {
      if (c.done) continue;
      // Cutting the socket ends a blocked read or write but leaves the descriptor for its thread
      // to close. A scoring under way still runs to its end.
      c.aborted = true;
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  for (;;) {
    std::unique_lock lock(w.m);
    if (w.conns.empty()) break;
    auto& c = w.conns.front();
    // The lock is dropped for the join, because the thread needs it to record its end. `c` stays
    // valid meanwhile, as the loop has ended and nothing else removes elements.
    std::thread t = std::move(c.thread);
    lock.unlock();
    if (t.joinable()) t.join();
    lock.lock();
    if (!c.aborted && c.failure)
      worker_debug("Pellomar client disconnected during shutdown: " + c.failure->to_string());
    w.conns.pop_front();
  }
  if (!served) return served;
  // Done while the owner lock is still held, so this cannot remove the file of a successor, which
  // needs that lock before it writes.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT)
    return fail(Error(errno_text(errno)).context("failed to remove " + path->string()));
  return {};
}

}  // namespace wendro::pellomar
