// Behaviour synthesis: the proposal reader and schema, the guardrail file
// layout, the content screens and lookups, the store round's batch choice,
// and verification through a schema-enforcing model behind the loopback
// Messages fake.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "tests/support/evolution_record.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/system_routed_fake.hpp"
#include "wendro/config/guardrail_rules.hpp"
#include "wendro/memory/embedder.hpp"
#include "wendro/memory/store.hpp"
#include "wendro/record/record_file.hpp"
#include "wendro/supervisor/authorizer/state.hpp"
#include "wendro/supervisor/learning/evolution/cycle.hpp"
#include "wendro/supervisor/learning/evolution/registry.hpp"
#include "wendro/supervisor/learning/evolution/synthesize/capabilities.hpp"
#include "wendro/supervisor/learning/evolution/synthesize/passes.hpp"
#include "wendro/supervisor/learning/evolution/synthesize/render.hpp"
#include "wendro/supervisor/learning/evolution/synthesize/replay.hpp"
#include "wendro/supervisor/learning/evolution/synthesize/round.hpp"
#include "wendro/supervisor/learning/evolution/synthesize/screens.hpp"
#include "wendro/supervisor/learning/evolution/synthesize/verify.hpp"

namespace wendro::evolution {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string kProposalStart = "You compile grounded learning records into AT MOST ONE durable behavior candidate.";
const std::string kVerifierStart = "You independently verify one proposed durable agent behavior.";

json proposal_json(const std::string& kind, const std::vector<std::string>& ids) {
  return json{{"decision", "candidate"},
              {"kind", kind},
              {"name", "Run Checks_first!"},
              {"description", "Run the checks before committing."},
              {"scope_project", "current"},
              {"scope_domain", "current"},
              {"explicit_scope_quote", nullptr},
              {"activation_rules", json::array()},
              {"body", "Run make check before every commit."},
              {"match_rule", nullptr},
              {"when", json::array()},
              {"has", json::array()},
              {"message", ""},
              {"pipe_when", "any"},
              {"result_regex", nullptr},
              {"hook_on", "any"},
              {"assistant_match", nullptr},
              {"script_name", nullptr},
              {"script_content", nullptr},
              {"effect", "advisory"},
              {"source_memory_ids", ids},
              {"supersedes_artifact_ids", json::array()},
              {"replay_cases", json::array()},
              {"explicit_authorization", false}};
}

json none_answer() {
  json p = proposal_json("guidance", {});
  p["decision"] = "none";
  return p;
}

// The synthesis payload a request to the main model carries as its user text.
json user_payload(const json& body) {
  const json& content = body.at("messages").back().at("content");
  return json::parse(content.is_string() ? content.get<std::string>() : content.at(0).at("text").get<std::string>());
}

Result<EvolutionProposal> read_proposal(const json& value) { return read_evolution_proposal(value, value.dump()); }

EvolutionProposal read_ok(const json& value) {
  auto read = read_proposal(value);
  EXPECT_TRUE(read) << read.error().to_string();
  return read ? *read : EvolutionProposal{};
}

TEST(EvolutionProposalReader, RefusesWhatTheSchemaDoesNotDescribe) {
  json extra = proposal_json("guidance", {"a"});
  extra["extra"] = 1;
  json no_when = proposal_json("guidance", {"a"});
  no_when.erase("when");
  json null_message = proposal_json("guidance", {"a"});
  null_message["message"] = nullptr;
  json short_array = json::array();
  for (int i = 0; i < 23; ++i) short_array.push_back("");
  const std::vector<std::pair<json, std::string>> cases = {
      {extra, "unknown field `extra`, expected one of `decision`, `kind`, `name`"},
      {no_when, "missing field `when`"},
      {null_message, "invalid type: null, expected a string"},
      {short_array, "invalid length 23, expected struct Proposal with 24 elements"},
      {json("none"), "invalid type: string \"none\", expected struct Proposal"},
  };
  for (const auto& [value, message] : cases) {
    auto read = read_proposal(value);
    ASSERT_FALSE(read) << value.dump();
    EXPECT_NE(read.error().to_string().find(message), std::string::npos) << read.error().to_string();
  }
}

// The answer's text shows a key given twice, which its parsed value keeps
// once: a key of the proposal or of a replay case is refused, a key a replay
// case does not name may repeat.
TEST(EvolutionProposalReader, KeysGivenTwiceInTheText) {
  json value = proposal_json("skill", {"a"});
  value["replay_cases"] = json::array({{{"label", "l"}, {"input", "i"}, {"expected_match", true}, {"boundary", false}}});
  const std::string text = value.dump();
  auto with = [&](const std::string& from, const std::string& to) {
    std::string changed = text;
    changed.replace(changed.find(from), from.size(), to);
    return read_evolution_proposal(json::parse(changed), changed);
  };
  const auto name_twice = with(R"("name":)", R"("name":"x","name":)");
  ASSERT_FALSE(name_twice);
  EXPECT_EQ(name_twice.error().to_string(), "duplicate field `name`");
  const auto label_twice = with(R"("label":)", R"("label":"x","label":)");
  ASSERT_FALSE(label_twice);
  EXPECT_EQ(label_twice.error().to_string(), "duplicate field `label`");
  EXPECT_TRUE(with(R"("label":)", R"("note":1,"note":2,"label":)"));
}

TEST(EvolutionProposalReader, ReadsObjectsArraysAndItsOwnJsonAlike) {
  json object = proposal_json("skill", {"a", "b"});
  object.erase("script_name");
  object["replay_cases"] = json::array({{{"label", "l"}, {"input", "i"}, {"expected_match", true},
                                         {"boundary", false}, {"note", "ignored"}}});
  const EvolutionProposal p = read_ok(object);
  EXPECT_FALSE(p.script_name);
  ASSERT_EQ(p.replay_cases.size(), 1u);
  json positional = json::array();
  for (std::string_view key : evolution_proposal_keys())
    positional.push_back(key == "script_name" ? json(nullptr) : object.at(std::string(key)));
  positional[22] = json::array({json::array({"l", "i", true, false})});
  EXPECT_EQ(read_ok(positional), p);
  EXPECT_EQ(read_ok(evolution_proposal_json_value(p)), p);
  const json schema = evolution_proposal_schema();
  EXPECT_EQ(schema.at("required").size(), 24u);
  EXPECT_EQ(schema.at("required").at(23), "explicit_authorization");
  EXPECT_EQ(schema.at("properties").at("match_rule").at("type"), json::array({"string", "null"}));
}

TEST(EvolutionProposalRequest, TheDecisionIsComparedByteForByte) {
  SynthesisContext context;
  context.payload = json::object({{"mode", "store"}});
  json answer;
  context.ask = [&](std::string_view, std::string_view, const json&, const config::LoadedConfig&) -> Result<json> {
    return answer;
  };
  answer = none_answer();
  auto none = request_evolution_proposal("s", json::object(), context);
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_FALSE(*none);
  answer["decision"] = "None";
  EXPECT_EQ(request_evolution_proposal("s", json::object(), context).error().to_string(),
            "unknown evolution decision 'None'");
  answer = none_answer();
  answer["twenty_fifth"] = true;
  const std::string error = request_evolution_proposal("s", json::object(), context).error().to_string();
  EXPECT_EQ(error.rfind("invalid evolution proposal: unknown field `twenty_fifth`", 0), 0u) << error;
}

TEST(EvolutionPrompts, FixedTextsHaveTheirLengths) {
  EXPECT_EQ(verifier_prompt().size(), 1399u);
  EXPECT_EQ(procedure_sentence().size(), 160u);
  const std::string contract = proposal_contract();
  EXPECT_EQ(contract.rfind(kProposalStart, 0), 0u);
  EXPECT_NE(contract.find("at most 400 characters"), std::string::npos);
  EXPECT_NE(contract.find("`content(brief) match(\\bchanges\\b)`"), std::string::npos);
  EXPECT_FALSE(contract.ends_with("\n"));
  EXPECT_NE(compose_system_text().find("\n\n# Proposal contract\n" + contract), std::string::npos);
}

TEST(GuardrailRuleText, ListsAndOptionalKeysFollowTheLayoutAndReadBack) {
  struct Case {
    GuardrailUnitText unit;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"guard", {{"match", "shell(rm)", {}}, {"when", std::nullopt, {"+read", "-write"}}, {"message", "no \"rm\"", {}}}},
       "[[guard]]\nmatch = \"shell(rm)\"\nwhen = [\n    \"+read\",\n    \"-write\",\n]\nmessage = \"no \\\"rm\\\"\"\n"},
      {{"pipe", {{"name", "evo-p", {}}, {"command", "/x/s.sh", {}}, {"when", "any", {}}, {"roles", std::nullopt, {"dev"}}}},
       "[[pipe]]\nname = \"evo-p\"\ncommand = \"/x/s.sh\"\nwhen = \"any\"\nroles = [\"dev\"]\n"},
      {{"hook", {{"on", "any", {}}, {"script", "/x/h.sh", {}}}}, "[[hook]]\non = \"any\"\nscript = \"/x/h.sh\"\n"},
  };
  for (const Case& c : cases) {
    const std::string text = write_guardrail_rules({c.unit});
    EXPECT_EQ(text, c.text);
    auto parsed = config::parse_guardrail_file(text);
    EXPECT_TRUE(parsed) << text << "\n" << parsed.error().to_string();
  }
  auto guard = config::parse_guardrail_file(cases[0].text);
  ASSERT_TRUE(guard);
  ASSERT_EQ(guard->guards.size(), 1u);
  EXPECT_EQ(guard->guards[0].message, "no \"rm\"");
  EXPECT_EQ(required_artifact_text(std::string("  x  "), "guard message").value(), "x");
  EXPECT_EQ(required_artifact_text(std::string("  "), "guard message").error().to_string(),
            "generated artifact missing guard message");
}

