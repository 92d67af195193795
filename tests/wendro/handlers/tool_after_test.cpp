// The tool-after handler on a live session in memory: the detectors as
// scripted rounds, steering and its back-off, the finished-call records and
// the small texts the handler shares.
#include <gtest/gtest.h>

#include <filesystem>
#include <stop_token>

#include "tests/support/harness.hpp"
#include "wendro/handlers/tool_after.hpp"
#include "wendro/handlers/turn_end_steps.hpp"
#include "wendro/supervisor/rule_checks/final_message.hpp"

namespace wendro::handlers {
namespace {

using nlohmann::json;
using record::SteerSignal;

// Each call gets the same id, so what tells two calls apart in these tests is the tool, the
// arguments, the result and the error flag.
hooks::ToolOutcome after_call(const std::string& tool, json arguments, const std::string& result, bool error = false) {
  hooks::ToolOutcome call;
  call.id = "c";
  call.tool = tool;
  call.arguments = codec::JsonValue(std::move(arguments));
  call.result = result;
  call.error = error;
  return call;
}

// The session lives as long as the fixture, so detector state builds up from one `round` to the
// next. A test that needs a fresh turn makes a new fixture.
struct ToolAfterFixture {
  session::LiveSession session = session::attach_session_state("ta-1", "test:model", nullptr);
  config::LoadedConfig config;
  RequestContext request{"tool.after", std::nullopt};
  std::optional<record::Status> status;

  // Advice and planning are switched off so that a note seen by a test comes from the detectors or
  // from a note already held in the session.
  ToolAfterFixture() {
    config.advise.enabled = false;
    config.plan.enabled = false;
  }

