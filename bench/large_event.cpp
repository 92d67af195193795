// Large hook events through `wendro serve --http` and `wendro serve --stdio`
// in one run: a tool.before whose one call writes a file of 1 MiB, and one of
// 16 MiB (an agent's event carries what its tools write and read, so events
// of megabytes are ordinary). Each transport is a server of its own, started
// once and kept warm; rounds alternate the transports (and the builds), one
// event at a time, a fresh HTTP connection for each event as a hook script
// opens it. A third server, on HTTP, gets the same events from a plugin whose
// `initialize` names `deny` for tool.before, in a session with a user turn:
// there the authorizer builds its request for each call, with a loopback
// stand-in for the model that answers at once (the calls are too large for
// any model whole, so it is asked about their two ends). Prints the p50 of each, http/stdio and
// deny/http, and the resident memory of each server once it has been quiet
// for two seconds after the load.
// WENDRO_BINARY names the build to time; WENDRO_BASE_BINARY a second build
// timed beside it in the same rounds (the same build twice gives the band
// that noise alone makes). --rounds=N sets the rounds (6). --apart=MS gives
// each server its events MS milliseconds apart rather than back to back, as
// an agent's events come while it works, so that what a server does in the
// gaps (giving memory back) is paid for by the next event.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/figures.hpp"
#include "bench/http_child.hpp"
#include "bench/stdio_child.hpp"
#include "tests/support/anthropic_fake.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

extern char** environ;

