// Failed main-model calls on the real binary: each session's call to a
// loopback vendor fails its own way, its activity record carries the kind,
// and `stats` counts it among the calls of its purpose with nothing spent.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/harness.hpp"
#include "tests/support/openai_fake.hpp"
#include "tests/support/stdio_session.hpp"

namespace wendro {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::ChatAnswer;
using testing::OpenAiFake;
using testing::Sandbox;

// One request as a newline-terminated line. `own` is merged over the defaults, so its keys win:
// the `messages` of a `request.before` replace the empty array, while `prompt` is simply added.
std::string rpc(int id, const std::string& method, const std::string& session, json own) {
  json params = {{"session_id", session}, {"role", ""}, {"workdir", "/w"}, {"project", "p"}, {"messages", json::array()}};
  params.update(own);
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
}

const std::string kHandshake =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocol":1,"host":{"name":"p","version":"1"},"events":{}}})"
    "\n";

// The `[model]` table's `name`, `max_retries` and `request_timeout_seconds`.
void set_main_model(const std::filesystem::path& path, const std::string& name, int request_timeout_seconds) {
  std::string text = testing::read_text(path);
  const auto section = text.find("[model]");
  ASSERT_NE(section, std::string::npos);
  // Replaces the whole line of one key. The search starts at the section header, so the same key
  // in an earlier table is left alone, and the leading newline with the trailing ` = ` keeps
  // `name` from matching inside a longer key.
  auto set = [&](const std::string& key, const std::string& value) {
    const auto at = text.find("\n" + key + " = ", section);
    ASSERT_NE(at, std::string::npos) << key;
    text.replace(at, text.find('\n', at + 1) - at, "\n" + key + " = " + value);
  };
  set("name", "\"" + name + "\"");
  set("max_retries", "0");
  set("request_timeout_seconds", std::to_string(request_timeout_seconds));
  testing::write_text(path, text);
}

// Reads the log anew on every call, since the server may still be writing it while the test polls;
// a log that does not exist yet counts as empty.
std::vector<json> call_records(const std::filesystem::path& log) {
  std::vector<json> calls;
  std::istringstream lines(std::filesystem::exists(log) ? testing::read_text(log) : std::string());
  for (std::string line; std::getline(lines, line);) {
    // Parsing without exceptions turns a half-written last line into a discarded value, which is
    // not an object and is skipped until a later read.
    json record = json::parse(line, nullptr, false);
    if (record.is_object() && record.value("kind", "") == "call") calls.push_back(record);
  }
  return calls;
}

// The call record of `session`, once its background call has ended.
std::optional<json> await_call(const std::filesystem::path& log, const std::string& session) {
  // At 50 ms a round, 300 rounds wait about 15 seconds, plus reading time, before the result is
  // empty.
  for (int attempt = 0; attempt < 300; ++attempt) {
    for (const json& call : call_records(log))
      if (call.value("session", "") == session) return call;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

TEST(FailedCallsE2e, EachFailureIsRecordedWithItsKindAndCountedByStats) {
  OpenAiFake fake;
  ChatAnswer refused_key;
  refused_key.status = 401;
  ChatAnswer limited;
  limited.status = 429;
  ChatAnswer silent;
  silent.content = "too late";
  silent.delay = 2500ms;
  // The vendor answers in the order the sessions below reach it.
  fake.then(silent).then(refused_key).then(limited);
  fake.start();
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::free_port()) + "/v1";

  struct Case {
    std::string session;
    std::string model;
    std::string base;
    int request_timeout_seconds;
    std::string failure;
  };
  // Five cases share three queued answers: `closed-port` talks to another port, and `no-key` must
  // fail before it sends anything, or it would take the 401 meant for `refused-key` and shift the
  // case after it. The order of the rows therefore matters.
  const std::vector<Case> cases = {
      {"closed-port", "local:m", closed, 30, "other"},
      {"no-answer", "local:m", fake.base_url(), 1, "timeout"},
      {"no-key", "openai:gpt-5-mini", fake.base_url(), 30, "auth"},
      {"refused-key", "local:m", fake.base_url(), 30, "auth"},
      {"rate-limited", "local:m", fake.base_url(), 30, "rate_limit"},
  };

  Sandbox sandbox;
  ASSERT_EQ(sandbox.run({"serve", "--stdio"}, "").status, 0);  // writes the default configuration
  const auto config = sandbox.data() / "config" / "config.toml";
  const auto log = sandbox.data() / "activity.jsonl";
  // Every case starts a new server on the same sandbox, so its configuration must be rewritten
  // first, and the log grows by one call record per round.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session);
    set_main_model(config, c.model, c.request_timeout_seconds);
    auto options = sandbox.options();
    options.env["LOCAL_API_URL"] = c.base + "/chat/completions";
    options.env["OPENAI_API_URL"] = c.base + "/responses";
    options.env["STAVRIN_API_URL"] = closed;  // the decision model stays on loopback too
    testing::StdioSession session(options, sandbox.root / ("serve-" + c.session + ".err"));
    ASSERT_TRUE(session.ask(kHandshake, 1));
    const json turn = {{"role", "user"}, {"content", "Fix the build."}, {"timestamp", 2}};
    ASSERT_TRUE(session.ask(rpc(2, "prompt.submit", c.session, {{"prompt", "Fix the build."}}), 2));
    ASSERT_TRUE(session.ask(rpc(3, "request.before", c.session,
                                {{"messages", json::array({turn})}, {"phase", "turn_start"}, {"turn", "user"},
                                 {"pending_async", false}}),
                            3));
    // Waits for the record before closing the session, because the call runs in the background and
    // the answer to request 3 does not show that it has ended.
    auto call = await_call(log, c.session);
    EXPECT_EQ(session.finish(), 0);
    ASSERT_TRUE(call) << session.err();
    EXPECT_EQ(call->value("label", ""), "resolve");
    EXPECT_EQ(call->value("model", ""), c.model);
    EXPECT_EQ(call->value("failed", false), true);
    EXPECT_EQ(call->value("failure", ""), c.failure);
    // The fallbacks in these checks differ from the expected values, so a record that lacks the
    // key fails: a missing `input_tokens` would read as 1.
    EXPECT_EQ(call->value("input_tokens", 1), 0);
    if (c.failure == "timeout") {
      // The time must lie between the one-second limit and the 2.5-second delay of the answer: the
      // call ended at its timeout, not when the late answer came.
      EXPECT_GE(call->value("ms", 0), 1000);
      EXPECT_LT(call->value("ms", 0), 2500);
    }
  }
  // No retries are configured, so five sessions leave exactly five records; an extra one would
  // mean a second attempt or a second call.
  EXPECT_EQ(call_records(log).size(), cases.size());

  // `stats` has no place for failures: they are calls of their purpose that
  // spent nothing.
  auto run = testing::run_wendro({"stats", "--days", "1", "--json"}, sandbox.options());
  ASSERT_EQ(run.status, 0) << run.err;
  const json stats = json::parse(run.out);
  EXPECT_EQ(stats.at("summary").at("spent"),
            json::parse(R"({"calls":5,"tokens_in":0,"tokens_out":0,"cost":0.0})"));
  // `waited_ms` is 0 although the timed-out call took a second or more: the length of these
  // background calls is not counted as waiting.
  EXPECT_EQ(stats.at("by_purpose"),
            json::parse(R"([{"label":"resolve","calls":5,"tokens_in":0,"tokens_out":0,"cost":0.0,"waited_ms":0}])"));
  run = testing::run_wendro({"stats", "--days", "1"}, sandbox.options());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(std::regex_search(run.out, std::regex("\nresolve +5 +0 +0 +0\\.0000 +0\n"))) << run.out;
}

}  // namespace
}  // namespace wendro
