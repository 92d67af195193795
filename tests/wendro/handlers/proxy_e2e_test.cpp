// The main model behind HTTPS_PROXY, on the real binary: a loopback TLS
// Messages vendor (the `local:` provider, its certificate trusted inside the
// run's own mount namespace) in front of which a loopback CONNECT proxy
// opens the tunnels. Each answer is handled and said as it is straight: a
// 401 with its JSON error, a 429 with Retry-After, a 500, each retried or
// not by its status, each the first request of its connection.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/support/anthropic_fake.hpp"
#include "tests/support/connect_proxy.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/test_ca.hpp"

namespace wendro::behind_a_proxy {
namespace {

using nlohmann::json;
using testing::AnthropicFake;

constexpr std::string_view kVerifierOpening = "You are a strict completion verifier.";
constexpr const char* kBadKey = R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})";

const std::string kPass =
    "<shape name=\"circular\" found=\"no\">none</shape>\n<shape name=\"context-stripped\" found=\"no\">none</shape>\n"
    "<shape name=\"acceptance-only\" found=\"no\">none</shape>\n"
    "<shape name=\"unenumerated-category\" found=\"no\">none</shape>\n<verdict>PASS</verdict>";

bool asks_the_verifier(const json& body) {
  const json system = body.value("system", json());
  std::string text = system.is_string() ? system.get<std::string>() : std::string();
  if (system.is_array())
    for (const auto& block : system) text += block.value("text", "");
  return text.starts_with(kVerifierOpening);
}

std::string hook_line(int id, const std::string& method, json params) {
  json base = {{"session_id", "p"}, {"role", ""}, {"project", "p"}, {"messages", json::array()}};
  base.update(params);
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", base}}.dump() + "\n";
}

// One turn that the completion gate verifies, over `serve --stdio`.
std::string one_verified_turn(const std::string& workdir) {
  const json events = {{"turn.end", {"continue"}}};
  return json{{"jsonrpc", "2.0"},
              {"id", 1},
              {"method", "initialize"},
              {"params", {{"protocol", 1}, {"host", {{"name", "p"}, {"version", "1"}}}, {"events", events}}}}
             .dump() +
         "\n" + hook_line(2, "session.start", {{"source", "startup"}, {"workdir", workdir}}) +
         hook_line(3, "prompt.submit", {{"prompt", "say hello"}, {"workdir", workdir}}) +
         hook_line(4, "turn.end",
             {{"workdir", workdir},
              {"turn", "user"},
              {"answers", {"Hello."}},
              {"requests", 1},
              {"pending_async", false},
              {"status", {{"state", "done"}}}});
}

// The lines of standard error a user reads about the verifier and the
// model's answers and retries, with the vendor's port left out.
std::vector<std::string> model_lines(const std::string& err, const std::string& base_url) {
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (line.find("Verify-gate") == std::string::npos && line.find("Supervisor: completion") == std::string::npos &&
        line.find("retry") == std::string::npos && line.find("API error") == std::string::npos)
      continue;
    for (std::size_t at; (at = line.find(base_url)) != std::string::npos;) line.replace(at, base_url.size(), "<vendor>");
    lines.push_back(line);
  }
  return lines;
}

struct Scene {
  std::string name;
  std::vector<AnthropicFake::Reply> verifier;  // in order; the last keeps answering
  std::size_t requests;                        // verifier requests the gate makes
  std::string said;                            // a line of standard error it gives
};