TEST(GeneratedContentScreens, BodiesSecretsSlugsAndFileNames) {
  const std::vector<std::tuple<std::string, std::string, std::string>> bodies = {
      {"see session://s/message/3 and /home/me/x", "/home/me", "generated skill body cites session evidence handles"},
      {"edit /home/me/project/file", "/home/me", "generated skill body embeds a machine-local path"},
      {"edit /home/me/project/file", "/", ""},
      {"anything", "", ""},
      {"", "/home/me", ""},
  };
  for (const auto& [body, home, error] : bodies) {
    auto checked = check_skill_body(body, home);
    EXPECT_EQ(checked ? "" : checked.error().to_string(), error) << body << " / " << home;
  }
  EXPECT_TRUE(contains_generated_secret_marker("export openai_api_key=abc"));
  EXPECT_TRUE(contains_generated_secret_marker("-----BEGIN OPENSSH PRIVATE KEY-----"));
  EXPECT_FALSE(contains_generated_secret_marker("OPENAI_API_KEY is read from the environment"));
  EXPECT_FALSE(contains_generated_secret_marker("-----BEGIN PUBLIC KEY-----"));
  EXPECT_EQ(artifact_slug("Run Checks_first!"), "run-checks-first");
  EXPECT_EQ(artifact_slug("a  b"), "a--b");
  EXPECT_EQ(artifact_slug("___"), "behavior");
  EXPECT_EQ(artifact_slug(std::string(50, 'x')), std::string(36, 'x'));
  const std::string id = new_artifact_id("Run Checks");
  EXPECT_EQ(id.size(), std::string("evo-run-checks-").size() + 8);
  EXPECT_EQ(generated_artifact_name("Run Checks", id), "evolved-run-checks-" + id.substr(id.size() - 6));
  for (const char* good : {"SKILL.md", "GUIDANCE.md", "guardrail.toml", " s.sh "})
    EXPECT_TRUE(check_artifact_file_name(good)) << good;
  for (const char* bad : {".", "..", "a/b", "/abs", "C:x", "a\\b", "  "})
    EXPECT_EQ(check_artifact_file_name(bad).error().to_string(),
              std::string("invalid generated artifact file name '") + bad + "'");
}

