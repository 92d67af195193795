// The evolution record and registry: the record reader's messages, the
// writer's layout, the migration of older registries, the saved files and
// the trial-arm hash.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/evolution_record.hpp"
#include "tests/support/harness.hpp"
#include "wendro/supervisor/learning/evolution/registry.hpp"

namespace wendro::evolution {
namespace {

using nlohmann::json;
using testing::ScopedEnv;
using testing::TempDir;

// The seven counts all differ and none is zero, so a value read into the wrong field, or cleared
// by a migration, shows up in the checks. update() overwrites keys the base record already has and
// adds the others.
json record_json(const std::string& id = "r1", const std::string& state = "shadow") {
  json record = testing::evolution_record_json(id, "skill", state);
  record.update({{"name", "n-" + id},
                 {"shadow_matches", 2},
                 {"trial_uses", 3},
                 {"successes", 4},
                 {"failures", 5},
                 {"false_triggers", 1},
                 {"control_successes", 6},
                 {"control_failures", 7},
                 {"control_score", 2.5},
                 {"treatment_score", 1.5},
                 {"measure", "verdict"},
                 {"promoted", "2026-01-02T00:00:00+00:00"}});
  return record;
}

// Takes the record by value, so the caller's base stays whole from case to case. Erasing a key
// that is absent does nothing.
std::string without(json record, const std::vector<std::string>& keys) {
  for (const auto& key : keys) record.erase(key);
  return record.dump();
}

// A null value keeps the key in the text, which is a different case from a missing key: the reader
// may have a default for the one and refuse the other.
std::string with(json record, const std::string& key, json value) {
  record[key] = std::move(value);
  return record.dump();
}

TEST(EvolutionRecordReader, RefusesWithTheCodecsMessages) {
  const json base = record_json();
  struct Case {
    std::string text;
    std::string message;  // the start of the error
  };
  // With both id and name gone, the message names id. The duplicate case puts a second state in
  // front by cutting the opening brace off the dump. 4294967296 is one more than a u32 can hold,
  // so it marks the upper edge as -1 marks the lower one. The last case gives the record as an
  // array of 13 values, and the error counts them against the 43 fields.
  const std::vector<Case> cases = {
      {without(base, {"false_triggers"}), "missing field `false_triggers`"},
      {without(base, {"id", "name"}), "missing field `id`"},
      {R"({"state":"shadow",)" + base.dump().substr(1), "duplicate field `state`"},
      {with(base, "kind", "Skill"),
       "unknown variant `Skill`, expected one of `skill`, `pipe`, `guard`, `hook`, `validator`, `guidance`"},
      {with(base, "trial_uses", -1), "invalid value: integer `-1`, expected u32"},
      {with(base, "trial_uses", 4294967296ULL), "invalid value: integer `4294967296`, expected u32"},
      {with(base, "control_score", nullptr), "invalid type: null, expected f64"},
      {R"([3,"i","n","d","skill",{},"shadow","advisory",false,[],[],[],1])",
       "invalid length 13, expected struct EvolutionRecord with 43 elements"},
  };
  for (const Case& c : cases) {
    auto read = read_evolution_record(c.text);
    ASSERT_FALSE(read) << c.text;
    // rfind with position 0 can match just at the start, so this is a prefix test and whatever
    // text follows the message is left open.
    EXPECT_EQ(read.error().to_string().rfind(c.message, 0), 0u) << read.error().to_string();
  }
}

// Unlike `false_triggers`, whose absence is an error, the keys removed here may be missing: counts
// and scores become zero and optional fields stay unset.
TEST(EvolutionRecordReader, TakesDefaultsAndSkipsUnknownKeys) {
  json base = record_json();
  base["later_key"] = {{"a", 1}};
  // An integer is accepted where a float is stored and reads as 3.0.
  base["control_score"] = 3;
  // Null is fine for an optional field and leaves it unset, while null for the plain number
  // control_score is refused in the test above.
  base["measure"] = nullptr;
  auto read = read_evolution_record(without(base, {"replay_cases", "trial_attempts", "control_successes",
                                                   "control_failures", "treatment_score", "promoted", "origin"}));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->control_score, 3.0);
  EXPECT_EQ(read->control_successes, 0u);
  EXPECT_EQ(read->treatment_score, 0.0);
  EXPECT_FALSE(read->measure);
  EXPECT_FALSE(read->promoted);
  EXPECT_FALSE(read->origin);
}

// The layout is checked on raw text because a round trip alone would not notice a changed key
// order or number format. An unset origin is left out altogether, whereas the unset parts of a
// scope are written as null, and a zero float keeps its ".0".
TEST(EvolutionRecordWriter, KeepsTheLayoutAndReadsBack) {
  auto record = *read_evolution_record(record_json().dump());
  std::string text = write_evolution_record(record);
  EXPECT_EQ(text.find("\"origin\""), std::string::npos);
  EXPECT_NE(text.find(R"("scope":{"project":null,"domain":null})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("history":[])"), std::string::npos);
  EXPECT_NE(text.find(R"("control_score":2.5,"treatment_score":1.5)"), std::string::npos);
  EXPECT_NE(text.find(R"("control_log_calls":0.0)"), std::string::npos);
  EXPECT_EQ(*read_evolution_record(text), record);

  // Once set, origin is the last key of the record, which is why the text must end with it. The
  // replay case and the history event make the second round trip cover non-empty lists as well.
  record.origin = "T";
  record.replay_cases.push_back({"l", "in", true, false});
  append_history_event(record, "shadow", "stored");
  text = write_evolution_record(record);
  EXPECT_TRUE(text.ends_with(R"("origin":"T"})")) << text;
  EXPECT_EQ(*read_evolution_record(text), record);
  // The event's time is stamped when it is appended, so no exact value can be expected and the
  // check is limited to the UTC offset at the end.
  const std::string& at = record.history.back().at;
  EXPECT_TRUE(at.ends_with("+00:00")) << at;
}

// An unset scope part matches anything, and a set part is compared exactly, so a capital letter or
// a trailing space is enough to miss. A record with just a domain therefore applies in any
// project.
TEST(EvolutionRecordViews, ScopeMatchAndJsonValue) {
  EXPECT_TRUE(artifact_scope_matches({}, "any", "thing"));
  const ArtifactScope alpha{"alpha", std::nullopt};
  EXPECT_TRUE(artifact_scope_matches(alpha, "alpha", "reviewer"));
  EXPECT_FALSE(artifact_scope_matches(alpha, "Alpha", "reviewer"));
  EXPECT_FALSE(artifact_scope_matches(alpha, "alpha ", "reviewer"));
  const ArtifactScope reviewer{std::nullopt, "reviewer"};
  EXPECT_TRUE(artifact_scope_matches(reviewer, "x", "reviewer"));
  EXPECT_FALSE(artifact_scope_matches(reviewer, "x", "developer"));

  auto record = *read_evolution_record(record_json().dump());
  // This view is a summary and not the stored form: replay_cases is a count instead of a list, and
  // the scores and the promotion time are left out. Its keys come out in alphabetical order
  // because nlohmann's default object sorts them.
  EXPECT_EQ(evolution_record_json_value(record).dump(),
            R"({"artifact_version":1,"authorized":false,"control_failures":7,"control_successes":6,)"
            R"("created":"2026-01-01T00:00:00+00:00","description":"d","effect":"advisory","failures":5,)"
            R"("false_triggers":1,"id":"r1","kind":"skill","measure":"verdict","name":"n-r1","reason":null,)"
            R"("replay_cases":0,"scope":{"domain":null,"project":null},"shadow_matches":2,"state":"shadow",)"
            R"("successes":4,"trial_uses":3,"updated":"2026-01-01T00:00:00+00:00"})");
}

// An experience's harness: the records whose live tag a user message holds,
// in registry order; an assistant message or another kind never counts.
TEST(EvolutionHarness, SkillsNamedInUserMessages) {
  // The records are added in the order g1, s1, p1, s2, and that order decides the order of the
  // result.
  Registry registry;
  auto add = [&](std::string id, std::string name, ArtifactKind kind) {
    EvolutionRecord r;
    r.id = std::move(id);
    r.name = std::move(name);
    r.kind = kind;
    registry.records.push_back(r);
  };
  add("g1", "guide", ArtifactKind::guidance);
  add("s1", "lint", ArtifactKind::skill);
  add("p1", "pipe", ArtifactKind::pipe);
  add("s2", "fmt", ArtifactKind::skill);
  auto message = [](std::string role, std::string content) {
    record::Message m;
    m.role = std::move(role);
    m.content = std::move(content);
    return m;
  };
  // A skill is found by its name and a guidance by its id, but the result holds ids. The first
  // message names fmt before g1, yet g1 comes first in the registry and in the result. "lint"
  // occurs in the assistant's message alone, the pipe is of a kind that does not count, and "lin"
  // must not pass for "lint".
  const std::vector<record::Message> messages = {
      message("user", "use <skill name=\"fmt\" please, and <guidance id=\"g1\"> too"),
      message("assistant", "<skill name=\"lint\">"),
      message("user", "<pipe name=\"pipe\"> <skill name=\"lin\">")};
  EXPECT_EQ(skills_named_in_user_messages(registry, messages), (std::vector<std::string>{"g1", "s2"}));
}

// The arm depends on nothing but the record id and the session, so the same pair gives the same
// arm at any time and fixed pairs can be expected here.
TEST(TrialArm, SipHashOfIdAndSessionDecides) {
  // The local approval is looked up in the data folder.
  TempDir temp;
  ScopedEnv env{{"WENDRO_DATA_DIR", (temp / "data").string()}};
  // SipHash-1-3 of "evo-a\xFFs1\xFF" is odd (control), of "evo-a\xFFs2\xFF" even.
  EXPECT_FALSE(trial_arm_in_force("evo-a", "s1"));
  EXPECT_TRUE(trial_arm_in_force("evo-a", "s2"));
  // While a record is in trial, its arm decides: session s1 is a control and sees no match, s2 is
  // in the treatment arm and does.
  auto record = *read_evolution_record(record_json("evo-a", "trial").dump());
  EXPECT_FALSE(message_matches_key(record, "s1"));
  EXPECT_TRUE(message_matches_key(record, "s2"));
  // Once the record is active the arm no longer matters, so the control session s1 matches too.
  record.state = ArtifactState::active;
  EXPECT_TRUE(message_matches_key(record, "s1"));
  // Team and effectful behaviours wait for the user's local approval.
  record.origin = "T";
  EXPECT_FALSE(message_matches_key(record, "s1"));
  // The origin is cleared first so that the next refusal can come from the guard kind alone.
  record.origin.reset();
  record.kind = ArtifactKind::guard;
  EXPECT_FALSE(message_matches_key(record, "s1"));
}

// gtest builds a new fixture for each test, so the tests share no registry. temp must stay
// declared before env, since members are initialised in that order and env's initialiser reads the
// folder's path.
class Registry3 : public ::testing::Test {
 protected:
  TempDir temp;
  ScopedEnv env{{"WENDRO_DATA_DIR", (temp / "data").string()}};
  std::filesystem::path folder() const { return temp / "data" / "learning" / ".evolution"; }
  // Writes the file directly instead of through save_evolution_registry, so that old schemas and
  // broken records can be put on disk as they are.
  void write_registry(const json& value) { testing::write_text(folder() / "registry.json", value.dump()); }
};

// Which counts survive depends on the schema left behind and on the record's state. From schema 1
// an active record falls back to shadow and loses its trial results, while a candidate keeps its
// numbers and changes its version alone.
TEST_F(Registry3, MigratesOlderSchemas) {
  json active = record_json("a", "active");
  active["schema_version"] = 1;
  json candidate = record_json("c", "candidate");
  candidate["schema_version"] = 1;
  write_registry({{"schema_version", 1}, {"records", {active, candidate}}});
  auto loaded = load_evolution_registry();
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  ASSERT_EQ(loaded->records.size(), 2u);
  const EvolutionRecord& a = loaded->records[0];
  EXPECT_EQ(a.state, ArtifactState::shadow);
  EXPECT_EQ(a.schema_version, 3u);
  EXPECT_FALSE(a.promoted);
  EXPECT_FALSE(a.measure);
  // The counts are small and unsigned, so a zero sum means that all five are zero. They were 4, 5,
  // 3, 6 and 7 on disk.
  EXPECT_EQ(a.successes + a.failures + a.trial_uses + a.control_successes + a.control_failures, 0u);
  // Matches and false triggers were not gathered by the replaced promotion test, and they stay at
  // 2 and 1.
  EXPECT_EQ(a.shadow_matches, 2u);
  EXPECT_EQ(a.false_triggers, 1u);
  ASSERT_EQ(a.history.size(), 1u);
  EXPECT_EQ(a.history[0].event, "revalidate");
  EXPECT_EQ(a.history[0].detail, "promotion test replaced (registry schema 2); re-entering shadow");
  const EvolutionRecord& c = loaded->records[1];
  EXPECT_EQ(c.state, ArtifactState::candidate);
  EXPECT_EQ(c.schema_version, 3u);
  EXPECT_EQ(c.successes, 4u);
  EXPECT_FALSE(std::filesystem::exists(folder() / "a"));  // loading writes nothing

  json trial = record_json("t", "trial");
  json shadow = record_json("s", "shadow");
  // From schema 2 a trial stays a trial but starts counting again and says so in its history. A
  // shadow record keeps its 4 successes and 2 matches, loses its control numbers, and gets no
  // history event.
  write_registry({{"schema_version", 2}, {"records", {trial, shadow}}});
  loaded = load_evolution_registry();
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->records[0].state, ArtifactState::trial);
  EXPECT_EQ(loaded->records[0].successes, 0u);
  EXPECT_EQ(loaded->records[0].history.at(0).event, "trial_restarted");
  EXPECT_EQ(loaded->records[0].history.at(0).detail, "trial restarted because sessions are now counted once");
  EXPECT_EQ(loaded->records[1].successes, 4u);
  EXPECT_EQ(loaded->records[1].control_successes, 0u);
  EXPECT_EQ(loaded->records[1].control_score, 0.0);
  EXPECT_EQ(loaded->records[1].shadow_matches, 2u);
  EXPECT_TRUE(loaded->records[1].history.empty());
}

