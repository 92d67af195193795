/*
 * Starts a server for the lifetime of one object, times nothing itself, and leaves measuring to
 * its callers. The constructor picks a port, spawns the child with its own environment, and
 * returns only once a version request sent through the same exchange method has been answered, so
 * a caller can load it at once. Each exchange opens, uses and closes its own socket, with no state
 * kept between calls but the port. The destructor stops and reaps the child, so its data folder
 * may be removed only after that.
 */
#pragma once
// `wendro serve --http` as a child process on a loopback port, spoken to one
// request a connection, and what the kernel says of a process's memory;
// shared by the benchmarks that load the real binary over HTTP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/stdio_child.hpp"
#include "wendro/core/files.hpp"

extern char** environ;

namespace bench {

// Sends all of `text` on `fd`.
inline bool send_all(int fd, const std::string& text) {
  for (std::size_t sent = 0; sent < text.size();) {
    // A send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a connection
    // closed by the peer into an error return instead of a SIGPIPE that would end the benchmark.
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// What `pid` holds resident now (`VmRSS`), or the most it held so far
// (`VmHWM`).
inline std::size_t resident_bytes(pid_t pid, const char* field = "VmRSS:") {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The kernel gives these figures in kB: for "VmRSS:   5120 kB" stoul skips the blanks, stops
  // after the digits, and 5120 * 1024 gives 5242880 bytes. A process that is gone, or a field not
  // found, gives 0.
  const std::size_t name = std::strlen(field);
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stoul(line.substr(name)) * 1024;
  return 0;
}

// Binding to port 0, left by the zeroed address, makes the kernel choose a free port, which
// getsockname then reads back.
inline std::uint16_t unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// `wendro serve --http` on a loopback port, with its data and home in `data`.
class HttpServer {
 public:
  // `before` comes first on its command line (a `taskset -c 2,3`).
  HttpServer(const fs::path& binary, const fs::path& data, const std::vector<std::string>& before = {})
      : port_(unused_port()), stderr_file_(bench::child_stderr_file(data)) {
    std::vector<std::string> env;
    // The two variables set below are left out of the copy, so that the child doesn't find an
    // inherited value ahead of them.
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "WENDRO_DATA_DIR=", 16) != 0 && std::strncmp(*e, "HOME=", 5) != 0) env.push_back(*e);
    env.push_back("WENDRO_DATA_DIR=" + data.string());
    env.push_back("HOME=" + data.string());
    const std::string address = "127.0.0.1:" + std::to_string(port_);
    std::vector<std::string> args = before;
    for (const std::string& arg : {binary.string(), std::string("serve"), std::string("--http"), address})
      args.push_back(arg);
    // These arrays point into the strings of args and env, so both vectors must be complete here
    // and stay unchanged until the spawn. A null pointer ends each array.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    if (::posix_spawn(&pid_, args.front().c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    const std::string version = R"({"jsonrpc":"2.0","id":1,"method":"server.version"})";
    // Until the child listens, connecting fails quickly; the pauses allow it about 10 seconds (200
    // * 50 ms).
    for (int i = 0; i < 200; ++i) {
      if (exchange(version)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "serve --http did not answer\n");
    if (auto text = wendro::files::read_file(stderr_file_)) std::fprintf(stderr, "%s", text->c_str());
    std::abort();
  }
  ~HttpServer() {
    ::kill(pid_, SIGTERM);
    // Waiting blocks until the child has exited, and fills in the status that decides whether its
    // stderr is shown.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    bench::show_stderr_of_failed("wendro serve --http", status, stderr_file_);
  }
  // A copy would signal and reap the same pid a second time.
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }

  // Posts `body` on a fresh connection: the answer's body, or none when no
  // 200 came.
  std::optional<std::string> exchange(const std::string& body) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    // Head and body go out in separate sends; without this, a small body could wait for the head's
    // acknowledgement and add that delay to the measured time.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    const std::string head = "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n";
    bool sent = send_all(fd, head) && send_all(fd, body);
    std::string got;
    // Stays at npos, which keeps the loop reading, until the headers are in. The request doesn't
    // ask the server to close, so the end is found by length: headers ending at 100 with a
    // Content-Length of 38 make 100 + 4 + 38 = 142 bytes.
    std::size_t whole = std::string::npos;
    char chunk[65536];
    while (sent && got.size() < whole) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      got.append(chunk, static_cast<std::size_t>(n));
      if (whole == std::string::npos)
        if (auto end = got.find("\r\n\r\n"); end != std::string::npos) {
          auto at = got.find("Content-Length: ");
          // A match past the end of the headers lies in the body and doesn't count.
          if (at == std::string::npos || at > end) at = got.find("content-length: ");
          if (at == std::string::npos || at > end) break;
          whole = end + 4 + std::stoul(got.substr(at + 16));
        }
    }
    ::close(fd);
    // An answer cut short counts as none. A JSON-RPC error sent with status 200 still counts as an
    // answer.
    if (whole == std::string::npos || got.size() < whole || got.compare(0, 12, "HTTP/1.1 200") != 0)
      return std::nullopt;
    return got.substr(got.find("\r\n\r\n") + 4);
  }

 private:
  std::uint16_t port_;
  fs::path stderr_file_;
  pid_t pid_ = -1;
};

}  // namespace bench