namespace {

std::string tool_before(int id, std::size_t bytes) {
  json call = {{"id", "c" + std::to_string(id)},
               {"tool", "Write"},
               {"server", "builtin"},
               {"arguments", {{"file_path", "/tmp/bench-large-event.txt"}, {"content", std::string(bytes, 'x')}}}};
  json event = {{"jsonrpc", "2.0"},
                {"id", id},
                {"method", "tool.before"},
                {"params",
                 {{"session_id", "large"},
                  {"role", ""},
                  {"workdir", "/tmp"},
                  {"project", "bench"},
                  {"messages", json::array()},
                  {"calls", json::array({call})}}}};
  return event.dump();
}

// The servers of one build, by the way they are reached.
constexpr int kTransports = 3;  // 0 stdio, 1 http, 2 http from a plugin that takes denials
const char* const kTransportNames[kTransports] = {"stdio", "http", "deny"};

// One build: its three servers and the times each took.
struct Side {
  std::string name;
  std::unique_ptr<bench::StdioChild> stdio;
  std::unique_ptr<bench::HttpServer> http;
  std::unique_ptr<bench::HttpServer> deny;
  // [size][transport]: the times of each round.
  std::vector<std::vector<double>> times[2][kTransports];
  std::vector<double> all(int size, int transport) const {
    std::vector<double> joined;
    for (const auto& round : times[size][transport]) joined.insert(joined.end(), round.begin(), round.end());
    return joined;
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  fs::path binary = fs::absolute(argv[0]).parent_path().parent_path() / "wendro";
  if (const char* env = std::getenv("WENDRO_BINARY")) binary = env;
  std::optional<fs::path> base;
  if (const char* env = std::getenv("WENDRO_BASE_BINARY"); env && *env) base = env;
  int rounds = 6;
  int apart_ms = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]).rfind("--rounds=", 0) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
    if (std::string(argv[i]).rfind("--apart=", 0) == 0) apart_ms = std::max(0, std::atoi(argv[i] + 8));
  }

  const std::size_t sizes[2] = {1u << 20, 16u << 20};
  const int per_round[2] = {20, 4};
  std::string events[2];
  for (int s = 0; s < 2; ++s) events[s] = tool_before(7, sizes[s]);

  // The model's stand-in answers every request at once.
  wendro::testing::AnthropicFake model("/v1/messages");
  ::setenv("LOCAL_API_URL", model.url().c_str(), 1);
  ::setenv("LOCAL_API_MODE", "anthropic", 1);
  auto post = [](const bench::HttpServer& server, const json& message) {
    if (!server.exchange(message.dump())) {
      std::fprintf(stderr, "serve --http did not answer %s\n", message.dump().c_str());
      std::exit(1);
    }
  };
  auto session_event = [](int id, const std::string& method, json own) {
    json params = {{"session_id", "large"}, {"role", ""},      {"workdir", "/tmp"},
                   {"project", "bench"},    {"messages", json::array()}};
    params.update(own);
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
  };

  std::string pattern = (fs::temp_directory_path() / "wendro-large-event-XXXXXX").string();
  const fs::path root = ::mkdtemp(pattern.data());
  std::vector<Side> sides;
  std::vector<std::pair<std::string, fs::path>> builds = {{"this build", binary}};
  if (base) builds.emplace_back("base build", *base);
  for (std::size_t b = 0; b < builds.size(); ++b) {
    Side side;
    side.name = builds[b].first;
    const fs::path data = root / std::to_string(b);
    side.stdio = std::make_unique<bench::StdioChild>(builds[b].second, data / "stdio",
                                                      std::vector<std::string>{"serve", "--stdio"});
    side.http = std::make_unique<bench::HttpServer>(builds[b].second, data / "http");
    bench::use_stub_main_model(builds[b].second, data / "deny");
    side.deny = std::make_unique<bench::HttpServer>(builds[b].second, data / "deny");
    post(*side.deny, {{"jsonrpc", "2.0"},
                      {"id", 1},
                      {"method", "initialize"},
                      {"params",
                       {{"protocol", 1},
                        {"host", {{"name", "bench"}, {"version", "1"}}},
                        {"events", {{"tool.before", json::array({"deny"})}}}}}});
    post(*side.deny, session_event(2, "session.start",
                                   {{"source", "startup"},
                                    {"system_prompt", ""},
                                    {"interactive", true},
                                    {"can_read_saved_output", false}}));
    post(*side.deny, session_event(3, "prompt.submit", {{"prompt", "Write the generated file, never touch tests/"}}));
    sides.push_back(std::move(side));
  }
  auto exchange = [&](Side& side, int transport, const std::string& event) {
    if (transport == 0) return side.stdio->exchange(event).starts_with(R"({"jsonrpc":"2.0","id":7,"result")");
    return (transport == 1 ? side.http : side.deny)->exchange(event).has_value();
  };
  // Warm them all up.
  for (auto& side : sides)
    for (int s = 0; s < 2; ++s)
      for (int i = 0; i < 2; ++i)
        for (int transport = 0; transport < kTransports; ++transport)
          if (!exchange(side, transport, events[s])) return 1;
  // A round gives every build and transport its events, one at a time,
  // alternating which goes first.
  for (auto& side : sides)
    for (auto& size : side.times)
      for (auto& transport : size) transport.resize(static_cast<std::size_t>(rounds));
  const std::size_t servers = sides.size() * kTransports;
  for (int round = 0; round < rounds; ++round)
    for (int s = 0; s < 2; ++s)
      for (int i = 0; i < per_round[s]; ++i)
        for (std::size_t k = 0; k < servers; ++k) {
          const std::size_t turn = (k + static_cast<std::size_t>(i + round)) % servers;
          Side& side = sides[turn / kTransports];
          const int transport = static_cast<int>(turn % kTransports);
          const auto began = Clock::now();
          const bool answered = exchange(side, transport, events[s]);
          const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
          if (!answered) {
            std::fprintf(stderr, "%s: an event was not answered\n", side.name.c_str());
            return 1;
          }
          side.times[s][transport][static_cast<std::size_t>(round)].push_back(ms);
          // Each server is asked once in every turn of all of them.
          if (apart_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(apart_ms) / static_cast<int>(servers));
        }
  std::this_thread::sleep_for(std::chrono::seconds(2));

  json figures = json::array();
  if (apart_ms > 0) std::printf("each server's events %d ms apart\n", apart_ms);
  std::printf("%-22s %10s %10s %10s %10s %10s %10s %10s %10s\n", "tool.before, p50", "stdio ms", "http ms", "deny ms",
              "http/stdio", "deny/http", "stdio MB", "http MB", "deny MB");
  for (auto& side : sides) {
    const double stdio_rss = static_cast<double>(bench::resident_bytes(side.stdio->pid)) / (1 << 20);
    const double rss = static_cast<double>(bench::resident_bytes(side.http->pid())) / (1 << 20);
    const double deny_rss = static_cast<double>(bench::resident_bytes(side.deny->pid())) / (1 << 20);
    for (int s = 0; s < 2; ++s) {
      const double stdio = median(side.all(s, 0));
      const double http = median(side.all(s, 1));
      const double deny = median(side.all(s, 2));
      const std::string label = side.name + ", " + (s == 0 ? "1 MiB" : "16 MiB");
      std::printf("%-22s %10.2f %10.2f %10.2f %9.2fx %9.2fx %10.1f %10.1f %10.1f\n", label.c_str(), stdio, http, deny,
                  http / stdio, deny / http, stdio_rss, rss, deny_rss);
      figures.push_back({{"build", side.name},
                         {"bytes", sizes[s]},
                         {"apart_ms", apart_ms},
                         {"stdio_p50_ms", stdio},
                         {"http_p50_ms", http},
                         {"deny_p50_ms", deny},
                         {"stdio_resident_mb", stdio_rss},
                         {"http_resident_mb", rss},
                         {"deny_resident_mb", deny_rss}});
    }
  }
  // The ratio of two medians in each round: its range over the rounds.
  auto band = [&](const auto& a, const auto& b) {
    double low = 1e9, high = 0;
    for (int round = 0; round < rounds; ++round) {
      const double r = median(a[static_cast<std::size_t>(round)]) / median(b[static_cast<std::size_t>(round)]);
      low = std::min(low, r);
      high = std::max(high, r);
    }
    return std::pair(low, high);
  };
  for (auto& side : sides)
    for (int s = 0; s < 2; ++s) {
      auto [low, high] = band(side.times[s][1], side.times[s][0]);
      auto [deny_low, deny_high] = band(side.times[s][2], side.times[s][1]);
      std::printf("%s, %s: http/stdio in each round %.2f-%.2f, deny/http %.2f-%.2f\n", side.name.c_str(),
                  s == 0 ? "1 MiB" : "16 MiB", low, high, deny_low, deny_high);
    }
  if (sides.size() == 2)
    for (int s = 0; s < 2; ++s)
      for (int transport = 0; transport < kTransports; ++transport) {
        auto [low, high] = band(sides[0].times[s][transport], sides[1].times[s][transport]);
        std::printf("%s %-5s this/base %.2fx (each round %.2f-%.2f)\n", s == 0 ? "1 MiB " : "16 MiB",
                    kTransportNames[transport],
                    median(sides[0].all(s, transport)) / median(sides[1].all(s, transport)), low, high);
      }
  sides.clear();
  fs::remove_all(root);
  bench::write_figures("bench_large_event", figures.dump());
  return 0;
}