TEST(SynthesisLookups, SupersededIdsReferencesAndIdSets) {
  auto record = [](const std::string& id, ArtifactKind kind, std::optional<std::string> domain) {
    EvolutionRecord r;
    r.id = id;
    r.kind = kind;
    r.scope.domain = std::move(domain);
    return r;
  };
  const std::vector<EvolutionRecord> records = {record("a", ArtifactKind::hook, std::nullopt),
                                                record("b", ArtifactKind::guard, std::nullopt),
                                                record("c", ArtifactKind::hook, "dev")};
  EXPECT_EQ(resolve_superseded_ids({"c", "a", "b", "x", "a"}, records, ArtifactKind::hook, {}),
            (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(nonempty_id_set({"", "b", "a", "", "b"}), (std::set<std::string>{"a", "b"}));
  EvolutionProposal p;
  p.when = {"-shell(rm .*)"};
  p.match_rule = "read";
  EXPECT_TRUE(check_capability_references(p, ArtifactKind::guard, {"shell", "read"}, {}));
  EXPECT_EQ(check_capability_references(p, ArtifactKind::guard, {"shell"}, {}).error().to_string(),
            "generated artifact references unavailable capability 'read'");
  p.when = {"(x)"};
  EXPECT_EQ(check_capability_references(p, ArtifactKind::validator, {"shell"}, {}).error().to_string(),
            "generated artifact references unavailable capability ''");
  p.when.clear();
  p.has = {"db"};
  EXPECT_EQ(check_capability_references(p, ArtifactKind::validator, {}, {"git"}).error().to_string(),
            "generated artifact references unloaded MCP server 'db'");
  EXPECT_EQ(resolve_effect_class(ArtifactKind::guard, "advisory").value(), ArtifactEffect::effectful);
  EXPECT_EQ(resolve_effect_class(ArtifactKind::guidance, "effectful").value(), ArtifactEffect::advisory);
  EXPECT_EQ(resolve_effect_class(ArtifactKind::skill, "Advisory").error().to_string(),
            "unsupported effect class 'Advisory'");
}

TEST(NativeRendering, SkillRulesAndGuidanceLimits) {
  EvolutionProposal p = read_ok(proposal_json("skill", {"a"}));
  p.description = "say \"hi\"\n";
  p.activation_rules = {" content(brief) match(\\bchanges\\b) "};
  auto skill = render_native_artifact(p, ArtifactKind::skill, {}, "evolved-x-123456", "evo-x-00123456");
  ASSERT_TRUE(skill) << skill.error().to_string();
  EXPECT_EQ(skill->text,
            "---\nname: evolved-x-123456\ndescription: \"say  hi  \"\ndomains: *\nrules:\n"
            "  - content(brief) match(\\bchanges\\b)\n---\n\nRun make check before every commit.\n");
  EXPECT_TRUE(check_artifact_contract(ArtifactKind::skill, skill->text, std::nullopt, ArtifactEffect::advisory, false));
  const std::vector<std::pair<std::string, std::string>> rules = {
      {"content(a) && match(b)", "activation rule 'content(a) && match(b)' uses boolean operators; space joins AND "
                                 "checks and separate lines are OR"},
      {"content('brief')", "activation rule 'content('brief')' quotes its argument; native checks take bare arguments"},
      {"nothing here", "activation rule 'nothing here' contains no native check"},
  };
  for (const auto& [rule, error] : rules) {
    p.activation_rules = {rule};
    EXPECT_EQ(render_native_artifact(p, ArtifactKind::skill, {}, "n", "i").error().to_string(), error);
  }
  EvolutionProposal g = read_ok(proposal_json("guidance", {"a"}));
  g.body = "  " + std::string(399, 'x') + "\u00e9 ";
  EXPECT_TRUE(render_native_artifact(g, ArtifactKind::guidance, {}, "n", "i"));
  g.body = std::string(401, 'x');
  EXPECT_EQ(render_native_artifact(g, ArtifactKind::guidance, {}, "n", "i").error().to_string(),
            "generated guidance exceeds 400 characters; a procedure belongs in a skill");
  g.body = "b";
  g.script_content = "echo";
  EXPECT_EQ(render_native_artifact(g, ArtifactKind::guidance, {}, "n", "i").error().to_string(),
            "generated guidance carries no script");
}

memory::Lesson lesson(const std::string& created, const std::string& content, const std::string& source) {
  memory::Lesson l = memory::default_lesson();
  l.created = created;
  l.content = content;
  l.title = content;
  l.memory_type = "experience";
  l.outcome = memory::Outcome::verified;
  l.evidence = {"tool: make check passed"};
  l.scope = "global";
  l.source = source;
  return l;
}

TEST(StoreRoundBatch, ClustersNeedTwoSourcesAndFallBackToTheUserProcedure) {
  const auto a = lesson("2026-01-01T00:00:00Z", "run make check before every commit", "s1");
  const auto b = lesson("2026-01-02T00:00:00Z", "run make check before every commit here", "s1");
  const std::optional<Embeddings> none;
  EXPECT_TRUE(choose_store_batch({a, b}, {}, false, &none).empty());
  auto c = b;
  c.source = "s2";
  const auto batch = choose_store_batch({a, c}, {}, false, &none);
  ASSERT_EQ(batch.size(), 2u);
  EvolutionRecord covering;
  covering.source_memory_ids = {memory::lesson_file_stem(a), memory::lesson_file_stem(c)};
  EXPECT_TRUE(choose_store_batch({a, c}, {covering}, false, &none).empty());
  auto rule = [](const std::string& created, const std::string& content) {
    memory::Lesson r = memory::default_lesson();
    r.created = created;
    r.content = content;
    r.scope = "global";
    r.user_rule = memory::UserRuleProvenance{};
    r.use_count = 12;
    return r;
  };
  const auto first = rule("2026-02-01T00:00:00Z", "alpha words entirely");
  const auto second = rule("2026-02-02T00:00:00Z", "different beta phrase");
  const auto picked = choose_store_batch({first, second}, {}, true, &none);
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0].content, "different beta phrase");
  const ScopeBasis basis = build_scope_basis(batch);
  EXPECT_TRUE(basis.universal);
  EXPECT_EQ(basis.sources, (std::vector<std::string>{"s1", "s2"}));
}

