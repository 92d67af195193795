// Generated behaviours on the real binary, over `serve --stdio`, with a
// pre-written evolution registry: an unreadable registry at session start,
// the migration of an old registry by the first locked change, learned
// guidance at the first prompt, and the arms of a trial.
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "tests/support/evolution_record.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/stdio_session.hpp"

namespace wendro {
namespace {

using nlohmann::json;
using testing::Sandbox;

// Runs the server over a registry and guidance files written beforehand, then looks at the
// answers, standard error and the files the run left behind. The tests share one script:
// handshake, session start and two prompts, each awaited before the next. Files are read back only
// after the server has finished, so a check sees their final content. What differs between tests
// is the state and schema of the records, and in the trial test also the session name.
std::string evo_line(int id, const std::string& method, json params) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}.dump() + "\n";
}

// The merge is shallow: a key in own replaces the whole default value, so passing messages would
// replace the array, not add to it.
json evo_event(const std::string& session, json own = json::object()) {
  json p = {{"session_id", session}, {"role", "developer"}, {"workdir", "/w/proj"}, {"project", "proj"},
            {"messages", json::array()}};
  p.update(own);
  return p;
}

json evo_start() {
  return {{"source", "startup"}, {"system_prompt", ""}, {"interactive", false}, {"can_read_saved_output", false}};
}

const std::string kEvoHandshake =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocol":1,"host":{"name":"p","version":"1"},"events":{}}})"
    "\n";

// The schema version is stored in each record as well as at the top of the registry. Successes
// start at 3 so that the migration test can see them reset to 0.
json evo_record(const std::string& id, const std::string& state, int schema = 3) {
  json record = testing::evolution_record_json(id, "guidance", state);
  record["schema_version"] = schema;
  record["successes"] = 3;
  return record;
}

std::filesystem::path evo_folder(const Sandbox& sandbox) { return sandbox.data() / "learning" / ".evolution"; }

// Written compactly on one line, so an indented registry found after a run must have been
// rewritten by the server.
void write_registry(const Sandbox& sandbox, const json& registry) {
  testing::write_text(evo_folder(sandbox) / "registry.json", registry.dump());
}

// The guidance text lives in a file under the record's id, apart from the registry; a record and
// its text have to be written under the same id.
void write_guidance(const Sandbox& sandbox, const std::string& id, const std::string& text) {
  testing::write_text(evo_folder(sandbox) / id / "artifact" / "GUIDANCE.md", text);
}

// One server run, each request awaited before the next is written: the
// answer lines by request id, and standard error.
struct EvoRun {
  int status = -1;
  std::map<int, json> answers;
  std::string err;
};

// Each pair holds a request id and the line to send, and the id must be the one inside the line,
// as the answer is looked up by it. After a missing answer the server is still finished, so status
// and standard error are filled in either way.
EvoRun evo_serve(const testing::RunOptions& options, const std::vector<std::pair<int, std::string>>& lines) {
  testing::TempDir logs;
  EvoRun run;
  testing::StdioSession server(options, logs / "err.txt");
  for (const auto& [id, line] : lines) {
    auto answer = server.ask(line, id);
    if (!answer) {
      ADD_FAILURE() << "no answer " << id << "\n" << server.err();
      // Later lines build on the earlier ones, so none is sent after a gap.
      break;
    }
    run.answers[id] = json::parse(*answer);
  }
  // Finished before standard error is read for the last time, so messages written during shutdown
  // are included.
  run.status = server.finish();
  run.err = server.err();
  return run;
}

// The exact text expected in the answer, with the record's id as an attribute and the guidance
// between single line breaks.
const std::string kGuidanceBlock =
    "<learned-guidance>\nRules learned from verified work in this scope. Follow them unless the request says "
    "otherwise.\n<guidance id=\"evo-a\">\nAlways run make check before committing.\n</guidance>\n"
    "</learned-guidance>";

// Answer 3 belongs to the first prompt and answer 4 to the second; the tests index the answers by
// these ids.
EvoRun run_two_prompts(const Sandbox& sandbox, const std::string& session) {
  return evo_serve(sandbox.options(),
                   {{1, kEvoHandshake},
                    {2, evo_line(2, "session.start", evo_event(session, evo_start()))},
                    {3, evo_line(3, "prompt.submit", evo_event(session, {{"prompt", "build the parser please"}}))},
                    {4, evo_line(4, "prompt.submit", evo_event(session, {{"prompt", "and now the lexer too"}}))}});
}

std::string all_answers(const EvoRun& run) {
  std::string out;
  for (const auto& [id, answer] : run.answers) out += answer.dump() + "\n";
  return out;
}

TEST(EvolutionE2e, AnUnreadableRegistryDisablesGeneratedBehaviour) {
  struct Case {
    json registry;
    std::string line;
  };
  // One absent field in a single record is enough to make the whole registry unreadable.
  json missing = evo_record("evo-a", "active");
  missing.erase("false_triggers");
  const std::vector<Case> cases = {
      {{{"schema_version", 4}, {"records", json::array({evo_record("evo-a", "active")})}},
       "evolution registry unavailable; generated behavior disabled: unsupported evolution registry schema 4 "
       "(expected 3)"},
      {{{"schema_version", 3}, {"records", json::array({missing})}}, "missing field `false_triggers`"},
  };
  for (const Case& c : cases) {
    Sandbox sandbox;
    write_registry(sandbox, c.registry);
    // The guidance file is there and valid, so its absence from the answers can only come from the
    // registry.
    write_guidance(sandbox, "evo-a", "Always run make check before committing.");
    auto run = run_two_prompts(sandbox, "s1");
    // An unreadable registry turns off generated behaviour, not the server: both prompts are
    // answered and the exit status stays 0.
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("evolution registry unavailable; generated behavior disabled: "), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(c.line), std::string::npos) << run.err;
    EXPECT_EQ(all_answers(run).find("learned-guidance"), std::string::npos) << all_answers(run);
  }
}