TEST(ProxyE2e, TheMainModelsAnswersAreHandledAsStraight) {
  testing::TestCa ca;
  const auto trust = testing::trusting_launcher(ca);
  if (trust.refused) GTEST_SKIP() << *trust.refused;
  const auto tls = ca.server();
  testing::ConnectProxy proxy;
  const json pass = AnthropicFake::message({{{"type", "text"}, {"text", kPass}}});
  const std::vector<Scene> scenes = {
      {"401", {AnthropicFake::error(401, kBadKey)}, 1,
       std::string("Verify-gate verifier 'local:m' unavailable: local API error 401 Unauthorized: ") + kBadKey},
      {"429", {AnthropicFake::error(429, kBadKey, {{"Retry-After", "2"}}), AnthropicFake::plain(pass)}, 2,
       "main model local:m request failed (HTTP 429), retry 1/1 in 2s"},
      {"500", {AnthropicFake::error(500, kBadKey), AnthropicFake::plain(pass)}, 2,
       "main model local:m request failed (HTTP 500), retry 1/1 in 1s"},
      {"200", {AnthropicFake::plain(pass)}, 1, "Supervisor: completion verified"},
  };
  for (const Scene& scene : scenes) {
    SCOPED_TRACE(scene.name);
    struct Run {
      std::vector<std::string> lines;
      std::size_t requests = 0;
      std::chrono::milliseconds took{0};
    };
    std::vector<Run> runs;
    for (const bool proxied : {false, true}) {
      testing::Sandbox sandbox;
      testing::TempDir work;
      testing::make_git_repository(work.path(), {"a@example.com"});
      ASSERT_EQ(sandbox.run({"config"}).status, 0);
      testing::replace_in_config(sandbox, "name = \"stavrin:auto\"", "name = \"local:m\"");
      // A back-off base of a second: a Retry-After of two is what sets the wait.
      testing::replace_in_config(sandbox, "retry_timeout = 30", "retry_timeout = 1");
      testing::replace_in_config(sandbox, "log_level = \"info\"", "log_level = \"debug\"");
      std::mutex mutex;
      std::deque<AnthropicFake::Reply> script(scene.verifier.begin(), scene.verifier.end());
      AnthropicFake vendor("/v1/messages", {}, &tls);  // after what its router reads, so it ends first
      vendor.route([&](const json& body) -> std::optional<AnthropicFake::Reply> {
        if (!asks_the_verifier(body)) return AnthropicFake::plain(AnthropicFake::message({{{"type", "text"}, {"text", "ok"}}}));
        std::lock_guard lock(mutex);
        AnthropicFake::Reply reply = script.front();
        if (script.size() > 1) script.pop_front();
        return reply;
      });
      auto options = sandbox.options();
      options.env["LOCAL_API_URL"] = vendor.url();
      options.env["LOCAL_API_MODE"] = "anthropic";
      if (proxied) options.env["HTTPS_PROXY"] = proxy.url();
      options.stdin_data = one_verified_turn(work.path().string());
      options.timeout = std::chrono::seconds(60);
      const auto tunnels_before = proxy.tunnels().size();
      const auto started = std::chrono::steady_clock::now();
      options.launcher = trust.launcher;
      const auto served = testing::run_wendro({"serve", "--stdio"}, options);
      EXPECT_EQ(served.status, 0) << served.err;
      Run run;
      run.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      run.lines = model_lines(served.err, vendor.base_url());
      for (const auto& request : vendor.requests())
        if (asks_the_verifier(json::parse(request.body, nullptr, false))) ++run.requests;
      EXPECT_EQ(run.requests, scene.requests) << served.err;
      EXPECT_NE(served.err.find(scene.said), std::string::npos) << served.err;
      // Through the proxy, every request went through a tunnel of its own.
      if (proxied) EXPECT_GE(proxy.tunnels().size() - tunnels_before, vendor.requests().size());
      else EXPECT_EQ(proxy.tunnels().size(), tunnels_before);
      runs.push_back(std::move(run));
    }
    EXPECT_EQ(runs[1].lines, runs[0].lines);
    // Retry-After: 2 is waited for through the proxy as straight.
    if (scene.name == "429") {
      for (const Run& run : runs) EXPECT_GE(run.took, std::chrono::milliseconds(2000));
    }
  }
}

}  // namespace
}  // namespace wendro::behind_a_proxy
