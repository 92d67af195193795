// The team server run as a user runs it: `wendro instance` on loopback in a
// sandbox data folder, spoken to over plain sockets and over TLS.
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/children.hpp"
#include "tests/support/decisions_fake.hpp"
#include "tests/support/evolution_record.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/http_edges.hpp"
#include "tests/support/lower_case_search.hpp"
#include "tests/support/trickle.hpp"
#include "tests/support/ui_run.hpp"
#include "wendro/supervisor/learning/evolution/record.hpp"

namespace wendro::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A sandbox with its configuration written and the team server's listen
// address set to a free loopback port.
struct Team {
  Sandbox box;
  std::uint16_t port = free_port();
  std::map<std::string, std::string> extra_env;
  Team() {
    box.run({"config"});
    replace_in_config(box, "listen = \"127.0.0.1:7870\"", "listen = \"127.0.0.1:" + std::to_string(port) + "\"");
  }
  void set(const std::string& from, const std::string& to) { replace_in_config(box, from, to); }
  RunResult run(const std::vector<std::string>& args) const {
    RunOptions o = box.options();
    for (auto& [k, v] : extra_env) o.env[k] = v;
    return run_wendro(args, o);
  }
};

// A running `wendro instance`; stopped with SIGINT.
class Server {
 public:
  explicit Server(const Team& team) : team_(team) {
    RunOptions o = team.box.options();
    for (auto& [k, v] : team.extra_env) o.env[k] = v;
    std::vector<std::string> env{"PATH=" + std::string(std::getenv("PATH"))};
    for (auto& [k, v] : o.env) env.push_back(k + "=" + v);
    out_ = team.box.root / "instance.out";
    err_ = team.box.root / "instance.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_ = spawn_child({wendro_binary().string(), "instance"}, env, &actions);
    posix_spawn_file_actions_destroy(&actions);
    auto deadline = std::chrono::steady_clock::now() + scaled(20s);
    while (std::chrono::steady_clock::now() < deadline) {
      int fd = connect_to(team.port);
      if (fd >= 0) {
        ::close(fd);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  ~Server() { stop(); }
  int stop() {
    if (pid_ <= 0) return status_;
    status_ = stop_child(pid_, SIGINT);
    pid_ = -1;
    return status_;
  }
  pid_t pid() const { return pid_; }
  std::string out() const { return file_bytes(out_); }
  std::string err() const { return file_bytes(err_); }
  // The key of a person the admin adds.
  std::string add_person(const std::string& admin, const std::string& name) const {
    return json::parse(call("POST", "/v1/people", admin, json{{"name", name}}.dump()).body)["key"].get<std::string>();
  }
  // The admin key the first start printed.
  std::string admin_key() const {
    std::string text = out();
    auto at = text.find("wna_");
    return at == std::string::npos ? "" : text.substr(at, 47);
  }

  UiReply call(const std::string& method, const std::string& target, const std::string& key,
               const std::string& body = "", const std::string& auth_line = "") const {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!auth_line.empty())
      request += auth_line + "\r\n";
    else if (!key.empty())
      request += "Authorization: Bearer " + key + "\r\n";
    if (!body.empty() || method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    int fd = connect_to(team_.port);
    EXPECT_GE(fd, 0);
    send_text(fd, request);
    std::string buffer;
    auto reply = read_reply(fd, buffer, scaled(20s));
    ::close(fd);
    EXPECT_TRUE(reply.has_value()) << method << " " << target;
    return reply.value_or(UiReply{});
  }

 private:
  const Team& team_;
  pid_t pid_ = -1;
  int status_ = -1;
  fs::path out_, err_;
};

std::string error_of(const UiReply& reply) {
  auto j = json::parse(reply.body, nullptr, false);
  return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "(no error body: " + reply.body + ")";
}

std::int64_t user_version(const fs::path& db) {
  sqlite3* conn = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(conn, "PRAGMA user_version", -1, &stmt, nullptr);
  std::int64_t v = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
  return v;
}

std::string lesson_body(const std::string& scope, const std::string& project, const json& lesson);

const std::string kAdminNotice =
    "Admin key, shown only now. Keep it: the server holds only its hash. `wendro instance admin-key` replaces it.\n";

TEST(InstanceStartTest, FirstStartShowsTheAdminKeyOnceAndStoresOnlyHashes) {
  Team team;
  std::string admin, person;
  {
    Server server(team);
    const std::string out = server.out();
    ASSERT_EQ(out.rfind(kAdminNotice, 0), 0u) << out;
    admin = server.admin_key();
    EXPECT_TRUE(std::regex_match(admin, std::regex("^wna_[A-Za-z0-9_-]{43}$"))) << admin;
    EXPECT_EQ(out, kAdminNotice + admin + "\n");
    auto added = server.call("POST", "/v1/people", admin, R"({"name":"Ann"})");
    ASSERT_EQ(added.status, 201) << added.body;
    person = json::parse(added.body)["key"];
    EXPECT_EQ(server.call("GET", "/v1/me", person).status, 200);
    EXPECT_EQ(server.stop() & 0xff, 0);
  }
  const fs::path db = team.box.data() / "instance.sqlite";
  EXPECT_EQ(user_version(db), 1);
  for (const auto& entry : fs::directory_iterator(team.box.data())) {
    if (entry.path().filename().string().rfind("instance.sqlite", 0) != 0) continue;
    const std::string bytes = file_bytes(entry.path());
    EXPECT_EQ(bytes.find(admin), std::string::npos) << entry.path();
    EXPECT_EQ(bytes.find(person), std::string::npos) << entry.path();
    EXPECT_EQ(bytes.find(admin.substr(4)), std::string::npos) << entry.path();
  }

  Server again(team);
  EXPECT_EQ(again.call("GET", "/v1/me", admin).status, 200);
  EXPECT_EQ(again.out(), "");
  // A new admin key from a second process: the running server refuses the
  // old one at its next call.
  auto replaced = team.run({"instance", "admin-key"});
  ASSERT_EQ(replaced.status, 0) << replaced.err;
  const std::string head = "New admin key, shown only now. The old one no longer works:\n";
  ASSERT_EQ(replaced.out.rfind(head, 0), 0u) << replaced.out;
  const std::string fresh = replaced.out.substr(head.size(), 47);
  EXPECT_TRUE(std::regex_match(fresh, std::regex("^wna_[A-Za-z0-9_-]{43}$")));
  auto old = again.call("GET", "/v1/me", admin);
  EXPECT_EQ(old.status, 401);
  EXPECT_EQ(error_of(old), "The key is not valid, or it was revoked.");
  auto me = again.call("GET", "/v1/me", fresh);
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.body, R"({"mode":"team","person":null,"admin":true,"people":1,"version":"0.11.0"})");

  // A person's hook server refuses the team server's folder.
  auto serve = team.run({"serve", "--stdio"});
  EXPECT_NE(serve.status, 0);
  EXPECT_NE(serve.err.find(" is a team server's data directory, so a person's sessions cannot use it."),
            std::string::npos)
      << serve.err;
}

TEST(InstanceStartTest, RefusesBeforeAnythingListens) {
  struct Case {
    std::string name;
    std::function<void(Team&)> prepare;
    std::string message;
  };
  const std::vector<Case> cases{
      {"person's folder", [](Team& t) { write_text(t.box.data() / "sessions" / "x.json", "{}"); },
       " holds a person's sessions or lessons. A team server keeps its own store: run it with a data directory of "
       "its own, for example `WENDRO_DATA_DIR=/var/lib/wendro-team wendro instance`\n"},
      {"plain text beyond loopback",
       [](Team& t) { t.set("listen = \"127.0.0.1:" + std::to_string(t.port) + "\"", "listen = \"0.0.0.0:7870\""); },
       "wendro: 0.0.0.0:7870 is not a loopback address, so the server would send keys and lessons in plain text. "
       "Set `tls_cert` and `tls_key` in the `[instance]` section, or listen on 127.0.0.1 behind a proxy that serves "
       "HTTPS.\n"},
      {"host name",
       [](Team& t) { t.set("listen = \"127.0.0.1:" + std::to_string(t.port) + "\"", "listen = \"localhost:7870\""); },
       "wendro: `listen` in the `[instance]` section is not an address and port: localhost:7870: "},
      {"one TLS file", [](Team& t) { t.set("tls_cert = \"\"", "tls_cert = \"/nowhere/cert.pem\""); },
       "wendro: Set both `tls_cert` and `tls_key` in the `[instance]` section, or neither.\n"},
      // Refused at once rather than waited on for a writer.
      {"a named pipe as the certificate",
       [](Team& t) {
         ASSERT_EQ(::mkfifo((t.box.root / "cert.pem").c_str(), 0600), 0);
         t.set("tls_cert = \"\"", "tls_cert = \"" + (t.box.root / "cert.pem").string() + "\"");
         t.set("tls_key = \"\"", "tls_key = \"" + (t.box.root / "key.pem").string() + "\"");
       },
       "/cert.pem: not a regular file\n"},
      {"a named pipe as the database",
       [](Team& t) { ASSERT_EQ(::mkfifo((t.box.data() / "instance.sqlite").c_str(), 0600), 0); },
       "/instance.sqlite: not a regular file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Team team;
    c.prepare(team);
    auto r = team.run({"instance"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    if (c.name == "person's folder") {
      EXPECT_FALSE(fs::exists(team.box.data() / "instance.sqlite"));
    }
  }

  // A database of a later schema is left byte for byte as it was.
  Team team;
  const fs::path db = team.box.data() / "instance.sqlite";
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
  sqlite3_exec(conn, "CREATE TABLE t (x); PRAGMA user_version = 2;", nullptr, nullptr, nullptr);
  sqlite3_close(conn);
  const std::string before = file_bytes(db);
  auto r = team.run({"instance"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find(db.string() + " has schema version 2, but this release reads version 1. Update Wendro."),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(file_bytes(db) == before);
}

TEST(InstanceGateTest, KeysRoutesHeadersAndBodyLimit) {
  Team team;
  Server server(team);
  const std::string admin = server.admin_key();
  const std::string send_key = "Send your key as `Authorization: Bearer <key>`.";
  for (const std::string& auth : std::vector<std::string>{"", "Authorization: bearer " + admin, "Authorization: Basic abc"}) {
    auto r = server.call("GET", "/v1/me", "", "", auth.empty() ? "X-None: 1" : auth);
    EXPECT_EQ(r.status, 401) << auth;
    EXPECT_EQ(error_of(r), send_key);
  }
  auto unknown = server.call("GET", "/v1/me", "wnk_" + std::string(43, 'A'));
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(error_of(unknown), "The key is not valid, or it was revoked.");
  EXPECT_EQ(server.call("GET", "/v1/me", "", "", "Authorization: Bearer    " + admin + "  ").status, 200);

  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"PUT", "/v1/lessons"}, {"GET", "/v1/verdicts"}, {"OPTIONS", "/v1/lessons"}, {"GET", "/v1/config"},
           {"GET", "/v1"}}) {
    auto r = server.call(method, target, admin);
    EXPECT_EQ(r.status, 404) << method << " " << target;
    EXPECT_EQ(error_of(r), "There is no such call.");
  }
  EXPECT_EQ(server.call("GET", "/v1//me/", admin).status, 200);

  // Security headers on every answer; no-store on the API and the entry page.
  for (const std::string& target : std::vector<std::string>{"/v1/me", "/", "/settings", "/v1x"}) {
    auto r = server.call("GET", target, admin);
    EXPECT_EQ(r.header("content-security-policy"), "default-src 'self'; frame-ancestors 'none'") << target;
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << target;
    EXPECT_EQ(r.header("referrer-policy"), "no-referrer") << target;
  }
  EXPECT_EQ(server.call("GET", "/v1/me", admin).header("cache-control"), "no-store");
  EXPECT_EQ(server.call("GET", "/v1/nothing", admin).header("cache-control"), "no-store");
  EXPECT_EQ(server.call("GET", "/", admin).header("cache-control"), "no-store");
  EXPECT_EQ(server.call("GET", "/settings", admin).status, 404);
  EXPECT_EQ(server.call("POST", "/", admin).status, 404);
  EXPECT_EQ(server.call("GET", "/v1x", admin).header("cache-control"), "(none)");

  // 4 MiB is read and handed on; one byte more is refused.
  auto at_limit = server.call("POST", "/v1/people", admin, std::string(4'194'304, ' '));
  EXPECT_EQ(at_limit.status, 400) << at_limit.body;
  auto over = server.call("POST", "/v1/people", admin, std::string(4'194'305, ' '));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(error_of(over), "The request body is too large.");
  EXPECT_EQ(over.header("x-content-type-options"), "nosniff");
}

// A thousand clients that never finish a request head hold none of the
// server's request slots: a keyed call is answered at once.
TEST(InstanceGateTest, TricklingClientsDoNotDelayAKeyedCall) {
  Team team;
  Server server(team);
  const std::string admin = server.admin_key();
  testing::Tricklers crowd(team.port, 1000);
  std::this_thread::sleep_for(1s);
  UiReply me;
  auto took = testing::time_of([&] { me = server.call("GET", "/v1/me", admin); });
  EXPECT_EQ(me.status, 200);
  EXPECT_LT(took, scaled(1s));
  EXPECT_EQ(crowd.open(), 1000);
  RecordProperty("keyed_call_ms", std::to_string(took.count()));
}

// A thousand clients that send a whole API request head and one byte of its
// body, then nothing, hold none of the 256 permits: a keyed call is answered
// at once, and each held one gets its 408 when its 30 seconds are up.
TEST(InstanceGateTest, HeldBodiesDoNotDelayAKeyedCall) {
  Team team;
  Server server(team);
  const std::string admin = server.admin_key();
  const auto began = std::chrono::steady_clock::now();
  testing::BodyHolders held(team.port, 1000,
                            "POST /v1/people HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + admin +
                                "\r\nContent-Length: 1000\r\n\r\n");
  ASSERT_EQ(held.held(), 1000);
  std::this_thread::sleep_for(1s);
  UiReply me;
  auto took = testing::time_of([&] { me = server.call("GET", "/v1/me", admin); });
  EXPECT_EQ(me.status, 200);
  EXPECT_LT(took, scaled(1s));
  RecordProperty("keyed_call_ms", std::to_string(took.count()));
  int late = 0;
  for (const auto& answer : held.answers(scaled(40s))) {
    late += answer.status == 408 && error_of(answer) == "The request body took too long to arrive.";
  }
  EXPECT_EQ(late, 1000);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 30s);
}

// Clients that ask for the page's script again and again and never read the
// answers hold none of the permits: once the server has written what their
// sockets take, a keyed call is answered at once.
TEST(InstanceGateTest, ClientsThatNeverReadDoNotDelayAKeyedCall) {
  Team team;
  Server server(team);
  const std::string admin = server.admin_key();
  std::smatch script;
  const std::string index = server.call("GET", "/", "").body;
  ASSERT_TRUE(std::regex_search(index, script, std::regex("/assets/[^\"]+\\.js"))) << index;
  testing::NonReaders crowd(team.port, 270, "GET " + script.str() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 40);
  ASSERT_EQ(crowd.connected(), 270);
  testing::wait_until_idle(server.pid(), scaled(30s));
  UiReply me;
  auto took = testing::time_of([&] { me = server.call("GET", "/v1/me", admin); });
  EXPECT_EQ(me.status, 200);
  // A call that waited on the crowd would wait for its 30 seconds to write;
  // the call itself takes milliseconds, also on two busy cores. The margin
  // between is wide enough for a loaded machine, and for a sanitizer build.
  EXPECT_LT(took, scaled(2s));
  RecordProperty("keyed_call_ms", std::to_string(took.count()));
}

// Heads of API calls without a key that opens the API, declaring bodies
// that would fill the room for bodies many times over and sending none of
// them: each is refused from its head, never told to go on and given no
// room, so a keyed call with a body is answered meanwhile.
TEST(InstanceGateTest, NoBodyIsReadBeforeItsKey) {
  Team team;
  Server server(team);
  const std::string admin = server.admin_key();
  auto added = server.call("POST", "/v1/people", admin, R"({"name":"Ann"})");
  ASSERT_EQ(added.status, 201) << added.body;
  const std::string ann = json::parse(added.body)["key"];
  struct Case {
    std::string name;
    std::string auth;  // the header line, none when empty
    std::string error;
  };
  const std::vector<Case> cases{
      {"missing", "", "Send your key as `Authorization: Bearer <key>`."},
      {"not of the bearer form", "Authorization: bearer " + ann, "Send your key as `Authorization: Bearer <key>`."},
      {"wrong", "Authorization: Bearer wnk_" + std::string(43, 'A'), "The key is not valid, or it was revoked."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer the router gives the same key on a call without a body.
    const UiReply bodiless = server.call("GET", "/v1/me", "", "", c.auth.empty() ? "X-None: 1" : c.auth);
    ASSERT_EQ(bodiless.status, 401);
    ASSERT_EQ(error_of(bodiless), c.error);
    // Heads that declare the largest bodies, then smaller ones to take what
    // the larger leave: enough to fill the room many times over.
    std::vector<int> heads;
    for (std::size_t declared : {4'194'304, 65'536, 4'096, 256, 1}) {
      for (int i = 0; i < 20; ++i) {
        int fd = connect_to(team.port);
        ASSERT_GE(fd, 0);
        send_text(fd, "POST /v1/lessons HTTP/1.1\r\nHost: 127.0.0.1\r\n" + (c.auth.empty() ? "" : c.auth + "\r\n") +
                          "Content-Length: " + std::to_string(declared) + "\r\n" +
                          (i % 2 ? "Expect: 100-continue\r\n" : "") + "\r\n");
        heads.push_back(fd);
      }
      // In the room, each size before the next.
      std::this_thread::sleep_for(100ms);
    }
    UiReply verdict;
    auto took = testing::time_of([&] {
      verdict = server.call("POST", "/v1/verdicts", ann, R"({"session":"s1","api_calls":1,"used":[],"shadowed":[]})");
    });
    EXPECT_EQ(verdict.status, 204) << verdict.body;
    EXPECT_LT(took, scaled(2s));
    RecordProperty("keyed_call_ms_" + std::to_string(&c - cases.data()), std::to_string(took.count()));
    int refused = 0;
    const auto answered_by = std::chrono::steady_clock::now() + scaled(1s);
    for (int fd : heads) {
      std::string buffer;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(answered_by - std::chrono::steady_clock::now());
      auto reply = read_reply(fd, buffer, std::max(left, std::chrono::milliseconds(1)));
      refused += reply && reply->status == 401 && reply->body == bodiless.body && reply->headers == bodiless.headers;
    }
    EXPECT_EQ(refused, 100);
    // What such a client sends after its answer is dropped, and the
    // connection closes.
    send_text(heads[0], std::string(1 << 20, 'x'));
    EXPECT_TRUE(testing::closes_within(heads[0], scaled(5s)));
    for (int fd : heads) ::close(fd);
  }
}

// Every request slot taken by keyed calls that wait for the store (the test
// holds its write lock), and then requests that their heads alone refuse:
// without a key, with a key that opens nothing, declaring a body over the
// limit, in a coding that is not read. The room writes each of those
// answers itself, with no slot or thread, so each comes at once; the keyed
// calls go on once the store is free.
TEST(InstanceGateTest, RefusalsFromTheHeadTakeNoRequestSlot) {
  Team team;
  Server server(team);
  const std::string admin = server.admin_key();
  const std::string ann = server.add_person(admin, "Ann");
  sqlite3* lock = nullptr;
  ASSERT_EQ(sqlite3_open((team.box.data() / "instance.sqlite").c_str(), &lock), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(lock, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::vector<int> keyed;
  for (int i = 0; i < 300; ++i) {
    int fd = connect_to(team.port);
    ASSERT_GE(fd, 0);
    send_text(fd, "GET /v1/me HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + ann + "\r\n\r\n");
    keyed.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);
  const std::string lessons = "POST /v1/lessons HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"no key", "GET /v1/me HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 401},
      {"a key that opens nothing",
       "GET /v1/me HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer wnk_" + std::string(43, 'A') + "\r\n\r\n", 401},
      {"a body over the limit",
       lessons + "Authorization: Bearer " + ann + "\r\nContent-Length: 4194305\r\n\r\n", 413},
      {"a coding that is not read",
       lessons + "Authorization: Bearer " + ann + "\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
  };
  for (const auto& c : cases) {
    int fd = connect_to(team.port);
    ASSERT_GE(fd, 0);
    int status = 0;
    auto took = testing::time_of([&] {
      send_text(fd, c.request);
      status = head_status_within(fd, scaled(3s));
    });
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_LT(took, scaled(500ms)) << c.what;
    RecordProperty(std::string("ms_") + c.what, std::to_string(took.count()));
    ::close(fd);
  }
  sqlite3_exec(lock, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(lock);
  int answered = 0;
  for (int fd : keyed) {
    answered += head_status_within(fd, scaled(30s)) == 200;
    ::close(fd);
  }
  EXPECT_GT(answered, 0);
}

// The head of a keyed lesson that declares the largest body.
std::string largest_lesson_head(const std::string& key) {
  return "POST /v1/lessons HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + key +
         "\r\nContent-Length: 4194304\r\n\r\n";
}

// A keyed lesson of 200,000 bytes, every two seconds, `rounds` times: each
// is read and answered within seconds.
void expect_lessons_answered_at_once(const Server& server, const std::string& key, int rounds) {
  std::chrono::milliseconds slowest{0};
  for (int round = 0; round < rounds; ++round) {
    const auto began = std::chrono::steady_clock::now();
    const json fact{{"content", std::string(200'000, static_cast<char>('a' + round))},
                    {"title", "Build"},
                    {"memory_type", "orientation"},
                    {"role", "developer"}};
    UiReply posted;
    auto took = testing::time_of(
        [&] { posted = server.call("POST", "/v1/lessons", key, lesson_body("team_project", "github.com/a/b", fact)); });
    EXPECT_EQ(posted.status, 201) << round << ": " << posted.body.substr(0, 200);
    slowest = std::max(slowest, took);
    std::this_thread::sleep_until(began + 2s);
  }
  EXPECT_LT(slowest, scaled(3s));
  ::testing::Test::RecordProperty("slowest_ms", std::to_string(slowest.count()));
}

// Beside 20 keyed bodies that send 3 MB at once and then crawl at 300 bytes
// a second and 10 keyed heads that crawl from their first byte.
TEST(InstanceGateTest, ALargeLessonBesideCrawlingBodiesIsAnsweredAtOnce) {
  Team team;
  Server server(team);
  const std::string ann = server.add_person(server.admin_key(), "Ann");
  testing::SlowBodies crawling(team.port, 20, largest_lesson_head(ann), 3'000'000, 300);
  testing::SlowBodies heads(team.port, 10, largest_lesson_head(ann), 0, 300);
  std::this_thread::sleep_for(2s);
  expect_lessons_answered_at_once(server, ann, 4);
}

// Beside 40 keyed bodies of 4 MiB each brought at the pace that makes them
// whole at 28.5 s of their 30, which fill the budget from about 12 s on.
// Those that find no more room beside the first are answered 503 after their
// wait, and each such refusal is said with its cause, once per burst.
TEST(InstanceGateTest, ALargeLessonBesideBodiesAtTheirDeadlinesPaceIsAnsweredAtOnce) {
  Team team;
  Server server(team);
  const std::string ann = server.add_person(server.admin_key(), "Ann");
  testing::SlowBodies pacers(team.port, 40, largest_lesson_head(ann), 0, 4194304 * 2 / 57, true);
  std::this_thread::sleep_for(12s);
  expect_lessons_answered_at_once(server, ann, 7);
  server.stop();
  // Over any number of the log's bursts, the first lines and the counts add
  // up to the refusals the pacers read, once the server's end ended them all.
  EXPECT_TRUE(pacers.wait_ended(scaled(5s)));
  const int refused = pacers.answered_with(503);
  const std::string no_room =
      "HTTP request answered 503: its body found no room in the 10 seconds a body may wait for it: other bodies held "
      "it";
  const auto said = testing::said_per_burst(server.err(), no_room);
  RecordProperty("pacers_503", std::to_string(refused));
  EXPECT_EQ(said.total, refused) << server.err();
  if (refused == 0) return;
  ASSERT_FALSE(said.lines.empty()) << refused << " refused for want of room, none said:\n" << server.err();
  EXPECT_EQ(said.lines.front(), no_room);
}

// 1,500 keyed bodies that send 60,000 of their 64,000 bytes and stop, beside
// 20 keyed bodies of 4 MiB at their deadline's pace: a person's short calls
// are read at once, whatever the holders ahead of them hold, and answered.
TEST(InstanceGateTest, ShortCallsBesideHoldersAndPacersAreAnsweredAtOnce) {
  Team team;
  Server server(team);
  const std::string ann = server.add_person(server.admin_key(), "Ann");
  testing::SlowBodies pacers(team.port, 20, largest_lesson_head(ann), 0, 4194304 * 2 / 57, true);
  const std::string holder = "POST /v1/lessons HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + ann +
                             "\r\nContent-Length: 64000\r\n\r\n";
  testing::SlowBodies holders(team.port, 1500, holder, 60'000, 0);
  std::this_thread::sleep_for(3s);
  std::chrono::milliseconds slowest{0};
  for (int i = 0; i < 12; ++i) {
    UiReply verdict;
    auto took = testing::time_of([&] {
      verdict = server.call("POST", "/v1/verdicts", ann,
                            R"({"session":"s1","passed":true,"api_calls":3,"used":["r9"],"shadowed":[]})");
    });
    EXPECT_EQ(verdict.status, 204) << i << ": " << verdict.body;
    slowest = std::max(slowest, took);
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_LT(slowest, scaled(1s));
  RecordProperty("slowest_ms", std::to_string(slowest.count()));
}

TEST(InstanceGateTest, EdgesOfTheProtocol) {
  Team team;
  Server server(team);
  const std::string people = "POST /v1/people HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + server.admin_key() + "\r\n";
  testing::expect_http_edges(team.port, {people, " ", 400, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n", 404});
  // Like every answer to an API request, with the security headers.
  testing::expect_transfer_codings_refused(
      team.port, people,
      "GET /v1/me HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + server.admin_key() + "\r\n\r\n",
      {{"cache-control", "no-store"},
       {"content-security-policy", "default-src 'self'; frame-ancestors 'none'"},
       {"x-content-type-options", "nosniff"},
       {"referrer-policy", "no-referrer"}});
  testing::expect_two_hosts_refused(
      team.port, "127.0.0.1", "GET /v1/me HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + server.admin_key() + "\r\n\r\n",
      "Authorization: Bearer " + server.admin_key() + "\r\n");
}

// Keyed requests whose heads declare the largest body, or chunks, and that
// send no byte of it hold no room: however often they come again, a
// person's verdicts are taken at once.
TEST(InstanceGateTest, HeadsThatSendNoBodyLockNoOneOut) {
  Team team;
  Server server(team);
  const std::string admin = server.admin_key();
  const std::string ann = server.add_person(admin, "Ann");
  const std::string start = "POST /v1/lessons HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + admin + "\r\n";
  constexpr std::size_t kLargest = 4 * 1024 * 1024;
  for (int round = 0; round < 3; ++round) {
    testing::DeclaredBodies held(team.port, start, kLargest, 16, 16 * (64 * 1024 + kLargest), 4);
    UiReply verdict;
    auto took = testing::time_of([&] {
      verdict = server.call("POST", "/v1/verdicts", ann,
                            R"({"session":"s1","passed":true,"api_calls":3,"used":["r9"],"shadowed":[]})");
    });
    EXPECT_EQ(verdict.status, 204) << round << ": " << verdict.body;
    EXPECT_LT(took, scaled(1s)) << round;
    RecordProperty("keyed_call_ms_" + std::to_string(round), std::to_string(took.count()));
  }
}

// A head that comes in two parts three seconds apart is served while others,
// without a key, send more heads than the server holds.
TEST(InstanceGateTest, ASlowHeadOutlastsLargeHeads) {
  Team team;
  Server server(team);
  EXPECT_EQ(testing::slow_head_status(team.port, "GET /v1/me HTTP/1.1\r\nHost: 127.0.0.1\r\n",
                                      "Authorization: Bearer " + server.admin_key() + "\r\n\r\n"),
            200);
}

// A keyed call whose head pauses eight seconds after its request line is
// answered beside heads that hold 63 KiB and bring a byte every 2.9 s.
TEST(InstanceGateTest, APausedHeadOutlastsHeadsThatBringAByteAWindow) {
  Team team;
  Server server(team);
  EXPECT_EQ(testing::paused_head_status(team.port, "GET /v1/me HTTP/1.1\r\n",
                                        "Host: 127.0.0.1\r\nAuthorization: Bearer " + server.admin_key() + "\r\n\r\n",
                                        8s),
            200);
}

TEST(InstanceGateTest, PeopleAndKeys) {
  Team team;
  Server server(team);
  const std::string admin = server.admin_key();
  auto added = server.call("POST", "/v1/people", admin, R"({"name":"  Ann "})");
  ASSERT_EQ(added.status, 201);
  auto issued = json::parse(added.body);
  EXPECT_EQ(issued["person"]["name"], "Ann");
  const std::string key = issued["key"], key_id = issued["key_id"];
  EXPECT_EQ(key.size(), 47u);
  EXPECT_EQ(key.rfind("wnk_", 0), 0u);

  auto people = server.call("GET", "/v1/people", key);
  EXPECT_EQ(people.status, 403);
  EXPECT_EQ(error_of(people), "Only the admin key can do this.");
  auto lesson = server.call("POST", "/v1/lessons", admin, "xyz");
  EXPECT_EQ(lesson.status, 403);
  EXPECT_EQ(error_of(lesson), "This call needs a person's key, not the admin key.");
  EXPECT_EQ(error_of(server.call("POST", "/v1/people", admin, R"({"name":"   "})")), "A person needs a name.");
  EXPECT_EQ(error_of(server.call("POST", "/v1/people", admin, R"({"name":"a","name":"b"})")),
            "The request body is not the JSON this call takes: duplicate field `name` at line 1 column 18");

  auto me = json::parse(server.call("GET", "/v1/me", key).body);
  EXPECT_EQ(me["person"]["name"], "Ann");
  auto listed = json::parse(server.call("GET", "/v1/people", admin).body);
  ASSERT_EQ(listed["people"].size(), 1u);
  EXPECT_FALSE(listed["people"][0]["keys"][0]["last_used"].is_null());

  auto revoked = server.call("DELETE", "/v1/keys/" + key_id, admin);
  EXPECT_EQ(revoked.status, 204);
  EXPECT_EQ(revoked.body, "");
  auto again = server.call("DELETE", "/v1/keys/" + key_id, admin);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(error_of(again), "There is no such key, or it was revoked already.");
  EXPECT_EQ(server.call("GET", "/v1/me", key).status, 401);

  const std::string person_id = issued["person"]["id"];
  auto second = server.call("POST", "/v1/people/" + person_id + "/keys", admin);
  ASSERT_EQ(second.status, 201);
  const std::string key2 = json::parse(second.body)["key"];
  EXPECT_EQ(server.call("GET", "/v1/me", key2).status, 200);
  EXPECT_EQ(server.call("DELETE", "/v1/people/" + person_id, admin).status, 204);
  EXPECT_EQ(server.call("GET", "/v1/me", key2).status, 401);
  EXPECT_EQ(error_of(server.call("DELETE", "/v1/people/" + person_id, admin)), "There is no such person.");
}

std::string lesson_body(const std::string& scope, const std::string& project, const json& lesson) {
  return json{{"project", project}, {"scope", scope}, {"lesson", lesson}}.dump();
}

json rule_lesson(const std::string& content, const std::string& quote, const std::string& session) {
  return json{{"content", content}, {"title", "Rule"}, {"memory_type", "learning"}, {"role", "developer"},
              {"user_rule",
               {{"quote", quote}, {"session", session}, {"message_id", "m1"}, {"content", content},
                {"scope", "scoped"}, {"project", "github.com~a~b"}, {"role", "developer"}}}};
}

TEST(InstanceLessonsTest, ChecksDuplicatesAndVisibility) {
  Team team;
  Server server(team);
  const std::string admin = server.admin_key();
  auto add = [&](const std::string& name) {
    return json::parse(server.call("POST", "/v1/people", admin, json{{"name", name}}.dump()).body)["key"]
        .get<std::string>();
  };
  const std::string ann = add("Ann"), bob = add("Bob");
  const json fact{{"content", "Build with make build"}, {"title", "Build"}, {"memory_type", "orientation"},
                  {"role", "developer:frontend"}};
  struct Case {
    std::string scope, project;
    json lesson;
    std::string message;
  };
  const std::vector<Case> refused{
      {"global", "github.com/a/b", json{{"content", ""}},
       "A global rule stays on the person's machine; a team server takes only `local` and `team_project` lessons."},
      {"team", "github.com/a/b", fact,
       "A team-wide lesson comes from two people stating the same rule; the server makes it, a call cannot."},
      {"team_project", "  ", fact, "A lesson needs a project, a role and content."},
      {"team_project", "github.com/a/b", json{{"content", "x"}, {"role", " "}},
       "A lesson needs a project, a role and content."},
      {"team_project", "GitHub.com/a/b", fact,
       "The project is not a repository's project key, such as github.com/owner/repository."},
      {"team_project", "github.com/a/b.git", fact,
       "The project is not a repository's project key, such as github.com/owner/repository."},
      {"team_project", "github.com/a/b", json{{"content", "x"}, {"role", ".hidden"}},
       "The role is not a plain name, such as developer."},
      {"team_project", "github.com/a/b", json{{"content", "x"}, {"role", "developer"}, {"memory_type", "learning"}},
       "Only a project fact or a work memo is shared with the team at once; send a rule a person stated as "
       "`local`."},
      {"team_project", "github.com/a/b", rule_lesson("Run the tests", "run the tests", "s1"),
       "Only a project fact or a work memo is shared with the team at once; send a rule a person stated as "
       "`local`."},
  };
  for (const auto& c : refused) {
    auto r = server.call("POST", "/v1/lessons", ann, lesson_body(c.scope, c.project, c.lesson));
    EXPECT_EQ(r.status, 400) << c.scope << " " << c.project;
    EXPECT_EQ(error_of(r), c.message);
  }
  auto bad_scope = server.call("POST", "/v1/lessons", ann, lesson_body("everyone", "github.com/a/b", fact));
  EXPECT_EQ(error_of(bad_scope).rfind("The request body is not the JSON this call takes: unknown variant `everyone`", 0),
            0u)
      << bad_scope.body;

  // An identical re-post, also by another person, answers the first id and stores nothing.
  auto first = server.call("POST", "/v1/lessons", ann, lesson_body("team_project", "github.com/a/b", fact));
  ASSERT_EQ(first.status, 201) << first.body;
  const std::string id = json::parse(first.body)["id"];
  json retitled = fact;
  retitled["title"] = "Other";
  retitled["role"] = "developer";
  auto again = server.call("POST", "/v1/lessons", bob, lesson_body("team_project", "github.com/a/b", retitled));
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(json::parse(again.body)["id"], id);
  // Identical posts at the same moment store one lesson.
  json memo{{"content", "The release script lives in tools/"}, {"memory_type", "experience"}, {"role", "developer"}};
  std::vector<std::string> ids(6);
  std::vector<std::thread> posters;
  for (auto& out : ids)
    posters.emplace_back([&, &out = out] {
      out = json::parse(server.call("POST", "/v1/lessons", bob, lesson_body("team_project", "github.com/a/b", memo)).body)
                .value("id", "");
    });
  for (auto& t : posters) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  EXPECT_EQ(server.call("DELETE", "/v1/lessons/" + ids[0], bob).status, 204);

  auto listed = json::parse(server.call("GET", "/v1/lessons", admin).body)["lessons"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["role"], "developer");
  EXPECT_EQ(listed[0]["author"]["name"], "Ann");

  // Ann's local rule: Bob cannot see it, flag it or delete it.
  auto local = server.call("POST", "/v1/lessons", ann,
                           lesson_body("local", "github.com/a/b", rule_lesson("Run the tests", "run the tests", "s1")));
  ASSERT_EQ(local.status, 201) << local.body;
  const std::string local_id = json::parse(local.body)["id"];
  EXPECT_EQ(json::parse(server.call("GET", "/v1/lessons", bob).body)["lessons"].size(), 1u);
  EXPECT_EQ(json::parse(server.call("GET", "/v1/lessons", ann).body)["lessons"].size(), 2u);
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"DELETE", "/v1/lessons/" + local_id}, {"POST", "/v1/lessons/" + local_id + "/flag"}}) {
    auto r = server.call(method, target, bob);
    EXPECT_EQ(r.status, 404) << method;
    EXPECT_EQ(error_of(r), "There is no such lesson.");
  }
  EXPECT_EQ(error_of(server.call("DELETE", "/v1/lessons/" + id, bob)),
            "Only the author of a lesson or the admin can delete it.");
  EXPECT_EQ(server.call("POST", "/v1/lessons/" + id + "/flag", bob).status, 204);
  EXPECT_EQ(server.call("POST", "/v1/lessons/" + id + "/flag", bob).status, 204);
  auto flagged = json::parse(server.call("GET", "/v1/lessons?q=BUILD", ann).body)["lessons"];
  ASSERT_EQ(flagged.size(), 1u);
  EXPECT_EQ(flagged[0]["flags"], 1);
  EXPECT_EQ(server.call("DELETE", "/v1/lessons/" + local_id, ann).status, 204);
  EXPECT_EQ(server.call("DELETE", "/v1/lessons/" + local_id, ann).status, 404);

  // The sync answer carries the team-project lesson to the plain role only.
  auto sync = json::parse(server.call("GET", "/v1/sync?project=github.com/a/b&role=developer:backend", bob).body);
  ASSERT_EQ(sync["lessons"].size(), 1u);
  EXPECT_EQ(sync["lessons"][0]["id"], id);
  EXPECT_EQ(json::parse(server.call("GET", "/v1/sync?project=github.com/a/b&role=reviewer", bob).body)["lessons"].size(),
            0u);
  EXPECT_EQ(error_of(server.call("GET", "/v1/sync?project=github.com/a/b", bob)), "The call needs `role` in its query.");
}

// The lesson search lower-cases the query and the texts with the full
// Unicode mapping.
TEST(InstanceLessonsTest, SearchLowerCasesWithTheFullMapping) {
  Team team;
  Server server(team);
  const std::string admin = server.admin_key();
  const std::string ann = server.add_person(admin, "Ann");
  for (const auto& [title, content] : testing::kLowerCaseLessons)
    ASSERT_EQ(server.call("POST", "/v1/lessons", ann,
                          lesson_body("team_project", "github.com/a/b",
                                      json{{"content", content}, {"title", title}, {"memory_type", "orientation"},
                                           {"role", "developer"}}))
                  .status,
              201);
  for (const auto& c : testing::kLowerCaseQueries) {
    auto found = json::parse(server.call("GET", "/v1/lessons?q=" + c.q, ann).body)["lessons"];
    ASSERT_EQ(found.size(), 1u) << c.q;
    EXPECT_EQ(found[0]["title"], c.title) << c.q;
  }
}

// Two people state the same local rule; the decision model's probability of
// "same" decides whether one team lesson is made of them.
// A team whose decision model is the fake.
void use_decisions_fake(Team& team, const DecisionsFake& fake) {
  team.set("model = \"stavrin:auto\"", "model = \"inception:mercury-decide\"");
  team.extra_env["INCEPTION_API_KEY"] = "test-key";
  team.extra_env["INCEPTION_EVALUATION_API_URL"] = fake.endpoint("/v1/decisions");
}

// Two people each send a local lesson stating the same rule for one project.
void post_the_same_rule_twice(Server& server, const std::string& admin) {
  auto add = [&](const std::string& name) {
    return json::parse(server.call("POST", "/v1/people", admin, json{{"name", name}}.dump()).body)["key"]
        .get<std::string>();
  };
  const std::string ann = add("Ann"), bob = add("Bob");
  ASSERT_EQ(server.call("POST", "/v1/lessons", ann,
                        lesson_body("local", "github.com/a/b",
                                    rule_lesson("Always run the unit tests before a commit", "run tests first", "s1")))
                .status,
            201);
  ASSERT_EQ(server.call("POST", "/v1/lessons", bob,
                        lesson_body("local", "github.com/a/b",
                                    rule_lesson("Run the unit tests before every commit", "tests before commits", "s2")))
                .status,
            201);
}

// The `widened_into` marks of the local lessons ("" for none), oldest first.
std::vector<std::string> widened_marks(const fs::path& db) {
  sqlite3* conn = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(conn, "SELECT IFNULL(widened_into, '') FROM lessons WHERE scope = 'local' ORDER BY created, id", -1,
                     &stmt, nullptr);
  std::vector<std::string> marks;
  while (sqlite3_step(stmt) == SQLITE_ROW) marks.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
  return marks;
}

// The second lesson's widening asks about the first; the first lesson's, when
// it runs late enough to find the second, asks about it too. Either way one
// team lesson at most comes of the pair, and both local lessons are widened
// into that one.
void widen_with(double probability, bool expect_team_lesson) {
  DecisionsFake fake;
  fake.set_confidences([probability](const std::string&) { return probability; });
  Team team;
  use_decisions_fake(team, fake);
  Server server(team);
  const std::string admin = server.admin_key();
  post_the_same_rule_twice(server, admin);
  if (::testing::Test::HasFatalFailure()) return;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (fake.request_count() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_GE(fake.request_count(), 1u) << server.err();
  json team_rows;
  while (std::chrono::steady_clock::now() < deadline) {
    auto lessons = json::parse(server.call("GET", "/v1/lessons", admin).body)["lessons"];
    team_rows = json::array();
    for (const auto& l : lessons)
      if (l["scope"] != "local") team_rows.push_back(l);
    if (!expect_team_lesson || !team_rows.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  if (!expect_team_lesson) std::this_thread::sleep_for(300ms);
  const auto asked = fake.requests();
  EXPECT_LE(asked.size(), 2u);
  for (const auto& question : asked) EXPECT_NE(question.body.find("same_rule"), std::string::npos) << question.body;
  auto lessons = json::parse(server.call("GET", "/v1/lessons", admin).body)["lessons"];
  std::size_t local = 0, shared = 0;
  for (const auto& l : lessons) (l["scope"] == "local" ? local : shared)++;
  const auto marks = widened_marks(team.box.data() / "instance.sqlite");
  if (expect_team_lesson) {
    EXPECT_EQ(shared, 1u);
    EXPECT_EQ(local, 0u);  // both marked as widened
    ASSERT_EQ(team_rows.size(), 1u);
    EXPECT_EQ(team_rows[0]["scope"], "team_project");
    EXPECT_TRUE(team_rows[0]["author"].is_null());
    // The quote of the lesson whose widening stored the pair comes first:
    // the second lesson's, or the first's when its widening ran late.
    EXPECT_THAT(team_rows[0]["quote"].get<std::string>(),
                ::testing::AnyOf("tests before commits (the same rule from another person: run tests first)",
                                 "run tests first (the same rule from another person: tests before commits)"));
    const std::string id = team_rows[0]["id"];
    EXPECT_EQ(marks, (std::vector<std::string>{id, id}));
  } else {
    EXPECT_EQ(shared, 0u);
    EXPECT_EQ(local, 2u);
    EXPECT_EQ(marks, (std::vector<std::string>{"", ""}));
  }
}

TEST(InstanceWideningTest, BelowOneHalfMakesNoTeamLesson) { widen_with(0.49, false); }
TEST(InstanceWideningTest, OneHalfMakesOneTeamProjectLesson) { widen_with(0.5, true); }

// Stopped while a widening waits for the decision model, the server ends the
// job before it exits, where it used to exit under the running job and could
// abort on a corrupted heap. The call is abandoned; both people's lessons stay.
TEST(InstanceWideningTest, AStopWithAWideningInProgressExitsCleanly) {
  DecisionsFake fake;
  fake.set_confidences([](const std::string&) { return 0.9; });
  fake.set_default_delay(2s);
  Team team;
  use_decisions_fake(team, fake);
  std::string admin;
  {
    Server server(team);
    admin = server.admin_key();
    post_the_same_rule_twice(server, admin);
    if (HasFatalFailure()) return;
    const auto deadline = std::chrono::steady_clock::now() + scaled(20s);
    while (fake.request_count() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // One question, or two when the first lesson's widening ran late enough
    // to find the second lesson.
    ASSERT_GE(fake.request_count(), 1u) << server.err();
    ASSERT_LE(fake.request_count(), 2u) << server.err();
    const int status = server.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << server.err();
  }
  Server again(team);
  const json lessons = json::parse(again.call("GET", "/v1/lessons", admin).body)["lessons"];
  std::size_t local = 0;
  for (const auto& l : lessons) local += l["scope"] == "local";
  EXPECT_EQ(local, 2u) << lessons.dump() << again.err();
}

// A throwaway self-signed certificate, written as PEM files.
void make_certificate(const fs::path& cert_path, const fs::path& key_path) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  FILE* c = std::fopen(cert_path.c_str(), "w");
  PEM_write_X509(c, cert);
  std::fclose(c);
  FILE* k = std::fopen(key_path.c_str(), "w");
  PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(k);
  X509_free(cert);
  EVP_PKEY_free(key);
}

TEST(InstanceTlsTest, ServesHttpsWithOnlyHttp11ByAlpn) {
  Team team;
  make_certificate(team.box.root / "cert.pem", team.box.root / "key.pem");
  team.set("tls_cert = \"\"", "tls_cert = \"" + (team.box.root / "cert.pem").string() + "\"");
  team.set("tls_key = \"\"", "tls_key = \"" + (team.box.root / "key.pem").string() + "\"");
  Server server(team);
  const std::string admin = server.admin_key();
  ASSERT_FALSE(admin.empty()) << server.err();

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>("\x02h2\x08http/1.1"), 12);
  // One request on a connection of its own, sent in one write (one TLS
  // record, head and body together); the reply, and how long it took.
  auto exchange = [&](const std::string& request, std::string* protocol = nullptr) {
    int fd = connect_to(team.port);
    EXPECT_GE(fd, 0);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    EXPECT_EQ(SSL_connect(ssl), 1);
    if (protocol) {
      const unsigned char* alpn = nullptr;
      unsigned int alpn_len = 0;
      SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
      *protocol = std::string(reinterpret_cast<const char*>(alpn), alpn_len);
    }
    std::string reply;
    const auto took = time_of([&] {
      SSL_write(ssl, request.data(), static_cast<int>(request.size()));
      char buf[4096];
      int n;
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) reply.append(buf, static_cast<std::size_t>(n));
    });
    SSL_free(ssl);
    ::close(fd);
    return std::make_pair(reply, took);
  };
  std::string protocol;
  const auto [reply, took] = exchange(
      "GET /v1/me HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer " + admin + "\r\n\r\n", &protocol);
  EXPECT_EQ(protocol, "http/1.1");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  EXPECT_NE(reply.find(R"("admin":true)"), std::string::npos);
  // A body that came in the record of its head is read with it: the socket
  // holds none of it, the TLS layer all.
  const std::string person = R"({"name":"Tess Tls"})";
  const auto [added, add_took] = exchange("POST /v1/people HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer " +
                                          admin + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                          std::to_string(person.size()) + "\r\n\r\n" + person);
  EXPECT_EQ(added.rfind("HTTP/1.1 201", 0), 0u) << added;
  EXPECT_LT(add_took, scaled(std::chrono::seconds(2)));
  SSL_CTX_free(ctx);

  // Plain HTTP on the TLS port gets no answer.
  int plain = connect_to(team.port);
  send_text(plain, "GET /v1/me HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string buffer;
  EXPECT_FALSE(read_reply(plain, buffer, 3s).has_value());
  ::close(plain);
}

}  // namespace
}  // namespace wendro::testing

namespace wendro::testing {
namespace {

TEST(InstanceRulesTest, RetireRightSyncFilesAndRuleList) {
  Team team;
  Server server(team);
  const std::string admin = server.admin_key();
  auto add = [&](const std::string& name) {
    return json::parse(server.call("POST", "/v1/people", admin, json{{"name", name}}.dump()).body)["key"]
        .get<std::string>();
  };
  const std::string ann = add("Ann"), bob = add("Bob");
  // Ann's project fact and Bob's local copy of it share one file id.
  json fact{{"content", "Deploys go through the staging branch"}, {"title", "Deploys"},
            {"memory_type", "orientation"}, {"role", "developer"}, {"created", "2026-03-04T05:06:07+00:00"}};
  ASSERT_EQ(server.call("POST", "/v1/lessons", ann, lesson_body("team_project", "github.com/a/b", fact)).status, 201);
  ASSERT_EQ(server.call("POST", "/v1/lessons", bob, lesson_body("local", "github.com/a/b", fact)).status, 201);
  const std::string file_id = "20260304050607-deploys-go-through-the-staging-branch";

  const fs::path evolution = team.box.data() / "learning" / ".evolution";
  // Both rules were updated just now: the rule synthesis that Ann's project
  // fact started may still run, and it retires rules untouched for 90 days.
  json good = evolution_record_json("r1", "guidance", "active");
  good["updated"] = evolution::now_text();
  good["scope"]["project"] = "github.com~a~b";
  good["source_memory_ids"] = json::array({file_id});
  good["history"] = json::array({json{{"at", "2026-01-01T00:00:00+00:00"}, {"event", "created"}, {"detail", "made"}}});
  json escaping = evolution_record_json("r2", "guidance", "active");
  escaping["updated"] = good["updated"];
  escaping["scope"]["project"] = "github.com~a~b";
  escaping["artifact_path"] = "../../../instance.sqlite";
  write_text(evolution / "registry.json",
             json{{"schema_version", 3}, {"records", json::array({good, escaping})}}.dump());
  write_text(evolution / "r1" / "artifact" / "GUIDANCE.md", "Use the staging branch.");

  auto sync = json::parse(server.call("GET", "/v1/sync?project=github.com/a/b&role=developer", bob).body);
  ASSERT_EQ(sync["rules"].size(), 1u) << sync.dump();
  EXPECT_EQ(sync["rules"][0]["record"]["id"], "r1");
  EXPECT_EQ(sync["rules"][0]["native"], "Use the staging branch.");
  EXPECT_TRUE(sync["rules"][0]["script"].is_null());
  EXPECT_NE(server.err().find("Rule r2 names a file outside its artifact folder"), std::string::npos);

  auto rules_of = [&](const std::string& key) { return json::parse(server.call("GET", "/v1/rules", key).body)["rules"]; };
  auto ann_rules = rules_of(ann);
  ASSERT_EQ(ann_rules.size(), 2u);
  EXPECT_EQ(ann_rules[0]["project"], "github.com/a/b");
  EXPECT_EQ(ann_rules[0]["text"], "Use the staging branch.");
  EXPECT_EQ(ann_rules[0]["reason"], "made");
  EXPECT_TRUE(ann_rules[0]["can_retire"]);
  EXPECT_TRUE(ann_rules[1]["text"].is_null());
  EXPECT_FALSE(rules_of(bob)[0]["can_retire"]);  // a local copy grants no right

  auto refused = server.call("POST", "/v1/rules/r1/retire", bob);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(error_of(refused), "Only the admin or the author of a lesson the rule came from can retire it.");
  EXPECT_EQ(error_of(server.call("POST", "/v1/rules/nope/retire", ann)), "There is no such rule.");
  EXPECT_EQ(server.call("POST", "/v1/rules/r1/retire", ann).status, 204);
  auto retired = rules_of(admin)[0];
  EXPECT_EQ(retired["state"], "retired");
  EXPECT_EQ(retired["reason"], "retired by Ann");
  EXPECT_EQ(json::parse(server.call("GET", "/v1/sync?project=github.com/a/b&role=developer", bob).body)["rules"].size(),
            0u);
}

TEST(InstanceViewsTest, ReportsMakeSessionsOverviewAndMissedLessons) {
  Team team;
  Server server(team);
  const std::string admin = server.admin_key();
  auto add = [&](const std::string& name) {
    return json::parse(server.call("POST", "/v1/people", admin, json{{"name", name}}.dump()).body)["key"]
        .get<std::string>();
  };
  const std::string ann = add("Ann"), bob = add("Bob");
  const json injection{{"session", "s1"}, {"project", "github.com/a/b"}, {"lessons", {"l1", "l1"}},
                       {"rules", {"r9"}}, {"denied", {"r9", "r9"}}, {"missed", {"m1", "m2"}}};
  EXPECT_EQ(server.call("POST", "/v1/injections", ann, injection.dump()).status, 204);
  EXPECT_EQ(server.call("POST", "/v1/verdicts", ann,
                        R"({"session":"s1","passed":true,"api_calls":3,"used":["r9"],"shadowed":[]})")
                .status,
            204);
  EXPECT_EQ(server.call("POST", "/v1/verdicts", bob, R"({"session":"s2","api_calls":1,"used":[],"shadowed":[]})")
                .status,
            204);
  EXPECT_EQ(error_of(server.call("POST", "/v1/verdicts", bob, R"({"session":"s2","api_calls":-1,"used":[],"shadowed":[]})")),
            "The request body is not the JSON this call takes: invalid value: integer `-1`, expected u32 at line 1 "
            "column 30");
  EXPECT_EQ(server.call("POST", "/v1/verdicts", admin, "{}").status, 403);

  auto sessions = json::parse(server.call("GET", "/v1/sessions", admin).body)["sessions"];
  ASSERT_EQ(sessions.size(), 2u);
  json s1 = sessions[0]["session"] == "s1" ? sessions[0] : sessions[1];
  EXPECT_EQ(s1["person"]["name"], "Ann");
  EXPECT_EQ(s1["lessons_given"], 1);
  EXPECT_EQ(s1["calls_stopped"], 2);
  EXPECT_EQ(s1["lessons_missed"], 2);
  EXPECT_EQ(s1["turns"], 1);
  EXPECT_EQ(s1["checks"]["pass"], 1);
  EXPECT_EQ(json::parse(server.call("GET", "/v1/sessions", bob).body)["sessions"].size(), 1u);

  auto other = server.call("GET", "/v1/sessions/s1", bob);
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(error_of(other), "There is no such session.");
  auto detail = json::parse(server.call("GET", "/v1/sessions/s1", ann).body);
  std::vector<std::string> kinds;
  for (const auto& e : detail["timeline"]) kinds.push_back(e["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"given", "stopped", "stopped", "missed", "missed", "check"}));
  EXPECT_EQ(detail["timeline"][0]["lessons"].size(), 1u);
  EXPECT_TRUE(detail["timeline"][0]["lessons"][0]["title"].is_null());

  auto missed = json::parse(server.call("GET", "/v1/missed", admin).body)["missed"];
  ASSERT_EQ(missed.size(), 2u);
  EXPECT_EQ(missed[0]["lesson"]["id"], "m1");

  // Ann's report names Bob's local rule: Ann sees it only as an unknown lesson.
  auto rule = server.call("POST", "/v1/lessons", bob,
                          lesson_body("local", "github.com/a/b", rule_lesson("Keep commits small", "small commits", "s3")));
  ASSERT_EQ(rule.status, 201) << rule.body;
  const std::string bobs = json::parse(rule.body)["id"];
  json names_it{{"session", "s4"}, {"project", "github.com/a/b"}, {"lessons", json::array()},
                {"rules", json::array()}, {"denied", json::array()}, {"missed", {bobs}}};
  EXPECT_EQ(server.call("POST", "/v1/injections", ann, names_it.dump()).status, 204);
  auto seen_by_ann = json::parse(server.call("GET", "/v1/missed", ann).body)["missed"][0]["lesson"];
  EXPECT_EQ(seen_by_ann["id"], bobs);
  EXPECT_TRUE(seen_by_ann["title"].is_null());
  EXPECT_TRUE(seen_by_ann["scope"].is_null());
  EXPECT_EQ(json::parse(server.call("GET", "/v1/missed", admin).body)["missed"][0]["lesson"]["title"], "Rule");

  auto overview = json::parse(server.call("GET", "/v1/overview?days=%2B7", admin).body);
  EXPECT_EQ(overview["wins"]["sessions"], 3);
  EXPECT_EQ(overview["wins"]["checks"]["indeterminate"], 1);
  EXPECT_TRUE(overview["wins"]["saved_worth"].is_null());
  EXPECT_EQ(overview["days"].size(), 1u);
  auto filtered = json::parse(server.call("GET", "/v1/overview?person=", ann).body);
  EXPECT_EQ(filtered["wins"]["sessions"], 2);

  auto own_id = server.call("GET", "/v1/overview?person=x", ann);
  EXPECT_EQ(own_id.status, 403);
  EXPECT_EQ(error_of(own_id), "Only the admin can ask for one person's figures.");
  for (const std::string& days : std::vector<std::string>{"0", "367", "-1", "", "+"}) {
    auto r = server.call("GET", "/v1/sessions?days=" + days, admin);
    EXPECT_EQ(r.status, 400) << days;
    EXPECT_EQ(error_of(r), "`days` is a number from 1 to 366.");
  }
}

}  // namespace
}  // namespace wendro::testing
