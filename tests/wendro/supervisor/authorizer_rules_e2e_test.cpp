// The authorizer's standing rules, its inheritance by subagents and its
// similarity setting on the real binary over `serve --stdio`.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/support/anthropic_fake.hpp"
#include "tests/support/decisions_fake.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/stdio_server.hpp"

namespace wendro {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::AnthropicFake;
using testing::DecisionsFake;
using testing::Sandbox;

// Drives the built program through `serve --stdio` with JSON-RPC events and judges it by its
// replies, its stderr, the session records it leaves on disk and the requests that reach its fake
// model servers. EventScript turns events into JSON lines, which a test either feeds as the whole
// stdin of one run or sends singly to a live server. PassVendor adds the fake models for the tests
// that need rules distilled. A run opens with the handshake, and a live server is finished before
// its records and stderr are read.
constexpr std::string_view kStandingPassSystem = "You keep the standing rules";
// Id 1 stays below the script's ids, which start at 10, so no reply can be taken for another's.
// The line feed ends the message, because the input holds one message per line.
const std::string kRulesHandshake =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocol":1,"host":{"name":"p","version":"1"},"events":{"tool.before":["deny","lift"]}}})"
    "\n";

// One `serve --stdio` run's worth of events.
struct EventScript {
  // A script begins with the handshake in place, ready for a batch run. Tests with a live server
  // clear it and send the handshake themselves.
  std::string input = kRulesHandshake;
  int next_id = 10;
  bool keep_transcript = false;  // send the user's messages with every event
  json transcript = json::array();

