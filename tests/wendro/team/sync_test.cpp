// Team sync, sharing and reports against the loopback team server: what is
// sent, where lessons and rules land, and the answers that change nothing.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/evolution_record.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/team_fake.hpp"
#include "wendro/core/detached_threads.hpp"
#include "wendro/memory/lesson_file.hpp"
#include "wendro/supervisor/learning/evolution/registry.hpp"
#include "wendro/supervisor/learning/recall_render.hpp"
#include "wendro/team/entries.hpp"
#include "wendro/team/reports.hpp"
#include "wendro/team/share.hpp"
#include "wendro/team/sync.hpp"

namespace wendro::team {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

json lesson_json(const std::string& content) { return {{"content", content}, {"title", "t"}}; }

// Builds a rule entry around a valid guidance record. Members in `own` replace those of the
// record, so a test can set a single field, such as `script_path`, to make the entry wrong.
json rule_json(const std::string& id, json own = json::object()) {
  json record = testing::evolution_record_json(id, "guidance", "shadow");
  record.update(own);
  return {{"record", record}, {"native", "do " + id}, {"script", nullptr}};
}

std::string sync_body(json lessons, json rules) { return json{{"lessons", lessons}, {"rules", rules}}.dump(); }

// Gives each test its own data folder and fake server. The sync records are shared by the whole
// process, so they are cleared on both sides of a test; otherwise one test's sync could hold back
// or attach the next.
class TeamSync : public ::testing::Test {
 protected:
  void SetUp() override { supervisor::learning::lock_sync_records()->clear(); }
  void TearDown() override {
    // Background tasks are stopped before the records are cleared, since one still running could
    // write its record again afterwards.
    detached_threads::stop_all();
    supervisor::learning::lock_sync_records()->clear();
  }

