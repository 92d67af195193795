// The setup routes in process over a private data folder: operation ids and
// the update registry with a fake runner, the status object, the hook log,
// the update-check record, and the team check against loopback fakes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/harness.hpp"
#include "tests/support/http_fake.hpp"
#include "wendro/config/config_file.hpp"
#include "wendro/config/load.hpp"
#include "wendro/ui/server.hpp"
#include "wendro/ui/setup.hpp"
#include "wendro/ui/team_probe.hpp"
#include "wendro/update/update.hpp"

namespace wendro::ui {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::write_text;

class SetupRoutes : public ::testing::Test {
 protected:
  testing::TempDir temp;
  testing::ScopedEnv env{{"WENDRO_DATA_DIR", (temp / "data").string()},
                         {"WENDRO_CONFIG_PATH", std::nullopt},
                         {"HOME", (temp / "home").string()}};
  std::shared_ptr<UiServerState> state = std::make_shared<UiServerState>();

  void SetUp() override { ASSERT_TRUE(config::load_config()); }

  HttpAnswer call(const std::string& method, const std::string& path) {
    ApiRequest request;
    request.method = method;
    request.path = path;
    return answer_api_call(*state, request);
  }

  // The runner's result, handed over when the test releases it.
  struct GatedRunner {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Result<update::UpdateOutcome>> result;
  };
  std::shared_ptr<GatedRunner> gate_runner() {
    auto gate = std::make_shared<GatedRunner>();
    state->setup->runner = [gate](update::OperationKind, const fs::path&) -> Result<update::UpdateOutcome> {
      std::unique_lock lock(gate->mutex);
      gate->cv.wait(lock, [&] { return gate->result.has_value(); });
      auto out = std::move(*gate->result);
      gate->result.reset();
      return out;
    };
    return gate;
  }
  void release(GatedRunner& gate, Result<update::UpdateOutcome> result) {
    {
      std::lock_guard lock(gate.mutex);
      gate.result = std::move(result);
    }
    gate.cv.notify_all();
  }
  json poll_until_finished(const std::string& id) {
    for (int i = 0; i < 500; ++i) {
      auto answer = call("GET", "/v1/setup/operations/" + id);
      auto body = json::parse(answer.body);
      if (body["state"] != "running") return body;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return json();
  }
};

TEST(OperationIds, ReadsTheFourFormsAndRefusesOthers) {
  const std::string hyphenated = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0ff";
  auto id = parse_operation_id(hyphenated);
  ASSERT_TRUE(id);
  EXPECT_EQ(operation_id_text(*id), hyphenated);
  for (std::string form : {std::string("0f1e2d3c4b5a49788695a4b3c2d1e0ff"), "{" + hyphenated + "}",
                           "URN:uuid:" + hyphenated, std::string("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0FF")})
    EXPECT_EQ(parse_operation_id(form), id) << form;
  for (std::string bad : {std::string("0f1e2d3c4-b5a-4978-8695-a4b3c2d1e0ff"), "(" + hyphenated + ")",
                          "urn:uid::" + hyphenated, std::string("0f1e2d3c4b5a49788695a4b3c2d1e0fg"), std::string()})
    EXPECT_FALSE(parse_operation_id(bad)) << bad;
}

TEST_F(SetupRoutes, AnUpdateRunsOneAtATimeAndIsFoundUnderEveryIdForm) {
  auto gate = gate_runner();
  auto first = call("POST", "/v1/setup/update");
  ASSERT_EQ(first.status, 202u) << first.body;
  const std::string id = json::parse(first.body)["id"];
  ASSERT_TRUE(parse_operation_id(id));
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id, operation_id_text(*parse_operation_id(id)));  // lower case, hyphenated

  auto second = call("POST", "/v1/setup/update");
  EXPECT_EQ(second.status, 409u);
  EXPECT_EQ(second.body, R"({"error":"An update or restart is already running."})");

