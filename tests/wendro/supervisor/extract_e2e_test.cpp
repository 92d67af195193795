// Lesson extraction on the real binary, over `serve --stdio`: `session.end`
// starts the run in the background; the main model is a loopback Messages
// vendor answering by the start of its system text, the decision model the
// decisions fake answering by question id.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/support/anthropic_fake.hpp"
#include "tests/support/decisions_fake.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/system_routed_fake.hpp"
#include "tests/support/stdio_session.hpp"
#include "wendro/memory/store.hpp"

namespace wendro {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The fake matches this against the opening of the system prompt, so it must stay a literal prefix
// of the extraction prompt. If the two drift apart, the request falls through to "NONE" and the
// tests that expect stored lessons or logged rejections fail.
const std::string kExtractionStart = "You extract durable lessons from a session transcript.";
// No test sets a route for this start; it is just counted, to show that no such request was made.
// A count of zero also holds for text that matches nothing, so keep it in step with the prompt.
const std::string kRestateStart = "You restate one lesson";

// The main model: answers by the start of the system prompt, else "NONE".
class ExtractionModelFake : public testing::SystemRoutedFake {
 public:
  ExtractionModelFake() : SystemRoutedFake("NONE") {}
};

// The second sentence holds the quote of the first lesson in kMainAnswer word for word. Changing
// it here makes that lesson fail the verbatim quote check.
const std::string kUserTurn = "The build broke again. Always run the linters before you commit.";

// M1 the user, M2 the assistant, M3 a tool result.
json conversation() {
  return json::array({{{"role", "user"}, {"content", kUserTurn}, {"timestamp", 1}},
                      {{"role", "assistant"}, {"content", "I will run them from now on."}, {"timestamp", 2}},
                      {{"role", "tool"},
                       {"content", "lint: 0 problems in 12 files"},
                       {"tool_call_id", "c1"},
                       {"name", "shell"},
                       {"timestamp", 3}}});
}

// Three candidates with different fates: the first lesson's quote stands in kUserTurn, the
// second's stands in no user turn and is dropped without the decision model, and the note cites
// messages by number, M1 being the user turn and M3 the tool result.
const std::string kMainAnswer =
    "<decision>LEARN</decision>\n"
    "<lesson evidence=\"Always run the linters before you commit\" confidence=\"high\" tags=\"lint,commit\">\n"
    "Run the linters before every commit.\n</lesson>\n"
    "<lesson evidence=\"never use tabs in YAML\" confidence=\"medium\">\nIndent YAML with spaces.\n</lesson>\n"
    "<orientation tags=\"lint\" confidence=\"high\" evidence=\"M1,M3\">\nThe project lints 12 files.\n</orientation>\n";

class ExtractE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come first: the edits below replace literal text in the file this run writes. The
    // assertion ends the setup if the run fails, so they never work on a missing configuration.
    ASSERT_EQ(sandbox_.run({"serve", "--stdio"}, "").status, 0);  // writes the default configuration
    testing::replace_in_config(sandbox_, "name = \"stavrin:auto\"", "name = \"local:m\"");
    // The section header is part of the searched text, so the edit lands on the model of the
    // decision section.
    testing::replace_in_config(sandbox_, "[decision]\nmodel = \"stavrin:auto\"", "[decision]\nmodel = \"ollama:clef\"");
    // The tests search standard error for messages about single candidates, so the level is raised
    // here. Tests that change the level again must search for "debug", the value left by this
    // edit.
    testing::replace_in_config(sandbox_, "log_level = \"info\"", "log_level = \"debug\"");
  }

  // One session: start, end with the conversation; then the server stops
  // after its background work. Standard error of the run.
  std::string run_session(const std::string& role, const json& messages, const std::string& decisions_url) {
    // The environment ties the model names set in SetUp to the fakes. The decisions address is a
    // parameter, so a test can pass the fake's endpoint or an address where nothing answers.
    auto options = sandbox_.options();
    options.env["LOCAL_API_URL"] = model_.url();
    options.env["LOCAL_API_MODE"] = "anthropic";
    options.env["OLLAMA_API_KEY"] = "test-key";
    options.env["OLLAMA_EVALUATION_API_URL"] = decisions_url;
    const fs::path err = sandbox_.root / "serve.err";
    {
      // The inner scope ends the session object before the error file is read.
      testing::StdioSession session(options, err);
      EXPECT_TRUE(session.ask(kHandshake, 1));
      EXPECT_TRUE(session.ask(rpc(2, "session.start", role, json::array(),
                                  {{"source", "startup"}, {"system_prompt", ""}, {"interactive", true},
                                   {"can_read_saved_output", false}}),
                              2));
      // The transcript travels with this request; session.start was sent an empty message list.
      EXPECT_TRUE(session.ask(rpc(3, "session.end", role, messages, {{"reason", "exit"}}), 3));
      // The answer to session.end says nothing about the extraction, which runs in the background.
      // Once finish() returns, the log and the store can be checked. A failed extraction shows up
      // in standard error and not in the exit status, so 0 is expected in the failing runs too.
      EXPECT_EQ(session.finish(), 0);
    }
    return testing::read_text(err);
  }

  // Stores a lesson of project p, role dev straight into the sandbox's store.
  memory::Lesson seed(const std::string& type, const std::string& content, double importance,
                      const std::string& created) {
    // The store code runs here inside the test process, not in the server, so the variable must
    // point it at the sandbox until store_lesson has returned.
    testing::ScopedEnv env{{"WENDRO_DATA_DIR", sandbox_.data().string()}};
    memory::Lesson lesson = memory::default_lesson();
    lesson.memory_type = type;
    lesson.content = content;
    lesson.title = content;
    lesson.importance = importance;
    lesson.project = "p";
    lesson.role = "dev";
    // The creation time is set by the caller, so a test can make an entry old, such as 2020-01-01
    // for the retention step.
    lesson.created = created;
    EXPECT_TRUE(memory::store_lesson(lesson));
    return lesson;
  }
  fs::path hot(const memory::Lesson& lesson) const {
    // The directories repeat the project and role that seed() sets; the file name is derived from
    // the lesson itself, so pass the one seed() returned.
    return sandbox_.data() / "learning" / "p" / "dev" / (memory::lesson_file_stem(lesson) + ".md");
  }

  // Walks the whole learning tree, so archived entries are listed next to the hot ones. An empty
  // result therefore means that nothing was stored in either place.
  std::vector<fs::path> lesson_files() const {
    std::vector<fs::path> out;
    const fs::path root = sandbox_.data() / "learning";
    // The iterator throws on a missing directory, and a run that stores nothing may not have made
    // it.
    if (!fs::exists(root)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(root))
      if (entry.is_regular_file() && entry.path().extension() == ".md") out.push_back(entry.path());
    return out;
  }

  static std::string rpc(int id, const std::string& method, const std::string& role, json messages, json own) {
    json params = {{"session_id", "s1"}, {"role", role}, {"workdir", "/w"}, {"project", "p"},
                   {"messages", std::move(messages)}};
    // The method's own parameters are merged last and win over the common ones on an equal key.
    params.update(own);
    // The line feed ends the message. The id must equal the one given to ask(), which waits for
    // the answer to it.
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
  }

  static constexpr const char* kHandshake =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocol":1,"host":{"name":"p","version":"1"},"events":{}}})"
      "\n";

  // GoogleTest builds a new fixture for each test, so the store, the configuration and the request
  // counts start afresh.
  testing::Sandbox sandbox_;
  ExtractionModelFake model_;
  testing::DecisionsFake decisions_;
};

