// Team sync on the real binary over `serve --stdio`: a session whose Git
// remote is listed in a `[[teams]]` entry fetches its team's lessons and
// rules at session start, once a minute at most.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/evolution_record.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/stdio_session.hpp"
#include "tests/support/system_routed_fake.hpp"
#include "tests/support/team_fake.hpp"
#include "wendro/core/sha256.hpp"

namespace wendro {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return done();
}

// A data folder whose configuration binds the repository's remote to team
// T on the fake, the main model on a loopback vendor and the gate off; one
// session of that repository over `serve --stdio`.
class TeamSessionE2e : public ::testing::Test {
 protected:
  void configure(const std::vector<std::pair<std::string, std::string>>& more = {}) {
    ASSERT_EQ(sandbox.run({"serve", "--stdio"}, "").status, 0);
    testing::replace_in_config(sandbox, "name = \"stavrin:auto\"", "name = \"local:m\"");
    testing::replace_in_config(sandbox, "[decision]\nmodel = \"stavrin:auto\"", "[decision]\nmodel = \"ollama:clef\"");
    testing::replace_in_config(sandbox, "recall = true", "recall = false");
    testing::replace_in_config(sandbox, "[gate]\nenabled = true", "[gate]\nenabled = false");
    for (const auto& [from, to] : more) testing::replace_in_config(sandbox, from, to);
    const fs::path config = sandbox.data() / "config" / "config.toml";
    testing::write_text(config, testing::read_text(config) + "\n[[teams]]\nname = \"T\"\nurl = \"" + fake.url() +
                                    "/base/\"\nkey = \"wnk_secret_1\"\nremotes = [\"git@git.example:Acme/API.git\"]\n");
  }

  // Starts the server and takes the handshake with the plugin's events.
  void serve(const std::string& session_id, const std::vector<std::string>& committers, const std::string& events) {
    id_ = session_id;
    testing::make_git_repository(repo, committers);
    auto options = sandbox.options();
    options.env["LOCAL_API_URL"] = model.url();
    options.env["LOCAL_API_MODE"] = "anthropic";
    options.env["OLLAMA_API_KEY"] = "k";
    options.env["OLLAMA_EVALUATION_API_URL"] = "http://127.0.0.1:1/v1/systemone";
    session.emplace(options, sandbox.root / "serve.err");
    ASSERT_TRUE(session->ask(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocol":1,"host":{"name":"p","version":"1"},"events":)" +
            events + "}}\n",
        1));
  }

  json ask(const std::string& method, json own) {
    json params = {{"session_id", id_},       {"role", "developer"},
                   {"workdir", repo.string()}, {"project", "api"},
                   {"messages", json::array()}, {"git_remote", "git@git.example:Acme/API.git"}};
    params.update(own);
    const int mine = next_++;
    auto line = session->ask(
        json{{"jsonrpc", "2.0"}, {"id", mine}, {"method", method}, {"params", params}}.dump() + "\n", mine);
    EXPECT_TRUE(line) << method << "\n" << session->err();
    return line ? json::parse(*line) : json();
  }

  json start() {
    return ask("session.start",
               {{"source", "startup"}, {"system_prompt", ""}, {"interactive", true}, {"can_read_saved_output", false}});
  }

  testing::Sandbox sandbox;
  testing::TeamFake fake;
  testing::SystemRoutedFake model{"ok"};
  const fs::path repo = sandbox.root / "repo";
  std::optional<testing::StdioSession> session;

 private:
  std::string id_;
  int next_ = 2;
};

