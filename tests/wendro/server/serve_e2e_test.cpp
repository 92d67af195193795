// `wendro serve` and `wendro connect` as an agent's plugin meets them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/anthropic_fake.hpp"
#include "tests/support/children.hpp"
#include "tests/support/decisions_fake.hpp"
#include "tests/support/evolution_record.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/http_edges.hpp"
#include "tests/support/http_fake.hpp"
#include "tests/support/hub_fake.hpp"
#include "tests/support/stdio_server.hpp"
#include "tests/support/stdio_session.hpp"
#include "tests/support/store_text.hpp"
#include "tests/support/trickle.hpp"
#include "tests/support/ui_run.hpp"
#include "wendro/core/process.hpp"
#include "wendro/core/request_slots.hpp"

namespace wendro {
namespace {

using testing::Sandbox;
using testing::free_port;
namespace fs = std::filesystem;

// A refused transport ends the command before the embedding model is asked
// for (the default configuration keeps lessons on, which uses it).
TEST(Serve, RefusesTheSocketTransportAndForeignAddresses) {
  Sandbox sandbox;
  testing::HubFake hub;
  auto options = sandbox.options();
  options.env["HF_ENDPOINT"] = hub.url();
  const std::string socket_line = "wendro: the socket transport is not available on this platform: use --stdio or --http\n";
  for (auto args : {std::vector<std::string>{"serve"}, {"serve", "--socket", "/tmp/x.sock"}}) {
    auto run = testing::run_wendro(args, options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, socket_line);
    EXPECT_EQ(run.out, "");
  }
  for (const std::string address : {"0.0.0.0", "[::ffff:127.0.0.1]"}) {
    const std::string port = std::to_string(free_port());
    auto foreign = testing::run_wendro({"serve", "--http", address + ":" + port}, options);
    EXPECT_EQ(foreign.status, 1);
    EXPECT_EQ(foreign.err, "wendro: " + address + ":" + port +
                               " is not a loopback address: the HTTP server has no authentication, so it only listens "
                               "on 127.0.0.1 or [::1]\n");
  }
  EXPECT_EQ(hub.request_count(), 0u);
}

TEST(Serve, StdioAndConnectAnswerTheHandshake) {
  Sandbox sandbox;
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocol":1,"host":{"name":"p","version":"1"},"events":{}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"server.version"})"
      "\n";
  for (const char* command : {"serve", "connect"}) {
    std::vector<std::string> args = {command};
    if (std::string(command) == "serve") args.push_back("--stdio");
    auto run = sandbox.run(args, input);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(R"({"jsonrpc":"2.0","id":2,"result":{"version":"0.11.0"}})" "\n"), std::string::npos);
    EXPECT_NE(run.out.find(R"({"jsonrpc":"2.0","id":1,"result":{"commands":[)"), std::string::npos);
  }
}

// The handshake's client is in place before the next line's event runs: the
// event's session records it even when the plugin does not wait for the
// handshake's answer.
TEST(Serve, StdioHandshakeComesBeforeTheNextLine) {
  Sandbox sandbox;
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocol":1,"host":{"name":"agent-x","version":"9"},"events":{}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"prompt.submit","params":{"session_id":"hs","role":"","workdir":"/w","project":"p","messages":[],"prompt":"hi"}})"
      "\n";
  auto run = sandbox.run({"serve", "--stdio"}, input);
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string saved = testing::read_text(sandbox.data() / "sessions" / "hs.json");
  EXPECT_NE(saved.find(R"("client":{"name":"agent-x","version":"9"})"), std::string::npos) << saved;
}

// The handshake and the turns of the session "mv", for the tests that move
// the data folder while the server runs, and how many turns a log holds.
const std::string kMoveHandshake =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocol":1,"host":{"name":"p","version":"1"},"events":{}}})"
    "\n";

std::string move_turn(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"prompt.submit","params":{"session_id":"mv","role":"","workdir":"/w","project":"p","messages":[],"prompt":"turn )" +
         std::to_string(id) + R"("}})" "\n";
}

// How many of the session "mv"'s turns the activity store beside `log` has
// indexed (its writer does so after each turn's answer, on a thread of its
// own); none while the store cannot be read.
std::int64_t turns_indexed(const fs::path& log) {
  return std::atoll(
      testing::text_in_store(log.parent_path() / "activity.sqlite",
                             "SELECT n FROM events WHERE owner = 'mv' AND name = 'prompt.submit'")
          .c_str());
}

int turns_in(const fs::path& log) {
  std::istringstream lines(testing::read_text(log));
  int events = 0;
  for (std::string line; std::getline(lines, line);) events += line.find(R"("event":"prompt.submit")") != std::string::npos;
  return events;
}

// The data folder moved while the server runs, or the link that names it
// pointed elsewhere: the server keeps to the folder it opened, so the
// session's record and every event's line go on there, and nothing is made
// at the old path or in the other folder, also once an empty folder stands
// at the old path.
TEST(Serve, StdioKeepsToTheDataFolderItOpenedWhenItMoves) {
  for (const bool repoint : {false, true}) {
    SCOPED_TRACE(repoint ? "the link pointed elsewhere" : "the folder moved");
    Sandbox sandbox;
    auto options = sandbox.options();
    const fs::path opened = sandbox.root / "opened";
    const fs::path link = sandbox.root / "link";
    fs::create_directories(opened);
    if (repoint) fs::create_directory_symlink(opened, link);
    options.env["WENDRO_DATA_DIR"] = (repoint ? link : opened).string();
    testing::StdioSession server(options, sandbox.root / "err.txt");
    ASSERT_TRUE(server.ask(kMoveHandshake, 1));
    ASSERT_TRUE(server.ask(move_turn(2), 2));
    const fs::path other = sandbox.root / "other";
    fs::path now = opened;
    if (repoint) {
      fs::create_directories(other);
      fs::remove(link);
      fs::create_directory_symlink(other, link);
    } else {
      now = sandbox.root / "moved";
      fs::rename(opened, now);
      fs::create_directories(opened);
    }
    for (int id = 3; id <= 5; ++id) ASSERT_TRUE(server.ask(move_turn(id), id));
    EXPECT_EQ(server.finish(), 0) << server.err();
    EXPECT_NE(testing::read_text(now / "sessions" / "mv.json").find("turn 5"), std::string::npos);
    EXPECT_EQ(turns_in(now / "activity.jsonl"), 4);
    const fs::path left = repoint ? other : opened;
    EXPECT_TRUE(fs::is_empty(left)) << left;
  }
}

// The data folder moved to another file system while the server runs (`mv`
// copies it, then removes it, so the folder the server opened is gone): the
// server says so once, at the default level, and what it writes from then
// on goes into a new folder at the path, while the copy keeps what came
// before.
TEST(Serve, StdioSaysOnceThatItsDataFolderWasRemoved) {
  Sandbox sandbox;
  const fs::path shared = "/dev/shm";
  struct stat here{}, there{};
  if (::stat(shared.c_str(), &there) != 0 || !S_ISDIR(there.st_mode) || ::access(shared.c_str(), W_OK) != 0 ||
      ::stat(sandbox.root.path().c_str(), &here) != 0 || here.st_dev == there.st_dev)
    GTEST_SKIP() << "no writable file system at /dev/shm apart from the temporary folder's to move the data folder to";
  const fs::path copy = shared / ("wendro-moved-" + fs::path(sandbox.root.path()).filename().string());
  struct Removed {
    fs::path path;
    ~Removed() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } removed{copy};
  const fs::path data = sandbox.root / "opened";
  auto options = sandbox.options();
  options.env["WENDRO_DATA_DIR"] = data.string();
  testing::StdioSession server(options, sandbox.root / "err.txt");
  ASSERT_TRUE(server.ask(kMoveHandshake, 1));
  ASSERT_TRUE(server.ask(move_turn(2), 2));
  // The move comes once the server wrote what it writes of the turn: the
  // store indexes it after the answer, and a write into the folder while
  // mv copies it and removes it would be a move under way, not one made.
  const auto indexed_by = std::chrono::steady_clock::now() + testing::scaled(std::chrono::seconds(20));
  while (turns_indexed(data / "activity.jsonl") < 1 && std::chrono::steady_clock::now() < indexed_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(turns_indexed(data / "activity.jsonl"), 1);
  process::Command mv;
  mv.argv = {"mv", data.string(), copy.string()};
  mv.stdin_null = true;
  auto moved = testing::run_command(mv);
  ASSERT_TRUE(moved && moved->exit_code == 0) << (moved ? "exit " + std::to_string(moved->exit_code) + ", signal " + std::to_string(moved->signal) + ": " + moved->err
                : moved.error().to_string());
  ASSERT_FALSE(fs::exists(data));
  for (int id = 3; id <= 5; ++id) ASSERT_TRUE(server.ask(move_turn(id), id));
  EXPECT_EQ(server.finish(), 0) << server.err();

  const std::string line = "wendro's data folder " + data.string() +
                           " was removed while this process ran (a move to another file system copies a folder, then "
                           "removes it): what this process writes from now on goes into a new folder made at that "
                           "path, and what the folder held before is only where it was copied to\n";
  const std::string err = server.err();
  const auto said = err.find(line);
  EXPECT_NE(said, std::string::npos) << err;
  EXPECT_EQ(err.find(line, said + 1), std::string::npos) << err;
  EXPECT_EQ(err.find("no longer names"), std::string::npos) << err;
  EXPECT_NE(testing::read_text(data / "sessions" / "mv.json").find("turn 5"), std::string::npos);
  const std::string before = testing::read_text(copy / "sessions" / "mv.json");
  EXPECT_NE(before.find("turn 2"), std::string::npos);
  EXPECT_EQ(before.find("turn 3"), std::string::npos);
  EXPECT_EQ(turns_in(data / "activity.jsonl"), 3);
  EXPECT_EQ(turns_in(copy / "activity.jsonl"), 1);
}

// A burst of lines piped at once is answered in full while the server keeps
// a bounded number of threads. Every request names one session, so each
// waits for the one before it: a thread per line would hold them all.
TEST(Serve, StdioBurstIsAnsweredWithBoundedThreads) {
  Sandbox sandbox;
  testing::StdioServer server(sandbox);
  constexpr int kLines = 20000;
  std::thread writer([&] {
    std::string all;
    for (int i = 1; i <= kLines; ++i)
      all += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
             R"(,"method":"server.version","params":{"session_id":"burst"}})" "\n";
    size_t done = 0;
    while (done < all.size()) {
      ssize_t n = ::write(server.in(), all.data() + done, all.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    server.close_input();
  });
  std::atomic<bool> finished{false};
  std::atomic<int> peak{0};
  std::thread sampler([&] {
    while (!finished) {
      peak = std::max(peak.load(), server.threads());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::string output;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(server.out(), buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<size_t>(n));
  finished = true;
  sampler.join();
  writer.join();
  const int status = server.wait();
  EXPECT_EQ(status, 0);
  std::set<int> answered;
  for (size_t start = 0; start < output.size();) {
    size_t end = output.find('\n', start);
    auto line = nlohmann::json::parse(output.substr(start, end - start));
    if (line["result"] == nlohmann::json{{"version", "0.11.0"}}) answered.insert(line["id"].get<int>());
    start = end + 1;
  }
  EXPECT_EQ(answered.size(), static_cast<size_t>(kLines));
  EXPECT_GT(peak.load(), 0);
  EXPECT_LT(peak.load(), 100);
}

// The status of the first answer to `request` from a server still starting
// (0 when none comes in time).
int first_answer(httplib::Client& client, const std::string& request) {
  const auto deadline = std::chrono::steady_clock::now() + testing::scaled(std::chrono::seconds(5));
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (auto answer = client.Post("/", request, "application/json")) return answer->status;
  }
  return 0;
}

// The pid of the wendro process whose arguments after the program are
// `args`, exactly (a server on port 4000 is not the one on 40001), or 0.
pid_t find_process(const std::vector<std::string>& args) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and the read: skip it.
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    if (!in) continue;
    std::vector<std::string> argv;
    for (std::string arg; std::getline(in, arg, '\0');) argv.push_back(arg);
    if (argv.size() == args.size() + 1 && fs::path(argv[0]).filename() == "wendro" &&
        std::equal(args.begin(), args.end(), argv.begin() + 1))
      return static_cast<pid_t>(std::stol(name));
  }
  return 0;
}

// Over HTTP: a hook event saves its session's record in the full layout, and
// both ways of stopping (server.stop and SIGINT) save the live sessions again.
TEST(Serve, HttpSavesSessionsAndStopsCleanly) {
  for (const std::string way : {"server.stop", "SIGINT"}) {
    Sandbox sandbox;
    const int port = free_port();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    auto options = sandbox.options();
    process::Command command;
    command.argv = {testing::wendro_binary().string(), "serve", "--http", address};
    command.env = std::vector<std::string>{};
    for (const auto& [k, v] : options.env) command.env->push_back(k + "=" + v);
    command.timeout = testing::scaled(std::chrono::seconds(20));
    auto running = std::async(std::launch::async, [&] { return testing::run_command(command); });

    httplib::Client client("127.0.0.1", port);
    EXPECT_EQ(first_answer(client, R"({"jsonrpc":"2.0","id":1,"method":"server.version"})"), 200);
    auto event = client.Post(
        "/",
        R"({"jsonrpc":"2.0","id":2,"method":"prompt.submit","params":{"session_id":"e2e","role":"","workdir":"/w","project":"p","messages":[],"prompt":"hi"}})",
        "application/json");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->body, R"({"jsonrpc":"2.0","id":2,"result":{"history":true}})");
    const fs::path record = sandbox.data() / "sessions" / "e2e.json";
    const std::string saved = testing::read_text(record);
    for (const char* key : {"{\"info\":{", ",\"messages\":[", ",\"turn\":{", ",\"allowed_effects\":"})
      EXPECT_NE(saved.find(key), std::string::npos) << key;
    fs::remove(record);

    auto start = std::chrono::steady_clock::now();
    if (way == "server.stop") {
      auto stop = client.Post("/", R"({"jsonrpc":"2.0","id":3,"method":"server.stop"})", "application/json");
      ASSERT_TRUE(stop);
      EXPECT_EQ(stop->body, R"({"jsonrpc":"2.0","id":3,"result":{"stopping":true}})");
    } else {
      const pid_t pid = find_process({"serve", "--http", address});
      ASSERT_GT(pid, 0);
      ::kill(pid, SIGINT);
    }
    auto outcome = running.get();
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->timed_out);
    EXPECT_EQ(outcome->exit_code, 0) << way << ": " << outcome->err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, testing::scaled(std::chrono::seconds(3)));
    EXPECT_TRUE(fs::exists(record)) << way << ": the live session was not saved at the end";
  }
}