TEST_F(ExtractE2e, ABlankRoleFailsTheRunWhateverTheLogLevelAndWritesNothing) {
  testing::replace_in_config(sandbox_, "log_level = \"debug\"", "log_level = \"none\"");
  model_.route(kExtractionStart, kMainAnswer);
  // Both models are reachable here, so the failure can come from the blank role alone.
  const std::string err = run_session("", conversation(), decisions_.endpoint("/v1/systemone"));
  EXPECT_NE(err.find("Learning detached extraction failed: learning extraction needs the session role: role-less "
                     "records are unreachable by recall"),
            std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(sandbox_.data() / "learning" / "p"));
  EXPECT_TRUE(lesson_files().empty());
  // The role is checked before the main model is asked, so a run that could not store anything
  // costs no request.
  EXPECT_EQ(model_.request_count(), 0u);
}

TEST_F(ExtractE2e, LearningSwitchedOffRunsNothing) {
  // The end of the preceding comment line is part of the searched text, to pick this "enabled" out
  // from others in the configuration.
  testing::replace_in_config(sandbox_, "distill + recall)\nenabled = true", "distill + recall)\nenabled = false");
  model_.route(kExtractionStart, kMainAnswer);
  // The blank role would make an enabled run fail with a logged "Learning detached" message. Since
  // the level is still debug, the absence of that text shows that the run was never started.
  const std::string err = run_session("", conversation(), decisions_.endpoint("/v1/systemone"));
  EXPECT_EQ(err.find("Learning detached"), std::string::npos) << err;
  EXPECT_EQ(model_.request_count(), 0u);
  EXPECT_TRUE(lesson_files().empty());
}