  // The address ends in a slash and the repository is given as a remote, so the tests also cover
  // joining the path and matching the remote to the session's project key.
  config::TeamLink link() const {
    return config::TeamLink{"T", fake.url() + "/base/", "team-key", {"git@git.example:Acme/API.git"}, {}};
  }
  fs::path teams() const { return root.path() / "data" / "learning" / ".teams" / "T"; }
  fs::path role_folder() const { return teams() / "git.example~acme~api" / "developer"; }
  fs::path registry() const { return root.path() / "data" / "learning" / ".evolution" / "registry.json"; }
  // Reduces the registry to `id@origin`, with the origin as JSON text: rule g1 of team T gives
  // `g1@"T"`, and a record without an origin ends in `@""`.
  json registry_ids() const {
    json ids = json::array();
    // A registry that was not written yet counts as empty.
    if (!fs::exists(registry())) return ids;
    const json file = json::parse(testing::read_text(registry()));
    for (const json& r : file["records"])
      ids.push_back(r["id"].get<std::string>() + "@" + r.value("origin", json("")).dump());
    return ids;
  }
  // Waits until every sync or report task has ended.
  static void settle() {
    // Waits at most 1000 times 5 ms, about 5 seconds, and then returns even if a task is still
    // running, so a stuck task shows up in the checks that follow and not as a hang.
    for (int i = 0; i < 1000 && detached_threads::running() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  bool attached(const std::string& role = "developer") const {
    return supervisor::learning::team_attachment_mode(session, role);
  }

  // Members are built in the order declared, so the folder must come before the environment
  // setting that uses its path.
  testing::TempDir root;
  testing::ScopedEnv env{{"WENDRO_DATA_DIR", (root.path() / "data").string()}};
  testing::TeamFake fake;
  // The project is in the normalised form that the remote in the link resolves to.
  record::TeamSession session{"T", "git.example/acme/api"};
};

// Follows one full sync from the request to the files and the registry, then a second one that
// takes everything away again.
TEST_F(TeamSync, MirrorsLessonsAndRulesAndSendsTheRoleWhole) {
  // One lesson is sent as an object and the other as an array, so both forms reach the disk: the
  // team-wide one under `_`, the project one in the role's folder.
  fake.answer("GET", "/base/v1/sync",
              {200, sync_body({{{"id", "w1"}, {"scope", "team"}, {"lesson", lesson_json("wide")}},
                               json::array({"r1", "team_project", lesson_json("mine")})},
                              {rule_json("g1")})});
  ASSERT_TRUE(run_team_sync(link(), session, "developer:strict"));
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/base/v1/sync");
  // The server gets the role with its suffix, while the local folder is named by the plain role.
  EXPECT_EQ(requests[0].query, "project=git.example%2Facme%2Fapi&role=developer%3Astrict");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer team-key");
  EXPECT_EQ(requests[0].header("User-Agent"), "wendro/0.11.0");
  EXPECT_TRUE(fs::exists(teams() / "_" / "w1.md"));
  EXPECT_TRUE(fs::exists(role_folder() / "r1.md"));
  EXPECT_EQ(registry_ids(), json({"g1@\"T\""}));
  // For a guidance rule the native text itself becomes the artifact file.
  EXPECT_EQ(testing::read_text(root.path() / "data" / "learning" / ".evolution" / "g1" / "artifact" / "GUIDANCE.md"),
            "do g1");
  EXPECT_TRUE(attached());  // reviewer and reviewer:strict share one record

  // The next answer drops r1 and g1: their files and record go, other files stay.
  testing::write_text(role_folder() / "notes.txt", "kept");
  fake.answer("GET", "/base/v1/sync", {200, R"([[],[]])"});
  ASSERT_TRUE(run_team_sync(link(), session, "developer"));
  EXPECT_FALSE(fs::exists(role_folder() / "r1.md"));
  EXPECT_FALSE(fs::exists(teams() / "_" / "w1.md"));
  EXPECT_TRUE(fs::exists(role_folder() / "notes.txt"));
  EXPECT_EQ(registry_ids(), json::array());
  EXPECT_FALSE(fs::exists(root.path() / "data" / "learning" / ".evolution" / "g1"));
}

// An answer is applied whole or not at all: one bad entry must leave the files and the registry of
// the last good sync as they were.
TEST_F(TeamSync, RefusedAnswersChangeNothingAndDetachTheKey) {
  fake.answer("GET", "/base/v1/sync", {200, sync_body({{{"id", "keep"}, {"scope", "team"}, {"lesson", lesson_json("k")}}},
                                                      {rule_json("g1")})});
  ASSERT_TRUE(run_team_sync(link(), session, "developer"));
  // A behaviour of this install that a team must never overwrite.
  json held = json::parse(testing::read_text(registry()));
  // Added to the registry by hand without a team origin, so it stands for a behaviour made on this
  // install.
  held["records"].push_back(testing::evolution_record_json("mine", "guidance", "shadow"));
  testing::write_text(registry(), held.dump());
  // Taken after the hand edit, so it holds both `g1` and `mine`.
  const json before = registry_ids();

  const json keep = {{{"id", "keep"}, {"scope", "team"}, {"lesson", lesson_json("k")}}};
  // None of these answers lists `g1`, and several leave out `keep`, so an answer applied only in
  // part would show as a lost record or file. Rule `s` names a script but carries none. The empty
  // body gives the same error as the text `null`, whose end is column 4.
  const std::pair<std::string, std::string> cases[] = {
      {sync_body({{{"id", "../x"}, {"scope", "team"}, {"lesson", lesson_json("x")}}}, json::array()),
       "the team server sent a lesson id that is not a file name: \"../x\""},
      {sync_body({{{"id", "l"}, {"scope", "local"}, {"lesson", lesson_json("x")}}}, json::array()),
       "the team server sent lesson 'l' of scope Local"},
      {sync_body(keep, {rule_json("mine")}),
       "team `T` sent rule 'mine', which this install already holds as its own or another team's"},
      {sync_body(keep, {rule_json("d"), rule_json("d")}), "team `T` sent rule 'd' twice"},
      {sync_body(keep, {rule_json("a/b")}), "invalid generated artifact file name 'a/b'"},
      {sync_body(keep, {rule_json("s", {{"script_path", "run.sh"}})}),
       "team `T` sent rule 's' with a script that is not the one it names"},
      {"", "The team server's answer cannot be read: invalid type: null, expected struct Sync at line 1 column 4"},
      {R"({"lessons":[]})", "The team server's answer cannot be read: missing field `rules` at line 1 column 14"},
  };
  // The cases run one after another on the same folder, so damage done by one would also fail
  // those after it.
  for (const auto& [body, text] : cases) {
    fake.answer("GET", "/base/v1/sync", {200, body});
    auto outcome = run_team_sync(link(), session, "developer");
    ASSERT_FALSE(outcome) << body;
    EXPECT_EQ(outcome.error().to_string(), text);
    // A refused answer also ends the attachment that the earlier good sync had set, so the session
    // no longer counts as using the team.
    EXPECT_FALSE(attached());
    EXPECT_TRUE(fs::exists(teams() / "_" / "keep.md")) << body;
    EXPECT_EQ(registry_ids(), before) << body;
  }
  // With an error status the message comes from the server's own JSON, and its escape character is
  // replaced before the text can reach a terminal.
  fake.answer("GET", "/base/v1/sync", {503, R"({"error":"down for \u001b[31mrepair"})"});
  auto down = run_team_sync(link(), session, "developer");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().to_string(), "down for \xEF\xBF\xBD[31mrepair");
}

TEST_F(TeamSync, AClearTextAddressIsRefusedBeforeAnythingIsSent) {
  // Only the address changes; the key stays in place, so the last check can show that it is not
  // printed.
  config::TeamLink remote = link();
  remote.url = "http://192.168.1.5:7870";
  ::testing::internal::CaptureStderr();
  auto outcome = run_team_sync(remote, session, "developer");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(outcome);
  // The reason is printed as well as returned, and it tells the user what sessions will do without
  // the team.
  EXPECT_EQ(err,
            "team `T` not synced; sessions in its repositories use the local store alone: `http://192.168.1.5:7870` "
            "must be an https:// address: the key would cross the network in clear text\n");
  EXPECT_EQ(err.find("team-key"), std::string::npos);
}

// Syncs are held back per team, project and plain role, so a new session does not ask the server
// again within the minute.
TEST_F(TeamSync, SpawnSyncsOncePerMinutePerTeamProjectAndPlainRole) {
  fake.answer("GET", "/base/v1/sync", {200, R"({"lessons":[],"rules":[]})"});
  const std::vector<config::TeamLink> teams{link()};
  spawn_team_sync(teams, session, "developer");
  ASSERT_TRUE(fake.wait_for(1));
  // Lets the first sync end, so that what holds back the next call is the time limit and not a
  // task still at work.
  settle();
  // Shares the record of the plain role, so it sends nothing; the other project below has a record
  // of its own and does send.
  spawn_team_sync(teams, session, "developer:strict");
  spawn_team_sync(teams, record::TeamSession{"T", "git.example/other"}, "developer");
  ASSERT_TRUE(fake.wait_for(2));
  settle();
  // Counted after the tasks have ended, so a request from the held back call would be seen here.
  EXPECT_EQ(fake.count(), 2u);
  EXPECT_TRUE(attached());

  // A minute after the last start or end, the key syncs again.
  (*supervisor::learning::lock_sync_records())[supervisor::learning::sync_record_key("T", session.project, "developer")]
      .started -= std::chrono::seconds(60);
  // The start time was moved back by the full 60 seconds, which lets the same call through without
  // a real wait.
  spawn_team_sync(teams, session, "developer");
  ASSERT_TRUE(fake.wait_for(3));

  ::testing::internal::CaptureStderr();
  // With no matching entry the problem is only printed, and it is printed before the call returns,
  // as the capture is read straight away.
  spawn_team_sync({}, session, "developer");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "no [[teams]] entry is named `T`\n");
}

// Adds a personal store next to the team copy, so a test can tell where a lesson ended up by
// counting files in each.
class TeamShare : public TeamSync {
 protected:
  config::LoadedConfig config() const {
    config::LoadedConfig c;
    c.teams = {link()};
    return c;
  }
  // The type and the presence of a stated rule decide where a lesson goes, so tests vary these and
  // keep the rest fixed.
  memory::Lesson note(const std::string& type) const {
    memory::Lesson l = memory::default_lesson();
    l.content = "the api uses snake case";
    l.title = "naming";
    l.memory_type = type;
    l.role = "developer";
    l.project = "api";
    l.created = "2026-01-01T00:00:00Z";
    return l;
  }
  // Named after the lesson's own project `api`, not the session's project key, and outside the
  // teams folder.
  fs::path personal() const { return root.path() / "data" / "learning" / "api" / "developer"; }
  // Counts only `.md` files, so other files do not matter, and a folder that was never made counts
  // as 0.
  static std::size_t files_in(const fs::path& folder) {
    std::size_t n = 0;
    if (fs::exists(folder))
      for (const auto& e : fs::directory_iterator(folder)) n += e.path().extension() == ".md";
    return n;
  }
  // Writes the attached record directly, so a test can share lessons without a sync that would add
  // to the request count.
  void attach() {
    (*supervisor::learning::lock_sync_records())[supervisor::learning::sync_record_key("T", session.project,
                                                                                      "developer")] = {{}, true};
  }
};

TEST_F(TeamShare, OrientationGoesToTheTeamWithACopyAndFallsBackWhenRefused) {
  // Not attached: the personal store, nothing sent.
  ASSERT_TRUE(share_lesson_with_team(config(), note("orientation"), session));
  EXPECT_EQ(fake.count(), 0u);
  EXPECT_EQ(files_in(personal()), 1u);
  // Empties the personal store, so that a lesson found there later can only come from a later
  // step.
  fs::remove_all(personal());

  attach();
  fake.answer("POST", "/base/v1/lessons", {201, R"({"id":"abc-12"})"});
  ASSERT_TRUE(share_lesson_with_team(config(), note("orientation"), session));
  ASSERT_EQ(fake.count(), 1u);
  // Only the start of the body is compared. The project is the session's key, not the `api` in the
  // lesson.
  const std::string body = fake.requests()[0].body;
  EXPECT_EQ(body.rfind(R"({"project":"git.example/acme/api","scope":"team_project","lesson":{"content":)", 0), 0u)
      << body;
  // The copy takes its name from the id the server returned, so the server's answer is needed
  // before the file can be written.
  EXPECT_TRUE(fs::exists(role_folder() / "abc-12.md"));
  EXPECT_EQ(files_in(personal()), 0u);

  // An id that is no file name: kept on the server only.
  fake.answer("POST", "/base/v1/lessons", {201, R"({"id":"../x"})"});
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(share_lesson_with_team(config(), note("experience"), session));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "team `T`: lesson sent but not kept in its copy: the team server sent a lesson id that is not a file "
            "name: \"../x\"\n");
  // Still only the file from the first share. The lesson did reach the server, so it must not be
  // stored personally as well.
  EXPECT_EQ(files_in(role_folder()), 1u);
  EXPECT_EQ(files_in(personal()), 0u);

