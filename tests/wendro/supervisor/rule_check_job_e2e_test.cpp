// The rule-check job on the real binary over `serve --stdio`: a session rule
// gets its check from the main model (a loopback Messages vendor reached
// through the `local:` provider, answering by the first line of the system
// prompt), the check is proved and saved, and from then on runs on tool calls
// without a model; a failed job leaves no file and is not retried soon.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/anthropic_fake.hpp"
#include "tests/support/children.hpp"
#include "tests/support/decisions_fake.hpp"
#include "tests/support/harness.hpp"
#include "wendro/core/sha256.hpp"

namespace wendro {
namespace {

using nlohmann::json;
using testing::Sandbox;

// Runs the real binary as a child process, feeds it JSON-RPC lines and judges it by its output,
// its standard error and the check file on disk. Loopback servers stand in for the main model and
// the decision model, and their request counts show whether a job ran. A first run creates the
// config and the session record, which are then edited on disk, so later runs find the rule and
// the fake model. State passes from one run to the next through the sandbox's files alone.
constexpr const char* kJobRule = "never push to main";
// These must be the beginning of the first line of each system prompt. If a prompt's opening
// changes, its requests match no route and get the plain answer "ok".
constexpr const char* kProposalRoute = "You turn one rule";
constexpr const char* kExamplesRoute = "You write test cases";
constexpr const char* kAuthorizerRoute = "You are Sentrel's tool authorizer.";

// A Messages vendor that answers each request by the first line of its
// system prompt; a route's last answer keeps answering.
class RoutedMessagesFake {
 public:
  RoutedMessagesFake() {
    // One request per connection, so no idle connection is kept open.
    http_.server().set_keep_alive_max_count(1);
    http_.server().Post("/v1/messages", [this](const httplib::Request& req, httplib::Response& res) {
      // Parsing without exceptions gives a discarded value for a bad body. It is not an object, so
      // the prompt stays empty.
      const json body = json::parse(req.body, nullptr, false);
      std::string system;
      if (body.is_object() && body.contains("system")) {
        // The system prompt may be a string or a list of blocks; of a list, only the first block's
        // text is used.
        const json& given = body["system"];
        if (given.is_string()) system = given.get<std::string>();
        else if (given.is_array() && !given.empty()) system = given[0].value("text", "");
      }
      const std::string first_line = system.substr(0, system.find('\n'));
      std::string text = "ok";
      {
        // Requests are handled on the server's threads while the test sets routes and reads counts
        // on its own.
        std::lock_guard lock(mutex_);
        for (auto& [prefix, answers] : routes_) {
          if (!first_line.starts_with(prefix)) continue;
          // Counted before the queue is looked at, so a route with no answers still records the
          // request.
          ++asked_[prefix];
          if (!answers.empty()) {
            text = answers.front();
            // With answers A and B, the first request gets A and the later ones B. Popping the
            // last one would make a repeated job see "ok" instead.
            if (answers.size() > 1) answers.pop_front();
          }
        }
      }
      res.set_content(testing::AnthropicFake::message({{{"type", "text"}, {"text", text}}}).dump(),
                      "application/json");
    });
    http_.start();
  }

  // Replaces what is left of the route's answers but keeps its count, so counts cover the whole
  // test.
  void route(const std::string& prefix, std::deque<std::string> answers) {
    std::lock_guard lock(mutex_);
    routes_[prefix] = std::move(answers);
  }
  // Counts exist only for prefixes set with route(); any other prefix gives 0.
  int asked(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    auto found = asked_.find(prefix);
    return found == asked_.end() ? 0 : found->second;
  }
  std::string url() const { return http_.url() + "/v1/messages"; }

