// The completion gate on the real binary, over `serve --stdio`: the main
// model is a loopback Messages vendor (the `local:` provider) that answers the
// verifier's requests, told apart by their system text, from a script; every
// other main-model request gets a plain answer. Each case is one server run,
// with `log_level = "debug"`.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/anthropic_fake.hpp"
#include "tests/support/decisions_fake.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/stdio_session.hpp"

namespace wendro {
namespace {

using nlohmann::json;
using testing::AnthropicFake;
using testing::Sandbox;

// Runs the server against a scripted fake model and reads the outcome from the JSON-RPC answers,
// standard error, the requests the fake received and the session record on disk. `GateRig` ties
// these together: its constructor edits the configuration and installs the router, `answer_with`
// loads the script, the message builders produce input lines, and `serve` feeds them in one go.
// Tests that must act between two events, or end a session while a check is running, use
// `StdioSession` instead. The script and the delay are shared with the fake's threads, so both are
// guarded by the mutex.
constexpr std::string_view kVerifierStart = "You are a strict completion verifier.";

// Answers every shape, which makes the checklist complete. A verdict without it brings a second
// request for the right format, so scripts that want one request per verdict put this in front.
const std::string kShapesNo =
    "<shape name=\"circular\" found=\"no\">none</shape>\n<shape name=\"context-stripped\" found=\"no\">none</shape>\n"
    "<shape name=\"acceptance-only\" found=\"no\">none</shape>\n"
    "<shape name=\"unenumerated-category\" found=\"no\">none</shape>\n";

// Part of an exact comparison in the gap test, so any change in the server's wording has to be
// made here too. It ends with its own newline, and `kReminder` follows without a separator.
const std::string kFeedbackTail =
    "Assess each finding using the current request and recorded evidence. If valid, address the specific conflict. If "
    "already satisfied, stale, or outside scope, explain briefly with the exact evidence and continue your intended "
    "course. Missing evidence is uncertainty, not a violated requirement; what the user explicitly asked for is still "
    "owed when it is absent. Do not redo finished work solely to answer this note. Report your resulting status and "
    "give the complete standalone answer to the user's original request.\n";
const std::string kReminder =
    "This note is not a message from the user and starts no new request. Your final message still answers the user's "
    "last message: it reports everything you did for that request, before this note and after it.";

// The `system` field may be one string or an array of blocks. Blocks are joined without a
// separator, a block without `text` adds nothing, and a missing field gives an empty string.
// `body` has to be a JSON object, since `value` throws on other types.
std::string system_text(const json& body) {
  const json system = body.value("system", json());
  if (system.is_string()) return system.get<std::string>();
  std::string out;
  if (system.is_array()) {
    for (const auto& block : system) out += block.value("text", "");
  }
  return out;
}

// Takes the last entry of `messages` without looking at its role. The array must not be empty,
// because `back()` on an empty one is undefined.
std::string last_user_text(const json& body) {
  const json& content = body.at("messages").back().at("content");
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  for (const auto& block : content) out += block.value("text", "");
  return out;
}

AnthropicFake::Reply text_reply(const std::string& text) {
  return AnthropicFake::plain(AnthropicFake::message({{{"type", "text"}, {"text", text}}}));
}

// A session's working folder, a git repository with one commit, and the
// server's configuration pointed at the fake main model.
struct GateRig {
  Sandbox sandbox;
  testing::TempDir work;
  std::mutex mutex;
  std::deque<AnthropicFake::Reply> verifier;  // the last one keeps answering
  std::chrono::milliseconds verifier_delay{0};  // before each verifier answer (under the mutex)
  std::atomic<int> verifier_asked{0};           // verifier requests received (counted before the delay)
  // Declared after what its router reads, so it ends first: its end waits
  // for a request still being answered.
  AnthropicFake main;

