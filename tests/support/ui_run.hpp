#pragma once
// A running `wendro ui --port 0`: started with a chosen environment (and
// working folder), its address line read, spoken to over plain loopback
// sockets, stopped with SIGINT.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wendro::testing {

struct UiReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "(none)" : it->second;
  }
};

// A loopback connection to the port, or -1; `receive_buffer` makes the
// socket's buffer for what comes that small.
int connect_to(std::uint16_t port, int receive_buffer = 0);
void send_text(int fd, const std::string& text);
// What the server has done on the connection so far, looked at without
// taking a byte or waiting: nothing yet, begun an answer, or closed it.
enum class PeerSide { quiet, answered, closed };
PeerSide peer_side(int fd);
// Reads one answer from the connection: its head, then its body by length
// (or to the end of the stream when it names none).
std::optional<UiReply> read_reply(int fd, std::string& buffer,
                                  std::chrono::milliseconds limit = std::chrono::seconds(10));

class UiRun {
 public:
  // `wendro ui --port 0` (unless `extra_args` names a port) followed by
  // `extra_args`, with exactly `env` as its environment ("NAME=value"
  // entries) besides the sanitizer settings; its standard error goes to
  // `err` when one is given, and `wrapper` (a command and its arguments,
  // such as prlimit's) runs it.
  UiRun(const std::vector<std::string>& extra_args, const std::vector<std::string>& env,
        const std::optional<std::filesystem::path>& cwd = std::nullopt,
        const std::optional<std::filesystem::path>& err = std::nullopt, const std::vector<std::string>& wrapper = {});
  ~UiRun();
  UiRun(const UiRun&) = delete;
  UiRun& operator=(const UiRun&) = delete;

  // SIGINT, then the exit status and everything it printed on standard output.
  std::pair<int, std::string> stop();
  // Sends `signal`; the exit status once the server has ended within `limit`,
  // else none (the server is then killed).
  std::optional<int> end_within(int signal, std::chrono::milliseconds limit);

  pid_t pid() const { return pid_; }
  const std::string& line() const { return line_; }
  const std::string& key() const { return key_; }
  std::uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return "http://" + host(); }

  // One request on a fresh connection.
  UiReply raw(const std::string& request, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // The text of a call with the key, kept alive unless `extra` (further
  // header lines) says otherwise.
  std::string request(const std::string& method, const std::string& target, const std::string& body = "",
                      const std::string& extra = "") const;
  // One call with the key on a connection of its own; `extra` holds further header lines.
  UiReply call(const std::string& method, const std::string& target, const std::string& body = "",
               const std::string& extra = "", std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::uint16_t port_ = 0;
  std::string key_;
  std::string line_;
  std::string output_;
};

}  // namespace wendro::testing