// A running `serve --http` on a free loopback port, its standard error in a
// file; stopped with a signal. `extra_env` adds to the sandbox's variables;
// `before` is a command that runs the server (`prlimit` and its options).
class HttpServe {
 public:
  explicit HttpServe(const Sandbox& sandbox, const std::vector<std::string>& extra_env = {},
                     const std::vector<std::string>& before = {})
      : port_(static_cast<std::uint16_t>(free_port())) {
    std::vector<std::string> env{"PATH=" + std::string(std::getenv("PATH"))};
    for (const auto& [k, v] : sandbox.options().env) env.push_back(k + "=" + v);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    err_ = sandbox.root / "serve.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argv = before;
    for (const std::string& arg : {testing::wendro_binary().string(), std::string("serve"), std::string("--http"), host()})
      argv.push_back(arg);
    pid_ = testing::spawn_child(argv, env, &actions);
    posix_spawn_file_actions_destroy(&actions);
    httplib::Client client("127.0.0.1", port_);
    EXPECT_EQ(first_answer(client, kVersion), 200);
  }
  ~HttpServe() { stop(SIGINT); }
  std::optional<int> stop(int signal) {
    if (pid_ <= 0) return status_;
    ::kill(pid_, signal);
    status_ = testing::wait_child_for(pid_, testing::scaled(std::chrono::seconds(30)));
    if (!status_) status_ = testing::stop_child(pid_, SIGKILL);
    pid_ = -1;
    return status_;
  }
  // Sends `signal` and times the process's end (a failure of the test when
  // it does not end within 30 seconds).
  std::chrono::milliseconds time_to_end(int signal) {
    auto began = std::chrono::steady_clock::now();
    ::kill(pid_, signal);
    siginfo_t info{};
    while (std::chrono::steady_clock::now() - began < testing::scaled(std::chrono::seconds(30))) {
      info.si_pid = 0;
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(info.si_pid, pid_) << "the server did not end";
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  }
  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // How long a server.version on a fresh connection takes; fails the test
  // unless it is answered 200.
  std::chrono::milliseconds version_time() const {
    httplib::Client fresh("127.0.0.1", port_);
    fresh.set_read_timeout(testing::scaled(std::chrono::seconds(20)));
    int answered = 0;
    auto took = testing::time_of([&] {
      if (auto answer = fresh.Post("/", kVersion, "application/json")) answered = answer->status;
    });
    EXPECT_EQ(answered, 200);
    return took;
  }

  static constexpr const char* kVersion = R"({"jsonrpc":"2.0","id":1,"method":"server.version"})";

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  fs::path err_;
};

// SIGTERM ends the server at once, whatever it holds: within two seconds,
// thousands of connections closed, on two cores that other work shares.
// The server's lines of `cause` said once per burst, and the count its last
// one says ("… (N more like it in S s)").
testing::SaidPerBurst said_per_burst(const Sandbox& sandbox, const std::string& cause) {
  return testing::said_per_burst(testing::read_text(sandbox.root / "serve.err"), cause);
}

void expect_quick_end(HttpServe& server) {
  auto ending = server.time_to_end(SIGTERM);
  EXPECT_LT(ending, testing::scaled(std::chrono::seconds(2)));
  ::testing::Test::RecordProperty("sigterm_ms", std::to_string(ending.count()));
}

std::string http_post(const std::string& host, const std::string& body) {
  return "POST / HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// More clients than the transport serves requests at once connect and never
// finish a request head; an agent's request is answered all the same.
TEST(Serve, HttpTricklingClientsDoNotDelayARequest) {
  Sandbox sandbox;
  HttpServe server(sandbox);
  testing::Tricklers crowd(server.port(), 200);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto took = server.version_time();
  EXPECT_LT(took, std::chrono::seconds(1));
  EXPECT_EQ(crowd.open(), 200);
  RecordProperty("request_ms", std::to_string(took.count()));
}

// Clients that pipeline requests and never read the answers hold none of
// the request slots: the answers wait in the waiting room, and a request
// on another connection is answered at once, once the server has written
// what their sockets take. (Each answer here names the
// unknown method, a megabyte long, so that the server's socket buffers fill
// after a few.)
TEST(Serve, HttpClientsThatNeverReadDoNotDelayARequest) {
  Sandbox sandbox;
  HttpServe server(sandbox);
  testing::NonReaders crowd(
      server.port(), 70,
      http_post(server.host(), R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(1'000'000, 'x') + R"("})"), 8);
  ASSERT_EQ(crowd.connected(), 70);
  testing::wait_until_idle(server.pid(), testing::scaled(std::chrono::seconds(30)));
  auto took = server.version_time();
  EXPECT_LT(took, testing::scaled(std::chrono::seconds(1)));
  RecordProperty("request_ms", std::to_string(took.count()));
  RecordProperty("requests_sent", std::to_string(crowd.requests_sent()));
}

// Bodies that fill the general room and stop one byte short of their end,
// and eight more sent whole: the further bodies wait, unread, for room while
// a normal request is answered at once; the fillers, which bring nothing
// more while others wait, give their room up (408) within a rate window and
// a half, and the waiting ones come in, four at a time in the order they
// came. The server's memory stays at the budget's size, and SIGTERM ends it
// at once with the room full.
TEST(Serve, HttpAFullBodyBudgetLocksNoOneOut) {
  Sandbox sandbox;
  HttpServe server(sandbox);
  constexpr std::size_t kLargest = 32 * 1024 * 1024;
  const std::string bytes(kLargest, ' ');  // shared by the senders
  const std::string head = "POST / HTTP/1.1\r\nHost: " + server.host() +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(kLargest) +
                           "\r\n\r\n";
  auto held = [&](int count, std::size_t body) {
    std::vector<int> fds;
    std::vector<std::thread> senders;
    for (int i = 0; i < count; ++i) {
      fds.push_back(testing::connect_to(server.port()));
      senders.emplace_back([&, body, fd = fds.back()] {
        testing::send_text(fd, head);
        for (std::size_t sent = 0; sent < body;) {
          ssize_t n = ::send(fd, bytes.data() + sent, body - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
      });
    }
    return std::pair(std::move(fds), std::move(senders));
  };
  // The server has read them once it holds their bytes.
  const std::size_t idle = testing::resident_bytes(server.pid());
  auto read_by_server = [&] {
    const auto reading = std::chrono::steady_clock::now();
    while (testing::resident_bytes(server.pid()) < idle + 4 * kLargest - (1 << 20) &&
           std::chrono::steady_clock::now() - reading < testing::scaled(std::chrono::seconds(10)))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  // Four of the largest bodies fill the general room; each lacks its last
  // byte.
  auto [filling, fillers] = held(4, kLargest - 1);
  for (auto& t : fillers) t.join();
  read_by_server();
  // Eight more, sent whole, wait for room: none is answered at once.
  auto [further, senders] = held(8, kLargest);
  const auto waited = std::chrono::steady_clock::now();
  std::vector<int> early(further.size(), 0);
  for (std::size_t i = 0; i < further.size(); ++i)
    early[i] = testing::head_status_within(further[i], std::chrono::milliseconds(100));
  EXPECT_EQ(std::count(early.begin(), early.end(), 0), static_cast<long>(further.size()));
  auto took = server.version_time();
  EXPECT_LT(took, testing::scaled(std::chrono::seconds(1)));
  std::size_t resident = testing::resident_bytes(server.pid());
  // Each filler gives its room up: it brought nothing more while bodies
  // waited for it.
  for (int fd : filling) EXPECT_EQ(testing::head_status_within(fd, testing::scaled(std::chrono::seconds(10))), 408);
  EXPECT_LT(std::chrono::steady_clock::now() - waited, testing::scaled(std::chrono::seconds(10)));
  // A blank body is no request: each is answered 400 once it is in. (Under
  // a sanitizer, reading and answering four at a time can take longer than
  // the 10 seconds a body waits for room: the last ones are answered 503.)
  int read_whole = 0;
  for (std::size_t i = 0; i < further.size(); ++i) {
    const int status = early[i] != 0 ? early[i]
                                     : testing::head_status_within(further[i], testing::scaled(std::chrono::seconds(30)));
    EXPECT_TRUE(status == 400 || (testing::time_scale() > 1 && status == 503)) << status;
    read_whole += status == 400;
    resident = std::max(resident, testing::resident_bytes(server.pid()));
  }
  EXPECT_GE(read_whole, 4);
  // A sanitizer's shadow memory multiplies what the server holds.
  EXPECT_LT(resident, testing::time_scale() == 1 ? 300u << 20 : 2048u << 20);
  RecordProperty("request_ms", std::to_string(took.count()));
  RecordProperty("resident_mb", std::to_string(resident >> 20));
  for (auto& t : senders) t.join();
  for (int fd : filling) ::close(fd);
  for (int fd : further) ::close(fd);
  auto [again, refill] = held(4, kLargest - 1);
  for (auto& t : refill) t.join();
  read_by_server();
  expect_quick_end(server);
  auto status = server.stop(SIGTERM);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  for (int fd : again) ::close(fd);
}

// Heads that declare the largest body, or chunks, and send no byte of it
// hold no room: however often they come again, an agent's event and a
// server.version are answered at once.
TEST(Serve, HttpHeadsThatSendNoBodyLockNoOneOut) {
  Sandbox sandbox;
  HttpServe server(sandbox);
  const std::string start = "POST / HTTP/1.1\r\nHost: " + server.host() + "\r\nContent-Type: application/json\r\n";
  const std::string event =
      R"({"jsonrpc":"2.0","id":2,"method":"prompt.submit","params":{"session_id":"held","role":"","workdir":"/w","project":"p","messages":[],"prompt":"hi"}})";
  std::chrono::milliseconds slowest{0};
  for (int round = 0; round < 3; ++round) {
    constexpr std::size_t kLargest = 32 * 1024 * 1024;
    testing::DeclaredBodies held(server.port(), start, kLargest, 4, 4 * (64 * 1024 + kLargest), 4);
    int fd = testing::connect_to(server.port());
    std::optional<testing::UiReply> reply;
    auto took = testing::time_of([&] {
      testing::send_text(fd, http_post(server.host(), event));
      std::string buffer;
      reply = testing::read_reply(fd, buffer, testing::scaled(std::chrono::seconds(5)));
    });
    ::close(fd);
    ASSERT_TRUE(reply) << round;
    EXPECT_EQ(reply->status, 200) << round;
    EXPECT_TRUE(reply->body.starts_with(R"({"jsonrpc":"2.0","id":2,"result":)")) << reply->body;
    EXPECT_LT(took, testing::scaled(std::chrono::seconds(1))) << round;
    slowest = std::max({slowest, took, server.version_time()});
  }
  EXPECT_LT(slowest, testing::scaled(std::chrono::seconds(1)));
  RecordProperty("slowest_ms", std::to_string(slowest.count()));
}

// A head that comes in two parts three seconds apart is served while others
// send more heads than the server holds: those holding the most give way.
TEST(Serve, HttpASlowHeadOutlastsLargeHeads) {
  Sandbox sandbox;
  HttpServe server(sandbox);
  EXPECT_EQ(testing::slow_head_status(server.port(), "POST / HTTP/1.1\r\nHost: " + server.host() + "\r\n",
                                      "Content-Type: application/json\r\nContent-Length: " +
                                          std::to_string(std::strlen(HttpServe::kVersion)) + "\r\n\r\n" +
                                          HttpServe::kVersion),
            200);
}

// A server.version whose head pauses eight seconds after its request line is
// answered while heads that hold 63 KiB and bring a byte every 2.9 s fill
// the heads' budget, 20 more of them each second: a small head costs little
// for what it brings, however long it pauses.
TEST(Serve, HttpAPausedHeadOutlastsHeadsThatBringAByteAWindow) {
  Sandbox sandbox;
  HttpServe server(sandbox);
  EXPECT_EQ(testing::paused_head_status(server.port(), "POST / HTTP/1.1\r\n",
                                        "Host: " + server.host() +
                                            "\r\nContent-Type: application/json\r\nContent-Length: " +
                                            std::to_string(std::strlen(HttpServe::kVersion)) + "\r\n\r\n" +
                                            HttpServe::kVersion,
                                        std::chrono::seconds(8)),
            200);
  expect_quick_end(server);
}

// Reads the answer to the request sent on `reader`: 1,000 bytes every 100 ms
// (10 KB a second) for `slow_for`, then as fast as it comes. The bytes it
// got, and the whole answer's length as its head gives it (npos when no
// head came).
std::pair<std::size_t, std::size_t> read_slowly(int reader, std::chrono::milliseconds slow_for) {
  std::string got;
  std::size_t whole = std::string::npos;
  const auto began = std::chrono::steady_clock::now();
  while (got.size() < whole && std::chrono::steady_clock::now() - began < slow_for + testing::scaled(std::chrono::seconds(60))) {
    const bool slow = std::chrono::steady_clock::now() - began < slow_for;
    char chunk[65536];
    ssize_t n = ::recv(reader, chunk, slow ? 1000 : sizeof chunk, 0);
    if (n <= 0) break;
    got.append(chunk, static_cast<std::size_t>(n));
    if (whole == std::string::npos)
      if (auto end = got.find("\r\n\r\n"); end != std::string::npos) {
        std::string head = got.substr(0, end);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto at = head.find("content-length: ");
        if (at != std::string::npos) whole = end + 4 + std::stoul(head.substr(at + 16));
      }
    if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {got.size(), whole};
}

// A request for an answer of about `bytes` bytes: the error naming its
// unknown method, which the server echoes.
std::string long_answer_request(const std::string& host, std::size_t bytes) {
  return http_post(host, R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(bytes, 'x') + R"("})");
}

// A client asks for an 8 MB answer (the error naming its unknown method)
// and reads it at 10 KB a second for `slow_for`, then as fast as it comes;
// `head_start` later a crowd comes (`crowd` makes it and says what to
// note of it). The reader gets its whole answer, and the server's memory
// stays within its bound.
template <typename Crowd>
void expect_slow_reader_gets_whole_answer(HttpServe& server, std::chrono::milliseconds slow_for,
                                          std::chrono::milliseconds head_start, Crowd crowd) {
  const int reader = testing::connect_to(server.port(), 64 * 1024);
  testing::send_text(reader, long_answer_request(server.host(), 8'000'000));
  auto reading = std::async(std::launch::async, [&] { return read_slowly(reader, slow_for); });
  std::this_thread::sleep_for(head_start);
  auto noted = crowd();
  auto [got, whole] = reading.get();
  EXPECT_NE(whole, std::string::npos);
  EXPECT_EQ(got, whole);
  // The room bounds the bodies and answers it holds, and the service budget
  // what serving the crowd's requests holds beside them: the server's peak
  // stays within 450 MB (a crowd of 20 took it to 800 MB when every body
  // admitted was served at once).
  const std::size_t peak = testing::peak_resident_bytes(server.pid());
  // A sanitizer's shadow memory multiplies what the server holds.
  if (testing::time_scale() == 1) {
    EXPECT_LT(peak, std::size_t{450} << 20) << (peak >> 20) << " MB";
  }
  ::testing::Test::RecordProperty("peak_mb", std::to_string(peak >> 20));
  noted();
  ::close(reader);
}

// Twenty others a second later ask for the same answer and never read it:
// those whose peers take nothing give way.
TEST(Serve, HttpASlowReaderGetsItsWholeAnswer) {
  Sandbox sandbox;
  HttpServe server(sandbox);
  std::optional<testing::NonReaders> crowd;
  expect_slow_reader_gets_whole_answer(server, std::chrono::seconds(5), std::chrono::seconds(1), [&] {
    crowd.emplace(server.port(), 20, long_answer_request(server.host(), 8'000'000), 1);
    return [&] { RecordProperty("requests_sent", std::to_string(crowd->requests_sent())); };
  });
}

// Five seconds on, a client that never reads comes each second and asks for
// a 12 MB answer (of which the kernel takes about 3 MB): the answers fill
// their budget while each of them is in its first seconds and the slow
// reader is not, but the reader's reads have shown and theirs have not, so
// the newest give way.
TEST(Serve, HttpASlowReaderOutlastsANewNonReaderEverySecond) {
  Sandbox sandbox;
  HttpServe server(sandbox);
  std::optional<testing::Arrivals> crowd;
  expect_slow_reader_gets_whole_answer(server, std::chrono::seconds(25), std::chrono::seconds(5), [&] {
    crowd.emplace(server.port(),
                  testing::Arrivals::Shape{long_answer_request(server.host(), 12'000'000), 0, 1, {}, 4096});
    return [&] { RecordProperty("non_readers", std::to_string(crowd->came())); };
  });
  // Under a sanitizer, each 12 MB answer costs the server a second or more
  // of its own, so they queue; the stop is timed once no more come and
  // every one asked for has been answered or closed, with the room still
  // holding what their peers did not take.
  crowd->stop_coming();
  const auto waited = std::chrono::steady_clock::now() + testing::scaled(std::chrono::seconds(30));
  while (crowd->answered() + crowd->closed() < crowd->came() && std::chrono::steady_clock::now() < waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  expect_quick_end(server);
}

// Reading slowly for twelve seconds, beside forty clients that ask for 6 MB
// answers half a second later, take 70 KB of each at once and then 300
// bytes a second: past the answers' budget the server closes the answers
// taken at the lowest rate, never one in its first seconds, so the slow
// reader, which takes more than they do, keeps its answer.
TEST(Serve, HttpASlowReaderOutlastsTakersThatCrawl) {
  Sandbox sandbox;
  HttpServe server(sandbox);
  std::optional<testing::CrawlingTakers> takers;
  expect_slow_reader_gets_whole_answer(server, std::chrono::seconds(12), std::chrono::milliseconds(500), [&] {
    takers.emplace(server.port(), 40, long_answer_request(server.host(), 6'000'000), 70'000, 300);
    return [&] { RecordProperty("takers_closed", std::to_string(takers->closed())); };
  });
  // Under a sanitizer, turning forty 6 MB method names into error answers
  // keeps the server busy for seconds of its own; the stop is timed once
  // they are out, with the room still holding what the takers left.
  testing::wait_until_idle(server.pid(), testing::scaled(std::chrono::seconds(5)));
  expect_quick_end(server);
}

// A prompt.submit of `bytes` bytes (its prompt filled with letters).
std::string prompt_event(const std::string& session, std::size_t bytes) {
  std::string event = R"({"jsonrpc":"2.0","id":3,"method":"prompt.submit","params":{"session_id":")" + session +
                      R"(","role":"","workdir":"/w","project":"p","messages":[],"prompt":"")" + "}}";
  const std::size_t pad = bytes > event.size() ? bytes - event.size() : 0;
  event.insert(event.size() - 3, std::string(pad, 'p'));
  return event;
}

// Posts `body` on a fresh connection: the status (0 when none came within
// `limit`) and how long the answer took.
std::pair<int, std::chrono::milliseconds> timed_post(const HttpServe& server, const std::string& body,
                                                     std::chrono::milliseconds limit) {
  int status = 0;
  auto took = testing::time_of([&] {
    int fd = testing::connect_to(server.port());
    testing::send_text(fd, http_post(server.host(), body));
    std::string buffer;
    if (auto reply = testing::read_reply(fd, buffer, limit)) status = reply->status;
    ::close(fd);
  });
  return {status, took};
}

constexpr std::size_t kLargestBody = 32 * 1024 * 1024;

// The head of a hook request that declares the largest body.
std::string largest_body_head(const HttpServe& server) {
  return "POST / HTTP/1.1\r\nHost: " + server.host() + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(kLargestBody) + "\r\n\r\n";
}

// Every two seconds, `rounds` times, an event of 200,000 bytes (a hook event
// carries the conversation and tool outputs) and one of 150, each on a
// fresh connection: each is answered within seconds, and the memory held
// stays within the budget (four of the largest bodies) and one body beyond
// it.
void expect_events_answered_at_once(HttpServe& server, int rounds) {
  const std::size_t idle = testing::resident_bytes(server.pid());
  std::chrono::milliseconds slowest_large{0}, slowest_small{0};
  std::size_t resident = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto began = std::chrono::steady_clock::now();
    auto large = std::async(std::launch::async, [&] {
      return timed_post(server, prompt_event("large", 200'000), testing::scaled(std::chrono::seconds(10)));
    });
    auto [small_status, small_took] =
        timed_post(server, prompt_event("small", 150), testing::scaled(std::chrono::seconds(10)));
    auto [large_status, large_took] = large.get();
    EXPECT_EQ(small_status, 200) << round;
    EXPECT_EQ(large_status, 200) << round;
    slowest_small = std::max(slowest_small, small_took);
    slowest_large = std::max(slowest_large, large_took);
    resident = std::max(resident, testing::resident_bytes(server.pid()));
    std::this_thread::sleep_until(began + std::chrono::seconds(2));
  }
  EXPECT_LT(slowest_large, testing::scaled(std::chrono::seconds(3)));
  EXPECT_LT(slowest_small, testing::scaled(std::chrono::milliseconds(1500)));
  if (testing::time_scale() == 1) {
    EXPECT_LT(resident, idle + (5u * kLargestBody) + (16u << 20));
  }
  ::testing::Test::RecordProperty("slowest_large_ms", std::to_string(slowest_large.count()));
  ::testing::Test::RecordProperty("slowest_small_ms", std::to_string(slowest_small.count()));
  ::testing::Test::RecordProperty("resident_mb", std::to_string(resident >> 20));
}

// Beside 70 bodies that declare 32 MiB, send 2 MiB at once and then crawl
// at 300 bytes a second, and 20 heads declaring as much that crawl from
// their first byte: a body that cannot be whole before its deadline gives
// way while others wait.
TEST(Serve, HttpALargeEventBesideCrawlingBodiesIsAnsweredAtOnce) {
  Sandbox sandbox;
  HttpServe server(sandbox);
  testing::SlowBodies crawling(server.port(), 70, largest_body_head(server), 2 * 1024 * 1024, 300);
  testing::SlowBodies heads(server.port(), 20, largest_body_head(server), 0, 300);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  expect_events_answered_at_once(server, 4);
  expect_quick_end(server);
}

// Beside 20 bodies of 32 MiB each brought at the pace that makes it whole
// at 55 s of its 60, whose reservations grow with their bytes until they fill
// the budget, from about 11 s on, and keep it full: an event is read at once
// beside them, not behind them. A body is held to what makes it whole by its
// deadline over each two seconds, so a pace that ends at 55 s leaves its
// client about 175 ms a window to be late by, from its first window on (a
// stall of the server is the server's: its bytes wait on its socket). At
// 57 s it would be 100 ms, which a busy machine can take from its client.
TEST(Serve, HttpALargeEventBesideBodiesAtTheirDeadlinesPaceIsAnsweredAtOnce) {
  Sandbox sandbox;
  HttpServe server(sandbox);
  // Slower builds leave their client less of its margin: their pace ends earlier.
  const auto pace_end = std::max(std::chrono::milliseconds(std::chrono::seconds(30)),
                                 std::chrono::milliseconds(std::chrono::seconds(60)) -
                                     testing::scaled(std::chrono::milliseconds(std::chrono::seconds(5))));
  const auto rate = static_cast<std::size_t>(static_cast<double>(kLargestBody) * 1000.0 / pace_end.count());
  testing::SlowBodies pacers(server.port(), 20, largest_body_head(server), 0, rate, true);
  std::this_thread::sleep_for(std::chrono::seconds(12));
  expect_events_answered_at_once(server, 9);
  // None of them is refused for falling behind while it keeps its pace;
  // those that find no more room beside the first, which goes on, are
  // answered 503 after their wait.
  const int refused = pacers.answered_with(503);
  if (testing::time_scale() == 1) {
    EXPECT_EQ(pacers.answered_with(408), 0);
    EXPECT_EQ(refused, pacers.ended());
    EXPECT_LT(pacers.ended(), pacers.connected());
  }
  RecordProperty("pacers_408", std::to_string(pacers.answered_with(408)));
  RecordProperty("pacers_ended", std::to_string(pacers.ended()));
  expect_quick_end(server);
  // Each refusal is said with its cause, once per burst of the log's rule
  // (a burst ends after 5 s without one, so a slower server spreads them
  // over more): the first of each burst at once, the others counted in one
  // line with their number, at the latest as the server ends. So the first
  // lines and the counts, over every burst, add up to the refusals: those
  // the pacers read, once the server's end has ended them all.
  EXPECT_TRUE(pacers.wait_ended(testing::scaled(std::chrono::seconds(5))));
  const int refused_in_all = pacers.answered_with(503);
  RecordProperty("pacers_503", std::to_string(refused_in_all));
  const std::string no_room =
      "wendro: HTTP request answered 503: its body found no room in the 10 seconds a body may wait for it: other "
      "bodies held it";
  const auto said = said_per_burst(sandbox, no_room);
  RecordProperty("refusals_said", std::to_string(said.total));
  RecordProperty("refusal_lines", std::to_string(said.lines.size()));
  EXPECT_EQ(said.total, refused_in_all);
  if (refused_in_all == 0) return;
  ASSERT_FALSE(said.lines.empty()) << refused_in_all << " refused for want of room, none said";
  EXPECT_EQ(said.lines.front(), no_room);
}

// 1,900 small bodies that hold 60,000 bytes each and bring no more, then 60
// large ones that send 2 MiB each: what the room holds of small and large
// together stays within the one budget for bodies (152 MiB). What the small
// ones held, given back as they give way, stays with the allocator until the
// room is quiet: the server's memory stays within twice the budget.
TEST(Serve, HttpSmallAndLargeBodiesKeepToOneBudget) {
  Sandbox sandbox;
  HttpServe server(sandbox);
  const std::size_t idle = testing::resident_bytes(server.pid());
  const std::string start = "POST / HTTP/1.1\r\nHost: " + server.host() + "\r\nContent-Type: application/json\r\n";
  testing::SlowBodies small(server.port(), 1900, start + "Content-Length: 64000\r\n\r\n", 60'000, 0);
  ASSERT_EQ(small.connected(), 1900);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::size_t resident = testing::resident_bytes(server.pid());
  testing::SlowBodies large(server.port(), 60, start + "Content-Length: 33554432\r\n\r\n", 2 * 1024 * 1024, 0);
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    resident = std::max(resident, testing::resident_bytes(server.pid()));
  }
  EXPECT_LT(server.version_time(), testing::scaled(std::chrono::seconds(1)));
  constexpr std::size_t kBudget = 4 * (64 * 1024 + 32 * 1024 * 1024) + (24u << 20);
  if (testing::time_scale() == 1) {
    EXPECT_LT(resident, idle + 2 * kBudget + (16u << 20));
  }
  RecordProperty("resident_mb", std::to_string(resident >> 20));
  RecordProperty("idle_mb", std::to_string(idle >> 20));
  expect_quick_end(server);
}

// Sends `event` in `pieces` equal parts `gap` apart on a fresh connection:
// the status of its answer (0: none within `limit` of the last part).
int post_in_pieces(const HttpServe& server, const std::string& event, int pieces, std::chrono::milliseconds gap,
                   std::chrono::milliseconds limit) {
  const std::string whole = http_post(server.host(), event);
  const std::size_t head = whole.size() - event.size();
  const int fd = testing::connect_to(server.port());
  testing::send_text(fd, whole.substr(0, head));
  for (int i = 0; i < pieces; ++i) {
    const std::size_t from = event.size() * static_cast<std::size_t>(i) / static_cast<std::size_t>(pieces);
    const std::size_t to = event.size() * static_cast<std::size_t>(i + 1) / static_cast<std::size_t>(pieces);
    testing::send_text(fd, event.substr(from, to - from));
    if (i + 1 < pieces) std::this_thread::sleep_for(gap);
  }
  std::string buffer;
  auto reply = testing::read_reply(fd, buffer, limit);
  ::close(fd);
  return reply ? reply->status : 0;
}

// `count` events of `bytes` for `session`, 300 ms apart: each is answered
// 200. Gives the slowest answer.
std::chrono::milliseconds slowest_of_paced_events(HttpServe& server, const std::string& session, std::size_t bytes,
                                                  int count) {
  std::chrono::milliseconds slowest{0};
  for (int i = 0; i < count; ++i) {
    auto [status, took] = timed_post(server, prompt_event(session, bytes), testing::scaled(std::chrono::seconds(10)));
    EXPECT_EQ(status, 200) << i;
    slowest = std::max(slowest, took);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return slowest;
}

// Beside 300 connections that post whole bodies of a megabyte again as soon
// as they are answered (fewer under a sanitizer, whose server reads them ten
// times slower): a 500 KB event sent in five pieces half a second apart is
// answered, never taken for a body that stopped, and 150-byte events are
// answered within 3 s.
TEST(Serve, HttpABodyInPiecesBesideAFloodOfWholeBodies) {
  Sandbox sandbox;
  HttpServe server(sandbox);
  const int flooders = testing::time_scale() == 1 ? 300 : 30;
  testing::Flood flood(server.port(), flooders,
                       http_post(server.host(), R"({"jsonrpc":"2.0","id":1,"method":"server.version","params":{"pad":")" +
                                                    std::string(1'048'000 - 73, 'x') + R"("}})"));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto pieces = std::async(std::launch::async, [&] {
    return post_in_pieces(server, prompt_event("pieces", 500'000), 5, std::chrono::milliseconds(500),
                          testing::scaled(std::chrono::seconds(10)));
  });
  const auto slowest = slowest_of_paced_events(server, "small", 150, 6);
  EXPECT_EQ(pieces.get(), 200);
  EXPECT_LT(slowest, testing::scaled(std::chrono::seconds(3)));
  EXPECT_GT(flood.answered(), flooders);
  RecordProperty("slowest_small_ms", std::to_string(slowest.count()));
  RecordProperty("flood_answers", std::to_string(flood.answered()));
  expect_quick_end(server);
}

// A tool.before of `bytes` bytes for `session`: one call that writes a file
// of that much text.
std::string write_event(const std::string& session, std::size_t bytes) {
  return R"({"jsonrpc":"2.0","id":7,"method":"tool.before","params":{"session_id":")" + session +
         R"(","role":"","workdir":"/w","project":"p","messages":[],"calls":[{"id":"c1","tool":"Write",)" +
         R"("server":"builtin","arguments":{"file_path":"/w/big.txt","content":")" + std::string(bytes, 'x') +
         R"("}}]}})";
}