  // Adds one request line to `input` and returns its id; nothing goes to the server here.
  int send(const std::string& method, json params) {
    json p = {{"role", ""}, {"workdir", "/w"}, {"project", "p"}, {"messages", transcript}};
    // update overwrites members of the same name, so an event can replace a default such as `role`
    // by naming it in `params`.
    p.update(params);
    const int id = next_id++;
    // dump without an indent puts no raw line break in its output and escapes those inside
    // strings, so a message with line feeds in its text still takes one line.
    input += json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", p}}.dump() + "\n";
    return id;
  }
  // `extra` is merged last and wins: {"system_prompt": "Never push to main."} replaces the empty
  // prompt set here.
  int start(const std::string& session, json extra = json::object()) {
    json params = {{"session_id", session}, {"source", "startup"}, {"system_prompt", ""}, {"interactive", true},
                   {"can_read_saved_output", false}};
    params.update(extra);
    return send("session.start", params);
  }
  // A user turn: prompt.submit, or with the transcript kept, the model
  // request that carries the new message.
  int prompt(const std::string& session, const std::string& text) {
    if (!keep_transcript) return send("prompt.submit", {{"session_id", session}, {"prompt", text}});
    // The timestamp is one more than the number of messages so far, giving 1, 2, 3. The push has
    // to come before send, which copies the transcript into the event.
    transcript.push_back({{"role", "user"}, {"content", text}, {"timestamp", transcript.size() + 1}});
    return send("request.before",
                {{"session_id", session}, {"phase", "turn_start"}, {"turn", "user"}, {"pending_async", false}});
  }
  int tool_before(const std::string& session, const std::string& command) {
    // The call id uses next_id before send raises it, so the third event of a fresh script has
    // request id 12 and call id "c12".
    json call = {{"id", "c" + std::to_string(next_id)}, {"tool", "Bash"}, {"server", ""},
                 {"arguments", {{"command", command}}}, {"rules", json::array()}};
    return send("tool.before", {{"session_id", session}, {"calls", json::array({call})}});
  }
};

json record_of(const Sandbox& sandbox, const std::string& session) {
  return json::parse(testing::read_text(sandbox.data() / "sessions" / (session + ".json")));
}

// The name of an older cache entry: 64 hexadecimal digits.
std::string old_key(int i) {
  // Room for 64 digits and the terminating zero.
  char name[65];
  // Zero padding keeps the names distinct and of equal length: 10 becomes 62 zeros and "0a".
  std::snprintf(name, sizeof name, "%064x", i);
  return name;
}

std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  // The search resumes one character after the last hit, so overlapping hits count too: "aa"
  // occurs twice in "aaa".
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One live server hands out a parent's authorization and then sees it presented by several
// sessions. The order matters: "child" has to bind the value before "second-child" presents the
// same one.
TEST(AuthorizerRulesE2e, ASubagentInheritsOnlyWhatTheServerHandedOut) {
  Sandbox sandbox;
  ASSERT_EQ(sandbox.run({"config"}).status, 0);
  const fs::path err_file = sandbox.root / "serve.err";
  testing::StdioServer serve(sandbox.options(), err_file);
  EventScript script;
  script.input.clear();
  // The id is not used. Taking it as a parameter lets the event be built inside the call, so that
  // `input` is filled before the body runs. The buffer is emptied each time because json::parse
  // accepts a single message, not two lines.
  const auto ask = [&](int /*id*/) {
    const std::string line = script.input;
    script.input.clear();
    return serve.ask(json::parse(line));
  };
  ASSERT_TRUE(serve.ask(json::parse(kRulesHandshake)).contains("result"));
  ask(script.start("parent"));
  ask(script.prompt("parent", "Only edit src/a.rs"));
  // Without a child_session_id the reply itself has to carry the value to inherit.
  const json handed = ask(script.send("subagent.start", {{"session_id", "parent"}, {"prompt", "Look around"}}));
  const json answer = handed.value("result", json());
  ASSERT_TRUE(answer.contains("inherit")) << handed;
  const json inherit = answer["inherit"];
  std::vector<std::string> members;
  // A json object iterates its keys in sorted order, so the expected list is alphabetical, and an
  // added or dropped member fails the comparison.
  for (const auto& [key, value] : inherit.items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"completed_actions", "memories", "parent", "resolved_task",
                                               "root_standing_rules", "standing_instructions", "user_rules", "users",
                                               "verification_policy"}));
  ASSERT_EQ(inherit["users"].size(), 1u) << inherit;
  EXPECT_EQ(inherit["users"][0]["text"], "Only edit src/a.rs");

  // The child presenting the value gets it as its parent; a value this
  // server never handed out stays in the record but is not installed; an
  // unreadable one fails the event.
  EXPECT_TRUE(ask(script.start("child", {{"inherited", inherit}})).contains("result"));
  json forged = inherit;
  // One changed member is enough to make the value differ from what was handed out.
  forged["memories"] = "forged";
  EXPECT_TRUE(ask(script.start("stranger", {{"inherited", forged}})).contains("result"));
  const json failed = ask(script.start("broken", {{"inherited", 42}}));
  ASSERT_TRUE(failed.contains("error")) << failed;
  EXPECT_NE(failed["error"].dump().find("invalid inherited authorization"), std::string::npos) << failed;
  // Another child cannot take over the value bound to the first one.
  EXPECT_TRUE(ask(script.start("second-child", {{"inherited", inherit}})).contains("result"));
  // A child named at the start gets its state in process, which keeps the
  // parent through the child's own first events.
  const json named = ask(script.send("subagent.start",
                                     {{"session_id", "parent"}, {"prompt", "Check b"}, {"child_session_id", "kid"}}));
  EXPECT_FALSE(named.value("result", json()).contains("inherit")) << named;
  // "kid" presents no inherited value, so its parent can only come from the state made at
  // subagent.start.
  ask(script.start("kid"));
  ASSERT_EQ(serve.finish(), 0);
  const std::string err = testing::read_text(err_file);

  json expected_parent = inherit;
  // The handed-out value carries root_standing_rules beside the parent's context, and the stored
  // parent does not have it; the other eight members have to match exactly.
  expected_parent.erase("root_standing_rules");
  EXPECT_EQ(record_of(sandbox, "child").at("info").at("authorization").at("parent"), expected_parent);
  const json stranger_record = record_of(sandbox, "stranger");
  EXPECT_TRUE(stranger_record.at("info").at("authorization").at("parent").is_null());
  EXPECT_EQ(stranger_record.at("inherited"), forged);
  EXPECT_TRUE(record_of(sandbox, "second-child").at("info").at("authorization").at("parent").is_null());
  const json kid = record_of(sandbox, "kid").at("info").at("authorization");
  ASSERT_FALSE(kid.at("parent").is_null()) << kid;
  EXPECT_EQ(kid.at("parent").at("users")[0].at("text"), "Only edit src/a.rs");
  EXPECT_NE(err.find("inherited authorization of session stranger ignored: it was not handed out by this server"),
            std::string::npos)
      << err;
}

