// The memory of `wendro serve --http` beside crowds of whole 30 MB bodies,
// each posted again as soon as it is answered, by the shape of body: what
// serving it holds differs by what it carries (a file's content written, a
// method's name that its error answer echoes, a prompt of prose, whose words
// are read and kept, a prompt of one long word), and by the sessions it goes
// to (one, or one for each client: what a live session keeps of its prompts
// counts then sixteen times). Beside the crowd an agent sends a small event
// every 300 ms. Each shape on a fresh server, whose data and home are a
// temporary folder of their own; prints, for each, the most the server held
// resident (VmHWM) over the run, what it held at rest before it, the crowd's
// answers and the slowest of the agent's events.
// WENDRO_BINARY names the build (build-bench's by default); --seconds=N the
// load of each run (20), --runs=N the runs of each shape (1; the figures
// are the least and the most), --server-cpus=LIST pins the server with
// taskset, --only=TEXT runs the shapes whose names hold TEXT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/figures.hpp"
#include "bench/http_child.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kBody = 30'000'000;

std::string pad_to(std::string event, std::size_t at_end, std::size_t bytes, const std::string& text) {
  std::string fill;
  while (fill.size() + event.size() < bytes) fill += text;
  fill.resize(bytes > event.size() ? bytes - event.size() : 0);
  return event.insert(event.size() - at_end, fill);
}

std::string prompt(const std::string& session, std::size_t bytes, const std::string& text) {
  return pad_to(R"({"jsonrpc":"2.0","id":3,"method":"prompt.submit","params":{"session_id":")" + session +
                    R"(","role":"","workdir":"/w","project":"p","messages":[],"prompt":""}})",
                3, bytes, text);
}

std::string write_call(std::size_t bytes) {
  return pad_to(R"({"jsonrpc":"2.0","id":7,"method":"tool.before","params":{"session_id":"crowd","role":"",)"
                R"("workdir":"/w","project":"p","messages":[],"calls":[{"id":"c1","tool":"Write",)"
                R"("server":"builtin","arguments":{"file_path":"/w/big.txt","content":""}}]}})",
                6, bytes, "x");
}

std::string unknown_method(std::size_t bytes) {
  return pad_to(R"({"jsonrpc":"2.0","id":1,"method":""})", 2, bytes, "x");
}

// Prose as an agent's tools print it: words, numbers, punctuation, lines.
const std::string kProse = "The build failed in parse.rs, line 42: expected `;` [see log] {ok}\\n";