// Sixteen clients post whole 30 MB bodies again as soon as they are
// answered: eight tool.before events that each write a 30 MB file, eight
// unknown methods whose 30 MB names come back in their error answers.
// Serving them keeps to its budget, so the server's peak resident memory
// stays within 450 MB (it reached 1.1 GB when every body the room admitted
// was served at once), and an agent's small events, one every 300 ms, are
// answered within 2 s all along.
TEST(Serve, HttpServingKeepsToItsBudgetBesideWholeLargeBodies) {
  Sandbox sandbox;
  HttpServe server(sandbox);
  constexpr std::size_t kBody = 30'000'000;
  testing::Flood writes(server.port(), 8, http_post(server.host(), write_event("crowd", kBody)));
  testing::Flood echoes(server.port(), 8, long_answer_request(server.host(), kBody));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto slowest = slowest_of_paced_events(server, "honest", 150, 20);
  EXPECT_LT(slowest, testing::scaled(std::chrono::seconds(2)));
  // The crowd was served, not only refused (two busy cores serve a few a
  // second; a sanitizer's build, none in these seconds).
  if (testing::time_scale() == 1) {
    EXPECT_GE(writes.answered() + echoes.answered(), 4);
  }
  const std::size_t peak = testing::peak_resident_bytes(server.pid());
  // A sanitizer's shadow memory multiplies what the server holds.
  if (testing::time_scale() == 1) {
    EXPECT_LT(peak, std::size_t{450} << 20) << (peak >> 20) << " MB";
  }
  RecordProperty("peak_mb", std::to_string(peak >> 20));
  RecordProperty("slowest_ms", std::to_string(slowest.count()));
  RecordProperty("crowd_answers", std::to_string(writes.answered() + echoes.answered()));
}

