// The real binary: `wendro diagnostics`, and the setup and configuration
// routes of a running `wendro ui`, with team servers as loopback fakes and a
// second `wendro ui` as the local server that is not a team server.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "tests/support/harness.hpp"
#include "tests/support/ui_run.hpp"
#include "tests/support/http_fake.hpp"
#include "wendro/core/sha256.hpp"

namespace wendro::ui {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_text;
using testing::write_text;

std::string sha_prefix(const std::string& text) { return sha256::hex_digest(text).substr(0, 16); }

std::string me_body(const std::string& mode) {
  return R"({"mode":")" + mode + R"(","version":"0.11.0","admin":false,"person":null,"people":null})";
}

bool keys_sorted_everywhere(const nlohmann::ordered_json& value) {
  if (value.is_object()) {
    std::string previous;
    bool first = true;
    for (auto& [key, member] : value.items()) {
      if (!first && !(previous < key)) return false;
      previous = key;
      first = false;
      if (!keys_sorted_everywhere(member)) return false;
    }
  } else if (value.is_array()) {
    for (const auto& element : value)
      if (!keys_sorted_everywhere(element)) return false;
  }
  return true;
}

// A running `wendro ui --no-open --port 0` over one data folder.
class UiProcess {
 public:
  UiProcess(const fs::path& data, const fs::path& home)
      : run_({"--no-open"}, {"PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
                             "HOME=" + home.string(), "WENDRO_DATA_DIR=" + data.string()}) {
    client_ = std::make_unique<httplib::Client>("127.0.0.1", run_.port());
    client_->set_read_timeout(30);
  }
  std::string url() const { return run_.url(); }
  const std::string& key() const { return run_.key(); }
  httplib::Result call(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Headers headers{{"Authorization", "Bearer " + run_.key()}, {"Host", run_.host()}};
    if (method == "GET") return client_->Get(path, headers);
    if (method == "PUT") return client_->Put(path, headers, body, "application/json");
    return client_->Post(path, headers, body, "application/json");
  }

 private:
  testing::UiRun run_;
  std::unique_ptr<httplib::Client> client_;
};

class SetupE2e : public ::testing::Test {
 protected:
  testing::Sandbox sandbox;
  fs::path config_file() const { return sandbox.data() / "config" / "config.toml"; }
  void first_run() { ASSERT_EQ(sandbox.run({"config"}).status, 0); }
  void add_team(const std::string& name, const std::string& url, const std::string& key,
                const std::string& remote = "git@git.example.com:acme/app.git") {
    std::string text = read_text(config_file());
    text += "\n[[teams]]\nname = \"" + name + "\"\nurl = \"" + url + "\"\nkey = \"" + key + "\"\nremotes = [\"" +
            remote + "\"]\nfolders = []\n";
    write_text(config_file(), text);
  }
};

TEST_F(SetupE2e, DiagnosticsWritesOneRedactedSortedDocument) {
  testing::HttpFake team;
  team.server().Get("/v1/me", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(me_body("team"), "application/json");
  });
  team.start();
  first_run();
  // The command asks /v1/me on the team's host, whatever path its address has.
  std::string url = team.url() + "/base/?token=1";
  url.insert(7, "alice:pw@");
  add_team("acme", url, "wnk_0123456789abcdefXYZ", "https://u:p@Host.X:22/r?q#f");
  add_team("down", "http://127.0.0.1:9/", "wnk_down_team_key_0123");

  auto options = sandbox.options();
  options.cwd = sandbox.root / "work";
  fs::create_directories(*options.cwd);
  auto run = testing::run_wendro({"diagnostics", "--output", "out.json"}, options);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Wrote out.json. Read it before you send it.\n");
  const std::string text = read_text(*options.cwd / "out.json");
  auto ordered = nlohmann::ordered_json::parse(text);
  EXPECT_TRUE(keys_sorted_everywhere(ordered));
  EXPECT_EQ(text, ordered.dump(2) + "\n");
  auto doc = json::parse(text);
  EXPECT_EQ(doc["os"], "linux");
  EXPECT_EQ(doc["version"], "0.11.0");
  const auto& teams = doc["config"]["teams"];
  EXPECT_EQ(teams[0]["key"], "set");
  EXPECT_EQ(teams[1]["key"], "set");
  EXPECT_EQ(teams[0]["remotes"], json({"https://host.x/r"}));
  EXPECT_EQ(teams[0]["url"], team.url() + "/base/");
  EXPECT_EQ(text.find("wnk_0123456789abcdefXYZ"), std::string::npos);
  EXPECT_EQ(text.find("alice"), std::string::npos);
  EXPECT_EQ(doc["teams"], json::parse(R"([{"answered_200":true,"host":"127.0.0.1","name":"acme"},
                                          {"answered_200":false,"host":"127.0.0.1","name":"down"}])"));
  ASSERT_EQ(team.requests().size(), 1u);
  EXPECT_EQ(team.requests()[0].path, "/v1/me");
  EXPECT_EQ(team.requests()[0].header("Authorization"), "Bearer wnk_0123456789abcdefXYZ");
  EXPECT_TRUE(doc["activity"].is_null());
  EXPECT_EQ(doc["recent_errors"], json::array());

