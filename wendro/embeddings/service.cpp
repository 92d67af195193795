/*
 * Serves embedding requests to other local processes over a loopback TCP port. A LoopbackListener
 * supplies the bound socket, spawn_embedding_service hands it to an AcceptLoop, and that runs one
 * accept thread plus one detached thread per connection. Each connection must present the token
 * before it receives the greeting, after which it may send requests until it closes or its
 * deadline passes. The accept loop, the connection threads and stop share a count and a set of
 * open descriptors under one mutex.
 */
#include "wendro/embeddings/service.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "wendro/core/log.hpp"
#include "wendro/embeddings/cache.hpp"
#include "wendro/embeddings/model.hpp"

namespace wendro::embeddings {

namespace asio = boost::asio;
using asio::ip::tcp;

// Binds to port 0 so that the kernel picks a free port, then asks getsockname which one it was.
Result<LoopbackListener> LoopbackListener::bind() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(system_io_error(errno));
  // Built before bind and listen so that its destructor closes the descriptor when one of them
  // fails.
  LoopbackListener listener(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return fail(system_io_error(errno));
  if (::listen(fd, 128) != 0) return fail(system_io_error(errno));
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return fail(system_io_error(errno));
  listener.port_ = ntohs(address.sin_port);
  return listener;
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

// Joins two random 16-byte blocks as 64 lowercase hex digits. Each block has the version and
// variant bits of a random UUID: a byte 6 of 0xab becomes 0x4b, a byte 8 of 0xff becomes 0xbf.
Result<std::string> make_service_token() {
  std::string token;
  for (int n = 0; n < 2; ++n) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return fail("the system's random source failed");
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    for (unsigned char b : bytes) token += fmt::format("{:02x}", b);
  }
  return token;
}

// For equal lengths the time taken does not depend on where the first difference lies, as it would
// with an ordinary comparison.
bool tokens_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

// How one connection ended, for the log.
struct ConnectionEnd {
  // A quiet end is the client closing between messages; it is not logged.
  enum class Kind { quiet, failed, timed_out } kind = Kind::quiet;
  std::string message;
};

bool is_timeout(const Error& error) {
  auto* io = inference::io_failure(error);
  return io && io->kind == inference::IoFailure::Kind::timed_out;
}

ConnectionEnd end_with(const Error& error) {
  if (is_timeout(error)) return {ConnectionEnd::Kind::timed_out, "deadline has elapsed"};
  return {ConnectionEnd::Kind::failed, error.outermost()};
}

// Failures become the error member instead of ending the connection, so the client can send
// another request. Exactly one of vectors and error is set.
EmbeddingResponse answer_request(const EmbeddingRequest& request) {
  EmbeddingResponse response;
  Result<std::vector<Vector>> vectors = std::vector<Vector>{};
  if (request.kind == EmbeddingRequest::Kind::cached) {
    // A model that cannot be had is answered as an error, so that the client
    // does not take this live owner for a gone one.
    auto model = load_local_model();
    if (!model) {
      vectors = fail(model.error());
    } else {
      VectorCache& cache = process_vector_cache();
      // The cache is given the model's revision both here and in the lookup; embed_in_process is
      // passed along as the function that computes vectors.
      cache.load((*model)->revision);
      vectors = cache.embed_cached(request.texts, (*model)->revision, embed_in_process);
    }
  } else {
    vectors = embed_in_process(request.texts);
  }
  if (vectors) {
    response.vectors = to_wire(*vectors);
  } else {
    response.error = vectors.error().outermost();
  }
  return response;
}

// One accepted connection, whose no-delay switch gave `no_delay`.
ConnectionEnd serve_embedding_connection(int fd, const boost::system::error_code& no_delay, const std::string& token,
                                         const std::string& hello_line,
                                         std::chrono::steady_clock::time_point deadline) {
  if (no_delay) return {ConnectionEnd::Kind::failed, no_delay.message()};
  inference::LineReader reader(fd);

  auto auth_line = reader.read_line(deadline);
  if (!auth_line) return end_with(auth_line.error());
  if (!*auth_line) return {};
  auto auth = parse_auth(**auth_line);
  if (!auth) return end_with(auth.error());
  if (!tokens_equal(auth->token, token)) return {ConnectionEnd::Kind::failed, "embedding service rejected a bad token"};
  if (auto w = inference::write_inference_line(fd, hello_line, deadline); !w) return end_with(w.error());

  for (;;) {
    // The same deadline applies to every round. It is a limit on the whole connection, not on each
    // request, so a steady stream of requests does not extend it.
    auto line = reader.read_line(deadline);
    if (!line) return end_with(line.error());
    if (!*line) return {};
    auto request = parse_request(**line);
    if (!request) return end_with(request.error());
    // Exactly 256 texts are accepted; 257 end the connection without a reply.
    if (request->texts.size() > kMaxBatchTexts)
      return {ConnectionEnd::Kind::failed, "embedding service batch exceeds text limit"};
    EmbeddingResponse response = answer_request(*request);
    auto json = record_json(response);
    if (!json) return end_with(json.error());
    if (json->size() > inference::kLineLimit - 1) {
      // Too large for one line: answered as an error rather than a silent close.
      EmbeddingResponse refused;
      refused.error = "local inference service message exceeds byte limit";
      json = record_json(refused);
      debug_line("Embedding service client failed: local inference service message exceeds byte limit");
    }
    if (auto w = inference::write_inference_line(fd, *json, deadline); !w) return end_with(w.error());
  }
}

// Owns the listening socket and its accept thread. The connection threads hold a bare pointer to
// this object, so it must outlive them, which stop ensures by waiting for active_ to reach zero.
class AcceptLoop final : public EmbeddingService, public std::enable_shared_from_this<AcceptLoop> {
 public:
  AcceptLoop(int listener_fd, std::uint16_t port, std::string token, std::string hello_line)
      : acceptor_(context_), port_(port), token_(std::move(token)), hello_line_(std::move(hello_line)) {
    acceptor_.assign(tcp::v4(), listener_fd);
  }

