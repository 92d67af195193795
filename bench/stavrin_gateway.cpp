// The gateway provider's per-call cost against a loopback gateway: twenty
// sequential calls over HTTP, and twenty over the WebSocket with one session
// id, so the first call opens the connection and the others find it parked.
// Each run reports the median and the 99th percentile of one call.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include <benchmark/benchmark.h>

#include "lumolib/llm/factory.hpp"
#include "tests/support/gateway_fake.hpp"

namespace {

namespace llm = lumolib::llm;

llm::ChatRequest gateway_request(bool websocket) {
  llm::Message system;
  system.role = "system";
  system.content = "You verify that the user's task is complete.";
  llm::Message user;
  user.role = "user";
  user.content = "The tests pass and the change is committed. Is the task done?";
  llm::ChatRequest request = llm::new_chat_request({system, user}, "auto", 0);
  request.max_retries = 0;
  request.stavrin_websocket = websocket;
  if (websocket) request.session_id = "bench-session";
  return request;
}

void twenty_calls(benchmark::State& state, bool websocket) {
  wendro::testing::GatewayFake fake;
  ::setenv("STAVRIN_API_URL", fake.url().c_str(), 1);
  ::setenv("STAVRIN_API_KEY", "bench-key", 1);
  auto selection = llm::ProviderFactory::get_provider_for_model("stavrin:auto");
  std::vector<double> micros;
  for (auto _ : state) {
    for (int i = 0; i < 20; ++i) {
      auto started = std::chrono::steady_clock::now();
      auto answer = selection->provider->chat_completion(gateway_request(websocket));
      auto elapsed = std::chrono::steady_clock::now() - started;
      if (!answer) {
        state.SkipWithError(answer.error().to_string().c_str());
        return;
      }
      micros.push_back(std::chrono::duration<double, std::micro>(elapsed).count());
    }
  }
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<size_t>(q * micros.size()))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p90_us"] = at(0.90);
  state.counters["p99_us"] = at(0.99);
  state.counters["calls"] = static_cast<double>(micros.size());
  state.counters["upgrades"] = static_cast<double>(fake.upgrades().size());
  ::unsetenv("STAVRIN_API_URL");
  ::unsetenv("STAVRIN_API_KEY");
}

void BM_GatewayHttp(benchmark::State& state) { twenty_calls(state, false); }
void BM_GatewayWebSocketReused(benchmark::State& state) { twenty_calls(state, true); }

BENCHMARK(BM_GatewayHttp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GatewayWebSocketReused)->Unit(benchmark::kMillisecond);

}  // namespace
