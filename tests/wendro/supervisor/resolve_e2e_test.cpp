// The resolution of user turns on the real binary, over `serve --stdio`,
// with the main model a loopback Messages vendor reached through the
// `local:` provider that answers each request by the first line of its
// system prompt: the session rules a turn adds, the fail-open classifier
// with its retry, and a "continue" rewritten from the conversation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/anthropic_fake.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/stdio_session.hpp"

namespace wendro {
namespace {

using nlohmann::json;
using testing::Sandbox;

// Both strings must match the first line of the server's prompts character for character, because
// the fake uses them as map keys and compares whole lines. If a prompt's first line changes, the
// route is missed, the model answers "ok" and asked() returns nothing for it.
const std::string kClassifierLine = "Classify ONE current user turn. Do not answer the request and";
const std::string kResolverLine = "Resolve ONE current user turn already classified as";

// Answers by the first line of the system prompt; the last answer of a
// route keeps answering, other requests get "ok".
class TurnModelFake {
 public:
  TurnModelFake() {
    // Each connection carries one request, so no idle keep-alive connection occupies a server
    // thread when the fake is stopped.
    http_.server().set_keep_alive_max_count(1);
    http_.server().Post("/v1/messages", [this](const httplib::Request& req, httplib::Response& res) {
      // Parsing runs without exceptions. A malformed body becomes a discarded value, for which
      // first_system_line returns an empty line, so the request gets "ok" instead of a throw
      // inside the handler.
      json body = json::parse(req.body, nullptr, false);
      // The line has to be read here, because the body is moved into bodies_ a few steps below.
      const std::string line = first_system_line(body);
      std::string text = "ok";
      {
        // One lock covers recording the request and taking its answer, so requests that arrive
        // together still get successive answers. It ends before the sleep, so a slow answer does
        // not block route() or asked().
        std::lock_guard lock(mutex_);
        bodies_.push_back(std::move(body));
        auto route = routes_.find(line);
        if (route != routes_.end() && !route->second.empty()) {
          text = route->second.front();
          // With answers {A, B} the first request gets A, the second B, and the third B again,
          // because the pop is skipped once a single answer is left.
          if (route->second.size() > 1) route->second.pop_front();
        }
      }
      // The request is already recorded at this point, so asked() also counts one whose client
      // goes away during the delay.
      std::this_thread::sleep_for(delay_.load());
      res.set_content(testing::AnthropicFake::message({{{"type", "text"}, {"text", text}}}).dump(), "application/json");
    });
    http_.start();
  }
  // Every answer waits this long first.
  void set_delay(std::chrono::milliseconds delay) { delay_ = delay; }
  void route(const std::string& line, std::deque<std::string> answers) {
    std::lock_guard lock(mutex_);
    routes_[line] = std::move(answers);
  }
  // The bodies of the requests whose system prompt begins with `line`.
  std::vector<json> asked(const std::string& line) const {
    // The bodies are copied out under the lock, so a test can inspect them while the server thread
    // adds more.
    std::lock_guard lock(mutex_);
    std::vector<json> out;
    for (const json& body : bodies_) {
      if (first_system_line(body) == line) out.push_back(body);
    }
    return out;
  }
  std::string url() const { return http_.url() + "/v1/messages"; }