  std::string digits, upper;
  for (char c : id) {
    if (c != '-') digits.push_back(c);
    upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  for (const std::string& form : {id, digits, "{" + id + "}", "urn:uuid:" + id, upper}) {
    auto running = call("GET", "/v1/setup/operations/" + form);
    EXPECT_EQ(running.status, 200u) << form;
    EXPECT_EQ(running.body, R"({"kind":"update","message":null,"result":null,"state":"running"})");
  }
  auto unknown = call("GET", "/v1/setup/operations/00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, R"({"error":"No such setup operation."})");

  release(*gate, update::UpdateOutcome(update::UpToDate{"0.11.0"}));
  EXPECT_EQ(poll_until_finished(id),
            json::parse(R"({"kind":"update","message":"Wendro 0.11.0 is the newest release.",
                            "result":{"new":null,"old":"0.11.0","outcome":"up_to_date"},"state":"done"})"));
  // Up to date: another update may start.
  auto third = call("POST", "/v1/setup/update");
  EXPECT_EQ(third.status, 202u);
  release(*gate, update::UpdateOutcome(update::DevelopmentBuild{}));
  poll_until_finished(json::parse(third.body)["id"]);
}

TEST_F(SetupRoutes, AFailedUpdateShowsItsTextWithEveryKnownSecretRedacted) {
  testing::ScopedEnv key{{"OPENROUTER_API_KEY", "sk-or-0123456789abcdef"}};
  auto gate = gate_runner();
  auto started = call("POST", "/v1/setup/update");
  ASSERT_EQ(started.status, 202u);
  release(*gate, fail(Error("download failed").caused_by(
                     "GET https://cdn/x?k=sk-or-0123456789abcdef with wnk_0123456789abcdef refused")));
  auto done = poll_until_finished(json::parse(started.body)["id"]);
  EXPECT_EQ(done["state"], "failed");
  EXPECT_EQ(done["message"], "download failed: GET https://cdn/x?k=[redacted] with [redacted] refused");
  EXPECT_TRUE(done["result"].is_null());
}

// update-check.json records a failed check as well as a good one: the status
// names the error of the page's failed update until a later check is recorded
// or a later update from the page goes well.
TEST_F(SetupRoutes, AFailedUpdateStaysInTheStatusUntilALaterCheck) {
  const fs::path record = temp / "data" / "update-check.json";
  auto gate = gate_runner();
  auto run = [&](Result<update::UpdateOutcome> result) {
    auto started = call("POST", "/v1/setup/update");
    ASSERT_EQ(started.status, 202u);
    release(*gate, std::move(result));
    poll_until_finished(json::parse(started.body)["id"]);
  };
  auto update_status = [&] { return json::parse(call("GET", "/v1/setup").body)["update"]; };
  EXPECT_FALSE(update_status().contains("last_check_error"));

  write_text(record, R"({"checked_at":"2020-01-02T03:04:05Z"})");
  run(fail(Error("Could not fetch the release list").caused_by("connection refused")));
  EXPECT_EQ(update_status(), json::parse(R"({"checked_at":"2020-01-02T03:04:05Z","homebrew":false,
      "installed_notice":null,"last_check_error":"Could not fetch the release list: connection refused"})"));
  // Without a record, or with one the failed run wrote, the error stands.
  fs::remove(record);
  EXPECT_EQ(update_status()["last_check_error"], "Could not fetch the release list: connection refused");
  // A check recorded after it (the daily check, `wendro update`) went its own way.
  write_text(record, R"({"checked_at":"2200-01-02T03:04:05Z"})");
  EXPECT_FALSE(update_status().contains("last_check_error"));
  fs::remove(record);
  run(update::UpdateOutcome(update::UpToDate{"0.11.0"}));
  EXPECT_FALSE(update_status().contains("last_check_error"));
}

TEST_F(SetupRoutes, TheRealRunnerReportsADevelopmentBuild) {
  auto started = call("POST", "/v1/setup/update");
  ASSERT_EQ(started.status, 202u);
  auto done = poll_until_finished(json::parse(started.body)["id"]);
  EXPECT_EQ(done["state"], "done");
  EXPECT_EQ(done["message"], "This is a development build; it does not update itself.");
  EXPECT_FALSE(std::filesystem::exists(temp / "data" / "update-check.json"));
}

TEST_F(SetupRoutes, AnInstalledVersionShowsInTheStatusAndStopsFurtherUpdates) {
  auto gate = gate_runner();
  auto started = call("POST", "/v1/setup/update");
  release(*gate, update::UpdateOutcome(update::Installed{"0.11.0", "0.12.0"}));
  auto done = poll_until_finished(json::parse(started.body)["id"]);
  EXPECT_EQ(done["message"], "Wendro 0.12.0 is installed. Running sessions keep 0.11.0 until the server restarts.");
  EXPECT_EQ(done["result"], json::parse(R"({"new":"0.12.0","old":"0.11.0","outcome":"installed"})"));

  auto status = json::parse(call("GET", "/v1/setup").body);
  EXPECT_EQ(status["installed_version"], "0.12.0");
  EXPECT_EQ(status["update"]["installed_notice"],
            "Installed 0.12.0. This page runs 0.11.0: run wendro ui again to see 0.12.0.");
  auto again = call("POST", "/v1/setup/update");
  EXPECT_EQ(again.status, 409u);
  EXPECT_EQ(again.body, R"({"error":"Run wendro ui again to check for updates from the installed version."})");
}

TEST_F(SetupRoutes, KeepsTheTenNewestOperations) {
  state->setup->runner = [](update::OperationKind, const fs::path&) -> Result<update::UpdateOutcome> {
    return update::UpdateOutcome(update::UpToDate{"0.11.0"});
  };
  std::vector<std::string> ids;
  for (int i = 0; i < 11; ++i) {
    auto started = call("POST", "/v1/setup/update");
    ASSERT_EQ(started.status, 202u);
    ids.push_back(json::parse(started.body)["id"]);
    poll_until_finished(ids.back());
  }
  EXPECT_EQ(call("GET", "/v1/setup/operations/" + ids[0]).status, 404u);
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(call("GET", "/v1/setup/operations/" + ids[i]).status, 200u);
}

TEST_F(SetupRoutes, ActionsThisBuildLeavesOutAndPathsThatAreNotSetupRoutes) {
  const std::string not_in_this_build = R"({"error":"This build does not install Wendro into agents or restart itself."})";
  for (std::string path : {"/v1/setup/restart", "/v1/setup/clients/pi/mcp-install", "/v1/setup/clients/claude/preview"}) {
    auto answer = call("POST", path);
    EXPECT_EQ(answer.status, 400u) << path;
    EXPECT_EQ(answer.body, not_in_this_build);
  }
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/v1/setup/clients/vim/install"},
           {"POST", "/v1/setup/clients/pi/reinstall"},
           {"POST", "/v1/setup/clients/pi"},
           {"GET", "/v1/setup/"},
           {"HEAD", "/v1/setup"},
           {"POST", "/v1/setup"},
           {"GET", "/v1/setup/operations/0f1e2d3c4-b5a-4978-8695-a4b3c2d1e0ff"}}) {
    auto answer = call(method, path);
    EXPECT_EQ(answer.status, 404u) << method << " " << path;
    EXPECT_EQ(answer.body, R"({"error":"Not found."})");
  }
}

TEST_F(SetupRoutes, TheStatusObject) {
  testing::ScopedEnv keys{{"STAVRIN_API_KEY", std::nullopt}};
  auto answer = call("GET", "/v1/setup");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  auto status = json::parse(answer.body);
  std::vector<std::string> keys_in_order;
  for (auto& [key, value] : status.items()) keys_in_order.push_back(key);
  EXPECT_EQ(answer.body.substr(0, 12), R"({"clients":[)");
  EXPECT_EQ(keys_in_order, (std::vector<std::string>{"clients", "config", "development_build", "hook_log",
                                                     "installed_version", "platform", "release_date", "server",
                                                     "teams", "update", "version"}));
  EXPECT_EQ(status["installed_version"], "0.11.0");
  EXPECT_TRUE(status["update"]["installed_notice"].is_null());
  EXPECT_TRUE(status["update"]["checked_at"].is_null());
  EXPECT_EQ(status["server"], json::parse(R"({"error":null,"socket":"","state":"stopped","version":null})"));
  EXPECT_EQ(status["hook_log"]["entries"], 0);
  EXPECT_TRUE(status["hook_log"]["newest"].is_null());
  // stavrin:auto for both models: the decision model's item carries the notice.
  EXPECT_TRUE(status["config"]["main"]["keys"][0]["notice"].is_null());
  EXPECT_EQ(status["config"]["decision"]["keys"][0]["notice"],
            "STAVRIN_API_KEY is not set: the decision model cannot answer. Set missing keys in the environment or "
            "in .");
  // The order of an object on the wire is byte order whatever the insertion order.
  EXPECT_NE(answer.body.find(R"("update":{"checked_at":null,"homebrew":false,"installed_notice":null})"),
            std::string::npos)
      << answer.body;
}

TEST_F(SetupRoutes, UpdateCheckRecordFaultsBecomeTheUpdateError) {
  const fs::path file = temp / "data" / "update-check.json";
  struct Case {
    std::string text;
    json update;
  };
  const std::vector<Case> cases{
      {"[]", json{{"error", "update-check.json has the wrong shape"}}},
      {"{\"checked_at\":", json{{"error", "update-check.json is not JSON"}}},
      {R"({"checked_at":"2025-03-04T06:06:07.120+01:00","released":"x"})",
       json{{"checked_at", "2025-03-04T05:06:07.120Z"}}},
      {R"({"checked_at":"a","checked_at":"b"})", json{{"error", "update-check.json has the wrong shape"}}},
      // Beyond the system clock's nanosecond range, and before the epoch.
      {R"({"checked_at":"2999-12-31T23:59:59.5Z"})", json{{"checked_at", "2999-12-31T23:59:59.500Z"}}},
      {R"({"checked_at":"1601-01-01T00:00:00-01:00"})", json{{"checked_at", "1601-01-01T01:00:00Z"}}},
  };
  for (const auto& c : cases) {
    write_text(file, c.text);
    auto status = json::parse(call("GET", "/v1/setup").body);
    json expected = c.update;
    expected["homebrew"] = false;
    expected["installed_notice"] = nullptr;
    EXPECT_EQ(status["update"], expected) << c.text;
  }
}

TEST_F(SetupRoutes, TheHookLog) {
  const fs::path log = temp / "data" / "hook.log";
  write_text(log, "2025-01-02T03:04:05Z first failure\n2024-12-31T00:00:00+01:00 older one\n");
  auto status = json::parse(call("GET", "/v1/setup").body);
  EXPECT_EQ(status["hook_log"]["entries"], 2);
  EXPECT_EQ(status["hook_log"]["newest"], "2024-12-31T00:00:00+01:00");
  struct Case {
    std::string text, error;
  };
  for (const Case& c : std::vector<Case>{{"2025-01-02T03:04:05Z a\n\n2025-01-02T03:04:05Z b\n", "Missing timestamp in "},
                                         {"yesterday it failed\n", "Invalid timestamp in "},
                                         {"2025-01-02T03:04:05Z \xff\n", "Could not read "}}) {
    write_text(log, c.text);
    auto answer = call("GET", "/v1/setup");
    EXPECT_EQ(answer.status, 500u);
    EXPECT_NE(answer.body.find(c.error + log.string()), std::string::npos) << answer.body;
  }
}

TEST(UpdateParts, HomebrewLayoutAndOutcomeTexts) {
  EXPECT_EQ(update::homebrew_link_path("/opt/homebrew/Cellar/wendro/0.11.0/bin/wendro"),
            fs::path("/opt/homebrew/bin/wendro"));
  EXPECT_FALSE(update::homebrew_link_path("/usr/local/bin/wendro"));
  EXPECT_FALSE(update::homebrew_link_path("/opt/Cellar/wendro/bin/wendro"));
  EXPECT_EQ(update::describe_update_outcome(update::Unwritable{"0.12.0", "/usr/local/bin"}),
            "Wendro 0.12.0 is out, but /usr/local/bin is not writable. Run `wendro update` again as a user who may "
            "write there.");
  EXPECT_EQ(update::describe_update_outcome(update::DevelopmentBuild{}),
            "This is a development build; it does not update itself.");
}

// ---- the team address check ----

std::string me_body(const std::string& mode) {
  return R"({"mode":")" + mode + R"(","version":"0.11.0","admin":false,"person":null})";
}

config::TeamLink team(const std::string& name, const std::string& url) {
  return config::TeamLink{name, url, "wnk_team_key_0123456789", {}, {"/srv"}};
}

TEST(TeamProbes, TellsTheOutcomesOfLoopbackServersApart) {
  testing::HttpFake server;
  auto& s = server.server();
  s.Get("/ok/v1/me", [](const httplib::Request&, httplib::Response& res) { res.set_content(me_body("team"), "application/json"); });
  s.Get("/local/v1/me", [](const httplib::Request&, httplib::Response& res) { res.set_content(me_body("local"), "application/json"); });
  s.Get("/refused/v1/me", [](const httplib::Request&, httplib::Response& res) { res.status = 401; });
  s.Get("/forbidden/v1/me", [](const httplib::Request&, httplib::Response& res) { res.status = 403; });
  s.Get("/moved/v1/me", [](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    res.set_header("Location", "/ok/v1/me");
  });
  s.Get("/html/v1/me", [](const httplib::Request&, httplib::Response& res) { res.set_content("<html></html>", "text/html"); });
  s.Get("/noadmin/v1/me", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"mode":"team","version":"1"})", "application/json");
  });
  auto padded = [](std::size_t size) {
    std::string body = me_body("team");
    body.resize(size, ' ');
    return body;
  };
  s.Get("/exact/v1/me", [&](const httplib::Request&, httplib::Response& res) { res.set_content(padded(65536), "application/json"); });
  s.Get("/over/v1/me", [&](const httplib::Request&, httplib::Response& res) { res.set_content(padded(65537), "application/json"); });
  s.Get("/teapot/v1/me", [](const httplib::Request&, httplib::Response& res) { res.status = 599; });
  server.start();
  const std::string base = server.url();
  std::vector<config::TeamLink> teams{team("ok", base + "/ok/"),          team("local", base + "/local"),
                                      team("refused", base + "/refused"), team("forbidden", base + "/forbidden"),
                                      team("moved", base + "/moved"),     team("html", base + "/html"),
                                      team("noadmin", base + "/noadmin"), team("exact", base + "/exact"),
                                      team("over", base + "/over"),       team("teapot", base + "/teapot"),
                                      team("cleartext", "http://example.invalid/x")};
  auto probed = probe_team_addresses(teams, TeamUserInfo::refuse);
  ASSERT_TRUE(probed) << probed.error().to_string();
  const std::vector<TeamProbe>& probes = *probed;
  auto checks = team_checks_json(probes);
  auto state_of = [&](std::size_t i) { return checks[i]["state"].get<std::string>(); };
  auto error_of = [&](std::size_t i) { return checks[i].value("error", std::string("(none)")); };
  EXPECT_EQ(state_of(0), "accepted");
  EXPECT_EQ(checks[0]["host"], "127.0.0.1");
  EXPECT_FALSE(checks[0].contains("error"));
  EXPECT_EQ(error_of(1), "The address is not a team server.");
  EXPECT_TRUE(probes[1].answered_200);
  EXPECT_EQ(state_of(2), "refused");
  EXPECT_EQ(state_of(3), "refused");
  EXPECT_FALSE(probes[2].answered_200);
  EXPECT_EQ(state_of(4), "unreachable");
  EXPECT_EQ(error_of(4), "HTTP 301 Moved Permanently");
  EXPECT_EQ(error_of(5), "Invalid team identity in the response.");
  EXPECT_EQ(error_of(6), "Invalid team identity in the response.");
  EXPECT_EQ(state_of(7), "accepted");
  EXPECT_EQ(error_of(8), "The team identity response exceeds 65536 bytes.");
  EXPECT_TRUE(probes[8].answered_200);
  EXPECT_EQ(error_of(9), "HTTP 599 <unknown status code>");
  EXPECT_EQ(state_of(10), "unreachable");
  EXPECT_NE(error_of(10).find("clear text"), std::string::npos);
  // Every request carried the team key as a bearer token; the redirect was not followed.
  std::size_t ok_calls = 0;
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.header("Authorization"), "Bearer wnk_team_key_0123456789");
    if (request.path == "/ok/v1/me") ++ok_calls;
  }
  EXPECT_EQ(ok_calls, 1u);
  EXPECT_EQ(team_probes_json(probes)[0], json::parse(R"({"answered_200":true,"host":"127.0.0.1","name":"ok"})"));
}