// Both runs switch the authorizer off, so the setting cannot take effect; they differ only in
// whether the similarity is raised from 0.0.
TEST(AuthorizerRulesE2e, ASimilarityThresholdThatCannotWorkWarnsOnce) {
  const std::string warning =
      "wendro: authorizer.similarity is set but does nothing: it needs the supervisor, the authorizer and a decision "
      "model";
  for (const bool set : {true, false}) {
    Sandbox sandbox;
    // The config has to be there before its text can be replaced.
    ASSERT_EQ(sandbox.run({"config"}).status, 0);
    testing::replace_in_config(sandbox, "[authorizer]\nenabled = true", "[authorizer]\nenabled = false");
    if (set) testing::replace_in_config(sandbox, "similarity = 0.0", "similarity = 0.5");
    EventScript script;
    script.start("s1");
    script.prompt("s1", "read src/a.rs");
    script.tool_before("s1", "ls");
    auto options = sandbox.options();
    // The whole script is the process's stdin, so the run ends by itself at the end of the input.
    options.stdin_data = script.input;
    auto run = testing::run_wendro({"serve", "--stdio"}, options);
    ASSERT_EQ(run.status, 0) << run.err;
    // Three events follow the handshake, yet the warning has to appear once, and not at all at
    // 0.0.
    EXPECT_EQ(occurrences(run.err, warning), set ? 1u : 0u) << run.err;
  }
}

// A sandbox whose main model is a Messages fake (every request gets the
// reply pushed last) and whose decision model always fails, so that only the
// main model answers.
struct PassVendor {
  Sandbox sandbox;
  AnthropicFake messages;
  DecisionsFake decisions;

  PassVendor() {
    // EXPECT, since the ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_EQ(sandbox.run({"config"}).status, 0);
    testing::replace_in_config(sandbox, "name = \"stavrin:auto\"", "name = \"local:m\"");
    testing::replace_in_config(sandbox, "[decision]\nmodel = \"stavrin:auto\"", "[decision]\nmodel = \"ollama:clef\"");
    for (int i = 0; i < 20; ++i) decisions.push({.status = 400, .body = R"({"error":{"message":"bad request"}})"});
  }
  // The answer is dumped to a string and sent as a text block, so the server has to parse the
  // rules out of the model's text.
  void reply(const json& answer) {
    messages.push(AnthropicFake::plain(AnthropicFake::message({{{"type", "text"}, {"text", answer.dump()}}})));
  }
  // The addresses belong to the fakes in this object, so it has to outlive the runs that use these
  // options.
  testing::RunOptions options() const {
    auto options = sandbox.options();
    options.env["LOCAL_API_URL"] = messages.url();
    options.env["LOCAL_API_MODE"] = "anthropic";
    options.env["OLLAMA_EVALUATION_API_URL"] = decisions.endpoint("/v1/systemone");
    return options;
  }
  // The standing-rules passes the model has received.
  std::size_t pass_requests() const {
    std::size_t n = 0;
    // rfind with position 0 matches at the start of the system text alone. The comparison adds 0
    // or 1, and a request without a system text adds 0.
    for (std::size_t i = 0; i < messages.requests().size(); ++i)
      n += messages.body(i).value("system", "").rfind(kStandingPassSystem, 0) == 0;
    return n;
  }
};