  // GoogleTest's ASSERT macros return from the enclosing function, which a constructor does not
  // allow, so the check here is an EXPECT. The one in `replace` works because that helper returns
  // void.
  GateRig() {
    testing::make_git_repository(work.path(), {"a@example.com"});
    // What counts is the `config.toml` that is read just below: both replacements search it for
    // default lines.
    EXPECT_EQ(sandbox.run({"config"}).status, 0);
    const auto path = sandbox.data() / "config" / "config.toml";
    std::string config = testing::read_text(path);
    // Sends main-model traffic to the fake through the `local` provider. The name `local:m`
    // appears again in the error text that the failing-verifier test looks for.
    replace(config, "name = \"stavrin:auto\"", "name = \"local:m\"");
    replace(config, "log_level = \"info\"", "log_level = \"debug\"");
    testing::write_text(path, config);
    // Runs on the fake's threads while the test goes on. Requests whose system text does not open
    // with the verifier's sentence get `ok` and leave the script untouched, so other main-model
    // traffic cannot shift the order of the verdicts.
    main.route([this](const json& body) -> std::optional<AnthropicFake::Reply> {
      if (!system_text(body).starts_with(kVerifierStart)) return text_reply("ok");
      ++verifier_asked;
      std::this_thread::sleep_for(delay());
      std::lock_guard lock(mutex);
      // An empty script gives a bare verdict without the shape checklist, which the server counts
      // as an incomplete report. A test that needs a verified pass has to load its own answer.
      if (verifier.empty()) return text_reply("<verdict>PASS</verdict>");
      AnthropicFake::Reply reply = verifier.front();
      // With a script of A and B, the requests get A, B, B and so on, so a retry past the end of
      // the script still gets a reply.
      if (verifier.size() > 1) verifier.pop_front();
      return reply;
    });
  }

  // Changes the first occurrence only. A text that is not found fails the test here, instead of
  // letting the server run unnoticed on its default settings. The ASSERT leaves just this
  // function, so the caller carries on.
  static void replace(std::string& text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  }

  // Replaces what is left of an earlier script rather than adding to it. The count in
  // `verifier_asked` is not reset.
  void answer_with(std::vector<AnthropicFake::Reply> replies) {
    std::lock_guard lock(mutex);
    verifier.assign(replies.begin(), replies.end());
  }

  // The fake serves from its own threads from the start: the delay is set and
  // read under the mutex, and not held during the wait.
  void delay_answers(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex);
    verifier_delay = delay;
  }
  std::chrono::milliseconds delay() {
    std::lock_guard lock(mutex);
    return verifier_delay;
  }

  // Picks the verifier's requests by the same opening sentence that the router uses. Parsing with
  // exceptions turned off makes a broken body a discarded value, which `is_object` rejects, so
  // such a request is skipped instead of ending the test.
  std::vector<json> verifier_requests() const {
    std::vector<json> out;
    for (const auto& request : main.requests()) {
      const json body = json::parse(request.body, nullptr, false);
      if (body.is_object() && system_text(body).starts_with(kVerifierStart)) out.push_back(body);
    }
    return out;
  }

  // The session id is fixed at `g`, which is also the name of the record that `turn` reads back.
  // Keys in `own` replace or extend the defaults.
  std::string rpc(int id, const std::string& method, json own) const {
    json params = {{"session_id", "g"},
                   {"role", ""},
                   {"workdir", work.path().string()},
                   {"project", "p"},
                   {"messages", json::array()}};
    params.update(own);
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
  }

  // Has to be the first line sent, and takes id 1. `can_continue` decides whether the host
  // declares that it accepts a `continue` answer at a turn end; without it the list of events
  // stays empty.
  static std::string handshake(bool can_continue) {
    json events = json::object();
    if (can_continue) events["turn.end"] = {"continue"};
    return json{{"jsonrpc", "2.0"},
                {"id", 1},
                {"method", "initialize"},
                {"params", {{"protocol", 1}, {"host", {{"name", "p"}, {"version", "1"}}}, {"events", events}}}}
               .dump() +
           "\n";
  }

  // Takes ids 2 and 3, so the first id left for a test is 4, and 3 is the answer to wait for in an
  // interactive session.
  std::string start(const std::string& request) const {
    return rpc(2, "session.start", {{"source", "startup"}}) + rpc(3, "prompt.submit", {{"prompt", request}});
  }

  std::string turn_end(int id, const std::string& final_message) const {
    return rpc(id, "turn.end",
               {{"turn", "user"},
                {"answers", {final_message}},
                {"requests", 1},
                {"pending_async", false},
                {"status", {{"state", "done"}}}});
  }

  // A shell call that created g.txt in the working folder.
  std::string touch_call(int id) {
    // The file is created when this line is built, not when the server reads it. With `serve`, the
    // whole input is built first, so the file is there before the server starts.
    testing::write_text(work / "g.txt", "");
    const json call = {{"id", "c1"},      {"tool", "Bash"},        {"server", ""},
                       {"arguments", {{"command", "touch g.txt"}}}, {"error", false},
                       {"result", ""},    {"result_hash", "h"},    {"size_tokens", 1},
                       {"mutation", true}};
    return rpc(id, "tool.after", {{"calls", {call}}});
  }