TEST_F(Registry3, LoadErrorsAndEmptyForms) {
  // Loading without a registry file is no error: it gives an empty registry and creates the
  // folder, but not the file.
  EXPECT_EQ(load_evolution_registry()->records.size(), 0u);
  EXPECT_TRUE(std::filesystem::is_directory(folder()));
  EXPECT_FALSE(std::filesystem::exists(folder() / "registry.json"));
  // A file may lack the version, the records or both, and still loads as an empty registry of the
  // current schema.
  for (const json& empty : {json::object(), json{{"records", json::array()}}}) {
    write_registry(empty);
    auto loaded = load_evolution_registry();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->schema_version, 3u);
    EXPECT_TRUE(loaded->records.empty());
  }
  // A newer schema is refused even with no records in it, so a registry this code does not
  // understand is not read as an empty one.
  write_registry({{"schema_version", 4}, {"records", json::array()}});
  EXPECT_EQ(load_evolution_registry().error().to_string(), "unsupported evolution registry schema 4 (expected 3)");
  // without() returns text, so it is parsed back into JSON before it goes into the records array.
  write_registry({{"schema_version", 3}, {"records", {json::parse(without(record_json(), {"false_triggers"}))}}});
  const std::string error = load_evolution_registry().error().to_string();
  // The error names the file and passes on the record reader's own message. Just the start is
  // compared, which leaves room for a position after it.
  EXPECT_EQ(error.rfind("invalid evolution registry " + (folder() / "registry.json").string() +
                            ": missing field `false_triggers`",
                        0),
            0u)
      << error;
}