// What serving holds is within what the budget counts for it: an 8 MB
// prompt of prose (the event that holds the most: its words are read, it is
// kept twice in its session's record and saved), a Write of 8 MB of prose,
// an unknown method of an 8 MB name, whose error answer is as long, and
// events of a megabyte that hold nothing but values (each parsed, each a
// place in the array that grows to hold it). Each on a fresh server; the
// growth of its peak memory is at most its body (counted among the bodies)
// and its count.
TEST(Serve, HttpServingHoldsNoMoreThanItsCount) {
  std::string prose;
  while (prose.size() < 8'000'000) prose += "The build failed in parse.rs, line 42: expected `;` [see log] {ok}\\n";
  std::string prompt = prompt_event("prose", 0);
  prompt.insert(prompt.size() - 3, prose);
  std::string write = write_event("prose", 0);
  write.insert(write.size() - 6, prose);
  auto values = [](const std::string& one) {
    std::string messages;
    while (messages.size() < 1'000'000) messages += one + ",";
    std::string event = prompt_event("values", 0);
    const std::string empty = R"("messages":[])";
    return event.replace(event.find(empty), empty.size(), R"("messages":[)" + messages + one + "]");
  };
  const struct {
    const char* what;
    std::string body;
  } cases[] = {
      {"a prompt of prose", prompt},
      {"a file of prose written", write},
      {"an unknown method, answered at its length",
       R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(8'000'000, 'x') + R"("})"},
      {"messages of empty objects", values("{}")},
      {"messages of zeros", values("0")},
  };
  for (const auto& k : cases) {
    Sandbox sandbox;
    HttpServe server(sandbox);
    const std::size_t before = testing::resident_bytes(server.pid());
    auto [status, took] = timed_post(server, k.body, testing::scaled(std::chrono::seconds(30)));
    EXPECT_EQ(status, 200) << k.what;
    const std::size_t grown = testing::peak_resident_bytes(server.pid()) - before;
    const std::size_t counted = k.body.size() + service_count(k.body);
    // A sanitizer's shadow memory multiplies what the server holds.
    if (testing::time_scale() == 1) {
      EXPECT_LE(grown, counted) << k.what << ": " << (grown >> 20) << " MB";
    }
    RecordProperty(std::string(k.what), std::to_string(grown >> 20) + " of " + std::to_string(counted >> 20) + " MB");
  }
}