// A deterministic embedder: a text's vector is 1 on the axis of its first
// letter.
class LetterEmbedder : public memory::Embedder {
 public:
  Result<std::vector<float>> embed_text(std::string_view text) override {
    std::vector<float> v(26, 0.f);
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') v[static_cast<std::size_t>(text[0] - 'a')] = 1.f;
    return v;
  }
  Result<std::vector<std::vector<float>>> embed_texts(const std::vector<std::string>& texts) override {
    std::vector<std::vector<float>> out;
    for (const auto& t : texts) out.push_back(*embed_text(t));
    return out;
  }
};

TEST(SemanticReplayScreen, NeedsTheEmbeddingModelOnlyForSemanticChecks) {
  memory::install_shared_embedder(nullptr);
  const supervisor::SkillRule semantic = supervisor::parse_skill_rule("semantic(deploy)");
  const supervisor::SkillRule text = supervisor::parse_skill_rule("content(brief)");
  EXPECT_EQ(match_activation_groups({semantic}, {"deploy now"}).error().to_string(),
            "semantic replay screen needs the embedding model, which is not ready");
  EXPECT_EQ(match_activation_groups({text}, {"a Brief note", "other"}).value(), (std::vector<bool>{true, false}));
  memory::install_shared_embedder(std::make_shared<LetterEmbedder>());
  EXPECT_EQ(match_activation_groups({semantic}, {"deploy the site", "build it"}).value(),
            (std::vector<bool>{true, false}));
  std::vector<memory::Lesson> linked = {lesson("2026-01-01T00:00:00Z", "xx", "s1"),
                                        lesson("2026-01-02T00:00:00Z", "yy", "s2")};
  linked[0].title = "deploy";
  linked[1].title = "deliver";
  const auto embeddings = cluster_store_members(linked);
  ASSERT_TRUE(embeddings);
  EXPECT_TRUE(members_linked(linked, embeddings, 0, 1));
  EXPECT_FALSE(members_linked(linked, std::nullopt, 0, 1));
  memory::install_shared_embedder(nullptr);
}

// Verification with a schema-enforcing main model behind the Messages fake.
class VerifyProposalTest : public ::testing::Test {
 protected:
  VerifyProposalTest()
      : env_{{"WENDRO_DATA_DIR", (temp_ / "data").string()},
             {"LOCAL_API_URL", fake_.url()},
             {"LOCAL_API_MODE", "anthropic"},
             {"HOME", (temp_ / "home").string()}} {
    context_.config.model.name = "local:particle-1";
    context_.config.model.max_tokens = 1000;
    context_.config.model.request_timeout_seconds = 20;
    context_.lessons = {lesson("2026-01-01T00:00:00Z", "run make check before every commit", "s1"),
                        lesson("2026-01-02T00:00:00Z", "run make check before each commit", "s2")};
    for (const auto& l : context_.lessons) ids_.push_back(memory::lesson_file_stem(l));
    context_.scope_basis = build_scope_basis(context_.lessons);
    context_.payload = json::object();
  }

