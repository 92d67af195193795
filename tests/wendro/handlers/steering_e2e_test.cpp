// Steering on the real binary, over `serve --stdio`: the re-anchoring pins of
// request.before, and the external plan manager at tool.after, with the main
// model behind the `local:` provider (a loopback Messages vendor that answers
// by the first line of the system prompt) and the decision model behind a
// loopback decisions service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <mutex>

#include "tests/support/anthropic_fake.hpp"
#include "tests/support/decisions_fake.hpp"
#include "tests/support/harness.hpp"

namespace wendro {
namespace {

using nlohmann::json;
using testing::AnthropicFake;
using testing::DecisionsFake;
using testing::Sandbox;

// The server reads one request per line, so the newline at the end is part of the message. The id
// is what `steer_result` later uses to pick the reply out of the run's output.
std::string steer_rpc(int id, const std::string& method, json params) {
  return json({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}).dump() + "\n";
}

// `events` maps each event to the answer members the plugin takes, and the tests vary it to allow
// or withhold pins. The handshake uses id 1, so the events that follow start at 2.
std::string steer_handshake(json events) {
  return steer_rpc(1, "initialize", {{"protocol", 1}, {"host", {{"name", "p"}, {"version", "1"}}}, {"events", events}});
}

json steer_event(const std::string& session, json own = json::object()) {
  json p = {{"session_id", session}, {"role", ""}, {"workdir", "/w"}, {"project", "p"}, {"messages", json::array()}};
  p.update(own);
  return p;
}

// Gives a null value when there is no reply line for `id` or when the reply has no `result`.
// `contains` is false on null, so the ASSERT_TRUE checks in the tests stop there, before any
// member is read.
json steer_result(const std::string& out, int id) {
  auto line = testing::rpc_response_line(out, id);
  if (!line) return json();
  const json reply = json::parse(*line);
  return reply.contains("result") ? reply["result"] : json();
}

const json kRequestBefore = {{"phase", "turn_start"}, {"turn", "user"}, {"pending_async", false}};

json steer_user_message(const std::string& text) {
  return {{"role", "user"}, {"content", text}, {"timestamp", 1}};
}

// The main model's vendor: the plan manager's requests get the queued plan
// answer, every other request a plain "ok".
class PlanVendor {
 public:
  PlanVendor()
      : fake_("/unused", [this](httplib::Server& server) {
          server.Post("/v1/messages", [this](const httplib::Request& req, httplib::Response& res) {
            // Parsing runs without exceptions: a malformed body becomes a discarded value, fails
            // `is_object`, leaves `system` empty and so gets the plain "ok".
            const json body = json::parse(req.body, nullptr, false);
            std::string system = body.is_object() && body.contains("system") && body["system"].is_string()
                                     ? body["system"].get<std::string>()
                                     : std::string();
            // With no newline in the prompt, `find` gives npos and `substr` takes the whole text,
            // so a one-line system prompt is compared in full.
            const std::string first_line = system.substr(0, system.find('\n'));
            std::string text = "ok";
            {
              // The handler runs on the server's thread while the test sets answers and reads
              // requests from its own, so both vectors are touched only under this lock.
              std::lock_guard lock(mutex_);
              if (first_line == "You are the external plan manager for a specialist agent.") {
                plan_requests_.push_back(body);
                // The request was pushed just above, so the size is at least 1. With two answers,
                // requests 1, 2 and 3 get answers 0, 1 and 1. The answer list must hold at least
                // one entry, or the index would wrap below zero.
                text = plan_answers_[std::min(plan_requests_.size(), plan_answers_.size()) - 1];
              }
            }
            res.set_content(AnthropicFake::message({{{"type", "text"}, {"text", text}}}).dump(), "application/json");
          });
        }) {}
  std::string url() const { return fake_.base_url() + "/v1/messages"; }
  // The answers to the plan manager's requests in order; the last repeats.
  void set_plan_answers(std::vector<std::string> answers) {
    std::lock_guard lock(mutex_);
    plan_answers_ = std::move(answers);
  }
  std::vector<json> plan_requests() const {
    std::lock_guard lock(mutex_);
    return plan_requests_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> plan_answers_ = {"{}"};
  std::vector<json> plan_requests_;
  // Declared last on purpose of order: the handler captures `this`, so the mutex and vectors must
  // exist before the server can call it, and they must outlive the server on destruction.
  AnthropicFake fake_;
};

// Two identical request.before events go through one run in one session. The first answer must
// carry the checklist pin and the second must not repeat it; a second run then repeats the request
// for a plugin that declared only notes.
TEST(SteeringE2e, TheRequestExcerptsArePinnedOnceForAPluginThatTakesPins) {
  Sandbox sandbox;
  json request = steer_event("pins", {{"messages", {steer_user_message("Do not touch the tests. Run the build.")}}});
  request.update(kRequestBefore);
  const std::string lines = steer_handshake({{"request.before", {"pin"}}}) + steer_rpc(2, "request.before", request) +
                            steer_rpc(3, "request.before", request);
  // The turn's resolution asks the main model: a loopback one that answers at
  // once, since the exit waits for that background work.
  ASSERT_EQ(sandbox.run({"serve", "--stdio"}, "").status, 0);  // writes the default configuration
  testing::replace_in_config(sandbox, "name = \"stavrin:auto\"", "name = \"local:m\"");
  PlanVendor vendor;
  auto options = sandbox.options();
  options.env["LOCAL_API_URL"] = vendor.url();
  options.env["LOCAL_API_MODE"] = "anthropic";
  options.stdin_data = lines;
  auto run = testing::run_wendro({"serve", "--stdio"}, options);
  ASSERT_EQ(run.status, 0) << run.err;

  const json first = steer_result(run.out, 2);
  ASSERT_TRUE(first.contains("pin")) << first;
  // Of the two sentences in the message, only "Do not touch the tests." becomes an item; "Run the
  // build." is left out of both the text and the items.
  const json expected = {
      {{"name", "checklist"},
       {"text",
        "Selected request excerpts \u2014 context reminders, not additional requirements. Interpret them in the full "
        "current request; quoted examples and superseded rules are not instructions:\n- Do not touch the tests.\n"},
       {"items", {{{"text", "Do not touch the tests."}, {"from_request", true}}}}}};
  EXPECT_EQ(first["pin"], expected);
  const json again = steer_result(run.out, 3);
  // A missing member and an empty list both count as no pin sent.
  EXPECT_TRUE(!again.contains("pin") || again["pin"].empty()) << again;
  // The record file is named after the session id. Its `sent_pins` keeps the names of pins that
  // went out, which is state that lasts beyond this run.
  const json record = json::parse(testing::read_text(sandbox.data() / "sessions" / "pins.json"));
  EXPECT_TRUE(record["sent_pins"].contains("checklist")) << record["sent_pins"];

  // A plugin that does not take pins gets none.
  json other = steer_event("nopins", {{"messages", {steer_user_message("Do not touch the tests. Run the build.")}}});
  other.update(kRequestBefore);
  // The session id is new, so the `sent_pins` of the first session cannot be what keeps the pin
  // away; the declared members are the difference under test.
  options.stdin_data = steer_handshake({{"request.before", {"note"}}}) + steer_rpc(2, "request.before", other);
  auto plain = testing::run_wendro({"serve", "--stdio"}, options);
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_FALSE(steer_result(plain.out, 2).contains("pin")) << plain.out;
}

// The adjacent raw strings join into one JSON object. The angle brackets in the second title are
// there for the escaping check in the create test.
const std::string kCreateThree =
    R"({"decision":"create","title":"Importer","summary":null,"reason":null,"tasks":[)"
    R"({"title":"Read the format","done_when":"format notes written"},)"
    R"({"title":"Write the <parser>","done_when":"parser compiles"},)"
    R"({"title":"Wire it up","done_when":"import runs end to end"}]})";

// The plan as the plugin holds it after applying that start, sent back with
// its next event.
const json kStartedPlan = {
    {"title", "Importer"},
    {"tasks",
     {{{"title", "Read the format"}, {"done_when", "format notes written"}, {"done", false}},
      {{"title", "Write the <parser>"}, {"done_when", "parser compiles"}, {"done", false}},
      {{"title", "Wire it up"}, {"done_when", "import runs end to end"}, {"done", false}}}},
    {"current", 0},
    {"touched_at", 1}};

// Each test gets its own sandbox and its own pair of fakes: `decisions_` answers the gate
// question, and `vendor_` answers the planner request that follows when the gate accepts.
class PlanManagerE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sandbox_.run({"serve", "--stdio"}, "").status, 0);  // writes the default configuration
    const auto path = sandbox_.data() / "config" / "config.toml";
    std::string config = testing::read_text(path);
    // Two tests look for planner lines in the run's error output, so the log level is lowered to
    // debug here.
    replace(config, "log_level = \"info\"", "log_level = \"debug\"");
    replace(config, "name = \"stavrin:auto\"", "name = \"local:m\"");
    // The comment line in the pattern ties this edit to one particular `model` setting, since
    // `replace` changes only the first match it finds.
    replace(config, "model = \"stavrin:auto\"\n# Ask this model", "model = \"ollama:judge\"\n# Ask this model");
    testing::write_text(path, config);
  }