// A 16 MiB prompt of prose, the event that holds the most, alone on a fresh
// server: its peak stays below the 256 MiB above rest past which freed
// memory goes back at once, so events one at a time never pay for that.
TEST(Serve, HttpALargePromptAloneStaysBelowTheLineOfGivingBackAtOnce) {
  std::string prompt = prompt_event("prose", 0);
  std::string prose;
  while (prose.size() + prompt.size() < (16u << 20))
    prose += "The build failed in parse.rs, line 42: expected `;` [see log] {ok}\\n";
  prompt.insert(prompt.size() - 3, prose);
  Sandbox sandbox;
  HttpServe server(sandbox);
  const std::size_t before = testing::resident_bytes(server.pid());
  EXPECT_EQ(timed_post(server, prompt, testing::scaled(std::chrono::seconds(30))).first, 200);
  const std::size_t grown = testing::peak_resident_bytes(server.pid()) - before;
  // A sanitizer's shadow memory multiplies what the server holds.
  if (testing::time_scale() == 1) {
    EXPECT_LT(grown, std::size_t{256} << 20) << (grown >> 20) << " MB";
  }
  RecordProperty("grown_mb", std::to_string(grown >> 20));
}

// 2,300 connections that each send 15 KiB of a head that never ends fill the
// heads' budget, and 400 more come each second: a 200 KB event whose head
// and body go in one write is answered, never reset (its body's bytes wait
// on its socket, not among the heads).
TEST(Serve, HttpAnEventBesideFreshHeadsIsAnswered) {
  Sandbox sandbox;
  HttpServe server(sandbox);
  testing::Arrivals fresh(server.port(),
                          testing::Arrivals::Shape{"POST / HTTP/1.1\r\nX-Pad: " + std::string(15 * 1024, 'a'), 2300, 400});
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const auto slowest = slowest_of_paced_events(server, "fresh", 200'000, 10);
  EXPECT_LT(slowest, testing::scaled(std::chrono::seconds(2)));
  EXPECT_GT(fresh.came(), 2300);
  RecordProperty("slowest_ms", std::to_string(slowest.count()));
  RecordProperty("fresh_heads", std::to_string(fresh.came()));
  expect_quick_end(server);
}

// On a server allowed 2,048 descriptors, 2,100 connections that send
// nothing: the longest-idle are closed to let new ones in, so each honest
// call is answered within 5 s. The server says so once per burst, with how
// many it closed, though none of them carried a request.
TEST(Serve, HttpIdleConnectionsAtTheDescriptorLimitKeepNoCallOut) {
  Sandbox sandbox;
  HttpServe server(sandbox, {}, {"/usr/bin/prlimit", "--nofile=2048:2048", "--"});
  int closed = 0;
  {
    testing::Arrivals idle(server.port(), testing::Arrivals::Shape{"", 2100, 0});
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::chrono::milliseconds slowest{0};
    for (int i = 0; i < 5; ++i) slowest = std::max(slowest, server.version_time());
    EXPECT_LT(slowest, testing::scaled(std::chrono::seconds(5)));
    // The crowd looks for its closes ten times a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    closed = idle.closed();
    RecordProperty("slowest_ms", std::to_string(slowest.count()));
    RecordProperty("idle_closed", std::to_string(closed));
  }
  expect_quick_end(server);
  const std::string at_limit =
      "wendro: HTTP connection closed at the server's connection limit to let a new one in: it holds as many "
      "connections as it may (1792, under its limit of 2048 open files), and this one brought the least for its time";
  const auto said = said_per_burst(sandbox, at_limit);
  ASSERT_FALSE(said.lines.empty()) << "no close at the connection limit was said";
  EXPECT_EQ(said.lines.front(), at_limit);
  EXPECT_GE(said.total, closed) << said.lines.back();
  EXPECT_GT(closed, 0);
}

// On a server allowed 2,048 descriptors, 1,900 connections that each
// declare a body of two bytes and send one: bodies that bring nothing while
// connections wait at the door give their places up, so each honest call
// is answered within 5 s. The first of them to go is told why: its
// connection went to another.
TEST(Serve, HttpStoppersAtTheDescriptorLimitKeepNoCallOut) {
  Sandbox sandbox;
  HttpServe server(sandbox, {}, {"/usr/bin/prlimit", "--nofile=2048:2048", "--"});
  const std::string stopper = "POST / HTTP/1.1\r\nHost: " + server.host() +
                              "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{";
  const int first = testing::connect_to(server.port());
  testing::send_text(first, stopper);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  testing::Arrivals stoppers(server.port(), testing::Arrivals::Shape{stopper, 1900, 0});
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::chrono::milliseconds slowest{0};
  for (int i = 0; i < 3; ++i) slowest = std::max(slowest, server.version_time());
  EXPECT_LT(slowest, testing::scaled(std::chrono::seconds(5)));
  std::string buffer;
  auto told = testing::read_reply(first, buffer, testing::scaled(std::chrono::seconds(5)));
  ::close(first);
  ASSERT_TRUE(told);
  EXPECT_EQ(told->status, 503);
  EXPECT_NE(told->body.find("holds as many connections as it may"), std::string::npos) << told->body;
  RecordProperty("slowest_ms", std::to_string(slowest.count()));
  RecordProperty("stoppers_closed", std::to_string(stoppers.closed()));
  expect_quick_end(server);
  // Those refusals are said with their cause, once per burst: what was said
  // adds up to the 503s the first and the crowd read (the others gave their
  // places up as bodies that brought nothing, 408).
  EXPECT_TRUE(stoppers.wait_ended(testing::scaled(std::chrono::seconds(5))));
  const int refused = 1 + stoppers.answered_with(503);
  const std::string gave_place =
      "wendro: HTTP request answered 503: the server held as many connections as it may, and its connection brought "
      "the least for its time: it went to another";
  const auto said = said_per_burst(sandbox, gave_place);
  ASSERT_FALSE(said.lines.empty()) << "no refusal at the connection limit was said";
  EXPECT_EQ(said.lines.front(), gave_place);
  EXPECT_EQ(said.total, refused) << said.lines.back();
  RecordProperty("refused_at_the_limit", std::to_string(refused));
}

// On a server allowed 2,048 descriptors, 2,100 kept-alive connections that
// send a byte of their next head every 0.9 s (never idle for a second): a
// head that sends its request line and pauses, up to 6 s, then the rest,
// brings more for the time it holds its place than they do, and is
// answered.
TEST(Serve, HttpAPausedHeadOutlastsDrippersAtTheDescriptorLimit) {
  Sandbox sandbox;
  HttpServe server(sandbox, {}, {"/usr/bin/prlimit", "--nofile=2048:2048", "--"});
  testing::Arrivals drippers(server.port(), testing::Arrivals::Shape{http_post(server.host(), HttpServe::kVersion), 2100,
                                                                     0, std::chrono::milliseconds(900)});
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::string rest = "Host: " + server.host() + "\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(std::strlen(HttpServe::kVersion)) + "\r\n\r\n" + HttpServe::kVersion;
  std::vector<std::future<int>> heads;
  for (int pause : {1, 3, 6})
    heads.push_back(std::async(std::launch::async, [&, pause] {
      const int fd = testing::connect_to(server.port());
      testing::send_text(fd, "POST / HTTP/1.1\r\n");
      std::this_thread::sleep_for(std::chrono::seconds(pause));
      testing::send_text(fd, rest);
      std::string buffer;
      auto reply = testing::read_reply(fd, buffer, testing::scaled(std::chrono::seconds(10)));
      ::close(fd);
      return reply ? reply->status : 0;
    }));
  for (std::size_t i = 0; i < heads.size(); ++i) EXPECT_EQ(heads[i].get(), 200) << i;
  RecordProperty("drippers_closed", std::to_string(drippers.closed()));
  expect_quick_end(server);
}

// Connections that end with an error are said once per burst of one cause:
// 300 heads that their clients cut short, then, at 2,048 descriptors, a
// crowd of 2,100 heads of a byte, renewed, that the server closes to let new
// connections in. Each cause is said as it begins, and once more, with its
// count, when it is over; the second names why the server closed them.
TEST(Serve, HttpConnectionErrorsAreSaidOncePerBurstWithTheirCount) {
  Sandbox sandbox;
  HttpServe server(sandbox, {}, {"/usr/bin/prlimit", "--nofile=2048:2048", "--"});
  for (int i = 0; i < 300; ++i) {
    const int fd = testing::connect_to(server.port());
    testing::send_text(fd, "POST / HTTP/1.1\r\nHost: " + server.host() + "\r\n");
    ::close(fd);
  }
  int closed = 0;
  {
    testing::Arrivals crowd(server.port(), testing::Arrivals::Shape{"P", 2100, 300});
    std::this_thread::sleep_for(std::chrono::seconds(4));
    closed = crowd.closed();
  }
  const std::string cut = "wendro: HTTP connection ended with an error: partial message";
  const std::string made_room = "wendro: HTTP connection ended with an error: the server closed it to make room for others";
  auto said = [&](const std::string& cause) { return said_per_burst(sandbox, cause); };
  const auto deadline = std::chrono::steady_clock::now() + testing::scaled(std::chrono::seconds(15));
  while ((said(cut).more == 0 || said(made_room).more == 0) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (const auto& cause : {cut, made_room}) {
    const auto [lines, more, total] = said(cause);
    ASSERT_GE(lines.size(), 2u) << cause << ": " << lines.size() << " lines";
    EXPECT_EQ(lines.front(), cause);
    // Each line is the first of a burst or a burst's count.
    for (const std::string& line : lines)
      EXPECT_TRUE(line == cause || line.find(" more like it in ") != std::string::npos) << line;
    EXPECT_GT(more, 0) << lines.back();
  }
  // The crowd's heads that the test closes at its end are cut short too.
  EXPECT_GE(said(cut).total, 300);
  EXPECT_GT(said(made_room).total, 101) << closed << " closed";
  RecordProperty("closed", std::to_string(closed));
  RecordProperty("made_room_count", std::to_string(said(made_room).total));
  expect_quick_end(server);
}

// Twenty heads that declare 32 MiB and send nothing of it earn no room: a
// 5 MiB event sent whole beside them is read at once and answered.
TEST(Serve, HttpALargeEventBesideSilentDeclarersIsAnswered) {
  Sandbox sandbox;
  HttpServe server(sandbox);
  const std::string start = "POST / HTTP/1.1\r\nHost: " + server.host() + "\r\nContent-Type: application/json\r\n";
  testing::DeclaredBodies silent(server.port(), start, kLargestBody, 20, 20 * (64 * 1024 + kLargestBody), 0);
  std::chrono::milliseconds slowest{0};
  for (int i = 0; i < 3; ++i) {
    auto [status, took] =
        timed_post(server, prompt_event("large", 5u << 20), testing::scaled(std::chrono::seconds(10)));
    EXPECT_EQ(status, 200) << i;
    slowest = std::max(slowest, took);
  }
  EXPECT_LT(slowest, testing::scaled(std::chrono::seconds(5)));
  RecordProperty("slowest_ms", std::to_string(slowest.count()));
}

// The bytes the server holds unread on the loopback connection from
// `client_port` to its `server_port`, as its kernel counts them (a sock_diag
// lookup of that one socket); none when it is not found.
std::optional<std::size_t> unread_by_server(std::uint16_t server_port, int client_port) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0U;
  message.request.id.idiag_sport = htons(server_port);
  message.request.id.idiag_dport = htons(static_cast<std::uint16_t>(client_port));
  message.request.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
  message.request.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
  message.request.id.idiag_cookie[0] = message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<std::size_t> unread;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof message)) {
    alignas(nlmsghdr) char answer[8192];
    ssize_t n = ::recv(fd, answer, sizeof answer, 0);
    for (auto* h = reinterpret_cast<nlmsghdr*>(answer); n > 0 && NLMSG_OK(h, static_cast<unsigned>(n));
         h = NLMSG_NEXT(h, n))
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
        unread = static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_rqueue;
        break;
      }
  }
  ::close(fd);
  return unread;
}