 private:
  // The system prompt may come as a plain string or as a list of text blocks, of which the first
  // is read. Any other shape gives an empty line, which matches neither prompt constant.
  static std::string first_system_line(const json& body) {
    if (!body.is_object() || !body.contains("system")) return {};
    const json& system = body["system"];
    std::string text = system.is_string() ? system.get<std::string>()
                                          : (system.is_array() && !system.empty() ? system[0].value("text", "") : "");
    // Without a newline find() returns npos, and substr then keeps the whole text.
    return text.substr(0, text.find('\n'));
  }
  // Guards routes_ and bodies_, which the test thread and the server's handler both use; it is
  // mutable so that the const asked() can lock it.
  mutable std::mutex mutex_;
  // Atomic because a test changes the delay while a handler may be reading it outside the lock.
  std::atomic<std::chrono::milliseconds> delay_{std::chrono::milliseconds(0)};
  std::map<std::string, std::deque<std::string>> routes_;
  std::vector<json> bodies_;
  testing::HttpFake http_;  // last: stopped first
};

// The text of a request's one user message.
std::string user_text(const json& body) {
  // The system prompt travels in its own field, so the user message is the first entry. Using at()
  // makes a missing message or block throw instead of passing as empty text.
  const json& content = body.at("messages").at(0).at("content");
  return content.is_string() ? content.get<std::string>() : content.at(0).at("text").get<std::string>();
}

json turn_message(const std::string& role, const std::string& text, int at) {
  return {{"role", role}, {"content", text}, {"timestamp", at}};
}

// Builds one request on one line, since the trailing newline ends a message on the stdio channel.
// Keys in `own` replace the defaults of the same name and add new ones: request_before replaces
// the empty "messages", and a submit adds "prompt".
std::string rpc(int id, const std::string& method, const std::string& session, json own = json::object()) {
  json params = {{"session_id", session}, {"role", ""}, {"workdir", "/w"}, {"project", "p"}, {"messages", json::array()}};
  params.update(own);
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
}

std::string request_before(int id, const std::string& session, json messages, const char* phase = "turn_start") {
  return rpc(id, "request.before", session,
             {{"messages", std::move(messages)}, {"phase", phase}, {"turn", "user"}, {"pending_async", false}});
}

// The handshake uses id 1, the tests number their own requests from 2, and await_record counts
// from 100, so an answer is not mistaken for that of another request in the same session.
const std::string kHandshake =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocol":1,"host":{"name":"p","version":"1"},"events":{}}})"
    "\n";

class ResolveE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    // This run gets empty input and must exit with 0, because the edit below needs the file it
    // leaves behind.
    ASSERT_EQ(sandbox_.run({"serve", "--stdio"}, "").status, 0);  // writes the default configuration
    const auto path = sandbox_.data() / "config" / "config.toml";
    std::string config = testing::read_text(path);
    const std::string model = "name = \"stavrin:auto\"";
    const auto at = config.find(model);
    // If the default model name were not found, the replacement would have no valid position. The
    // check stops the set-up here with a plain failure.
    ASSERT_NE(at, std::string::npos);
    config.replace(at, model.size(), "name = \"local:m\"");
    testing::write_text(path, config);
    // The session starts only after the edited configuration is written, so this server run begins
    // with the fake model selected.
    session_.emplace(options(), sandbox_.root / "serve.err");
    ASSERT_TRUE(session_->running());
    ASSERT_TRUE(session_->ask(kHandshake, 1));
  }
  void TearDown() override {
    // The session can be absent when set-up failed early, or when a test finished and reset it
    // itself.
    if (session_) {
      EXPECT_EQ(session_->finish(), 0);
    }
  }
  // Built anew on each call, so a server restarted within a test gets the same sandbox and the
  // same fake address.
  testing::RunOptions options() const {
    auto options = sandbox_.options();
    options.env["LOCAL_API_URL"] = fake_.url();
    options.env["LOCAL_API_MODE"] = "anthropic";
    return options;
  }
  json record(const std::string& id) const {
    return json::parse(testing::read_text(sandbox_.data() / "sessions" / (id + ".json")));
  }
  // Sends follow-up requests of the session until the saved record
  // satisfies `done` (the resolution job runs beside the events).
  bool await_record(const std::string& id, const std::function<bool(const json&)>& done) {
    // At most 200 tries with 25 ms between them, so about five seconds plus the time of the
    // requests. When they run out the result is false, and the caller prints the server's log.
    for (int attempt = 0; attempt < 200; ++attempt) {
      const int rpc_id = next_id_++;
      if (!session_->ask(request_before(rpc_id, id, json::array(), "follow_up"), rpc_id)) return false;
      if (done(record(id))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  // Members are destroyed in reverse order: the session goes before the fake it calls and before
  // the sandbox that holds its files.
  Sandbox sandbox_;
  TurnModelFake fake_;
  std::optional<testing::StdioSession> session_;
  int next_id_ = 100;
};

TEST_F(ResolveE2e, ARuleTheTurnAddsBecomesASessionRuleOnlyInTheUsersWords) {
  const std::string prompt = "From now on never push to main. Fix the build.";
  // Of the two proposed rules only "never push to main" occurs in the prompt. "invented rule" does
  // not, and must be missing from the saved record.
  fake_.route(kClassifierLine, {json{{"scope", "self_contained"},
                                     {"answer_only", false},
                                     {"conditions", {"the build passes"}},
                                     {"session_rules_add", {"never push to main", "invented rule"}}}
                                    .dump()});
  ASSERT_TRUE(session_->ask(rpc(2, "prompt.submit", "r1", {{"prompt", prompt}}), 2));
  ASSERT_TRUE(session_->ask(request_before(3, "r1", {turn_message("user", prompt, 2)}), 3));
  EXPECT_TRUE(await_record("r1", [](const json& r) { return !r.at("info").at("session_rules").empty(); }))
      << session_->err();
  const json saved = record("r1");
  EXPECT_EQ(saved.at("info").at("session_rules"), json::array({"never push to main"}));
  EXPECT_EQ(saved.at("turn").at("gate_task").at("evidence_conditions"), json::array({"the build passes"}));
  // The follow-up requests sent while waiting must not classify the turn again, so one request is
  // the whole count.
  ASSERT_EQ(fake_.asked(kClassifierLine).size(), 1u);
  EXPECT_EQ(json::parse(user_text(fake_.asked(kClassifierLine)[0])).at("current_user_request"), prompt);
}

TEST_F(ResolveE2e, UnusableClassifierRepliesFailOpenAfterOneRetry) {
  // A single scripted answer keeps repeating, so the first call and its retry both get text
  // without JSON.
  fake_.route(kClassifierLine, {"I think so."});
  // A prompt of only spaces asks nothing.
  ASSERT_TRUE(session_->ask(rpc(2, "prompt.submit", "blank", {{"prompt", "   "}}), 2));
  ASSERT_TRUE(session_->ask(request_before(3, "blank", {turn_message("user", "   ", 2)}), 3));

  ASSERT_TRUE(session_->ask(rpc(4, "prompt.submit", "u1", {{"prompt", "Fix the build."}}), 4));
  ASSERT_TRUE(session_->ask(request_before(5, "u1", {turn_message("user", "Fix the build.", 2)}), 5));
  EXPECT_TRUE(await_record("u1", [](const json& r) { return r.at("turn").at("gate_task").is_object(); }))
      << session_->err();
  EXPECT_EQ(record("u1").at("turn").at("gate_task").at("classification_failed"), true);

  const std::string err = session_->err();
  const std::string no_json = "Classifier returned no JSON object; conditions checklist lost (fail-open)";
  const std::vector<std::string> lines{no_json, "Classifier response unusable; retrying once with doubled output budget",
                                       no_json, "Classifier retry still unusable; conditions checklist lost (fail-open)"};
  // Each search starts behind the previous match. This proves the order of the lines, and that the
  // "no JSON object" line was logged twice, once for each reply.
  std::size_t from = 0;
  for (const std::string& line : lines) {
    const std::size_t at = err.find(line, from);
    ASSERT_NE(at, std::string::npos) << "missing in order: " << line << "\n" << err;
    from = at + line.size();
  }
  const auto asked = fake_.asked(kClassifierLine);
  ASSERT_EQ(asked.size(), 2u) << "the blank prompt asks nothing";
  EXPECT_TRUE(user_text(asked[1]).ends_with("</format_violation>"));
  // The retry's budget is compared with that of the first request, so the test does not depend on
  // the configured number.
  EXPECT_EQ(asked[1].at("max_tokens"), 2 * asked[0].at("max_tokens").get<int>());
}

TEST_F(ResolveE2e, AContinueIsRewrittenFromTheConversationWithCitedEvidence) {
  const json conversation = json::array({turn_message("user", "Add a --dry-run flag to deploy.sh", 1),
                                         turn_message("assistant", "I started on the flag; the parser is next.", 2),
                                         turn_message("user", "continue", 3)});
  // The first answer judges the bare "continue"; the second judges the request after it was
  // rewritten. The saved checklist must come from the second, so "the work goes on" may not appear
  // in it.
  fake_.route(kClassifierLine,
              {R"({"scope":"context_dependent","answer_only":false,"conditions":["the work goes on"]})",
               R"({"scope":"self_contained","answer_only":false,"conditions":["deploy.sh accepts --dry-run"]})"});
  fake_.route(kResolverLine, {json{{"scope", "follow_up"},
                                   {"resolved_request", "Continue adding a --dry-run flag to deploy.sh"},
                                   {"evidence", {{{"source", "recent_history"},
                                                  {"excerpt", "Add a --dry-run flag to deploy.sh"}}}}}
                                  .dump()});
  ASSERT_TRUE(session_->ask(rpc(2, "prompt.submit", "f1", {{"prompt", "continue"}}), 2));
  ASSERT_TRUE(session_->ask(request_before(3, "f1", conversation), 3));
  EXPECT_TRUE(await_record("f1", [](const json& r) { return r.at("turn").at("gate_task").is_object(); }))
      << session_->err();

  const json task = record("f1").at("turn").at("gate_task");
  // The record spells the scope "FollowUp", although the model answered "follow_up".
  EXPECT_EQ(task.at("scope"), "FollowUp") << task.dump();
  EXPECT_EQ(task.at("original_request"), "continue");
  EXPECT_EQ(task.at("resolved_request"), "Continue adding a --dry-run flag to deploy.sh");
  EXPECT_EQ(task.at("context_sources"), json::array({"recent_history"}));
  // The scripted evidence names no speaker. The server adds it after finding the excerpt in a user
  // turn of the history.
  EXPECT_EQ(task.at("resolution_evidence"),
            json::parse(R"([{"source":"recent_history","excerpt":"Add a --dry-run flag to deploy.sh","speaker":"user"}])"));
  EXPECT_EQ(task.at("evidence_conditions"), json::array({"deploy.sh accepts --dry-run"}));
  EXPECT_EQ(task.at("classification_failed"), false);

  const auto resolved = fake_.asked(kResolverLine);
  ASSERT_EQ(resolved.size(), 1u);
  const json payload = json::parse(user_text(resolved[0]));
  EXPECT_EQ(payload.at("current_user_request"), "continue");
  // The conversation sent has three turns, but the history holds two: the closing "continue" is
  // passed only as current_user_request.
  EXPECT_EQ(payload.at("recent_history"),
            json::parse(R"([{"speaker":"user","text":"Add a --dry-run flag to deploy.sh"},
                            {"speaker":"assistant","text":"I started on the flag; the parser is next."}])"));
}

// A turn's resolution still running when the server is told to stop ends
// with the stop, waited for by nobody: its prompt stays queued in the saved
// record, and the next start resolves it at the session's next request; the
// result is applied and saved by the closing flush.
TEST_F(ResolveE2e, AResolutionTheStopEndsIsMadeAfterTheNextStart) {
  fake_.set_delay(std::chrono::milliseconds(1500));
  fake_.route(kClassifierLine,
              {json{{"scope", "self_contained"}, {"answer_only", false}, {"conditions", {"the build passes"}}}.dump()});
  ASSERT_TRUE(session_->ask(rpc(2, "prompt.submit", "late", {{"prompt", "Fix the build."}}), 2));
  ASSERT_TRUE(session_->ask(request_before(3, "late", {turn_message("user", "Fix the build.", 2)}), 3));
  auto stop = session_->ask(R"({"jsonrpc":"2.0","id":4,"method":"server.stop"})" "\n", 4);
  ASSERT_TRUE(stop);
  EXPECT_NE(stop->find(R"("stopping":true)"), std::string::npos) << *stop;
  EXPECT_EQ(session_->finish(), 0);
  std::string err = session_->err();
  session_.reset();
  const json stopped = record("late");
  // The default makes a missing gate_task and a null one count alike as "not resolved yet".
  EXPECT_TRUE(stopped.at("turn").value("gate_task", json()).is_null()) << stopped.dump() << "\n" << err;
  ASSERT_EQ(stopped.at("resolutions").size(), 1u) << stopped.dump();
  EXPECT_EQ(stopped["resolutions"][0].at("text"), "Fix the build.");
  // The default is true, so a record without this field fails here: the flag must have been saved
  // as false for the queued turn.
  EXPECT_EQ(stopped["resolutions"][0].value("classification_started", true), false);

  fake_.set_delay(std::chrono::milliseconds(0));
  // The interrupted run may already have reached the fake, so the later check counts from this
  // number instead of from zero.
  const std::size_t asked = fake_.asked(kClassifierLine).size();
  session_.emplace(options(), sandbox_.root / "serve-next.err");
  ASSERT_TRUE(session_->ask(kHandshake, 1));
  // The prompt is not submitted again; the server has to take it from the saved record.
  ASSERT_TRUE(session_->ask(request_before(5, "late", {turn_message("user", "Fix the build.", 2)}), 5));
  // There is no polling here. The record is read only after the process has ended, so the result
  // must have been saved by then.
  EXPECT_EQ(session_->finish(), 0);
  err = session_->err();
  session_.reset();
  EXPECT_EQ(fake_.asked(kClassifierLine).size(), asked + 1) << err;
  const json task = record("late").at("turn").at("gate_task");
  EXPECT_EQ(task.at("evidence_conditions"), json::array({"the build passes"})) << task.dump() << "\n" << err;
  EXPECT_EQ(task.at("classification_failed"), false);
}

}  // namespace
}  // namespace wendro
