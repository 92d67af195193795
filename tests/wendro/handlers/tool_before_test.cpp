// The tool-before handler in process: the own-folder guard as a table of
// calls, the session's guards, the rule checks and the running calls.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/evolution_record.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/mount_namespace.hpp"
#include "wendro/accounting/activity_log.hpp"
#include "wendro/accounting/activity_rows.hpp"
#include "wendro/config/config_file.hpp"
#include "wendro/config/template.hpp"
#include "wendro/handlers/handlers.hpp"
#include "wendro/handlers/tool_before.hpp"
#include "wendro/memory/lesson.hpp"
#include "wendro/memory/store.hpp"
#include "wendro/session/context.hpp"
#include "wendro/session/guardrails.hpp"
#include "wendro/session/live_table.hpp"
#include "wendro/supervisor/learning/evolution/local_decisions.hpp"
#include "wendro/supervisor/learning/evolution/registry.hpp"
#include "wendro/session/session_tables.hpp"
#include "wendro/supervisor/rule_checks/rule_check.hpp"

namespace wendro::handlers {
namespace {

using nlohmann::json;
using wendro::testing::ScopedEnv;
using wendro::testing::TempDir;
namespace fs = std::filesystem;

config::LoadedConfig tool_before_config() {
  // Dereferenced without a check: the default template has to validate, or no test here can run.
  return *config::validate_config_file(config::default_config_template());
}

hooks::HookEvent tool_before_event(const std::string& session, json calls, const std::string& role = "") {
  json p = {{"session_id", session}, {"role", role},   {"workdir", "/w"},
            {"project", "p"},         {"messages", json::array()}, {"calls", std::move(calls)}};
  // Goes through the event reader instead of filling the struct by hand, so the calls are parsed
  // from JSON. An event that is refused is recorded as a failure and replaced by an empty one,
  // which lets the test run on to its own checks.
  auto event = hooks::read_hook_event("tool.before", p);
  if (!event) ADD_FAILURE() << event.error().message;
  return event ? *event : hooks::HookEvent{};
}

json tool_before_call(const std::string& id, const std::string& tool, json arguments, json own = json::object()) {
  json call = {{"id", id}, {"tool", tool}, {"server", ""}, {"arguments", std::move(arguments)}, {"rules", json::array()}};
  // `own` is merged last, to add keys such as `script_call_id` or `denied`, or to replace a
  // default.
  call.update(own);
  return call;
}

// A data folder under a home folder, with the plugin's effects declared.
struct ToolBeforeFixture {
  // The order of the members matters: each path is built from the one before it, and the
  // environment is set before the configuration is made and before a test asks for a path in the
  // data folder.
  TempDir root;
  std::string home = (root / "Home").string();
  std::string data = home + "/.local/share/wendro";
  ScopedEnv env{{"HOME", home}, {"WENDRO_DATA_DIR", data}, {"WENDRO_CONFIG_PATH", std::nullopt}};
  config::LoadedConfig config = tool_before_config();

  session::LiveSession session(const std::string& id, std::vector<std::string> effects = {"deny", "lift"}) {
    session::LiveSession state = session::attach_session_state(id, "m", nullptr);
    // Written straight into the session, since no handshake takes place in process. An empty list
    // stands for a plugin that cannot deny.
    state.data.allowed_effects["tool.before"] = std::move(effects);
    state.data.workdir = "/w";
    return state;
  }