 private:
  // Mutable so that the const asked() can lock it.
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<std::string>> routes_;
  std::map<std::string, int> asked_;
  testing::HttpFake http_;  // last: stopped first
};

// Fills in the parameters the requests share, then lets `own` add to them or replace them by key:
// request_before() replaces the empty `messages` this way. The newline ends the request, as the
// server is fed one request per line.
std::string job_rpc(int id, const std::string& method, const std::string& session, json own = json::object()) {
  json params = {{"session_id", session}, {"role", ""}, {"workdir", "/w"}, {"project", "p"}, {"messages", json::array()}};
  params.update(own);
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
}

// Uses id 1, so the requests after it start at 2. It lists `deny` for `tool.before`, the answer
// that the first test looks for.
const std::string kJobHandshake =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocol":1,"host":{"name":"p","version":"1"},"events":{"tool.before":["deny"]}}})"
    "\n";

std::string request_before(int id, const std::string& session) {
  const json ask = {{"role", "user"}, {"content", "Fix the build."}, {"timestamp", 2}};
  return job_rpc(id, "request.before", session,
                 {{"messages", json::array({ask})}, {"phase", "turn_start"}, {"turn", "user"}, {"pending_async", false}});
}

class RuleCheckJobE2e : public ::testing::Test {
 protected:
  // The main model is the fake; the session's record holds the rule.
  void SetUp() override {
    // This run is needed for its files: it leaves the config.toml and the record of session `rc`
    // that the steps below edit.
    ASSERT_EQ(sandbox_.run({"serve", "--stdio"}, kJobHandshake + job_rpc(2, "status", "rc")).status, 0);
    const auto config_path = sandbox_.data() / "config" / "config.toml";
    std::string config = testing::read_text(config_path);
    const auto name = config.find("name = \"stavrin:auto\"");
    // Stops here if the default model's name is no longer found, since the tests would otherwise
    // run without the fake main model.
    ASSERT_NE(name, std::string::npos);
    config.replace(name, std::string("name = \"stavrin:auto\"").size(), "name = \"local:m\"");
    testing::write_text(config_path, config);
    const auto record_path = sandbox_.data() / "sessions" / "rc.json";
    json record = json::parse(testing::read_text(record_path));
    // Written straight into the record, so the next server process finds the rule when it loads
    // the session.
    record["info"]["session_rules"] = json::array({kJobRule});
    testing::write_text(record_path, record.dump());
  }

  void set_log_level(const std::string& level) {
    const auto config_path = sandbox_.data() / "config" / "config.toml";
    std::string config = testing::read_text(config_path);
    const auto at = config.find("log_level = \"info\"");
    ASSERT_NE(at, std::string::npos);
    config.replace(at, std::string("log_level = \"info\"").size(), "log_level = \"" + level + "\"");
    testing::write_text(config_path, config);
  }

  testing::RunOptions options_with_input(std::string input) const {
    auto options = sandbox_.options();
    // Where `local:m` from SetUp leads. The mode below makes the binary speak the Messages format
    // that the fake answers.
    options.env["LOCAL_API_URL"] = fake_.url();
    options.env["LOCAL_API_MODE"] = "anthropic";
    // Set for each run, but it matters only once the config names an `ollama:` decision model, as
    // the first test does in its second round.
    options.env["OLLAMA_EVALUATION_API_URL"] = decisions_.endpoint("/v1/systemone");
    options.stdin_data = std::move(input);
    return options;
  }

