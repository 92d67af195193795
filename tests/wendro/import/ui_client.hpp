#pragma once
// A running `wendro ui --no-open --port 0` with a chosen environment and
// working folder, spoken to over plain loopback sockets.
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

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/harness.hpp"

namespace wendro::memory_import::testing_ui {

struct Reply {
  int status = 0;
  std::string body;
};

class UiProcess {
 public:
  UiProcess(const std::map<std::string, std::string>& env, const std::filesystem::path& cwd) {
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::string binary = wendro::testing::wendro_binary().string();
    std::vector<std::string> args{binary, "ui", "--no-open", "--port", "0"};
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
    std::string output;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (output.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) break;
      output.append(chunk, static_cast<std::size_t>(n));
    }
    std::string line = output.substr(0, output.find('\n'));
    auto colon = line.find(':', 7);
    auto slash = line.find('/', colon);
    if (colon != std::string::npos && slash != std::string::npos)
      port_ = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1, slash - colon - 1)));
    auto key_at = line.find("#key=");
    if (key_at != std::string::npos) key_ = line.substr(key_at + 5);
    EXPECT_NE(port_, 0) << output;
  }
  ~UiProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGINT);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  Reply call(const std::string& method, const std::string& target, const std::string& body = "") const {
    std::string host = "127.0.0.1:" + std::to_string(port_);
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " + key_ +
                          "\r\nConnection: close\r\n";
    if (method == "POST") request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Reply reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      ADD_FAILURE() << "no connection";
      return reply;
    }
    std::size_t sent = 0;
    while (sent < request.size()) {
      ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    std::string buffer;
    char chunk[65536];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) break;
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    auto end = buffer.find("\r\n\r\n");
    if (end == std::string::npos || buffer.size() < 12) {
      ADD_FAILURE() << "no answer to " << method << " " << target;
      return reply;
    }
    reply.status = std::stoi(buffer.substr(9, 3));
    reply.body = buffer.substr(end + 4);
    return reply;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::uint16_t port_ = 0;
  std::string key_;
};

}  // namespace wendro::memory_import::testing_ui
