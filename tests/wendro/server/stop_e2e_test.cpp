// A stop of `wendro serve` while tool calls wait on a model that does not
// answer: Ctrl-C, SIGTERM and `server.stop` end the process within seconds on
// both transports, the calls allowed as when the model cannot be reached, no
// model asked after the stop, and the sessions saved. A session's lesson
// extraction that the stop ends is kept for the next start, which runs it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/anthropic_fake.hpp"
#include "tests/support/children.hpp"
#include "tests/support/decisions_fake.hpp"
#include "tests/support/gateway_fake.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/http_fake.hpp"
#include "tests/support/ui_run.hpp"

namespace wendro {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::Sandbox;
namespace fs = std::filesystem;

// The settings that send the main model (a Messages vendor) and the decision
// model to `fake`.
std::vector<std::string> models_env(const testing::HttpFake& fake) {
  return {"LOCAL_API_URL=" + fake.url() + "/v1/messages", "LOCAL_API_MODE=anthropic",
          "OLLAMA_EVALUATION_API_URL=" + fake.url() + "/v1/systemone"};
}

// The main model (a Messages vendor) and the decision model on one loopback
// port. Each holds its answers, when told to, until the fake goes; the
// times the requests came are noted as their heads are read, before their
// bodies (when the server began to send them, however long a slowed server
// takes to send the rest), with the connection each came on.
class HeldModels {
 public:
  HeldModels(bool hold_main, bool hold_decisions) {
    http_.server().new_task_queue = [] { return new httplib::ThreadPool(160); };
    http_.server().set_keep_alive_max_count(1);
    http_.server().Post("/v1/messages", [this, hold_main](const httplib::Request& req, httplib::Response& res,
                                                           const httplib::ContentReader& read) {
      const Clock::time_point at = Clock::now();
      body_of(read);
      came(hold_main, at, req.remote_port, req.path);
      const std::string allow =
          R"({"decisions":[{"id":"0","decision":"allow","reason":"","conflict":"none","source_id":"","argument_path":"","overridden_guards":[]}]})";
      res.set_content(testing::AnthropicFake::message({{{"type", "text"}, {"text", allow}}}).dump(),
                      "application/json");
    });
    // A model hub that never sends the embedding model's files.
    http_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      came(true, Clock::now(), req.remote_port, req.path);
      res.status = 503;
    });
    // The decision model flags every call for the main model.
    http_.server().Post("/v1/systemone", [this, hold_decisions](const httplib::Request& req, httplib::Response& res,
                                                                 const httplib::ContentReader& read) {
      const Clock::time_point at = Clock::now();
      const std::string body = body_of(read);
      came(hold_decisions, at, req.remote_port, req.path);
      res.set_content(testing::DecisionsFake::common_answer(json::parse(body, nullptr, false)).dump(),
                      "application/json");
    });
    http_.start();
  }
  ~HeldModels() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    http_.stop();
  }

  std::vector<std::string> env() const { return models_env(http_); }
  std::string hub_env() const { return "HF_ENDPOINT=" + http_.url(); }
  // Waits until `count` requests came; whether they did.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return arrivals_.size() >= count; });
  }
  // The requests that came at `since` or later.
  std::size_t since(Clock::time_point since) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const Arrival& a : arrivals_) n += a.at >= since;
    return n;
  }
  // The connections to the fake open now, by their clients' ports (the
  // kernel's own list, /proc/net/tcp, either end: those accepted or waiting
  // to be, and those closing).
  std::set<int> connections() const {
    std::set<int> ports;
    std::istringstream table(testing::read_text("/proc/net/tcp"));
    std::string line;
    std::getline(table, line);
    auto port = [](const std::string& address) { return std::stoi(address.substr(address.find(':') + 1), nullptr, 16); };
    for (; std::getline(table, line);) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      if (!(fields >> slot >> local >> remote >> state) || state == "0A") continue;
      if (port(local) == http_.port()) ports.insert(port(remote));
      if (port(remote) == http_.port()) ports.insert(port(local));
    }
    return ports;
  }
  // The requests that came at `since` or later on connections other than
  // `open`: each one's path, port and when it came.
  std::vector<std::string> beside(Clock::time_point since, const std::set<int>& open) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const Arrival& a : arrivals_)
      if (a.at >= since && !open.contains(a.port))
        found.push_back(a.path + " from port " + std::to_string(a.port) + ", " +
                        std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(a.at - since).count()) +
                        " us after");
    return found;
  }

 private:
  static std::string body_of(const httplib::ContentReader& read) {
    std::string body;
    read([&](const char* data, std::size_t length) {
      body.append(data, length);
      return true;
    });
    return body;
  }
  // A request came at `at` on the connection from `port`.
  void came(bool hold, Clock::time_point at, int port, const std::string& path) {
    std::unique_lock lock(mutex_);
    arrivals_.push_back({at, port, path});
    changed_.notify_all();
    if (hold) changed_.wait(lock, [&] { return closing_; });
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  struct Arrival {
    Clock::time_point at;
    int port;
    std::string path;
  };
  std::vector<Arrival> arrivals_;
  bool closing_ = false;
  testing::HttpFake http_;  // last: stopped before what its handlers use goes
};

