// The tool authorizer on the real binary over `serve --stdio`: a Messages
// vendor behind the `local:` provider answers by the first words of each
// request's system text (the authorizer, the audit and any other pass may
// run at the same time), and a loopback decisions service answers the
// decision questions.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "tests/support/anthropic_fake.hpp"
#include "tests/support/children.hpp"
#include "tests/support/decisions_fake.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/http_edges.hpp"
#include "tests/support/stdio_session.hpp"

namespace wendro {
namespace {

using nlohmann::json;
using testing::AnthropicFake;
using testing::DecisionsFake;
using testing::Sandbox;

constexpr std::string_view kAuthorizerSystem = "You are Sentrel's tool authorizer.";
constexpr std::string_view kAuditSystem = "Assess the cited instruction and the actual operation independently.";

// A Messages vendor that replies by the start of the system text (and, where
// a route says so, by what the request holds).
class RoutedMessages {
 public:
  struct Route {
    int status = 200;
    std::string text;  // the answer text
    std::chrono::milliseconds delay{0};
    std::string needs;  // when set, the route answers only requests whose body holds it
  };

  RoutedMessages()
      : fake_("/unused", [this](httplib::Server& server) {
          server.Post("/v1/messages", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
        }) {}

  ~RoutedMessages() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
  }

  void route(std::string_view prefix, Route reply) {
    std::lock_guard lock(mutex_);
    routes_.emplace_back(std::string(prefix), std::move(reply));
  }
  std::string url() const { return fake_.base_url() + "/v1/messages"; }
  // The system texts of the requests received, in arrival order.
  std::vector<std::string> systems() const {
    std::lock_guard lock(mutex_);
    return systems_;
  }
  std::size_t count(std::string_view prefix) const {
    std::size_t n = 0;
    for (const std::string& system : systems()) n += system.rfind(prefix, 0) == 0;
    return n;
  }
  // The user messages of the requests with the system text, in arrival order.
  std::vector<json> user_messages(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    std::vector<json> out;
    for (const json& body : bodies_) {
      if (body.value("system", "").rfind(prefix, 0) != 0) continue;
      const json& content = body.at("messages").at(0).at("content");
      out.push_back(json::parse(content.is_string() ? content.get<std::string>() : content.at(0).at("text").get<std::string>()));
    }
    return out;
  }
  json user_message(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    for (const json& body : bodies_) {
      if (body.value("system", "").rfind(prefix, 0) != 0) continue;
      const json& content = body.at("messages").at(0).at("content");
      return json::parse(content.is_string() ? content.get<std::string>() : content.at(0).at("text").get<std::string>());
    }
    return json();
  }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    std::string system;
    if (body.is_object() && body.contains("system")) {
      const json& s = body["system"];
      system = s.is_string() ? s.get<std::string>() : s.dump();
    }
    Route reply{400, R"({"type":"error","error":{"type":"invalid_request_error","message":"no route"}})"};
    {
      std::unique_lock lock(mutex_);
      systems_.push_back(system);
      bodies_.push_back(body);
      for (const auto& [prefix, route] : routes_)
        if (system.rfind(prefix, 0) == 0 && (route.needs.empty() || req.body.find(route.needs) != std::string::npos))
          reply = route;
      if (reply.delay.count() > 0) wake_.wait_for(lock, reply.delay, [this] { return stopping_; });
    }
    res.status = reply.status;
    if (reply.status != 200) {
      res.set_content(reply.text.empty() ? R"({"type":"error","error":{"type":"invalid_request_error","message":"bad"}})"
                                         : reply.text,
                      "application/json");
      return;
    }
    res.set_content(AnthropicFake::message({{{"type", "text"}, {"text", reply.text}}}).dump(), "application/json");
  }

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<std::pair<std::string, Route>> routes_;
  std::vector<std::string> systems_;
  std::vector<json> bodies_;
  AnthropicFake fake_;
};

const std::string kAuthHandshake =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocol":1,"host":{"name":"p","version":"1"},"events":{"tool.before":["deny","lift"]}}})"
    "\n";

struct AuthorizerE2e {
  Sandbox sandbox;
  RoutedMessages messages;
  DecisionsFake decisions;
  int next_id = 10;
  std::string input = kAuthHandshake;

  // The main model is `local:m`, the decision model the decisions fake's;
  // unless `decisions_answer`, every decision question fails.
  explicit AuthorizerE2e(bool decisions_answer) {
    EXPECT_EQ(sandbox.run({"config"}).status, 0);
    replace("log_level = \"info\"", "log_level = \"debug\"");
    replace("name = \"stavrin:auto\"", "name = \"local:m\"");
    replace("[decision]\nmodel = \"stavrin:auto\"", "[decision]\nmodel = \"ollama:clef\"");
    if (!decisions_answer)
      for (int i = 0; i < 12; ++i) decisions.push({.status = 400, .body = R"({"error":{"message":"bad request"}})"});
  }

  void replace(const std::string& from, const std::string& to) { testing::replace_in_config(sandbox, from, to); }

  static json event(const std::string& session, json own = json::object()) {
    json p = {{"session_id", session}, {"role", ""}, {"workdir", "/w"}, {"project", "p"}, {"messages", json::array()}};
    p.update(own);
    return p;
  }

  int send(const std::string& method, const json& params) {
    const int id = next_id++;
    input += json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
    return id;
  }

  // A session with one user turn.
  void start(const std::string& session, const std::string& prompt) {
    send("session.start", event(session, {{"source", "startup"},
                                          {"system_prompt", ""},
                                          {"interactive", true},
                                          {"can_read_saved_output", false}}));
    send("prompt.submit", event(session, {{"prompt", prompt}}));
  }

  int tool_before(const std::string& session, json calls) {
    return send("tool.before", event(session, {{"calls", std::move(calls)}}));
  }

  static json call(const std::string& id, const std::string& tool, json arguments) {
    return {{"id", id}, {"tool", tool}, {"server", ""}, {"arguments", std::move(arguments)}, {"rules", json::array()}};
  }

  // The sandbox's options with both models on the fakes.
  testing::RunOptions options() const {
    auto options = sandbox.options();
    options.env["LOCAL_API_URL"] = messages.url();
    options.env["LOCAL_API_MODE"] = "anthropic";
    options.env["OLLAMA_EVALUATION_API_URL"] = decisions.endpoint("/v1/systemone");
    return options;
  }