std::string request(std::uint16_t port, const std::string& body) {
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A connection that sends `text` and never reads what comes back.
int send_and_never_read(std::uint16_t port, const std::string& text) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || !bench::send_all(fd, text)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Shape {
  std::string name;
  std::vector<std::string> bodies;  // one client for each, posting it again and again
  int non_readers = 0;              // beside them: clients that ask for 8 MB answers and never read
};

struct Run {
  double rest_mb = 0;
  double peak_mb = 0;
  int answered = 0;
  double slowest_event_ms = 0;
};

Run run(const fs::path& binary, const std::vector<std::string>& before, const Shape& shape, int seconds) {
  const fs::path data = fs::temp_directory_path() / ("wendro-bench-crowd-" + std::to_string(::getpid()));
  fs::remove_all(data);
  Run result;
  {
    bench::HttpServer server(binary, data, before);
    // One event first, so that what serving any event leaves counts as rest.
    server.exchange(prompt("agent", 150, "p"));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    result.rest_mb = static_cast<double>(bench::resident_bytes(server.pid())) / (1 << 20);
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::vector<int> unread;
    const std::string answer_of_8mb = request(server.port(), unknown_method(8'000'000));
    for (int i = 0; i < shape.non_readers; ++i)
      if (int fd = send_and_never_read(server.port(), answer_of_8mb); fd >= 0) unread.push_back(fd);
    std::vector<std::thread> crowd;
    for (const std::string& body : shape.bodies)
      crowd.emplace_back([&, body] {
        while (!done)
          if (server.exchange(body)) ++answered;
      });
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
      const auto began = Clock::now();
      server.exchange(prompt("agent", 150, "p"));
      result.slowest_event_ms = std::max(
          result.slowest_event_ms, std::chrono::duration<double, std::milli>(Clock::now() - began).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    done = true;
    for (auto& t : crowd) t.join();
    result.peak_mb = static_cast<double>(bench::resident_bytes(server.pid(), "VmHWM:")) / (1 << 20);
    result.answered = answered;
    for (int fd : unread) ::close(fd);
  }
  fs::remove_all(data);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path binary = fs::absolute(argv[0]).parent_path().parent_path() / "wendro";
  if (const char* b = std::getenv("WENDRO_BINARY"); b && *b) binary = b;
  int seconds = 20;
  int runs = 1;
  std::vector<std::string> before;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--seconds=", 0) == 0) seconds = std::max(1, std::atoi(arg.c_str() + 10));
    if (arg.rfind("--runs=", 0) == 0) runs = std::max(1, std::atoi(arg.c_str() + 7));
    if (arg.rfind("--server-cpus=", 0) == 0) before = {"/usr/bin/taskset", "-c", arg.substr(14)};
    if (arg.rfind("--only=", 0) == 0) only = arg.substr(7);
  }
  std::vector<Shape> shapes;
  {
    Shape mixed{"8 writes of 30 MB files, 8 unknown methods of 30 MB names", {}};
    for (int i = 0; i < 8; ++i) mixed.bodies.push_back(write_call(kBody));
    for (int i = 0; i < 8; ++i) mixed.bodies.push_back(unknown_method(kBody));
    shapes.push_back(mixed);
    Shape prose{"16 prompts of 30 MB of prose", {}};
    for (int i = 0; i < 16; ++i) prose.bodies.push_back(prompt("crowd", kBody, kProse));
    shapes.push_back(prose);
    Shape beside = prose;
    beside.name = "16 prompts of 30 MB of prose, 50 clients that never read 8 MB answers";
    beside.non_readers = 50;
    shapes.push_back(beside);
    Shape word{"16 prompts of one 30 MB word", {}};
    for (int i = 0; i < 16; ++i) word.bodies.push_back(prompt("crowd", kBody, "p"));
    shapes.push_back(word);
    // What a live session keeps of its prompts, sixteen times.
    Shape sessions{"16 prompts of 30 MB of prose, each to a session of its own", {}};
    for (int i = 0; i < 16; ++i) sessions.bodies.push_back(prompt("crowd-" + std::to_string(i), kBody, kProse));
    shapes.push_back(sessions);
    Shape unread{"20 clients that never read 8 MB answers", {}, 20};
    shapes.push_back(unread);
  }
  std::printf("%-72s %9s %9s %8s %11s\n", "shape (each body posted again once answered)", "rest MB", "peak MB",
              "answers", "slowest ms");
  std::string figures = "[";
  for (Shape& shape : shapes) {
    if (!only.empty() && shape.name.find(only) == std::string::npos) continue;
    std::vector<Run> results;
    for (int r = 0; r < runs; ++r) results.push_back(run(binary, before, shape, seconds));
    auto least = [&](auto field) {
      double v = 1e18;
      for (const Run& k : results) v = std::min(v, static_cast<double>(field(k)));
      return v;
    };
    auto most = [&](auto field) {
      double v = 0;
      for (const Run& k : results) v = std::max(v, static_cast<double>(field(k)));
      return v;
    };
    const double peak_lo = least([](const Run& k) { return k.peak_mb; });
    const double peak_hi = most([](const Run& k) { return k.peak_mb; });
    std::printf("%-72s %9.0f %4.0f-%-4.0f %8.0f %11.0f\n", shape.name.c_str(), most([](const Run& k) { return k.rest_mb; }),
                peak_lo, peak_hi, least([](const Run& k) { return k.answered; }),
                most([](const Run& k) { return k.slowest_event_ms; }));
    std::fflush(stdout);
    if (figures.size() > 1) figures += ",";
    figures += "{\"name\":\"" + shape.name + "\",\"peak_mb\":" + std::to_string(peak_hi) +
               ",\"least_peak_mb\":" + std::to_string(peak_lo) +
               ",\"answers\":" + std::to_string(least([](const Run& k) { return k.answered; })) +
               ",\"slowest_event_ms\":" + std::to_string(most([](const Run& k) { return k.slowest_event_ms; })) + "}";
  }
  bench::write_figures("bench_crowd_memory", figures + "]");
  return 0;
}
