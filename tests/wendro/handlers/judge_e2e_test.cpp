// The judge, subagent and session-end handlers on the real binary, driven
// over `serve --stdio`, with decision answers from a loopback decisions
// service reached through the decision provider's endpoint variable.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>


#include "tests/support/decisions_fake.hpp"
#include "tests/support/harness.hpp"

namespace wendro {
namespace {

using nlohmann::json;
using testing::DecisionsFake;
using testing::Sandbox;

// Requests go one to a line, so the closing newline is part of the message. Id 1 must stay
// different from the ids 9 and 2 used in `judge_serve`, which picks out its answer by id.
const std::string kJudgeHandshake =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocol":1,"host":{"name":"p","version":"1"},"events":{}}})"
    "\n";

// A sandbox whose decision model is served by `fake`, at debug log level.
void judge_configure(const Sandbox& sandbox, bool compaction = true) {
  // This run has to come first, as the replacements below edit the config text. Being fatal, the
  // assertion leaves this helper but not the test that called it.
  ASSERT_EQ(sandbox.run({"config"}).status, 0);
  testing::replace_in_config(sandbox, "log_level = \"info\"", "log_level = \"debug\"");
  // The section header is part of the searched text, so that the model of the decision section is
  // the one replaced.
  testing::replace_in_config(sandbox, "[decision]\nmodel = \"stavrin:auto\"", "[decision]\nmodel = \"ollama:clef\"");
  if (!compaction) testing::replace_in_config(sandbox, "compaction = true", "compaction = false");
}

struct JudgeRun {
  json answer;
  std::string err;
};

// Starts a new process for each call, so nothing carries over in memory. What a later call knows
// of an earlier one comes from the sandbox's data directory, found again by the same session id.
JudgeRun judge_serve(const Sandbox& sandbox, const DecisionsFake& fake, const std::string& method, json own,
                     const std::string& session = "jd") {
  const json base = {{"session_id", session}, {"role", ""}, {"workdir", "/w"}, {"project", "p"}, {"messages", json::array()}};
  json params = base;
  params.update(own);
  // Every run resumes the session first, so that the event is not its first.
  json resume = base;
  // Built from `base` and not from `params`, so that the event's own keys don't reach the session
  // start.
  resume.update({{"source", "resume"}, {"system_prompt", ""}, {"interactive", true}, {"can_read_saved_output", false}});
  const json start = {{"jsonrpc", "2.0"}, {"id", 9}, {"method", "session.start"}, {"params", resume}};
  const json line = {{"jsonrpc", "2.0"}, {"id", 2}, {"method", method}, {"params", params}};
  auto options = sandbox.options();
  options.env["OLLAMA_EVALUATION_API_URL"] = fake.endpoint("/v1/systemone");
  // The whole input is fixed before the process starts: handshake, session start, event. The end
  // of the input is also what lets the server finish, and its exit status is checked next.
  options.stdin_data = kJudgeHandshake + start.dump() + "\n" + line.dump() + "\n";
  auto run = testing::run_wendro({"serve", "--stdio"}, options);
  EXPECT_EQ(run.status, 0) << run.err;
  if (auto text = testing::rpc_response_line(run.out, 2)) {
    json parsed = json::parse(*text);
    // An error response has no result, so the entire response is returned; a failing comparison
    // then prints the error.
    return {parsed.contains("result") ? parsed["result"] : parsed, run.err};
  }
  ADD_FAILURE() << "no answer to " << method << " in " << run.out;
  return {json(), run.err};
}

// The count covers the skills alone, and "none" is added to them: 2 gives the options none, s0 and
// s1.
json judge_choice(std::size_t options) {
  json choice = {{"type", "choice"}, {"text", "Which skill fits?"}, {"options", {{"none", "no skill"}}}};
  for (std::size_t i = 0; i < options; ++i) choice["options"]["s" + std::to_string(i)] = "skill " + std::to_string(i);
  return choice;
}

TEST(JudgeE2e, PurposesOutsideTheClientAskersAndSwitchedOffCompressionAskNothing) {
  Sandbox sandbox;
  DecisionsFake fake;
  judge_configure(sandbox, /*compaction=*/false);
  const json question = {{"q", {{"type", "yes_no"}, {"text", "Is it done?"}}}};
  for (const char* purpose : {"recall", "compression"}) {
    // The question is well formed, so an empty answer can only come from the purpose. The request
    // count after the loop covers both runs.
    auto run = judge_serve(sandbox, fake, "judge", {{"purpose", purpose}, {"subject", {{"a", 1}}}, {"questions", question}});
    EXPECT_EQ(run.answer, json::object()) << purpose;
  }
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST(JudgeE2e, ASkillsRosterOf255OptionsIsRefusedAnd254IsAsked) {
  Sandbox sandbox;
  DecisionsFake fake;
  judge_configure(sandbox);
  // With 255 skills and "none" the question has 256 options, and it is turned down before anything
  // is sent. The client sees an empty object; the reason is found in the error output alone.
  auto refused = judge_serve(sandbox, fake, "judge",
                             {{"purpose", "skills"}, {"subject", {{"a", 1}}}, {"questions", {{"pick", judge_choice(255)}}}});
  EXPECT_EQ(refused.answer, json::object());
  EXPECT_EQ(fake.request_count(), 0u);
  EXPECT_NE(refused.err.find("evaluate skills unavailable: roster too large"), std::string::npos) << refused.err;

  auto asked = judge_serve(sandbox, fake, "judge",
                           {{"purpose", "skills"}, {"subject", {{"a", 1}}}, {"questions", {{"pick", judge_choice(254)}}}});
  // The fake counts over the whole test. The refused roster added nothing, so this is its first
  // request, and the "taps" question below makes it two.
  EXPECT_EQ(fake.request_count(), 1u);
  EXPECT_EQ(asked.answer["judgements"]["pick"]["type"], "choice") << asked.answer;

  // The roster limit is the skills asker's alone.
  judge_serve(sandbox, fake, "judge",
              {{"purpose", "taps"}, {"subject", {{"a", 1}}}, {"questions", {{"pick", judge_choice(255)}}}});
  EXPECT_EQ(fake.request_count(), 2u);
}

TEST(JudgeE2e, AnswersBecomeJudgementsAndAnInvalidChoiceGivesNone) {
  Sandbox sandbox;
  DecisionsFake fake;
  judge_configure(sandbox);
  // One response with a usable and an unusable part: "zzz" is not among the options none, s0 and
  // s1 that `judge_choice(2)` offers.
  fake.push({.body = json{{"model", "clef"},
                          {"answers",
                           {{"done", {{"type", "noul"}, {"noul", 0.8}}},
                            {"pick", {{"type", "choice"}, {"choice", "zzz"}, {"probabilities", {{"zzz", 1.0}}},
                                      {"confidence", 0.9}}}}},
                          {"usage", {{"input_tokens", 10}, {"output_tokens", 2}}}}
                         .dump()});
  const json questions = {{"done", {{"type", "yes_no"}, {"text", "Is it done?"}}}, {"pick", judge_choice(2)}};
  auto run = judge_serve(sandbox, fake, "judge", {{"purpose", "capabilities"}, {"subject", {{"a", 1}}}, {"questions", questions}});
  ASSERT_EQ(fake.request_count(), 1u);
  // The 0.8 comes back as the "yes" value of a yes_no judgement. "pick" is left out entirely, and
  // it doesn't take "done" down with it, although the error output reports an invalid response.
  EXPECT_EQ(run.answer["judgements"], json({{"done", {{"type", "yes_no"}, {"yes", 0.8}}}})) << run.answer;
  EXPECT_NE(run.err.find("evaluate capabilities unavailable: invalid response"), std::string::npos) << run.err;
}

TEST(JudgeE2e, SubagentStartMarksWorkOutsideCallsAndHandsOnAuthorizationOnlyWithoutAChildId) {
  Sandbox sandbox;
  DecisionsFake fake;
  judge_configure(sandbox);
  // With a child id the answer is empty. The next call leaves the id out and gets the standing
  // rules to pass on in the answer itself.
  auto started = judge_serve(sandbox, fake, "subagent.start", {{"child_session_id", "kid"}, {"prompt", "look"}}, "sa");
  EXPECT_EQ(started.answer, json::object()) << started.answer;
  auto unnamed = judge_serve(sandbox, fake, "subagent.start", {{"prompt", "look"}}, "sa");
  ASSERT_TRUE(unnamed.answer.contains("inherit")) << unnamed.answer;
  EXPECT_TRUE(unnamed.answer["inherit"].contains("root_standing_rules")) << unnamed.answer;
  // Read from disk after the process has ended, so the mark must have been saved with the session
  // and not just set in memory.
  const json record = json::parse(testing::read_text(sandbox.data() / "sessions" / "sa.json"));
  EXPECT_EQ(record["turn"]["evidence"]["works_outside_calls"], true) << record["turn"].dump();
  auto ended = judge_serve(sandbox, fake, "subagent.end", {{"child_session_id", "kid"}}, "sa");
  EXPECT_EQ(ended.answer, json::object());
}

TEST(JudgeE2e, ASwitchingSessionEndAnswersEmptyWithoutNoticeOrExtraction) {
  Sandbox sandbox;
  DecisionsFake fake;
  judge_configure(sandbox);
  const json messages = {{{"role", "user"}, {"content", "fix the build"}, {"timestamp", 1}},
                         {{"role", "assistant"}, {"content", "done"}, {"timestamp", 2}}};
  // A first process stores a finished exchange for "se". Without it the session end would have no
  // messages to learn from, and the checks below would pass for the wrong reason.
  judge_serve(sandbox, fake, "status", {{"messages", messages}}, "se");
  auto ended = judge_serve(sandbox, fake, "session.end", {{"reason", "switch"}}, "se");
  EXPECT_EQ(ended.answer, json::object()) << ended.answer;
  // The answer can't show whether an extraction began, so the error output is searched for its
  // message and the fake is checked for requests.
  EXPECT_EQ(ended.err.find("distilling lessons"), std::string::npos) << ended.err;
  EXPECT_EQ(fake.request_count(), 0u);
}

}  // namespace
}  // namespace wendro