  // Without --output: the dated name in the current folder.
  auto dated = testing::run_wendro({"diagnostics"}, options);
  ASSERT_EQ(dated.status, 0) << dated.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(dated.out, m,
                               std::regex(R"(Wrote (wendro-diagnostics-\d{8}-\d{6}\.json)\. Read it before you send it\.\n)")))
      << dated.out;
  EXPECT_TRUE(fs::exists(*options.cwd / m[1].str()));

  auto nowhere = testing::run_wendro({"diagnostics", "--output", "missing/dir/x.json"}, options);
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_NE(nowhere.err.find("Unable to write missing/dir/x.json"), std::string::npos) << nowhere.err;
}

TEST_F(SetupE2e, SetupRoutesOfTheRunningServer) {
  first_run();
  UiProcess local(sandbox.data() / "local", sandbox.home());
  testing::HttpFake fake;
  auto& s = fake.server();
  s.Get("/team/v1/me", [](const httplib::Request&, httplib::Response& res) { res.set_content(me_body("team"), "application/json"); });
  s.Get("/refused/v1/me", [](const httplib::Request&, httplib::Response& res) { res.status = 401; });
  s.Get("/moved/v1/me", [](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    res.set_header("Location", "/team/v1/me");
  });
  s.Get("/big/v1/me", [](const httplib::Request&, httplib::Response& res) {
    std::string body = me_body("team");
    body.resize(65537, ' ');
    res.set_content(body, "application/json");
  });
  fake.start();
  add_team("team", fake.url() + "/team", "wnk_a_key_of_the_team");
  add_team("refused", fake.url() + "/refused", "k2");
  add_team("moved", fake.url() + "/moved", "k3");
  add_team("big", fake.url() + "/big", "k4");
  // wendro's own `ui`, asked with its own key, says it is not a team server.
  add_team("local", local.url(), local.key());
  write_text(sandbox.data() / "update-check.json", "[]");

  UiProcess ui(sandbox.data(), sandbox.home());
  auto status = ui.call("GET", "/v1/setup");
  ASSERT_TRUE(status);
  ASSERT_EQ(status->status, 200) << status->body;
  auto ordered = nlohmann::ordered_json::parse(status->body);
  std::vector<std::string> keys;
  for (auto& [key, value] : ordered.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"clients", "config", "development_build", "hook_log", "installed_version",
                                            "platform", "release_date", "server", "teams", "update", "version"}));
  EXPECT_EQ(ordered["installed_version"], "0.11.0");
  EXPECT_TRUE(ordered["update"]["installed_notice"].is_null());
  EXPECT_EQ(ordered["update"]["error"], "update-check.json has the wrong shape");

  for (std::string path : {"/v1/setup/restart", "/v1/setup/clients/pi/mcp-install"}) {
    auto refused = ui.call("POST", path);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->body, R"({"error":"This build does not install Wendro into agents or restart itself."})");
  }

  auto check = ui.call("POST", "/v1/setup/teams/check");
  ASSERT_TRUE(check);
  ASSERT_EQ(check->status, 200) << check->body;
  auto teams = json::parse(check->body)["teams"];
  ASSERT_EQ(teams.size(), 5u);
  EXPECT_EQ(teams[0]["state"], "accepted");
  EXPECT_EQ(teams[1]["state"], "refused");
  EXPECT_EQ(teams[2], json::parse(R"({"error":"HTTP 301 Moved Permanently","host":"127.0.0.1","name":"moved","state":"unreachable"})"));
  EXPECT_EQ(teams[3]["error"], "The team identity response exceeds 65536 bytes.");
  EXPECT_EQ(teams[4]["error"], "The address is not a team server.");

  auto download = ui.call("GET", "/v1/setup/diagnostics");
  ASSERT_TRUE(download);
  ASSERT_EQ(download->status, 200) << download->body;
  EXPECT_TRUE(std::regex_match(download->get_header_value("Content-Disposition"),
                               std::regex(R"(attachment; filename="wendro-diagnostics-\d{8}-\d{6}\.json")")));
  EXPECT_EQ(download->body.find("wnk_a_key_of_the_team"), std::string::npos);

  auto update = ui.call("POST", "/v1/setup/update");
  ASSERT_TRUE(update);
  EXPECT_EQ(update->status, 202);
  const std::string id = json::parse(update->body)["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")));
  json polled;
  for (int i = 0; i < 100; ++i) {
    polled = json::parse(ui.call("GET", "/v1/setup/operations/urn:uuid:" + id)->body);
    if (polled["state"] != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(polled["state"], "done");
  EXPECT_EQ(polled["message"], "This is a development build; it does not update itself.");
  auto unknown = ui.call("GET", "/v1/setup/operations/00000000000040008000000000000000");
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, R"({"error":"No such setup operation."})");
}