  // The call ids the answer denies, and the answer.
  std::pair<std::vector<std::string>, hooks::HookAnswer> judge(session::LiveSession& state, json calls) {
    // Goes through the dispatcher, so the guards run in the order the handler gives them. `state`
    // is passed by reference, which lets a test read the running calls afterwards.
    auto answer = dispatch_hook_event(tool_before_event(state.id, std::move(calls), state.role_name), state, config, {});
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().to_string());
    std::vector<std::string> denied;
    if (answer)
      for (const hooks::DenyCall& deny : answer->deny) denied.push_back(deny.call_id);
    // When the handler fails, the list is empty as well, but the expectation above has already
    // recorded the failure.
    return {denied, answer ? *answer : hooks::HookAnswer{}};
  }
};

TEST(ToolBeforeGuard, SpillCodeAndCommandSegments) {
  // Ids that differ only in letter case share one code, and an empty id has none.
  EXPECT_EQ(session_spill_code("s1"), "x2y1cf42");
  EXPECT_EQ(session_spill_code("S1"), "x2y1cf42");
  EXPECT_EQ(session_spill_code(""), std::nullopt);
  EXPECT_EQ(kOwnFolderDenial.size(), 229u);

  using Segments = std::vector<std::string>;
  // The cut is made at each single `&`, so `&&` leaves an empty segment between "b" and "c".
  EXPECT_EQ(split_command_segments("a;b&&c|d"), (Segments{"a", "b", "", "c", "d"}));
  // A `;` inside single quotes or behind a backslash does not cut. `$(` and `)` do cut, even
  // inside double quotes, because a shell runs the command there too; the `$` stays with the
  // segment before it.
  EXPECT_EQ(split_command_segments("echo 'x;y' \"p$(q)r\" a\\;b"), (Segments{"echo 'x;y' \"p$", "q", "r\" a\\;b"}));
  // An empty command is one empty segment, not an empty list.
  EXPECT_EQ(split_command_segments(""), Segments{""});
  // Leading assignments are skipped to reach the word that is run.
  EXPECT_EQ(segment_command_word(" FOO=1 _B=2 cat x"), "cat");
  // A shell variable's name cannot begin with a digit, so "1A=2" is taken as the command itself.
  EXPECT_EQ(segment_command_word("1A=2 cat"), "1A=2");
  // With assignments alone there is no command word.
  EXPECT_EQ(segment_command_word("A=1"), std::nullopt);
}

TEST(ToolBeforeGuard, KeepsAgentsOutOfTheDataFolder) {
  ToolBeforeFixture f;
  session::LiveSession state = f.session("s1");
  const std::string& d = f.data;
  // Holds the code of "s1", the session that is judged here, which makes it that session's own
  // output.
  const std::string own_spill = d + "/adapters/p/spill/a/b/c/x2y1cf42/out.txt";
  const std::string lesson = d + "/learning/lessons/l1.md";
  // The lesson may be read because the turn's memory pack names its path. "l2.md" lies in the same
  // folder but is not cited, so reading it is denied.
  state.data.turn.active_memory_pack = "Lessons:\n- see " + lesson + " for this";
  struct Case {
    std::string tool;
    json arguments;
    bool denied;
  };
  // Several rows come in pairs that differ in one thing. `cat` on the own spill file passes, while
  // `cp` of it, or `cat` with its output sent into the data folder, does not. The cited lesson may
  // be read but not written, and "READ_FILE" counts as a read in capitals too. The path with
  // "Wendro", "./" and "../" shows that paths are resolved and compared without regard to letter
  // case, and `~` and `${HOME}` are both expanded.
  const Case cases[] = {
      {"Read", {{"file_path", d + "/sessions/x.json"}}, true},
      {"Read", {{"file_path", "/w/src/main.cpp"}}, false},
      {"Bash", {{"command", "cat ~/.local/share/wendro/config/.env"}}, true},
      {"Bash", {{"command", "cat ${HOME}/.local/share/wendro/config/.env"}}, true},
      {"Bash", {{"command", "FOO=1 cat " + own_spill + " | wc -l"}}, false},
      {"Bash", {{"command", "cp " + own_spill + " /tmp/x"}}, true},
      {"Bash", {{"command", "cat " + own_spill + " > " + d + "/learning/x"}}, true},
      {"Read", {{"file_path", d + "/adapters/p/spill/a/b/c/zzzzzzzz/out.txt"}}, true},
      {"Read", {{"file_path", own_spill}}, false},
      {"Read", {{"file_path", own_spill}, {"workdir", d}}, true},
      {"Bash", {{"command", "rm -rf /w/build"}}, false},
      {"Read", {{"file_path", lesson}}, false},
      {"Read", {{"file_path", d + "/learning/lessons/l2.md"}}, true},
      {"Write", {{"file_path", lesson}}, true},
      {"mcp__fs__READ_FILE", {{"path", lesson}}, false},
      {"mcp__fs__write_file", {{"path", lesson}}, true},
      {"Read", {{"file_path", f.home + "/.local/share/Wendro/./sessions/../Sessions/x.json"}}, true},
      {"Read", json(json{{"file_path", d + "/sessions/x.json"}}.dump()), true},  // arguments sent as a JSON text
      {"Read", json::array({d + "/sessions/x.json"}), false},
  };
  json calls = json::array();
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The id is the row's index, so a mismatch names the row: "c5" is the `cp` command. All rows
    // travel in one event, which also checks that the denials keep the order of the calls.
    const std::string id = "c" + std::to_string(i);
    calls.push_back(tool_before_call(id, cases[i].tool, cases[i].arguments));
    if (cases[i].denied) expected.push_back(id);
  }
  auto [denied, answer] = f.judge(state, calls);
  EXPECT_EQ(denied, expected);
  for (const hooks::DenyCall& deny : answer.deny) EXPECT_EQ(deny.reason, kOwnFolderDenial);