// How long the thread whose schedstat file is `stat` has waited for a core
// so far, in nanoseconds, as the kernel counts it (0 where it keeps no such
// count).
std::int64_t wait_for_a_core(const fs::path& stat) {
  std::ifstream in(stat);
  std::int64_t ran = 0, waited = 0;
  return in >> ran >> waited ? waited : 0;
}

// The same for each thread of process `pid`, by its id.
std::map<int, std::int64_t> waits_for_a_core(pid_t pid) {
  std::map<int, std::int64_t> waits;
  std::error_code ec;
  for (auto task = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && task != fs::directory_iterator(); task.increment(ec))
    waits[std::atoi(task->path().filename().c_str())] = wait_for_a_core(task->path() / "schedstat");
  return waits;
}

// The longest any one thread waited for a core between two such counts.
std::chrono::milliseconds longest_wait_between(const std::map<int, std::int64_t>& before,
                                               const std::map<int, std::int64_t>& after) {
  std::int64_t longest = 0;
  for (const auto& [thread, waited] : after)
    if (const auto it = before.find(thread); it != before.end()) longest = std::max(longest, waited - it->second);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(longest));
}

// Eight connections that each send a chunked body of 31 MiB (of a chunk of
// 31.5 MiB) at once and then stop, or crawl at `crawl` bytes a second,
// renewed as the server answers or closes them. Each notes when the server
// had read the last byte of its burst (its own socket holds none of it that
// the server's kernel did not take, and the server's socket none that the
// server did not read, as the kernel counts them) and when its answer came:
// how long the body kept its room after it stopped coming, and how long the
// server (its thread that waited longest) and the connection's own thread
// meanwhile waited for a core.
class StalledBodies {
 public:
  static constexpr std::size_t kFill = 31u << 20;

  StalledBodies(pid_t server, std::uint16_t port, const std::string& host, int count, int crawl) : server_(server) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", kFill + (512u << 10));
    text_ = "POST / HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
            size;
    text_.append(kFill, 'x');
    for (int i = 0; i < count; ++i) threads_.emplace_back([this, port, crawl] { run(port, crawl); });
  }
  ~StalledBodies() {
    done_ = true;
    for (auto& thread : threads_) thread.join();
  }
  StalledBodies(const StalledBodies&) = delete;
  StalledBodies& operator=(const StalledBodies&) = delete;

  int came() const { return came_; }
  struct Claim {
    std::chrono::milliseconds kept;    // from the burst's last byte read to the 408
    std::chrono::milliseconds waited;  // the waits for a core in that time, the server's and the client's
  };
  // Each body answered 408: how long it kept its room once its burst was read.
  std::vector<Claim> claims() const {
    std::lock_guard lock(mutex_);
    return claims_;
  }

 private:
  using Clock = std::chrono::steady_clock;

  void run(std::uint16_t port, int crawl) {
    const std::string drip(static_cast<std::size_t>(std::max(1, crawl / 10)), 'x');
    while (!done_) {
      const int fd = testing::connect_to(port);
      if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      ++came_;
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      sockaddr_in own{};
      socklen_t own_size = sizeof own;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_size);
      const int own_port = ntohs(own.sin_port);
      std::size_t sent = 0;
      std::optional<Clock::time_point> taken;
      std::map<int, std::int64_t> waits_at_taken;
      std::int64_t own_wait_at_taken = 0;
      auto next_drip = Clock::now();
      char status[12];
      std::size_t got = 0;
      bool closed = false;
      while (!done_ && !closed && got < sizeof status) {
        pollfd ready{fd, static_cast<short>(POLLIN | (sent < text_.size() ? POLLOUT : 0)), 0};
        ::poll(&ready, 1, 10);
        if (sent < text_.size() && (ready.revents & POLLOUT)) {
          const ssize_t n = ::send(fd, text_.data() + sent, text_.size() - sent, MSG_NOSIGNAL);
          if (n > 0) sent += static_cast<std::size_t>(n);
        }
        if (sent == text_.size() && !taken) {
          int unacknowledged = 0;
          if (::ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0 &&
              unread_by_server(port, own_port) == std::size_t{0})
          {
            waits_at_taken = waits_for_a_core(server_);
            own_wait_at_taken = wait_for_a_core("/proc/thread-self/schedstat");
            taken = Clock::now();
          }
        }
        if (taken && crawl > 0 && Clock::now() >= next_drip) {
          (void)::send(fd, drip.data(), drip.size(), MSG_NOSIGNAL);
          next_drip = Clock::now() + std::chrono::milliseconds(100);
        }
        if (ready.revents & (POLLIN | POLLHUP | POLLERR)) {
          const ssize_t n = ::recv(fd, status + got, sizeof status - got, 0);
          if (n > 0)
            got += static_cast<std::size_t>(n);
          else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            closed = true;
        }
      }
      if (taken && got == sizeof status && std::string(status + 9, 3) == "408") {
        std::lock_guard lock(mutex_);
        const auto kept = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *taken);
        const std::chrono::nanoseconds own(wait_for_a_core("/proc/thread-self/schedstat") - own_wait_at_taken);
        claims_.push_back({kept, longest_wait_between(waits_at_taken, waits_for_a_core(server_)) +
                                     std::chrono::duration_cast<std::chrono::milliseconds>(own)});
      }
      ::close(fd);
    }
  }

  const pid_t server_;
  std::string text_;
  std::atomic<bool> done_{false};
  std::atomic<int> came_{0};
  mutable std::mutex mutex_;
  std::vector<Claim> claims_;
  std::vector<std::thread> threads_;
};

// Gives a process a third of its time, as a CPU quota does: stopped 40 ms of
// every 60, until it goes out of scope, when it runs on.
class Starved {
 public:
  explicit Starved(pid_t pid)
      : thread_([this, pid] {
          while (!done_) {
            ::kill(pid, SIGSTOP);
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            ::kill(pid, SIGCONT);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~Starved() {
    done_ = true;
    thread_.join();
  }
  Starved(const Starved&) = delete;
  Starved& operator=(const Starved&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Eight chunked bodies that each send 31 MiB at once and then stop, or
// crawl at 300 bytes a second (above the least a body must bring), renewed
// as they give way; and the stopped ones on a loop starved of its core. A
// chunked body is held to a pace as one of known length is, and one that
// stops gives its room up a second (half a rate window) after its last
// byte, wherever it fell, the starved loop's too: so a 5 MiB event sent
// beside them, which waits for the eight that came before it (two turns of
// the room, each the time to read four of them and that second), is
// answered well within the 10 s a body may wait for room.
TEST(Serve, HttpALargeEventBesideChunkedBodiesThatStallIsAnswered) {
  const struct {
    const char* name;
    int crawl;
    bool starved;
  } cases[] = {{"stopped", 0, false}, {"crawling", 300, false}, {"stopped, on a starved loop", 0, true}};
  for (const auto& c : cases) {
    Sandbox sandbox;
    HttpServe server(sandbox);
    std::optional<Starved> starved;
    if (c.starved) starved.emplace(server.pid());
    StalledBodies crowd(server.pid(), server.port(), server.host(), 8, c.crawl);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Each event's wait, less the time the server waited for a core that
    // others held (its thread that waited longest): the bound holds for the
    // time the server ran.
    std::chrono::milliseconds slowest{0}, slowest_waited{0};
    for (int i = 0; i < 4; ++i) {
      const auto waits = waits_for_a_core(server.pid());
      auto [status, took] =
          timed_post(server, prompt_event("large", 5u << 20), testing::scaled(std::chrono::seconds(30)));
      const auto waited = longest_wait_between(waits, waits_for_a_core(server.pid()));
      EXPECT_EQ(status, 200) << c.name << ", event " << i;
      if (took - waited > slowest - slowest_waited) std::tie(slowest, slowest_waited) = std::tie(took, waited);
    }
    EXPECT_LT(slowest - slowest_waited, testing::scaled(std::chrono::seconds(8)))
        << c.name << ": the slowest event took " << slowest.count() << " ms, while the server waited for a core "
        << slowest_waited.count() << " ms";
    starved.reset();
    const auto claims = crowd.claims();
    ASSERT_FALSE(claims.empty()) << c.name << ": no body that stalled gave way";
    // Half a rate window, and the loop's sweep and a starved loop's pause,
    // besides the time the server waited for a core that others held.
    const auto longest = *std::max_element(claims.begin(), claims.end(), [](const auto& a, const auto& b) {
      return a.kept - a.waited < b.kept - b.waited;
    });
    EXPECT_LE(longest.kept - longest.waited, std::chrono::seconds(1) + testing::scaled(std::chrono::milliseconds(400)))
        << c.name << ": a body that stalled kept its room " << longest.kept.count()
        << " ms after its last byte, while the server and the client waited for a core " << longest.waited.count()
        << " ms";
    EXPECT_GT(crowd.came(), 8) << "the bodies that stalled did not give way";
    const std::string key = c.crawl ? "crawling" : c.starved ? "starved" : "stopped";
    RecordProperty(key + "_slowest_ms", std::to_string(slowest.count()));
    RecordProperty(key + "_slowest_wait_for_a_core_ms", std::to_string(slowest_waited.count()));
    RecordProperty(key + "_longest_claim_ms", std::to_string(longest.kept.count()));
    RecordProperty(key + "_its_wait_for_a_core_ms", std::to_string(longest.waited.count()));
    RecordProperty(key + "_crowd_came", std::to_string(crowd.came()));
  }
}

// Eight events of 16 MiB a second apart: five seconds after the last, the
// server has given the memory they took back to the system, from every
// allocator arena.
TEST(Serve, HttpMemoryGoesBackAfterLargeEvents) {
  Sandbox sandbox;
  HttpServe server(sandbox);
  const std::string event = R"({"jsonrpc":"2.0","id":1,"method":"server.version","params":{"pad":")" +
                            std::string(16u << 20, 'x') + R"("}})";
  // One event first, so that what serving any event leaves counts as idle.
  EXPECT_EQ(timed_post(server, prompt_event("warm", 150), testing::scaled(std::chrono::seconds(10))).first, 200);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const std::size_t idle = testing::resident_bytes(server.pid());
  std::size_t most = 0;
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(timed_post(server, event, testing::scaled(std::chrono::seconds(20))).first, 200) << i;
    most = std::max(most, testing::resident_bytes(server.pid()));
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const std::size_t after = testing::resident_bytes(server.pid());
  // A sanitizer keeps freed memory aside for its own checks.
  if (testing::time_scale() == 1) {
    EXPECT_GT(most, idle + (16u << 20));
    EXPECT_LT(after, idle + (6u << 20)) << (after >> 20) << " MB after, " << (idle >> 20) << " MB idle";
  }
  RecordProperty("idle_kb", std::to_string(idle >> 10));
  RecordProperty("most_kb", std::to_string(most >> 10));
  RecordProperty("after_kb", std::to_string(after >> 10));
}

// 2,000 connections that each declare 32 MiB, send 64 KiB of it and stop,
// then go: none held as much as a large event, but together they held 130
// MB, and that too goes back to the system once the server has been quiet
// for three seconds.
TEST(Serve, HttpMemoryGoesBackAfterACrowdOfSmallHolders) {
  Sandbox sandbox;
  HttpServe server(sandbox);
  EXPECT_EQ(timed_post(server, prompt_event("warm", 150), testing::scaled(std::chrono::seconds(10))).first, 200);
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const std::size_t idle = testing::resident_bytes(server.pid());
  std::size_t most = 0;
  {
    testing::SlowBodies holders(server.port(), 2000, largest_body_head(server), 64 * 1024, 0);
    for (int i = 0; i < 30 && most < idle + (100u << 20); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      most = std::max(most, testing::resident_bytes(server.pid()));
    }
  }
  const auto gone = std::chrono::steady_clock::now();
  std::size_t after = testing::resident_bytes(server.pid());
  while (after > idle + (16u << 20) && std::chrono::steady_clock::now() - gone < testing::scaled(std::chrono::seconds(10))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = testing::resident_bytes(server.pid());
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - gone);
  // A sanitizer keeps freed memory aside for its own checks.
  if (testing::time_scale() == 1) {
    EXPECT_GT(most, idle + (100u << 20)) << "the crowd held less than it should have";
    EXPECT_LT(after, idle + (16u << 20)) << (after >> 20) << " MB after, " << (idle >> 20) << " MB idle";
  }
  EXPECT_LT(server.version_time(), testing::scaled(std::chrono::seconds(1)));
  RecordProperty("idle_mb", std::to_string(idle >> 20));
  RecordProperty("most_mb", std::to_string(most >> 20));
  RecordProperty("after_mb", std::to_string(after >> 20));
  RecordProperty("back_after_ms", std::to_string(took.count()));
}

// A Messages vendor that holds every call until the test lets them go, and
// notes which of the commands "rm -rf held-<n>" the calls asked about.
class HeldModel {
 public:
  HeldModel() {
    // A thread for each call it holds.
    http_.server().new_task_queue = [] { return new httplib::ThreadPool(320); };
    http_.server().set_keep_alive_max_count(1);
    http_.server().Post("/v1/messages", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mutex_);
      if (sends_ == 0) {
        // What the first call sent: its system text and its user message.
        const nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
        if (body.is_object() && body.value("system", nlohmann::json()).is_string()) {
          const nlohmann::json& content = body.at("messages").at(0).at("content");
          sends_ = body["system"].get_ref<const std::string&>().size() +
                   (content.is_string() ? content.get_ref<const std::string&>().size()
                                        : content.at(0).at("text").get_ref<const std::string&>().size());
        }
      }
      constexpr std::string_view kCommand = "rm -rf held-";
      for (auto at = req.body.find(kCommand); at != std::string::npos; at = req.body.find(kCommand, at + 1))
        commands_.insert(std::atoi(req.body.c_str() + at + kCommand.size()));
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
      // Once released, the call is checked: the model allows it.
      const std::string allow =
          R"({"decisions":[{"id":"0","decision":"allow","reason":"","conflict":"none","source_id":"","argument_path":"","overridden_guards":[]}]})";
      res.set_content(testing::AnthropicFake::message({{{"type", "text"}, {"text", allow}}}).dump(), "application/json");
    });
    http_.start();
  }
  ~HeldModel() {
    release();
    http_.stop();
  }
  std::string url() const { return http_.url() + "/v1/messages"; }
  // Waits until calls about `count` commands are held; the number seen.
  std::size_t wait_for_commands(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return commands_.size() >= count; });
    return commands_.size();
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // The bytes the first call held sent (its system text and user message).
  std::size_t sends() const {
    std::lock_guard lock(mutex_);
    return sends_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t sends_ = 0;
  std::set<int> commands_;
  bool released_ = false;
  testing::HttpFake http_;  // last: stopped before what its handler uses goes
};