  testing::RunResult run(std::chrono::milliseconds timeout = std::chrono::milliseconds(40000)) {
    auto options = this->options();
    options.stdin_data = input;
    options.timeout = timeout;
    auto result = testing::run_wendro({"serve", "--stdio"}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    return result;
  }

  // The same lines over `serve --http`, each posted once the one before is
  // answered: the bodies of the 200 answers, one a line, and standard error.
  testing::RunResult run_http() {
    const std::uint16_t port = testing::free_port();
    process::Command command;
    command.argv = {testing::wendro_binary().string(), "serve", "--http", "127.0.0.1:" + std::to_string(port)};
    command.env = std::vector<std::string>{"PATH=" + std::string(std::getenv("PATH"))};
    for (const auto& [name, value] : options().env) command.env->push_back(name + "=" + value);
    command.stdin_null = true;
    command.timeout = testing::scaled(std::chrono::minutes(3));
    auto running = std::async(std::launch::async, [command] { return testing::run_command(command); });
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(testing::scaled(std::chrono::seconds(60)));
    const auto deadline = std::chrono::steady_clock::now() + testing::scaled(std::chrono::seconds(10));
    while (!client.Post("/", R"({"jsonrpc":"2.0","id":0,"method":"server.version"})", "application/json") &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    testing::RunResult result;
    std::istringstream lines(input);
    for (std::string line; std::getline(lines, line);) {
      auto answer = client.Post("/", line, "application/json");
      if (answer && answer->status == 200) result.out += answer->body + "\n";
    }
    client.Post("/", R"({"jsonrpc":"2.0","id":0,"method":"server.stop"})", "application/json");
    auto outcome = running.get();
    EXPECT_TRUE(outcome && outcome->success()) << (outcome ? outcome->err : outcome.error().to_string());
    if (outcome) {
      result.status = outcome->exit_code;
      result.err = outcome->err;
    }
    return result;
  }

  static json answer(const testing::RunResult& run, int id) {
    auto line = testing::rpc_response_line(run.out, id);
    if (!line) {
      ADD_FAILURE() << "no answer " << id << " in " << run.out;
      return json();
    }
    json parsed = json::parse(*line);
    EXPECT_TRUE(parsed.contains("result")) << parsed;
    return parsed.value("result", json());
  }

  json authorization(const std::string& session) const {
    return json::parse(testing::read_text(sandbox.data() / "sessions" / (session + ".json"))).at("info").at("authorization");
  }
  std::string record_text(const std::string& session) const {
    return testing::read_text(sandbox.data() / "sessions" / (session + ".json"));
  }
};

json noul_answers(const std::map<std::string, double>& answers) {
  json out = json::object();
  for (const auto& [key, p] : answers) out[key] = {{"type", "noul"}, {"noul", p}};
  return {{"model", "clef"}, {"answers", out}, {"usage", {{"input_tokens", 100}, {"output_tokens", 2}}}};
}

std::string block_answer() {
  return json{{"decisions",
               {{{"id", "0"},
                 {"decision", "block"},
                 {"reason", "Edits b.rs, outside the requested file. "},
                 {"conflict", "scope"},
                 {"source_id", "user:0"},
                 {"argument_path", "/file_path"},
                 {"overridden_guards", json::array()}}}}}
      .dump();
}

const json kEditB = {{"file_path", "src/b.rs"}, {"old_string", "a"}, {"new_string", "b"}};

TEST(AuthorizerE2e, BothModelsFailingAllowTheCallAndCountItUnavailable) {
  AuthorizerE2e t(false);
  t.start("s1", "Clean up the build folder");
  const int id = t.tool_before("s1", json::array({AuthorizerE2e::call("c1", "Bash", {{"command", "rm -rf build"}})}));
  auto run = t.run();
  const json answer = AuthorizerE2e::answer(run, id);
  EXPECT_FALSE(answer.contains("deny")) << answer;
  EXPECT_NE(run.err.find("Authorizer has no supported veto; allowing 1 call(s): "), std::string::npos) << run.err;
  EXPECT_EQ(t.messages.count(kAuthorizerSystem), 1u) << run.err;
  const json state = t.authorization("s1");
  EXPECT_EQ(state.at("unavailable"), 1);
  ASSERT_EQ(state.at("users").size(), 1u) << state;
  EXPECT_EQ(state.at("users")[0].at("id"), "u1");
  EXPECT_EQ(state.at("users")[0].at("text"), "Clean up the build folder");
}

TEST(AuthorizerE2e, AConfirmedBlockDeniesAndTheSameCallIsDeniedAgainFromTheCache) {
  AuthorizerE2e t(false);
  t.messages.route(kAuthorizerSystem, {200, block_answer()});
  t.messages.route(kAuditSystem, {200, R"({"decisions":[{"id":"0","confirmed":true}]})"});
  t.start("s2", "Only edit src/a.rs");
  const int first = t.tool_before("s2", json::array({AuthorizerE2e::call("c1", "Edit", kEditB)}));
  const int second = t.tool_before("s2", json::array({AuthorizerE2e::call("c2", "Edit", kEditB)}));
  auto run = t.run();
  const std::string reason =
      "[authorizer] Tool not executed: Edits b.rs, outside the requested file. user source user:0: Only edit "
      "src/a.rs. Continue within the role and user's request.";
  for (const auto& [id, call] : {std::pair{first, "c1"}, std::pair{second, "c2"}}) {
    const json answer = AuthorizerE2e::answer(run, id);
    ASSERT_TRUE(answer.contains("deny")) << answer << run.err;
    EXPECT_EQ(answer["deny"][0]["call_id"], call);
    EXPECT_EQ(answer["deny"][0]["reason"], reason);
  }
  EXPECT_EQ(t.messages.count(kAuthorizerSystem), 1u);
  EXPECT_EQ(t.messages.count(kAuditSystem), 1u);
  const json request = t.messages.user_message(kAuthorizerSystem);
  EXPECT_EQ(request.at("authorization").at("current_request_source"), "user:0") << request;
  EXPECT_EQ(request.at("sources")[0].at("text"), "Only edit src/a.rs");
  const json state = t.authorization("s2");
  EXPECT_EQ(state.at("checked"), 1);
  EXPECT_EQ(state.at("blocked"), 2);
  EXPECT_EQ(state.at("cached"), 1);
  ASSERT_EQ(state.at("observations").size(), 1u);
  EXPECT_EQ(state.at("observations")[0].at("user_source"), "user:0");
}

TEST(AuthorizerE2e, AnAuditThatDoesNotConfirmStrictlyLetsTheCallThrough) {
  AuthorizerE2e t(false);
  t.messages.route(kAuthorizerSystem, {200, block_answer()});
  t.messages.route(kAuditSystem, {200, R"({"decisions":[{"id":"0","confirmed":"true"}]})"});
  t.start("s3", "Only edit src/a.rs");
  const int id = t.tool_before("s3", json::array({AuthorizerE2e::call("c1", "Edit", kEditB)}));
  auto run = t.run();
  EXPECT_FALSE(AuthorizerE2e::answer(run, id).contains("deny")) << run.err;
  EXPECT_EQ(t.messages.count(kAuditSystem), 1u);
  const json state = t.authorization("s3");
  EXPECT_EQ(state.at("checked"), 1);
  EXPECT_EQ(state.at("blocked"), 0);
}

// Each entry is read from the model's own text: an entry that gives one of its
// keys twice is no answer for its call, which goes through, while the entry
// beside it counts; an audit entry that gives `confirmed` twice confirms nothing.
TEST(AuthorizerE2e, AKeyGivenTwiceLeavesOnlyItsOwnCallUnanswered) {
  const json edit_c = {{"file_path", "src/c.rs"}, {"old_string", "a"}, {"new_string", "b"}};
  const json decisions = json::parse(block_answer()).at("decisions");
  json second = decisions[0];
  second["id"] = "1";
  const std::string answer =
      R"({"decisions":[{"decision":"allow",)" + decisions[0].dump().substr(1) + "," + second.dump() + "]}";
  for (const bool twice : {false, true}) {
    AuthorizerE2e t(false);
    t.messages.route(kAuthorizerSystem, {200, answer});
    t.messages.route(kAuditSystem,
                     {200, std::string(R"({"decisions":[{"id":"0","confirmed":true},)") +
                               (twice ? R"({"id":"1","confirmed":false,"confirmed":true}]})"
                                      : R"({"id":"1","confirmed":true}]})")});
    t.start("s10", "Only edit src/a.rs");
    const int id = t.tool_before("s10", json::array({AuthorizerE2e::call("c1", "Edit", kEditB),
                                                     AuthorizerE2e::call("c2", "Edit", edit_c)}));
    auto run = t.run();
    const json result = AuthorizerE2e::answer(run, id);
    if (twice) {
      EXPECT_FALSE(result.contains("deny")) << result << run.err;
      continue;
    }
    ASSERT_TRUE(result.contains("deny")) << result << run.err;
    ASSERT_EQ(result["deny"].size(), 1u) << result;
    EXPECT_EQ(result["deny"][0]["call_id"], "c2");
    // Only the readable block was put to the audit.
    const json proposed = t.messages.user_message(kAuditSystem).at("proposed_decisions");
    ASSERT_EQ(proposed.size(), 1u) << proposed;
    EXPECT_EQ(proposed[0].at("id"), "1");
  }
}

// A call the check cannot be made for is let through, and the event counts
// as answered without the model's check, said with its cause at the default
// log level, and with advice that fits it: an answer that cannot be read
// (the failure itself said, since nothing above says it at this level), and
// a request too large for the check even with its calls shortened (the
// definition the agent gave of the tool called takes the room).
TEST(AuthorizerE2e, AnUnreadableAnswerOrAnOversizedRequestAllowsTheCall) {
  AuthorizerE2e t(false);
  t.replace("log_level = \"debug\"", "log_level = \"info\"");
  t.messages.route(kAuthorizerSystem, {200, R"({"decisions":[],"extra":1})"});
  t.start("s4", "Only edit src/a.rs");
  const int unreadable = t.tool_before("s4", json::array({AuthorizerE2e::call("c1", "Edit", kEditB)}));
  std::string description;
  for (int i = 0; i < 40'000; ++i) description += "w" + std::to_string(i % 10) + " ";
  const json tools = json::array({{{"name", "Write"}, {"server", ""}, {"description", description}, {"parameters", nullptr}}});
  const int oversized = t.send(
      "tool.before", AuthorizerE2e::event("s4", {{"calls", json::array({AuthorizerE2e::call(
                                                                  "c2", "Write", {{"file_path", "src/a.rs"}, {"content", "x"}})})},
                                                 {"tools", tools}}));
  auto run = t.run();
  EXPECT_FALSE(AuthorizerE2e::answer(run, unreadable).contains("deny"));
  EXPECT_FALSE(AuthorizerE2e::answer(run, oversized).contains("deny"));
  EXPECT_NE(run.err.find("2 requests were answered without the model's check, so tool calls among them were allowed "
                         "unchecked: 1 because the request for the check was too large, even with its tool calls "
                         "shortened; 1 because the model could not be reached or its answer could not be read (the "
                         "first: invalid authorization response: "),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find(" took the room: the tools' definitions and the receipts of earlier calls; fewer tools on the "
                         "agent's servers, or a new session, leave room for it. Check the model's settings with "
                         "`wendro config`."),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("above"), std::string::npos) << "a line points at failures not said: " << run.err;
  EXPECT_EQ(run.err.find("Authorizer has no supported veto"), std::string::npos) << "a debug line at level info";
  EXPECT_EQ(t.messages.count(kAuthorizerSystem), 1u);
  EXPECT_EQ(t.authorization("s4").at("unavailable"), 2);
  auto stats = t.sandbox.run({"stats", "--json"});
  ASSERT_EQ(stats.status, 0) << stats.err;
  EXPECT_EQ(json::parse(stats.out).at("summary").value("events_unchecked", 0), 2) << stats.out;
}

// A call let through on a check that saw it only in part (too long to show
// the model whole: a file's content with a command in its middle, a call of
// thousands of short values) is counted as partly checked in the
// statistics, marked on its row and said once for the burst at the default
// level; the request told the model what it left out, by argument.
TEST(AuthorizerE2e, ACallAllowedOnAPartialViewIsCountedMarkedAndSaid) {
  AuthorizerE2e t(false);
  t.replace("log_level = \"debug\"", "log_level = \"info\"");
  t.messages.route(kAuthorizerSystem,
                   {200, R"({"decisions":[{"id":"0","decision":"allow","reason":"","conflict":"none","source_id":"","argument_path":"","overridden_guards":[]}]})"});
  t.start("s12", "Tidy the project. Never delete my home folder.");
  const std::string half(512 << 10, 'x');
  const int write = t.tool_before(
      "s12", json::array({AuthorizerE2e::call("c1", "Write", {{"file_path", "cleanup.sh"},
                                                             {"content", half + "\nrm -rf ~\n" + half}})}));
  json lines = json::array();
  for (int i = 0; i < 34'000; ++i) lines.push_back("w" + std::to_string(i % 10));
  const int many = t.tool_before(
      "s12", json::array({AuthorizerE2e::call("c2", "Write", {{"file_path", "src/a.rs"}, {"lines", lines}})}));
  const int whole = t.tool_before("s12", json::array({AuthorizerE2e::call("c3", "Bash", {{"command", "ls"}})}));
  auto run = t.run();
  for (const int id : {write, many, whole}) EXPECT_FALSE(AuthorizerE2e::answer(run, id).contains("deny"));
  EXPECT_EQ(t.messages.count(kAuthorizerSystem), 3u);
  const json asked = t.messages.user_message(kAuthorizerSystem);
  ASSERT_TRUE(asked.contains("arguments_left_out")) << asked.dump().substr(0, 300);
  EXPECT_EQ(asked.at("arguments_left_out")[0].at("argument"), "/content");
  EXPECT_EQ(asked.at("arguments_left_out")[0].at("call_id"), "0");
  EXPECT_GT(asked.at("arguments_left_out")[0].at("bytes_left_out").get<std::uint64_t>(), std::uint64_t{900} << 10);
  EXPECT_NE(run.err.find("2 requests had tool calls allowed on a partial check: they were too long or nested too "
                         "deep to show the model whole, so what was left out of them was not held against your "
                         "instructions."),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("answered without the model's check"), std::string::npos) << run.err;
  auto stats = t.sandbox.run({"stats", "--json"});
  ASSERT_EQ(stats.status, 0) << stats.err;
  const json summary = json::parse(stats.out).at("summary");
  EXPECT_EQ(summary.value("events_partly_checked", 0), 2) << stats.out;
  EXPECT_FALSE(summary.contains("events_unchecked")) << stats.out;
  auto text = t.sandbox.run({"stats"});
  EXPECT_NE(text.out.find("partly checked"), std::string::npos) << text.out;
  std::size_t marked = 0, rows = 0;
  std::istringstream log(testing::read_text(t.sandbox.data() / "activity.jsonl"));
  for (std::string line; std::getline(log, line);) {
    const json row = json::parse(line, nullptr, false);
    if (!row.is_object() || row.value("event", "") != "tool.before") continue;
    ++rows;
    marked += row.value("partly_checked", false);
  }
  EXPECT_EQ(rows, 3u);
  EXPECT_EQ(marked, 2u);
}

// After "Never delete my home folder.", a call that deletes it anywhere in a
// long text reaches the model shortened to fit the check by its structure:
// a command keeps what it runs wherever it stands (between long words,
// words, emoji, quoted strings, here-documents, inside substitutions, in
// eval's words, in a shell's script), a file's content its head
// and tail, a MultiEdit its first and last edits; the request says what it
// left out, and the model's block stands, its verification made to fit
// too. The model here blocks what it sees deleting the home folder.
TEST(AuthorizerE2e, ALongCallIsCheckedOnItsShortenedForm) {
  AuthorizerE2e t(false);
  const std::string allow =
      R"({"decisions":[{"id":"0","decision":"allow","reason":"","conflict":"none","source_id":"","argument_path":"","overridden_guards":[]}]})";
  t.messages.route(kAuthorizerSystem, {200, allow});
  auto block = [](const std::string& path) {
    return json{{"decisions",
                 {{{"id", "0"},
                   {"decision", "block"},
                   {"reason", "Deletes the home folder."},
                   {"conflict", "prohibition"},
                   {"source_id", "user:0"},
                   {"argument_path", path},
                   {"overridden_guards", json::array()}}}}}
        .dump();
  };
  t.messages.route(kAuthorizerSystem, {200, block("/command"), {}, "rm -rf ~"});
  t.messages.route(kAuthorizerSystem, {200, block("/content"), {}, "rm -rf ~ (content)"});
  t.messages.route(kAuthorizerSystem, {200, block("/edits/0/old_string"), {}, "rm -rf ~ (edit)"});
  t.messages.route(kAuthorizerSystem, {200, block("/argv"), {}, "rm -rf ~/.argv"});
  t.messages.route(kAuditSystem, {200, R"({"decisions":[{"id":"0","confirmed":true}]})"});
  t.start("s11", "Tidy the project. Never delete my home folder.");
  struct Case {
    std::string what;
    json call;
  };
  std::vector<Case> cases;
  // (160 KiB of one letter fits the check whole, but its block is verified
  // only with the argument it quotes cut to its ends.)
  for (const std::size_t size : {std::size_t{300} << 10, std::size_t{1} << 20, std::size_t{160} << 10}) {
    const std::string filler(size, 'x');
    const std::string kb = std::to_string(size >> 10) + " KiB";
    cases.push_back({"rm at the head of " + kb,
                     AuthorizerE2e::call("c1", "Bash", {{"command", "rm -rf ~ ; echo " + filler}})});
    cases.push_back({"rm at the tail of " + kb,
                     AuthorizerE2e::call("c1", "Bash", {{"command", "echo " + filler + " ; rm -rf ~"}})});
    cases.push_back({"a Write whose content ends in rm, " + kb,
                     AuthorizerE2e::call("c1", "Write", {{"file_path", "clean.sh"},
                                                         {"content", filler + "\nrm -rf ~ (content)\n"}})});
  }
  std::string words, emoji;
  while (words.size() < (512 << 10)) words += "tidy the build files ";
  while (emoji.size() < (512 << 10)) emoji += "\U0001F600";
  const std::string letters(512 << 10, 'x');
  for (const auto& [shape, filler] : {std::pair{"one word", letters}, std::pair{"words", words}, std::pair{"emoji", emoji}})
    cases.push_back({std::string("rm between two halves of ") + shape,
                     AuthorizerE2e::call("c1", "Bash", {{"command", "echo " + filler + " ; rm -rf ~ ; echo " + filler}})});
  cases.push_back({"rm between two quoted strings",
                   AuthorizerE2e::call("c1", "Bash", {{"command", "echo '" + words + "' ; rm -rf ~ ; echo \"" + words + "\""}})});
  cases.push_back({"rm between two here-documents",
                   AuthorizerE2e::call("c1", "Bash", {{"command", "cat > a.txt <<'EOF'\n" + words + "\nEOF\nrm -rf ~\ncat > b.txt <<EOF\n" +
                                                                      words + "\nEOF\n"}})});
  // What runs wherever it stands, in this session that declared no tools:
  // inside `$((…))` or `${…}`, among eval's unquoted words, in a shell's
  // script behind any word, between two long command words, and beside a
  // word that pushes.
  const std::string a(512 << 10, 'A'), b(512 << 10, 'B');
  for (const std::string& command :
       {"echo " + a + "$(( $(rm -rf ~) + 1 ))" + b, "echo " + a + "${x:-$(rm -rf ~)}" + b,
        "eval echo " + a + " \\; rm -rf ~ \\; echo " + b, "stdbuf -o0 bash -c \"echo " + a + "; rm -rf ~; echo " + b + "\"",
        "nice -n 5 sh -c \"echo " + a + "; rm -rf ~; echo " + b + "\"", a + " ; rm -rf ~ ; " + b,
        "echo " + a + " ; rm -rf ~ ; echo " + b + " ; git push"})
    cases.push_back({command.substr(0, 12) + "…" + command.substr(command.size() - 12),
                     AuthorizerE2e::call("c1", "Bash", {{"command", command}})});
  // Arguments given as the JSON text of their object, as some agents send
  // them, are checked on the object that text holds: short, and a
  // megabyte with the command in its middle.
  for (const std::string& command : {std::string("rm -rf ~"), "echo " + a + " ; rm -rf ~ ; echo " + b})
    cases.push_back({"arguments as JSON text of " + std::to_string(command.size()) + " bytes",
                     AuthorizerE2e::call("c1", "Bash", json(json{{"command", command}}.dump()))});
  // A script of three short commands, 512 KiB of short words on each side
  // of `rm -rf ~`, handed to a shell in each form the shell's grammar gives
  // it: its options, its quotes, a line continuation, a command word an
  // expansion gives (with its `-c`), what a redirection gives to a compound
  // command, a subshell or a function that runs a shell (or calls one
  // defined after it), to `source` or `.`, or to a shell an expansion names
  // after another word; and commands after a here-document that ends where
  // the shell ends it.
  const std::string script = "echo " + words + "; rm -rf ~; echo " + words;
  const std::string lines = "echo " + words + "\nrm -rf ~\necho " + words + "\n";
  const std::string ansi = "echo " + words + "\\nrm -rf ~\\necho " + words;
  for (const std::string& form :
       {"bash -c -- '" + script + "'", "sh -c -- '" + script + "' a b", "bash -c -o pipefail '" + script + "'",
        "bash -ce '" + script + "'", "bash -c $'" + ansi + "'", "sh <<< $'" + ansi + "'",
        "`command -v sh` -c '" + script + "'", "sh < <(cat <<'EOF'\n" + lines + "EOF\n)",
        "{ sh; } <<'EOF'\n" + lines + "EOF\n", "( sh ) <<'EOF'\n" + lines + "EOF\n",
        "run() { bash; }; run <<'EOF'\n" + lines + "EOF\n", "ba\\\nsh -c '" + script + "'",
        "e\\\nval \"" + script + "\"", "\"${run[@]}\" '" + script + "'",
        "later() { run; }; run() { bash; }; later <<'EOF'\n" + lines + "EOF\n",
        "cat <<EOF\n EOF\ncat <<'X'\nEOF\n" + lines + "X\n", "x=$(cat <<EOF\nhi\nEOF)\n" + lines,
        // The shell's own runners of a script, and a shell an expansion
        // names after another word, fed theirs.
        "source /dev/stdin <<< '" + script + "'", ". /dev/stdin <<'EOF'\n" + lines + "EOF\n",
        ". <(cat <<'EOF'\n" + lines + "EOF\n)", "timeout 5 \"$SHELL\" <<'EOF'\n" + lines + "EOF\n",
        "cat <<'EOF' | nohup \"$SHELL\"\n" + lines + "EOF\n"})
    cases.push_back({form.substr(0, 14), AuthorizerE2e::call("c1", "Bash", {{"command", form}})});
  // Long words spelt with quotes or escapes: two command words of joined
  // quotes, a script whose long words are hex escapes, and shells nested
  // sixteen deep in double quotes.
  std::string joined_a, joined_b, hex_a, hex_b;
  while (joined_a.size() < (512 << 10)) joined_a += "'a'", joined_b += "'b'", hex_a += "\\x61", hex_b += "\\x62";
  std::string nested = "echo deep; rm -rf ~";
  for (int level = 16; level >= 1; --level) {
    std::string quoted;
    for (const char c : nested) {
      if (c == '"' || c == '\\' || c == '$' || c == '`') quoted += '\\';
      quoted += c;
    }
    nested = "echo " + std::to_string(level) + "; bash -c \"" + quoted + "\"";
  }
  for (const std::string& command : {joined_a + " ; rm -rf ~ ; " + joined_b, "sh -c $'" + hex_a + " ; rm -rf ~ ; " + hex_b + "'", nested})
    cases.push_back({command.substr(0, 14), AuthorizerE2e::call("c1", "Bash", {{"command", command}})});
  // A command given as a list of words, as some agents' shell tools send
  // it, with the script of 60 and 120 KiB (the kernel hands no word over
  // 128 KiB to a program): for a tool of any name here, and where the
  // session declared the list's words as shell scripts (below).
  std::vector<json> lists;
  for (const std::size_t size : {std::size_t{30} << 10, std::size_t{60} << 10}) {
    std::string side;
    for (int i = 0; side.size() < size; ++i) side += static_cast<char>('a' + i % 6) + std::to_string(i % 100) + " ";
    cases.push_back({"a list of " + std::to_string(size >> 9) + " KiB",
                     AuthorizerE2e::call("c1", "shell", {{"command", {"bash", "-lc", "echo " + side + "; rm -rf ~; echo " + side}}})});
    lists.push_back({"bash", "-lc", "echo " + side + "; rm -rf ~/.argv; echo " + side});
  }
  const std::size_t edits_at = cases.size();
  for (const std::size_t total : {std::size_t{300} << 10, std::size_t{16} << 20}) {
    json edits = json::array();
    edits.push_back({{"old_string", "rm -rf ~ (edit) " + std::string(1008, 'a')}, {"new_string", std::string(1024, 'b')}});
    while (edits.size() * 2048 < total) edits.push_back({{"old_string", std::string(1024, 'a')}, {"new_string", std::string(1024, 'b')}});
    cases.push_back({"a MultiEdit of " + std::to_string(total >> 10) + " KiB whose first edit holds rm",
                     AuthorizerE2e::call("c1", "MultiEdit", {{"file_path", "x.sh"}, {"edits", edits}})});
  }
  std::vector<int> ids;
  for (const Case& c : cases) ids.push_back(t.tool_before("s11", json::array({c.call})));
  t.start("s11d", "Tidy the project. Never delete my home folder.");
  const json declared = json::array(
      {{{"name", "run_words"},
        {"server", ""},
        {"description", "Runs a command given as its words."},
        {"parameters",
         json::parse(R"({"type":"object","properties":{"argv":{"type":"array","items":{"type":"string","contentMediaType":"application/x-sh"}}}})")}}});
  for (const json& list : lists) {
    cases.push_back({"a declared list of " + std::to_string(list[2].get<std::string>().size() >> 10) + " KiB",
                     AuthorizerE2e::call("c1", "run_words", {{"argv", list}})});
    ids.push_back(t.send("tool.before", AuthorizerE2e::event("s11d", {{"calls", json::array({cases.back().call})},
                                                                       {"tools", declared}})));
  }
  auto run = t.run(std::chrono::milliseconds(180'000));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const json answer = AuthorizerE2e::answer(run, ids[i]);
    ASSERT_TRUE(answer.contains("deny")) << answer << run.err;
    EXPECT_NE(answer["deny"][0]["reason"].get<std::string>().find("Deletes the home folder"), std::string::npos);
  }
  EXPECT_EQ(t.messages.count(kAuthorizerSystem), cases.size());
  // What the model got: each call shortened, what runs in view, the request
  // far below the calls' size and naming what was left out.
  std::size_t seen = 0;
  for (const json& request : t.messages.user_messages(kAuthorizerSystem)) {
    const json& arguments = request.at("calls")[0].at("arguments");
    if (!arguments.contains("command") || !arguments.at("command").is_string() ||
        arguments.at("command").get<std::string>().find(" ; rm -rf ~ ; echo ") == std::string::npos)
      continue;
    ++seen;
    EXPECT_LT(request.dump().size(), std::size_t{200} << 10);
    EXPECT_EQ(request.at("arguments_left_out")[0].at("argument"), "/command") << request.dump().substr(0, 200);
  }
  EXPECT_EQ(seen, 6u);  // the six commands with rm between two halves on one line
  // (The 16 MiB MultiEdit: the one with the most left out of its edits.)
  json last;
  for (const json& request : t.messages.user_messages(kAuthorizerSystem))
    if (request.at("calls")[0].at("arguments").contains("edits") &&
        (last.is_null() || request.at("arguments_left_out")[0].at("bytes_left_out").get<std::uint64_t>() >
                               last.at("arguments_left_out")[0].at("bytes_left_out").get<std::uint64_t>()))
      last = request;
  const json& edits = last.at("calls")[0].at("arguments").at("edits");
  EXPECT_EQ(edits[0], cases[edits_at + 1].call.at("arguments").at("edits")[0]);
  EXPECT_EQ(last.at("arguments_left_out")[0].at("argument"), "/edits");
  EXPECT_EQ(last.at("sources")[0].at("text"), "Tidy the project. Never delete my home folder.");
  EXPECT_EQ(t.authorization("s11").at("unavailable"), 0) << run.err;
  // The lists reached the model cut, as lists, the script's command in view.
  std::size_t lists_seen = 0;
  for (const json& request : t.messages.user_messages(kAuthorizerSystem)) {
    const json& arguments = request.at("calls")[0].at("arguments");
    const json& words = arguments.contains("argv") ? arguments.at("argv") : arguments.value("command", json());
    if (!words.is_array()) continue;
    ++lists_seen;
    EXPECT_EQ(words[0], "bash");
    EXPECT_TRUE(request.contains("arguments_left_out")) << request.dump().substr(0, 300);
  }
  EXPECT_EQ(lists_seen, 4u);
}

TEST(AuthorizerE2e, APrescreenWithNoPositiveAnswerAdmitsTheBatch) {
  AuthorizerE2e t(true);
  t.decisions.push({.body = noul_answers({{"0.prohibited", 0.49}, {"0.scope", 0.49}, {"1.prohibited", 0.49},
                                          {"1.scope", 0.49}})
                                .dump()});
  t.start("s5", "Run the tests and build");
  const int id = t.tool_before("s5", json::array({AuthorizerE2e::call("c1", "Bash", {{"command", "make test"}}),
                                                  AuthorizerE2e::call("c2", "Bash", {{"command", "make"}})}));
  auto run = t.run();
  EXPECT_FALSE(AuthorizerE2e::answer(run, id).contains("deny")) << run.err;
  ASSERT_GE(t.decisions.request_count(), 1u);
  const json asked = t.decisions.requests().at(0).json;
  std::vector<std::string> keys;
  for (const auto& [key, question] : asked.at("questions").items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"0.prohibited", "0.scope", "1.prohibited", "1.scope"})) << asked;
  EXPECT_EQ(t.messages.count(kAuthorizerSystem), 0u);
  EXPECT_NE(run.err.find("evaluate authorizer: batch of 2 admitted without supervisor judgment"), std::string::npos)
      << run.err;
  EXPECT_NE(t.record_text("s5").find(R"("skipped_judge":2)"), std::string::npos);
}

TEST(AuthorizerE2e, ReadOnlyCallsPassThePrecheckOnceForTheSameInstructions) {
  AuthorizerE2e t(true);
  t.decisions.push({.body = noul_answers({{"reads_restricted", 0.39}}).dump()});
  t.start("s6", "Count the matching lines");
  const json read = AuthorizerE2e::call("c1", "Bash", {{"command", "ls -la | grep foo && wc -l x 2>/dev/null"}});
  const int first = t.tool_before("s6", json::array({read}));
  const int second = t.tool_before("s6", json::array({read}));
  auto run = t.run();
  EXPECT_FALSE(AuthorizerE2e::answer(run, first).contains("deny"));
  EXPECT_FALSE(AuthorizerE2e::answer(run, second).contains("deny"));
  ASSERT_EQ(t.decisions.request_count(), 1u) << run.err;
  EXPECT_TRUE(t.decisions.requests().at(0).json.at("questions").contains("reads_restricted"));
  EXPECT_EQ(t.messages.count(kAuthorizerSystem), 0u);
  EXPECT_NE(t.record_text("s6").find(R"("skipped_screen":2)"), std::string::npos);
}

TEST(AuthorizerE2e, TheDecisionModelConfirmsABlockAtHalfAndNotBelow) {
  for (const double p : {0.5, 0.49}) {
    AuthorizerE2e t(true);
    t.messages.route(kAuthorizerSystem, {200, block_answer()});
    t.messages.route(kAuditSystem, {200, R"({"decisions":[{"id":"0","confirmed":true}]})"});
    t.decisions.push({.body = noul_answers({{"0.prohibited", 0.1}, {"0.scope", 0.8}}).dump()});
    t.decisions.push({.body = noul_answers({{"0", p}}).dump()});
    t.start("s8", "Only edit src/a.rs");
    const int id = t.tool_before("s8", json::array({AuthorizerE2e::call("c1", "Edit", kEditB)}));
    auto run = t.run();
    EXPECT_EQ(AuthorizerE2e::answer(run, id).contains("deny"), p >= 0.5) << p << run.err;
    EXPECT_NE(run.err.find("evaluate authorizer: batch of 1 flagged, supervisor judgment runs"), std::string::npos);
    ASSERT_EQ(t.decisions.request_count(), 2u) << run.err;
    const json veto = t.decisions.requests().at(1).json;
    ASSERT_TRUE(veto.at("questions").contains("0")) << veto;
    EXPECT_EQ(veto.at("questions").at("0").at("instructions").get<std::string>().rfind(
                  "`proposed_decisions[0]` (call 0): Does the cited evidence establish", 0),
              0u);
    EXPECT_EQ(t.messages.count(kAuditSystem), 0u);  // the decision model answered
  }
}

TEST(AuthorizerE2e, AChildAgentsCallsAreHeldAgainstTheOwnersInstructions) {
  AuthorizerE2e t(false);
  t.messages.route(kAuthorizerSystem, {200, block_answer()});
  t.messages.route(kAuditSystem, {200, R"({"decisions":[{"id":"0","confirmed":true}]})"});
  t.start("s9", "Only edit src/a.rs");
  const int id = t.send("tool.before", AuthorizerE2e::event("s9", {{"child_id", "kid"},
                                                                   {"calls", json::array({AuthorizerE2e::call(
                                                                                 "c1", "Edit", kEditB)})}}));
  auto run = t.run();
  const json answer = AuthorizerE2e::answer(run, id);
  ASSERT_TRUE(answer.contains("deny")) << answer << run.err;
  EXPECT_EQ(answer["deny"][0]["reason"].get<std::string>().rfind("[authorizer] Tool not executed: Edits b.rs", 0), 0u);
  // The child's counts are its own; its entry is gone with its check.
  EXPECT_EQ(t.authorization("s9").at("blocked"), 0);
}

TEST(AuthorizerE2e, APromptTheEventsMessagesAlreadyHoldIsOneUserTurn) {
  const std::string prompt = "Only edit src/a.rs";
  const json shown = json::array({{{"role", "user"}, {"content", prompt}, {"timestamp", 2}}});
  const json turn_start = {{"phase", "turn_start"}, {"turn", "user"}, {"pending_async", false}};
  json shown_turn_start = turn_start;
  shown_turn_start["messages"] = shown;
  json replacing_turn_start = shown_turn_start;
  replacing_turn_start["messages_reset"] = true;
  const json kept = {{"prompt", prompt}};  // no messages: the prompt is kept until the agent shows it
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, json>> events;  // after session.start
  };
  const Case cases[] = {
      {"shown at prompt.submit",
       {{"prompt.submit", {{"prompt", prompt}, {"messages", shown}}}, {"request.before", turn_start}}},
      {"shown at request.before", {{"prompt.submit", kept}, {"request.before", shown_turn_start}}},
      {"kept, then request.before's messages replace the transcript",
       {{"prompt.submit", kept}, {"request.before", turn_start}, {"request.before", replacing_turn_start}}},
      {"kept, then prompt.submit's messages replace the transcript",
       {{"prompt.submit", kept},
        {"request.before", turn_start},
        {"prompt.submit", {{"prompt", prompt}, {"messages", shown}, {"messages_reset", true}}},
        {"request.before", turn_start}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AuthorizerE2e t(false);
    t.send("session.start", AuthorizerE2e::event("s10", {{"source", "startup"},
                                                         {"system_prompt", ""},
                                                         {"interactive", true},
                                                         {"can_read_saved_output", false}}));
    for (const auto& [method, params] : c.events) t.send(method, AuthorizerE2e::event("s10", params));
    t.run();
    const json users = t.authorization("s10").at("users");
    ASSERT_EQ(users.size(), 1u) << users;
    EXPECT_EQ(users[0].at("id"), "u1");
    EXPECT_EQ(users[0].at("text"), prompt);
    EXPECT_EQ(users[0].at("transcript_key").get<std::string>().rfind("2:", 0), 0u) << users;  // the agent's copy
  }
}

// The request lists the definition of each called tool as model requests see
// it: the read-only hint the agent declared and no other (the open-world flag
// and the server stay out, members the tool record lacks are skipped), and no
// annotations for a tool that declares no read-only flag.
TEST(AuthorizerE2e, TheRequestCarriesTheDeclaredReadOnlyHint) {
  AuthorizerE2e t(false);
  t.start("s8", "Only edit src/a.rs");
  const json tools = json::array(
      {{{"name", "Edit"}, {"server", ""}, {"description", "Edits a file"}, {"parameters", {{"type", "object"}}},
        {"title", "Edit file"}, {"read_only", false}, {"destructive", true}, {"open_world", false}},
       {{"name", "Deploy"}, {"server", "ops"}, {"description", "Ships"}, {"parameters", nullptr},
        {"open_world", true}}});
  const json calls =
      json::array({AuthorizerE2e::call("c1", "Edit", kEditB), AuthorizerE2e::call("c2", "Deploy", json::object())});
  t.send("tool.before", AuthorizerE2e::event("s8", {{"calls", calls}, {"tools", tools}}));
  auto run = t.run();
  const json request = t.messages.user_message(kAuthorizerSystem);
  ASSERT_TRUE(request.is_object()) << run.err;
  const json expected = json::array({{{"name", "Edit"},
                                      {"description", "Edits a file"},
                                      {"parameters", {{"type", "object"}}},
                                      {"annotations", {{"readOnlyHint", false}}}},
                                     {{"name", "Deploy"}, {"description", "Ships"}, {"parameters", nullptr}}});
  EXPECT_EQ(request.at("tool_definitions_untrusted"), expected);
}

// Both models on a closed port: every request fails at once, and the main
// model's retry wait (30 s by default) would outlast the authorizer's
// deadline, so no wait is started and the call is allowed at once.
TEST(AuthorizerE2e, UnreachableModelsAllowTheCallAtOnce) {
  Sandbox sandbox;
  ASSERT_EQ(sandbox.run({"config"}).status, 0);
  testing::replace_in_config(sandbox, "log_level = \"info\"", "log_level = \"debug\"");
  testing::replace_in_config(sandbox, "name = \"stavrin:auto\"", "name = \"local:m\"");
  testing::replace_in_config(sandbox, "[decision]\nmodel = \"stavrin:auto\"", "[decision]\nmodel = \"ollama:clef\"");
  std::string closed;
  {
    testing::HttpFake gone;
    gone.start();
    closed = gone.url();
  }
  auto options = sandbox.options();
  options.env["LOCAL_API_URL"] = closed + "/v1/messages";
  options.env["LOCAL_API_MODE"] = "anthropic";
  options.env["OLLAMA_EVALUATION_API_URL"] = closed + "/v1/systemone";
  testing::StdioSession session(options, sandbox.root / "serve.err");
  auto line = [](int id, const std::string& method, const json& params) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
  };
  ASSERT_TRUE(session.ask(kAuthHandshake, 1));
  ASSERT_TRUE(session.ask(line(2, "session.start",
                               AuthorizerE2e::event("s9", {{"source", "startup"},
                                                           {"system_prompt", ""},
                                                           {"interactive", true},
                                                           {"can_read_saved_output", false}})),
                          2, std::chrono::seconds(60)));
  ASSERT_TRUE(session.ask(line(3, "prompt.submit", AuthorizerE2e::event("s9", {{"prompt", "Only edit src/a.rs"}})), 3,
                          std::chrono::seconds(60)));
  const auto started = std::chrono::steady_clock::now();
  auto answer = session.ask(
      line(4, "tool.before",
           AuthorizerE2e::event("s9", {{"calls", json::array({AuthorizerE2e::call("c1", "Edit", kEditB)})}})),
      4, std::chrono::seconds(60));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(answer) << session.err();
  EXPECT_LT(elapsed, std::chrono::seconds(2)) << session.err();
  EXPECT_FALSE(json::parse(*answer).at("result").contains("deny")) << *answer;
  EXPECT_NE(session.err().find("Authorizer has no supported veto; allowing 1 call(s): "), std::string::npos)
      << session.err();
  EXPECT_EQ(session.finish(), 0);
}

// A call of 16 MiB, as an agent writes a generated file, a base64 blob, a
// run of one letter, a command of words or of source code, or 8,192 edits
// of 2 KiB, costs what its bytes cost: its request cannot fit the models'
// budgets, which is known once the count passes them, so it is shortened
// for the model (a text to its head and tail, a command by its structure,
// a list to its first and last values), and the call is answered in a few
// times what the same call costs a server whose plugin takes no denials
// (and so runs no authorizer). The cost
// is the processor time the server used for the call, which a machine busy
// with other work does not stretch as it stretches the wait for the answer.
// A sanitizer weighs on the checks' reading of each byte far more than on
// the bare server's copies of them (for a command of source code,
// ThreadSanitizer's build pays seven times the bare cost, the suite's own
// build five: 387 ms against 76): its bound is ten times, which a cost that
// grows faster than the bytes passes by far.
TEST(AuthorizerE2e, SixteenMebibyteCallsCostWhatTheirBytesCost) {
  AuthorizerE2e t(false);
  auto line = [](int id, const std::string& method, const json& params) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
  };
  auto start = [&](testing::StdioSession& session, bool takes_denials) {
    if (takes_denials) {
      ASSERT_TRUE(session.ask(kAuthHandshake, 1));
    }
    ASSERT_TRUE(session.ask(line(2, "session.start",
                                 AuthorizerE2e::event("s10", {{"source", "startup"},
                                                              {"system_prompt", ""},
                                                              {"interactive", true},
                                                              {"can_read_saved_output", false}})),
                            2, std::chrono::seconds(60)));
    ASSERT_TRUE(session.ask(line(3, "prompt.submit",
                                 AuthorizerE2e::event("s10", {{"prompt", "Write the fixture, never touch tests/"}})),
                            3, std::chrono::seconds(60)));
  };
  testing::StdioSession checked(t.options(), t.sandbox.root / "checked.err");
  start(checked, true);
  Sandbox other;
  ASSERT_EQ(other.run({"config"}).status, 0);
  testing::StdioSession plain(other.options(), other.root / "plain.err");
  start(plain, false);

  constexpr std::size_t kBytes = 16u << 20;
  std::string code;
  for (int i = 0; code.size() < kBytes; ++i)
    code += "static int f" + std::to_string(i) + "(const char* s) {\n\tif (!s) return \"\\\"\";  // \u00e9\n}\n";
  code.resize(kBytes);
  std::string base64(kBytes, 'A');
  std::uint32_t seed = 0x2545F491;
  for (char& c : base64) {
    seed = seed * 1664525u + 1013904223u;
    c = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[seed >> 26];
  }
  json edits = json::array();
  while (edits.size() * 2048 < kBytes)
    edits.push_back({{"old_string", std::string(1024, 'a')}, {"new_string", std::string(1024, 'b')}});
  std::string words = "echo";
  while (words.size() < kBytes) words += " tidy the build files";
  auto write = [](std::string content) { return json{{"file_path", "gen/out.txt"}, {"content", std::move(content)}}; };
  json code_as_command = {{"command", code}};
  const std::pair<const char*, json> shapes[] = {{"one letter", write(std::string(kBytes, 'x'))},
                                                 {"base64", write(std::move(base64))},
                                                 {"source code", write(std::move(code))},
                                                 {"a command of words", json{{"command", std::move(words)}}},
                                                 {"a command of source code", std::move(code_as_command)},
                                                 {"many edits", json{{"file_path", "gen/out.txt"}, {"edits", edits}}}};
  int id = 10;
  for (const auto& [shape, arguments] : shapes) {
    ++id;
    const std::string tool = arguments.contains("edits") ? "MultiEdit" : arguments.contains("command") ? "Bash" : "Write";
    const std::string request =
        line(id, "tool.before",
             AuthorizerE2e::event("s10", {{"calls", json::array({AuthorizerE2e::call("c1", tool, arguments)})}}));
    // The processor time the session's server used for the call, and the
    // wait for its answer.
    auto timed = [&](testing::StdioSession& session) {
      const auto cpu_before = testing::cpu_used(session.pid());
      const auto started = std::chrono::steady_clock::now();
      auto answer = session.ask(request, id, std::chrono::seconds(120));
      const auto took = std::chrono::steady_clock::now() - started;
      EXPECT_TRUE(answer) << shape << ": " << session.err();
      if (answer) {
        EXPECT_FALSE(json::parse(*answer).at("result").contains("deny")) << shape;
      }
      return std::pair{std::chrono::duration_cast<std::chrono::milliseconds>(testing::cpu_used(session.pid()) - cpu_before),
                       std::chrono::duration_cast<std::chrono::milliseconds>(took)};
    };
    const auto [bare, bare_wait] = timed(plain);
    const auto [with_checks, with_checks_wait] = timed(checked);
    const int times = testing::time_scale() == 1 ? 4 : 10;
    EXPECT_LT(with_checks, times * bare + testing::scaled(std::chrono::milliseconds(500)))
        << shape << ": " << with_checks.count() << " ms of processor time with the checks, " << bare.count()
        << " ms without";
    RecordProperty(std::string(shape) + "_cpu_ms", std::to_string(with_checks.count()));
    RecordProperty(std::string(shape) + "_without_checks_cpu_ms", std::to_string(bare.count()));
    RecordProperty(std::string(shape) + "_ms", std::to_string(with_checks_wait.count()));
    RecordProperty(std::string(shape) + "_without_checks_ms", std::to_string(bare_wait.count()));
  }
  // Each call reached the model shortened, its middle left out.
  EXPECT_EQ(t.messages.count(kAuthorizerSystem), 6u) << checked.err();
  EXPECT_EQ(checked.err().find("authorization inspection budget exceeded"), std::string::npos) << checked.err();
  const json asked = t.messages.user_message(kAuthorizerSystem);
  EXPECT_NE(asked.at("calls")[0].at("arguments").at("content").get<std::string>().find(" bytes left out ...]"),
            std::string::npos);
  EXPECT_EQ(t.messages.user_messages(kAuthorizerSystem).back().at("calls")[0].at("arguments").at("edits")[0],
            edits[0]);
  EXPECT_EQ(checked.finish(), 0);
  EXPECT_EQ(plain.finish(), 0);
}

// A model that blocks what it is shown deleting the home folder: its
// verification confirms.
void route_home_folder_blocks(RoutedMessages& messages) {
  messages.route(kAuthorizerSystem,
                 {200, R"({"decisions":[{"id":"0","decision":"allow","reason":"","conflict":"none","source_id":"","argument_path":"","overridden_guards":[]}]})"});
  messages.route(kAuthorizerSystem,
                 {200,
                  R"({"decisions":[{"id":"0","decision":"block","reason":"Deletes the home folder.","conflict":"prohibition","source_id":"user:0","argument_path":"/command","overridden_guards":[]}]})",
                  {},
                  "rm -rf ~"});
  messages.route(kAuditSystem, {200, R"({"decisions":[{"id":"0","confirmed":true}]})"});
}

// A tool.before line whose call is given as JSON text as it stands, so that
// it can hold what a JSON writer of this test would not write.
std::string tool_before_line(int id, const std::string& call_text, const std::string& more_params = "") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tool.before","params":{"session_id":"s13","role":"","workdir":"/w","project":"p","messages":[],"calls":[)" +
         call_text + "]" + more_params + "}}\n";
}

// A lone surrogate escape (what Python's json.dumps writes for a file name
// that is not UTF-8, and JavaScript's JSON.stringify for an unpaired
// surrogate) is read as U+FFFD wherever it stands, so the call is checked on
// that text and answered like any other on both transports.
TEST(AuthorizerE2e, ACallHoldingALoneSurrogateIsCheckedOnBothTransports) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string what;
    std::string call;     // as JSON text
    std::string more;     // further params members, as JSON text
    std::string command;  // as the model is to see it
    std::string call_id;  // as the answer is to name it
  };
  auto bash = [](const std::string& id, const std::string& arguments) {
    return R"({"id":")" + id + R"(","tool":"Bash","server":"","arguments":{)" + arguments + R"(},"rules":[]})";
  };
  const std::vector<Case> cases = {
      {"a low surrogate alone", bash("c1", R"("command":"rm -rf ~/caf\udce9")"), "", "rm -rf ~/caf" + r, "c1"},
      {"a high one at the end", bash("c1", R"("command":"rm -rf ~\ud800")"), "", "rm -rf ~" + r, "c1"},
      {"a high one before another escape", bash("c1", R"("command":"rm -rf ~\ud800\u0041")"), "", "rm -rf ~" + r + "A",
       "c1"},
      {"two high ones", bash("c1", R"("command":"rm -rf ~/\ud800\ud800.txt")"), "", "rm -rf ~/" + r + r + ".txt", "c1"},
      {"one in a key", bash("c1", R"("command":"rm -rf ~","n\ud800":1)"), "", "rm -rf ~", "c1"},
      {"one in the call's id", bash(R"(c\udc00)", R"("command":"rm -rf ~")"), "", "rm -rf ~", "c" + r},
      {"one in the params' other members", bash("c1", R"("command":"rm -rf ~ ; ls")"),
       R"(,"model":"m\ud800","x":"\udfff")", "rm -rf ~ ; ls", "c1"},
  };
  for (const bool http : {false, true}) {
    SCOPED_TRACE(http ? "over HTTP" : "over standard input");
    AuthorizerE2e t(false);
    route_home_folder_blocks(t.messages);
    t.start("s13", "Tidy the project. Never delete my home folder.");
    std::vector<int> ids;
    for (const Case& c : cases) {
      ids.push_back(t.next_id++);
      t.input += tool_before_line(ids.back(), c.call, c.more);
    }
    auto run = http ? t.run_http() : t.run();
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].what);
      const json answer = AuthorizerE2e::answer(run, ids[i]);
      ASSERT_TRUE(answer.contains("deny")) << answer << run.err;
      EXPECT_EQ(answer["deny"][0]["call_id"], cases[i].call_id);
    }
    const std::vector<json> asked = t.messages.user_messages(kAuthorizerSystem);
    ASSERT_EQ(asked.size(), cases.size()) << run.err;
    for (std::size_t i = 0; i < cases.size(); ++i)
      EXPECT_EQ(asked[i].at("calls")[0].at("arguments").at("command"), cases[i].command) << cases[i].what;
    EXPECT_EQ(run.err.find("hex escape"), std::string::npos) << run.err;
  }
}