TEST_F(Registry3, SaveWritesThePrettyRegistryAndEachRecordsCopy) {
  Registry registry;
  ASSERT_TRUE(save_evolution_registry(folder() / "registry.json", registry));
  EXPECT_EQ(testing::read_text(folder() / "registry.json"), "{\n  \"schema_version\": 3,\n  \"records\": []\n}");

  registry.records.push_back(*read_evolution_record(record_json("r1").dump()));
  // An id that would step out of the folder is still saved in the registry, as the comparison
  // after loading shows, but it must not get a copy of its own on disk.
  registry.records.push_back(*read_evolution_record(record_json("../up").dump()));
  ASSERT_TRUE(save_evolution_registry(folder() / "registry.json", registry));
  const std::string text = testing::read_text(folder() / "registry.json");
  // The registry is indented by two spaces per level, which puts a record's fields at six. The
  // text has no newline at its end.
  EXPECT_EQ(text.rfind("{\n  \"schema_version\": 3,\n  \"records\": [\n    {\n      \"schema_version\": 3,\n", 0), 0u)
      << text;
  EXPECT_NE(text.find("      \"scope\": {\n        \"project\": null,\n        \"domain\": null\n      },\n"),
            std::string::npos);
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_EQ(*load_evolution_registry(), registry);
  // A record's own copy is the same record at the top level, so its fields are indented by two
  // spaces.
  const std::string copy = testing::read_text(folder() / "r1" / "record.json");
  EXPECT_EQ(copy.rfind("{\n  \"schema_version\": 3,\n  \"id\": \"r1\",", 0), 0u) << copy;
  // The folder is learning/.evolution, so "../up" would land in learning/up. Both checks name that
  // same place, once directly and once by way of the folder.
  EXPECT_FALSE(std::filesystem::exists(temp / "data" / "learning" / "up"));
  EXPECT_FALSE(std::filesystem::exists(folder() / ".." / "up"));

  EvolutionRecord bad = registry.records[0];
  // A good id does not help when the artifact path itself climbs out of the record's folder: no
  // path is formed.
  bad.artifact_path = "../escape";
  EXPECT_FALSE(artifact_file_path(bad));
  bad.artifact_path = "SKILL.md";
  // The artifact path is a plain file name now, so the id alone causes the refusals. The list
  // covers the empty id, the two dot names, both kinds of slash and the colon.
  for (const char* id : {"", ".", "..", "a/b", "a\\b", "c:d"}) {
    bad.id = id;
    EXPECT_FALSE(artifact_file_path(bad)) << id;
  }
}

