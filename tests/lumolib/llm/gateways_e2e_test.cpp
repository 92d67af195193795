// The gateway providers as the main model of the real binary, over
// `serve --stdio`: a turn that asks the main model for a specialist brief
// reaches each gateway's loopback endpoint with its own key and headers.
// (Cloudflare's model search and Google's token endpoint are fixed hosts, so
// those two providers are driven through the library's tests only.)
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "tests/support/harness.hpp"
#include "tests/support/scripted_http.hpp"

namespace wendro {
namespace {

using nlohmann::json;
using testing::Sandbox;
using testing::ScriptedHttp;

// Messages are separated by line ends. dump() without an indent writes one line and escapes line
// breaks inside strings, so the newline added here is the only one and closes the request.
std::string gateway_rpc_line(int id, const std::string& method, json params) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}.dump() + "\n";
}

// The content sentence comes back at the end of the test as the text of the stored specialist
// brief, so the two literals must stay equal.
std::string gateway_answer() {
  return json{{"id", "g1"},
              {"object", "chat.completion"},
              {"choices",
               {{{"index", 0},
                 {"message", {{"role", "assistant"}, {"content", "Reviews SQL migrations."}}},
                 {"finish_reason", "stop"}}}},
              {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}}}}
      .dump();
}

struct GatewayCase {
  std::string model;  // provider:model
  std::string chat_path;
  // Only the first {url} in a value is replaced, with the address of the fake server that the loop
  // builds for the case.
  std::map<std::string, std::string> env;  // values may hold {url}
  std::string authorization;
};

TEST(GatewaysE2e, TheMainModelIsAskedThroughEachGateway) {
  // In each row chat_path must equal the path inside the URL variable, because the fake is
  // scripted, and later asked for its requests, under chat_path.
  const GatewayCase cases[] = {
      {"openrouter:vendor/m", "/api/v1/chat/completions",
       {{"OPENROUTER_API_KEY", "or-key"}, {"OPENROUTER_API_URL", "{url}/api/v1/chat/completions"}}, "Bearer or-key"},
      {"together:Qwen/Qwen3.6-Plus", "/v1/chat/completions",
       {{"TOGETHER_API_KEY", "tg-key"}, {"TOGETHER_API_URL", "{url}/v1/chat/completions"}}, "Bearer tg-key"},
      {"google-studio:gemini-2.5-flash", "/v1beta/openai/chat/completions",
       {{"GOOGLE_STUDIO_API_KEY", "gs-key"}, {"GOOGLE_STUDIO_API_URL", "{url}/v1beta/openai/chat/completions"}},
       "Bearer gs-key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    // Sandbox and fake are new for each case, so posts[0] and g.json cannot come from an earlier
    // gateway.
    Sandbox sandbox;
    ScriptedHttp fake;
    fake.on(c.chat_path, {200, gateway_answer()});
    // This run must come before replace_in_config, which needs an existing file to edit.
    ASSERT_EQ(sandbox.run({"serve", "--stdio"}, "").status, 0);  // writes the default configuration
    testing::replace_in_config(sandbox, "name = \"stavrin:auto\"", "name = \"" + c.model + "\"");

    const json system = {{"role", "system"}, {"content", "You review SQL migrations."}, {"timestamp", 1}};
    const json ask = {{"role", "user"}, {"content", "check 004.sql"}, {"timestamp", 2}};
    // session_id decides the name of the record read at the end: "g" gives sessions/g.json.
    json event = {{"session_id", "g"}, {"role", ""}, {"workdir", "/w"}, {"project", "p"},
                  {"messages", json::array({system, ask})}, {"phase", "turn_start"}, {"turn", "user"},
                  {"pending_async", false}};
    const std::string input =
        gateway_rpc_line(1, "initialize", {{"protocol", 1}, {"host", {{"name", "p"}, {"version", "1"}}}, {"events", json::object()}}) +
        gateway_rpc_line(2, "request.before", event);
    auto options = sandbox.options();
    for (const auto& [name, value] : c.env) {
      std::string text = value;
      if (auto at = text.find("{url}"); at != std::string::npos) text.replace(at, 5, fake.url());
      options.env[name] = text;
    }
    options.stdin_data = input;
    auto run = testing::run_wendro({"serve", "--stdio"}, options);
    ASSERT_EQ(run.status, 0) << run.err;

    auto posts = fake.requests(c.chat_path);
    ASSERT_FALSE(posts.empty()) << run.err;
    EXPECT_EQ(posts[0].header("Authorization"), c.authorization);
    const json body = json::parse(posts[0].body);
    // The provider is cut off at the first colon, so together:Qwen/Qwen3.6-Plus is sent as
    // Qwen/Qwen3.6-Plus with its slash kept.
    EXPECT_EQ(body.at("model"), c.model.substr(c.model.find(':') + 1));
    // rfind with start 0 can match only at the beginning, which makes this a prefix test.
    if (c.model.rfind("openrouter:", 0) == 0) {
      EXPECT_EQ(posts[0].header("X-Title"), "lumolib");
    }
    const json record = json::parse(testing::read_text(sandbox.data() / "sessions" / "g.json"));
    EXPECT_EQ(record.at("turn").at("specialist_brief").at("text"), "Reviews SQL migrations.") << record.dump();
  }
}

}  // namespace
}  // namespace wendro