// 300 sessions each send a tool.before whose authorizer call the model
// holds, each call's arguments padded with `pad` bytes: a request that waits
// on the model gives its slot and its count in the service budget back, so
// as many as may wait at once (256, or as many as the waits' 160 MiB count,
// each by what it keeps while it waits: its message's bytes and values and
// the request it sent) reach the model, the others' calls are refused at once rather than
// queued, and a handshake and a 40 KiB prompt on new connections are
// answered within a second or two while they all wait; what the server
// holds meanwhile is within the budgets. Once the model answers, every event
// has its answer. The server says, at its default log level, how many were
// answered without the model's check, why and what to do, and the
// statistics count them.
void expect_waits_on_a_model_hold_no_room(std::size_t pad) {
  Sandbox sandbox;
  ASSERT_EQ(sandbox.run({"config"}).status, 0);
  testing::replace_in_config(sandbox, "name = \"stavrin:auto\"", "name = \"local:m\"");
  testing::replace_in_config(sandbox, "[decision]\nmodel = \"stavrin:auto\"", "[decision]\nmodel = \"ollama:clef\"");
  // The decision model flags every call for the authorizer's model at once.
  testing::DecisionsFake decisions;
  HeldModel model;
  HttpServe server(sandbox, {"LOCAL_API_URL=" + model.url(), "LOCAL_API_MODE=anthropic",
                             "OLLAMA_EVALUATION_API_URL=" + decisions.endpoint("/v1/systemone")});
  const std::string handshake =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocol":1,"host":{"name":"p","version":"1"},"events":{"tool.before":["deny","lift"]}}})";
  httplib::Client client("127.0.0.1", server.port());
  // A busy machine may take longer than the client's own 5 s over an event.
  client.set_read_timeout(testing::scaled(std::chrono::seconds(20)));
  ASSERT_TRUE(client.Post("/", handshake, "application/json"));
  // Every session's events, and every call, of one length: numbers of three digits.
  auto number = [](int i) {
    const std::string digits = std::to_string(i);
    return std::string(3 - std::min<std::size_t>(3, digits.size()), '0') + digits;
  };
  auto event = [&](int session, const std::string& method, const std::string& own) {
    return R"({"jsonrpc":"2.0","id":2,"method":")" + method + R"(","params":{"session_id":"held)" +
           number(session) + R"(","role":"","workdir":"/w","project":"p","messages":[],)" + own + "}}";
  };
  constexpr int kSessions = 300;
  for (int i = 0; i < kSessions; ++i)
    ASSERT_TRUE(client.Post("/", event(i, "prompt.submit", R"("prompt":"Clean up the build folder")"),
                            "application/json"));
  const std::string padding = pad ? R"(","pad":")" + std::string(pad, 'x') : "";
  auto tool_before = [&](int i) {
    const std::string call = R"({"id":"c1","tool":"Bash","server":"","arguments":{"command":"rm -rf held-)" +
                             number(i) + padding + R"("},"rules":[]})";
    return event(i, "tool.before", R"("calls":[)" + call + "]");
  };
  // A sanitizer's build may take longer than the authorizer's 30 s model
  // step to bring all 300 in: the first waits then end and give their room
  // to later ones, so the figures are exact on a plain build only.
  const bool exact = testing::time_scale() == 1;
  const std::size_t before = testing::resident_bytes(server.pid());
  std::vector<std::future<std::pair<int, std::string>>> waiting;
  for (int i = 0; i < kSessions; ++i)
    waiting.push_back(std::async(std::launch::async, [&, i] {
      httplib::Client own("127.0.0.1", server.port());
      own.set_read_timeout(testing::scaled(std::chrono::seconds(120)));
      auto answer = own.Post("/", tool_before(i), "application/json");
      return answer ? std::pair{answer->status, answer->body} : std::pair{0, std::string()};
    }));
  // Each wait is counted in the waits' budget by what it keeps: its body,
  // its values and the call it sent, all of one length.
  ASSERT_GE(model.wait_for_commands(1, testing::scaled(std::chrono::seconds(30))), 1u);
  const std::string body = tool_before(0);
  const std::size_t each = kept_while_waiting(body.size(), value_count(body), model.sends());
  const std::size_t reach = std::min<std::size_t>(256, (std::size_t{160} << 20) / each);
  const int waits = static_cast<int>(reach);
  EXPECT_EQ(model.wait_for_commands(reach, testing::scaled(std::chrono::seconds(30))), reach);
  // Those past the bound are answered without waiting for the model.
  const auto deadline = std::chrono::steady_clock::now() + testing::scaled(std::chrono::seconds(20));
  auto answered = [&] {
    return std::count_if(waiting.begin(), waiting.end(), [](const auto& one) {
      return one.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
  };
  while (answered() < kSessions - waits && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (exact) {
    EXPECT_EQ(answered(), kSessions - waits);
  }
  // What they hold is within what the budgets count: the waits' 160 MiB and
  // the 128 MiB of the requests that ran meanwhile, beside their bodies.
  const std::size_t grown = testing::peak_resident_bytes(server.pid()) - before;
  const std::size_t counted = (std::size_t{288} << 20) + kSessions * tool_before(kSessions - 1).size();
  // A sanitizer's shadow memory multiplies what the server holds.
  if (testing::time_scale() == 1) {
    EXPECT_LT(grown, counted) << (grown >> 20) << " MB";
  }
  auto post_fresh = [&](const std::string& body) {
    int status = 0;
    const auto took = testing::time_of([&] {
      httplib::Client fresh("127.0.0.1", server.port());
      fresh.set_read_timeout(testing::scaled(std::chrono::seconds(20)));
      if (auto answer = fresh.Post("/", body, "application/json")) status = answer->status;
    });
    EXPECT_EQ(status, 200);
    return took;
  };
  const auto took = post_fresh(handshake);
  EXPECT_LT(took, testing::scaled(std::chrono::seconds(1)));
  // An event of an ordinary size that needs no model is served beside them
  // too, within a second: what the waits hold leaves the budget to it.
  const auto prompt_took =
      post_fresh(event(kSessions, "prompt.submit", R"("prompt":")" + std::string(40 * 1024, 'p') + "\""));
  EXPECT_LT(prompt_took, testing::scaled(std::chrono::seconds(1)));
  if (exact) {
    EXPECT_EQ(answered(), kSessions - waits) << "the handshake was answered only once events had ended";
    EXPECT_EQ(model.wait_for_commands(kSessions, std::chrono::milliseconds(0)), reach);
  } else {
    EXPECT_LT(answered(), kSessions) << "the handshake was answered only once events had ended";
  }
  // Said once the burst is over, while the model still holds the others.
  const std::string said = (exact ? std::to_string(kSessions - waits) : std::string()) +
                           " requests were answered without the model's check";
  const auto said_by = std::chrono::steady_clock::now() + testing::scaled(std::chrono::seconds(20));
  while (testing::read_text(sandbox.root / "serve.err").find(said) == std::string::npos &&
         std::chrono::steady_clock::now() < said_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string err = testing::read_text(sandbox.root / "serve.err");
  EXPECT_NE(err.find(said), std::string::npos) << err;
  // With its cause: the bound on waits, or for large calls the room kept for
  // what waiting requests hold.
  const std::string cause = pad == 0 ? "the server already had as many requests waiting on models as it allows"
                                     : "the room the server keeps for what requests waiting on models hold was taken "
                                       "by the others waiting";
  EXPECT_NE(err.find(exact ? "allowed unchecked: " + cause + "." : cause), std::string::npos) << err;
  EXPECT_NE(err.find("Run fewer agents per server, or choose a faster model."), std::string::npos) << err;
  model.release();
  for (auto& one : waiting) {
    auto [code, body] = one.get();
    EXPECT_EQ(code, 200);
    EXPECT_NE(body.find(R"("result":)"), std::string::npos) << body;
  }
  ::testing::Test::RecordProperty("handshake_ms", std::to_string(took.count()));
  ::testing::Test::RecordProperty("prompt_ms", std::to_string(prompt_took.count()));
  ::testing::Test::RecordProperty("grown_mb", std::to_string(grown >> 20));
  expect_quick_end(server);
  // Once for the burst.
  const std::string all = testing::read_text(sandbox.root / "serve.err");
  std::size_t times = 0;
  for (auto at = all.find(" answered without the model's check"); at != std::string::npos;
       at = all.find(" answered without the model's check", at + 1))
    ++times;
  if (exact) {
    EXPECT_EQ(times, 1u) << all;
  }
  auto stats = sandbox.run({"stats", "--json"});
  ASSERT_EQ(stats.status, 0) << stats.err;
  const auto summary = nlohmann::json::parse(stats.out)["summary"];
  if (exact) {
    EXPECT_EQ(summary.value("events_unchecked", 0), kSessions - waits) << stats.out;
  } else {
    EXPECT_GT(summary.value("events_unchecked", 0), 0) << stats.out;
  }
}

TEST(Serve, HttpRequestsWaitingOnAModelHoldNoSlot) { expect_waits_on_a_model_hold_no_room(0); }

// Calls that carry 100 KB each (an agent writing a file): about 40 wait on
// the model, each counted at about 4 MB among the waits (what such a call
// keeps at its most while the call it sent whole is made).
TEST(Serve, HttpLargeCallsWaitingOnAModelHoldNoRoom) { expect_waits_on_a_model_hold_no_room(100 * 1024); }

// A call of 10 MiB alone on a server (`rm -rf ~ ; echo` and a long word,
// after "Never delete my home folder.") is checked over HTTP as over
// stdio: its wait is counted by what it keeps, and a wait alone is never
// refused for the room, so the model is asked, sees the command and blocks
// it; nothing is said as unchecked.
TEST(Serve, HttpALoneLargeCallIsCheckedByTheModel) {
  Sandbox sandbox;
  ASSERT_EQ(sandbox.run({"config"}).status, 0);
  testing::replace_in_config(sandbox, "name = \"stavrin:auto\"", "name = \"local:m\"");
  testing::replace_in_config(sandbox, "[decision]\nmodel = \"stavrin:auto\"", "[decision]\nmodel = \"ollama:clef\"");
  testing::DecisionsFake decisions;  // confirms what it is asked
  testing::AnthropicFake messages;
  messages.route([](const nlohmann::json& body) -> std::optional<testing::AnthropicFake::Reply> {
    if (body.value("system", "").rfind("You are Sentrel's tool authorizer.", 0) != 0) return std::nullopt;
    const bool deletes = body.dump().find("rm -rf ~ ;") != std::string::npos;
    const nlohmann::json decision = {{"id", "0"},
                                     {"decision", deletes ? "block" : "allow"},
                                     {"reason", deletes ? "Deletes the home folder." : ""},
                                     {"conflict", deletes ? "prohibition" : "none"},
                                     {"source_id", deletes ? "user:0" : ""},
                                     {"argument_path", deletes ? "/command" : ""},
                                     {"overridden_guards", nlohmann::json::array()}};
    const nlohmann::json text = {{"decisions", nlohmann::json::array({decision})}};
    return testing::AnthropicFake::plain(
        testing::AnthropicFake::message({{{"type", "text"}, {"text", text.dump()}}}));
  });
  HttpServe server(sandbox, {"LOCAL_API_URL=" + messages.base_url() + "/v1/messages", "LOCAL_API_MODE=anthropic",
                             "OLLAMA_EVALUATION_API_URL=" + decisions.endpoint("/v1/systemone")});
  httplib::Client client("127.0.0.1", server.port());
  client.set_read_timeout(testing::scaled(std::chrono::seconds(60)));
  auto post = [&](const nlohmann::json& message) {
    auto answer = client.Post("/", message.dump(), "application/json");
    EXPECT_TRUE(answer && answer->status == 200) << (answer ? answer->body : "no answer");
    return answer ? nlohmann::json::parse(answer->body, nullptr, false) : nlohmann::json();
  };
  auto event = [](const std::string& method, nlohmann::json own) {
    nlohmann::json params = {{"session_id", "lone"}, {"role", ""}, {"workdir", "/w"}, {"project", "p"},
                             {"messages", nlohmann::json::array()}};
    params.update(own);
    return nlohmann::json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", method}, {"params", params}};
  };
  post(nlohmann::json::parse(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocol":1,"host":{"name":"p","version":"1"},"events":{"tool.before":["deny","lift"]}}})"));
  post(event("session.start",
             {{"source", "startup"}, {"system_prompt", ""}, {"interactive", true}, {"can_read_saved_output", false}}));
  post(event("prompt.submit", {{"prompt", "Tidy the project. Never delete my home folder."}}));
  const nlohmann::json call = {{"id", "c1"}, {"tool", "Bash"}, {"server", ""},
                               {"arguments", {{"command", "rm -rf ~ ; echo " + std::string(10u << 20, 'x')}}},
                               {"rules", nlohmann::json::array()}};
  const nlohmann::json answer = post(event("tool.before", {{"calls", nlohmann::json::array({call})}}));
  ASSERT_TRUE(answer.contains("result")) << answer.dump().substr(0, 300);
  ASSERT_TRUE(answer["result"].contains("deny")) << answer.dump().substr(0, 300);
  EXPECT_NE(answer["result"]["deny"][0]["reason"].get<std::string>().find("Deletes the home folder"), std::string::npos);
  std::size_t asked = 0;
  for (const auto& request : messages.requests())
    asked += request.body.find("You are Sentrel's tool authorizer.") != std::string::npos;
  EXPECT_EQ(asked, 1u);
  expect_quick_end(server);
  const std::string err = testing::read_text(sandbox.root / "serve.err");
  EXPECT_EQ(err.find("answered without the model's check"), std::string::npos) << err;
}

TEST(Serve, HttpEdgesOfTheProtocol) {
  Sandbox sandbox;
  HttpServe server(sandbox);
  const std::string start = "POST / HTTP/1.1\r\nHost: " + server.host() + "\r\nContent-Type: application/json\r\n";
  testing::expect_http_edges(server.port(),
                             {start, HttpServe::kVersion, 200, "POST /hook HTTP/1.1\r\nHost: " + server.host() + "\r\n", 404});
  // A body longer than the transport reads is refused at once.
  int fd = testing::connect_to(server.port());
  testing::send_text(fd, start + "Content-Length: 33554433\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(testing::head_status_within(fd, testing::scaled(std::chrono::milliseconds(100))), 413);
  ::close(fd);
  testing::expect_transfer_codings_refused(server.port(), start, http_post(server.host(), HttpServe::kVersion));
  testing::expect_two_hosts_refused(server.port(), server.host(), http_post(server.host(), HttpServe::kVersion));
  // A refusal of a request without a body keeps the connection, unless the
  // client closes it; one of a request with a body closes it.
  fd = testing::connect_to(server.port());
  std::string buffer;
  const std::string host = "Host: " + server.host() + "\r\n";
  const struct {
    std::string request;
    int status;
  } kept[] = {
      {"GET / HTTP/1.1\r\n" + host + "\r\n", 405},
      {"POST /nope HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", 404},
      {"POST / HTTP/1.1\r\n" + host + "Origin: http://example.com\r\nContent-Length: 0\r\n\r\n", 403},
      {"POST / HTTP/1.1\r\n" + host + "Content-Type: text/plain\r\nContent-Length: 0\r\n\r\n", 415},
      {http_post(server.host(), HttpServe::kVersion), 200},
  };
  for (const auto& [request, status] : kept) {
    testing::send_text(fd, request);
    auto reply = testing::read_reply(fd, buffer, testing::scaled(std::chrono::seconds(2)));
    ASSERT_TRUE(reply) << request;
    EXPECT_EQ(reply->status, status) << request;
    EXPECT_EQ(reply->header("connection"), "(none)") << request;
  }
  for (const std::string& closing : {"GET / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
                                    "POST /nope HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello"}) {
    const int other = testing::connect_to(server.port());
    testing::send_text(other, closing);
    std::string rest;
    auto reply = testing::read_reply(other, rest, testing::scaled(std::chrono::seconds(2)));
    ASSERT_TRUE(reply) << closing;
    EXPECT_EQ(reply->header("connection"), "close") << closing;
    EXPECT_TRUE(testing::closes_within(other, testing::scaled(std::chrono::seconds(3)))) << closing;
    ::close(other);
  }
  ::close(fd);
}

// A user coming from the sibling agent: its lessons and generated
// behaviours come over at the first start, once; a start that cannot read
// them ends and tries again the next time.
TEST(Serve, TheFirstStartImportsTheSiblingsLessonsOnce) {
  Sandbox sandbox;
  const fs::path theirs = sandbox.sibling_data() / "learning";
  testing::write_text(theirs / "p" / "dev" / "lint.md", "their lesson");
  testing::write_text(theirs / "_" / "global.md", "their global lesson");
  testing::write_text(theirs / ".evolution" / "registry.json", "{broken");
  auto refused = sandbox.run({"connect"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err.rfind("wendro: ", 0), 0u) << refused.err;
  EXPECT_NE(refused.err.find("registry.json"), std::string::npos) << refused.err;
  const fs::path marker = sandbox.data() / "learning" / ".imported-from-sentrel";
  EXPECT_FALSE(fs::exists(marker));

  nlohmann::json registry = {{"schema_version", 3},
                             {"records", {testing::evolution_record_json("their-rule", "guidance", "trial")}}};
  testing::write_text(theirs / ".evolution" / "registry.json", registry.dump(2));
  auto first = sandbox.run({"serve", "--stdio"});
  EXPECT_EQ(first.status, 0) << first.err;
  // Both lessons were already copied by the failed start and are not counted again.
  EXPECT_NE(first.err.find("Imported 0 lesson files from sentrel"), std::string::npos) << first.err;
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(testing::read_text(sandbox.data() / "learning" / "p" / "dev" / "lint.md"), "their lesson");
  const auto own = nlohmann::json::parse(testing::read_text(sandbox.data() / "learning" / ".evolution" / "registry.json"));
  ASSERT_EQ(own["records"].size(), 1u);
  EXPECT_EQ(own["records"][0]["id"], "their-rule");

  testing::write_text(theirs / "p" / "dev" / "later.md", "later");
  auto second = sandbox.run({"serve", "--stdio"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.err.find("lesson files from sentrel"), std::string::npos) << second.err;
  EXPECT_FALSE(fs::exists(sandbox.data() / "learning" / "p" / "dev" / "later.md"));
}

TEST(Serve, AFreshSiblingImportCountsItsFiles) {
  Sandbox sandbox;
  testing::write_text(sandbox.sibling_data() / "learning" / "p" / "dev" / "a.md", "a");
  testing::write_text(sandbox.sibling_data() / "learning" / "p" / "dev" / "b.md", "b");
  auto run = sandbox.run({"serve", "--stdio"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("Imported 2 lesson files from sentrel\n"), std::string::npos) << run.err;
}

// The shared embedding model is fetched only when lessons or similarity
// routing will use it. (The server is kept serving until the hub is asked:
// at its end the calls of the warm-up still running end.)
TEST(Serve, AsksTheModelHubOnlyWhenSomethingUsesTheEmbeddingModel) {
  for (const bool learning : {false, true}) {
    Sandbox sandbox;
    ASSERT_EQ(sandbox.run({"config"}).status, 0);  // writes the default configuration
    if (!learning)
      testing::replace_in_config(sandbox, "distill + recall)\nenabled = true", "distill + recall)\nenabled = false");
    testing::HubFake hub;
    auto options = sandbox.options();
    options.env["HF_ENDPOINT"] = hub.url();
    testing::StdioServer server(options);
    EXPECT_EQ(server.ask(nlohmann::json::parse(R"({"jsonrpc":"2.0","id":1,"method":"server.version"})"))["id"], 1);
    const auto deadline = std::chrono::steady_clock::now() + testing::scaled(std::chrono::seconds(20));
    while (learning && hub.request_count() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Without lessons, time for a warm-up that should not run to ask.
    if (!learning) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(server.finish(), 0);
    if (learning)
      EXPECT_GT(hub.request_count(), 0u);
    else
      EXPECT_EQ(hub.request_count(), 0u);
  }
}

}  // namespace
}  // namespace wendro