  // Checks the match before using it: npos as a position would make `text.replace` throw. A
  // default configuration whose wording has moved on is therefore reported with the text that was
  // looked for.
  static void replace(std::string& text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  }

  // A session that declared a plan tool asks for a plan at tool.after; with
  // `phase_complete`, a second tool.after then reports the phase complete.
  testing::RunResult ask_for_plan(const std::string& session, bool phase_complete = false) {
    const json plan_tool = {{"name", "plan"}, {"server", "host"}, {"description", "the plan"}, {"parameters", json::object()}};
    const json call = {{"id", "c1"},        {"tool", "Read"},    {"server", ""},       {"arguments", {{"file_path", "a"}}},
                       {"error", false},    {"result", "text"},  {"result_hash", "h"}, {"size_tokens", 1},
                       {"mutation", false}};
    const json status = {{"state", "progressing"}, {"focus", "build it"}, {"fields", {{"plan", "request"}}}};
    // Ids 1 to 4 are the handshake, the prompt, the planning request and the optional phase
    // report, and the tests read their answers by these numbers. The prompt goes before tool.after
    // because the planner's payload quotes it as `current_request`. The phase report carries
    // `kStartedPlan`, since the plugin is the one that holds the plan between events.
    const std::string lines =
        steer_handshake({{"tool.after", {"plan", "note", "result_note", "notice"}}}) +
        steer_rpc(2, "prompt.submit", steer_event(session, {{"prompt", "Build the importer in three phases."},
                                                            {"tools", {plan_tool}}})) +
        steer_rpc(3, "tool.after", steer_event(session, {{"calls", {call}}, {"status", status}, {"tools", {plan_tool}}})) +
        (phase_complete
             ? steer_rpc(4, "tool.after",
                         steer_event(session, {{"calls", {call}},
                                               {"status", {{"state", "progressing"},
                                                           {"fields", {{"plan", "phase_complete"}}}}},
                                               {"tools", {plan_tool}},
                                               {"plan", kStartedPlan}}))
             : std::string());
    auto options = sandbox_.options();
    options.env["LOCAL_API_URL"] = vendor_.url();
    options.env["LOCAL_API_MODE"] = "anthropic";
    // Sends the questions for the `ollama:judge` model set in the configuration to the loopback
    // decisions service.
    options.env["OLLAMA_EVALUATION_API_URL"] = decisions_.endpoint("/v1/systemone");
    options.stdin_data = lines;
    return testing::run_wendro({"serve", "--stdio"}, options);
  }