  // A configuration file set elsewhere is protected as its own root.
  ScopedEnv elsewhere({{"WENDRO_CONFIG_PATH", (f.root / "etc" / "wendro.toml").string()}});
  // The file lies beside the home folder, outside the data folder, and is not created: its path
  // alone is enough for a denial.
  auto [config_denied, config_answer] =
      f.judge(state, json::array({tool_before_call("r", "Read", {{"file_path", (f.root / "etc" / "wendro.toml").string()}})}));
  EXPECT_EQ(config_denied, std::vector<std::string>{"r"});
}

// The data folder moved while the server runs, or the link that names it
// pointed at another folder, and a folder made at the configured path since:
// the folder opened and the one the path names now are both wendro's.
TEST(ToolBeforeGuard, KeepsAgentsOutOfTheFolderTheConfiguredPathNamesNow) {
  for (const bool repoint : {false, true}) {
    SCOPED_TRACE(repoint ? "the link pointed elsewhere" : "the folder moved");
    ToolBeforeFixture f;
    const fs::path opened = f.data;
    // Without `repoint` the configured path is the folder itself, which is then moved away; with
    // it, the path is a link whose target changes.
    const fs::path named = repoint ? f.root / "link" : opened;
    fs::create_directories(opened / "config");
    if (repoint) fs::create_directory_symlink(opened, named);
    f.env.set("WENDRO_DATA_DIR", named.string());
    session::LiveSession state = f.session("s1");
    auto cat = [](const fs::path& file) { return json{{"command", "cat " + file.string()}}; };
    // Has to come before the move: this call makes the process open the folder while the
    // configured path still leads to it. The checks below rely on that folder being remembered.
    ASSERT_EQ(f.judge(state, json::array({tool_before_call("c0", "Bash", cat(named / "config" / ".env"))})).first,
              std::vector<std::string>{"c0"});
    const fs::path now = wendro::testing::move_or_repoint(opened, named, repoint, f.root / (repoint ? "other" : "moved"));
    // Puts a file behind the configured path again, so that the path now names a folder other than
    // the one opened.
    wendro::testing::write_text(named / "config" / ".env", "STAVRIN_API_KEY=sk-new-4567\n");
    // "c1" uses the configured path as it stands now, "c2" the place of the folder that was opened
    // first, and "c3" a path outside both.
    auto [denied, answer] = f.judge(state, json::array({tool_before_call("c1", "Bash", cat(named / "config" / ".env")),
                                                       tool_before_call("c2", "Bash", cat(now / "config" / ".env")),
                                                       tool_before_call("c3", "Bash", cat("/w/notes.md"))}));
    EXPECT_EQ(denied, (std::vector<std::string>{"c1", "c2"}));
  }
}