TEST_F(ExtractE2e, AnUnreachableDecisionModelStoresNoLessonAndFailsTheRun) {
  model_.route(kExtractionStart, kMainAnswer);
  // Nothing is expected to listen on port 1 of the loopback address, so the connection to the
  // decision model fails.
  const std::string err = run_session("dev", conversation(), "http://127.0.0.1:1/v1/systemone");
  // The quote check needs no decision model, so the YAML rule is turned down with its own message
  // before the judgement of the remaining one fails the run.
  EXPECT_NE(err.find("Lesson candidate rejected: its quote is not verbatim in any user turn; project p, role dev; "
                     "rule: Indent YAML with spaces.; quote: never use tabs in YAML"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Learning detached extraction failed: lesson evidence judgment unavailable for project p, role dev"),
            std::string::npos)
      << err;
  EXPECT_TRUE(lesson_files().empty());
  // The main model was asked once: the failed judgement does not cause the extraction to be asked
  // again.
  EXPECT_EQ(model_.asked(kExtractionStart).size(), 1u);
}

// The evidence judgement fails, and the run reports it, but only after the
// retention step: a stale weak entry is still cold-archived.
TEST_F(ExtractE2e, RetentionStillRunsAfterAFailedEvidenceJudgement) {
  const memory::Lesson stale = seed("lesson", "Use the old deploy script.", 0.1, "2020-01-01T00:00:00Z");
  // Without this check, the final expectation would also pass if the entry had never been at this
  // path.
  ASSERT_TRUE(fs::exists(hot(stale)));
  model_.route(kExtractionStart, kMainAnswer);
  const std::string err = run_session("dev", conversation(), "http://127.0.0.1:1/v1/systemone");
  EXPECT_NE(err.find("Learning detached extraction failed: lesson evidence judgment unavailable"), std::string::npos)
      << err;
  EXPECT_NE(err.find("Decay: cold-archived stale weak entry: Use the old deploy script."), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(hot(stale)));
}

// A note that restates a stored one with more to say goes in, and the stored
// one leaves the hot store for the archive.
TEST_F(ExtractE2e, ANoteThatSupersedesAnotherReplacesItInTheStore) {
  const memory::Lesson old_note =
      seed("orientation", "The project lints 12 files.", 0.55, "2026-01-01T00:00:00Z");
  model_.route(kExtractionStart,
               "<decision>NONE</decision>\n<orientation evidence=\"M1,M3\">\n"
               "The project lints 12 files today.\n</orientation>\n");
  // A low value for "restated" and 0.9 for the other questions lets the new note in and the old
  // one out.
  decisions_.set_confidences([](const std::string& id) -> std::optional<double> {
    return id == "restated" ? 0.1 : 0.9;
  });
  const std::string err = run_session("dev", conversation(), decisions_.endpoint("/v1/systemone"));
  EXPECT_NE(err.find("Orientation stored: The project lints 12 files today."), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(hot(old_note))) << err;
  std::vector<std::string> hot_notes, archived;
  for (const fs::path& file : lesson_files()) {
    const std::string text = testing::read_text(file);
    // The listing covers both places, so the path tells an archived entry from a hot one.
    const bool in_archive = file.string().find("/.archive/") != std::string::npos;
    (in_archive ? archived : hot_notes).push_back(text);
  }
  ASSERT_EQ(hot_notes.size(), 1u) << err;
  EXPECT_NE(hot_notes[0].find("The project lints 12 files today."), std::string::npos) << hot_notes[0];
  ASSERT_EQ(archived.size(), 1u) << err;
  // The full stop matters: "12 files." does not occur in "12 files today.", so a match proves that
  // the archived text is the old note.
  EXPECT_NE(archived[0].find("The project lints 12 files."), std::string::npos) << archived[0];
}

TEST_F(ExtractE2e, ASupportedRuleIsStoredWithItsQuoteAndEvidence) {
  model_.route(kExtractionStart, kMainAnswer);
  // The rule stays with the project; the orientation note is not grounded.
  decisions_.set_confidences([](const std::string& id) -> std::optional<double> {
    if (id == "r0") return 0.1;
    if (id == "claims") return 0.2;
    return 0.9;
  });
  const std::string err = run_session("dev", conversation(), decisions_.endpoint("/v1/systemone"));
  const auto files = lesson_files();
  // One of three candidates is left: the YAML rule falls at the quote check and the note at the
  // grounding check, where "claims" got 0.2.
  ASSERT_EQ(files.size(), 1u) << err;
  const fs::path file = files[0];
  EXPECT_EQ(file.parent_path(), sandbox_.data() / "learning" / "p" / "dev");
  const std::string text = testing::read_text(file);
  EXPECT_NE(text.find("source: \"s1\""), std::string::npos) << text;
  // Message numbers count from 1, so M1, the user turn holding the quote, becomes message/1.
  EXPECT_NE(text.find("session://s1/message/1"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("quote":"Always run the linters before you commit")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("scope":"scoped")"), std::string::npos) << text;
  EXPECT_NE(text.find("outcome: unknown"), std::string::npos) << text;
  EXPECT_NE(text.find("Run the linters before every commit."), std::string::npos) << text;
  EXPECT_NE(err.find("Orientation rejected (grounding verifier): The project lints 12 files."), std::string::npos)
      << err;
  EXPECT_NE(err.find("Learning detached: 1 memory items extracted"), std::string::npos) << err;
  EXPECT_EQ(model_.asked(kRestateStart).size(), 0u);
  const std::string activity = testing::read_text(sandbox_.data() / "activity.jsonl");
  // The activity log names a lesson by project, role and file stem: learning/p/dev/x.md is logged
  // as "p/dev/x".
  const std::string ref = "\"lessons\":[\"p/dev/" + file.stem().string() + "\"]";
  EXPECT_NE(activity.find("\"kind\":\"stored\""), std::string::npos) << activity;
  EXPECT_NE(activity.find(ref), std::string::npos) << activity;
}

TEST_F(ExtractE2e, ASecretLikeMarkerKeepsALessonOutOfTheStore) {
  // The quote is verbatim from the user turn, so the quote check cannot be what turns this lesson
  // down.
  model_.route(kExtractionStart,
               "<decision>LEARN</decision>\n<lesson evidence=\"Always run the linters before you commit\">\n"
               "Set OPENAI_API_KEY=sk-live-1 and run the linters before every commit.\n</lesson>\n");
  // The same answer for "r0" and the same default let a rule through in the test above, so an
  // empty store here is due to the marker.
  decisions_.set_confidences([](const std::string& id) -> std::optional<double> { return id == "r0" ? 0.1 : 0.9; });
  const std::string err = run_session("dev", conversation(), decisions_.endpoint("/v1/systemone"));
  EXPECT_TRUE(lesson_files().empty()) << err;
  EXPECT_NE(err.find("Learning rejected: the candidate holds a secret-like marker"), std::string::npos) << err;
  // The rejection is logged without the value that caused it.
  EXPECT_EQ(err.find("sk-live-1"), std::string::npos) << err;
  // The marker check comes before any judgement, so the text is not sent to the decision model
  // either.
  EXPECT_EQ(decisions_.request_count(), 0u);
}

TEST_F(ExtractE2e, ANoneDecisionStillStoresAGroundedNote) {
  // The first note carries untidy attributes: a tag with a slash, an unknown confidence word and a
  // lower-case "m3". They are cleaned up rather than costing the note its place. The second cites
  // M2, an assistant message, which does not count as evidence.
  model_.route(kExtractionStart,
               "<decision>NONE</decision>\n<orientation tags=\"lint, bad/tag\" confidence=\"certain\" "
               "evidence=\"M1, m3\">\nThe project lints 12 files.\n</orientation>\n"
               "<orientation evidence=\"M2\">\nCites the assistant.\n</orientation>\n");
  const std::string err = run_session("dev", conversation(), decisions_.endpoint("/v1/systemone"));
  const auto files = lesson_files();
  ASSERT_EQ(files.size(), 1u) << err;
  const std::string text = testing::read_text(files[0]);
  EXPECT_NE(text.find("memory_type: orientation"), std::string::npos) << text;
  // "certain" is not kept; the stored confidence falls back to medium.
  EXPECT_NE(text.find("confidence: medium"), std::string::npos) << text;
  EXPECT_NE(text.find("tags: [lint]"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(evidence: ["session://s1/message/1","session://s1/message/3"])"), std::string::npos) << text;
  EXPECT_NE(err.find("Orientation rejected (missing or invalid REAL USER/TOOL evidence): Cites the assistant."),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Learning extraction: model decided NONE"), std::string::npos) << err;
  // The NONE decision covers lessons; the note is stored and counted all the same.
  EXPECT_NE(err.find("Learning detached: 1 memory items extracted"), std::string::npos) << err;
}

// A session that repeats a stored lesson of another session missed it only
// when recall had not given it: the first session is shown the lesson at its
// request and repeats it, the second (its agent takes no note) never sees it.
TEST_F(ExtractE2e, ARepeatedLessonIsMissedOnlyWhenRecallHadNotShownIt) {
  const std::string kRewriteStart = "# Task\nGiven the user's request below, output 3-5 search keywords";
  testing::replace_in_config(sandbox_, "recall = true", "recall = false");
  // The text equals the first rule of kMainAnswer exactly, which is what makes the later
  // extraction find it identical.
  const memory::Lesson stored = seed("learning", "Run the linters before every commit.", 0.5, "2025-03-04T10:11:12Z");
  // One keyword to a line; "linters" and "commit" both occur in the stored lesson, so recall can
  // find it.
  model_.route(kRewriteStart, "linters\ncommit\nbuild");
  model_.route(kExtractionStart, kMainAnswer);
  auto options = sandbox_.options();
  options.env["LOCAL_API_URL"] = model_.url();
  options.env["LOCAL_API_MODE"] = "anthropic";
  options.env["OLLAMA_API_KEY"] = "test-key";
  // The identical check comes before judgement, so the message expected below is logged even
  // though this address does not answer.
  options.env["OLLAMA_EVALUATION_API_URL"] = "http://127.0.0.1:1/v1/systemone";

  const json user_turn = json::array({{{"role", "user"}, {"content", kUserTurn}, {"timestamp", 1}}});
  struct Case {
    std::string session;
    std::string events;  // what the agent takes in answers
    bool shown;
  } cases[] = {{"seen", R"({"request.before":["note"]})", true}, {"unseen", "{}", false}};
  for (const Case& c : cases) {
    // Both cases run their own server on the same sandbox, so they share the stored lesson and the
    // activity log. Separate error files keep their messages apart.
    testing::StdioSession session(options, sandbox_.root / ("serve-" + c.session + ".err"));
    auto ask = [&](int id, const std::string& method, json params) {
      params.update({{"session_id", c.session}, {"role", "dev"}, {"workdir", "/w"}, {"project", "p"}});
      const json rpc = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
      auto line = session.ask(rpc.dump() + "\n", id);
      // A missing answer becomes a null value, so the checks below fail on it rather than reading
      // an empty optional.
      return line ? json::parse(*line) : json();
    };
    // The events text is pasted in unquoted, so it must itself be valid JSON.
    const std::string handshake =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocol":1,"host":{"name":"p","version":"1"},)"
        R"("events":)" + c.events + "}}\n";
    ASSERT_TRUE(session.ask(handshake, 1));
    ask(2, "prompt.submit", {{"prompt", kUserTurn}, {"messages", json::array()}});
    const json request = ask(3, "request.before", {{"messages", user_turn}, {"phase", "turn_start"}, {"turn", "user"},
                                                   {"pending_async", false}});
    // The user turn says "before you commit" while the lesson says "before every commit", so a
    // match comes from the recalled note and not from an echo of the request.
    EXPECT_EQ(request.dump().find("Run the linters before every commit.") != std::string::npos, c.shown)
        << c.session << ": " << request.dump();
    ask(4, "session.end", {{"reason", "exit"}, {"messages", conversation()}});
    EXPECT_EQ(session.finish(), 0);
    const std::string err = testing::read_text(sandbox_.root / ("serve-" + c.session + ".err"));
    EXPECT_NE(err.find("Learning skipped before judgment (identical): Run the linters before every commit."),
              std::string::npos)
        << c.session << ": " << err;
  }

  std::vector<json> missed;
  std::istringstream log(testing::read_text(sandbox_.data() / "activity.jsonl"));
  // The log holds one JSON record to a line, and other kinds are passed over. A line that does not
  // parse throws and fails the test.
  for (std::string line; std::getline(log, line);)
    if (json record = json::parse(line); record.at("kind") == "missed") missed.push_back(record);
  // Both sessions repeated the lesson, yet one record is expected: the session that was shown it
  // must not count as a miss.
  ASSERT_EQ(missed.size(), 1u);
  EXPECT_EQ(missed[0].at("session"), "unseen");
  EXPECT_EQ(missed[0].at("lesson"), memory::lesson_ref(stored));
}

TEST_F(ExtractE2e, AnEmptyTranscriptAsksNoModel) {
  model_.route(kExtractionStart, kMainAnswer);
  // A system message alone leaves nothing to learn from. With a valid role the run ends normally
  // and reports no items, without asking either model.
  const json only_system = json::array({{{"role", "system"}, {"content", "be brief"}, {"timestamp", 1}}});
  const std::string err = run_session("dev", only_system, decisions_.endpoint("/v1/systemone"));
  EXPECT_NE(err.find("Learning detached: no memory items extracted"), std::string::npos) << err;
  EXPECT_EQ(model_.request_count(), 0u);
  EXPECT_EQ(decisions_.request_count(), 0u);
}

}  // namespace
}  // namespace wendro