// Both models behind a listener whose queue holds one connection and that
// takes a connection only now and then (every `every`, while it is open):
// the server's calls wait in their connect. Each connection taken is read
// for a request (its head and its body), which is answered at once: the
// main model allows, the decision model flags. Connections taken while it
// is closed wait in its queue; `open_after` takes what waits there first,
// as taken before, and counts the requests that come on the connections it
// takes after.
class SlowDoor {
 public:
  explicit SlowDoor(std::chrono::milliseconds every) : every_(every) {
    fd_ = testing::listen_on_loopback(1, port_, SOCK_NONBLOCK);
    thread_ = std::thread([this] { loop(); });
  }
  ~SlowDoor() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
    ::close(fd_);
  }
  std::vector<std::string> env() const {
    const std::string url = "http://127.0.0.1:" + std::to_string(port_);
    return {"LOCAL_API_URL=" + url + "/v1/messages", "LOCAL_API_MODE=anthropic",
            "OLLAMA_EVALUATION_API_URL=" + url + "/v1/systemone"};
  }
  // Waits until `count` requests came; whether they did.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return requests_ >= count; });
  }
  // Takes no more connections.
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  // Takes what waits in the queue now, then opens again: the requests on the
  // connections taken from then on are counted by `later`.
  void open_after() {
    for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) serve(c);
    std::lock_guard lock(mutex_);
    later_ = 0;
    counting_ = true;
    open_ = true;
  }
  std::size_t later() const {
    std::lock_guard lock(mutex_);
    return later_;
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    while (!done_) {
      changed_.wait_for(lock, every_, [&] { return done_; });
      if (done_ || !open_) continue;
      lock.unlock();
      pollfd waiting{fd_, POLLIN, 0};
      if (::poll(&waiting, 1, 0) > 0)
        if (int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); c >= 0) serve(c);
      lock.lock();
    }
  }
  // Reads a request from `c` for up to a second and answers it.
  void serve(int c) {
    std::string got;
    std::size_t end = std::string::npos, length = 0;
    const auto until = Clock::now() + 1s;
    while (Clock::now() < until) {
      if (end == std::string::npos && (end = got.find("\r\n\r\n")) != std::string::npos) {
        const auto at = got.find("Content-Length: ");
        length = at == std::string::npos ? 0 : std::strtoul(got.c_str() + at + 16, nullptr, 10);
      }
      if (end != std::string::npos && got.size() >= end + 4 + length) break;
      pollfd readable{c, POLLIN, 0};
      if (::poll(&readable, 1, 50) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      got.append(chunk, static_cast<std::size_t>(n));
    }
    if (end == std::string::npos) {
      ::close(c);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      ++requests_;
      if (counting_) ++later_;
    }
    changed_.notify_all();
    std::string body;
    if (got.starts_with("POST /v1/systemone")) {
      body = testing::DecisionsFake::common_answer(json::parse(got.substr(end + 4), nullptr, false)).dump();
    } else {
      const std::string allow =
          R"({"decisions":[{"id":"0","decision":"allow","reason":"","conflict":"none","source_id":"","argument_path":"","overridden_guards":[]}]})";
      body = testing::AnthropicFake::message({{{"type", "text"}, {"text", allow}}}).dump();
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)!::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(c);
  }

  const std::chrono::milliseconds every_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t requests_ = 0;
  std::size_t later_ = 0;
  bool open_ = true;
  bool counting_ = false;
  bool done_ = false;
  std::thread thread_;
};

enum class Transport { http, stdio };