  Result<std::optional<StoredOutcome>> verify(const json& proposal) {
    return verify_proposal(read_ok(proposal), "invariant", context_);
  }
  json registry() const {
    return json::parse(testing::read_text(temp_ / "data" / "learning" / ".evolution" / "registry.json"));
  }

  testing::TempDir temp_;
  testing::SystemRoutedFake fake_{"{}"};
  testing::ScopedEnv env_;
  SynthesisContext context_;
  std::vector<std::string> ids_;
};

TEST_F(VerifyProposalTest, ASupportedGuidanceIsStoredInShadowAndARefusedOneAsRejected) {
  fake_.route(kVerifierStart, R"({"supported":true,"issues":[]})");
  auto stored = verify(proposal_json("guidance", {ids_[0], ids_[1], ids_[0]}));
  ASSERT_TRUE(stored) << stored.error().to_string();
  ASSERT_TRUE(*stored);
  EXPECT_EQ((*stored)->state, ArtifactState::shadow);
  const auto asked = fake_.asked(kVerifierStart);
  ASSERT_EQ(asked.size(), 1u);
  const json& system = asked[0].at("system");
  const std::string system_text = system.is_string() ? system.get<std::string>() : system[0].at("text").get<std::string>();
  EXPECT_EQ(system_text.size(), 1399u);
  const json record = registry().at("records").at(0);
  const std::string id = record.at("id");
  EXPECT_EQ(id.rfind("evo-run-checks-first-", 0), 0u);
  EXPECT_EQ(record.at("name"), "evolved-run-checks-first-" + id.substr(id.size() - 6));
  EXPECT_EQ(record.at("state"), "shadow");
  EXPECT_EQ(record.at("effect"), "advisory");
  EXPECT_EQ(record.at("source_memory_ids"), json(ids_));
  EXPECT_EQ(record.at("history").size(), 1u);
  EXPECT_EQ(record.at("history").at(0).at("event"), "shadow");
  EXPECT_EQ(record.at("history").at(0).at("detail"), "invariant candidate: grounding and native contract verified");
  EXPECT_EQ(record.at("created"), record.at("history").at(0).at("at"));
  const fs::path folder = temp_ / "data" / "learning" / ".evolution" / id;
  EXPECT_EQ(testing::read_text(folder / "artifact" / "GUIDANCE.md"), "Run make check before every commit.\n");
  EXPECT_TRUE(fs::exists(folder / "record.json"));

  fake_.route(kVerifierStart, R"({"supported":false,"issues":["a","b"]})");
  json other = proposal_json("guidance", {ids_[1]});
  other["name"] = "second";
  auto rejected = verify(other);
  ASSERT_TRUE(rejected && *rejected) << (rejected ? "" : rejected.error().to_string());
  EXPECT_EQ((*rejected)->state, ArtifactState::rejected);
  const json second = registry().at("records").at(1);
  EXPECT_EQ(second.at("state"), "rejected");
  EXPECT_EQ(second.at("history").at(0).at("detail"), "rejected (invariant candidate): a; b");
}

TEST_F(VerifyProposalTest, ProgramChecksFailBeforeTheVerifierIsAsked) {
  json skill = proposal_json("skill", {ids_[0], ids_[1]});
  skill["activation_rules"] = json::array({"content(commit)"});
  skill["replay_cases"] = json::array({{{"label", "p"}, {"input", "please commit the work"}, {"expected_match", true}, {"boundary", false}},
                                       {{"label", "n"}, {"input", "read the docs please"}, {"expected_match", false}, {"boundary", false}}});
  json session_handle = skill;
  session_handle["body"] = "Check session://s1/message/3 first.";
  json secret = proposal_json("guidance", {ids_[0]});
  secret["body"] = "Set openai_api_key= in the shell.";
  json guard = proposal_json("guard", {ids_[0]});
  guard["match_rule"] = "shell";
  guard["message"] = "no";
  guard["explicit_authorization"] = true;
  guard["replay_cases"] = skill["replay_cases"];
  context_.capability.capabilities = {"shell"};
  json bad_regex = proposal_json("pipe", {ids_[0]});
  bad_regex["match_rule"] = "(unclosed";
  bad_regex["script_name"] = "p.sh";
  bad_regex["script_content"] = "cat";
  bad_regex["explicit_authorization"] = true;
  bad_regex["replay_cases"] = skill["replay_cases"];
  json long_case = skill;
  long_case["replay_cases"][0]["input"] = std::string(2001, 'x');
  json unknown = proposal_json("Skill", {ids_[0]});
  const std::vector<std::pair<json, std::string>> cases = {
      {session_handle, "generated skill body cites session evidence handles"},
      {secret, "generated artifact contains a secret-like marker"},
      {guard, "effectful generated behavior lacks explicit user authorization"},
      {long_case, "candidate replay case is empty or over budget"},
      {unknown, "unsupported evolution artifact kind 'Skill'"},
      {proposal_json("guidance", {"nope"}), "candidate cited unavailable memory 'nope'"},
      {proposal_json("guidance", {}), "evolution candidate cited no source memories"},
  };
  for (const auto& [proposal, error] : cases) {
    auto result = verify(proposal);
    ASSERT_FALSE(result) << proposal.dump();
    EXPECT_EQ(result.error().to_string(), error);
  }
  // A quote-backed user rule authorizes the guard; the regex RE2 refuses
  // still fails the pipe.
  context_.lessons[0].user_rule = memory::UserRuleProvenance{.quote = "never run rm in the shell"};
  auto pipe = verify(bad_regex);
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().to_string().rfind("generated guardrail failed native parsing", 0), 0u)
      << pipe.error().to_string();
  EXPECT_TRUE(fake_.asked(kVerifierStart).empty());
}

