// Times tool calls through `wendro mcp` over stdio: 1,000 calls one after
// another for each of `ping`, `memory` show, `memory` search (the embedding
// model is not in the hub cache and the hub is out of reach: bench/run.sh
// points it at a closed loopback port, so each search fails to load the model
// at once and answers that search is not available), and `board` list of a
// board of 200 entries. Prints p50, p99 and the mean of each, side by side.
// WENDRO_BINARY names another build of the program to time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/figures.hpp"
#include "bench/stdio_child.hpp"
#include "wendro/board/operations.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

std::string request(int id, const std::string& method, json params) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}.dump();
}

std::string tool_call(int id, const std::string& tool, json arguments) {
  return request(id, "tools/call", {{"name", tool}, {"arguments", std::move(arguments)}});
}

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  fs::path binary = fs::absolute(argv[0]).parent_path().parent_path() / "wendro";
  if (const char* env = std::getenv("WENDRO_BINARY")) binary = env;
  std::string pattern = (fs::temp_directory_path() / "wendro-mcp-bench-XXXXXX").string();
  const fs::path root = ::mkdtemp(pattern.data());
  const fs::path data = root / "data";
  const fs::path project = root / "proj";
  fs::create_directories(project);

  ::setenv("WENDRO_DATA_DIR", data.c_str(), 1);
  std::vector<wendro::board::NewBoardEntry> entries;
  for (int i = 0; i < 20; ++i)
    entries.push_back({wendro::board::EntryKind::task, "task " + std::to_string(i), std::string(300, 'x')});
  for (int i = 0; i < 10; ++i)
    if (!wendro::board::post_board_entries("proj", "big", wendro::board::now_time(), entries, {"lead", "bench"}))
      return 1;

  constexpr int kCalls = 1000;
  json figures = json::object();
  std::printf("%-36s %9s %9s %9s\n", "round trip (1,000 calls each)", "p50 ms", "p99 ms", "mean ms");
  {
    bench::StdioChild server(binary, data, {"mcp"}, project);
    server.exchange(request(0, "initialize",
                            {{"protocolVersion", "2025-06-18"},
                             {"capabilities", json::object()},
                             {"clientInfo", {{"name", "bench"}, {"version", "1"}}}}));
    auto stored = json::parse(server.exchange(tool_call(
        1, "memory", {{"action", "store"}, {"content", "The release branch is cut on Fridays."}})));
    std::string text = stored["result"]["content"][0]["text"];
    const std::string note_id = text.substr(text.find('`') + 1, text.rfind('`') - text.find('`') - 1);

    struct Case {
      const char* name;
      std::string line;
    } cases[] = {
        {"ping", request(2, "ping", json::object())},
        {"memory show", tool_call(2, "memory", {{"action", "show"}, {"id", note_id}})},
        {"memory search (no embedding model)", tool_call(2, "memory", {{"action", "search"}, {"query", {"release"}}})},
        {"board list (200 entries)", tool_call(2, "board", {{"action", "list"}, {"board", "big"}})},
    };
    for (const auto& c : cases) {
      std::vector<double> times;
      times.reserve(kCalls);
      for (int i = 0; i < kCalls; ++i) {
        const auto start = Clock::now();
        const std::string answer = server.exchange(c.line);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (answer.find("\"result\"") == std::string::npos) {
          std::fprintf(stderr, "unexpected answer: %s\n", answer.c_str());
          return 1;
        }
      }
      auto p = bench::percentiles(std::move(times));
      std::printf("%-36s %9.3f %9.3f %9.3f\n", c.name, p.p50_ms, p.p99_ms, p.mean_ms);
      figures[c.name] = {{"p50_ms", p.p50_ms}, {"p99_ms", p.p99_ms}};
      std::fflush(stdout);
    }
  }
  fs::remove_all(root);
  bench::write_figures("bench_mcp_round_trip", figures.dump());
  return 0;
}