  // An edit call that wrote g.txt in the working folder.
  std::string write_call(int id) {
    // Also writes the file at once, as `touch_call` does, but the call names the path in its
    // arguments, so the change can be tied to a file without looking at a command.
    testing::write_text(work / "g.txt", "hello\n");
    const json call = {{"id", "w1"},
                       {"tool", "Write"},
                       {"server", ""},
                       {"arguments", {{"file_path", (work / "g.txt").string()}, {"content", "hello\n"}}},
                       {"error", false},
                       {"result", "written"},
                       {"result_hash", "h"},
                       {"size_tokens", 1},
                       {"mutation", true}};
    return rpc(id, "tool.after", {{"calls", {call}}});
  }

  // The server's options: the sandbox, with the fake as the main model.
  testing::RunOptions server_options() const {
    auto options = sandbox.options();
    // The fake's address is passed through the environment. The mode is `anthropic` because the
    // fake speaks the Messages format.
    options.env["LOCAL_API_URL"] = main.url();
    options.env["LOCAL_API_MODE"] = "anthropic";
    return options;
  }

  // Returns after the server has exited, so the record on disk and the fake's list of requests can
  // be read afterwards without waiting. A run has 60 seconds to finish.
  testing::RunResult serve(const std::string& lines) const {
    auto options = server_options();
    options.stdin_data = lines;
    options.timeout = std::chrono::seconds(60);
    auto run = testing::run_wendro({"serve", "--stdio"}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    return run;
  }

  // Reads the record from disk at the moment of the call, so use it after `serve` has returned.
  // `at` throws when the record has no `turn`.
  json turn() const {
    return json::parse(testing::read_text(sandbox.data() / "sessions" / "g.json")).at("turn");
  }
};

// A missing answer is recorded as a failure but does not stop the test, and the caller gets a JSON
// null. On null, `contains` gives false while `value` throws, so a check for an absent `continue`
// would hold; the recorded failure is what shows the problem.
json answer_of(const testing::RunResult& run, int id) {
  if (auto line = testing::rpc_response_line(run.out, id)) return json::parse(*line).value("result", json());
  ADD_FAILURE() << "no answer to request " << id << " in " << run.out << run.err;
  return json();
}

// The notice reaches the user on standard error, after "Supervisor: ".
bool has_notice(const testing::RunResult& run, const std::string& text) {
  return run.err.find("Supervisor: " + text) != std::string::npos;
}

TEST(GateE2e, BlankAnswersAreNotVerified) {
  GateRig rig;
  // Three spaces count as an empty result. The gate marks the turn as failed without asking the
  // verifier, and sends nothing back even though this host accepts `continue`.
  const auto run = rig.serve(GateRig::handshake(true) + rig.start("make the build green") + rig.turn_end(4, "   "));
  EXPECT_TRUE(rig.verifier_requests().empty());
  EXPECT_NE(run.err.find("Verify-gate: indeterminate: empty task or result; completion unverified"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(has_notice(run, "completion not verified: empty task or result")) << run.err;
  EXPECT_FALSE(answer_of(run, 4).contains("continue"));
  EXPECT_EQ(rig.turn().at("gate_failed"), true);
}

TEST(GateE2e, AFailingVerifierLeavesTheTurnUnverified) {
  GateRig rig;
  // The only reply in the script keeps answering, so a second attempt would meet the same 400. The
  // single recorded request below shows that no second attempt was made.
  rig.answer_with({AnthropicFake::error(400, R"({"type":"error","error":{"type":"invalid_request_error","message":"bad"}})")});
  // This host does not accept `continue`, so the turn end goes straight to the verifier. A changed
  // file on a host that does accept it first brings the pre-finish note, as a later test shows.
  const auto run = rig.serve(GateRig::handshake(false) + rig.start("create g.txt") + rig.touch_call(4) +
                             rig.turn_end(5, "I created g.txt."));
  EXPECT_TRUE(has_notice(run, "completion not verified: verifier request failed before a usable report")) << run.err;
  EXPECT_FALSE(answer_of(run, 5).contains("continue"));
  const auto requests = rig.verifier_requests();
  ASSERT_EQ(requests.size(), 1u) << run.err;
  const std::string system = system_text(requests[0]);
  EXPECT_TRUE(system.ends_with("</evidence_visibility_rules>")) << system.substr(system.size() - 200);
  const std::string user = last_user_text(requests[0]);
  EXPECT_NE(user.find("$ touch g.txt"), std::string::npos) << user;
  EXPECT_NE(user.find("Working-tree status, all files (informational \u2014 may include pre-existing or build files)."),
            std::string::npos)
      << user;
  EXPECT_NE(run.err.find("Verify-gate verifier 'local:m' unavailable: "), std::string::npos) << run.err;
}

TEST(GateE2e, AVerifiedPassAndAFormatRepair) {
  struct Case {
    std::vector<std::string> answers;
    std::size_t requests;
    std::string notice;
  };
  // The first case has the full checklist and needs one request. The second has a bare verdict, so
  // the server asks once more for the right format, gets the same bare verdict from the repeating
  // script and gives up, which makes two requests.
  const Case cases[] = {
      {{kShapesNo + "<verdict>PASS</verdict>"}, 1, "completion verified"},
      {{"<verdict>PASS</verdict>"}, 2, "completion not verified: incomplete evidence-shape checklist"},
  };
  for (const auto& c : cases) {
    GateRig rig;
    std::vector<AnthropicFake::Reply> replies;
    for (const auto& a : c.answers) replies.push_back(text_reply(a));
    rig.answer_with(replies);
    const auto run = rig.serve(GateRig::handshake(true) + rig.start("say hello") + rig.turn_end(4, "Hello."));
    EXPECT_TRUE(has_notice(run, c.notice)) << run.err;
    const auto requests = rig.verifier_requests();
    ASSERT_EQ(requests.size(), c.requests) << run.err;
    // Asking again for the format is not a review round, so the count stays at 0 in both cases.
    EXPECT_EQ(rig.turn().at("gate_iterations"), 0);
    if (c.requests == 2) {
      // The repeated request keeps the system text and opens with the whole first user text. The
      // complaint about the format comes after it, so the verifier still has all the evidence.
      EXPECT_EQ(system_text(requests[0]), system_text(requests[1]));
      EXPECT_TRUE(last_user_text(requests[1]).ends_with("</format_violation>"));
      EXPECT_TRUE(last_user_text(requests[1]).starts_with(last_user_text(requests[0])));
      EXPECT_NE(run.err.find("Verify-gate protocol invalid (incomplete evidence-shape checklist); retrying format once"),
                std::string::npos)
          << run.err;
    }
  }
}

// Both quotations are real in the tests that use this: the first stands in the request and
// `observation` in the final message. Only the observation varies, which is how a script makes two
// gaps equal or different.
std::string gap_answer(const std::string& observation) {
  return kShapesNo + "<gap settles=\"rerun\" sources=\"final_message\">The request asks to \"make the build green\" "
                     "but the reply says \"" +
         observation + "\"</gap>\n<verdict>GAPS</verdict>";
}

// The same finding as the server words it for the agent: the tags are gone and the `settles` value
// has moved to the end. Change it together with `gap_answer`.
std::string gap_finding(const std::string& observation) {
  return "The request asks to \"make the build green\" but the reply says \"" + observation +
         "\" \u2014 clear it by: rerun";
}

TEST(GateE2e, ConfirmedGapsGoBackUntilTheyStopChanging) {
  GateRig rig;
  const std::string message = "the build is still red; the build is still failing; the build is red again";
  // The same gap comes twice. The first turn end sends it back, and the second finds it unchanged
  // and stops with a notice, before the three rounds of the next test are used up.
  rig.answer_with({text_reply(gap_answer("the build is still red")), text_reply(gap_answer("the build is still red"))});
  const auto run = rig.serve(GateRig::handshake(true) + rig.start("make the build green") + rig.turn_end(4, message) +
                             rig.turn_end(5, message));
  const std::string expected = "<pay-attention>\nAdvisory: evidence-backed review findings to assess against the "
                               "current request:\n- " +
                               gap_finding("the build is still red") + "\n" + kFeedbackTail + kReminder +
                               "\n</pay-attention>";
  EXPECT_EQ(answer_of(run, 4).value("continue", ""), expected);
  EXPECT_FALSE(answer_of(run, 5).contains("continue"));
  EXPECT_TRUE(has_notice(run, "verification did not converge \u2014 unchanged after review")) << run.err;
  EXPECT_EQ(rig.turn().at("gate_failed"), true);
  // The count is 0 after this ending and 3 after the exhausted one, although both set
  // `gate_failed`, so a reader of the record needs both fields to tell them apart.
  EXPECT_EQ(rig.turn().at("gate_iterations"), 0);
}

TEST(GateE2e, ThreeDifferentGapsExhaustTheIterations) {
  GateRig rig;
  const std::string message = "the build is still red; the build is still failing; the build is red again";
  // Each answer names another observation, so no round counts as unchanged. The first two gaps go
  // back to the agent and the third reaches the limit, and the message contains all three texts so
  // that each quotation holds.
  rig.answer_with({text_reply(gap_answer("the build is still red")), text_reply(gap_answer("the build is still failing")),
                   text_reply(gap_answer("the build is red again"))});
  const auto run = rig.serve(GateRig::handshake(true) + rig.start("make the build green") + rig.turn_end(4, message) +
                             rig.turn_end(5, message) + rig.turn_end(6, message));
  EXPECT_TRUE(answer_of(run, 4).contains("continue"));
  EXPECT_TRUE(answer_of(run, 5).contains("continue"));
  EXPECT_FALSE(answer_of(run, 6).contains("continue"));
  EXPECT_TRUE(has_notice(run, "verification gaps remain \u2014 iterations exhausted")) << run.err;
  EXPECT_EQ(rig.turn().at("gate_failed"), true);
  EXPECT_EQ(rig.turn().at("gate_iterations"), 3);
}

TEST(GateE2e, TheSecondVerifierRefutesAFindingTheEvidenceContradicts) {
  GateRig rig;
  testing::DecisionsFake decisions;  // answers yes (0.9) to every question
  {
    const auto path = rig.sandbox.data() / "config" / "config.toml";
    std::string config = testing::read_text(path);
    // The rig's constructor changes the main model only, so the second verifier is switched here,
    // before the server starts. With the section header in the search text, the replacement cannot
    // land on the `model` line of another section.
    GateRig::replace(config, "[decision]\nmodel = \"stavrin:auto\"", "[decision]\nmodel = \"inception:mercury-decide\"");
    testing::write_text(path, config);
  }
  rig.answer_with({text_reply(gap_answer("the build is still red"))});
  // The run is started here and not by `serve`, which builds its own options and leaves no way to
  // add the variables for the decision model.
  auto options = rig.server_options();
  const std::string lines =
      GateRig::handshake(true) + rig.start("make the build green") + rig.turn_end(4, "the build is still red");
  options.env["INCEPTION_API_KEY"] = "test-key";
  options.env["INCEPTION_EVALUATION_API_URL"] = decisions.endpoint("/v1/decisions");
  options.stdin_data = lines;
  const auto run = testing::run_wendro({"serve", "--stdio"}, options);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(answer_of(run, 4).contains("continue"));
  EXPECT_TRUE(has_notice(run, "completion verified; 1 finding(s) could not be confirmed and were not sent to the "
                              "agent:\n"))
      << run.err;
  EXPECT_NE(run.err.find("- refuted by second verifier: The request asks to \"make the build green\""),
            std::string::npos)
      << run.err;
  EXPECT_GE(decisions.request_count(), 1u);
}

TEST(GateE2e, ThePreFinishNoteHandsTheCheckToTheBackground) {
  GateRig rig;
  rig.answer_with({text_reply(kShapesNo + "<verdict>PASS</verdict>")});
  // Two turn ends carry the same message. The first is answered with the note, and the second gets
  // no `continue`.
  const auto run = rig.serve(GateRig::handshake(true) + rig.start("create g.txt") + rig.write_call(4) +
                             rig.turn_end(5, "I created g.txt.") + rig.turn_end(6, "I created g.txt."));
  const std::string note = answer_of(run, 5).value("continue", "");
  // The length in bytes pins the whole wording of the note without quoting it, so any edit to the
  // note's text needs a new number here.
  EXPECT_EQ(note.size(), 1293u);
  EXPECT_TRUE(note.starts_with("<pay-attention>\nBefore you finish, two looks.")) << note;
  EXPECT_FALSE(answer_of(run, 6).contains("continue"));
  EXPECT_TRUE(has_notice(run, "completion verified")) << run.err;
  // Two turn ends but one verifier request: the second turn end does not cause a check of its own.
  EXPECT_EQ(rig.verifier_requests().size(), 1u) << run.err;
  EXPECT_EQ(rig.turn().at("edge_check_sent"), true);
}

// A file that the agent's command wrote, and that no call reports as a
// change, is found by the turn end's look at the working tree after it was
// written: it is among the turn's changed files (so the pre-finish note goes
// out) and among the task's (so the verifier is shown its content).
TEST(GateE2e, TheTurnEndSeesAFileWrittenSinceThePreviousEvent) {
  GateRig rig;
  rig.answer_with({text_reply(kShapesNo + "<verdict>PASS</verdict>")});
  // An interactive session is needed because the file has to appear between two events. Input fed
  // in one go leaves no such moment.
  testing::StdioSession session(rig.server_options(), rig.sandbox.root / "serve.err");
  ASSERT_TRUE(session.ask(GateRig::handshake(true) + rig.start("write the release notes"), 3));
  // The call has no result fields yet. The same object is completed after the file is written, so
  // both events carry the id `n1`.
  json call = {{"id", "n1"}, {"tool", "Bash"}, {"server", ""}, {"arguments", {{"command", "./make-notes"}}}};
  ASSERT_TRUE(session.ask(rig.rpc(4, "tool.before", {{"calls", {call}}}), 4));
  testing::write_text(rig.work / "NOTES.md", "Release 2: faster turn ends.\n");
  // With `mutation` false the call gives no sign of a change, so the note and the file's content
  // in the request both depend on the look at the working tree.
  call.update({{"error", false}, {"result", ""}, {"result_hash", "h"}, {"size_tokens", 1}, {"mutation", false}});
  ASSERT_TRUE(session.ask(rig.rpc(5, "tool.after", {{"calls", {call}}}), 5));
  auto note = session.ask(rig.turn_end(6, "I wrote the release notes."), 6);
  ASSERT_TRUE(note) << session.err();
  EXPECT_NE(note->find("Before you finish, two looks."), std::string::npos) << *note;
  // The note is answered before the check has reached the verifier, so the test polls for the
  // request, for up to 200 waits of 50 ms, about 10 seconds.
  for (int i = 0; i < 200 && rig.verifier_requests().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto requests = rig.verifier_requests();
  ASSERT_EQ(requests.size(), 1u) << session.err();
  EXPECT_NE(last_user_text(requests[0]).find("Release 2: faster turn ends."), std::string::npos)
      << last_user_text(requests[0]);
  ASSERT_TRUE(session.ask(rig.rpc(7, "session.end", {{"reason", "exit"}}), 7));
  EXPECT_EQ(session.finish(), 0);
}

// The session ends while the background check still waits for the verifier:
// ending the session drops the check, and a call dropped that way is not a
// failed call, so the activity log lists no failure for it.
TEST(GateE2e, ASessionEndDropsTheBackgroundCheckWithoutAFailure) {
  GateRig rig;
  // Holds the verifier's answer for three seconds, so that the end of the session can arrive while
  // the check is still waiting. It is set before the server starts, ahead of any request it should
  // slow down.
  rig.delay_answers(std::chrono::milliseconds(3000));
  rig.answer_with({text_reply(kShapesNo + "<verdict>PASS</verdict>")});
  testing::StdioSession session(rig.server_options(), rig.sandbox.root / "serve.err");
  ASSERT_TRUE(session.ask(GateRig::handshake(true) + rig.start("create g.txt"), 3));
  ASSERT_TRUE(session.ask(rig.write_call(4), 4));
  auto note = session.ask(rig.turn_end(5, "I created g.txt."), 5);
  ASSERT_TRUE(note);
  EXPECT_NE(note->find("Before you finish, two looks."), std::string::npos) << *note;
  // The counter goes up before the delay, so a value of 1 means that a request is under way and
  // not yet answered. Ending the session sooner could come before the check had begun, and the
  // test would then show nothing.
  for (int i = 0; i < 200 && rig.verifier_asked.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(rig.verifier_asked.load(), 1) << session.err();
  ASSERT_TRUE(session.ask(rig.rpc(6, "session.end", {{"reason", "exit"}}), 6));
  EXPECT_EQ(session.finish(), 0);
  // Read after `finish`, when the server has exited, so no more rows are being added.
  std::istringstream log(testing::read_text(rig.sandbox.data() / "activity.jsonl"));
  bool ended = false;
  for (std::string line; std::getline(log, line);) {
    const json row = json::parse(line, nullptr, false);
    if (!row.is_object()) continue;
    // Guards against an empty log. Without any rows the check for failed calls would never run and
    // the test would pass, so the end of the session has to be seen as well.
    ended = ended || row.value("event", "") == "session.end";
    if (row.value("kind", "") == "call") {
      EXPECT_FALSE(row.value("failed", false)) << line;
    }
  }
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace wendro