// A data folder on an overlay's merged view: its places in the overlay's
// layers, the upper one that holds what wendro wrote through it and the
// lower one it came from, are wendro's folder too, and stay so where the
// layers are renamed since.
TEST(ToolBeforeGuard, KeepsAgentsOutOfTheLayersOfAnOverlayThatHoldsTheDataFolder) {
  ToolBeforeFixture f;
  const fs::path top = f.root.path();
  // Laid down before the mount, so the merged view starts out showing this file as
  // data/config/.env.
  wendro::testing::write_text(top / "lower" / "data" / "config" / ".env", "STAVRIN_API_KEY=sk-lower-0123\n");
  // The upper layer, the overlay's work folder and the mount point must exist before the mount. An
  // overlay also needs the first two on one file system, which a common parent gives here.
  for (const char* folder : {"u", "w", "ov"}) fs::create_directories(top / folder);
  const std::string options = "lowerdir=" + (top / "lower").string() + ",upperdir=" + (top / "u").string() +
                              ",workdir=" + (top / "w").string();
  // The mount is made in a mount namespace of its own. The lambda passes the denied ids out
  // through `lines`; a text it returns is the reason the mount could not be made, and it turns
  // into a skip below.
  const auto run = wendro::testing::in_mount_namespace([&](std::vector<std::string>& lines) -> std::optional<std::string> {
    if (auto why = wendro::testing::mount_or_why("overlay", "overlay", (top / "ov").string(), options)) return why;
    f.env.set("WENDRO_DATA_DIR", (top / "ov" / "data").string());
    // Written through the merged view: the overlay leaves the lower file as it is and puts the
    // changed copy in the upper layer, at the path of `upper_env`.
    wendro::testing::write_text(top / "ov" / "data" / "config" / ".env", "STAVRIN_API_KEY=sk-own-0123\n");
    session::LiveSession state = f.session("s1");
    const fs::path upper_env = top / "u" / "data" / "config" / ".env";
    // "c0" reads the copy in the upper layer, "c1" the file in the lower one, and "c2" removes the
    // upper layer's whole data folder. "c3" is the control: "work" is in neither layer, so it
    // passes.
    auto [denied, answer] = f.judge(
        state, json::array({tool_before_call("c0", "Bash", {{"command", "cat " + upper_env.string()}}),
                            tool_before_call("c1", "Read", {{"file_path", (top / "lower" / "data" / "config" / ".env").string()}}),
                            tool_before_call("c2", "Bash", {{"command", "rm -rf " + (top / "u" / "data").string()}}),
                            tool_before_call("c3", "Bash", {{"command", "cat " + (top / "work" / "notes.md").string()}})}));
    // Stored before the renames; the second round is appended, so the final list keeps the order
    // of the calls.
    lines = denied;
    // The layers renamed since: their places were taken with the folder.
    fs::rename(top / "u", top / "u-moved");
    fs::rename(top / "lower", top / "lower-moved");
    // The same two files under their new names, which no setting mentions, and again a path
    // outside as the control.
    auto moved = f.judge(
        state, json::array({tool_before_call("c4", "Bash", {{"command", "cat " + (top / "u-moved/data/config/.env").string()}}),
                            tool_before_call("c5", "Read", {{"file_path", (top / "lower-moved/data/config/.env").string()}}),
                            tool_before_call("c6", "Bash", {{"command", "cat " + (top / "work" / "notes.md").string()}})}));
    lines.insert(lines.end(), moved.first.begin(), moved.first.end());
    return std::nullopt;
  });
  // Where the system refuses the mount there is nothing to check, so the test is skipped and does
  // not fail.
  if (run.refused) GTEST_SKIP() << *run.refused;
  EXPECT_EQ(run.lines, (std::vector<std::string>{"c0", "c1", "c2", "c4", "c5"}));
}

TEST(ToolBeforeGuard, RunningCallsAreTheAllowedChangingOnes) {
  ToolBeforeFixture f;
  // Each call stands for one case: "ok" is allowed, "own" reads the data folder, "script" comes
  // from within another call, and "gone" reaches the handler already denied.
  const json calls = json::array({
      tool_before_call("ok", "Bash", {{"command", "make"}}),
      tool_before_call("own", "Read", {{"file_path", f.data + "/sessions/a.json"}}),
      tool_before_call("script", "Bash", {{"command", "make"}}, {{"script_call_id", "s"}}),
      tool_before_call("gone", "Bash", {{"command", "make"}}, {{"denied", "user"}}),
  });
  for (const std::vector<std::string>& effects : {std::vector<std::string>{"deny"}, std::vector<std::string>{}}) {
    // A client-chosen id with the authorizer agents' prefix is an ordinary session.
    session::LiveSession state = f.session("authorizer-agent-mine", effects);
    // An old entry under the id of a call that comes again. Its time must be replaced, which the
    // check for a value above 1 shows.
    state.data.turn.evidence.calls_running["ok"] = 1;
    f.judge(state, calls);
    std::vector<std::string> running;
    for (const auto& [id, at] : state.data.turn.evidence.calls_running) {
      running.push_back(id);
      EXPECT_GT(at, 1u);
    }
    // With "deny" the handler stops "own", so "ok" alone is running. Without that effect "own"
    // cannot be stopped and is noted too. "script" and "gone" are in neither list.
    EXPECT_EQ(running, effects.empty() ? (std::vector<std::string>{"ok", "own"}) : std::vector<std::string>{"ok"});
  }
}