  ~AcceptLoop() override { stop(); }

  // The flag is set before the thread exists; set afterwards, it could overwrite the false that a
  // quickly ending loop leaves.
  void start() {
    running_ = true;
    thread_ = std::thread([this] { run_accept_loop(); });
  }

  // The mutex is released before the join, because the accept thread needs it to see stopping_ and
  // leave.
  void stop() override {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
      // Wakes the blocking accept and every connection's read.
      ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
      for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
      changed_.notify_all();
    }
    // Joined before the count is awaited: once the accept thread has ended, no new connection can
    // raise active_.
    if (thread_.joinable()) thread_.join();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return active_ == 0; });
    boost::system::error_code ec;
    acceptor_.close(ec);
  }

  bool running() const override { return running_; }
  std::uint16_t port() const override { return port_; }

 private:
  void run_accept_loop() {
    for (;;) {
      {
        // While every place is taken, connections wait in the listen queue.
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || active_ < kMaxConnections; });
        if (stopping_) break;
      }
      tcp::socket socket(context_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      {
        // Shutting the listener down makes accept return an error, so stopping_ is tested before
        // ec; otherwise a normal stop would be logged as a failure.
        std::lock_guard lock(mutex_);
        if (stopping_) break;
      }
      if (ec) {
        log::failure(fmt::format("Embedding service accept failed: {}", ec.message()));
        // A lasting error, such as running out of descriptors, would otherwise make this loop spin
        // and flood the log.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      // Counted from acceptance, so authentication and all requests share the 30 seconds.
      const auto deadline = std::chrono::steady_clock::now() + kServiceTimeLimit;
      boost::system::error_code no_delay;
      socket.set_option(tcp::no_delay(true), no_delay);
      // Takes the descriptor away from asio, whose socket would close it at the end of this
      // iteration; the connection thread closes it instead.
      const int fd = socket.release(ec);
      if (ec) {
        socket.close(ec);
        continue;
      }
      start_connection(fd, no_delay, deadline);
    }
    running_ = false;
  }

  void start_connection(int fd, boost::system::error_code no_delay, std::chrono::steady_clock::time_point deadline) {
    {
      // Registered before the thread starts, so the limit and stop account for this connection
      // even if its thread has not run yet.
      std::lock_guard lock(mutex_);
      ++active_;
      connections_.insert(fd);
    }
    std::thread([this, fd, no_delay, deadline] {
      try {
        ConnectionEnd end = serve_embedding_connection(fd, no_delay, token_, hello_line_, deadline);
        if (end.kind == ConnectionEnd::Kind::failed)
          debug_line(fmt::format("Embedding service client failed: {}", end.message));
        else if (end.kind == ConnectionEnd::Kind::timed_out)
          debug_line(fmt::format("Embedding service client timed out: {}", end.message));
      } catch (const std::exception& e) {
        log::failure(fmt::format("Embedding service task failed: {}", e.what()));
      }
      // One lock covers removal, close and count. Closing outside it could let the kernel reuse
      // the number while the set still held it, and stop would then shut down the wrong socket.
      std::lock_guard lock(mutex_);
      connections_.erase(fd);
      ::close(fd);
      --active_;
      // Both the accept loop and stop may be waiting on this condition, each for a different
      // state, so all waiters are woken.
      changed_.notify_all();
    }).detach();
  }

  // Declared before the acceptor, which is built from it and must be destroyed first. Only
  // blocking calls are used, so the context is never run.
  asio::io_context context_;
  tcp::acceptor acceptor_;
  std::uint16_t port_;
  const std::string token_;
  const std::string hello_line_;
  std::thread thread_;
  // Atomic because running() reads it without the mutex; stopping_, active_ and connections_ are
  // used under mutex_.
  std::atomic<bool> running_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::size_t active_ = 0;
  std::set<int> connections_;
};

}  // namespace

// The port is read before release gives the descriptor away, and the greeting is encoded once here
// and reused for each connection.
Result<std::shared_ptr<EmbeddingService>> spawn_embedding_service(LoopbackListener listener, std::string token,
                                                                  const Hello& hello) {
  const std::uint16_t port = listener.port();
  auto loop = std::make_shared<AcceptLoop>(listener.release(), port, std::move(token), hello_json(hello));
  loop->start();
  return std::shared_ptr<EmbeddingService>(loop);
}

}  // namespace wendro::embeddings
