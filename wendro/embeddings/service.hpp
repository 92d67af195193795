#pragma once
// The owner's side of the shared embedding service: an accept loop on the
// bound loopback listener serving at most 16 connections at once, each on a
// thread of its own and for at most 30 seconds.
#include <cstdint>
#include <memory>
#include <string>

#include "wendro/core/result.hpp"
#include "wendro/embeddings/protocol.hpp"

namespace wendro::embeddings {

inline constexpr std::size_t kMaxConnections = 16;

// A listening socket on 127.0.0.1 with a port the system chose.
class LoopbackListener {
 public:
  static Result<LoopbackListener> bind();
  LoopbackListener(LoopbackListener&& other) noexcept : fd_(other.fd_), port_(other.port_) { other.fd_ = -1; }
  LoopbackListener& operator=(LoopbackListener&&) = delete;
  ~LoopbackListener();
  std::uint16_t port() const { return port_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  LoopbackListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  int fd_;
  std::uint16_t port_;
};

// The running service. Destroying it (or stop()) closes the listener and
// every connection and waits for their threads.
class EmbeddingService {
 public:
  virtual ~EmbeddingService() = default;
  virtual void stop() = 0;
  // False once the accept loop has ended.
  virtual bool running() const = 0;
  virtual std::uint16_t port() const = 0;
};

// Starts the accept loop on the listener. The owner's Hello is written once,
// here, and every client gets the same bytes.
Result<std::shared_ptr<EmbeddingService>> spawn_embedding_service(LoopbackListener listener, std::string token,
                                                                  const Hello& hello);

// A fresh token: two random version-4 UUIDs in simple form (64 hex digits)
// from OpenSSL's generator.
Result<std::string> make_service_token();

// Equal length and bytes, compared in constant time.
bool tokens_equal(std::string_view a, std::string_view b);

}  // namespace wendro::embeddings