TEST(ToolBeforeGuard, AHandWrittenGuardDeniesWhileTheAuthorizerIsOff) {
  ToolBeforeFixture f;
  f.config.authorizer.enabled = false;
  // Guards are tried in the order of the file. The first depends on "github" through `has`, the
  // second is narrow, and the third takes any Bash call the others left.
  auto units = config::parse_guardrail_file(R"toml(
[[guard]]
match = "Bash(command=^git push)"
has = "github"
message = "Pushes go through review."

[[guard]]
match = "Bash(command=rm -rf)"
message = "No recursive removal."

[[guard]]
match = "Bash"
message = "Never reached for a call an earlier guard took."
)toml");
  ASSERT_TRUE(units) << units.error().to_string();
  const json calls = json::array({tool_before_call("push", "Bash", {{"command", "git push"}}),
                                  tool_before_call("rm", "Bash", {{"command", "rm -rf /w/x"}})});
  // In the second pass the plugin also declares "register" for session.start, and then the same
  // guards give no denial here.
  for (const bool registers : {false, true}) {
    session::LiveSession state = f.session("g1");
    if (registers) state.data.allowed_effects["session.start"] = {"register"};
    (void)session::load_session_guardrails("g1", *units);
    // The guards are kept by session id, outside `state`, so they are loaded before the judging
    // and dropped right after it. Otherwise they would still be there for the next pass, which
    // uses "g1" again.
    auto [denied, answer] = f.judge(state, calls);
    session::forget_session_guardrails("g1");
    if (registers) {
      EXPECT_TRUE(denied.empty());
      continue;
    }
    // The session knows no server "github" yet, so the first guard stays out and "git push" falls
    // through to the third. "rm -rf" is taken by the second before the third is reached.
    ASSERT_EQ(answer.deny.size(), 2u);
    EXPECT_EQ(answer.deny[0].reason, "[guardrail] Never reached for a call an earlier guard took.");
    EXPECT_EQ(answer.deny[1].reason, "[guardrail] No recursive removal.");
    // With the server known, the first guard applies, and the same "git push" now gets its
    // message.
    state.data.guard_calls.servers.insert("github");
    // The guards were forgotten above and must be loaded again. The lambda lets them be dropped
    // after the judging and still hand its result to the two existing names.
    std::tie(denied, answer) = [&] {
      (void)session::load_session_guardrails("g1", *units);
      auto judged = f.judge(state, calls);
      session::forget_session_guardrails("g1");
      return judged;
    }();
    ASSERT_FALSE(answer.deny.empty());
    EXPECT_EQ(answer.deny[0].reason, "[guardrail] Pushes go through review.");
  }
}

// The evolution registry of a test's data folder: records laid out by hand,
// or a file that does not read.
void write_registry(const json& records) {
  // The path depends on the environment, so a fixture must be alive before this is called. An
  // earlier registry is replaced as a whole.
  wendro::testing::write_text(*evolution::evolution_registry_path(),
                              json{{"schema_version", 3}, {"records", records}}.dump());
}
json record_with_origin(const std::string& id, const std::string& origin) {
  json record = wendro::testing::evolution_record_json(id, "guard", "active");
  // Starts from a plain active guard; the origin is what sets a shared record apart from a local
  // one.
  record["origin"] = origin;
  return record;
}

TEST(ToolBeforeOverrides, FailClosedForTheGuards) {
  ToolBeforeFixture f;
  struct Case {
    // Whether the authorizer's override stands for a guard of this name.
    std::string name;
    bool stands;
  };
  write_registry(json::array({wendro::testing::evolution_record_json("local", "guard", "active"),
                              record_with_origin("shared", "acme")}));
  // The part after `#` is dropped for the lookup: "shared#12" is judged by the record "shared" and
  // refused, "local#2" by "local" and accepted. Names without a record, such as "hand-written" or
  // the rule check, may be overridden as long as the registry reads.
  for (const Case& c : {Case{"hand-written", true}, Case{"local", true}, Case{"local#2", true},
                        Case{"shared", false}, Case{"shared#12", false}, Case{"rule-check:ab12", true}})
    EXPECT_EQ(authorizer_may_override(c.name), c.stands) << c.name;
  wendro::testing::write_text(*evolution::evolution_registry_path(), "{not json");
  // Without a readable registry nothing tells a shared guard from a local one, so the answer is no
  // for each name, even for "hand-written", which was accepted above.
  for (const std::string name : {"hand-written", "local", "shared#1"})
    EXPECT_FALSE(authorizer_may_override(name)) << name;
}

