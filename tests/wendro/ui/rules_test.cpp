// The rules page, rule retirement and the rule scan run in process over a
// registry written in the evolution registry's own layout.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/harness.hpp"
#include "tests/wendro/ui/rule_records.hpp"
#include "wendro/ui/routes.hpp"
#include "wendro/ui/server.hpp"

namespace wendro::ui {
namespace {

namespace fs = std::filesystem;
using evolution::ArtifactState;
using nlohmann::json;
using rule_fixtures::rule_record;
using rule_fixtures::write_registry;

// The paths are built from one another in the order declared, and `env` comes after them because
// it needs `data`. Tests write the registry file first, call the routes, then compare the answer
// or the file. `state` lives for the whole test, so a scan started by one call can be followed by
// later ones.
class RulesOverTheRegistry : public ::testing::Test {
 protected:
  testing::TempDir temp;
  fs::path data = temp / "data";
  fs::path evolution_dir = data / "learning" / ".evolution";
  fs::path registry = evolution_dir / "registry.json";
  testing::ScopedEnv env{{"WENDRO_DATA_DIR", data.string()},
                         {"WENDRO_CONFIG_PATH", std::nullopt},
                         {"HOME", (temp / "home").string()}};
  std::shared_ptr<UiServerState> state = std::make_shared<UiServerState>();