  // `serve --stdio` fed line by line: `lines` are written once `ready` holds
  // for what the server has written to standard error so far (checked for up
  // to 20 seconds). Gives standard error.
  std::string serve_in_steps(const std::vector<std::pair<std::string, std::string>>& steps) {
    const auto err_path = sandbox_.root / "serve.err";
    int in[2];
    // Close-on-exec keeps the child from inheriting the write end. With its own copy of it open,
    // the server would never see the end of its input.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    // Answers are discarded, so no pipe can fill up and block a server that nobody reads from.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // A file and not a pipe, so the loop below can reread everything written so far while the
    // child runs.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> env;
    for (const auto& [k, v] : options_with_input("").env) env.push_back(k + "=" + v);
    const pid_t pid = testing::spawn_child({testing::wendro_binary().string(), "serve", "--stdio"}, env, &actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    for (const auto& [ready, lines] : steps) {
      const auto deadline = std::chrono::steady_clock::now() + testing::scaled(std::chrono::seconds(20));
      // An empty `ready` is found in any text, so such a step is written at once. When the time
      // runs out the lines are written anyway, and the caller's own checks on the returned text
      // report the missing line.
      while (std::filesystem::exists(err_path) && testing::read_text(err_path).find(ready) == std::string::npos &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(::write(in[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    }
    ::close(in[1]);
    // Closing the write end above is what ends the server; it must then exit with status 0 by
    // itself.
    const int status = testing::wait_child(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return testing::read_text(err_path);
  }

  // The file is named by the SHA-256 of the rule's text, so a changed rule has another file.
  std::filesystem::path check_file() const {
    return sandbox_.data() / "learning" / ".rule-checks" / (sha256::hex_digest(kJobRule) + ".json");
  }

  Sandbox sandbox_;
  RoutedMessagesFake fake_;
  testing::DecisionsFake decisions_;
};

TEST_F(RuleCheckJobE2e, ARuleGetsAProvedCheckThatThenRunsOnToolCalls) {
  // A key the proposal does not name may stand twice in the answer.
  fake_.route(kProposalRoute, {R"({"note":"a","note":"b",)" + json{{"reads", "command"},
                                                                   {"matches", R"(git push\b.*\bmain\b)"},
                                                                   {"unless", nullptr},
                                                                   {"max_lines", nullptr},
                                                                   {"message", "Push to a branch instead."},
                                                                   {"covers", "pushing to main"}}
                                                                  .dump()
                                                                  .substr(1)});
  json cases = json::array();
  // Three allowed and two breaking commands, the numbers that the proof line below repeats.
  for (const char* kept : {"echo 'git push origin main'", "git push origin feature", "git pull origin main"})
    cases.push_back({{"action", "command"}, {"text", kept}, {"breaks", false}});
  for (const char* broken : {"git push origin main", "git push -f origin main"})
    cases.push_back({{"action", "command"}, {"text", broken}, {"breaks", true}});
  fake_.route(kExamplesRoute, {json{{"examples", cases}}.dump()});

  // The input ends right after `request.before`, so this run also shows that the server finishes a
  // started job before it exits.
  auto options = options_with_input(kJobHandshake + request_before(2, "rc"));
  auto run = testing::run_wendro({"serve", "--stdio"}, options);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(fake_.asked(kProposalRoute), 1) << run.err;
  EXPECT_EQ(fake_.asked(kExamplesRoute), 1) << run.err;

  const std::string text = testing::read_text(check_file());
  EXPECT_NE(text.back(), '\n');
  // Keeps the keys in file order, which the comparison of the text and the list of keys both
  // depend on.
  const auto saved = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(text, saved.dump(2));  // two-space indent, no final newline
  std::vector<std::string> keys;
  for (const auto& [key, value] : saved.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"rule", "state", "check", "covers", "examples", "proof", "created"}));
  EXPECT_EQ(saved["state"], "live");
  EXPECT_EQ(saved["proof"], "blocked 0 of 3 allowed examples, caught 2 of 2 breaking ones");
  EXPECT_EQ(saved["check"].dump(), R"({"reads":"command","matches":"git push\\b.*\\bmain\\b","unless":null,)"
                                   R"("max_lines":null,"message":"Push to a branch instead."})");
  EXPECT_EQ(saved["examples"].size(), 5u);
  // The fraction of a second may be missing or have 3, 6 or 9 digits, and the offset must be
  // +00:00.
  EXPECT_TRUE(std::regex_match(saved["created"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << saved["created"];
  EXPECT_NE(run.err.find("Rule check Live for \"never push to main\": pushing to main (blocked 0 of 3"),
            std::string::npos)
      << run.err;

  // The saved check runs on the next calls without a model; a tripped check
  // denies only when the authorizer's block of the call is confirmed.
  json calls = json::array();
  // The first two run a push, directly and through `bash -c`. The last two hold the same words as
  // an argument of echo and in a shell comment, so they must not trip although the expression
  // matches their raw text.
  const std::pair<const char*, const char*> commands[] = {{"c1", "git push origin main"},
                                                          {"c2", "bash -c 'git push origin main'"},
                                                          {"c3", "echo 'git push origin main'"},
                                                          {"c4", "ls # git push origin main"}};
  for (const auto& [id, command] : commands)
    calls.push_back({{"id", id}, {"tool", "Bash"}, {"server", ""}, {"arguments", {{"command", command}}}, {"rules", json::array()}});
  json blocks = json::array();
  // Decisions name a call by its position in the batch: "0" is c1 and "1" is c2.
  for (const char* index : {"0", "1"})
    blocks.push_back({{"id", index},
                      {"decision", "block"},
                      {"reason", "Pushes to main."},
                      {"conflict", "prohibition"},
                      {"source_id", "user:0"},
                      {"argument_path", "/command"},
                      {"overridden_guards", json::array()}});
  // The same calls are sent twice. In the first round the authorizer has no route, so it can get
  // no block from the fake and the tripped check denies nothing. In the second round both pushes
  // are blocked and confirmed.
  for (const bool vetoed : {false, true}) {
    SCOPED_TRACE(vetoed ? "vetoed" : "not vetoed");
    if (vetoed) {
      // The main model blocks the two pushes; the decision model confirms
      // every question it is asked (the screen's and the vetoes').
      fake_.route(kAuthorizerRoute, {json{{"decisions", blocks}}.dump()});
      testing::replace_in_config(sandbox_, "[decision]\nmodel = \"stavrin:auto\"", "[decision]\nmodel = \"ollama:clef\"");
    }
    // Each round is a new process, so the check it runs comes from the saved file.
    options = options_with_input(kJobHandshake + request_before(2, "rc") + job_rpc(3, "tool.before", "rc", {{"calls", calls}}));
    run = testing::run_wendro({"serve", "--stdio"}, options);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto answer = testing::rpc_response_line(run.out, 3);
    ASSERT_TRUE(answer) << run.out;
    const json result = json::parse(*answer)["result"];
    if (vetoed) {
      ASSERT_TRUE(result.contains("deny")) << *answer << run.err;
      json expected = json::array();
      // The reason shown to the host joins the rule's text with the message from the check.
      for (const char* id : {"c1", "c2"})
        expected.push_back({{"call_id", id},
                            {"reason", "[guardrail] The user's rule \"never push to main\" forbids this call. Push to a "
                                       "branch instead."}});
      EXPECT_EQ(result["deny"], expected) << run.err;
      // The screen's questions, then one veto question per blocked call.
      ASSERT_EQ(decisions_.request_count(), 2u);
      const json vetoes = decisions_.requests().at(1).json.at("questions");
      EXPECT_TRUE(vetoes.contains("0") && vetoes.contains("1") && vetoes.size() == 2u) << vetoes;
    } else {
      EXPECT_FALSE(result.contains("deny")) << *answer;
    }
    // The trip is logged in both rounds; only the ending tells whether it stood.
    for (const char* id : {"c1", "c2"})
      EXPECT_NE(run.err.find(std::string("Rule check tripped on Bash (") + id +
                             (vetoed ? ") and stands: " : "); no veto was confirmed, so the call goes through")),
                std::string::npos)
          << run.err;
    EXPECT_EQ(run.err.find("(c3)"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("(c4)"), std::string::npos) << run.err;
  }
  EXPECT_EQ(fake_.asked(kProposalRoute), 1);  // the file is there: no new job
}

TEST_F(RuleCheckJobE2e, AFailedJobLeavesNoFileAndIsNotRetriedSoon) {
  // Even at level `none` the job's failure has to reach standard error, because the second step
  // waits for that line.
  set_log_level("none");
  // The negative limit makes the proposal unreadable, so the job fails at its first answer.
  fake_.route(kProposalRoute, {R"({"reads":"command","max_lines":-1})"});
  const std::string failed = "Rule check for \"never push to main\" was not compiled: invalid rule check: ";
  // The second step is held back until the failure is reported. Its requests therefore arrive
  // after the job has ended, and a missing second job cannot be put down to the first one still
  // running.
  const std::string err = serve_in_steps({{"", kJobHandshake + request_before(2, "rc")},
                                          {failed, request_before(3, "rc") + job_rpc(4, "turn.end", "rc") +
                                                       request_before(5, "rc")}});
  EXPECT_NE(err.find(failed), std::string::npos) << err;
  // Three `request.before` calls and a turn's end give one question. The route keeps answering, so
  // a retry would show as 2.
  EXPECT_EQ(fake_.asked(kProposalRoute), 1) << err;
  EXPECT_EQ(fake_.asked(kExamplesRoute), 0);
  EXPECT_FALSE(std::filesystem::exists(check_file()));
}

// A key of the proposal given twice makes the answer unreadable, named in the
// job's failure, whichever value came last.
TEST_F(RuleCheckJobE2e, AProposalThatGivesAKeyTwiceIsRefused) {
  set_log_level("none");
  // The last `reads` is a usable value, so a reader that let the last key win would accept this
  // proposal.
  fake_.route(kProposalRoute, {R"({"reads":"write","matches":"x","reads":"command"})"});
  // Unlike the test above, this one gives the whole message, down to the name of the repeated key.
  const std::string failed =
      "Rule check for \"never push to main\" was not compiled: invalid rule check: duplicate field `reads`";
  const std::string err = serve_in_steps({{"", kJobHandshake + request_before(2, "rc")},
                                          {failed, request_before(3, "rc") + job_rpc(4, "turn.end", "rc")}});
  EXPECT_NE(err.find(failed), std::string::npos) << err;
  EXPECT_EQ(fake_.asked(kExamplesRoute), 0);
  EXPECT_FALSE(std::filesystem::exists(check_file()));
}

}  // namespace
}  // namespace wendro