// A generated guard that acts is noted under its full unit name; one under
// test books a shadow match and the process counts it; a denial for a session
// of a team whose registry does not read says so in bright red and stands.
TEST(ToolBeforeGuard, GeneratedGuardsActObserveAndReport) {
  ToolBeforeFixture f;
  f.config.authorizer.enabled = false;
  json acting = wendro::testing::evolution_record_json("g", "guard", "active");
  write_registry(json::array({acting, wendro::testing::evolution_record_json("s", "guard", "shadow"),
                              wendro::testing::evolution_record_json("c", "guard", "candidate")}));
  wendro::testing::write_text(*evolution::evolution_record_directory("g") / "GUIDANCE.md", "guard text");
  // The decision is recorded for the record as the registry returns it, so the registry has to be
  // written first.
  ASSERT_TRUE(evolution::record_local_decision(**evolution::find_evolution_record("g"),
                                               evolution::LocalDecision::approved));
  auto guarded = [&](const std::string& unit) {
    auto units = config::parse_guardrail_file(R"toml(
[[guard]]
match = "Bash(command=rm -rf)"
message = "No recursive removal."
)toml");
    EXPECT_TRUE(units);
    // Parsed like a guard written by hand and then marked with the unit it comes from. An empty
    // `unit` leaves it unmarked, as the team session below needs.
    if (!unit.empty()) units->guards[0].generated = config::GeneratedBy{unit, false};
    return *units;
  };
  const json rm = json::array({tool_before_call("rm", "Bash", {{"command", "rm -rf /w/x"}})});
  struct Case {
    std::string unit;
    bool denies;
    std::uint64_t shadow_matches;
  };
  // The guard and the call are the same each time, and only the state of the unit's record
  // differs: the active one denies, the shadow one lets the call through and counts a match, and
  // the candidate does neither.
  for (const Case& c : {Case{"g#2", true, 0}, Case{"s#1", false, 1}, Case{"c", false, 0}}) {
    session::LiveSession state = f.session("gen");
    session::SessionIdScope scope("gen");
    (void)session::take_pending_exposure("gen");
    // The counter belongs to the process and may already stand above zero, so the test compares
    // the difference before and after the call. The pending exposure is emptied above for the same
    // reason.
    const std::uint64_t counted = evolution::evolution_event_count("shadow_match");
    (void)session::load_session_guardrails("gen", guarded(c.unit));
    auto [denied, answer] = f.judge(state, rm);
    session::forget_session_guardrails("gen");
    EXPECT_EQ(denied.size(), c.denies ? 1u : 0u) << c.unit;
    EXPECT_EQ(evolution::evolution_event_count("shadow_match") - counted, c.shadow_matches) << c.unit;
    // The set holds the full unit name "g#2", not the record's id "g". The shadow unit's match
    // must not show up in it.
    auto [treatment, control] = session::take_pending_exposure("gen");
    EXPECT_EQ(treatment, c.denies ? std::set<std::string>{c.unit} : std::set<std::string>{}) << c.unit;
  }
  // The match is also counted in the registry, under the record's id and not under "s#1".
  EXPECT_EQ((*evolution::find_evolution_record("s"))->shadow_matches, 1u);

  // Broken only now, because the cases above need a registry that reads.
  wendro::testing::write_text(*evolution::evolution_registry_path(), "{not json");
  session::LiveSession state = f.session("team");
  state.data.team = record::TeamSession{"acme", "p"};
  (void)session::load_session_guardrails("team", guarded(""));
  ::testing::internal::CaptureStderr();
  auto [denied, answer] = f.judge(state, rm);
  const std::string err = ::testing::internal::GetCapturedStderr();
  session::forget_session_guardrails("team");
  // The failed lookup changes only what is reported: the guard's denial still reaches the answer.
  EXPECT_EQ(denied, std::vector<std::string>{"rm"});
  EXPECT_NE(err.find("The rule registry could not be read for a denial: invalid evolution registry "), std::string::npos)
      << err;
}