TEST_F(VerifyProposalTest, AnAuthorizedGuardWaitsInShadowWithoutAuthorizationAndItsScriptIsPrivate) {
  fake_.route(kVerifierStart, R"({"supported":true,"issues":[]})");
  context_.lessons[0].user_rule = memory::UserRuleProvenance{.quote = "never run rm in the shell"};
  context_.capability.capabilities = {"shell"};
  json hook = proposal_json("hook", {ids_[0]});
  hook["match_rule"] = "shell";
  hook["effect"] = "advisory";
  hook["explicit_authorization"] = true;
  hook["script_name"] = "h.sh";
  hook["script_content"] = "echo checked";
  hook["replay_cases"] = json::array({{{"label", "p"}, {"input", "x1"}, {"expected_match", true}, {"boundary", false}},
                                      {{"label", "n"}, {"input", "x2"}, {"expected_match", false}, {"boundary", false}}});
  auto stored = verify(hook);
  ASSERT_TRUE(stored && *stored) << (stored ? "" : stored.error().to_string());
  const json record = registry().at("records").at(0);
  EXPECT_EQ(record.at("state"), "shadow");
  EXPECT_EQ(record.at("effect"), "effectful");
  EXPECT_EQ(record.at("explicit_authorization"), false);
  const fs::path script = temp_ / "data" / "learning" / ".evolution" / (*stored)->id / "artifact" / "h.sh";
  EXPECT_EQ(fs::status(script).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const std::string toml = testing::read_text(script.parent_path() / "guardrail.toml");
  EXPECT_NE(toml.find("script = \"" + script.string() + "\""), std::string::npos) << toml;
}

TEST_F(VerifyProposalTest, SupersedingDemotesOnlyLocalTrialAndActiveRecords) {
  json reg = {{"schema_version", 3}, {"records", json::array()}};
  for (const auto& [id, state] : std::vector<std::pair<std::string, std::string>>{
           {"evo-act", "active"}, {"evo-rej", "rejected"}, {"evo-ret", "retired"}, {"evo-team", "active"}}) {
    json r = testing::evolution_record_json(id, "guidance", state);
    if (id == "evo-team") r["origin"] = "team-a";
    reg["records"].push_back(r);
  }
  testing::write_text(temp_ / "data" / "learning" / ".evolution" / "registry.json", reg.dump());
  auto loaded = load_evolution_registry();
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  context_.records = loaded->records;
  fake_.route(kVerifierStart, R"({"supported":true,"issues":[]})");
  json g = proposal_json("guidance", {ids_[0]});
  g["supersedes_artifact_ids"] = json::array({"evo-act", "evo-missing", "evo-rej", "evo-ret", "evo-team"});
  auto stored = verify(g);
  ASSERT_TRUE(stored && *stored) << (stored ? "" : stored.error().to_string());
  const json records = registry().at("records");
  EXPECT_EQ(records.at(0).at("state"), "shadow");
  EXPECT_EQ(records.at(0).at("false_triggers"), 1);
  EXPECT_EQ(records.at(0).at("history").back().at("detail"), "candidate " + (*stored)->id + " replaces this behavior");
  EXPECT_EQ(records.at(1).at("state"), "rejected");
  EXPECT_EQ(records.at(2).at("state"), "retired");
  EXPECT_EQ(records.at(3).at("state"), "active");
  EXPECT_EQ(records.at(4).at("parent_version"), "evo-act");
}

TEST_F(VerifyProposalTest, PassesRefuseAModelThatCannotEnforceASchemaAndAskTwiceInStoreMode) {
  context_.config.model.name = "local:m";
  auto refused = run_synthesis_passes(context_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "evolution requires schema-enforced structured output; model 'local:m' cannot enforce it");
  EXPECT_EQ(fake_.request_count(), 0u);
  context_.config.model.name = "local:particle-1";
  fake_.route(kProposalStart, none_answer().dump());
  auto none = run_synthesis_passes(context_);
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_TRUE(none->empty());
  const auto asked = fake_.asked(kProposalStart);
  ASSERT_EQ(asked.size(), 2u);
  std::vector<std::string> dimensions;
  for (const json& body : asked) {
    const json user = json::parse(body.at("messages").back().at("content").is_string()
                                      ? body.at("messages").back().at("content").get<std::string>()
                                      : body.at("messages").back().at("content")[0].at("text").get<std::string>());
    std::vector<std::string> keys;
    for (const auto& [key, value] : user.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"artifacts_live_in_session", "authorizer_observations_untrusted",
                                              "available_capabilities", "dimension", "domain", "existing_artifacts",
                                              "loaded_mcp_servers_for_has", "mode", "other_pass_candidate", "project",
                                              "scope_basis", "session_evidence", "source_memories"}));
    EXPECT_EQ(user.at("mode"), "store");
    EXPECT_TRUE(user.at("scope_basis").is_object());
    EXPECT_TRUE(user.at("other_pass_candidate").is_null());
    dimensions.push_back(user.at("dimension"));
  }
  EXPECT_EQ(dimensions, (std::vector<std::string>{"invariant", "domain"}));
}