  fake.answer("POST", "/base/v1/lessons", {503, R"({"error":"busy"})"});
  ::testing::internal::CaptureStderr();
  // The call succeeds although the server refused, because the lesson is not lost: it lands in the
  // personal store.
  ASSERT_TRUE(share_lesson_with_team(config(), note("orientation"), session));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "team `T`: lesson not sent, stored here instead: busy\n");
  EXPECT_EQ(files_in(personal()), 1u);
}

// A rule the user stated is kept here in any case; the team gets a copy only if its scope allows.
TEST_F(TeamShare, StatedRulesAreKeptHereAndSentAsLocal) {
  attach();
  // Makes a lesson with the user's quote behind it. The provenance repeats the content, scope,
  // project and role of the lesson, so the two agree.
  auto stated = [&](const std::string& scope) {
    memory::Lesson rule = note("learning");
    rule.scope = scope;
    rule.user_rule = record::UserRuleProvenance{};
    rule.user_rule->quote = "use snake case";
    rule.user_rule->session = "s";
    rule.user_rule->message_id = "m";
    rule.user_rule->content = rule.content;
    rule.user_rule->scope = scope;
    rule.user_rule->project = rule.project;
    rule.user_rule->role = rule.role;
    return rule;
  };
  memory::Lesson rule = stated("scoped");
  fake.answer("POST", "/base/v1/lessons", {201, R"({"id":"r"})"});
  ASSERT_TRUE(share_lesson_with_team(config(), rule, session));
  ASSERT_EQ(fake.count(), 1u);
  // The scope `scoped` of this install is sent under the name `local`.
  EXPECT_NE(fake.requests()[0].body.find(R"("scope":"local")"), std::string::npos);
  EXPECT_EQ(files_in(personal()), 1u);

  // A global rule and a plain lesson stay here only.
  ASSERT_TRUE(share_lesson_with_team(config(), stated("global"), session));
  // This lesson has the same type as the rule but no stated rule behind it, so it is not sent,
  // unlike the orientation and experience lessons above.
  ASSERT_TRUE(share_lesson_with_team(config(), note("learning"), session));
  EXPECT_EQ(fake.count(), 1u);
}