TEST_F(Registry3, LockedChangesFromManyThreadsAllSurvive) {
  Registry registry;
  registry.records.push_back(*read_evolution_record(record_json("r1").dump()));
  ASSERT_TRUE(save_evolution_registry(folder() / "registry.json", registry));
  std::vector<std::thread> threads;
  // Eight threads with five matches each make 40 changes to one record. It starts with 2 matches,
  // so 42 must be there at the end, and one lost read-change-write cycle would give less, in the
  // counter or in the history.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([] {
      for (int k = 0; k < 5; ++k) record_shadow_match("r1");
    });
  // Joining all threads before the load makes the file final when it is read.
  for (auto& thread : threads) thread.join();
  auto loaded = load_evolution_registry();
  EXPECT_EQ(loaded->records[0].shadow_matches, 42u);
  EXPECT_EQ(loaded->records[0].history.size(), 40u);
  EXPECT_EQ(loaded->records[0].history.back().detail, "native trigger matched");
  // The lock file stays in the folder after the last change, so its presence does not mean that
  // the lock is held.
  EXPECT_TRUE(std::filesystem::exists(folder() / ".registry.json.lock"));
}

TEST_F(Registry3, RecordsInScopeFollowStateScopeAndTeam) {
  json local = record_json("local");
  local["scope"] = {{"project", "p"}, {"domain", "developer"}};
  json other = record_json("other");
  other["scope"] = {{"project", "q"}, {"domain", nullptr}};
  // The retired and foreign records keep an open scope that would match any session. That leaves
  // the state to exclude the first and the origin to exclude the second.
  json retired = record_json("retired", "retired");
  json team = record_json("team");
  team["origin"] = "T";
  // A team record's project is spelled with "~" where the session's team has "/", and the two must
  // still match.
  team["scope"] = {{"project", "git.example~acme"}, {"domain", nullptr}};
  json foreign = record_json("foreign");
  foreign["origin"] = "U";
  write_registry({{"schema_version", 3}, {"records", {local, other, retired, team, foreign}}});
  auto ids = [](const Result<std::vector<EvolutionRecord>>& records) {
    std::vector<std::string> out;
    for (const auto& r : *records) out.push_back(r.id);
    return out;
  };
  // The domain is compared without its ":sub" part, so a sub-agent gets the developer's records.
  // Without a team in the session, records with an origin are left out.
  EXPECT_EQ(ids(evolution_records_in_scope("p", "developer:sub", std::nullopt)), std::vector<std::string>{"local"});
  // With team T present its record joins the local one although the session's project is "p",
  // because a team record is matched against the team's own project. The record of team U stays
  // out.
  EXPECT_EQ(ids(evolution_records_in_scope("p", "developer", record::TeamSession{"T", "git.example/acme"})),
            (std::vector<std::string>{"local", "team"}));
}

}  // namespace
}  // namespace wendro::evolution