  Sandbox sandbox_;
  PlanVendor vendor_;
  DecisionsFake decisions_;
};

TEST_F(PlanManagerE2e, AnAcceptedGateAndACreateStartTheExternalPlan) {
  // A score of 0.9 lets the plan through, while the 0.1 in the declined test does not.
  decisions_.push({.body = R"({"model":"judge","answers":{"plan":{"type":"noul","noul":0.9}},)"
                           R"("usage":{"input_tokens":10,"output_tokens":1}})"});
  vendor_.set_plan_answers({kCreateThree});
  auto run = ask_for_plan("plan-yes");
  ASSERT_EQ(run.status, 0) << run.err;

  const json answer = steer_result(run.out, 3);
  ASSERT_TRUE(answer.contains("plan")) << answer;
  EXPECT_EQ(answer["plan"]["action"], "start");
  EXPECT_EQ(answer["plan"]["tasks"].size(), 3u);
  ASSERT_TRUE(answer.contains("note")) << answer;
  const std::string context = answer["note"][0];
  // `rfind` with position 0 can match only at the start, so a result of 0 means "starts with". The
  // block opens at 0/3 because the plan has just been created.
  EXPECT_EQ(context.rfind("<runtime-plan authority=\"execution-state\">\nLive plan (0/3 done):", 0), 0u) << context;
  EXPECT_NE(std::find(answer["notice"].begin(), answer["notice"].end(), json("external plan created with 3 phase(s)")),
            answer["notice"].end())
      << answer;
  // The model's texts reach the agent escaped.
  EXPECT_NE(context.find("Write the &lt;parser&gt;"), std::string::npos) << context;

  // One gate question, then one main-model request with the schema of the
  // signal and the context as compact JSON.
  const auto asked = decisions_.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].json.dump().find("need an external plan") != std::string::npos) << asked[0].json;
  const auto sent = vendor_.plan_requests();
  ASSERT_EQ(sent.size(), 1u);
  // Message content may be a plain string or a list of blocks; both forms are read, so the test
  // does not depend on which one the provider sends.
  const json& message = sent[0]["messages"][0]["content"];
  const std::string payload = message.is_string() ? message.get<std::string>() : message[0]["text"].get<std::string>();
  const json context_object = json::parse(payload);
  EXPECT_EQ(context_object["signal"], "request");
  EXPECT_EQ(context_object["current_request"], "Build the importer in three phases.");
  // Parsing and dumping again must give the same bytes. nlohmann's `json` dumps without spaces and
  // with sorted keys, so a payload with extra whitespace or another key order fails here.
  EXPECT_EQ(payload, context_object.dump());
}