TEST_F(TeamSync, ReportsGoOutUnderTheHashedSessionId) {
  // The hash is the first 16 hex digits of the SHA-256 of the id, here the well-known digest of
  // `abc`.
  EXPECT_EQ(hash_session_id("abc"), "ba7816bf8f01cfea");
  fake.answer("POST", "/base/v1/injections", {204, ""});
  InjectionReport report;
  report.session = hash_session_id("s-1");
  report.project = session.project;
  // Only this list is filled, so the body below shows that empty lists are written as `[]` and not
  // left out.
  report.denied = {"g1"};
  report_injection_to_team({link()}, "T", report);
  // The report goes out in the background, so the request has to arrive before it can be read.
  ASSERT_TRUE(fake.wait_for(1));
  EXPECT_EQ(fake.requests()[0].path, "/base/v1/injections");
  EXPECT_EQ(fake.requests()[0].body, R"({"session":")" + hash_session_id("s-1") +
                                         R"(","project":"git.example/acme/api","lessons":[],"rules":[],"denied":["g1"],"missed":[]})");

  VerdictReport verdict;
  verdict.session = "h";
  verdict.api_calls = 3;
  // Both `passed` and the outcome are unset and must be sent as null, so that not known stays
  // distinct from failed.
  verdict.grade = TurnGrade{std::nullopt, {{"g1", true}}};
  fake.answer("POST", "/base/v1/verdicts", {204, ""});
  report_verdict_to_team({link()}, "T", verdict);
  ASSERT_TRUE(fake.wait_for(2));
  EXPECT_EQ(fake.requests()[1].body,
            R"({"session":"h","passed":null,"api_calls":3,"used":[],"shadowed":[],"grade":{"outcome":null,"applies":{"g1":true}}})");
  report_verdict_to_team({}, "T", verdict);  // no entry: nothing sent
  // Gives a request sent by mistake time to arrive before the count is read.
  settle();
  EXPECT_EQ(fake.count(), 2u);
}

}  // namespace
}  // namespace wendro::team