// A team address with a user name: the setup status shows its host, the
// team check and the support file download refuse it naming the team, and
// it is never sent.
TEST_F(SetupE2e, TheSetupPageRefusesATeamAddressWithAUserName) {
  first_run();
  testing::HttpFake fake;
  fake.server().Get("/v1/me", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(me_body("team"), "application/json");
  });
  fake.start();
  add_team("fine", fake.url(), "wnk_first_team_key_0123");
  add_team("named", std::string(fake.url()).insert(7, "alice@"), "wnk_second_team_key_0123");
  add_team("after", fake.url(), "wnk_third_team_key_01234");

  UiProcess ui(sandbox.data(), sandbox.home());
  auto status = ui.call("GET", "/v1/setup");
  ASSERT_TRUE(status);
  ASSERT_EQ(status->status, 200) << status->body;
  EXPECT_EQ(json::parse(status->body)["teams"][1], json::parse(R"({"host":"127.0.0.1","name":"named"})"));
  auto check = ui.call("POST", "/v1/setup/teams/check");
  ASSERT_TRUE(check);
  const std::string refusal =
      R"({"error":"Invalid team URL username: the url of team `named` holds a user name: take it out"})";
  EXPECT_EQ(check->status, 500);
  EXPECT_EQ(check->body, refusal);
  auto refused = ui.call("GET", "/v1/setup/diagnostics");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 500);
  EXPECT_EQ(refused->body, refusal);
  ASSERT_FALSE(fake.requests().empty());
  for (const auto& request : fake.requests()) EXPECT_NE(request.header("Authorization"), "Bearer wnk_second_team_key_0123");
}

TEST_F(SetupE2e, ConfigurationPageEditsKeepTheLayout) {
  first_run();
  std::string text = read_text(config_file());
  text.replace(text.find("max_files = 200"), 15, "max_files = 8");
  write_text(config_file(), text);
  UiProcess ui(sandbox.data(), sandbox.home());

  auto page = json::parse(ui.call("GET", "/v1/config")->body);
  const std::string revision = page["revision"];
  EXPECT_EQ(revision, sha_prefix(text));
  json draft = {{"mode", "form"},
                {"revision", revision},
                {"edits", {{{"kind", "value"}, {"path", "inject.max_files"}, {"value", 12}}}}};
  auto saved = ui.call("PUT", "/v1/config", draft.dump());
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 200) << saved->body;
  std::string expected = text;
  expected.replace(expected.find("max_files = 8"), 13, "max_files = 12");
  EXPECT_EQ(read_text(config_file()), expected);
  EXPECT_EQ(json::parse(saved->body)["application"],
            json::parse(R"({"state":"next_start","message":"Saved. A server that runs now keeps its settings until it starts again."})"));

  auto stale = ui.call("PUT", "/v1/config", draft.dump());
  EXPECT_EQ(stale->status, 409);
  EXPECT_EQ(stale->body, R"({"error":"The file changed on disk since it was read. Your edits are kept."})");
  EXPECT_EQ(read_text(config_file()), expected);

  std::string bumped = expected;
  bumped.replace(bumped.find("version = 6"), 11, "version = 7");
  auto raw = ui.call("POST", "/v1/config/validate",
                     json{{"mode", "raw"}, {"revision", sha_prefix(expected)}, {"raw", bumped}}.dump());
  EXPECT_EQ(raw->status, 422);

  auto models = ui.call("GET", "/v1/config/models?kind=Main");
  EXPECT_EQ(models->status, 400);
  EXPECT_EQ(models->body, R"({"error":"The call names no kind of model: `main` or `decision`."})");
}

}  // namespace
}  // namespace wendro::ui