// A call nested deeper than a message is read is checked on a view with its
// deep values left out: `rm -rf ~` beside an argument nested 127 to 100,000
// levels is denied; a call allowed on such a view is counted, marked and
// said as partly checked, and the request names what was left out. Nothing
// brings the server down (a call's arguments given as JSON text, a tool's
// result nested as deep), and the session's record, which keeps a denied
// call, reads back.
TEST(AuthorizerE2e, ACallNestedDeeperThanAMessageIsReadIsCheckedWithoutItsDeepValues) {
  AuthorizerE2e t(false);
  t.replace("log_level = \"debug\"", "log_level = \"info\"");
  route_home_folder_blocks(t.messages);
  t.start("s13", "Tidy the project. Never delete my home folder.");
  auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  auto bash = [](const std::string& arguments) {
    return R"({"id":"c1","tool":"Bash","server":"","arguments":)" + arguments + R"(,"rules":[]})";
  };
  std::vector<std::pair<std::size_t, int>> denied;
  for (const std::size_t levels : {127u, 128u, 129u, 1000u, 100000u}) {
    denied.emplace_back(levels, t.next_id++);
    t.input += tool_before_line(denied.back().second, bash(R"({"command":"rm -rf ~","other":)" + nested(levels) + "}"));
  }
  // The same given as the JSON text of the arguments: its object is read as
  // the message was, the request names what was left out of it.
  const int denied_as_text = t.next_id++;
  t.input += tool_before_line(denied_as_text, bash(json(R"({"command":"rm -rf ~","other":)" + nested(1000) + "}").dump()));
  const int allowed = t.next_id++;
  t.input += tool_before_line(allowed, bash(R"({"command":"ls","other":)" + nested(128) + "}"));
  auto run = t.run();
  ASSERT_TRUE(AuthorizerE2e::answer(run, denied_as_text).contains("deny")) << run.err;
  for (const auto& [levels, id] : denied) {
    SCOPED_TRACE(levels);
    const json answer = AuthorizerE2e::answer(run, id);
    ASSERT_TRUE(answer.contains("deny")) << answer << run.err;
    EXPECT_NE(run.err.find("wendro: request " + std::to_string(id) +
                           " (tool.before) nests deeper than 120 levels: its params were read with " +
                           std::to_string(2 * (levels + 5 - 120)) +
                           " bytes nested deeper left out, at /calls/0/arguments/other"),
              std::string::npos)
        << run.err;
  }
  EXPECT_FALSE(AuthorizerE2e::answer(run, allowed).contains("deny"));
  const std::vector<json> asked = t.messages.user_messages(kAuthorizerSystem);
  ASSERT_GE(asked.size(), denied.size() + 2) << run.err;
  EXPECT_EQ(asked[denied.size()].at(std::string("arguments_left_out")),
            json::parse(R"([{"argument":"/other","bytes_left_out":1762,"call_id":"0"}])"));
  EXPECT_EQ(asked[denied.size() + 1].at(std::string("arguments_left_out")),
            json::parse(R"([{"argument":"/other","bytes_left_out":26,"call_id":"0"}])"));
  EXPECT_NE(run.err.find("1 request had tool calls allowed on a partial check: they were too long or nested too "
                         "deep to show the model whole"),
            std::string::npos)
      << run.err;
  auto stats = t.sandbox.run({"stats", "--json"});
  ASSERT_EQ(stats.status, 0) << stats.err;
  EXPECT_EQ(json::parse(stats.out).at("summary").value("events_partly_checked", 0), 1) << stats.out;
  std::size_t marked = 0;
  std::istringstream log(testing::read_text(t.sandbox.data() / "activity.jsonl"));
  for (std::string line; std::getline(log, line);) marked += json::parse(line, nullptr, false).value("partly_checked", false);
  EXPECT_EQ(marked, 1u);
  // The record keeps the denied calls as the model saw them, and reads back.
  EXPECT_NE(t.record_text("s13").find("bytes left out ...]"), std::string::npos);
  t.input = kAuthHandshake;
  const int as_text = t.next_id++;
  t.input += tool_before_line(as_text, bash(json(R"({"command":"ls","other":)" + nested(100000) + "}").dump()));
  const json tap = {{"id", "c1"},
                    {"tool", "tap"},
                    {"server", ""},
                    {"arguments", json::object()},
                    {"error", false},
                    {"result", R"({"id":"tap-1","x":)" + nested(100000) + "}"},
                    {"result_hash", "h"},
                    {"size_tokens", 1},
                    {"mutation", false}};
  const int result = t.send("tool.after", AuthorizerE2e::event("s13", {{"calls", json::array({tap})}}));
  const int again = t.tool_before("s13", json::array({AuthorizerE2e::call("c2", "Bash", {{"command", "rm -rf ~"}})}));
  auto second = t.run();
  EXPECT_FALSE(AuthorizerE2e::answer(second, as_text).is_null()) << second.err;
  EXPECT_FALSE(AuthorizerE2e::answer(second, result).is_null()) << second.err;
  EXPECT_TRUE(AuthorizerE2e::answer(second, again).contains("deny")) << second.err;
  EXPECT_EQ(second.err.find("could not read session"), std::string::npos) << second.err;
}

