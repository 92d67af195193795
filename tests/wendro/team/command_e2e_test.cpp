// `wendro team` as a user runs it: against a scripted loopback server, and
// once against a real `wendro instance`.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/children.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/team_fake.hpp"
#include "tests/support/ui_run.hpp"

namespace wendro::testing {
namespace command_cases {

using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kNotice =
    "This key is shown only now: the server keeps only its hash, so it cannot show it again.\n";

// A sandbox with its configuration written and the given `[[teams]]` entries.
struct Person {
  Sandbox box;
  std::map<std::string, std::string> env;
  explicit Person(const std::vector<std::pair<std::string, std::string>>& teams, const std::string& key = "wnk_person") {
    box.run({"config"});
    const fs::path config = box.data() / "config" / "config.toml";
    std::string text = read_text(config);
    for (const auto& [name, url] : teams)
      text += "\n[[teams]]\nname = \"" + name + "\"\nurl = \"" + url + "\"\nkey = \"" + key +
              "\"\nremotes = [\"git@git.example:x/y.git\"]\n";
    write_text(config, text);
  }
  RunResult team(const std::vector<std::string>& args) const {
    RunOptions o = box.options();
    for (const auto& [k, v] : env) o.env[k] = v;
    std::vector<std::string> all{"team"};
    all.insert(all.end(), args.begin(), args.end());
    return run_wendro(all, o);
  }
};

TEST(TeamCommandE2e, TargetAndKeyRefusalsSendNothing) {
  TeamFake fake;
  Person two({{"alpha", fake.url()}, {"beta", fake.url()}});
  auto several = two.team({"lessons"});
  EXPECT_NE(several.status, 0);
  EXPECT_EQ(several.err, "wendro: several teams are listed (`alpha`, `beta`): choose one with --team\n");
  EXPECT_EQ(several.out, "");

  Person one({{"alpha", fake.url()}});
  for (const std::string& value : {std::string(), std::string("  \n")}) {
    if (!value.empty()) one.env["WENDRO_ADMIN_KEY"] = value;
    auto admin = one.team({"people"});
    EXPECT_NE(admin.status, 0);
    EXPECT_EQ(admin.err, "wendro: this command needs the admin key: set WENDRO_ADMIN_KEY\n");
  }
  EXPECT_EQ(fake.count(), 0u);
}

TEST(TeamCommandE2e, AdminCallsPrintKeysAndConfirmations) {
  TeamFake fake;
  Person one({{"alpha", fake.url()}});
  one.env["WENDRO_ADMIN_KEY"] = "wna_admin\n";
  fake.answer("POST", "/v1/people",
              {201, R"({"person":{"id":"p1","name":"Ann"},"key_id":"k1","key":"wnk_new","extra":[1]})"});
  auto added = one.team({"add", "Ann"});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "Added Ann (person p1, key k1).\nKey: wnk_new\n" + kNotice);
  ASSERT_EQ(fake.count(), 1u);
  EXPECT_EQ(fake.requests()[0].body, R"({"name":"Ann"})");
  EXPECT_EQ(fake.requests()[0].header("Authorization"), "Bearer wna_admin");
  EXPECT_EQ(fake.requests()[0].header("Content-Type"), "application/json");

  fake.answer("DELETE", "/v1/keys/k%2F1", {204, ""});
  auto revoked = one.team({"--json", "revoke", "k/1"});
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "{\"ok\":true}\n");