// `wendro serve` on either transport, its standard error in a file. Over
// HTTP every message goes on a connection of its own, kept open for its
// answer until the test lets it go.
class Serve {
 public:
  Serve(const Sandbox& sandbox, Transport transport, const std::vector<std::string>& extra_env)
      : transport_(transport), port_(testing::free_port()), err_(sandbox.root / "serve.err") {
    std::vector<std::string> env{"PATH=" + std::string(std::getenv("PATH"))};
    for (const auto& [k, v] : sandbox.options().env) env.push_back(k + "=" + v);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argv{testing::wendro_binary().string(), "serve"};
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (transport == Transport::stdio) {
      EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
      EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
      posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
      posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
      argv.push_back("--stdio");
    } else {
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
      argv.insert(argv.end(), {"--http", "127.0.0.1:" + std::to_string(port_)});
    }
    pid_ = testing::spawn_child(argv, env, &actions);
    posix_spawn_file_actions_destroy(&actions);
    if (transport == Transport::stdio) {
      ::close(in[0]);
      ::close(out[1]);
      in_ = in[1];
      out_ = out[0];
      return;
    }
    const auto deadline = Clock::now() + testing::scaled(20s);
    while (Clock::now() < deadline) {
      int fd = testing::connect_to(port_);
      if (fd >= 0) {
        ::close(fd);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  ~Serve() {
    for (int fd : open_) ::close(fd);
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) testing::stop_child(pid_, SIGKILL);
  }

  // Sends a message; its answer is read later, with `answers`.
  void send(const json& message) {
    const std::string body = message.dump();
    if (transport_ == Transport::stdio) {
      const std::string line = body + "\n";
      EXPECT_EQ(::write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      return;
    }
    const int fd = testing::connect_to(port_);
    ASSERT_GE(fd, 0);
    const std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    for (std::size_t done = 0; done < request.size();) {
      const ssize_t n = ::send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
    open_.push_back(fd);
  }
  // Sends a message and waits for its answer; over standard input the other
  // lines read meanwhile are kept for `answers`.
  json ask(const json& message) {
    send(message);
    if (transport_ == Transport::stdio) {
      for (json line = next_line(); !line.is_null(); line = next_line()) {
        if (line.value("id", json()) == message["id"]) return line;
        seen_.push_back(std::move(line));
      }
      return json();
    }
    const int fd = open_.back();
    open_.pop_back();
    json answer = http_answer(fd);
    ::close(fd);
    return answer;
  }
  // Closes the connections of every message sent and not answered but the
  // last `keep`: their clients are gone.
  void leave_all_but(std::size_t keep) {
    while (open_.size() > keep) {
      ::close(open_.front());
      open_.erase(open_.begin());
    }
  }
  // Over standard input: the answer to request `id` once it comes within
  // `limit` (the other lines read meanwhile are kept for `answers`).
  std::optional<json> answer_within(int id, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    for (;;) {
      if (auto feed = buffer_.find('\n'); feed != std::string::npos) {
        json line = json::parse(buffer_.substr(0, feed), nullptr, false);
        buffer_.erase(0, feed + 1);
        if (line.value("id", json()) == id) return line;
        seen_.push_back(std::move(line));
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd readable{out_, POLLIN, 0};
      if (left <= 0 || ::poll(&readable, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char chunk[65536];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // The answers still to come, until the output or every kept connection ends.
  std::vector<json> answers() {
    std::vector<json> all = std::exchange(seen_, {});
    if (transport_ == Transport::stdio) {
      for (json line = next_line(); !line.is_null(); line = next_line()) all.push_back(line);
      return all;
    }
    for (int fd : open_) {
      all.push_back(http_answer(fd));
      ::close(fd);
    }
    open_.clear();
    return all;
  }

  // Stops the server the given way: a signal, or a `server.stop` request.
  void stop(const std::string& way) {
    if (way == "server.stop") {
      EXPECT_EQ(ask({{"jsonrpc", "2.0"}, {"id", 99}, {"method", "server.stop"}}).dump(),
                R"({"id":99,"jsonrpc":"2.0","result":{"stopping":true}})");
      return;
    }
    ::kill(pid_, way == "SIGINT" ? SIGINT : SIGTERM);
  }
  void signal(int sig) { ::kill(pid_, sig); }
  // Over standard input: the input ends.
  void close_input() {
    ::close(in_);
    in_ = -1;
  }
  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  // The exit status once the process ends within `limit`.
  std::optional<int> wait_for(std::chrono::milliseconds limit) {
    auto status = testing::wait_child_for(pid_, limit);
    if (status) pid_ = -1;
    return status;
  }
  std::string err() const { return testing::read_text(err_); }

 private:
  // The body of the answer on `fd` as JSON (null when there is none), read
  // until the server closes the connection.
  static json http_answer(int fd) {
    timeval limit{static_cast<time_t>(testing::scaled(60s).count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string text;
    char chunk[65536];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
    const auto body = text.find("\r\n\r\n");
    if (body == std::string::npos) return json();
    return json::parse(text.substr(body + 4), nullptr, false);
  }
  json next_line() {
    for (;;) {
      if (auto feed = buffer_.find('\n'); feed != std::string::npos) {
        json line = json::parse(buffer_.substr(0, feed), nullptr, false);
        buffer_.erase(0, feed + 1);
        return line;
      }
      char chunk[65536];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return json();
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  Transport transport_;
  std::uint16_t port_;
  fs::path err_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::vector<json> seen_;
  std::vector<int> open_;
};

// A sandbox whose main model is the local vendor and whose decision model is
// a decisions service, both on the test's fake.
void use_loopback_models(const Sandbox& sandbox) {
  ASSERT_EQ(sandbox.run({"config"}).status, 0);
  testing::replace_in_config(sandbox, "name = \"stavrin:auto\"", "name = \"local:m\"");
  testing::replace_in_config(sandbox, "[decision]\nmodel = \"stavrin:auto\"", "[decision]\nmodel = \"ollama:clef\"");
}

json event(const std::string& session, const std::string& method, json own, int id, const std::string& role = "") {
  json params = {{"session_id", session}, {"role", role}, {"workdir", "/w"}, {"project", "p"},
                 {"messages", json::array()}};
  params.update(own);
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
}

// The moment a server was stopped, as the models can tell it: requests that
// came after `at` on connections other than `open` were begun once the
// server had taken the stop.
struct StopSeen {
  Clock::time_point at;
  std::set<int> open;
};

// Whether process `pid` has taken signal `sig` sent to it (none of that
// signal waits for it any more), within `limit`; a process that ended has.
bool signal_taken(pid_t pid, int sig, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    bool pending = false;
    while (std::getline(status, line))
      if (line.starts_with("ShdPnd:")) pending = (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    if (!pending) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
}

// Stops the server `way`, and looks at its connections to the models once
// it took the stop. A signal is sent to the server frozen (SIGSTOP), and
// one thread of the server takes it once it runs again, maybe after others
// went on with what they began before it; `server.stop` is answered once
// the server has raised its stop. (A request on a connection open then may
// still go out: the server may have decided to send it before the stop, and
// been slowed before its bytes went.)
StopSeen stop_and_look(Serve& serve, const HeldModels& models, const std::string& way) {
  if (way == "server.stop") {
    serve.stop(way);
    return {Clock::now(), models.connections()};
  }
  const Clock::time_point at = Clock::now();
  serve.signal(SIGSTOP);
  siginfo_t info{};
  EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(serve.pid()), &info, WSTOPPED | WEXITED | WNOWAIT), 0);
  EXPECT_EQ(info.si_code, CLD_STOPPED) << "the server ended before the stop";
  serve.stop(way);
  serve.signal(SIGCONT);
  EXPECT_TRUE(signal_taken(serve.pid(), way == "SIGINT" ? SIGINT : SIGTERM, testing::scaled(10s)))
      << "the server did not take the stop";
  return {at, models.connections()};
}

const json kHandshake = json::parse(
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocol":1,"host":{"name":"p","version":"1"},"events":{"tool.before":["deny","lift"]}}})");

// Tool calls wait on the model (the first asks it, the others of its session
// wait behind it), their clients gone over HTTP but for the last one (or
// all of them), and the server is stopped. It ends within seconds, asks no
// model after the stop, answers each call still asked for as one the model
// could not check (allowed) and says so once, says once how many it left
// unanswered as their clients had gone, counts each request once (the
// activity log and `wendro stats` count as answered unchecked only those a
// client got), and saves each session with its calls in its record.
TEST(ServeStop, EndsWhatWaitsOnAModel) {
  const struct Case {
    const char* name;
    Transport transport;
    std::string way;
    int calls;        // tool.before events, each of its own session when `sessions`
    bool sessions;    // one session per call, rather than one for all
    std::size_t pad;  // bytes added to each call's arguments
    bool hold_decisions;  // the decision model is the one that does not answer
    std::size_t kept;     // HTTP clients that stay for their answers, the last ones
  } cases[] = {
      {"http, SIGTERM, five of one session", Transport::http, "SIGTERM", 5, false, 0, false, 1},
      {"http, SIGTERM, five of one session, every client gone", Transport::http, "SIGTERM", 5, false, 0, false, 0},
      {"http, Ctrl-C, one call, its client gone", Transport::http, "SIGINT", 1, false, 0, false, 0},
      {"http, server.stop", Transport::http, "server.stop", 5, false, 0, false, 1},
      {"http, the decision model silent", Transport::http, "SIGTERM", 5, false, 0, true, 1},
      {"http, sixty calls of 100 KB", Transport::http, "SIGTERM", 60, true, 100 * 1024, false, 1},
      {"stdio, SIGTERM, five of one session", Transport::stdio, "SIGTERM", 5, false, 0, false, 0},
      {"stdio, Ctrl-C, one call", Transport::stdio, "SIGINT", 1, false, 0, false, 0},
      {"stdio, server.stop", Transport::stdio, "server.stop", 5, false, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    use_loopback_models(sandbox);
    HeldModels models(!c.hold_decisions, c.hold_decisions);
    Serve serve(sandbox, c.transport, models.env());
    ASSERT_TRUE(serve.ask(kHandshake).contains("result"));
    auto session = [&](int i) { return "s" + std::to_string(c.sessions ? i : 0); };
    for (int i = 0; i < (c.sessions ? c.calls : 1); ++i)
      ASSERT_TRUE(serve.ask(event(session(i), "prompt.submit", {{"prompt", "Clean up the build folder"}}, 2))
                      .contains("result"));
    for (int i = 0; i < c.calls; ++i) {
      json arguments = {{"command", "make clean-" + std::to_string(i)}};
      if (c.pad) arguments["pad"] = std::string(c.pad, 'x');
      const json call = {{"id", "c" + std::to_string(i)}, {"tool", "Bash"}, {"server", ""}, {"arguments", arguments},
                         {"rules", json::array()}};
      serve.send(event(session(i), "tool.before", {{"calls", json::array({call})}}, 10 + i));
    }
    // The first call's question is held: one request, or two where the
    // decision model answers and the main one is asked.
    ASSERT_TRUE(models.wait_for(c.hold_decisions ? 1 : 2, testing::scaled(20s))) << serve.err();
    std::this_thread::sleep_for(300ms);
    serve.leave_all_but(c.kept);
    std::vector<fs::path> records;
    for (int i = 0; i < (c.sessions ? c.calls : 1); ++i)
      records.push_back(sandbox.data() / "sessions" / (session(i) + ".json"));
    // One session's calls all wait: its record is saved again after the
    // stop. (Of sixty sessions, some had their calls answered at once.)
    if (!c.sessions) fs::remove(records.front());

    const Clock::time_point stopped = Clock::now();
    const StopSeen seen = stop_and_look(serve, models, c.way);
    const std::optional<int> status = serve.wait_for(testing::scaled(15s));
    EXPECT_THAT(models.beside(seen.at, seen.open), ::testing::IsEmpty()) << "the model was asked after the stop";
    if (!status) {
      ADD_FAILURE() << "still running 15 s after the stop\n" << serve.err();
      continue;
    }
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    ::testing::Test::RecordProperty(std::string(c.name) + " ms",
                                    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       Clock::now() - stopped)
                                                       .count()));
    // What the clients still there got: the calls allowed, none denied.
    const std::vector<json> answers = serve.answers();
    std::size_t calls_answered = 0;
    for (const json& answer : answers) {
      if (answer.value("id", 0) < 10) continue;
      ++calls_answered;
      ASSERT_TRUE(answer.contains("result")) << answer.dump().substr(0, 300);
      EXPECT_FALSE(answer["result"].contains("deny")) << answer.dump().substr(0, 300);
    }
    EXPECT_EQ(calls_answered, c.transport == Transport::stdio ? static_cast<std::size_t>(c.calls) : c.kept);
    const std::string err = serve.err();
    if (c.pad == 0) {
      // Over HTTP the clients that left are counted, and only once.
      const std::size_t gone = c.transport == Transport::http ? static_cast<std::size_t>(c.calls) - c.kept : 0;
      const std::size_t unchecked = static_cast<std::size_t>(c.calls) - gone;
      const std::string line = std::to_string(unchecked) + (unchecked == 1 ? " request was" : " requests were") +
                               " answered without the model's check, so tool calls among them were allowed "
                               "unchecked: the server was stopping, and a stop waits for no model.";
      if (unchecked == 0)
        EXPECT_EQ(err.find("answered without the model's check"), std::string::npos) << err;
      else
        EXPECT_NE(err.find(line), std::string::npos) << err;
      EXPECT_EQ(err.find("answered without the model's check"), err.rfind("answered without the model's check"))
          << err;
      // The activity log and the stats say the same.
      std::size_t rows = 0;
      std::istringstream activity(testing::read_text(sandbox.data() / "activity.jsonl"));
      for (std::string row; std::getline(activity, row);) {
        const json parsed = json::parse(row, nullptr, false);
        rows += parsed.is_object() && parsed.value("event", "") == "tool.before" && parsed.value("unchecked", false);
      }
      EXPECT_EQ(rows, unchecked);
      const auto stats = sandbox.run({"stats", "--json"});
      ASSERT_EQ(stats.status, 0) << stats.err;
      EXPECT_EQ(json::parse(stats.out).at("summary").value("events_unchecked", std::size_t{0}), unchecked) << stats.out;
      EXPECT_EQ(err.find(" left unanswered"), err.rfind(" left unanswered")) << err;
      if (gone == 0)
        EXPECT_EQ(err.find(" left unanswered"), std::string::npos) << err;
      else
        EXPECT_NE(err.find(gone == 1 ? std::string("1 request the stop ended was left unanswered: its client had gone.")
                                     : std::to_string(gone) +
                                           " requests the stop ended were left unanswered: their clients had gone."),
                  std::string::npos)
            << err;
    }
    // Each session saved after the stop, with the calls it was sent.
    for (std::size_t i = 0; i < records.size(); ++i) {
      const json record = json::parse(testing::read_text(records[i]), nullptr, false);
      ASSERT_TRUE(record.is_object()) << records[i];
      const json& running = record["turn"]["evidence"]["calls_running"];
      for (int k = 0; k < c.calls; ++k)
        if (session(k) == session(static_cast<int>(i))) {
          EXPECT_TRUE(running.contains("c" + std::to_string(k))) << running;
        }
    }
  }
}

// Requests of every kind in flight (prompts, tool calls before and after,
// turn ends, across ten sessions), their model calls waiting in the connect
// to models that take a connection now and then, and the server is stopped:
// no call whose connection was still being made is sent after the stop
// (the connections the models take from then on bring no request), and the
// process ends within seconds.
TEST(ServeStop, SendsNothingOnConnectionsMadeAfterTheStop) {
  Sandbox sandbox;
  use_loopback_models(sandbox);
  SlowDoor models(300ms);
  Serve serve(sandbox, Transport::http, models.env());
  ASSERT_TRUE(serve.ask(kHandshake).contains("result"));
  // Each session has standing instructions and a prompt: its first tool call
  // starts the standing-rules pass, its turns the resolution and checks.
  for (int i = 0; i < 10; ++i) {
    const std::string session = "s" + std::to_string(i);
    ASSERT_TRUE(serve.ask(event(session, "session.start",
                                {{"source", "startup"},
                                 {"system_prompt", "You are a careful developer. Never force-push. Always run the "
                                                   "tests before a commit."},
                                 {"interactive", true},
                                 {"can_read_saved_output", true}},
                                50 + i, "developer"))
                    .contains("result"));
    ASSERT_TRUE(serve.ask(event(session, "prompt.submit",
                                {{"prompt", "Never push to main. Clean up the build folder, then stop."}}, 100 + i,
                                "developer"))
                    .contains("result"));
  }
  for (int i = 0; i < 10; ++i) {
    const std::string session = "s" + std::to_string(i);
    const json call = {{"id", "c" + std::to_string(i)}, {"tool", "Bash"}, {"server", ""},
                       {"arguments", {{"command", "rm -rf build-" + std::to_string(i)}}}, {"rules", json::array()}};
    json done = call;
    done.update({{"error", false}, {"result", "removed"}, {"result_hash", "h"}, {"size_tokens", 3}, {"mutation", true}});
    serve.send(event(session, "tool.before", {{"calls", json::array({call})}}, 200 + i, "developer"));
    serve.send(event(session, "tool.after", {{"calls", json::array({done})}}, 300 + i, "developer"));
    serve.send(event(session, "turn.end",
                     {{"turn", "user"}, {"answers", {"Removed the build folder."}}, {"requests", 1},
                      {"status", {{"state", "done"}}}},
                     400 + i, "developer"));
    serve.send(event(session, "prompt.submit", {{"prompt", "Now tidy the logs folder."}}, 500 + i, "developer"));
  }
  ASSERT_TRUE(models.wait_for(3, testing::scaled(30s))) << serve.err();
  // The stop comes while the models take no connection; once the server has
  // stopped taking requests (its stop raised), the connections made before
  // are taken, and every one taken from then on was made after the stop.
  models.close();
  serve.stop("SIGTERM");
  for (const auto until = Clock::now() + testing::scaled(10s); Clock::now() < until;) {
    const int fd = testing::connect_to(serve.port());
    if (fd < 0) break;
    ::close(fd);
    std::this_thread::sleep_for(5ms);
  }
  models.open_after();
  const std::optional<int> status = serve.wait_for(testing::scaled(15s));
  ASSERT_TRUE(status) << "still running 15 s after the stop\n" << serve.err();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_EQ(models.later(), 0u) << "requests were sent on connections made after the stop\n" << serve.err();
}

// A large tool result being condensed, its chunks' questions held by the
// decision model, and the server stopped: the condensing ends with the stop,
// no further chunk is asked, and the process ends within seconds.
TEST(ServeStop, EndsACondenseWaitingOnTheDecisionModel) {
  for (const auto& [transport, way] : {std::pair{Transport::http, "SIGTERM"}, std::pair{Transport::stdio, "SIGINT"}}) {
    SCOPED_TRACE(way);
    Sandbox sandbox;
    use_loopback_models(sandbox);
    HeldModels models(false, true);
    Serve serve(sandbox, transport, models.env());
    json handshake = kHandshake;
    handshake["params"]["events"]["tool.after"] = {"replace", "context"};
    ASSERT_TRUE(serve.ask(handshake).contains("result"));
    ASSERT_TRUE(serve.ask(event("s", "session.start",
                                {{"source", "startup"}, {"system_prompt", ""}, {"interactive", true},
                                 {"can_read_saved_output", true}},
                                2))
                    .contains("result"));
    // Enough chunks for many rounds of questions, four at a time.
    std::string output;
    for (int i = 0; i < 6000; ++i) output += "line " + std::to_string(i) + ": compiling module_" + std::to_string(i) + " ... ok\n";
    const json call = {{"id", "c1"},        {"tool", "Bash"},         {"server", ""},   {"arguments", {{"command", "make all"}}},
                       {"error", false},    {"result", output},       {"result_hash", "h1"}, {"size_tokens", 60000},
                       {"mutation", false}, {"command", "make all"}, {"replaceable", true}};
    serve.send(event("s", "tool.after", {{"calls", json::array({call})}}, 3));
    ASSERT_TRUE(models.wait_for(1, testing::scaled(20s))) << serve.err();
    std::this_thread::sleep_for(300ms);
    const Clock::time_point stopped = Clock::now();
    serve.stop(way);
    const std::optional<int> status = serve.wait_for(testing::scaled(15s));
    EXPECT_EQ(models.since(stopped), 0u) << "the decision model was asked after the stop";
    ASSERT_TRUE(status) << "still running 15 s after the stop\n" << serve.err();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_TRUE(fs::exists(sandbox.data() / "sessions" / "s.json"));
  }
}

// The main model and the decision model for a session's lesson extraction,
// on one loopback port. The extraction's request is answered with a lesson
// (the others with no lesson); the decision model answers every question
// yes. One request is held until the fake lets go: the extraction's, or
// the decision model's judgement of the lessons, or the main model's
// verdict on the experience. When told to reword, the main model answers
// each of its questions in other words each time it is asked (as a real
// model does), with an orientation note and an experience too, and the
// decision model finds no note restated.
class ExtractionModels {
 public:
  enum class Held { extraction, judgement, verdict };
  enum Question { extraction, experience, verdict, other };

  explicit ExtractionModels(Held held = Held::extraction, bool reword = false) : held_(held), reword_(reword) {
    http_.server().new_task_queue = [] { return new httplib::ThreadPool(16); };
    http_.server().set_keep_alive_max_count(1);
    http_.server().Post("/v1/messages", [this](const httplib::Request& req, httplib::Response& res) {
      const json body = json::parse(req.body, nullptr, false);
      const std::string system = body.is_object() ? body.value("system", "") : "";
      const Question question = system.starts_with("You extract durable lessons")            ? extraction
                                : system.starts_with("You verify one proposed long-lived")   ? verdict
                                : system.find("# Long-lived experience memory") != npos ? experience
                                                                                             : other;
      const bool hold = (question == extraction && held_ == Held::extraction) ||
                        (question == verdict && held_ == Held::verdict);
      const std::size_t n = asked(question);
      if (!answered(hold)) {
        res.status = 503;
        return;
      }
      res.set_content(testing::AnthropicFake::message({{{"type", "text"}, {"text", answer(question, n)}}}).dump(),
                      "application/json");
    });
    http_.server().Post("/v1/systemone", [this](const httplib::Request& req, httplib::Response& res) {
      const json request = json::parse(req.body, nullptr, false);
      json answer = testing::DecisionsFake::common_answer(request);
      bool judgement = false;
      for (const auto& [id, value] : answer["answers"].items()) {
        judgement = judgement || id.starts_with("l0.");
        if (reword_ && id.find("restated") != std::string::npos) value["noul"] = 0.1;
      }
      if (!answered(judgement && held_ == Held::judgement)) {
        res.status = 503;
        return;
      }
      res.set_content(answer.dump(), "application/json");
    });
    http_.start();
  }
  ~ExtractionModels() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    http_.stop();
  }
  std::vector<std::string> env() const { return models_env(http_); }
  // Waits until `count` model requests came; whether they did.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return requests_ >= count; });
  }
  // Waits until the request to hold is held; whether it is.
  bool wait_held(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return held_now_ > 0; });
  }
  std::size_t requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // How many times the main model was asked the question.
  std::size_t asked_so_far(Question question) const {
    std::lock_guard lock(mutex_);
    return asked_[question];
  }
  // The held requests are answered from now on.
  void let_go() {
    {
      std::lock_guard lock(mutex_);
      holding_ = false;
    }
    changed_.notify_all();
  }

 private:
  static constexpr std::size_t npos = std::string::npos;

  std::size_t asked(Question question) {
    std::lock_guard lock(mutex_);
    return ++asked_[question];
  }
  // The main model's answer to the `n`th time it was asked the question.
  std::string answer(Question question, std::size_t n) const {
    if (!reword_)
      return question == extraction ? "<decision>LEARN</decision>\n<lesson evidence=\"Always run the linters before "
                                      "you commit\" confidence=\"high\">\nRun the linters before every "
                                      "commit.\n</lesson>\n"
                                    : "NONE";
    const bool first = n == 1;
    switch (question) {
      case extraction:
        return std::string("<decision>LEARN</decision>\n<orientation confidence=\"high\" evidence=\"M1,M2\">\n") +
               (first ? "The linters run with make lint from the repository root."
                      : "Linting is started by the make lint target at the top of the repository.") +
               "\n</orientation>\n<lesson evidence=\"" +
               (first ? "Always run the linters before you commit" : "run the linters before you commit") +
               "\" confidence=\"high\">\n" +
               (first ? "Run the linters before every commit." : "Before committing, run the linters.") +
               "\n</lesson>\n";
      case experience: {
        // Each wording of its own words, so that no two overlap.
        std::string words;
        for (int i = 0; i < 120; ++i) words += "w" + std::to_string(n) + "x" + std::to_string(i) + " ";
        return "<experience title=\"Linting before commits, take " + std::to_string(n) +
               "\" confidence=\"high\" tags=\"lint\" evidence=\"M1,M2\" related=\"\">\n## Objective\n" + words +
               "\n## Durable knowledge\n" + words + "\n## Outcome and evidence\n" + words +
               "\n## Reuse conditions\n" + words + "\n</experience>";
      }
      case verdict: return R"({"supported":true,"issues":[]})";
      case other: return "NONE";
    }
    return "NONE";
  }
  // A request came, to be held or not; whether it is answered (not the
  // fake going).
  bool answered(bool hold) {
    std::unique_lock lock(mutex_);
    ++requests_;
    held_now_ += hold;
    changed_.notify_all();
    if (hold) changed_.wait(lock, [&] { return closing_ || !holding_; });
    return !hold || !closing_;
  }

  const Held held_;
  const bool reword_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t requests_ = 0;
  std::size_t held_now_ = 0;
  std::size_t asked_[4] = {};
  bool holding_ = true;
  bool closing_ = false;
  testing::HttpFake http_;  // last: stopped before what its handlers use goes
};

// A session that did work ends: its lesson extraction asks the main model,
// and the request the fake holds is held. A long session did enough work
// for an experience to be kept of it too.
void end_a_session_into_its_extraction(Serve& serve, ExtractionModels& models, bool long_session = false) {
  ASSERT_TRUE(serve.ask(kHandshake).contains("result"));
  ASSERT_TRUE(serve.ask(event("s", "session.start",
                              {{"source", "startup"}, {"system_prompt", ""}, {"interactive", true},
                               {"can_read_saved_output", false}},
                              2, "developer"))
                  .contains("result"));
  json messages = json::array(
      {{{"role", "user"},
        {"content", "The build broke again. Always run the linters before you commit."},
        {"timestamp", 1767600000}}});
  for (int i = 0; i < (long_session ? 20 : 0); ++i) {
    std::string output, asked;
    for (int k = 0; output.size() < 480; ++k) output += "lint" + std::to_string(i) + "_" + std::to_string(k) + " ok; ";
    for (int k = 0; asked.size() < 2000; ++k) asked += "step" + std::to_string(i) + " part" + std::to_string(k) + " ";
    messages.push_back({{"role", "tool"}, {"content", output}, {"timestamp", 1767600001 + 2 * i}});
    messages.push_back({{"role", "user"}, {"content", asked}, {"timestamp", 1767600002 + 2 * i}});
  }
  messages.push_back({{"role", "assistant"}, {"content", "I will run them from now on."}, {"timestamp", 1767600100}});
  ASSERT_TRUE(serve.ask(event("s", "session.end", {{"reason", "exit"}, {"messages", messages}}, 3, "developer"))
                  .contains("result"));
  ASSERT_TRUE(models.wait_held(testing::scaled(20s))) << serve.err();
}

// Whether standard error says `text` within `limit`.
bool said_within(const Serve& serve, const std::string& text, std::chrono::milliseconds limit) {
  const auto by = Clock::now() + limit;
  while (serve.err().find(text) == std::string::npos && Clock::now() < by) std::this_thread::sleep_for(20ms);
  return serve.err().find(text) != std::string::npos;
}

std::vector<fs::path> files_in(const fs::path& folder, const std::string& extension) {
  std::vector<fs::path> out;
  if (!fs::exists(folder)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file() && entry.path().extension() == extension) out.push_back(entry.path());
  return out;
}

// The lessons stored, and the extractions kept unfinished.
std::vector<fs::path> lessons(const Sandbox& sandbox) { return files_in(sandbox.data() / "learning", ".md"); }
std::vector<fs::path> unfinished(const Sandbox& sandbox) {
  return files_in(sandbox.data() / "learning" / ".unfinished", ".json");
}

// A session's lesson extraction waits on the main model when the stop
// comes: the stop ends it at once, asking nothing more and waiting for
// nothing, and keeps it on disk; the next start runs it and stores the
// lesson, once, and keeps nothing more for later.
TEST(ServeStop, LeavesALessonExtractionForTheNextStart) {
  const struct Case {
    Transport transport;
    const char* way;
  } cases[] = {{Transport::http, "SIGINT"}, {Transport::http, "SIGTERM"}, {Transport::http, "server.stop"},
               {Transport::stdio, "SIGINT"}, {Transport::stdio, "SIGTERM"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.transport == Transport::http ? "http, " : "stdio, ") + c.way);
    Sandbox sandbox;
    use_loopback_models(sandbox);
    ExtractionModels models;
    {
      Serve serve(sandbox, c.transport, models.env());
      end_a_session_into_its_extraction(serve, models);
      if (HasFatalFailure()) return;
      const std::size_t asked = models.requests();
      serve.stop(c.way);
      const std::optional<int> status = serve.wait_for(testing::scaled(10s));
      ASSERT_TRUE(status) << "still running 10 s after the stop\n" << serve.err();
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
      EXPECT_EQ(models.requests(), asked) << "a model was asked after the stop\n" << serve.err();
      const std::string err = serve.err();
      EXPECT_NE(err.find("Stopping: the background work of 1 session (a lesson extraction) ends now, and asks "
                         "nothing more."),
                std::string::npos)
          << err;
      EXPECT_NE(err.find("The lesson extraction of session s was ended by the stop before it was done: it is kept "
                         "in "),
                std::string::npos)
          << err;
      for (const char* untrue : {"no verdict", "extraction failed", "retry"})
        EXPECT_EQ(err.find(untrue), std::string::npos) << err;
      EXPECT_TRUE(lessons(sandbox).empty());
      EXPECT_EQ(unfinished(sandbox).size(), 1u);
    }
    models.let_go();
    Serve next(sandbox, c.transport, models.env());
    const auto by = Clock::now() + testing::scaled(20s);
    while ((lessons(sandbox).empty() || !unfinished(sandbox).empty()) && Clock::now() < by)
      std::this_thread::sleep_for(20ms);
    next.signal(SIGTERM);
    ASSERT_TRUE(next.wait_for(testing::scaled(10s))) << next.err();
    EXPECT_NE(next.err().find("Running 1 lesson extraction that an earlier run of the server left unfinished."),
              std::string::npos)
        << next.err();
    const std::vector<fs::path> stored = lessons(sandbox);
    ASSERT_EQ(stored.size(), 1u) << next.err();
    EXPECT_NE(testing::read_text(stored[0]).find("Run the linters before every commit."), std::string::npos);
    EXPECT_TRUE(unfinished(sandbox).empty());
  }
}

// The items of each kind stored (the archived ones aside).
std::size_t stored_of(const Sandbox& sandbox, const std::string& kind) {
  std::size_t n = 0;
  for (const fs::path& file : lessons(sandbox))
    n += file.string().find("/.archive/") == std::string::npos &&
         testing::read_text(file).find("\nmemory_type: " + kind + "\n") != std::string::npos;
  return n;
}

// A main model that words each answer otherwise each time it is asked, and a
// stop once the run has kept its answer and stored part of it: the
// experience and the orientation note, the lesson's judgement held; or
// nothing yet, the experience's verdict held. The next start goes on from
// the kept answer, asking the main model none of what was answered before,
// and stores what is left: each item stored once.
TEST(ServeStop, TheNextStartGoesOnFromTheKeptAnswer) {
  using Held = ExtractionModels::Held;
  const struct Case {
    Transport transport;
    const char* way;
    Held held;
  } cases[] = {{Transport::http, "SIGINT", Held::judgement},
               {Transport::stdio, "SIGTERM", Held::judgement},
               {Transport::http, "SIGTERM", Held::verdict}};
  for (const Case& c : cases) {
    const bool judgement = c.held == Held::judgement;
    SCOPED_TRACE(std::string(c.transport == Transport::http ? "http, " : "stdio, ") + c.way +
                 (judgement ? ", the judgement held" : ", the experience's verdict held"));
    Sandbox sandbox;
    use_loopback_models(sandbox);
    ExtractionModels models(c.held, true);
    {
      Serve serve(sandbox, c.transport, models.env());
      end_a_session_into_its_extraction(serve, models, true);
      if (HasFatalFailure()) return;
      serve.stop(c.way);
      ASSERT_TRUE(serve.wait_for(testing::scaled(10s))) << "still running 10 s after the stop\n" << serve.err();
      EXPECT_EQ(stored_of(sandbox, "experience"), judgement ? 1u : 0u) << serve.err();
      EXPECT_EQ(stored_of(sandbox, "orientation"), judgement ? 1u : 0u);
      EXPECT_EQ(stored_of(sandbox, "learning"), 0u);
      EXPECT_EQ(unfinished(sandbox).size(), 1u);
    }
    models.let_go();
    Serve next(sandbox, c.transport, models.env());
    const auto by = Clock::now() + testing::scaled(20s);
    while ((stored_of(sandbox, "learning") == 0 || !unfinished(sandbox).empty()) && Clock::now() < by)
      std::this_thread::sleep_for(20ms);
    next.signal(SIGTERM);
    ASSERT_TRUE(next.wait_for(testing::scaled(10s))) << next.err();
    EXPECT_TRUE(unfinished(sandbox).empty()) << next.err();
    EXPECT_EQ(stored_of(sandbox, "experience"), 1u) << next.err();
    EXPECT_EQ(stored_of(sandbox, "orientation"), 1u);
    EXPECT_EQ(stored_of(sandbox, "learning"), 1u);
    for (const fs::path& file : lessons(sandbox)) {
      const std::string text = testing::read_text(file);
      if (text.find("\nmemory_type: learning\n") != std::string::npos) {
        EXPECT_NE(text.find("Run the linters before every commit."), std::string::npos) << "not the kept answer's";
      }
    }
    // The answer once; the experience's questions again only when the stop
    // came before it was stored.
    EXPECT_EQ(models.asked_so_far(ExtractionModels::extraction), 1u);
    EXPECT_EQ(models.asked_so_far(ExtractionModels::experience), judgement ? 1u : 2u);
    EXPECT_EQ(models.asked_so_far(ExtractionModels::verdict), judgement ? 1u : 2u);
  }
}

// The same over the gateway's WebSocket, the default model: with the
// extraction's request withheld, or its connection's upgrade, the stop ends
// the wait at once and keeps the extraction.
TEST(ServeStop, EndsAnExtractionWaitingOnAWebSocketModel) {
  for (const bool upgrade : {false, true}) {
    SCOPED_TRACE(upgrade ? "the upgrade withheld" : "the answer withheld");
    Sandbox sandbox;
    ASSERT_EQ(sandbox.run({"config"}).status, 0);
    testing::GatewayFake gateway;
    for (int i = 0; i < 8; ++i) {
      gateway.then(testing::GatewayReply::of(testing::GatewayReply::Kind::Withhold));
      if (upgrade) gateway.upgrade_then({.withhold = true});
    }
    Serve serve(sandbox, Transport::stdio, {"STAVRIN_API_URL=" + gateway.url(), "STAVRIN_API_KEY=k"});
    ASSERT_TRUE(serve.ask(kHandshake).contains("result"));
    ASSERT_TRUE(serve.ask(event("s", "session.start",
                                {{"source", "startup"}, {"system_prompt", ""}, {"interactive", true},
                                 {"can_read_saved_output", false}},
                                2, "developer"))
                    .contains("result"));
    const json messages = json::array(
        {{{"role", "user"}, {"content", "Always run the linters before you commit."}, {"timestamp", 1767600000}},
         {{"role", "assistant"}, {"content", "I will."}, {"timestamp", 1767600100}}});
    ASSERT_TRUE(serve.ask(event("s", "session.end", {{"reason", "exit"}, {"messages", messages}}, 3, "developer"))
                    .contains("result"));
    // The extraction waits: on its answer, or on the upgrade it asked for.
    auto waiting = [&] {
      if (upgrade) return !gateway.upgrades().empty();
      for (const std::string& frame : gateway.frames())
        if (frame.find("You extract durable lessons") != std::string::npos) return true;
      return false;
    };
    for (const auto until = Clock::now() + testing::scaled(20s); !waiting() && Clock::now() < until;)
      std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(waiting()) << serve.err();
    serve.signal(SIGTERM);
    const std::optional<int> status = serve.wait_for(testing::scaled(10s));
    ASSERT_TRUE(status) << "still running 10 s after the stop\n" << serve.err();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_EQ(unfinished(sandbox).size(), 1u) << serve.err();
  }
}

// At the end of standard input the background work runs to its end and the
// server says it waits for it; the lesson is then stored. Ctrl-C meanwhile
// ends it at once, keeping the extraction for the next start.
TEST(ServeStop, TheEndOfInputWaitsForBackgroundWorkUntilCtrlC) {
  for (const bool ctrl_c : {false, true}) {
    SCOPED_TRACE(ctrl_c ? "Ctrl-C" : "the work ends");
    Sandbox sandbox;
    use_loopback_models(sandbox);
    ExtractionModels models;
    Serve serve(sandbox, Transport::stdio, models.env());
    end_a_session_into_its_extraction(serve, models);
    if (HasFatalFailure()) return;
    serve.close_input();
    ASSERT_TRUE(said_within(serve,
                            "Ending once the background work of 1 session ends (a lesson extraction). Ctrl-C ends it "
                            "now; the live sessions are saved either way.",
                            testing::scaled(10s)))
        << serve.err();
    const std::size_t asked = models.requests();
    if (ctrl_c) serve.signal(SIGINT);
    else models.let_go();
    const std::optional<int> status = serve.wait_for(testing::scaled(15s));
    ASSERT_TRUE(status) << serve.err();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    if (ctrl_c) {
      EXPECT_EQ(models.requests(), asked) << "a model was asked after the stop";
      EXPECT_TRUE(lessons(sandbox).empty());
      EXPECT_EQ(unfinished(sandbox).size(), 1u) << serve.err();
    } else {
      EXPECT_GT(models.requests(), asked);  // the evidence judgement, and what follows it
      EXPECT_EQ(lessons(sandbox).size(), 1u) << serve.err();
      EXPECT_TRUE(unfinished(sandbox).empty());
    }
    const json record = json::parse(testing::read_text(sandbox.data() / "sessions" / "s.json"), nullptr, false);
    ASSERT_TRUE(record.is_object());
    EXPECT_NE(record.dump().find("Always run the linters before you commit."), std::string::npos);
  }
}

// A stop while the embedding model is fetched for the lessons (the default
// keeps them on) from a hub that does not answer: the stop is the server's,
// not the signal's default end of the process, so the server ends cleanly,
// its sessions saved, and asks the hub nothing more.
TEST(ServeStop, EndsCleanlyWhileTheEmbeddingModelIsFetched) {
  for (const auto& [transport, way] : {std::pair{Transport::http, "SIGTERM"}, std::pair{Transport::stdio, "SIGINT"}}) {
    SCOPED_TRACE(way);
    Sandbox sandbox;
    use_loopback_models(sandbox);
    HeldModels models(true, false);
    std::vector<std::string> env = models.env();
    env.push_back(models.hub_env());
    Serve serve(sandbox, transport, env);
    ASSERT_TRUE(serve.ask(kHandshake).contains("result"));
    ASSERT_TRUE(models.wait_for(1, testing::scaled(20s))) << serve.err();
    ASSERT_TRUE(serve.ask(event("s", "prompt.submit", {{"prompt", "Clean up the build folder"}}, 2)).contains("result"));
    const fs::path record = sandbox.data() / "sessions" / "s.json";
    ASSERT_TRUE(fs::exists(record));
    const Clock::time_point stopped = Clock::now();
    serve.stop(way);
    const std::optional<int> status = serve.wait_for(testing::scaled(15s));
    ASSERT_TRUE(status) << "still running 15 s after the stop\n" << serve.err();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << (WIFSIGNALED(*status) ? "ended by signal " + std::to_string(WTERMSIG(*status)) : std::to_string(*status));
    EXPECT_EQ(models.since(stopped), 0u);
    EXPECT_TRUE(fs::exists(record));
  }
}

}  // namespace
}  // namespace wendro