// The passes admit a guard only on what the running task's capability
// context holds: nothing outside a scope, then the capability without the
// server, then both.
TEST_F(VerifyProposalTest, TheRunningTasksCapabilityContextDecidesWhatAGuardMayName) {
  context_.lessons[0].user_rule = memory::UserRuleProvenance{.quote = "never run rm in the shell"};
  json guard = proposal_json("guard", {ids_[0]});
  guard["match_rule"] = "Bash(rm )";
  guard["has"] = json::array({"fs"});
  guard["message"] = "Do not delete files with rm.";
  guard["explicit_authorization"] = true;
  guard["replay_cases"] = json::array({{{"label", "p"}, {"input", "rm -rf build"}, {"expected_match", true}, {"boundary", false}},
                                       {{"label", "n"}, {"input", "ls build"}, {"expected_match", false}, {"boundary", false}}});
  fake_.route(kProposalStart, guard.dump());
  fake_.route("You compose two durable behavior candidates", guard.dump());
  fake_.route(kVerifierStart, R"({"supported":true,"issues":[]})");
  auto every_candidate = [](const std::string& error) {
    return "composed candidate: " + error + "; invariant candidate: " + error + "; domain candidate: " + error;
  };
  auto refused = run_synthesis_passes(context_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            every_candidate("generated artifact references unavailable capability 'Bash'"));
  {
    const CapabilityContextScope scope(CapabilityContext{{"Bash"}, {}});
    auto unloaded = run_synthesis_passes(context_);
    ASSERT_FALSE(unloaded);
    EXPECT_EQ(unloaded.error().to_string(), every_candidate("generated artifact references unloaded MCP server 'fs'"));
  }
  EXPECT_TRUE(fake_.asked(kVerifierStart).empty());
  record::CallHistory calls;
  calls.calls.emplace_back("mcp__fs__read", codec::JsonValue());
  const CapabilityContextScope scope(session_capability_context({"Bash"}, calls));
  auto stored = run_synthesis_passes(context_);
  ASSERT_TRUE(stored) << stored.error().to_string();
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(registry().at("records").at(0).at("state"), "shadow");
  EXPECT_EQ(registry().at("records").at(0).at("kind"), "guard");
  const json user = user_payload(fake_.asked(kProposalStart).back());
  EXPECT_EQ(user.at("available_capabilities"), json::array({"Bash", "mcp__fs__read"}));
  EXPECT_EQ(user.at("loaded_mcp_servers_for_has"), json::array({"fs"}));
}

// The rule scan runs for no session: a guidance that needs a tool earlier in
// the session is admitted once some recorded session reported that tool.
TEST_F(VerifyProposalTest, TheRuleScanAdmitsWhatTheRecordedSessionsReported) {
  for (const memory::Lesson& l : context_.lessons) ASSERT_TRUE(memory::store_lesson(l));
  auto answer = [](const json& body) {
    const json payload = user_payload(body);
    std::vector<std::string> ids;
    for (const json& memory : payload.at("source_memories")) ids.push_back(memory.at("id"));
    json guidance = proposal_json("guidance", ids);
    guidance["when"] = json::array({"+Bash(make check)"});
    return guidance.dump();
  };
  fake_.route(kProposalStart, answer);
  fake_.route("You compose two durable behavior candidates", answer);
  fake_.route(kVerifierStart, R"({"supported":true,"issues":[]})");
  config::LoadedConfig config = context_.config;
  config.learning.evolution.enabled = true;
  auto refused = distill_rules_detached(config);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("generated artifact references unavailable capability 'Bash'"),
            std::string::npos)
      << refused.error().to_string();
  record::RecordFile recorded = record::default_record_file();
  recorded.capabilities = {"Bash"};
  std::string text;
  ASSERT_TRUE(record::serialize_record_file(recorded, text));
  testing::write_text(temp_ / "data" / "sessions" / "s1.json", text);
  auto stored = distill_rules_detached(config);
  ASSERT_TRUE(stored) << stored.error().to_string();
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(registry().at("records").at(0).at("state"), "shadow");
}

TEST_F(VerifyProposalTest, ASemanticSkillFailsItsScreenUntilTheEmbeddingModelIsReady) {
  fake_.route(kVerifierStart, R"({"supported":true,"issues":[]})");
  json skill = proposal_json("skill", {ids_[0], ids_[1]});
  skill["activation_rules"] = json::array({"semantic(deploy)"});
  skill["replay_cases"] = json::array({{{"label", "p"}, {"input", "deploy the site now"}, {"expected_match", true}, {"boundary", false}},
                                       {{"label", "n"}, {"input", "build the parser now"}, {"expected_match", false}, {"boundary", false}}});
  memory::install_shared_embedder(nullptr);
  auto waiting = verify(skill);
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().to_string(), "semantic replay screen needs the embedding model, which is not ready");
  memory::install_shared_embedder(std::make_shared<LetterEmbedder>());
  auto stored = verify(skill);
  memory::install_shared_embedder(nullptr);
  ASSERT_TRUE(stored && *stored) << (stored ? "" : stored.error().to_string());
  const json record = registry().at("records").at(0);
  EXPECT_EQ(record.at("kind"), "skill");
  const std::string text = testing::read_text(temp_ / "data" / "learning" / ".evolution" / (*stored)->id / "artifact" / "SKILL.md");
  EXPECT_NE(text.find("  - semantic(deploy)\n"), std::string::npos) << text;
}

