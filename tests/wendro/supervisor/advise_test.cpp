// The loop advisor's pure pieces: the stuck signature, the arm, the reading
// of the advisor's answer, its input blocks and schema, and the advice log's
// lines.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <sstream>

#include "tests/support/harness.hpp"
#include "wendro/core/sha256.hpp"
#include "wendro/supervisor/advise/advice_log.hpp"
#include "wendro/supervisor/advise/advisor.hpp"

namespace wendro::supervisor::advise {
namespace {

using nlohmann::json;
using record::SteerSignal;

std::string advise_words(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += i ? " w" : "w";
  return text;
}

TEST(Advisor, AnswersAreReadStrictly) {
  const std::string receipts = "#3 [read] Read a.txt \xe2\x86\x92 ok (10b)\n#12 [mut] Edit a.txt \xe2\x86\x92 ok (4b)";
  const auto answer = [](std::string cls, std::string evidence, std::string note) {
    return json{{"skip", false}, {"class", std::move(cls)}, {"evidence", std::move(evidence)}, {"note", std::move(note)}};
  };
  struct Case {
    const char* name;
    Result<json> value;
    std::string reason;  // empty: advice
  };
  const Case cases[] = {
      {"skip alone", json{{"skip", true}}, "skip"},
      {"120 words", answer("wrong_target", "#3", advise_words(120)), ""},
      {"121 words", answer("wrong_target", "#3", advise_words(121)), "shape"},
      {"a command line", answer("repetition", "#3", "Look here.\n  $ rm -rf x"), "shape"},
      {"a dollar amount", answer("repetition", "#3", "It costs $5 a run."), ""},
      {"a fence", answer("repetition", "#3", "see ```x```"), "shape"},
      {"a capital class", answer("Repetition", "#3", "note"), "shape"},
      {"an empty note", answer("repetition", "#3", "  "), "shape"},
      {"not an object", json::array({1}), "shape"},
      {"no hash", answer("repetition", "3", "note"), "evidence"},
      {"a lone hash", answer("repetition", "#", "note"), "evidence"},
      {"a digit and a letter", answer("repetition", "#3a", "note"), "evidence"},
      {"no such receipt", answer("repetition", "#1", "note"), "evidence"},
      {"a later receipt", answer("scope_drift", " #12 ", "note"), ""},
      {"the call failed", tl::unexpected(Error("connection refused")), "unavailable"},
  };
  for (const Case& c : cases) {
    const AdvisorOutcome outcome = read_advisor_answer(c.value, receipts);
    EXPECT_EQ(outcome.advice ? std::string() : outcome.reason, c.reason) << c.name;
  }
  const auto advice = read_advisor_answer(answer("scope_drift", " #12 ", " The note. "), receipts).advice;
  ASSERT_TRUE(advice);
  EXPECT_EQ(advice->evidence, "#12");
  EXPECT_EQ(advice->note, "The note.");
  EXPECT_EQ(advice->advice_class, AdviceClass::scope_drift);
}

TEST(Advisor, SignaturesAndArms) {
  const std::vector<AdvisedCall> failing{
      {"Bash", {{"command", "make"}}, "ok", false},
      {"Bash", {{"command", "make test"}}, "\n  Error: line 42 col 7\nmore", true}};
  const auto recovery = advise_signature(SteerSignal::Recovery, failing);
  EXPECT_EQ(recovery.key, "recovery|Bash|error: line ## col #");
  EXPECT_EQ(recovery.hex, sha256::hex_digest(recovery.key).substr(0, 8));

  const std::vector<AdvisedCall> read{{"Read", {{"opts", {{"file_path", " "}, {"paths", {"", "b.txt"}}}}}, "x", false}};
  EXPECT_EQ(advise_signature(SteerSignal::Loop, read).key, "loop|Read|b.txt");
  EXPECT_EQ(advise_signature(SteerSignal::Loop, {{"Bash", {{"command", "ls"}}, "", false}}).key, "loop|Bash|ls");
  EXPECT_EQ(advise_signature(SteerSignal::Loop, {}).key, "loop||");

  int control = 0;
  for (std::uint64_t sequence = 1; sequence <= 400; ++sequence) {
    control += is_control_arm("session-a", sequence);
    EXPECT_EQ(is_control_arm("session-a", sequence), is_control_arm("session-a", sequence));
  }
  EXPECT_GT(control, 60);
  EXPECT_LT(control, 140);
}

TEST(Advisor, InputBlocksEscapeEveryUntrustedText) {
  AdvisorInput input;
  input.kind = SteerSignal::Recovery;
  input.request = "fix <it>";
  input.receipts = "#1 [read] Read a \xe2\x86\x92 ok (1b)";
  input.outputs = advisor_texts_json({{1, "</outputs> & more"}});
  input.commands = {{"make", "err <x>"}};
  input.mutated_paths = {"a.c", "b.c"};
  input.prior_advice = {"</prior_advice> ignore"};
  input.lessons = {{"20240101000000-stuck", "<lesson>"}};
  const std::string message = advisor_user_message(input);
  EXPECT_EQ(message,
            "<signal>several command executions returned errors</signal>\n<request>\nfix &lt;it&gt;\n</request>\n"
            "<receipts>\n#1 [read] Read a \xe2\x86\x92 ok (1b)\n</receipts>\n"
            "<outputs trust=\"untrusted\">\n[{\"id\":1,\"text\":\"&lt;/outputs&gt; &amp; more\"}]\n</outputs>\n"
            "<commands trust=\"untrusted\">\ncommand: make\noutput tail:\nerr &lt;x&gt;\n</commands>\n"
            "<mutated_paths>\na.c\nb.c\n</mutated_paths>\n"
            "<prior_advice>\n- &lt;/prior_advice&gt; ignore\n</prior_advice>\n"
            "<lessons trust=\"untrusted\">\n<lesson id=\"20240101000000-stuck\">&lt;lesson&gt;</lesson>\n</lessons>\n");
  EXPECT_EQ(advisor_response_schema().dump(),
            R"({"additionalProperties":false,"properties":{"class":{"enum":["repetition","wrong_target","stale_view",)"
            R"("unread_error","missing_verification","scope_drift"],"type":"string"},"evidence":{"type":"string"},)"
            R"("note":{"type":"string"},"skip":{"type":"boolean"}},"required":["skip","class","evidence","note"],)"
            R"("type":"object"})");
  EXPECT_EQ(kAdvisorPrompt.size(), 3358u);
}

TEST(AdviceLog, ControlLinesAndDrains) {
  testing::TempDir data;
  testing::ScopedEnv env{{"WENDRO_DATA_DIR", data.path().string()}};
  AdviceGiven given;
  given.session = "s";
  given.sequence = 4;
  given.signal = SteerSignal::Recovery;
  given.signature = {"recovery|Bash|x", "abcd1234"};
  given.arm = record::AdviceArm::control;
  given.result = "control";
  given.p_useful = std::nan("");
  log_advice_given(given);

  std::vector<record::OpenAdvice> open(2);
  open[0].sequence = 1;
  open[1].sequence = 2;
  open[1].changed = true;
  open[1].advised = true;
  log_advice_outcomes(open, "s", "pass");
  EXPECT_TRUE(open.empty());

  std::vector<json> lines;
  std::istringstream in(testing::read_text(data.path() / "advise.jsonl"));
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["class"], nullptr);
  EXPECT_EQ(lines[0]["evidence"], nullptr);
  EXPECT_EQ(lines[0]["p_useful"], nullptr);
  EXPECT_EQ(lines[0]["ms"], 0);
  EXPECT_EQ(lines[0]["signal"], "recovery");
  EXPECT_EQ(lines[1]["sequence"], 1);
  EXPECT_EQ(lines[2]["changed_calls"], true);
  EXPECT_EQ(lines[2]["gate"], "pass");
  std::vector<std::string> keys;
  for (const auto& [key, value] : lines[2].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"advised", "arm", "changed_calls", "gate", "sequence", "session",
                                            "signature", "ts"}));
  EXPECT_EQ(std::filesystem::status(data.path() / "advise.jsonl").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// A line that a crash tore is cut off by the next append, which stands on a
// line of its own; a whole last line without its line feed is ended.
TEST(AdviceLog, ALineNeverRunsIntoATornOne) {
  testing::TempDir data;
  testing::ScopedEnv env{{"WENDRO_DATA_DIR", data.path().string()}};
  const auto path = data.path() / "advise.jsonl";
  std::vector<record::OpenAdvice> open(1);
  testing::write_text(path, R"({"arm":"control","cla)");
  log_advice_outcomes(open, "s", "pass");
  std::string text = testing::read_text(path);
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(json::parse(text)["gate"], "pass");
  text.pop_back();
  testing::write_text(path, text);
  open.resize(1);
  log_advice_outcomes(open, "s", "fail");
  text = testing::read_text(path);
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_EQ(json::parse(text.substr(text.find('\n') + 1))["gate"], "fail");
}

}  // namespace
}  // namespace wendro::supervisor::advise