// A guard's denial is booked in the activity log for the running task's
// session, or for the session's own id outside one.
TEST(ToolBeforeGuard, TheDenialRecordNamesTheRunningTasksSession) {
  ToolBeforeFixture f;
  f.config.authorizer.enabled = false;
  accounting::init_activity_log(f.root / "activity.jsonl", 7);
  ASSERT_TRUE(accounting::activity_log_ready());
  const std::filesystem::path log = std::filesystem::path(f.data) / "activity.jsonl";
  const json rm = json::array({tool_before_call("rm", "Bash", {{"command", "rm -rf /w/x"}})});
  for (const std::optional<std::string>& task : {std::optional<std::string>("task-key"), std::optional<std::string>()}) {
    std::error_code ignored;
    // Each pass has to start without a log, because the whole file is parsed as a single JSON
    // value below and a second line would break that. On the first pass the file may not exist, so
    // the error is ignored.
    std::filesystem::remove(log, ignored);
    session::LiveSession state = f.session("own");
    auto units = config::parse_guardrail_file("[[guard]]\nmatch = \"Bash(command=rm -rf)\"\nmessage = \"No.\"\n");
    ASSERT_TRUE(units);
    (void)session::load_session_guardrails("own", *units);
    // An optional, so that the scope is opened only in the pass with a task and can be closed
    // before the checks.
    std::optional<session::SessionIdScope> scope;
    if (task) scope.emplace(*task);
    auto [denied, answer] = f.judge(state, rm);
    scope.reset();
    session::forget_session_guardrails("own");
    EXPECT_EQ(denied, std::vector<std::string>{"rm"});
    const json record = json::parse(wendro::testing::read_text(log));
    EXPECT_EQ(record["kind"], "denial");
    // "task-key" in the first pass, where the scope is open, and "own", the session's id, in the
    // second.
    EXPECT_EQ(record["session"], task.value_or("own"));
    EXPECT_EQ(record["reason"], "[guardrail] No.");
  }
}

// A live check of the rule that trips on a push to main.
void write_push_rule_check(const std::string& rule) {
  // The pattern is matched against the command: "git push origin main" and "git push -f origin
  // main" trip it, "git status" does not.
  supervisor::rule_checks::RuleCheck check{
      rule, supervisor::rule_checks::RuleCheckState::live,
      supervisor::rule_checks::Check{supervisor::rule_checks::CheckReads::command, "git push .*main", std::nullopt,
                                     std::nullopt, "Open a pull request."},
      "", {}, "p", "c"};
  // The file's place is derived from the rule's text, so a test must give its session exactly the
  // same text for the check to be found.
  wendro::testing::write_text(*supervisor::rule_checks::rule_check_path(rule),
                              supervisor::rule_checks::format_rule_check(check));
}