TEST_F(VerifyProposalTest, AFailedRecordCopyStillCountsTheRecordAsStored) {
  json reg = {{"schema_version", 3}, {"records", json::array({testing::evolution_record_json("evo-old", "retired", "retired")})}};
  reg["records"][0]["kind"] = "guidance";
  const fs::path evo = temp_ / "data" / "learning" / ".evolution";
  testing::write_text(evo / "registry.json", reg.dump());
  fs::create_directories(evo / "evo-old" / "record.json");  // a folder where the copy goes
  fake_.route(kVerifierStart, R"({"supported":true,"issues":[]})");
  auto stored = verify(proposal_json("guidance", {ids_[0]}));
  ASSERT_TRUE(stored && *stored) << (stored ? "" : stored.error().to_string());
  EXPECT_EQ(registry().at("records").size(), 2u);
}

TEST_F(VerifyProposalTest, TheSessionRoundHandsOnlyThisSessionsMembersWithTheirEvidence) {
  auto seed = [&](const std::string& created, const std::string& content, const std::string& source) {
    memory::Lesson l = lesson(created, content, source);
    l.scope = "scoped";
    l.project = "p";
    l.role = "dev";
    l.evidence = {"session://" + source + "/message/1"};
    EXPECT_TRUE(memory::store_lesson(l));
  };
  const std::vector<record::Message> transcript = {{.role = "user", .content = "Please always run make check first."},
                                                   {.role = "assistant", .content = "Done."}};
  std::vector<json> users;
  EvolutionAsk ask = [&](std::string_view system, std::string_view user, const json&, const config::LoadedConfig&)
      -> Result<json> {
    users.push_back(json::parse(user));
    return none_answer();
  };
  seed("2026-01-05T00:00:00Z", "an older lesson of another session", "s0");
  run_session_synthesis(context_.config, "dev", "p", "s9", transcript, ask);
  EXPECT_TRUE(users.empty());  // no member of this session: no model call
  for (int i = 0; i < 3; ++i)
    seed(fmt::format("2026-02-0{}T00:00:00Z", i + 1), fmt::format("lesson number {} of this session", i), "s9");
  run_session_synthesis(context_.config, "dev", "p", "s9", transcript, ask);
  ASSERT_EQ(users.size(), 2u);
  const json& payload = users[0];
  EXPECT_EQ(payload.at("mode"), "session");
  EXPECT_TRUE(payload.at("scope_basis").is_null());
  EXPECT_EQ(payload.at("domain"), "dev");
  EXPECT_EQ(payload.at("source_memories").size(), 3u);
  EXPECT_EQ(payload.at("source_memories").at(0).at("current_session"), true);
  EXPECT_EQ(payload.at("session_evidence"),
            json::array({{{"id", "M1"}, {"role", "user"}, {"content", "Please always run make check first."}}}));
  EXPECT_EQ(payload.at("authorizer_observations_untrusted"), json::array());

  // The authorizer's observations of the session: its map entry's, or the
  // running task's own copy when the task holds the session's.
  const record::Observation seen{"Bash", codec::JsonValue(json{{"command", "rm -rf build"}}), "destructive", "M1",
                                 "never delete the build"};
  supervisor::authorizer::AuthorizerSession entry;
  entry.observations = {seen};
  ASSERT_TRUE(supervisor::authorizer::insert_authorizer_session("s9", entry));
  auto observed_tools = [&] {
    users.clear();
    run_session_synthesis(context_.config, "dev", "p", "s9", transcript, ask);
    std::vector<std::string> tools;
    if (!users.empty())
      for (const json& o : users[0].at("authorizer_observations_untrusted")) tools.push_back(o.at("tool"));
    return tools;
  };
  EXPECT_EQ(observed_tools(), std::vector<std::string>{"Bash"});
  EXPECT_EQ(users.at(0).at("authorizer_observations_untrusted").at(0),
            json({{"arguments", {{"command", "rm -rf build"}}},
                  {"reason", "destructive"},
                  {"tool", "Bash"},
                  {"user_quote", "never delete the build"},
                  {"user_source", "M1"}}));
  record::Observation later = seen;
  later.tool = "Write";
  {
    const supervisor::authorizer::TaskObservations held{"s9", {later}};
    const supervisor::authorizer::TaskObservationsScope scope(held);
    EXPECT_EQ(observed_tools(), std::vector<std::string>{"Write"});
  }
  {
    const supervisor::authorizer::TaskObservations held{"another", {later}};
    const supervisor::authorizer::TaskObservationsScope scope(held);
    EXPECT_EQ(observed_tools(), std::vector<std::string>{"Bash"});
  }
  supervisor::authorizer::forget_authorizer_session("s9");
}

}  // namespace
}  // namespace wendro::evolution
