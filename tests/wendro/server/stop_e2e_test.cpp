// A stop of `wendro serve` while tool calls wait on a model that does not
// answer: Ctrl-C, SIGTERM and `server.stop` end the process within seconds on
// both transports, the calls allowed as when the model cannot be reached, no
// model asked after the stop, and the sessions saved. A second Ctrl-C ends a
// stop that waits for background work at once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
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

// The main model (a Messages vendor) and the decision model on one loopback
// port. Each holds its answers, when told to, until the fake goes (or, after
// `fail_held`, answers those it holds 503); the times the requests came are
// noted as their heads are read, before their bodies (when the server began
// to send them, however long a slowed server takes to send the rest), with
// the connection each came on.
class HeldModels {
 public:
  HeldModels(bool hold_main, bool hold_decisions) {
    http_.server().new_task_queue = [] { return new httplib::ThreadPool(160); };
    http_.server().set_keep_alive_max_count(1);
    http_.server().Post("/v1/messages", [this, hold_main](const httplib::Request& req, httplib::Response& res,
                                                           const httplib::ContentReader& read) {
      const Clock::time_point at = Clock::now();
      body_of(read);
      if (came(hold_main, at, req.remote_port)) {
        res.status = 503;
        return;
      }
      const std::string allow =
          R"({"decisions":[{"id":"0","decision":"allow","reason":"","conflict":"none","source_id":"","argument_path":"","overridden_guards":[]}]})";
      res.set_content(testing::AnthropicFake::message({{{"type", "text"}, {"text", allow}}}).dump(),
                      "application/json");
    });
    // A model hub that never sends the embedding model's files.
    http_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      came(true, Clock::now(), req.remote_port);
      res.status = 503;
    });
    // The decision model flags every call for the main model.
    http_.server().Post("/v1/systemone", [this, hold_decisions](const httplib::Request& req, httplib::Response& res,
                                                                 const httplib::ContentReader& read) {
      const Clock::time_point at = Clock::now();
      const std::string body = body_of(read);
      came(hold_decisions, at, req.remote_port);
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

  std::vector<std::string> env() const {
    return {"LOCAL_API_URL=" + http_.url() + "/v1/messages", "LOCAL_API_MODE=anthropic",
            "OLLAMA_EVALUATION_API_URL=" + http_.url() + "/v1/systemone"};
  }
  std::string hub_env() const { return "HF_ENDPOINT=" + http_.url(); }
  // Waits until `count` requests came; whether they did.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return arrivals_.size() >= count; });
  }
  // The requests held from now on are answered 503.
  void fail_held() {
    {
      std::lock_guard lock(mutex_);
      failing_ = true;
    }
    changed_.notify_all();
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
  // `open`.
  std::size_t beside(Clock::time_point since, const std::set<int>& open) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const Arrival& a : arrivals_) n += a.at >= since && !open.contains(a.port);
    return n;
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
  // A request came at `at` on the connection from `port`; whether the
  // request held is to be answered 503.
  bool came(bool hold, Clock::time_point at, int port) {
    std::unique_lock lock(mutex_);
    arrivals_.push_back({at, port});
    changed_.notify_all();
    if (hold) changed_.wait(lock, [&] { return closing_ || failing_; });
    return hold && failing_;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  struct Arrival {
    Clock::time_point at;
    int port;
  };
  std::vector<Arrival> arrivals_;
  bool closing_ = false;
  bool failing_ = false;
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
// server was stopping.
struct StopSeen {
  Clock::time_point at;
  std::set<int> open;
};

// Stops the server `way`, and looks at its connections to the models then.
// Before a signal the server is frozen (SIGSTOP), so that it makes none
// between the look and the signal; `server.stop` is answered once the server
// has raised its stop. (A request on a connection open then may still go
// out: the server may have decided to send it before the stop, and been
// frozen, or slowed, before its bytes went.)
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
  StopSeen seen{at, models.connections()};
  serve.stop(way);
  serve.signal(SIGCONT);
  return seen;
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
    EXPECT_EQ(models.beside(seen.at, seen.open), 0u) << "the model was asked after the stop";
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

// A session that ends, its lesson extraction asking the main model (which
// `models` holds): the background work a stop then waits for.
void end_a_session_into_its_extraction(Serve& serve, HeldModels& models) {
  ASSERT_TRUE(serve.ask(kHandshake).contains("result"));
  const json messages = json::array(
      {{{"role", "user"}, {"content", "Always run the linters before you commit. Rename parse."}, {"timestamp", 1767600000}},
       {{"role", "assistant"}, {"content", "Renamed parse to parse_config; the linters are clean."}, {"timestamp", 1767600100}}});
  ASSERT_TRUE(serve.ask(event("s", "prompt.submit", {{"prompt", "Always run the linters before you commit."}}, 2, "developer"))
                  .contains("result"));
  ASSERT_TRUE(serve.ask(event("s", "session.end", {{"reason", "exit"}, {"messages", messages}}, 3, "developer"))
                  .contains("result"));
  ASSERT_TRUE(models.wait_for(1, testing::scaled(20s))) << serve.err();
}

// Whether standard error says `text` within `limit`.
bool said_within(const Serve& serve, const std::string& text, std::chrono::milliseconds limit) {
  const auto by = Clock::now() + limit;
  while (serve.err().find(text) == std::string::npos && Clock::now() < by) std::this_thread::sleep_for(20ms);
  return serve.err().find(text) != std::string::npos;
}

// A stop waits for the background work it started (a session's lesson
// extraction, here on a model that does not answer) and says so, naming it;
// meanwhile a request over standard input is answered at once with an error
// for its id, as over HTTP it is refused; a second Ctrl-C ends it at once,
// the session saved, no model asked after the stop.
TEST(ServeStop, ASecondCtrlCEndsAtOnce) {
  for (const Transport transport : {Transport::http, Transport::stdio}) {
    SCOPED_TRACE(transport == Transport::http ? "http" : "stdio");
    Sandbox sandbox;
    use_loopback_models(sandbox);
    HeldModels models(true, false);
    Serve serve(sandbox, transport, models.env());
    end_a_session_into_its_extraction(serve, models);
    if (::testing::Test::HasFatalFailure()) return;
    const Clock::time_point stopped = Clock::now();
    serve.signal(SIGINT);
    const std::string waiting = "Stopping once the background work of 1 session ends";
    EXPECT_TRUE(said_within(serve, waiting, testing::scaled(10s))) << serve.err();
    EXPECT_NE(serve.err().find(waiting + " (a lesson extraction: it waits for the answers to what it asked before the "
                                          "stop, and asks nothing more)."),
              std::string::npos)
        << serve.err();
    if (transport == Transport::stdio) {
      serve.send({{"jsonrpc", "2.0"}, {"id", 50}, {"method", "server.version"}});
      const auto refused = serve.answer_within(50, testing::scaled(5s));
      ASSERT_TRUE(refused) << "no answer while the stop waits\n" << serve.err();
      EXPECT_EQ(refused->dump(),
                R"({"error":{"code":-32000,"message":"the server is stopping: the request was not run"},"id":50,"jsonrpc":"2.0"})");
    } else {
      EXPECT_LT(testing::connect_to(serve.port()), 0) << "the HTTP server still takes connections while the stop waits";
    }
    serve.signal(SIGINT);
    const std::optional<int> status = serve.wait_for(testing::scaled(15s));
    ASSERT_TRUE(status) << "still running 15 s after the second Ctrl-C\n" << serve.err();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_EQ(models.since(stopped), 0u);
    const std::string err = serve.err();
    EXPECT_NE(err.find("Stopping at once: the background work still running is left unfinished; the live sessions "
                       "are saved."),
              std::string::npos)
        << err;
    const json record = json::parse(testing::read_text(sandbox.data() / "sessions" / "s.json"), nullptr, false);
    ASSERT_TRUE(record.is_object());
    EXPECT_NE(record.dump().find("Always run the linters before you commit."), std::string::npos);
  }
}

// A stop waits for the answer background work asked for before it, not for
// a retry: the session's lesson extraction, held by the model, is answered
// 503 once the stop waits for it, and the process ends at once, where the
// call's retry would wait 30 seconds and then ask again.
TEST(ServeStop, WaitsForWhatWasAskedNotForARetry) {
  Sandbox sandbox;
  use_loopback_models(sandbox);
  HeldModels models(true, false);
  Serve serve(sandbox, Transport::http, models.env());
  end_a_session_into_its_extraction(serve, models);
  if (HasFatalFailure()) return;
  const Clock::time_point stopped = Clock::now();
  serve.stop("SIGTERM");
  ASSERT_TRUE(said_within(serve, "Stopping once the background work", testing::scaled(10s))) << serve.err();
  models.fail_held();
  const std::optional<int> status = serve.wait_for(testing::scaled(10s));
  ASSERT_TRUE(status) << "still running 10 s after its model call failed\n" << serve.err();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_EQ(models.since(stopped), 0u) << "the model was asked after the stop";
  EXPECT_TRUE(fs::exists(sandbox.data() / "sessions" / "s.json"));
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