TEST(ToolBeforeRuleChecks, ATrippedCheckWithoutAVetoLetsTheCallThrough) {
  ToolBeforeFixture f;
  // Both switches are set here, so the test does not depend on what the default template says.
  f.config.authorizer.enabled = true;
  f.config.learning.enabled = true;
  const std::string rule = "Never push to main";
  write_push_rule_check(rule);
  session::LiveSession state = f.session("r1");
  state.data.info.session_rules = {rule};
  ::testing::internal::CaptureStderr();
  auto [denied, answer] = f.judge(state, json::array({tool_before_call("p1", "Bash", {{"command", "git push origin main"}}),
                                                      tool_before_call("p2", "Bash", {{"command", "git status"}})}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The answer looks the same as if no check had tripped, so the captured error output is what
  // shows that it did.
  EXPECT_TRUE(denied.empty());
  EXPECT_NE(err.find("Rule check tripped on Bash (p1); no veto was confirmed, so the call goes through"),
            std::string::npos)
      << err;
  // "p2" does not match the pattern and must not be mentioned.
  EXPECT_EQ(err.find("(p2)"), std::string::npos) << err;
}

record::StoredUserRule stated_rule(const std::string& content, const std::string& created,
                                   const std::string& scope = "scoped") {
  // Just the content, the scope and the date vary. The date sits beside the provenance, not inside
  // it.
  return {record::UserRuleProvenance{"always", "s", "m", content, scope, "api", "dev", {}}, created};
}

// A lesson of project api, role dev (or global), stating a user rule when given one.
memory::Lesson rule_lesson(const std::string& content, const std::string& created,
                           std::optional<record::StoredUserRule> rule, bool global = false) {
  memory::Lesson lesson = memory::default_lesson();
  lesson.content = content;
  lesson.created = created;
  lesson.project = "api";
  lesson.role = "dev";
  if (global) lesson.scope = "global";
  // The lesson takes over the provenance without the rule's date. A rule read back gets its date
  // from the lesson, so pass the same `created` to both if the two are to compare equal.
  if (rule) lesson.user_rule = rule->rule;
  return lesson;
}

// The user rules that lessons state after the turn's entry of a tripped rule:
// project lessons first, then global ones; the entry itself, a lesson of the
// same date or earlier, and a lesson that states no rule are not later rules.
TEST(ToolBeforeRuleChecks, LaterRulesComeFromNewerLessonsThatStateARule) {
  ToolBeforeFixture f;
  session::LiveSession state = f.session("lr1");
  // Role and project must be those that `rule_lesson` writes, or the search would look among other
  // lessons.
  state.role_name = "dev";
  state.data.project = "api";
  const record::StoredUserRule entry = stated_rule("never push to main", "2025-01-01T00:00:00Z");
  const record::StoredUserRule tagged = stated_rule("push to main only with a release tag", "2025-06-01T00:00:00Z");
  const record::StoredUserRule ci = stated_rule("main is pushed only by the CI job", "2025-07-01T00:00:00Z", "global");
  // With the entry dated 2025-01-01, the lesson from 2024-05 is too old, the entry's own lesson
  // has the same date, and the one from 2025-08 is newer but states no rule. That leaves `tagged`
  // from June and the global `ci` from July.
  const memory::Lesson lessons[] = {
      rule_lesson(tagged.rule.content, tagged.created, tagged),
      rule_lesson(entry.rule.content, entry.created, entry),
      rule_lesson("older: push to main on Fridays", "2024-05-01T00:00:00Z",
                  stated_rule("older: push to main on Fridays", "2024-05-01T00:00:00Z")),
      rule_lesson("pushing to main broke the build", "2025-08-01T00:00:00Z", std::nullopt),
      rule_lesson(ci.rule.content, ci.created, ci, true),
  };
  for (const memory::Lesson& lesson : lessons) {
    auto stored = memory::store_lesson(lesson);
    ASSERT_TRUE(stored) << lesson.content << ": " << stored.error().to_string();
  }
  auto later = later_rules_from_lessons(state, entry, "never push to main\ngit push origin main");
  ASSERT_TRUE(later) << later.error().to_string();
  // Asserted, not just expected, since the next lines index into the list.
  ASSERT_EQ(later->size(), 2u);
  EXPECT_EQ((*later)[0], tagged);
  EXPECT_EQ((*later)[1], ci);
}

// A lesson search that fails is reported; the tripped check still goes to
// the authorizer, which lets the call through without a veto.
TEST(ToolBeforeRuleChecks, AFailedLaterRuleSearchIsReported) {
  ToolBeforeFixture f;
  f.config.authorizer.enabled = true;
  f.config.learning.enabled = true;
  f.config.model_override.name = "nowhere:m";  // the authorizer's model fails at once
  const std::string rule = "Never push to main";
  write_push_rule_check(rule);
  // The project's lesson folder is a file: the search cannot read it.
  wendro::testing::write_text(std::filesystem::path(f.data) / "learning" / "p" / "dev", "not a folder");
  session::LiveSession state = f.session("lr2");
  // Together with the event's project "p", the role leads the search to the path where the file
  // was put.
  state.role_name = "dev";
  // The turn's entry for the tripped rule, with the same text as the check. Its date is the point
  // from which a rule would count as later.
  state.data.turn.stored_user_rules = {stated_rule(rule, "2025-01-01T00:00:00Z")};
  ::testing::internal::CaptureStderr();
  // Both commands match the pattern, so the search could be asked for twice in this one event.
  auto [denied, answer] = f.judge(state, json::array({tool_before_call("p1", "Bash", {{"command", "git push origin main"}}),
                                                      tool_before_call("p2", "Bash", {{"command", "git push -f origin main"}})}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(denied.empty());
  // Two calls trip the same rule: one search, one line.
  const std::string line = "Could not recall later rules for a tripped check: ";
  const auto at = err.find(line);
  ASSERT_NE(at, std::string::npos) << err;
  // Looks again from one character past the first hit, so a second report of the same failure
  // would be found.
  EXPECT_EQ(err.find(line, at + 1), std::string::npos) << err;
  // The failed search does not end the check: the call is still reported as tripped and then let
  // through.
  EXPECT_NE(err.find("Rule check tripped on Bash (p1)"), std::string::npos) << err;
}

}  // namespace
}  // namespace wendro::handlers