  // `remove` by name: the people list first, then the person's id.
  fake.answer("GET", "/v1/people",
              {200, R"({"people":[{"id":"Bo","name":"Ann","created":"t","keys":[]},)"
                    R"({"id":"p2","name":"Bo","created":"t","keys":[]}]})"});
  fake.answer("DELETE", "/v1/people/p2", {204, ""});
  fake.answer("DELETE", "/v1/people/Bo", {204, ""});
  // "Bo" is one person's id and another's name: the id wins.
  auto removed = one.team({"remove", "Bo"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "Removed Ann and revoked their keys.\n");
  EXPECT_EQ(fake.requests().back().path, "/v1/people/Bo");
}

TEST(TeamCommandE2e, ServerFailuresAreOneLine) {
  TeamFake fake;
  Person one({{"alpha", fake.url()}});
  fake.answer("GET", "/v1/lessons", TeamAnswer{502, "<html>bad gateway</html>", "text/html"});
  auto html = one.team({"lessons"});
  EXPECT_NE(html.status, 0);
  EXPECT_EQ(html.err, "wendro: The team server answered 502 Bad Gateway.\n");
  EXPECT_EQ(html.out, "");

  fake.answer("GET", "/v1/lessons", TeamAnswer{200, ""});
  auto empty = one.team({"--json", "lessons"});
  EXPECT_EQ(empty.err,
            "wendro: The team server's answer cannot be read: invalid type: null, expected struct LessonList at line "
            "1 column 4\n");
  EXPECT_EQ(empty.out, "");

  fake.answer("POST", "/v1/lessons/l1/flag", TeamAnswer{403, R"({"error":"Only the admin key can do this."})"});
  auto refused = one.team({"flag", "l1"});
  EXPECT_EQ(refused.err, "wendro: Only the admin key can do this.\n");
  ASSERT_EQ(fake.count(), 3u);
  EXPECT_EQ(fake.requests().back().header("Authorization"), "Bearer wnk_person");

  auto bad_project = one.team({"lessons", "--project", "not a remote"});
  EXPECT_EQ(bad_project.err.rfind("wendro: `not a remote` is not a Git remote, such as ", 0), 0u) << bad_project.err;
  fake.answer("GET", "/v1/lessons", TeamAnswer{200, R"({"lessons":[]})"});
  auto filtered = one.team({"lessons", "--project", "git@git.example:Acme/API.git"});
  EXPECT_EQ(filtered.out, "No lessons.\n");
  ASSERT_EQ(fake.count(), 4u);
  EXPECT_EQ(fake.requests().back().query, "project=git.example%2Facme%2Fapi");
}

// ---- against the real team server ----

class Instance {
 public:
  Instance() {
    box_.run({"config"});
    replace_in_config(box_, "listen = \"127.0.0.1:7870\"", "listen = \"127.0.0.1:" + std::to_string(port_) + "\"");
    std::vector<std::string> env{"PATH=" + std::string(std::getenv("PATH"))};
    for (const auto& [k, v] : box_.options().env) env.push_back(k + "=" + v);
    out_ = box_.root / "instance.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_ = spawn_child({wendro_binary().string(), "instance"}, env, &actions);
    posix_spawn_file_actions_destroy(&actions);
    const auto deadline = std::chrono::steady_clock::now() + scaled(20s);
    while (std::chrono::steady_clock::now() < deadline) {
      int fd = connect_to(port_);
      if (fd >= 0) {
        ::close(fd);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  ~Instance() {
    if (pid_ > 0) stop_child(pid_, SIGINT);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string admin_key() const {
    const std::string text = read_text(out_);
    const auto at = text.find("wna_");
    return at == std::string::npos ? "" : text.substr(at, 47);
  }
  UiReply post(const std::string& target, const std::string& key, const std::string& body) const {
    int fd = connect_to(port_);
    send_text(fd, "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Bearer " +
                      key + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body);
    std::string buffer;
    auto reply = read_reply(fd, buffer, 20s);
    ::close(fd);
    return reply.value_or(UiReply{});
  }

 private:
  Sandbox box_;
  std::uint16_t port_ = free_port();
  pid_t pid_ = -1;
  fs::path out_;
};

TEST(TeamCommandE2e, DrivesARealTeamServer) {
  Instance server;
  const std::string admin = server.admin_key();
  ASSERT_FALSE(admin.empty());
  Person ann({{"t", server.url()}}, "PERSON_KEY");
  ann.env["WENDRO_ADMIN_KEY"] = admin;

  auto added = ann.team({"add", "  Ann "});
  ASSERT_EQ(added.status, 0) << added.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(added.out, m,
                                std::regex(R"(^Added Ann \(person ([0-9a-f]{12}), key ([0-9a-f]{12})\)\.\nKey: )"
                                           R"((wnk_[A-Za-z0-9_-]{43})\n)")))
      << added.out;
  const std::string person = m[1], key_id = m[2], key = m[3];
  EXPECT_TRUE(added.out.ends_with(kNotice));
  replace_in_config(ann.box, "PERSON_KEY", key);

  const json lesson{{"project", "git.example/a/b"},
                    {"scope", "team_project"},
                    {"lesson",
                     {{"content", "Build with make build"},
                      {"title", "Build"},
                      {"memory_type", "orientation"},
                      {"role", "developer"}}}};
  ASSERT_EQ(server.post("/v1/lessons", key, lesson.dump()).status, 201);
  auto lessons = ann.team({"lessons", "--project", "https://git.example/a/b.git"});
  ASSERT_EQ(lessons.status, 0) << lessons.err;
  EXPECT_TRUE(std::regex_search(lessons.out, std::regex(R"(\n[0-9a-f]{16}  team_project  \S+ +Build  )"
                                                        R"(git.example/a/b  Ann     0     0\n$)")))
      << lessons.out;
  auto as_json = ann.team({"--json", "lessons"});
  ASSERT_EQ(as_json.status, 0) << as_json.err;
  EXPECT_EQ(json::parse(as_json.out)["lessons"][0]["author"]["name"], "Ann");

  auto people = ann.team({"people"});
  ASSERT_EQ(people.status, 0) << people.err;
  EXPECT_NE(people.out.find("\n" + person + "  Ann   1            "), std::string::npos) << people.out;
  EXPECT_NE(people.out.find("\n" + key_id + "  Ann     "), std::string::npos) << people.out;

  auto revoked = ann.team({"--json", "revoke", key_id});
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "{\"ok\":true}\n");
  auto after = ann.team({"lessons"});
  EXPECT_EQ(after.err, "wendro: The key is not valid, or it was revoked.\n");
  auto again = ann.team({"revoke", key_id});
  EXPECT_EQ(again.err, "wendro: There is no such key, or it was revoked already.\n");

  auto issued = ann.team({"key", "Ann"});
  ASSERT_EQ(issued.status, 0) << issued.err;
  EXPECT_EQ(issued.out.rfind("Issued a new key for Ann (person " + person + ", key ", 0), 0u) << issued.out;
  auto removed = ann.team({"remove", person});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "Removed Ann and revoked their keys.\n");
  EXPECT_EQ(ann.team({"people"}).out, "Nobody is added yet.\n\nKeys\nNo keys.\n");
}

}  // namespace command_cases
}  // namespace wendro::testing