  HttpAnswer call(const std::string& method, const std::string& path) {
    return answer_api_call(*state, ApiRequest{method, path, std::nullopt, std::nullopt});
  }
  // Fetches the page anew each time, so it can be used to poll for progress.
  json page() {
    auto answer = call("GET", "/v1/rules");
    EXPECT_EQ(answer.status, 200u) << answer.body;
    return json::parse(answer.body);
  }
  json stored_record(std::size_t index) { return json::parse(testing::read_text(registry))["records"][index]; }
};

TEST_F(RulesOverTheRegistry, ThePageShowsTheMigratedRegistryAndReadsOnlyPlainArtifactPaths) {
  auto own = rule_record("r-own", ArtifactState::active);
  own.scope.project = "demo";
  auto escaping = rule_record("r-escape", ArtifactState::shadow);
  // Taken from the rule's artifact folder, this path leads to the secret.md written below. The
  // file exists, so the null text expected for this rule shows that the path was refused and not
  // that nothing was found.
  escaping.artifact_path = "../../secret.md";
  auto team = rule_record("r-team", ArtifactState::trial);
  team.origin = "acme";
  // Schema 2 is older than the layout in use, so the page has to migrate the records before it
  // shows them.
  write_registry(registry, {own, escaping, team}, 2);
  testing::write_text(evolution_dir / "r-own" / "artifact" / "SKILL.md", "Run the tests first.");
  testing::write_text(evolution_dir / "secret.md", "not an artifact");
  const std::string before = testing::read_text(registry);

  const json rules = page()["rules"];
  ASSERT_EQ(rules.size(), 3u);
  // A schema 2 registry is read through its migration: an active rule goes
  // back to shadow, and the page says why.
  EXPECT_EQ(rules[0]["state"], "shadow");
  EXPECT_EQ(rules[0]["reason"],
            "promoted while trials counted turns; re-entering shadow for a trial that counts sessions once");
  EXPECT_EQ(rules[0]["project"], "demo");
  EXPECT_EQ(rules[0]["text"], "Run the tests first.");
  // The migrated rule is in shadow and can still be retired. The rule with an origin belongs to a
  // team and cannot, although it is on trial.
  EXPECT_EQ(rules[0]["can_retire"], true);
  EXPECT_EQ(rules[1]["text"], nullptr);
  EXPECT_EQ(rules[2]["team"], "acme");
  EXPECT_EQ(rules[2]["can_retire"], false);
  // Reading never writes the registry back.
  EXPECT_EQ(testing::read_text(registry), before);
}

// Retiring one rule saves the whole registry in the new schema, so the migration of r-2 is written
// as well, and both rules get a record.json that equals their entry in the registry.
TEST_F(RulesOverTheRegistry, RetirementSavesTheMigratedRegistryAndEveryRecordCopy) {
  write_registry(registry, {rule_record("r-1", ArtifactState::active), rule_record("r-2", ArtifactState::trial)}, 2);
  auto answer = call("POST", "/v1/rules/r-1/retire");
  ASSERT_EQ(answer.status, 204u) << answer.body;

  const json stored = json::parse(testing::read_text(registry));
  EXPECT_EQ(stored["schema_version"], 3);
  const json& record = stored["records"][0];
  EXPECT_EQ(record["state"], "retired");
  const json& last = record["history"].back();
  EXPECT_EQ(last["event"], "retired");
  EXPECT_EQ(last["detail"], "you retired the rule in the record page");
  EXPECT_EQ(record["retired"], last["at"]);
  EXPECT_TRUE(record["retired"].get<std::string>().ends_with("+00:00"));
  // The times are compared as text, which follows the order of time as long as both are written in
  // the same layout and offset.
  EXPECT_GE(record["updated"].get<std::string>(), record["retired"].get<std::string>());
  // The other record only went through the migration.
  EXPECT_EQ(stored["records"][1]["state"], "trial");
  EXPECT_EQ(stored["records"][1]["history"].back()["event"], "trial_restarted");
  for (const char* id : {"r-1", "r-2"}) {
    const fs::path copy = evolution_dir / id / "record.json";
    ASSERT_TRUE(fs::exists(copy)) << id;
    EXPECT_EQ(json::parse(testing::read_text(copy)), stored["records"][id == std::string("r-1") ? 0 : 1]) << id;
  }
  // The rule is retired by now, so a second call is a conflict and not a quiet success.
  EXPECT_EQ(call("POST", "/v1/rules/r-1/retire").status, 409u);
}

// Retirement must read the rule's state after it has the lock. If it decided on what it saw before
// waiting, it would overwrite the ending that the holder wrote in the meantime.
TEST_F(RulesOverTheRegistry, ARuleThatChangedWhileRetirementWaitedForTheLockIsLeftAlone) {
  write_registry(registry, {rule_record("r-1", ArtifactState::trial)});
  const fs::path lock_path = evolution_dir / ".registry.json.lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // An flock belongs to the open file and not to the process, so it also holds back the thread
  // below, which opens the lock file for itself.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  HttpAnswer answer;
  // Read while the thread is still running, so it has to be atomic. `answer` is not, and is read
  // only after the join.
  std::atomic<bool> done{false};
  std::thread retire([&] {
    answer = call("POST", "/v1/rules/r-1/retire");
    done = true;
  });
  // Gives the thread time to reach the lock; a retirement that did not wait would be done by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load());
  // Meanwhile the lock's holder ends the trial itself.
  auto regressed = rule_record("r-1", ArtifactState::retired);
  regressed.retired = "2026-02-01T00:00:00+00:00";
  regressed.history.push_back({"2026-02-01T00:00:00+00:00", "regressed", "worse than without it"});
  write_registry(registry, {regressed});
  // Taken before the lock is released, so the comparison at the end shows any write that
  // retirement makes afterwards.
  const std::string written = testing::read_text(registry);
  ::close(fd);
  retire.join();
  EXPECT_EQ(answer.status, 409u);
  EXPECT_EQ(answer.body, R"({"error":"Only one of your own rules that is still being tried or in use can be retired."})");
  EXPECT_EQ(testing::read_text(registry), written);
}

// Only rules whose history starts with "shadow" are counted: s-1, c-1 and s-2 give 2, and c-1
// alone gives "none". One missing rule, or one without history, fails the whole scan, with no
// partial count.
TEST_F(RulesOverTheRegistry, TheScanCountsTheGeneratedRulesThatStartedInShadow) {
  write_registry(registry, {rule_record("s-1", ArtifactState::shadow), rule_record("s-2", ArtifactState::shadow),
                            rule_record("c-1", ArtifactState::candidate, "candidate"),
                            rule_record("e-1", ArtifactState::shadow, std::nullopt)});
  struct Case {
    std::vector<std::string> ids;
    json outcome;
  };
  const std::vector<Case> cases{
      {{}, {{"kind", "none"}}},
      {{"s-1", "c-1", "s-2"}, {{"kind", "new_rules"}, {"count", 2}}},
      {{"c-1"}, {{"kind", "none"}}},
      {{"s-1", "gone", "s-2"}, {{"kind", "failed"}, {"error", "Generated rule gone is missing"}}},
      {{"e-1"}, {{"kind", "failed"}, {"error", "Generated rule e-1 has no history"}}},
  };
  for (const auto& c : cases) {
    // The generator keeps its own copy of the ids, so it does not depend on the loop variable
    // while the scan runs.
    state->rule_generator = [ids = c.ids](const config::LoadedConfig&) -> Result<std::vector<std::string>> {
      return ids;
    };
    auto started = call("POST", "/v1/rules/distill");
    // The 204 says only that the scan has started; its outcome appears later on the page.
    ASSERT_EQ(started.status, 204u) << started.body;
    json scan;
    // Asks up to 200 times with 10 ms between, so a scan gets at least two seconds. It has to end
    // before the next case puts in another generator.
    for (int i = 0; i < 200; ++i) {
      scan = page()["scan"];
      if (!scan["running"].get<bool>()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(scan["finished"].is_null());
    EXPECT_EQ(scan["finished"]["outcome"], c.outcome) << json(c.ids).dump();
  }
}

}  // namespace
}  // namespace wendro::ui