TEST_F(PlanManagerE2e, ADeclinedGateSendsNoMainRequest) {
  decisions_.push({.body = R"({"model":"judge","answers":{"plan":{"type":"noul","noul":0.1}},)"
                           R"("usage":{"input_tokens":10,"output_tokens":1}})"});
  auto run = ask_for_plan("plan-no");
  ASSERT_EQ(run.status, 0) << run.err;
  // `plan_requests` holds only requests whose prompt opens with the plan manager's line, so other
  // calls to the main model do not disturb this check.
  EXPECT_TRUE(vendor_.plan_requests().empty());
  EXPECT_NE(run.err.find("External planner declined plan: decision model declined a plan"), std::string::npos)
      << run.err;
  const json answer = steer_result(run.out, 3);
  EXPECT_FALSE(answer.contains("plan")) << answer;
  const json record = json::parse(testing::read_text(sandbox_.data() / "sessions" / "plan-no.json"));
  // A refusal also settles the turn: it is marked as evaluated, and no plan signal is left pending
  // in the saved record.
  EXPECT_EQ(record["turn"]["plan_evaluated"], true);
  EXPECT_TRUE(record["turn"]["pending_plan_signal"].is_null());
}

// The first planner request gets the create answer and the second the advance answer, matching the
// two tool.after events with ids 3 and 4.
TEST_F(PlanManagerE2e, ACompletedPhaseAdvancesThePlan) {
  vendor_.set_plan_answers(
      {kCreateThree, R"({"decision":"advance","summary":"format notes written","tasks":[]})"});
  auto run = ask_for_plan("plan-advance", true);
  ASSERT_EQ(run.status, 0) << run.err;
  const json answer = steer_result(run.out, 4);
  ASSERT_TRUE(answer.contains("plan")) << answer << run.err;
  EXPECT_EQ(answer["plan"]["action"], "advance");
  EXPECT_EQ(answer["plan"]["summary"], "format notes written");
  ASSERT_TRUE(answer.contains("note")) << answer;
  // The plan sent with event 4 has no task done and `current` at 0. Advancing completes "Read the
  // format", which takes the count from 0/3 to 1/3.
  EXPECT_EQ(answer["note"][0].get<std::string>().rfind(
                "<runtime-plan authority=\"execution-state\">\nLive plan (1/3 done):", 0),
            0u)
      << answer;
  // The phase's gate question names the current phase's condition.
  const auto asked = decisions_.requests();
  // One question belongs to each event. The second quotes the `done_when` of task 0 in
  // `kStartedPlan`, the phase being reported complete.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_NE(asked[1].json.dump().find("The phase's done_when: format notes written"), std::string::npos)
      << asked[1].json;
  EXPECT_EQ(vendor_.plan_requests().size(), 2u);
}

// `finish` is not usable as an answer to a plan request. The run still exits with 0 and the agent
// gets a notice instead of a plan, while `planner_failed` is kept in the turn's record.
TEST_F(PlanManagerE2e, AnUnusableAnswerLatchesTheTurn) {
  vendor_.set_plan_answers({R"({"decision":"finish"})"});
  auto run = ask_for_plan("plan-bad");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("External planner could not reconcile Request: unusable decision object"),
            std::string::npos)
      << run.err;
  const json answer = steer_result(run.out, 3);
  EXPECT_FALSE(answer.contains("plan")) << answer;
  EXPECT_NE(std::find(answer["notice"].begin(), answer["notice"].end(),
                      json("external planner made no decision \u2014 continuing without a plan")),
            answer["notice"].end())
      << answer;
  const json record = json::parse(testing::read_text(sandbox_.data() / "sessions" / "plan-bad.json"));
  EXPECT_EQ(record["turn"]["planner_failed"], true);
}

}  // namespace
}  // namespace wendro