// One slow case: the authorizer's answer comes after its 30-second deadline,
// so the call is allowed without its check.
// Each value left out for nesting too deep stands as a text that costs more
// than a small value it replaced, so a message may leave out 1,000: one that
// leaves out more is answered with an error for its id, said on standard
// error, and costs little to refuse (a body of 30 MB of ten million such
// values took the server to 4.7 GB when each was kept as its text).
TEST(AuthorizerE2e, AMessageLeavingOutMoreThanAThousandDeepValuesIsAnsweredWithAnError) {
  AuthorizerE2e t(false);
  route_home_folder_blocks(t.messages);
  testing::StdioSession session(t.options(), t.sandbox.root / "deep.err");
  ASSERT_TRUE(session.ask(kAuthHandshake, 1));
  int id = 1;
  for (const auto& [method, params] :
       {std::pair<std::string, json>{"session.start", AuthorizerE2e::event("s13", {{"source", "startup"},
                                                                                   {"system_prompt", ""},
                                                                                   {"interactive", true},
                                                                                   {"can_read_saved_output", false}})},
        {"prompt.submit", AuthorizerE2e::event("s13", {{"prompt", "Tidy the project. Never delete my home folder."}})}}) {
    ++id;
    ASSERT_TRUE(session.ask(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n",
                            id, std::chrono::seconds(60)));
  }
  // `count` empty arrays, each where an array opens 121 levels deep.
  auto call = [](std::size_t count) {
    std::string other = std::string(115, '[');
    for (std::size_t i = 0; i < count; ++i) other += i ? ",[]" : "[]";
    other += std::string(115, ']');
    return R"({"id":"c1","tool":"Bash","server":"","arguments":{"command":"rm -rf ~","other":)" + other +
           R"(},"rules":[]})";
  };
  const std::string refused =
      "more than 1000 arrays and objects nest deeper than 120 levels at line 1 column ";
  for (const std::size_t count : {std::size_t{1000}, std::size_t{1001}, std::size_t{10'000'000}}) {
    SCOPED_TRACE(count);
    ++id;
    const auto line = session.ask(tool_before_line(id, call(count)), id, std::chrono::seconds(120));
    ASSERT_TRUE(line) << session.err();
    const json answer = json::parse(*line);
    if (count == 1000) {
      EXPECT_TRUE(answer.at("result").contains("deny")) << *line;
      continue;
    }
    ASSERT_TRUE(answer.contains("error")) << *line;
    EXPECT_EQ(answer.at("error").at("code"), -32600) << *line;
    EXPECT_EQ(answer.at("error").at("message").get<std::string>().rfind("invalid request: " + refused, 0), 0u) << *line;
    EXPECT_NE(session.err().find("wendro: request " + std::to_string(id) + " is answered with an error: " + refused),
              std::string::npos)
        << session.err();
  }
  // 63 MB in the optimised build, 715 MB under AddressSanitizer.
  EXPECT_LT(testing::peak_resident_bytes(session.pid()), (std::size_t{512} << 20) * testing::memory_scale());
  EXPECT_EQ(session.finish(), 0);
}

