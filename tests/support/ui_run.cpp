#include "tests/support/ui_run.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "tests/support/children.hpp"
#include "tests/support/harness.hpp"

namespace wendro::testing {

int connect_to(std::uint16_t port, int receive_buffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

PeerSide peer_side(int fd) {
  char first;
  const ssize_t seen = ::recv(fd, &first, 1, MSG_DONTWAIT | MSG_PEEK);
  if (seen > 0) return PeerSide::answered;
  if (seen == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return PeerSide::closed;
  return PeerSide::quiet;
}

void send_text(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

std::optional<UiReply> read_reply(int fd, std::string& buffer, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool closed = false;
  auto fill = [&]() {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      closed = true;
      return false;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return std::nullopt;
  UiReply reply;
  std::string head = buffer.substr(0, end);
  buffer.erase(0, end + 4);
  reply.status = std::stoi(head.substr(9, 3));
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos) {
    std::size_t next = head.find("\r\n", at + 2);
    std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    reply.headers[name] = value;
    at = next;
  }
  if (reply.headers.count("content-length")) {
    std::size_t length = std::stoul(reply.headers["content-length"]);
    while (buffer.size() < length)
      if (!fill()) return std::nullopt;
    reply.body = buffer.substr(0, length);
    buffer.erase(0, length);
  } else {
    while (!closed && fill()) {
    }
    reply.body = std::move(buffer);
    buffer.clear();
  }
  return reply;
}

UiRun::UiRun(const std::vector<std::string>& extra_args, const std::vector<std::string>& env,
             const std::optional<std::filesystem::path>& cwd, const std::optional<std::filesystem::path>& err,
             const std::vector<std::string>& wrapper) {
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (err) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
  std::vector<std::string> args = wrapper;
  args.insert(args.end(), {wendro_binary().string(), "ui"});
  if (std::find(extra_args.begin(), extra_args.end(), "--port") == extra_args.end())
    args.insert(args.end(), {"--port", "0"});
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  pid_ = spawn_child(args, env, &actions);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  out_ = out[0];
  auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(20));
  while (output_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) break;
    output_.append(chunk, static_cast<std::size_t>(n));
  }
  line_ = output_.substr(0, output_.find('\n'));
  auto colon = line_.find(':', 7);
  auto slash = line_.find('/', colon);
  if (colon != std::string::npos && slash != std::string::npos)
    port_ = static_cast<std::uint16_t>(std::stoi(line_.substr(colon + 1, slash - colon - 1)));
  auto key_at = line_.find("#key=");
  if (key_at != std::string::npos) key_ = line_.substr(key_at + 5);
}

UiRun::~UiRun() {
  if (pid_ > 0) stop();
  if (out_ >= 0) ::close(out_);
}

std::pair<int, std::string> UiRun::stop() {
  const int status = stop_child(pid_, SIGINT);
  pid_ = -1;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(out_, chunk, sizeof chunk)) > 0) output_.append(chunk, static_cast<std::size_t>(n));
  return {status, output_};
}

std::optional<int> UiRun::end_within(int signal, std::chrono::milliseconds limit) {
  ::kill(pid_, signal);
  std::optional<int> status = wait_child_for(pid_, limit);
  if (!status) stop_child(pid_, SIGKILL);
  pid_ = -1;
  return status;
}

UiReply UiRun::raw(const std::string& request, std::chrono::milliseconds limit) const {
  int fd = connect_to(port_);
  EXPECT_GE(fd, 0);
  send_text(fd, request);
  std::string buffer;
  auto reply = read_reply(fd, buffer, limit);
  ::close(fd);
  EXPECT_TRUE(reply) << request;
  return reply.value_or(UiReply{});
}

std::string UiRun::request(const std::string& method, const std::string& target, const std::string& body,
                           const std::string& extra) const {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + key_ +
                        "\r\n" + extra;
  if (!body.empty() || method == "POST" || method == "PUT")
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  return request;
}

UiReply UiRun::call(const std::string& method, const std::string& target, const std::string& body,
                    const std::string& extra, std::chrono::milliseconds limit) const {
  return raw(request(method, target, body, "Connection: close\r\n" + extra), limit);
}

}  // namespace wendro::testing