TEST(EvolutionE2e, ActiveGuidanceReachesTheFirstPromptOnly) {
  Sandbox sandbox;
  write_registry(sandbox, {{"schema_version", 3}, {"records", json::array({evo_record("evo-a", "active")})}});
  // The blank lines around the text must not show up: the expected block has one line break on
  // each side of it.
  write_guidance(sandbox, "evo-a", "\n\nAlways run make check before committing.\n\n");
  auto run = run_two_prompts(sandbox, "s1");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string first = run.answers[3].dump();
  // Dumping the block as JSON adds the quotes and escapes the line breaks, so the match needs a
  // string value that is this block and nothing more.
  EXPECT_NE(first.find(json(kGuidanceBlock).dump()), std::string::npos) << first;
  EXPECT_EQ(run.answers[4].dump().find("learned-guidance"), std::string::npos);
  const json record = json::parse(testing::read_text(sandbox.data() / "sessions" / "s1.json"));
  EXPECT_EQ(record.at("rule_exposure").at("treatment").at("reached"), json::array({"evo-a"})) << record.dump();
}

TEST(EvolutionE2e, ATrialSplitsSessionsIntoArms) {
  Sandbox sandbox;
  write_registry(sandbox, {{"schema_version", 3}, {"records", json::array({evo_record("evo-a", "trial")})}});
  write_guidance(sandbox, "evo-a", "Always run make check before committing.");
  // The expectations are tied to the session names: s2 falls into the arm that is shown the
  // guidance, s1 into the one it is withheld from. Renaming a session may move it to the other
  // arm.
  auto treated = run_two_prompts(sandbox, "s2");
  ASSERT_EQ(treated.status, 0) << treated.err;
  EXPECT_NE(treated.answers[3].dump().find(json(kGuidanceBlock).dump()), std::string::npos) << treated.err;
  auto withheld = run_two_prompts(sandbox, "s1");
  ASSERT_EQ(withheld.status, 0) << withheld.err;
  EXPECT_EQ(all_answers(withheld).find("learned-guidance"), std::string::npos);
  const json registry = json::parse(testing::read_text(evo_folder(sandbox) / "registry.json"));
  const json& r = registry.at("records").at(0);
  // The withheld session still leaves a trace in the registry: its match is counted and logged
  // without the text being shown.
  EXPECT_EQ(r.at("shadow_matches"), 1);
  EXPECT_EQ(r.at("history").back().at("event"), "shadow_match");
  EXPECT_EQ(r.at("history").back().at("detail"), "native trigger matched");
  const json record = json::parse(testing::read_text(sandbox.data() / "sessions" / "s1.json"));
  // Under control, "reached" means that the rule would have applied, not that the agent saw it.
  // This is what lets the two arms be compared.
  EXPECT_EQ(record.at("rule_exposure").at("control").at("reached"), json::array({"evo-a"})) << record.dump();
}

TEST(EvolutionE2e, TheFirstLockedChangeWritesAnOldRegistryAtSchema3) {
  Sandbox sandbox;
  // Two records at schema 1, since the migration treats them differently: the active one has to
  // prove itself again, the candidate has nothing to lose.
  json old = evo_record("evo-r", "active", 1);
  json candidate = evo_record("evo-c", "candidate", 1);
  write_registry(sandbox, {{"schema_version", 1}, {"records", json::array({old, candidate})}});
  write_guidance(sandbox, "evo-r", "x");
  // R is back in shadow after the migration, so its guidance is only booked
  // as a shadow match: the first locked change.
  auto run = run_two_prompts(sandbox, "s1");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string text = testing::read_text(evo_folder(sandbox) / "registry.json");
  // rfind with position 0 tests for a prefix. It fixes the two-space indent and the key order:
  // sorted keys would put "records" before "schema_version".
  EXPECT_EQ(text.rfind("{\n  \"schema_version\": 3,\n  \"records\": [", 0), 0u) << text;
  EXPECT_FALSE(text.ends_with("\n"));
  const json registry = json::parse(text);
  const json& r = registry.at("records").at(0);
  // Active falls back to shadow and the 3 successes are wiped. The log entry names schema 2,
  // although the file goes from 1 to 3, because that is the step at which the promotion test was
  // replaced.
  EXPECT_EQ(r.at("state"), "shadow");
  EXPECT_EQ(r.at("schema_version"), 3);
  EXPECT_EQ(r.at("successes"), 0);
  EXPECT_EQ(r.at("history").at(0).at("event"), "revalidate");
  EXPECT_EQ(r.at("history").at(0).at("detail"), "promotion test replaced (registry schema 2); re-entering shadow");
  // The candidate keeps its state; only its schema version is raised, as its copy below shows.
  EXPECT_EQ(registry.at("records").at(1).at("state"), "candidate");
  for (const char* id : {"evo-r", "evo-c"}) {
    // The test wrote no record.json, so these copies come from the run. The candidate gets one
    // too, though it has no guidance file.
    const json copy = json::parse(testing::read_text(evo_folder(sandbox) / id / "record.json"));
    EXPECT_EQ(copy.at("id"), id);
    EXPECT_EQ(copy.at("schema_version"), 3);
  }
}

}  // namespace
}  // namespace wendro
