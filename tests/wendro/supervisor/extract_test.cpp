// The pieces of a lesson-extraction run that need no binary: the answer's
// tag reader and list helpers, the transcript, the existing list, and the
// decision-model checks against the decisions fake.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/harness.hpp"
#include "tests/support/system_routed_fake.hpp"
#include "tests/wendro/supervisor/decision_support.hpp"
#include "wendro/memory/lesson_file.hpp"
#include "wendro/memory/store.hpp"
#include "wendro/supervisor/learning/extract.hpp"
#include "wendro/supervisor/learning/extract_experience.hpp"
#include "wendro/supervisor/learning/extract_judge.hpp"
#include "wendro/supervisor/learning/extract_tags.hpp"
#include "wendro/supervisor/learning/extract_transcript.hpp"
#include "wendro/supervisor/learning/recall_render.hpp"
#include "wendro/team/entries.hpp"
#include "wendro/tokens/token_counter.hpp"

namespace wendro::supervisor::learning {
namespace {

using nlohmann::json;

record::Message message(std::string role, std::string content) {
  record::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

TEST(ExtractTags, AttributeValuesFollowTheClosingQuoteRule) {
  struct Case {
    std::string attributes;
    std::string name;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases{
      {R"( evidence="1>2" tags="a")", "evidence", "1>2"},
      {R"( evidence="say "hi" now")", "evidence", R"(say "hi" now)"},
      {R"( a="x" b="y")", "a", "x"},
      {R"( allowed_evidence="M1" evidence="M2")", "evidence", "M1"},
      {R"( evidence = "x")", "evidence", std::nullopt},
      {R"( evidence="x"/>)", "evidence", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = attribute_value(c.attributes, c.name);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.value) << c.attributes;
  }
}

TEST(ExtractTags, ReferencesListsAndTitles) {
  const std::vector<std::pair<std::string, std::optional<std::size_t>>> supersedes{
      {R"( supersedes="L0")", std::nullopt}, {R"( supersedes="L4")", std::nullopt},
      {R"( supersedes="-1")", std::nullopt}, {R"( supersedes="")", std::nullopt},
      {R"( supersedes=" ll2 ")", 1},         {R"( supersedes="+3")", 2}};
  for (const auto& [attributes, index] : supersedes)
    EXPECT_EQ(lesson_reference_index(attributes, 3), index) << attributes;
  EXPECT_EQ(message_reference("m7", 7), 7u);
  EXPECT_EQ(message_reference("M8", 7), std::nullopt);
  EXPECT_EQ(message_reference("M-1", 7), std::nullopt);
  EXPECT_EQ(comma_items("M2, m7,,"), (std::vector<std::string>{"M2", "m7", "", ""}));
  EXPECT_EQ(tag_list(" a , ,b,c,d,e,f,g,h,i,j,k,l").size(), 10u);
  EXPECT_EQ(title_from_rule(std::string(80, 'x')), std::string(80, 'x'));
  EXPECT_EQ(title_from_rule(std::string(81, 'x')), std::string(80, 'x') + "...");
  EXPECT_EQ(title_from_rule(std::string(50, 'a') + " " + std::string(30, 'b')), std::string(50, 'a') + "...");
}

TEST(ExtractTags, BlocksAndDecision) {
  const std::string answer =
      "<lesson>no attributes</lesson><lessons>plural</lesson>"
      "<lesson evidence=\"a>b\">  kept  </lesson><lesson evidence=\"x\">   </lesson><lesson evidence=\"y\">open";
  const auto blocks = scan_tagged_blocks(answer, "lesson");
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].attributes, "");
  EXPECT_EQ(blocks[1].attributes, "s");
  EXPECT_EQ(blocks[2].body, "kept");
  EXPECT_EQ(*attribute_value(blocks[2].attributes, "evidence"), "a>b");
  EXPECT_TRUE(answer_decides_learn("x <lesson>...<decision>LEARN</decision></lesson>"));
  EXPECT_FALSE(answer_decides_learn("<decision> LEARN </decision>"));
  EXPECT_TRUE(contains_secret_marker("export openai_api_key=sk-1"));
  EXPECT_TRUE(contains_secret_marker("-----BEGIN OPENSSH PRIVATE KEY-----"));
  EXPECT_FALSE(contains_secret_marker("OPENAI_API_KEY is read from the environment"));
}

TEST(ExtractTranscript, NumbersRolesAndClipping) {
  record::Message thinking = message("assistant", "  ");
  thinking.thinking = codec::JsonValue(json{{"content", ""}, {"reasoning", "why"}});
  thinking.tool_calls = codec::JsonValue(json::array({json{{"name", "ls"}}}));
  record::Message tool = message("tool", "out");
  tool.tool_call_id = "c9";
  const std::vector<record::Message> messages{
      message("user", "hello"), message("system", "sys"), thinking, tool,
      message("tool", "[authorizer] denied"), message("user", "<instructions>x</instructions>"),
      message("user", std::string(3000, 'u'))};
  const std::string transcript = render_extraction_transcript(messages);
  EXPECT_TRUE(transcript.starts_with("[M1 USER]: hello\n\n[M3 ASSISTANT THINKING]: why\n[M3 ASSISTANT TOOL CALLS]: "))
      << transcript;
  EXPECT_NE(transcript.find("[M4 TOOL id=c9 name=tool]: out\n\n"), std::string::npos);
  EXPECT_FALSE(transcript_shows(transcript, 2));
  EXPECT_FALSE(transcript_shows(transcript, 5));
  EXPECT_FALSE(transcript_shows(transcript, 6));
  EXPECT_NE(transcript.find("[M7 USER]: " + std::string(1000, 'u') + "...[middle truncated]..." +
                            std::string(1000, 'u') + "\n\n"),
            std::string::npos);
  EXPECT_EQ(render_extraction_transcript({message("tool", "[guardrail] no")}), "");
  // A clip never splits a character: the head moves back, the tail forward.
  EXPECT_EQ(clip_middle_bytes("aé" "xx" "éa", 4), "a...[middle truncated]...a");
}

memory::Lesson learning(double importance, std::string created, std::string content, std::string scope = "scoped") {
  memory::Lesson l = memory::default_lesson();
  l.importance = importance;
  l.created = std::move(created);
  l.content = std::move(content);
  l.scope = std::move(scope);
  return l;
}

TEST(ExtractRun, TheExistingListLeavesUpToFivePlacesToGlobalLessons) {
  auto many = [](std::size_t n, const std::string& scope) {
    std::vector<memory::Lesson> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(learning(0.5, "t", scope + std::to_string(100 + i), scope));
    return out;
  };
  const std::vector<std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>> cases{
      {30, 0, 20, 0}, {30, 3, 17, 3}, {30, 10, 15, 5}, {2, 10, 2, 10}};
  for (const auto& [s, g, want_s, want_g] : cases) {
    const auto list = build_existing_list(many(s, "scoped"), many(g, "global"));
    const auto globals = std::count_if(list.begin(), list.end(), [](auto& l) { return l.scope == "global"; });
    EXPECT_EQ(list.size() - globals, want_s) << s << "/" << g;
    EXPECT_EQ(static_cast<std::size_t>(globals), want_g) << s << "/" << g;
  }
  auto order = build_existing_list({learning(0.5, "a", "z"), learning(0.5, "b", "y"), learning(0.5, "b", "x"),
                                    learning(0.9, "a", "w")},
                                   {});
  EXPECT_EQ(render_existing_lessons(order),
            "[L1] (this project/role, medium) w\n[L2] (this project/role, medium) x\n"
            "[L3] (this project/role, medium) y\n[L4] (this project/role, medium) z");
  EXPECT_EQ(render_existing_lessons({}), "(none)");
  const std::vector<record::Message> advice{
      message("user", "<!-- sentrel:advise:9f3a --> a <!-- sentrel:advise:zz --> <!-- sentrel:advise:9f3a -->")};
  EXPECT_EQ(advice_ids(advice), std::vector<std::string>{"9f3a"});
}

TEST(ExtractRun, TeamLessonPathsMatchWholeComponents) {
  wendro::testing::TempDir dir;
  wendro::testing::ScopedEnv env{{"WENDRO_DATA_DIR", dir.path().string()}};
  const std::string team = (dir.path() / "learning" / ".teams" / "a~b").string();
  EXPECT_EQ(safe_team_name("a/b c"), "a~b_c");
  EXPECT_EQ(team_lesson_stem("a/b", team + "/p/dev/20260101-x.md"), "20260101-x");
  EXPECT_EQ(team_lesson_stem("a/b", team + "2/p/dev/20260101-x.md"), std::nullopt);
  EXPECT_FALSE(is_team_lesson_path(std::nullopt, team + "/x.md"));
  // A team folder is one plain folder inside ".teams", never ".teams" itself
  // or its parent.
  const std::string teams = (dir.path() / "learning" / ".teams").string();
  for (const std::string name : {"", ".", ".."}) {
    EXPECT_FALSE(team_lessons_dir(name)) << '"' << name << '"';
    EXPECT_EQ(team_lesson_stem(name, teams + "/" + name + "/p/dev/20260101-x.md"), std::nullopt) << name;
  }
  EXPECT_EQ(team_lessons_dir("..."), teams + "/...");
  EXPECT_EQ(team_lessons_dir("../x"), teams + "/..~x");
}

// An attached team's team-wide lessons join the global list and its role
// lessons the scoped one; a team folder that cannot be read ends the run.
TEST(ExtractRun, AnAttachedTeamsLessonsJoinTheRunByTheirFolder) {
  wendro::testing::TempDir dir;
  wendro::testing::SystemRoutedFake model("NONE");
  wendro::testing::ScopedEnv env{{"WENDRO_DATA_DIR", (dir.path() / "data").string()},
                                 {"HOME", (dir.path() / "home").string()},
                                 {"LOCAL_API_URL", model.url()},
                                 {"LOCAL_API_MODE", "anthropic"}};
  const record::TeamSession team{"crew", "api/x"};
  auto place = [](const std::filesystem::path& folder, memory::Lesson lesson) {
    std::filesystem::create_directories(folder);
    wendro::testing::write_text(folder / (memory::lesson_file_stem(lesson) + ".md"),
                                *memory::render_lesson_file(lesson));
  };
  place(*team::team_wide_lessons_dir("crew"), learning(0.9, "2025-03-04T10:11:12Z", "the team ships on fridays"));
  const std::filesystem::path role_folder = *team::team_role_lessons_dir(team, "dev");
  place(role_folder, learning(0.2, "2025-03-04T10:11:12Z", "the team tags every release"));
  memory::Lesson own = learning(0.5, "2025-03-04T10:11:12Z", "deploy from main");
  own.project = "api";
  own.role = "dev";
  ASSERT_TRUE(memory::store_lesson(own));

  ExtractionRequest request;
  request.session_id = "s1";
  request.role = "dev";
  request.project = "api";
  request.messages = {message("user", "please ship it")};
  request.team = team;
  request.config.learning.enabled = true;
  request.config.model.name = "local:m";
  request.config.model.max_tokens = 1000;
  request.config.model.request_timeout_seconds = 20;
  (*lock_sync_records())[sync_record_key("crew", "api/x", "dev")] = {{}, true};

  auto loaded = load_team_lessons_for_extraction(team, "dev");
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  ASSERT_EQ(loaded->team_wide.size(), 1u);
  EXPECT_EQ(loaded->team_wide[0].content, "the team ships on fridays");
  ASSERT_EQ(loaded->role.size(), 1u);
  EXPECT_EQ(loaded->role[0].content, "the team tags every release");

  auto run = extract_lessons(request);
  ASSERT_TRUE(run) << run.error().to_string();
  const auto asked = model.asked("You extract durable lessons from a session transcript.");
  ASSERT_EQ(asked.size(), 1u);
  const nlohmann::json& sent = asked[0].at("system");
  const std::string system = sent.is_string() ? sent.get<std::string>() : sent.at(0).value("text", "");
  // Scoped lessons first, by importance; the team-wide one after them.
  EXPECT_NE(system.find("[L1] (this project/role, medium) deploy from main\n"
                        "[L2] (this project/role, medium) the team tags every release\n"
                        "[L3] (this project/role, medium) the team ships on fridays"),
            std::string::npos)
      << system;

  std::filesystem::remove_all(role_folder);
  wendro::testing::write_text(role_folder, "a file, not a folder");
  auto unreadable = load_team_lessons_for_extraction(team, "dev");
  ASSERT_FALSE(unreadable);
  auto ended = extract_lessons(request);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().to_string(), unreadable.error().to_string());
  EXPECT_EQ(model.request_count(), 1u);  // no second model call
  lock_sync_records()->clear();
}

// A card body of exactly `size` bytes holding the four headings.
std::string card_body(std::size_t size) {
  std::string body = "## Objective\n## Durable knowledge\n## Outcome and evidence\n## Reuse conditions\n";
  body += std::string(size - body.size(), 'k');
  return body;
}

TEST(ExtractExperience, TheCardIsReadStrictly) {
  const std::vector<record::Message> messages{message("user", "why"), message("user", "fix it"),
                                              message("assistant", "done"), message("user", "<instructions>x"),
                                              message("tool", "ok")};
  const std::string transcript = render_extraction_transcript(messages);
  std::vector<memory::Lesson> existing(5, memory::default_lesson());
  existing[1].created = "2026-01-02T00:00:00+00:00";
  existing[1].content = "two";
  CardContext context{&messages, transcript, &existing, "dev", "p", "s1", {"9f", "a0"}, memory::Outcome::verified};
  auto card = [&](std::string attributes, std::size_t size = 500) {
    return parse_experience_card("<experience" + attributes + ">\n" + card_body(size) + "\n</experience>", context);
  };
  const std::string ok = R"( title="t" confidence="High" evidence="M2,M3,M5" related="L2,L2,L9" tags="a,b")";
  const auto read = card(ok);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->cited, (std::vector<std::uint64_t>{2, 5}));
  EXPECT_EQ(read->lesson.evidence, (std::vector<std::string>{"session://s1/message/2", "session://s1/message/5"}));
  EXPECT_EQ(read->lesson.confidence, "medium");
  EXPECT_DOUBLE_EQ(read->lesson.importance, 0.75);
  EXPECT_EQ(read->lesson.related.size(), 1u);
  EXPECT_EQ(read->lesson.tags, (std::vector<std::string>{"a", "b", "stuck:9f", "stuck:a0"}));
  EXPECT_FALSE(card(ok, 499));
  EXPECT_TRUE(card(ok, 12'000));
  EXPECT_FALSE(card(ok, 12'001));
  EXPECT_FALSE(card(R"( title="t" evidence="M2")"));
  EXPECT_FALSE(card(R"( title="t" evidence="M2,M5,")"));
  EXPECT_FALSE(card(R"( title="t" evidence="M4,M5")"));
  EXPECT_FALSE(card(R"( title="  " evidence="M2,M5")"));
  EXPECT_TRUE(card(R"( title="t" evidence="M2,M5,M5,M5,M5,M5,x")"));
  EXPECT_EQ(card(" title=\"" + std::string(200, 'T') + "\" evidence=\"M2,M5\"")->lesson.title, std::string(120, 'T'));
  EXPECT_FALSE(parse_experience_card("<experience title=\"t\" evidence=\"M2,M5\">\n" + std::string(600, 'x') +
                                         "\n</experience>",
                                     context));
}

TEST(ExtractExperience, VerdictGateAndOverlap) {
  EXPECT_TRUE(read_experience_verdict("sure: {\"supported\":true} done")->supported);
  const auto issues = read_experience_verdict(R"({"issues":["x"]})");
  ASSERT_TRUE(issues);
  EXPECT_FALSE(issues->supported);
  EXPECT_FALSE(read_experience_verdict(R"({"supported":true} {"supported":true})"));
  EXPECT_FALSE(read_experience_verdict(R"({"supported":true,"supported":false})"));
  EXPECT_FALSE(read_experience_verdict("no object"));
  EXPECT_DOUBLE_EQ(word_overlap("Fix the Build", "the build is fixed now"), 2.0 / 3.0);
  const std::vector<record::Message> tiny{message("user", "a"), message("tool", "b")};
  EXPECT_FALSE(passes_experience_gate(tiny, "x", memory::Outcome::verified));
  EXPECT_TRUE(passes_experience_gate(tiny, std::string(400, 'x') + " words here and there", memory::Outcome::verified) ==
              (tokens::count_tokens(std::string(400, 'x') + " words here and there") >= 50));
  EXPECT_FALSE(passes_experience_gate({message("user", "a")}, std::string(5000, 'x'), memory::Outcome::failed));
}

class ExtractDecisions : public ::testing::Test {
 protected:
  test::DecisionService service;
};

TEST_F(ExtractDecisions, TheJudgementKeepsACandidateOnlyWhenAllFourQuestionsPass) {
  service.fake.set_confidences([](const std::string& id) -> std::optional<double> {
    if (id == "l1.scope") return 0.49;
    if (id == "l0.read") return 0.5;
    if (id == "l1.lasting") return std::nullopt;
    return 0.9;
  });
  std::vector<LessonCandidate> candidates(2);
  candidates[0].lesson.content = "rule a";
  candidates[0].quote = "quote a";
  candidates[1].lesson.content = "rule b";
  candidates[1].quote = "quote b";
  JudgementRequest request{&candidates, "[M1 USER]: quote a quote b", "dev", "p", false};
  const auto verdicts = judge_lesson_evidence(service.config, request);
  ASSERT_TRUE(verdicts) << verdicts.error().to_string();
  EXPECT_EQ(*verdicts, (std::vector<bool>{true, false}));
  const json asked = service.fake.requests().at(0).json;
  EXPECT_EQ(asked.dump().find("lessons[1]") != std::string::npos, true);
}

TEST_F(ExtractDecisions, GroundingFailsClosed) {
  const std::vector<record::Message> messages{message("user", "a <b> & c"), message("tool", "ok")};
  memory::Lesson note = memory::default_lesson();
  note.content = "a fact";
  service.fake.set_confidences([](const std::string& id) -> std::optional<double> {
    return id == "secrets" ? 0.49 : 0.99;
  });
  EXPECT_FALSE(verify_proposed_memory(service.config, messages, note, {1, 2}));
  service.fake.set_confidences([](const std::string&) -> std::optional<double> { return 0.5; });
  EXPECT_TRUE(verify_proposed_memory(service.config, messages, note, {1, 2}));
  const std::size_t asked = service.fake.request_count();
  EXPECT_FALSE(verify_proposed_memory(service.config, messages, note, {5}));
  EXPECT_EQ(service.fake.request_count(), asked);
  EXPECT_EQ(*cited_messages_excerpt(messages, {1}), "[M1 USER]: a &lt;b&gt; &amp; c\n\n");
  config::ConfigFile none;
  EXPECT_FALSE(verify_proposed_memory(none, messages, note, {1, 2}));
}

TEST_F(ExtractDecisions, TheScopeQuestionAsksAgainOnlyForUnansweredRules) {
  int round = 0;
  service.fake.set_confidences([&](const std::string& id) -> std::optional<double> {
    if (id == "r1" && round++ == 0) return std::nullopt;
    return id == "r2" ? 0.5 : 0.2;
  });
  const auto probabilities = ask_rule_scope_question(service.config, {"", "msg", {"a", "b", "c"}});
  ASSERT_EQ(probabilities.size(), 3u);
  EXPECT_TRUE(probabilities[0] && probabilities[1] && probabilities[2]);
  EXPECT_EQ(service.fake.request_count(), 2u);
  EXPECT_EQ(lesson_scope_from_decision(0.5, "r"), "global");
  EXPECT_EQ(lesson_scope_from_decision(0.49, "r"), "scoped");
  EXPECT_EQ(lesson_scope_from_decision(std::nullopt, "r"), "scoped");
}

}  // namespace
}  // namespace wendro::supervisor::learning