TEST_F(TeamSessionE2e, SessionStartSyncsTheTeamOnceAMinute) {
  ASSERT_NO_FATAL_FAILURE(configure());
  json rule = {{"record", testing::evolution_record_json("g1", "guidance", "shadow")}, {"native", "be brief"}};
  fake.answer("GET", "/base/v1/sync",
              {200, json{{"lessons", {{{"id", "w1"}, {"scope", "team"}, {"lesson", {{"content", "wide"}}}},
                                      {{"id", "r1"}, {"scope", "team_project"}, {"lesson", {{"content", "own"}}}}}},
                         {"rules", {rule}}}
                        .dump()});
  ASSERT_NO_FATAL_FAILURE(serve("s1", {"a@x", "b@x"}, R"({"request.before":["note"]})"));
  EXPECT_TRUE(start().contains("result"));
  ASSERT_TRUE(fake.wait_for(1));
  const auto sent = fake.requests()[0];
  EXPECT_EQ(sent.method + " " + sent.path + "?" + sent.query,
            "GET /base/v1/sync?project=git.example%2Facme%2Fapi&role=developer");
  EXPECT_EQ(sent.header("Authorization"), "Bearer wnk_secret_1");
  EXPECT_EQ(sent.header("User-Agent"), "wendro/0.11.0");

  const fs::path team = sandbox.data() / "learning" / ".teams" / "T";
  const fs::path registry = sandbox.data() / "learning" / ".evolution" / "registry.json";
  ASSERT_TRUE(eventually([&] { return fs::exists(registry); })) << session->err();
  EXPECT_TRUE(fs::exists(team / "_" / "w1.md"));
  EXPECT_TRUE(fs::exists(team / "git.example~acme~api" / "developer" / "r1.md"));
  const json records = json::parse(testing::read_text(registry))["records"];
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["origin"], "T");

  // The first model request of a turn starts no second sync within the
  // minute. The team's folders count only once the sync has finished on its
  // own thread, a moment after the registry is written: until then a turn
  // recalls from the local store alone, and the next prompt recalls again.
  json messages = json::array({{{"role", "user"}, {"content", "fix it"}, {"timestamp", 1}}});
  json answer;
  const bool given = eventually([&] {
    EXPECT_TRUE(ask("prompt.submit", {{"prompt", "fix it"}, {"messages", messages}}).contains("result"));
    answer = ask("request.before",
                 {{"messages", messages}, {"phase", "turn_start"}, {"turn", "user"}, {"pending_async", false}});
    EXPECT_TRUE(answer.contains("result")) << answer;
    return !answer.contains("result") || answer["result"].contains("note");
  });
  ASSERT_TRUE(given && answer["result"].contains("note")) << answer << "\n" << session->err();
  // The team lessons it was given go to the team, under the hashed session id.
  ASSERT_TRUE(fake.wait_for(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto all = fake.requests();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].path, "/base/v1/injections");
  const json report = json::parse(all[1].body);
  EXPECT_EQ(report["session"], "e8bc163c82eee187") << report;  // the first 16 of SHA-256("s1")
  EXPECT_EQ(report["project"], "git.example/acme/api");
  ASSERT_FALSE(report["lessons"].empty()) << report;
  for (const json& given : report["lessons"]) EXPECT_TRUE(given == "w1" || given == "r1") << report;
  EXPECT_EQ(report["rules"], json::array());  // the team's rule only observes until approved here
  EXPECT_EQ(report["denied"], json::array());

  EXPECT_EQ(session->finish(), 0);
  const std::string err = session->err();
  EXPECT_EQ(err.find("wnk_secret_1"), std::string::npos) << err;
  EXPECT_EQ(err.find("not synced"), std::string::npos) << err;
  const json saved = json::parse(testing::read_text(sandbox.data() / "sessions" / "s1.json"));
  EXPECT_EQ(saved["project_kind"], json({{"Team", {{"committers", 2}}}}));
  EXPECT_EQ(saved["team"], json({{"name", "T"}, {"project", "git.example/acme/api"}}));
}

// A session bound to a team reports each turn's verdict to it, also while
// generated behaviours are off.
TEST_F(TeamSessionE2e, EveryTurnEndReportsTheVerdictToTheTeam) {
  ASSERT_NO_FATAL_FAILURE(
      configure({{"the rule kill switch.\nenabled = true", "the rule kill switch.\nenabled = false"}}));
  fake.answer("GET", "/base/v1/sync", {200, R"({"lessons":[],"rules":[]})"});
  fake.answer("POST", "/base/v1/verdicts", {204, ""});
  ASSERT_NO_FATAL_FAILURE(serve("s2", {"a@x"}, "{}"));
  start();
  ask("prompt.submit", {{"prompt", "fix it"}});
  ask("turn.end", {{"turn", "user"}, {"answers", {"Fixed."}}, {"requests", 2}, {"pending_async", false},
                   {"status", {{"state", "done"}}}});
  const auto verdicts = [&] {
    std::vector<json> sent;
    for (const auto& request : fake.requests())
      if (request.method == "POST" && request.path == "/base/v1/verdicts") sent.push_back(json::parse(request.body));
    return sent;
  };
  ASSERT_TRUE(eventually([&] { return verdicts().size() == 1; })) << session->err();
  for (const json& report : verdicts()) {
    EXPECT_EQ(report["session"], sha256::hex_digest("s2").substr(0, 16));  // the hashed id only
    EXPECT_TRUE(report["passed"].is_null()) << report;
    EXPECT_EQ(report["api_calls"], 2);
    EXPECT_EQ(report["used"], json::array());
    EXPECT_EQ(report["shadowed"], json::array());
    EXPECT_TRUE(report["grade"].is_null()) << report;
  }
  EXPECT_EQ(session->finish(), 0);
}

}  // namespace
}  // namespace wendro
