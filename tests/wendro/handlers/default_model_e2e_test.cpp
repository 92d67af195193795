// The default main model reached from a hook event on the real binary: the
// specialist brief of a `request.before` goes to the gateway over HTTP once
// the user sets `request_transport = "http"`, with the key from the
// environment, or with no Authorization header when no key is set anywhere.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/gateway_fake.hpp"
#include "tests/support/harness.hpp"

namespace wendro {
namespace {

using nlohmann::json;
using testing::GatewayFake;
using testing::GatewayReply;
using testing::Sandbox;

// Writes the default configuration, then switches the gateway to HTTP.
void default_model_over_http(const Sandbox& sandbox) {
  // Running the server on empty input is what puts the default config.toml in the data folder; the
  // rest of the helper only edits that file.
  ASSERT_EQ(sandbox.run({"serve", "--stdio"}, "").status, 0);
  const auto path = sandbox.data() / "config" / "config.toml";
  std::string config = testing::read_text(path);
  // Holds the tests to their premise: the main model must still be the default one, or the request
  // seen later would prove nothing about it.
  ASSERT_NE(config.find("name = \"stavrin:auto\""), std::string::npos);
  const std::string websocket = "request_transport = \"websocket\"";
  const auto at = config.find(websocket);
  // A missing line has to stop here, because replace() with npos as its position throws
  // std::out_of_range.
  ASSERT_NE(at, std::string::npos);
  config.replace(at, websocket.size(), "request_transport = \"http\"");
  testing::write_text(path, config);
}

// Sends the handshake and one request.before as a single input and returns once the process has
// ended, so callers look at the fake afterwards. A null key adds no STAVRIN_API_KEY entry to the
// options.
testing::RunResult ask_for_a_brief(const Sandbox& sandbox, const GatewayFake& fake, const char* key) {
  const json system = {{"role", "system"}, {"content", "You review SQL migrations."}, {"timestamp", 1}};
  const json params = {{"session_id", "g1"},
                       {"role", ""},
                       {"workdir", "/w"},
                       {"project", "p"},
                       {"messages", json::array({system})},
                       {"phase", "turn_start"},
                       {"turn", "user"},
                       {"pending_async", false}};
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocol":1,"host":{"name":"p","version":"1"},"events":{}}})"
      "\n" +
      json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "request.before"}, {"params", params}}.dump() + "\n";
  auto options = sandbox.options();
  options.env["STAVRIN_API_URL"] = fake.url();
  if (key) options.env["STAVRIN_API_KEY"] = key;
  options.stdin_data = input;
  return testing::run_wendro({"serve", "--stdio"}, options);
}

TEST(DefaultModelE2e, AHookEventReachesTheGatewayWithTheKeyFromTheEnvironment) {
  Sandbox sandbox;
  default_model_over_http(sandbox);
  GatewayFake fake;
  // The reply has to be queued before the run, since ask_for_a_brief returns only when the server
  // is done.
  fake.then(GatewayReply::answer(GatewayFake::ok_body("Reviews SQL migrations.")));
  auto run = ask_for_a_brief(sandbox, fake, "K");
  ASSERT_EQ(run.status, 0) << run.err;

  const auto posts = fake.posts();
  // Exactly one request: a retry or a second brief would fail here.
  ASSERT_EQ(posts.size(), 1u) << run.err;
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].path, "/v1/completions");
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer K");
  const std::string& body = posts[0].body;
  // The configured name is "stavrin:auto", but only "auto", the part after the colon, goes into
  // the body.
  EXPECT_NE(body.find(R"("model":"auto")"), std::string::npos) << body;
  // Parsing and dumping drops white space and sorts keys, so the texts are equal only if the body
  // was already in that form. A body of {"b":1,"a":2} would come back as {"a":2,"b":1} and fail.
  EXPECT_EQ(body, json::parse(body).dump()) << "compact, every object's keys in byte order";
  // No websocket upgrade was tried first, so the edited setting was in force from the start and
  // HTTP was not a fallback.
  EXPECT_TRUE(fake.upgrades().empty());
}

TEST(DefaultModelE2e, WithNoKeyAnywhereNoAuthorizationIsSent) {
  Sandbox sandbox;
  default_model_over_http(sandbox);
  GatewayFake fake;
  fake.then(GatewayReply::answer(GatewayFake::ok_body("Reviews SQL migrations.")));
  auto run = ask_for_a_brief(sandbox, fake, nullptr);
  ASSERT_EQ(run.status, 0) << run.err;
  const auto posts = fake.posts();
  ASSERT_EQ(posts.size(), 1u) << run.err;
  // Asks whether the header exists at all; comparing its value with an empty text could not tell
  // an empty header from none.
  EXPECT_FALSE(posts[0].has_header("Authorization"));
}

}  // namespace
}  // namespace wendro
