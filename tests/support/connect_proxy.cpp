/*
 * Runs a small CONNECT proxy on threads. One thread accepts clients and gives each its own thread,
 * which reads the request head, answers with an error or connects to the loopback target, then
 * copies bytes both ways until one side ends. The threads share a wake pipe, which their waits for
 * input poll along with their sockets, and a mutex that guards the tunnel list and the thread
 * list. The destructor writes one byte to that pipe and joins the threads before it closes the
 * descriptors they use.
 */
#include "tests/support/connect_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "tests/support/harness.hpp"

namespace wendro::testing {

namespace {

// Writes all of `bytes`; false when the peer went.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer an error return here; a SIGPIPE would by default end the
    // whole test process.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Waits until `fd` can be read or the proxy stops: false on the stop.
bool wait_readable(int fd, int wake) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    // The wake byte is never read, so the pipe stays readable and one write stops every waiting
    // thread. It is checked first: a stop wins over pending data.
    if (ready < 0 || (fds[1].revents & POLLIN)) return false;
    // Any event counts, a hang-up or error too: the caller's next call on the descriptor then
    // reports it.
    if (fds[0].revents) return true;
  }
}

bool is_loopback_name(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

}  // namespace

ConnectProxy::ConnectProxy() {
  listener_ = listen_on_loopback(64, port_);
  if (::pipe2(wake_, O_CLOEXEC) != 0) ADD_FAILURE() << "no pipe for the proxy";
  acceptor_ = std::thread([this] { accept_loop(); });
}

ConnectProxy::~ConnectProxy() {
  (void)!::write(wake_[1], "x", 1);
  // The acceptor is joined first, so that no connection can be added after the list is taken.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    // Joining happens outside the lock, since a connection thread may still need the mutex to
    // record its tunnel.
    connections.swap(connections_);
  }
  for (std::thread& connection : connections) connection.join();
  for (int fd : {listener_, wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
}

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ConnectProxy::tunnels() const {
  std::lock_guard lock(mutex_);
  return tunnels_;
}

void ConnectProxy::accept_loop() {
  while (wait_readable(listener_, wake_[0])) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, client] { serve(client); });
  }
}

void ConnectProxy::serve(int client) {
  std::string head;
  char buffer[16384];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    if (!wait_readable(client, wake_[0])) return (void)::close(client);
    const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
    if (got <= 0) return (void)::close(client);
    head.append(buffer, static_cast<std::size_t>(got));
  }
  const std::string line = head.substr(0, head.find("\r\n"));
  const auto space = line.find(' ');
  const std::string method = line.substr(0, space);
  // For "CONNECT localhost:8443 HTTP/1.1" the spaces are at 7 and 22, so 14 characters from 8 on
  // give "localhost:8443".
  const std::string target = space == std::string::npos ? "" : line.substr(space + 1, line.find(' ', space + 1) - space - 1);
  // The last colon splits off the port, as an IPv6 host has colons of its own: "[::1]:443" gives
  // "[::1]".
  const auto colon = target.rfind(':');
  const std::string host = target.substr(0, colon);
  auto answer = [&](int status, const char* reason) {
    send_all(client, "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ::close(client);
  };
  if (method != "CONNECT" || colon == std::string::npos) return answer(405, "Method Not Allowed");
  // Tested before the host, so a refusal also covers targets that would get 403; only these
  // answers are counted.
  if (const int status = refusal_.load()) {
    ++refused_count_;
    return answer(status, "Refused");
  }
  if (!is_loopback_name(host)) return answer(403, "Forbidden");
  const int server = ::socket(host == "[::1]" ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage address{};
  socklen_t length = 0;
  const auto port = static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1)));
  if (host == "[::1]") {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    in6->sin6_addr = in6addr_loopback;
    length = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *in;
  }
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    if (server >= 0) ::close(server);
    return answer(502, "Bad Gateway");
  }
  {
    std::lock_guard lock(mutex_);
    // Recorded before the 200 goes out, so a client that has seen the reply finds its target in
    // `tunnels`.
    tunnels_.push_back(target);
  }
  // What came after the head (a client that did not wait for the reply) goes on.
  const std::string early = head.substr(head.find("\r\n\r\n") + 4);
  if (!send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n") || !send_all(server, early)) {
    ::close(server);
    ::close(client);
    return;
  }
  pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  for (bool open = true; open;) {
    const int ready = ::poll(fds, 3, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (fds[2].revents & POLLIN)) break;
    for (int i = 0; i < 2 && open; ++i) {
      if (!fds[i].revents) continue;
      const ssize_t got = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      // `1 - i` is the opposite side. The end of either stream closes the tunnel in both
      // directions.
      open = got > 0 && send_all(fds[1 - i].fd, std::string_view(buffer, static_cast<std::size_t>(got)));
    }
  }
  ::close(server);
  ::close(client);
}

}  // namespace wendro::testing