TEST(AuthorizerRulesE2e, StaticRulesAreDistilledOnceAndSharedThroughTheCache) {
  PassVendor vendor;
  const Sandbox& sandbox = vendor.sandbox;
  // The quote leaves out the prompt's full stop; it still counts as the source's words because it
  // is a part of them.
  const json pass_answer = {
      {"keep", json::array()},
      {"lifted", json::array()},
      {"add", {{{"source_id", "role:0:0"}, {"kind", "prohibition"}, {"quote", "Never push to main"}}}},
      {"line_decisions", {{"L1", "states_rule"}}}};
  vendor.reply(pass_answer);

  // 129 older entries of other instructions.
  const fs::path folder = sandbox.data() / "cache" / "standing-rules";
  fs::create_directories(folder);
  // The entries are two days old and one second apart, so entry 0 is the oldest and the pruning
  // order is certain.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(48);
  for (int i = 0; i < 129; ++i) {
    const fs::path entry = folder / (old_key(i) + ".json");
    // All old entries read "[]", which later tells the new one apart by its content.
    testing::write_text(entry, "[]");
    fs::last_write_time(entry, old + std::chrono::seconds(i));
  }

  // Each call runs a new process, so a result shared between two calls has to come from the disk.
  auto serve = [&](const std::string& session) {
    EventScript script;
    script.start(session, {{"system_prompt", "Never push to main."}});
    script.prompt(session, "Tidy up the branch");
    script.tool_before(session, "git push origin main");
    auto options = vendor.options();
    options.stdin_data = script.input;
    auto run = testing::run_wendro({"serve", "--stdio"}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    return run;
  };
  const auto pass_requests = [&] { return vendor.pass_requests(); };

  auto first = serve("s1");
  EXPECT_EQ(pass_requests(), 1u) << first.err;
  std::vector<fs::path> entries;
  for (const auto& item : fs::directory_iterator(folder))
    if (item.path().extension() == ".json") entries.push_back(item.path());
  // 129 old entries and the new one make 130; pruning to 128 drops the two oldest, 0 and 1.
  EXPECT_EQ(entries.size(), 128u);
  EXPECT_FALSE(fs::exists(folder / (old_key(0) + ".json")));
  EXPECT_FALSE(fs::exists(folder / (old_key(1) + ".json")));
  std::vector<fs::path> made;
  for (const fs::path& entry : entries)
    if (testing::read_text(entry) != "[]") made.push_back(entry);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(testing::read_text(made[0]),
            R"([{"source_id":"role:0:0","kind":"prohibition","quote":"Never push to main"}])");
  const json standing = record_of(sandbox, "s1").at("info").at("authorization").at("standing");
  EXPECT_EQ(standing.at("rules").size(), 1u) << standing;

  // A second process finds the entry and asks no model.
  auto second = serve("s2");
  // The count covers both runs, so a second pass would make it 2.
  EXPECT_EQ(pass_requests(), 1u) << second.err;
  EXPECT_EQ(record_of(sandbox, "s2").at("info").at("authorization").at("standing").at("rules"), standing.at("rules"));
}

// Session rules cover every user turn but the latest; a failed pass is not
// tried again until a new user turn arrives.
TEST(AuthorizerRulesE2e, SessionRulesFollowTheUserTurnsAndAFailedPassWaitsForTheNext) {
  PassVendor vendor;
  const Sandbox& sandbox = vendor.sandbox;
  const auto pass_requests = [&] { return vendor.pass_requests(); };
  // Polls every 10 ms, so 500 tries wait about 5 seconds. It returns the real count, which lets a
  // caller notice a pass too many.
  const auto wait_for_passes = [&](std::size_t n, int tries = 500) {
    for (int i = 0; i < tries && pass_requests() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the job's finish step
    return pass_requests();
  };
  testing::StdioServer serve(vendor.options(), sandbox.root / "serve.err");
  EventScript script;
  script.input.clear();
  // Events then carry the earlier user messages too, which is what the session rules are drawn
  // from.
  script.keep_transcript = true;
  const auto ask = [&](int /*id*/) {
    const std::string line = script.input;
    script.input.clear();
    return serve.ask(json::parse(line));
  };
  ASSERT_TRUE(serve.ask(json::parse(kRulesHandshake)).contains("result"));

  // An unusable answer: the pass asks twice, then gives up.
  vendor.reply(json::object());
  ask(script.start("s1"));
  ask(script.prompt("s1", "Never run the tests."));
  ask(script.tool_before("s1", "ls"));  // one turn: nothing to cover yet
  // With a second turn, the first is no longer the latest and can be covered.
  ask(script.prompt("s1", "Now fix the build"));
  ask(script.tool_before("s1", "make"));
  EXPECT_EQ(wait_for_passes(2), 2u);
  ask(script.tool_before("s1", "make"));  // the same turns: not tried again
  // Waits about 400 ms for a third request that must not come.
  EXPECT_EQ(wait_for_passes(3, 30), 2u);

  const json answer = {{"keep", json::array()},
                       {"lifted", json::array()},
                       {"add", {{{"source_id", "user:0"}, {"kind", "prohibition"}, {"quote", "Never run the tests"}}}},
                       {"line_decisions", {{"L1", "states_rule"}}}};
  vendor.reply(answer);
  ask(script.prompt("s1", "And tidy the imports"));
  ask(script.tool_before("s1", "make"));
  // At least 3: two from the failed pass and one or more after the new turn.
  EXPECT_GE(wait_for_passes(3), 3u);
  ASSERT_EQ(serve.finish(), 0);
  const json standing = record_of(sandbox, "s1").at("info").at("authorization").at("standing");
  // Three user turns less the latest leave 2 covered.
  EXPECT_EQ(standing.at("users_covered"), 2) << record_of(sandbox, "s1").at("info").at("authorization").dump() << testing::read_text(sandbox.root / "serve.err");
  EXPECT_EQ(standing.at("rules"),
            json::parse(R"([{"source_id":"user:0","kind":"prohibition","quote":"Never run the tests"}])"));
}

}  // namespace
}  // namespace wendro