  // One round; gives the steer note the answer carried, or empty text.
  std::string round(std::vector<hooks::ToolOutcome> calls, std::optional<std::string> stopping = std::nullopt) {
    hooks::HookEvent event;
    event.kind = hooks::HookKind::tool_after;
    event.event.status = status;
    hooks::ToolAfterParams params;
    params.calls = std::move(calls);
    params.stopping = std::move(stopping);
    // The params are copied, not moved, because `run_tool_after` below takes the same object as
    // well.
    event.event.payload = params;
    const HandlerContext context{event, session, config, std::stop_token{}, request};
    hooks::HookAnswer answer;
    EXPECT_TRUE(run_tool_after(context, params, answer));
    // Only the first context entry is read. No entry and an entry without text both come back as
    // an empty string.
    return answer.context.empty() ? std::string() : answer.context.front().text.value_or("");
  }
};

// The attempt number is the round minus 3, and a note goes out when attempt + 1 is a power of two.
// Attempts 0, 1, 3 and 7 are rounds 3, 4, 6 and 10, which are indexes 2, 3, 5 and 9 in the list
// below.
TEST(ToolAfterDetectors, IdenticalRoundsRaiseLoopAndTheSteerBacksOff) {
  ToolAfterFixture f;
  std::vector<bool> steered;
  for (int i = 0; i < 11; ++i) steered.push_back(!f.round({after_call("Read", {{"path", "/a"}}, "x")}).empty());
  // Loop from round 3 on: attempts 0, 1, 3, 7 are steered.
  EXPECT_EQ(steered, (std::vector<bool>{false, false, true, true, false, true, false, false, false, true, false}));
  EXPECT_EQ(f.session.data.turn.steer_last_signal, SteerSignal::Loop);
  // Rounds held back by the back-off are still counted, so the counter equals the number of rounds
  // played.
  EXPECT_EQ(f.session.data.turn.detectors.identical_rounds, 11u);
}

// Rounds 1 and 2 bring new results and the next five only repeat them, so round 7 is the first
// with five rounds in a row without news. The same rounds under `exploring` raise no signal at
// all.
TEST(ToolAfterDetectors, RoundsWithNothingNewRaiseNoProgressUnlessTheAgentExplores) {
  for (const char* state : {"progressing", "exploring"}) {
    ToolAfterFixture f;
    f.status = record::Status{.state = state};
    // Two outputs seen before, alternated so that no three rounds are alike.
    const auto a = after_call("Read", {{"path", "/a"}}, "one");
    const auto b = after_call("Read", {{"path", "/b"}}, "two");
    f.round({a});
    f.round({b});
    std::string note;
    // Each pass overwrites `note`, so what is checked afterwards is the answer to round 7 alone.
    for (const auto& call : {a, b, a, b, a}) note = f.round({call});
    const bool exploring = std::string(state) == "exploring";
    EXPECT_EQ(note.empty(), exploring) << state;
    if (!exploring) {
      // The size identifies the advisory: 338 is the length of the NoProgress text, pinned by the
      // last test in this file. A change to the wording has to update both places.
      EXPECT_EQ(note.size(), 338u);
    }
    EXPECT_EQ(f.session.data.turn.steer_last_signal, exploring ? SteerSignal::None : SteerSignal::NoProgress) << state;
  }
}

TEST(ToolAfterDetectors, FailingCommandsInFiveRoundsRaiseRecovery) {
  ToolAfterFixture f;
  std::string note;
  for (int i = 0; i < 5; ++i) {
    // Each round also reads a new file, so that it is novel.
    note = f.round({after_call("Bash", {{"command", "make test"}}, "boom", true),
                    after_call("Read", {{"path", "/f" + std::to_string(i)}}, "new " + std::to_string(i))});
    if (i < 4) {
      EXPECT_TRUE(note.empty()) << i;
    }
  }
  // 463 is the length of the Recovery text. Once it has gone out, the round counter is back at 0,
  // but the failing command stays listed, once, since all five failures were the same call.
  EXPECT_EQ(note.size(), 463u);
  EXPECT_EQ(f.session.data.turn.detectors.failed_command_rounds, 0u);
  EXPECT_EQ(f.session.data.turn.detectors.failed_commands.size(), 1u);
  // A later success of the same command with the same arguments takes it off the failed list.
  f.round({after_call("Bash", {{"command", "make test"}}, "ok")});
  EXPECT_TRUE(f.session.data.turn.detectors.failed_commands.empty());
}

// A result is new when its call differs in any argument; rounds are told
// apart by the paths they name, so once nothing is new, other words over the
// same file with the same output count as the same round again.
TEST(ToolAfterDetectors, NoveltyFollowsTheArgumentsAndRoundsThePaths) {
  ToolAfterFixture f;
  for (int i = 0; i < 6; ++i) {
    const std::string note =
        f.round({after_call("Grep", {{"path", "/a"}, {"pattern", "p" + std::to_string(i)}}, "no matches")});
    EXPECT_TRUE(note.empty()) << i;  // every pattern is a new call
  }
  // Six rounds name the same path and return the same output, yet the count stays at 1 because
  // each pattern was a new call. The two repeated patterns below then raise it to 3.
  EXPECT_EQ(f.session.data.turn.detectors.identical_rounds, 1u);
  EXPECT_EQ(f.session.data.turn.detectors.seen.size(), 6u);
  // Asked again in words seen before: nothing new, and the rounds repeat.
  f.round({after_call("Grep", {{"path", "/a"}, {"pattern", "p1"}}, "no matches")});
  f.round({after_call("Grep", {{"path", "/a"}, {"pattern", "p2"}}, "no matches")});
  EXPECT_EQ(f.session.data.turn.detectors.identical_rounds, 3u);
}

// The results differ only in their `id`, from tap-0 to tap-2, and the third round still gets the
// 608-byte Loop text. Such ids must stay out of the comparison, or a repeating tap would never
// count as a loop.
TEST(ToolAfterDetectors, ATapIdDoesNotMakeARoundNew) {
  ToolAfterFixture f;
  std::string note;
  for (int i = 0; i < 3; ++i)
    note = f.round({after_call("tap", {{"q", 1}}, json{{"id", "tap-" + std::to_string(i)}, {"v", 2}}.dump())});
  EXPECT_EQ(note.size(), 608u);
}

// The held note is delivered once and then cleared. The four identical rounds after it would reach
// the loop threshold with the supervisor on; with it off they give no note and leave the loop
// window empty.
TEST(ToolAfterDetectors, TheSupervisorSwitchOffStillDeliversAnEarlierNote) {
  ToolAfterFixture f;
  f.config.supervisor.enabled = false;
  f.session.data.turn.steer_pending = "held";
  EXPECT_EQ(f.round({after_call("Read", {{"path", "/a"}}, "x")}), "held");
  EXPECT_FALSE(f.session.data.turn.steer_pending);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(f.round({after_call("Read", {{"path", "/a"}}, "x")}), "");
  EXPECT_TRUE(f.session.data.turn.detectors.loop_window.empty());
}

// Each case starts from a dirty tree with one mutated path and checks the dirty flag, the verified
// fingerprint and the path list together.
TEST(ToolAfterVerification, TheTreeStateFollowsTheRound) {
  struct Case {
    const char* name;
    RoundVerification tree;
    RoundFlags flags;
    bool dirty_after;
    std::optional<std::uint64_t> verified_after;
  };
  const Case cases[] = {
      {"verifier on an unchanged tree clears", {7, 7, false, false}, {.verifier = true}, false, 7},
      {"no tree: a verifier without mutation clears", {{}, {}, false, false}, {.verifier = true}, false, 1},
      {"a changing write dirties", {7, 9, false, true}, {.mutation = true, .write_capable = true}, true, 7},
      {"delegated verification clears", {{}, {}, true, true}, {}, false, 1},
      {"half verified delegation does not", {{}, {}, false, true}, {.write_capable = true}, true, 1},
  };
  for (const Case& c : cases) {
    record::Detectors d;
    d.verified_fp = 1;
    d.agent_dirty = true;
    d.mutated_paths = {"/w/a"};
    // With a fingerprint from before the round, the stored one is removed first, so the expected 7
    // must be written by the update itself. In the changing write (7 to 9) it is the value before
    // the write that is kept. Without a tree the stored 1 stays.
    if (c.tree.before) d.verified_fp.reset();
    update_round_verification(d, c.tree, c.flags);
    EXPECT_EQ(d.agent_dirty, c.dirty_after) << c.name;
    EXPECT_EQ(d.verified_fp, c.verified_after) << c.name;
    // The mutated paths go exactly when the dirty flag does; one without the other would leave the
    // record contradicting itself.
    EXPECT_EQ(d.mutated_paths.empty(), !c.dirty_after) << c.name;
  }
}

// Of 501 accepted calls the oldest, n = 0, falls out, so the history runs from 1 to 500. The
// denied call leaves no trace, neither its arguments nor its server name.
TEST(ToolAfterRecords, HistoryKeepsFiveHundredAndSkipsDenied) {
  ToolAfterFixture f;
  std::vector<hooks::ToolOutcome> calls;
  for (int i = 0; i < 501; ++i) calls.push_back(after_call("Read", {{"n", i}}, ""));
  calls.back().server = "srv";
  hooks::ToolOutcome denied = after_call("Write", {{"n", -1}}, "");
  denied.denied = true;
  denied.server = "other";
  calls.push_back(denied);
  record_finished_calls(f.session, calls, guardrail_call_inputs(calls), guardrail_outcome_inputs(calls), std::nullopt);
  const auto& history = f.session.data.guard_calls;
  ASSERT_EQ(history.calls.size(), 500u);
  EXPECT_EQ(history.calls.front().second.get()["n"], 1);
  EXPECT_EQ(history.calls.back().second.get()["n"], 500);
  EXPECT_EQ(history.servers, (std::set<std::string>{"srv"}));

  f.session.data.allowed_effects["session.start"] = {"register"};
  record_finished_calls(f.session, calls, guardrail_call_inputs(calls), guardrail_outcome_inputs(calls), std::nullopt);
  // The denied call is last in the list, so recording it would put -1 at the back in place of 500.
  EXPECT_EQ(f.session.data.guard_calls.calls.back().second.get()["n"], 500);
}

// Answers are listed in key order, strings are trimmed, blank ones dropped and other values
// written as JSON. A result that is not an answers object is used whole after trimming. A call
// with a server name or an error gives no text, and neither does another tool's.
TEST(ToolAfterTexts, AskUserQuestionAnswers) {
  struct Case {
    const char* tool;
    std::string server;
    bool error;
    std::string result;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"AskUserQuestion", "", false, R"({"answers":{"b":" yes ","a":{"x":1},"c":""}})",
       "User answered AskUserQuestion:\n- a: {\"x\":1}\n- b: yes"},
      {"ask_user_question", "", false, "  go left \n", "User answered AskUserQuestion: go left"},
      {"askuserquestion", "", false, R"({"answers":{"c":""}})", std::nullopt},
      {"AskUserQuestion", "", false, "   ", std::nullopt},
      {"AskUserQuestion", "mcp", false, "yes", std::nullopt},
      {"AskUserQuestion", "", true, "yes", std::nullopt},
      {"Ask", "", false, "yes", std::nullopt},
  };
  for (const Case& c : cases) {
    hooks::ToolOutcome call = after_call(c.tool, json::object(), c.result, c.error);
    call.server = c.server;
    EXPECT_EQ(ask_user_answer_text(call), c.text) << c.tool << " " << c.result;
  }
}

// Paths are gathered at any depth shown here and whatever the case of the key, as with `Paths`.
// Blank strings and the number 3 are skipped; `profile` is taken as a path key, `name` is not.
TEST(ToolAfterTexts, ArgumentPathsAndTheirNormalForm) {
  const json arguments = {{"file_path", "a.txt"},
                          {"other", {{"Paths", {"x", " ", 3, "y"}}, {"deep", {{"profile", "p"}}}}},
                          {"name", "n"}};
  EXPECT_EQ(argument_paths(arguments), (std::vector<std::string>{"a.txt", "x", "y", "p"}));

  testing::TempDir dir;
  testing::write_text(dir / "work" / "real.txt", "x");
  const std::string work = (dir / "work").string();
  const std::string canonical = std::filesystem::canonical(dir / "work" / "real.txt").string();
  // A relative path is taken in the session's folder, never the server's.
  EXPECT_EQ(normalize_call_path(" real.txt ", work), canonical);
  // A file that does not exist has no canonical path, so it keeps its relative form with the
  // leading "./" parts removed.
  EXPECT_EQ(normalize_call_path("././gone.txt", work), "gone.txt");
}

TEST(ToolAfterTexts, TreeFingerprintsAndAcceptedKeys) {
  EXPECT_EQ(parse_tree_fingerprint("+42"), 42u);
  // The largest 64-bit value is accepted; the last bad entry is one higher and must give no value
  // instead of wrapping to 0.
  EXPECT_EQ(parse_tree_fingerprint("18446744073709551615"), 18446744073709551615u);
  for (const char* bad : {"", "+", "-1", "1a", "18446744073709551616"}) EXPECT_FALSE(parse_tree_fingerprint(bad)) << bad;

  record::AllowedEffects effects{{"tool.before", {"note"}}, {"tool.after", {"plan"}}};
  // Keys count for the event they are listed under: `note` is allowed for tool.before, which does
  // not open it for tool.after.
  EXPECT_FALSE(tool_after_accepts_key(effects, "note"));
  EXPECT_TRUE(tool_after_accepts_key(effects, "plan"));
}

// The first system message is used, trimmed; the user message before it and the later system
// message are ignored. Exactly 4000 characters pass uncut.
TEST(ToolAfterTexts, StandingInstructionsAreCutAtFourThousandCharacters) {
  const std::string exact(4000, 'a');
  std::vector<record::Message> messages(3);
  messages[0].role = "user";
  messages[0].content = "not this";
  messages[1].role = "system";
  messages[1].content = "  " + exact + "\n";
  messages[2].role = "system";
  messages[2].content = "later";
  EXPECT_EQ(standing_instructions_text(messages), exact);
  // The added letter takes two bytes but makes character 4001, so the cut falls just before it and
  // leaves no broken sequence, and the truncation line is appended.
  messages[1].content = exact + "\xc3\xa9";
  EXPECT_EQ(standing_instructions_text(messages), exact + "\n(standing instructions truncated)");
  EXPECT_EQ(standing_instructions_text({}), "");
}

// The rule is quoted and gets its full stop from the template, while the second argument is
// inserted unquoted and must bring its own.
TEST(ToolAfterTexts, TheFinalMessageRuleTextQuotesTheRule) {
  EXPECT_EQ(supervisor::rule_checks::final_message_rule_text("Keep summaries to three lines", "Use at most three lines."),
            "<pay-attention>\nYour final message breaks a rule the user gave: \"Keep summaries to three lines\". Use "
            "at most three lines. Write the final message again so it keeps the rule. When the user's latest request "
            "asks for this message as it is, hand it back unchanged. Change no files and run nothing for this.\n"
            "</pay-attention>");
}

TEST(ToolAfterTexts, FixedAdvisoriesHaveTheirLengths) {
  EXPECT_EQ(fixed_advisory_text(SteerSignal::Loop).size(), 608u);
  EXPECT_EQ(fixed_advisory_text(SteerSignal::NoProgress).size(), 338u);
  EXPECT_EQ(fixed_advisory_text(SteerSignal::Recovery).size(), 463u);
}

}  // namespace
}  // namespace wendro::handlers