// An address that is no usable team address fails the whole check when its
// turn comes: the entry before it was probed, and its result is dropped. A
// user name or password is refused by the support file, reported on its own
// row by the setup page's check, left out by the diagnostics command, and
// never sent.
TEST(TeamProbes, AnUnusableAddressFailsTheWholeCheck) {
  testing::HttpFake server;
  server.server().Get("/v1/me", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(me_body("team"), "application/json");
  });
  server.start();
  const std::string base = server.url();
  auto with = [&](const std::string& user_info) { return std::string(base).insert(7, user_info); };
  struct Case {
    std::string url;
    std::string error;  // the whole text, or its start when it ends in ": "
  };
  const std::vector<Case> cases = {
      {with("alice@"), "Invalid team URL username: the url of team `bad` holds a user name: take it out"},
      {with("alice:secret@"), "Invalid team URL username: the url of team `bad` holds a user name: take it out"},
      {with(":secret@"), "Invalid team URL password: the url of team `bad` holds a password: take it out"},
      {"localhost:7870", "Team URL has no host"},
      {"http://[::1", "Invalid team URL: its host in square brackets is not a whole IPv6 address such as [::1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::size_t before = server.requests().size();
    auto probes = probe_team_addresses({team("first", base), team("bad", c.url), team("after", base)},
                                       TeamUserInfo::refuse);
    ASSERT_FALSE(probes);
    const std::string text = probes.error().to_string();
    if (c.error.ends_with(": ")) EXPECT_EQ(text.rfind(c.error, 0), 0u) << text;
    else EXPECT_EQ(text, c.error);
    EXPECT_EQ(server.requests().size() - before, 1u);
  }

  auto left_out = probe_team_addresses({team("user", with("alice:secret@")), team("empty", with(":@"))},
                                       TeamUserInfo::leave_out);
  ASSERT_TRUE(left_out) << left_out.error().to_string();
  ASSERT_EQ(left_out->size(), 2u);
  for (const auto& probe : *left_out) {
    EXPECT_TRUE(std::holds_alternative<TeamProbe::Ok>(probe.outcome)) << probe.name;
    EXPECT_EQ(probe.host, "127.0.0.1");
  }
  EXPECT_TRUE(probe_team_addresses({team("empty", with(":@"))}, TeamUserInfo::refuse));
  for (const auto& request : server.requests())
    EXPECT_EQ(request.header("Authorization"), "Bearer wnk_team_key_0123456789");
  auto none = probe_team_addresses({}, TeamUserInfo::refuse);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(TeamProbes, AServerThatStallsCostsTheLimit) {
  testing::HttpFake server;
  server.server().Get("/v1/me", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(6500));
    res.set_content(me_body("team"), "application/json");
  });
  server.start();
  auto started = std::chrono::steady_clock::now();
  auto probes = probe_team_addresses({team("slow", server.url())}, TeamUserInfo::refuse);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::milliseconds(6400));
  ASSERT_TRUE(probes);
  EXPECT_FALSE((*probes)[0].answered_200);
  EXPECT_TRUE(std::holds_alternative<TeamProbe::Problem>((*probes)[0].outcome));
}

}  // namespace
}  // namespace wendro::ui