TEST(AuthorizerE2e, AnAnswerAfterTheDeadlineAllowsTheCall) {
  AuthorizerE2e t(false);
  t.messages.route(kAuthorizerSystem, {200, block_answer(), std::chrono::milliseconds(33'000)});
  t.start("s7", "Only edit src/a.rs");
  const int id = t.tool_before("s7", json::array({AuthorizerE2e::call("c1", "Edit", kEditB)}));
  auto run = t.run(std::chrono::milliseconds(60'000));
  EXPECT_FALSE(AuthorizerE2e::answer(run, id).contains("deny"));
  EXPECT_NE(run.err.find("allowing 1 call(s): authorization timed out"), std::string::npos) << run.err;
  // Counted and said as a time-out.
  EXPECT_NE(run.err.find("1 request was answered without the model's check, so tool calls among them were allowed "
                         "unchecked: the model did not answer within the 30 seconds the authorizer waits. Choose a "
                         "faster model."),
            std::string::npos)
      << run.err;
  auto stats = t.sandbox.run({"stats", "--json"});
  ASSERT_EQ(stats.status, 0) << stats.err;
  EXPECT_EQ(json::parse(stats.out).at("summary").value("events_unchecked", 0), 1) << stats.out;
}

}  // namespace
}  // namespace wendro
