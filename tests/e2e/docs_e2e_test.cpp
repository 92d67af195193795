// The pages a new user reads, README.md and docs/, held to the real binary:
// their example requests go to `serve --http` and to `serve --stdio`, and
// each answer must be the one the page shows; their links resolve; every
// `wendro` command and every model variable they name exists.
//
// Example blocks are fenced with the info string `json wendro-request` (or
// `sh wendro-request`, a `curl … -d '<request>'` line) and `json
// wendro-answer`; an answer block belongs to the request block before it. A
// request without an answer block must get a result, not an error. A block
// tagged `json wendro-decision-request` is a request the decision model must
// have received during the protocol page's session. The models answer from
// tests/e2e/docs_models.json: the main model is a loopback Messages vendor
// behind `local:`, the decision model the decisions fake behind `ollama:`.
// Answers are compared as JSON after both sides are
// normalised alike: the sandbox's folders become the page's, and times and
// durations become placeholders. Each run leaves its answers, the models'
// requests (their whole bodies with WENDRO_DOCS_BODIES set), the data folder
// and the server's log in docs-<page>-<transport>.log beside the test binary.
#include <gtest/gtest.h>

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lumolib/evaluation/selection.hpp"
#include "lumolib/llm/key_variables.hpp"
#include "tests/support/anthropic_fake.hpp"
#include "tests/support/children.hpp"
#include "tests/support/decisions_fake.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/pty_run.hpp"
#include "tests/support/stdio_server.hpp"
#include "tests/support/stdio_session.hpp"
#include "tests/support/ui_run.hpp"
#include "wendro/config/providers.hpp"
#include "wendro/core/process.hpp"

namespace wendro {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::AnthropicFake;

const fs::path kSource = WENDRO_SOURCE_DIR;
const std::vector<std::string> kPages = {"README.md", "docs/protocol.md", "docs/models.md", "docs/configuration.md"};

// The folders the pages show, and the ones a run has instead.
constexpr std::string_view kPageWorkdir = "/home/me/src/demo";
constexpr std::string_view kPageData = "/home/me/.local/share/wendro";

// ---- reading the pages ----

struct Fence {
  std::string info;
  std::string body;
  std::size_t line = 0;  // of the opening fence, from 1
};

std::vector<Fence> fences_of(const std::string& text) {
  std::vector<Fence> out;
  std::istringstream lines(text);
  std::optional<Fence> open;
  std::size_t number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    if (line.starts_with("```")) {
      if (open) {
        out.push_back(std::move(*open));
        open.reset();
      } else {
        open = Fence{line.substr(3), "", number};
      }
    } else if (open) {
      open->body += line + "\n";
    }
  }
  return out;
}

bool tagged(const Fence& fence, std::string_view tag) {
  std::istringstream words(fence.info);
  for (std::string word; words >> word;)
    if (word == tag) return true;
  return false;
}

struct Example {
  std::string request;  // compact JSON text
  std::optional<json> answer;
  std::size_t line = 0;
};

// A request block holds the JSON text itself, or a curl line whose body is
// the single-quoted text after `-d`.
std::string request_text(const Fence& fence) {
  std::string body = fence.body;
  if (const auto at = body.find("-d '"); body.find("curl ") != std::string::npos && at != std::string::npos) {
    const auto end = body.rfind('\'');
    body = body.substr(at + 4, end - at - 4);
  }
  const json parsed = json::parse(body, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << "the request at line " << fence.line << " is not JSON: " << body;
  return parsed.dump();
}

std::vector<Example> examples_of(const std::string& page) {
  std::vector<Example> out;
  for (const Fence& fence : fences_of(testing::read_text(kSource / page))) {
    if (tagged(fence, "wendro-request")) {
      out.push_back({request_text(fence), std::nullopt, fence.line});
    } else if (tagged(fence, "wendro-answer")) {
      if (out.empty() || out.back().answer) {
        ADD_FAILURE() << page << ":" << fence.line << ": an answer block without its request block";
        continue;
      }
      const json parsed = json::parse(fence.body, nullptr, false);
      EXPECT_FALSE(parsed.is_discarded()) << page << ":" << fence.line << ": the answer is not JSON";
      out.back().answer = parsed;
    }
  }
  return out;
}

// ---- normalising ----

// What truly varies between two runs: the sandbox's folders, times, and
// durations in milliseconds.
struct Normaliser {
  std::vector<std::pair<std::string, std::string>> folders;  // real, as the page shows it

  std::string text(std::string s) const {
    for (const auto& [real, shown] : folders) {
      for (auto at = s.find(real); at != std::string::npos; at = s.find(real, at + shown.size()))
        s.replace(at, real.size(), shown);
    }
    static const std::regex iso(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?Z)");
    static const std::regex stamp(R"(\b20\d{12}\b)");
    s = std::regex_replace(s, iso, "<time>");
    return std::regex_replace(s, stamp, "<time>");
  }

  // Usage entries of background work (`"blocking": false`) come with
  // whichever answer follows their end, so they are left out.
  void apply(json& value, const std::string& key = {}) const {
    if (value.is_object() && value.contains("usage") && value["usage"].is_array()) {
      json& usage = value["usage"];
      usage.erase(std::remove_if(usage.begin(), usage.end(),
                                 [](const json& entry) { return entry.value("blocking", true) == false; }),
                  usage.end());
      if (usage.empty()) value.erase("usage");
    }
    if (value.is_string()) {
      value = text(value.get<std::string>());
    } else if (value.is_number() && (key == "ms" || key == "at" || key.ends_with("_ms"))) {
      value = 0;
    } else if (value.is_object()) {
      for (auto& [k, v] : value.items()) apply(v, k);
    } else if (value.is_array()) {
      for (auto& v : value) apply(v);
    }
  }
};

// ---- the models ----

// The scripted replies of both models, read from docs_models.json:
//   "main": [{"system": <start of the system text>, "contains": <text the
//            request's messages hold, optional>, "answers": [<text>, …]}, …]
//            the first matching route answers, with its answers in turn (the
//            last one repeats); any other request gets "ok";
//   "decisions": [{"id": <pattern of question ids>, "yes": <probability>}, …]
//            the first pattern found in a yes-or-no question's id gives its
//            answer; any other is answered 0.9.
class ScriptedModels {
 public:
  ScriptedModels() {
    const json scripts = json::parse(testing::read_text(kSource / "tests/e2e/docs_models.json"));
    for (const json& route : scripts.at("main"))
      main_routes_.push_back({route.at("system"), route.value("contains", ""), route.at("answers"), 0});
    for (const json& rule : scripts.at("decisions"))
      decision_rules_.emplace_back(std::regex(rule.at("id").get<std::string>()), rule.at("yes").get<double>());
    main_.route([this](const json& body) { return answer(body); });
    decisions_.set_confidences([this](const std::string& id) -> std::optional<double> {
      for (const auto& [pattern, yes] : decision_rules_)
        if (std::regex_search(id, pattern)) return yes;
      return 0.9;
    });
  }

  std::map<std::string, std::string> env() const {
    return {{"LOCAL_API_URL", main_.url()},
            {"LOCAL_API_MODE", "anthropic"},
            {"OLLAMA_EVALUATION_API_URL", decisions_.endpoint("/v1/systemone")}};
  }

  std::vector<json> decision_requests() const {
    std::vector<json> out;
    for (const auto& request : decisions_.requests()) out.push_back(request.json);
    return out;
  }

  // One line per model request so far: its system text's first line and,
  // for the decision model, its question ids.
  std::string requests() const {
    std::string out;
    for (const auto& request : main_.requests()) {
      const json body = json::parse(request.body, nullptr, false);
      const std::string system = system_of(body);
      out += "main: " + system.substr(0, system.find('\n')) + "\n";
      if (std::getenv("WENDRO_DOCS_BODIES")) out += request.body + "\n";
    }
    for (const auto& request : decisions_.requests()) {
      out += "decision:";
      const json questions = request.json.value("questions", json::object());
      for (const auto& [id, question] : questions.items()) out += " " + id;
      out += "\n";
      if (std::getenv("WENDRO_DOCS_BODIES")) out += request.body + "\n";
    }
    return out;
  }

 private:
  struct Route {
    std::string system;
    std::string contains;
    std::vector<std::string> answers;
    std::size_t used = 0;
  };

  static std::string system_of(const json& body) {
    if (!body.is_object() || !body.contains("system")) return {};
    const json& system = body["system"];
    if (system.is_string()) return system.get<std::string>();
    std::string out;
    if (system.is_array())
      for (const json& block : system) out += block.value("text", "");
    return out;
  }

  static std::string messages_of(const json& body) {
    std::string out;
    for (const json& message : body.value("messages", json::array())) {
      const json& content = message.value("content", json());
      if (content.is_string()) out += content.get<std::string>();
      if (content.is_array())
        for (const json& block : content) out += block.value("text", "");
      out += "\n";
    }
    return out;
  }

  std::optional<AnthropicFake::Reply> answer(const json& body) {
    const std::string system = system_of(body);
    const std::string messages = messages_of(body);
    std::string text = "ok";
    {
      std::lock_guard lock(mutex_);
      for (Route& route : main_routes_) {
        if (!system.starts_with(route.system) || messages.find(route.contains) == std::string::npos) continue;
        text = route.answers.at(std::min(route.used, route.answers.size() - 1));
        ++route.used;
        break;
      }
    }
    return AnthropicFake::plain(AnthropicFake::message({{{"type", "text"}, {"text", text}}}));
  }

  std::mutex mutex_;
  std::vector<Route> main_routes_;
  std::vector<std::pair<std::regex, double>> decision_rules_;
  AnthropicFake main_;
  testing::DecisionsFake decisions_;
};

// ---- the transports ----

class Transport {
 public:
  virtual ~Transport() = default;
  // The answer line to the request, none when none came.
  virtual std::optional<std::string> send(const std::string& request, std::uint64_t id) = 0;
  // Ends the server and gives its standard error.
  virtual std::string finish() = 0;
};

class StdioTransport : public Transport {
 public:
  StdioTransport(const testing::RunOptions& options, const fs::path& err) : session_(options, err) {}
  std::optional<std::string> send(const std::string& request, std::uint64_t id) override {
    return session_.ask(request + "\n", static_cast<int>(id), std::chrono::seconds(60));
  }
  std::string finish() override {
    EXPECT_EQ(session_.finish(), 0);
    return session_.err();
  }

 private:
  testing::StdioSession session_;
};

class HttpTransport : public Transport {
 public:
  explicit HttpTransport(const testing::RunOptions& options) : port_(testing::free_port()), client_("127.0.0.1", port_) {
    process::Command command;
    command.argv = {testing::wendro_binary().string(), "serve", "--http", "127.0.0.1:" + std::to_string(port_)};
    command.env = std::vector<std::string>{};
    if (const char* path = std::getenv("PATH")) command.env->push_back(std::string("PATH=") + path);
    for (const auto& [name, value] : options.env) command.env->push_back(name + "=" + value);
    command.stdin_null = true;
    command.timeout = testing::scaled(std::chrono::minutes(5));
    running_ = std::async(std::launch::async, [command] { return testing::run_command(command); });
    client_.set_read_timeout(testing::scaled(std::chrono::seconds(60)));
    const auto deadline = std::chrono::steady_clock::now() + testing::scaled(std::chrono::seconds(10));
    while (std::chrono::steady_clock::now() < deadline) {
      if (client_.Post("/", R"({"jsonrpc":"2.0","id":0,"method":"server.version"})", "application/json")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "serve --http did not start";
  }
  ~HttpTransport() override {
    if (running_.valid()) finish();
  }
  std::optional<std::string> send(const std::string& request, std::uint64_t) override {
    auto answer = client_.Post("/", request, "application/json");
    if (!answer || answer->status != 200) return std::nullopt;
    return answer->body;
  }
  std::string finish() override {
    client_.Post("/", R"({"jsonrpc":"2.0","id":0,"method":"server.stop"})", "application/json");
    auto outcome = running_.get();
    if (!outcome) return outcome.error().to_string();
    EXPECT_TRUE(outcome->success()) << outcome->err;
    return outcome->err;
  }

 private:
  int port_;
  httplib::Client client_;
  std::future<Result<process::Outcome>> running_;
};

// ---- one page's run ----

class PageRun {
 public:
  explicit PageRun(const std::string& transport) {
    EXPECT_EQ(sandbox_.run({"config"}).status, 0);  // writes the default configuration
    testing::replace_in_config(sandbox_, "log_level = \"info\"", "log_level = \"debug\"");
    testing::replace_in_config(sandbox_, "name = \"stavrin:auto\"", "name = \"local:m\"");
    testing::replace_in_config(sandbox_, "[decision]\nmodel = \"stavrin:auto\"", "[decision]\nmodel = \"ollama:clef\"");
    testing::replace_in_config(sandbox_, "[update]\nauto = true", "[update]\nauto = false");
    workdir_ = sandbox_.home() / "src" / "demo";
    testing::make_git_repository(workdir_, {"me@example.com"});
    testing::write_text(workdir_ / "Cargo.toml", "[package]\nname = \"demo\"\nversion = \"0.1.0\"\n");
    testing::write_text(workdir_ / "src" / "a.rs", "pub fn parse(text: &str) -> Config {\n    Config::from(text)\n}\n");
    testing::write_text(workdir_ / "tests" / "a_test.rs", "#[test]\nfn parses() {\n    assert!(parse(\"x\").ok());\n}\n");
    testing::git_in(workdir_, {"add", "."});
    testing::git_commit_as(workdir_, "me@example.com");
    normaliser_.folders = {{sandbox_.data().string(), std::string(kPageData)},
                           {workdir_.string(), std::string(kPageWorkdir)}};
    auto options = sandbox_.options();
    for (const auto& [name, value] : models_.env()) options.env[name] = value;
    if (transport == "stdio") transport_ = std::make_unique<StdioTransport>(options, sandbox_.root / "serve.err");
    else transport_ = std::make_unique<HttpTransport>(options);
  }

  // Sends one example; gives the normalised JSON-RPC answer.
  json ask(const Example& example, bool more_follow) {
    std::string request = example.request;
    for (const auto& [real, shown] : normaliser_.folders) {
      for (auto at = request.find(shown); at != std::string::npos; at = request.find(shown, at + real.size()))
        request.replace(at, shown.size(), real);
    }
    const json parsed = json::parse(request);
    const std::string method = parsed.value("method", "");
    if (method == "tool.after") apply_tool_outcomes(parsed.at("params"));
    const std::size_t lessons_before = lesson_count();
    const auto start = std::chrono::steady_clock::now();
    auto line = transport_->send(request, parsed.value("id", 0u));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    log_ += "> " + request + "\n< (" + std::to_string(ms.count()) + " ms) " + line.value_or("(no answer)") + "\n";
    if (method == "session.end" && more_follow) wait_for_lesson(lessons_before);
    if (!line) return json();
    json answer = json::parse(*line, nullptr, false);
    normaliser_.apply(answer);
    log_ += "= " + answer.dump() + "\n";
    return answer;
  }

  std::vector<json> decision_requests() const { return models_.decision_requests(); }

  // What of the data folder others than its owner may read, write or enter
  // (`find -perm /077`), one line each with its mode.
  std::string open_to_others() const {
    std::string out;
    std::error_code ec;
    const fs::path root = sandbox_.data();
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
      struct stat facts {};
      if (::lstat(it->path().c_str(), &facts) != 0 || S_ISLNK(facts.st_mode) || (facts.st_mode & 077) == 0) continue;
      out += fmt::format("{:04o} {}\n", facts.st_mode & 07777, fs::relative(it->path(), root).string());
    }
    return out;
  }

  json normalised(json value) const {
    normaliser_.apply(value);
    return value;
  }

  // What `wendro learning` lists when run in the working folder, as a user
  // would run it after the sessions.
  std::string learning_listing() const {
    const auto run = learning({});
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
  }

  // `wendro learning` with the given words, run in the working folder.
  testing::RunResult learning(const std::vector<std::string>& words) const {
    auto options = sandbox_.options();
    options.cwd = workdir_;
    std::vector<std::string> args = {"learning"};
    args.insert(args.end(), words.begin(), words.end());
    return testing::run_wendro(args, options);
  }

  // What `wendro stats` prints after the sessions.
  std::string stats() const {
    const auto run = testing::run_wendro({"stats"}, sandbox_.options());
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
  }

  // Ends the server and writes the run's log beside the test binary.
  void finish(const std::string& name) {
    const std::string err = transport_->finish();
    std::string folder;
    for (const auto& entry : fs::recursive_directory_iterator(sandbox_.data()))
      folder += fs::relative(entry.path(), sandbox_.data()).string() + "\n";
    std::ofstream(name) << log_ << "\n---- model requests\n" << models_.requests() << "\n---- data folder\n" << folder
                        << "\n---- server log\n" << err;
  }

 private:
  // A tool outcome that reports an edit makes it in the working folder, so
  // that the completion check sees the change the page describes.
  void apply_tool_outcomes(const json& params) {
    for (const json& call : params.value("calls", json::array())) {
      if (call.value("error", true)) continue;
      const json& arguments = call.value("arguments", json::object());
      const fs::path file = workdir_ / arguments.value("file_path", "");
      if (call.value("tool", "") == "Write") testing::write_text(file, arguments.value("content", ""));
      if (call.value("tool", "") == "Edit") {
        std::string text = testing::read_text(file);
        const std::string from = arguments.value("old_string", "");
        const auto at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from << " is not in " << file;
        text.replace(at, from.size(), arguments.value("new_string", ""));
        testing::write_text(file, text);
      }
    }
  }

  std::size_t lesson_count() const {
    std::size_t n = 0;
    const fs::path root = sandbox_.data() / "learning";
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
      const std::string path = it->path().string();
      if (it->path().extension() == ".md" && path.find("/.") == std::string::npos) ++n;
    }
    return n;
  }

  // The end of a session extracts its lessons in the background; the page's
  // next session recalls them, so the run waits for them (a session that
  // teaches nothing makes it wait out the limit).
  void wait_for_lesson(std::size_t before) const {
    for (int i = 0; i < 300 && lesson_count() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  testing::Sandbox sandbox_;
  fs::path workdir_;
  ScriptedModels models_;
  Normaliser normaliser_;
  std::unique_ptr<Transport> transport_;
  std::string log_;
};

struct PageOutcome {
  std::string open_to_others;           // what of the data folder others may read, write or enter
  std::string learning;                 // what `wendro learning` lists in the page's working folder
  std::string stats;                    // what `wendro stats` prints after the page's sessions
  std::vector<json> decision_requests;  // as the decision model received them
};

// Runs the page's examples in order against one server.
PageOutcome run_page_examples(const std::string& page, const std::string& transport) {
  const std::vector<Example> examples = examples_of(page);
  EXPECT_FALSE(examples.empty()) << page << " shows no example request";
  PageRun run(transport);
  for (std::size_t i = 0; i < examples.size(); ++i) {
    const Example& example = examples[i];
    const json answer = run.ask(example, i + 1 < examples.size());
    if (!answer.is_object()) {
      ADD_FAILURE() << page << ":" << example.line << ": no answer over " << transport;
      break;
    }
    if (example.answer) {
      EXPECT_EQ(answer, run.normalised(*example.answer))
          << page << ":" << example.line << " over " << transport << " answers\n"
          << answer.dump(2);
    } else {
      EXPECT_TRUE(answer.contains("result")) << page << ":" << example.line << " over " << transport << ": " << answer;
    }
  }
  std::string name = page;
  std::replace(name.begin(), name.end(), '/', '-');
  run.finish("docs-" + name + "-" + transport + ".log");
  // The page's `/learning evolution` is the session's: the command line
  // refuses the word.
  if (page == "docs/protocol.md") {
    const auto evolution = run.learning({"evolution"});
    EXPECT_EQ(evolution.status, 1);
    EXPECT_EQ(evolution.err, "wendro: unknown subcommand 'evolution' — use: list, show, delete, clear, evolution\n");
  }
  PageOutcome outcome{{}, run.learning_listing(), run.stats(), run.decision_requests()};
  outcome.open_to_others = run.open_to_others();
  return outcome;
}

TEST(DocsE2e, TheReadmeExamplesAnswerAsShown) {
  for (const std::string transport : {"http", "stdio"})
    EXPECT_EQ(run_page_examples("README.md", transport).open_to_others, "") << "over " << transport;
}

// The session's lesson is filed under the project the page's plugin sends,
// which is the one `wendro learning` finds from the working folder, and
// `wendro stats` counts it given; the decision request the models page
// shows is one the session sends.
TEST(DocsE2e, TheProtocolPageSessionAnswersAsShown) {
  std::vector<Fence> shown;
  for (const Fence& fence : fences_of(testing::read_text(kSource / "docs/models.md")))
    if (tagged(fence, "wendro-decision-request")) shown.push_back(fence);
  ASSERT_FALSE(shown.empty()) << "docs/models.md shows no decision request";
  // The data folder is its owner's alone whatever the umask leaves open:
  // lesson files are named by their titles.
  struct Umask {
    mode_t before = ::umask(022);
    ~Umask() { ::umask(before); }
  } group_and_others_open;
  for (const std::string transport : {"http", "stdio"}) {
    const PageOutcome outcome = run_page_examples("docs/protocol.md", transport);
    EXPECT_NE(outcome.learning.find("Run the linters before every commit."), std::string::npos) << outcome.learning;
    EXPECT_EQ(outcome.open_to_others, "") << "over " << transport;
    // The README's reading of the lesson figures: the second session was
    // given the first one's lesson.
    static const std::regex lessons(R"(\n  lessons: (\d+) saved, (\d+) recalled, (\d+) used\n)");
    std::smatch figures;
    ASSERT_TRUE(std::regex_search(outcome.stats, figures, lessons)) << outcome.stats;
    EXPECT_GE(std::stoi(figures[2]), 1) << outcome.stats;
    for (const Fence& fence : shown) {
      const json request = json::parse(fence.body, nullptr, false);
      EXPECT_TRUE(std::find(outcome.decision_requests.begin(), outcome.decision_requests.end(), request) !=
                  outcome.decision_requests.end())
          << "docs/models.md:" << fence.line << ": the session over " << transport
          << " sent the decision model no such request";
    }
  }
}

// A page's prose with every run of white space made one space, so that a
// sentence reads the same however the page wraps it.
std::string prose_of(const std::string& page) {
  std::string out;
  for (const char c : testing::read_text(kSource / page)) {
    const bool space = std::isspace(static_cast<unsigned char>(c)) != 0;
    if (!space) out.push_back(c);
    else if (!out.empty() && out.back() != ' ') out.push_back(' ');
  }
  return out;
}

// The README's MCP server entry, as written there with the sandbox's data
// folder in place of the page's, started by the MCP SDK's own client in a
// project folder with only what an agent's environment holds: its PATH, with
// the folder of the built binary on it, its HOME, and a WENDRO_DATA_DIR of
// its shell. The server is wendro and lists its three tools; the board it
// posts on lands in the folder the entry's `env` names, and the client passes
// on the few variables the README names.
TEST(DocsE2e, TheReadmeMcpEntryStartsTheServer) {
  if (std::string_view(WENDRO_NODE).empty()) GTEST_SKIP() << "node is not installed";
  std::vector<json> entries;
  for (const Fence& fence : fences_of(testing::read_text(kSource / "README.md")))
    if (tagged(fence, "wendro-mcp-entry")) entries.push_back(json::parse(fence.body, nullptr, false));
  ASSERT_EQ(entries.size(), 1u) << "README.md shows no MCP server entry, or more than one";
  ASSERT_TRUE(entries[0].is_object() && entries[0].contains("mcpServers")) << entries[0];
  const json servers = entries[0]["mcpServers"];
  ASSERT_EQ(servers.size(), 1u) << servers;
  json entry = servers.begin().value();
  EXPECT_EQ(entry.value("command", ""), "wendro");
  EXPECT_EQ(entry.value("args", json()), json::array({"mcp"}));
  ASSERT_TRUE(entry.contains("env") && entry["env"].is_object()) << entry;
  EXPECT_EQ(entry["env"], json({{"WENDRO_DATA_DIR", kPageData}})) << entry;
  const std::string prose = prose_of("README.md");
  static const std::regex passed(R"(the npm SDK's stdio client passes only ((`[A-Z]+`(, | and )?)+))");
  std::smatch named;
  ASSERT_TRUE(std::regex_search(prose, named, passed)) << "README.md does not say what the MCP client passes on";
  EXPECT_NE(prose.find("`wendro mcp` asks neither language model, so it needs no key variable."), std::string::npos);

  process::Command modules;
  modules.argv = {"bash", (kSource / "scripts/fetch-npm-data.sh").string(), "--print-dir", "mcp-client"};
  modules.stdin_null = true;
  modules.timeout = std::chrono::minutes(5);
  auto found = testing::run_command(modules);
  ASSERT_TRUE(found && found->success()) << (found ? found->err : found.error().to_string());
  const std::string folder = found->out.substr(0, found->out.find('\n'));

  testing::Sandbox sandbox;
  entry["env"]["WENDRO_DATA_DIR"] = sandbox.data().string();
  const fs::path project = sandbox.home() / "src" / "demo";
  testing::make_git_repository(project, {"me@example.com"});
  const fs::path shell_data = sandbox.root / "shell-data";
  process::Command client;
  client.argv = {WENDRO_NODE, (kSource / "tests/mcp_client/entry_test.mjs").string(), entry.dump(), folder};
  client.env = std::vector<std::string>{
      "PATH=" + testing::wendro_binary().parent_path().string() + ":" + std::getenv("PATH"),
      "HOME=" + sandbox.home().string(), "WENDRO_DATA_DIR=" + shell_data.string()};
  for (std::string& setting : testing::sanitizer_environment()) client.env->push_back(std::move(setting));
  fs::create_directories(sandbox.home());
  client.cwd = project;
  client.stdin_null = true;
  client.timeout = testing::scaled(std::chrono::seconds(60));
  auto ran = testing::run_command(client);
  ASSERT_TRUE(ran) << ran.error().to_string();
  ASSERT_TRUE(ran->success()) << ran->out << ran->err;
  const json out = json::parse(ran->out, nullptr, false);
  ASSERT_TRUE(out.is_object()) << ran->out << ran->err;
  EXPECT_EQ(out.value("server", ""), "wendro");
  EXPECT_EQ(out.value("tools", json()), json::parse(R"(["board","fetch","memory"])"));
  EXPECT_EQ(out.value("posted", false), true) << ran->err;
  std::vector<std::string> inherited = out.value("inherited", std::vector<std::string>{});
  std::string listed;
  for (std::size_t i = 0; i < inherited.size(); ++i)
    listed += (i == 0 ? "" : i + 1 == inherited.size() ? " and " : ", ") + ("`" + inherited[i] + "`");
  EXPECT_EQ(named[1].str(), listed) << "the client passes on " << out.value("inherited", json());

  // The post is in the entry's data folder, under the project of the folder
  // the client started the server in; neither the shell's folder nor the one
  // HOME would give was made.
  std::string posted;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(sandbox.data() / "boards" / "demo", ec);
       !ec && it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) posted += testing::read_text(it->path());
  EXPECT_NE(posted.find("Posted through the README's entry"), std::string::npos) << ran->err;
  EXPECT_FALSE(fs::exists(shell_data));
  EXPECT_FALSE(fs::exists(sandbox.home() / ".local" / "share" / "wendro"));
}

// ---- the waits of unreachable models ----

// A loopback port whose connections the kernel accepts and nobody reads: a
// model that accepts and never answers.
class SilentModel {
 public:
  SilentModel() { fd_ = testing::listen_on_loopback(128, port_); }
  ~SilentModel() { ::close(fd_); }
  SilentModel(const SilentModel&) = delete;
  SilentModel& operator=(const SilentModel&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A sandbox whose main model is `local:m` in the Messages format and whose
// decision model is `ollama:clef`, with the given `[model]` waits
// (`max_retries` stays 1), and the environment that points both at their
// addresses.
testing::RunOptions models_at(const testing::Sandbox& sandbox, const std::string& main_url,
                              const std::string& decision_url, int retry_timeout, int request_timeout_seconds) {
  EXPECT_EQ(sandbox.run({"config"}).status, 0);
  testing::replace_in_config(sandbox, "name = \"stavrin:auto\"", "name = \"local:m\"");
  testing::replace_in_config(sandbox, "[decision]\nmodel = \"stavrin:auto\"", "[decision]\nmodel = \"ollama:clef\"");
  testing::replace_in_config(sandbox, "[update]\nauto = true", "[update]\nauto = false");
  testing::replace_in_config(sandbox, "max_retries = 1\nretry_timeout = 30\n",
                             "max_retries = 1\nretry_timeout = " + std::to_string(retry_timeout) + "\n");
  testing::replace_in_config(sandbox, "request_timeout_seconds = 300\n",
                             "request_timeout_seconds = " + std::to_string(request_timeout_seconds) + "\n");
  auto options = sandbox.options();
  options.env["LOCAL_API_URL"] = main_url;
  options.env["LOCAL_API_MODE"] = "anthropic";
  options.env["OLLAMA_EVALUATION_API_URL"] = decision_url;
  return options;
}

using Seconds = std::chrono::duration<double>;

// One session of `serve --stdio` in a Git working folder, each answer timed.
class TimedSession {
 public:
  TimedSession(const testing::Sandbox& sandbox, const testing::RunOptions& options)
      : workdir_(make_workdir(sandbox)), server_(options, sandbox.root / "serve.err") {}

  const fs::path& workdir() const { return workdir_; }
  testing::StdioServer& server() { return server_; }

  // The answer and the seconds it took.
  std::pair<json, double> ask(const std::string& method, json params) {
    params.update({{"session_id", "s1"}, {"role", "developer"}, {"workdir", workdir_.string()}, {"project", "demo"}});
    const auto start = std::chrono::steady_clock::now();
    const json answer = server_.ask({{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}});
    EXPECT_TRUE(answer.contains("result")) << method << ": " << answer;
    return {answer, Seconds(std::chrono::steady_clock::now() - start).count()};
  }

  // The handshake, the session's start with or without standing
  // instructions, and the user's prompt.
  void open(bool standing_instructions) {
    const json events = {{"tool.before", {"deny"}}, {"tool.after", {"note"}}, {"turn.end", {"continue", "notice"}}};
    ask("initialize", {{"protocol", 1}, {"host", {{"name", "probe"}, {"version", "1"}}}, {"events", events}});
    ask("session.start", {{"source", "startup"},
                          {"system_prompt", standing_instructions ? "You are a careful coding agent." : ""},
                          {"interactive", true},
                          {"can_read_saved_output", false}});
    ask("prompt.submit", {{"prompt", kPrompt}});
  }

  double request_before() {
    const json message = {{"role", "user"}, {"content", kPrompt}, {"timestamp", 1767600000}};
    return ask("request.before", {{"messages", {message}}, {"phase", "turn_start"}, {"turn", "user"}}).second;
  }

  static constexpr std::string_view kPrompt = "Rename parse to parse_config in a.rs.";

 private:
  static fs::path make_workdir(const testing::Sandbox& sandbox) {
    const fs::path workdir = sandbox.home() / "demo";
    testing::make_git_repository(workdir, {"me@example.com"});
    testing::write_text(workdir / "a.rs", "pub fn parse() {}\n");
    testing::git_in(workdir, {"add", "."});
    testing::git_commit_as(workdir, "me@example.com");
    return workdir;
  }

  fs::path workdir_;
  testing::StdioServer server_;
  int id_ = 0;
};

// The waits the models page gives for models that refuse the connection or
// never answer, each from its formula with the case's `[model]` settings:
// a failed main-model call takes its retry waits when refused, and its
// attempts' timeouts with the waits between them when silent; the
// authorizer adds the decision model's 5 seconds before it and stops at its
// 30-second deadline. A turn that changed no file waits at its one turn.end
// for the resolution and the verifier, and the stop after the session for
// its lesson extraction.
TEST(DocsE2e, TheWaitsOfUnreachableModelsAreThoseThePageGives) {
  enum class Turn {
    stops_at_the_edit,  // request.before and the edit's tool.before
    edits,              // and on to the edit's tool.after and two turn.end
    answers,            // request.before, one turn.end that changed no file, session.end and the stop
  };
  struct Case {
    std::string name;
    bool silent;  // else nothing listens on the models' port
    int retry_timeout, request_timeout_seconds;  // [model], with max_retries = 1
    bool standing_instructions;                  // the session has a system prompt to condense at its first request
    Turn turn;
    double request_before, tool_before, turn_end, stop;  // seconds, -1 where not asked; turn_end sums both of an edit
  };
  const std::vector<Case> cases = {
      // No retry wait starts that would end after the authorizer's deadline.
      {"refused, default settings", false, 30, 300, false, Turn::stops_at_the_edit, 0, 0, -1, -1},
      {"refused, retry_timeout = 2", false, 2, 300, true, Turn::edits, 2, 2, 2, -1},
      {"silent, retry_timeout = 1, request_timeout_seconds = 2", true, 1, 2, true, Turn::edits, 2 + 1 + 2,
       5 + 2 + 1 + 2, 2 + 1 + 2, -1},
      {"silent, default settings", true, 30, 300, false, Turn::stops_at_the_edit, 0, 30, -1, -1},
      {"silent, a turn that changed no file", true, 1, 2, false, Turn::answers, 0, -1, 2 * (2 + 1 + 2), 2 + 1 + 2},
  };
  // The cases run side by side: each has its own sandbox, server and port.
  auto run = [](const Case& c) {
    SCOPED_TRACE(c.name);
    testing::Sandbox sandbox;
    std::optional<SilentModel> silent;
    std::optional<testing::RefusingPort> refusing;
    if (c.silent) silent.emplace();
    else refusing.emplace();
    const std::string address = "http://127.0.0.1:" + std::to_string(silent ? silent->port() : refusing->port());
    TimedSession session(sandbox, models_at(sandbox, address + "/v1/messages", address + "/v1/systemone",
                                            c.retry_timeout, c.request_timeout_seconds));
    auto expect_about = [&](const std::string& what, double took, double expected) {
      EXPECT_GE(took, expected - 0.5) << what;
      EXPECT_LE(took, expected + testing::scaled(Seconds(2.5)).count()) << what;
    };
    const json unverified = json::array({"completion not verified: verifier request failed before a usable report"});
    session.open(c.standing_instructions);
    expect_about("request.before", session.request_before(), c.request_before);
    const json end = {{"turn", "user"}, {"answers", {"Renamed parse to parse_config in a.rs."}}, {"requests", 1},
                      {"status", {{"state", "done"}}}};
    if (c.turn == Turn::answers) {
      const auto [checked, took] = session.ask("turn.end", end);
      expect_about("turn.end", took, c.turn_end);
      EXPECT_EQ(checked["result"].value("notice", json::array()), unverified) << checked;
      session.ask("session.end", {{"reason", "exit"}});
      const auto start = std::chrono::steady_clock::now();
      session.server().close_input();
      EXPECT_EQ(session.server().wait(), 0);
      expect_about("the stop", Seconds(std::chrono::steady_clock::now() - start).count(), c.stop);
      return;
    }
    const json edit = {{"id", "c1"}, {"tool", "Edit"}, {"server", ""},
                       {"arguments", {{"file_path", "a.rs"}, {"old_string", "parse("}, {"new_string", "parse_config("}}}};
    const auto [allowed, took] = session.ask("tool.before", {{"calls", {edit}}});
    expect_about("tool.before", took, c.tool_before);
    EXPECT_FALSE(allowed["result"].contains("deny")) << allowed;
    if (c.turn == Turn::edits) {
      testing::write_text(session.workdir() / "a.rs", "pub fn parse_config() {}\n");
      json done = edit;
      done.update({{"error", false}, {"result", "updated"}, {"result_hash", "9f"}, {"size_tokens", 3}, {"mutation", true},
                   {"paths", {"a.rs"}}});
      session.ask("tool.after", {{"calls", {done}}});
      // The first answer is the pre-finish note; the verifier runs meanwhile.
      const auto [note, note_took] = session.ask("turn.end", end);
      EXPECT_TRUE(note["result"].contains("continue")) << note;
      const auto [checked, check_took] = session.ask("turn.end", end);
      expect_about("the second turn.end", note_took + check_took, c.turn_end);
      EXPECT_EQ(checked["result"].value("notice", json::array()), unverified);
    }
    // The background calls still waiting out their retries are not the
    // test's business.
    ::kill(session.server().pid(), SIGKILL);
    session.server().wait();
  };
  std::vector<std::future<void>> running;
  for (const Case& c : cases) running.push_back(std::async(std::launch::async, run, c));
  for (auto& done : running) done.get();
}

// The models page's reading of `Retry-After` on a vendor's 503: the wait
// before the retry is the longer of it and the back-off, in either order.
TEST(DocsE2e, ARetryAfterIsWaitedWhenItIsTheLongerWait) {
  std::string text = testing::read_text(kSource / "docs/models.md");
  std::replace(text.begin(), text.end(), '\n', ' ');
  EXPECT_NE(text.find("does not replace that wait: the longer of the two is waited"), std::string::npos);
  struct Case {
    int retry_timeout, retry_after, waited;
  };
  const Case cases[] = {{1, 3, 3}, {3, 1, 3}};
  auto run = [](const Case& c) {
    SCOPED_TRACE("retry_timeout = " + std::to_string(c.retry_timeout) + ", Retry-After: " +
                 std::to_string(c.retry_after));
    testing::Sandbox sandbox;
    AnthropicFake vendor;
    vendor.push(AnthropicFake::error(503, R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})",
                                     {{"Retry-After", std::to_string(c.retry_after)}}));
    const testing::RefusingPort refusing;
    const std::string refused = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/v1/systemone";
    TimedSession session(sandbox, models_at(sandbox, vendor.url(), refused, c.retry_timeout, 300));
    session.open(true);
    // The one call this request waits for condenses the standing instructions.
    const double took = session.request_before();
    EXPECT_GE(took, c.waited - 0.5);
    EXPECT_LE(took, c.waited + testing::scaled(Seconds(1.5)).count());
    ::kill(session.server().pid(), SIGKILL);
    session.server().wait();
  };
  std::vector<std::future<void>> running;
  for (const Case& c : cases) running.push_back(std::async(std::launch::async, run, c));
  for (auto& done : running) done.get();
}

// ---- the README's claims on the binary ----

// The README's `CLI_<BACKEND>_EXTRA_ARGS`: the arguments reach every tool but
// Codex and Claude Code, and no tool gets the conversation as an argument.
TEST(DocsE2e, TheExtraArgumentsReachTheToolsTheReadmeNames) {
  EXPECT_NE(prose_of("README.md")
                .find("`CLI_<BACKEND>_EXTRA_ARGS` adds arguments of your own to `cursor`, `gemini` and any other "
                      "tool, and nothing to `codex` and `claude`."),
            std::string::npos);
  struct Case {
    std::string backend;
    bool gets_them;
  };
  const Case cases[] = {{"codex", false}, {"claude", false}, {"cursor", true}, {"gemini", true}, {"mytool", true}};
  auto run = [](const Case& c) {
    SCOPED_TRACE(c.backend);
    testing::Sandbox sandbox;
    testing::TempDir records;
    testing::write_text(records.path() / "stdout", "Reviews SQL migrations.\n");
    EXPECT_EQ(sandbox.run({"config"}).status, 0);
    testing::replace_in_config(sandbox, "name = \"stavrin:auto\"", "name = \"cli:" + c.backend + "/m1\"");
    testing::replace_in_config(sandbox, "[update]\nauto = true", "[update]\nauto = false");
    std::string variable = "CLI_" + c.backend;
    for (char& ch : variable) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto options = sandbox.options();
    options.env[variable + "_COMMAND"] = (kSource / "tests/fixtures/cli/fake-tool").string();
    options.env[variable + "_EXTRA_ARGS"] = "--mine --also=1";
    options.env["FAKE_CLI_DIR"] = records.path().string();
    const json system = {{"role", "system"}, {"content", "You review SQL migrations."}, {"timestamp", 1}};
    const json ask = {{"role", "user"}, {"content", "check 004.sql"}, {"timestamp", 2}};
    const json event = {{"session_id", "s1"}, {"role", ""}, {"workdir", "/w"}, {"project", "p"},
                        {"messages", {system, ask}}, {"phase", "turn_start"}, {"turn", "user"}};
    options.stdin_data =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocol":1,"host":{"name":"p","version":"1"},"events":{}}})"
        "\n" +
        json({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "request.before"}, {"params", event}}).dump() + "\n";
    const auto served = testing::run_wendro({"serve", "--stdio"}, options);
    EXPECT_EQ(served.status, 0) << served.err;
    int finished = 0;
    const int runs = std::stoi(testing::read_text(records.path() / "runs"));
    for (int n = 1; n <= runs; ++n) {
      // A background call may still be starting its tool when the server exits.
      if (!fs::exists(records.path() / ("done." + std::to_string(n)))) continue;
      ++finished;
      std::vector<std::string> args;
      std::istringstream recorded(testing::read_text(records.path() / ("args." + std::to_string(n))));
      for (std::string arg; std::getline(recorded, arg, '\0');) args.push_back(arg);
      for (const std::string own : {"--mine", "--also=1"})
        EXPECT_EQ(std::find(args.begin(), args.end(), own) != args.end(), c.gets_them) << own;
      for (const std::string& arg : args) {
        EXPECT_EQ(arg.find("004.sql"), std::string::npos) << arg;
        EXPECT_EQ(arg.find("SQL migrations"), std::string::npos) << arg;
      }
    }
    EXPECT_GT(finished, 0) << served.err;
  };
  std::vector<std::future<void>> running;
  for (const Case& c : cases) running.push_back(std::async(std::launch::async, run, c));
  for (auto& done : running) done.get();
}

// The README's team address with a user name and password in it: `wendro
// diagnostics` writes the support file without them, the record page's team
// check ends as a whole and shows no team, not even the one listed before
// it, and its "Save a support file" refuses the address.
TEST(DocsE2e, ATeamAddressWithAUserNameAndTheSupportFile) {
  EXPECT_NE(prose_of("README.md")
                .find("A team address with a user name or password in it ends the record page's whole team check, "
                      "which then shows no team, not even those listed before it, and its \"Save a support file\" "
                      "(\"Invalid team URL username\", or \"… password\", naming the team); `wendro diagnostics` and "
                      "the `team` commands leave the user name and password out"),
            std::string::npos);
  testing::Sandbox sandbox;
  ASSERT_EQ(sandbox.run({"config"}).status, 0);
  const fs::path config = sandbox.data() / "config" / "config.toml";
  // Closed loopback ports: the probes reach no one. A team without a user
  // name comes first.
  const std::string port = std::to_string(testing::free_port());
  const std::string url = "http://ann-user:ann-pass@127.0.0.1:" + port;
  testing::write_text(config, testing::read_text(config) + "\n[[teams]]\nname = \"first\"\nurl = \"http://127.0.0.1:" +
                                  port + "\"\nkey = \"wnk_docs_first_key\"\nremotes = []\nfolders = [\"~/first\"]\n" +
                                  "\n[[teams]]\nname = \"acme\"\nurl = \"" + url +
                                  "\"\nkey = \"wnk_docs_team_key\"\nremotes = []\nfolders = [\"~/acme\"]\n");
  auto options = sandbox.options();
  options.cwd = sandbox.root.path();
  const auto written = testing::run_wendro({"diagnostics", "--output", "support.json"}, options);
  ASSERT_EQ(written.status, 0) << written.err;
  const std::string file = testing::read_text(sandbox.root / "support.json");
  for (const std::string secret : {"ann-user", "ann-pass", "wnk_docs_team_key"})
    EXPECT_EQ(file.find(secret), std::string::npos) << secret;
  EXPECT_EQ(json::parse(file)["teams"], json::parse(R"([{"answered_200":false,"host":"127.0.0.1","name":"first"},
                                                         {"answered_200":false,"host":"127.0.0.1","name":"acme"}])"));

  std::vector<std::string> env = {std::string("PATH=") + std::getenv("PATH")};
  for (const auto& [name, value] : sandbox.options().env) env.push_back(name + "=" + value);
  testing::UiRun ui({"--no-open"}, env);
  const std::string refused =
      R"({"error":"Invalid team URL username: the url of team `acme` holds a user name: take it out"})";
  const testing::UiReply checked = ui.call("POST", "/v1/setup/teams/check");
  EXPECT_EQ(checked.status, 500);
  EXPECT_EQ(checked.body, refused);
  const testing::UiReply saved = ui.call("GET", "/v1/setup/diagnostics");
  EXPECT_EQ(saved.status, 500);
  EXPECT_EQ(saved.body, refused);
}

// ---- links, commands and variables ----

// A heading's anchor as the page hosts render it: lower case, punctuation
// other than `-` and `_` dropped, spaces made dashes.
std::string anchor_of(const std::string& heading) {
  std::string out;
  for (unsigned char c : heading) {
    if (std::isalnum(c) || c == '-' || c == '_' || c >= 0x80) out.push_back(static_cast<char>(std::tolower(c)));
    else if (c == ' ') out.push_back('-');
  }
  return out;
}

std::set<std::string> anchors_of(const std::string& text) {
  std::set<std::string> out;
  std::istringstream lines(text);
  bool in_fence = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("```")) in_fence = !in_fence;
    if (in_fence || !line.starts_with("#")) continue;
    const auto start = line.find_first_not_of('#');
    if (start == std::string::npos || line[start] != ' ') continue;
    std::string heading = line.substr(start + 1);
    std::erase(heading, '`');
    out.insert(anchor_of(heading));
  }
  return out;
}

TEST(DocsE2e, LinksBetweenThePagesResolve) {
  static const std::regex link(R"(\]\(([^)\s]+)\))");
  for (const std::string& page : kPages) {
    const std::string text = testing::read_text(kSource / page);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), link); it != std::sregex_iterator(); ++it) {
      const std::string target = (*it)[1];
      if (target.starts_with("http://") || target.starts_with("https://")) continue;
      const auto hash = target.find('#');
      const std::string file = target.substr(0, hash);
      const fs::path path = file.empty() ? kSource / page : (kSource / page).parent_path() / file;
      ASSERT_TRUE(fs::exists(path)) << page << " links to " << target << ", which does not exist";
      if (hash != std::string::npos) {
        EXPECT_TRUE(anchors_of(testing::read_text(path)).contains(target.substr(hash + 1)))
            << page << " links to " << target << ", a heading " << path << " lacks";
      }
    }
  }
}

// The command words of a help text's "Commands:" list.
std::set<std::string> commands_in_help(const std::string& help) {
  std::set<std::string> out;
  std::istringstream lines(help);
  bool listing = false;
  for (std::string line; std::getline(lines, line);) {
    if (line == "Commands:") {
      listing = true;
    } else if (listing && line.starts_with("  ")) {
      std::istringstream words(line);
      std::string word;
      words >> word;
      out.insert(word);
    } else {
      listing = false;
    }
  }
  return out;
}

// Text inside backticks and fenced blocks, where commands are written.
std::string code_of(const std::string& text) {
  std::string out;
  for (const Fence& fence : fences_of(text)) out += fence.body + "\n";
  static const std::regex span("`([^`\n]+)`");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), span); it != std::sregex_iterator(); ++it)
    out += (*it)[1].str() + "\n";
  return out;
}

TEST(DocsE2e, EveryCommandThePagesNameExists) {
  testing::Sandbox sandbox;
  const auto help = sandbox.run({"--help"});
  ASSERT_EQ(help.status, 0);
  const std::set<std::string> commands = commands_in_help(help.out);
  ASSERT_TRUE(commands.contains("serve")) << help.out;
  std::map<std::string, std::set<std::string>> subcommands;
  static const std::regex named(R"((?:^|[\s/])wendro ([a-z][a-z-]*)(?: ([a-z][a-z-]*))?)");
  for (const std::string& page : kPages) {
    const std::string code = code_of(testing::read_text(kSource / page));
    for (auto it = std::sregex_iterator(code.begin(), code.end(), named); it != std::sregex_iterator(); ++it) {
      const std::string command = (*it)[1];
      EXPECT_TRUE(commands.contains(command)) << page << " names `wendro " << command << "`";
      if (!commands.contains(command) || command == "help" || !(*it)[2].matched) continue;
      if (!subcommands.contains(command)) subcommands[command] = commands_in_help(sandbox.run({"help", command}).out);
      const std::set<std::string>& known = subcommands[command];
      EXPECT_TRUE(known.empty() || known.contains((*it)[2].str()))
          << page << " names `wendro " << command << " " << (*it)[2] << "`";
    }
  }
}

// Each variable is read by name in the provider library: its key table, a
// model provider or a decision provider.
TEST(DocsE2e, EveryModelVariableThePagesNameIsRead) {
  std::string sources;
  for (const auto& entry : fs::recursive_directory_iterator(kSource / "lumolib"))
    if (entry.path().extension() == ".cpp" || entry.path().extension() == ".hpp")
      sources += testing::read_text(entry.path());
  static const std::regex variable(R"(\b[A-Z][A-Z0-9_]*_API_(KEY|URL|MODE)\b)");
  for (const std::string& page : kPages) {
    const std::string text = testing::read_text(kSource / page);
    std::size_t found = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), variable); it != std::sregex_iterator(); ++it) {
      ++found;
      const std::string name = (*it)[0];
      EXPECT_NE(sources.find("\"" + name + "\""), std::string::npos) << page << " names " << name << ", which no provider reads";
    }
    if (page == "docs/models.md") {
      EXPECT_GT(found, 0u);
    }
  }
}

// The cells of the table rows between a heading and the next heading of its
// level, the header and separator rows left out.
std::vector<std::vector<std::string>> table_rows_under(const std::string& text, const std::string& heading) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(text);
  bool inside = false;
  bool header = true;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("## ")) inside = line == heading;
    if (!inside) continue;
    if (!line.starts_with("|")) {
      header = true;
      continue;
    }
    if (line.starts_with("|---")) continue;
    if (std::exchange(header, false)) continue;
    std::vector<std::string> cells;
    std::istringstream parts(line.substr(1));
    for (std::string cell; std::getline(parts, cell, '|');) cells.push_back(cell);
    rows.push_back(std::move(cells));
  }
  return rows;
}

// The two provider tables of the models page against the provider library:
// every provider of the model catalogue has a row in the main table, every
// provider that answers decision requests one in the decision table, and
// each row names the key variables the library reads for it.
TEST(DocsE2e, TheModelTablesHoldEveryProviderWithItsKey) {
  const std::string text = testing::read_text(kSource / "docs/models.md");
  static const std::regex code("`([^`]+)`");
  for (const auto& [heading, decisions] : {std::pair<std::string, bool>{"## Main model providers", false},
                                           std::pair<std::string, bool>{"## The decision model", true}}) {
    const auto rows = table_rows_under(text, heading);
    ASSERT_FALSE(rows.empty()) << "docs/models.md has no table under " << heading;
    std::set<std::string> shown;
    for (const auto& row : rows) {
      ASSERT_GE(row.size(), 2u) << heading;
      const std::string& first = row[0];
      std::size_t prefixes = 0, known = 0;
      for (auto it = std::sregex_iterator(first.begin(), first.end(), code); it != std::sregex_iterator(); ++it) {
        std::string prefix = (*it)[1];
        if (!prefix.ends_with(':')) continue;  // a pattern such as `cli:<backend>/<model>`
        prefix.pop_back();
        ++prefixes;
        const auto* entry = lumolib::llm::find_key_variables(prefix);
        if (!entry) continue;  // another name of the row's provider, such as `kimi:`
        ++known;
        shown.insert(prefix);
        for (const std::string_view variable : {entry->key, entry->extra})
          EXPECT_TRUE(variable.empty() || row[1].find("`" + std::string(variable) + "`") != std::string::npos)
              << heading << ": the row of `" << prefix << ":` does not name " << variable;
      }
      EXPECT_TRUE(prefixes == 0 || known > 0) << heading << ": the row of " << first << " names no provider";
    }
    for (const auto& entry : lumolib::llm::kProviderKeyVariables) {
      const std::string provider(entry.provider);
      const bool belongs = decisions ? lumolib::evaluation::is_evaluation_provider(provider) : entry.in_catalog;
      EXPECT_EQ(shown.contains(provider), belongs) << heading << ": `" << provider << ":`";
    }
  }
}

// What the models page says of `wendro configure`'s lists: the decision
// providers it offers, the two main-model providers it marks as needing a
// key they can do without, and the two it shows with no mark (on the
// binary); and the README's providers whose model lists are fetched from
// addresses of their own.
TEST(DocsE2e, TheConfigureNotesMatchItsLists) {
  std::string text = testing::read_text(kSource / "docs/models.md");
  std::replace(text.begin(), text.end(), '\n', ' ');
  static const std::regex offered(R"(Its decision list offers ([^;]+);)");
  std::smatch sentence;
  ASSERT_TRUE(std::regex_search(text, sentence, offered)) << "docs/models.md no longer lists configure's decision providers";
  const std::string listed = sentence[1];
  static const std::regex prefix("`([a-z-]+):`");
  std::vector<std::string> shown;
  for (auto it = std::sregex_iterator(listed.begin(), listed.end(), prefix); it != std::sregex_iterator(); ++it)
    shown.push_back((*it)[1]);
  std::vector<std::string> offered_names;
  for (const auto& choice : config::model_provider_choices(true)) offered_names.push_back(choice.name);
  EXPECT_EQ(shown, offered_names);
  EXPECT_NE(text.find("marks `local` and `ollama` as needing `LOCAL_API_KEY` and `OLLAMA_API_KEY`"), std::string::npos);
  for (const auto& [provider, variable] : {std::pair{"local", "LOCAL_API_KEY"}, std::pair{"ollama", "OLLAMA_API_KEY"}}) {
    const auto choice = config::find_provider_choice(false, provider);
    ASSERT_TRUE(choice) << provider;
    EXPECT_EQ(choice->key_variables, std::vector<std::string>{variable}) << provider;
  }

  EXPECT_NE(text.find("`chatgpt` and `google-vertex`, which read no key variable but a sign-in or a credentials "
                      "file, bear no mark"),
            std::string::npos);
  testing::Sandbox sandbox;
  ASSERT_EQ(sandbox.run({"config"}).status, 0);
  testing::PtyRun run(sandbox);
  ASSERT_TRUE(run.wait_for("Choose the main model's provider")) << run.output();
  // Each name typed as the filter puts its provider first and selected,
  // shown with its mark; Ctrl-U clears the filter.
  for (const std::string label :
       {"chatgpt", "google-vertex", "local \u2014 needs LOCAL_API_KEY", "ollama \u2014 needs OLLAMA_API_KEY"}) {
    run.send(label.substr(0, label.find(' ')));
    EXPECT_TRUE(run.wait_for("\x1b[7m> " + label + "\x1b[0m")) << label << "\n" << run.output();
    run.send("\x15");
  }
  run.send("\x03");
  EXPECT_EQ(run.finish(), 1) << run.output();

  // Fetched from the provider's own address whatever its address variable says.
  testing::ScopedEnv elsewhere{{"OPENROUTER_API_URL", "http://127.0.0.1:9/v1/chat/completions"},
                               {"OLLAMA_API_URL", "http://127.0.0.1:9/v1/chat/completions"}};
  std::vector<std::string> fetched;
  for (const auto& choice : config::model_provider_choices(false)) {
    if (!choice.list_address || !choice.models.empty()) continue;
    fetched.push_back(choice.name);
    EXPECT_TRUE(choice.list_address->starts_with("https://")) << *choice.list_address;
    EXPECT_EQ(choice.list_address->find("127.0.0.1"), std::string::npos) << *choice.list_address;
  }
  EXPECT_EQ(fetched, (std::vector<std::string>{"openrouter", "ollama", "opencode-zen", "opencode-go"}));
  EXPECT_NE(prose_of("README.md")
                .find("The model lists of `openrouter`, `ollama`, `opencode-zen` and `opencode-go`, which `wendro "
                      "configure` and the record page's Config page fetch when you pick one of those providers: from "
                      "each provider's own public address, which no `*_API_URL` variable changes"),
            std::string::npos);
}

// ---- texts that say what did not happen ----

// The protocol page's bound on a line of `serve --stdio`: a line of 32 MiB
// (its line end not counted) is answered; a longer one is not read, but is
// answered with an error for its `id` wherever the id stands (found as the
// line passes: at its start, at its end after 50 MB of emoji escaped as
// surrogate pairs, at the end of the input with no line end), said once on
// standard error; one with no id gets no answer, one line on standard error;
// the lines after each are read.
TEST(DocsE2e, AStdioLineOverThirtyTwoMebibytesIsAnsweredForItsId) {
  EXPECT_NE(prose_of("docs/protocol.md")
                .find("A line of more than 32 MiB (33,554,432 bytes, its line end not counted) is not read"),
            std::string::npos);
  constexpr std::size_t kBound = 33'554'432;
  const auto request = [](int id, std::size_t length) {
    std::string text = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"server.version","params":{"pad":")";
    text.append(length - text.size() - 3, 'x');
    return text + "\"}}";
  };
  // The id last: {"jsonrpc":"2.0","method":…,"params":{"pad":"…"},"id":N}.
  const auto id_last = [](int id, std::size_t length, std::string_view fill) {
    std::string text = R"({"jsonrpc":"2.0","method":"server.version","params":{"pad":")";
    const std::string end = R"("},"id":)" + std::to_string(id) + "}";
    while (text.size() + end.size() < length) text += fill;
    return text + end;
  };
  std::string no_id = request(0, kBound + 100);
  no_id.replace(no_id.find(R"("id":0,)"), 7, "");
  testing::Sandbox sandbox;
  const std::string input = request(1, kBound) + "\r\n" + request(2, kBound + 1) + "\n" + request(3, kBound) + "\n" +
                            id_last(4, kBound + 5, "x") + "\r\n" + id_last(5, 50'000'000, "\\ud83d\\ude00") + "\n" +
                            no_id + "\n" + request(6, kBound) + "\n" + id_last(7, kBound + 64, "x");
  auto options = sandbox.options();
  options.stdin_data = input;
  options.timeout = std::chrono::seconds(60);
  const auto run = testing::run_wendro({"serve", "--stdio"}, options);
  EXPECT_EQ(run.status, 0) << run.err;
  for (const int id : {1, 3, 6}) {
    const auto line = testing::rpc_response_line(run.out, id);
    ASSERT_TRUE(line) << id << run.out;
    EXPECT_TRUE(nlohmann::json::parse(*line).contains("result")) << *line;
  }
  for (const int id : {2, 4, 5, 7}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(testing::rpc_response_line(run.out, id),
              R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                  R"(,"error":{"code":-32600,"message":"invalid request: the line is longer than 33554432 bytes"}})");
    const std::string said =
        "wendro: request " + std::to_string(id) + " is answered with an error: the line is longer than 33554432 bytes\n";
    EXPECT_NE(run.err.find(said), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(said), run.err.rfind(said)) << run.err;
  }
  EXPECT_FALSE(testing::rpc_response_line(run.out, 0)) << run.out;
  const std::string ignored =
      "wendro: ignoring a message that is not a JSON-RPC request: the line is longer than 33554432 bytes\n";
  EXPECT_NE(run.err.find(ignored), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find(ignored), run.err.rfind(ignored)) << run.err;
}


// `wendro configure` run to the typed model id of one provider, through its
// list's "other" entry: the entry as the list shows it, then what a refused
// id is answered.
struct TypedRefusal {
  bool decision;
  std::string provider;
  std::string refused_id;
};

std::string configure_to_refusal(const testing::Sandbox& sandbox, const TypedRefusal& refusal) {
  testing::PtyRun run(sandbox);
  EXPECT_TRUE(run.wait_for("Choose the main model's provider")) << run.output();
  if (refusal.decision) {
    // The configured main model again, then the decision model's list.
    run.send("stavrin\r");
    EXPECT_TRUE(run.wait_for("Choose the main model on stavrin.")) << run.output();
    run.send("\r");
    EXPECT_TRUE(run.wait_for("Choose the decision model's provider")) << run.output();
  }
  run.send(refusal.provider);
  EXPECT_TRUE(run.wait_for("> " + refusal.provider)) << run.output();
  run.send("\r");
  EXPECT_TRUE(run.wait_for("model on " + refusal.provider + ".")) << run.output();
  run.send("other");
  EXPECT_TRUE(run.wait_for("> other")) << run.output();
  run.send("\r");
  EXPECT_TRUE(run.wait_for("model id on " + refusal.provider)) << run.output();
  run.send(refusal.refused_id + "\r");
  EXPECT_TRUE(run.wait_for("shows the list.")) << run.output();
  // Asked again; Esc (which the terminal passes on before raw mode is back,
  // unlike Ctrl-C) goes back to the providers, whose list Ctrl-C leaves.
  EXPECT_TRUE(run.wait_for("model id on " + refusal.provider)) << run.output();
  run.send("\x1b");
  EXPECT_TRUE(run.wait_for("model's provider")) << run.output();
  run.send("\x03");
  EXPECT_EQ(run.finish(), 1) << run.output();
  std::string shown = run.output();
  // The terminal's line ends and the list's highlighting.
  for (const std::string_view noise : {"\r", "\x1b[7m", "\x1b[0m"})
    for (auto at = shown.find(noise); at != std::string::npos; at = shown.find(noise)) shown.erase(at, noise.size());
  return shown;
}

// What the texts a user meets first say when something did not happen,
// each run on the binary: a .env file refused for its length set nothing;
// the model list of a provider that takes only its models says so on its
// "other" entry, and a typed id it refuses is answered with what it takes.
TEST(DocsE2e, TextsSayWhatDidNotHappen) {
  testing::Sandbox sandbox;
  ASSERT_EQ(sandbox.run({"config"}).status, 0);
  {
    testing::Sandbox large;
    ASSERT_EQ(large.run({"config"}).status, 0);
    testing::replace_in_config(large, "name = \"stavrin:auto\"", "name = \"local:m\"");
    const fs::path env = large.data() / "config" / ".env";
    testing::write_text(env, "LOCAL_API_KEY=from-the-file\n" + std::string(1 << 20, '#') + "\n");
    const auto run = large.run({"config"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "wendro: " + env.string() +
                           " was not read in full: the file is larger than 1048576 bytes, so none of it was read\n");
    EXPECT_NE(run.out.find("model: local:m\n  LOCAL_API_KEY: not set\n"), std::string::npos) << run.out;
  }
  const std::string models = prose_of("docs/models.md");
  const struct {
    TypedRefusal refusal;
    std::vector<std::string> shown;
  } cases[] = {
      {{false, "openai", "gpt-7-new"},
       {"> other \u2014 type a model id that is not in this list (openai takes only versions of these)",
        "Provider 'openai' does not support model 'gpt-7-new'\nopenai takes only the models of its list and versions of "
        "them (a dated one, say); Esc goes back, and choosing openai again shows the list."}},
      {{false, "cerebras", "gpt-oss-121b"},
       {"> other \u2014 type a model id that is not in this list (cerebras takes no other)",
        "Provider 'cerebras' does not support model 'gpt-oss-121b'\ncerebras takes only the models of its list; Esc goes "
        "back, and choosing cerebras again shows the list."}},
      {{true, "openai", "gpt-7-new"},
       {"> other \u2014 type a model id that is not in this list (openai takes no other)",
        "provider openai does not serve evaluation model gpt-7-new\nopenai takes only the models of its list; Esc goes "
        "back, and choosing openai again shows the list."}},
  };
  for (const auto& c : cases) {
    const std::string shown = configure_to_refusal(sandbox, c.refusal);
    for (const std::string& text : c.shown)
      EXPECT_NE(shown.find(text), std::string::npos)
          << (c.refusal.decision ? "decision " : "main ") << c.refusal.provider << ": " << text << "\n" << shown;
  }

  // The models page names the providers that take only their models.
  std::vector<std::string> only_listed, versions;
  for (const auto& choice : config::model_provider_choices(false)) {
    if (choice.ids == lumolib::llm::ModelIdRule::listed) only_listed.push_back("`" + choice.name + "`");
    if (choice.ids == lumolib::llm::ModelIdRule::listed_or_built_on) versions.push_back("`" + choice.name + "`");
  }
  std::sort(only_listed.begin(), only_listed.end());
  std::sort(versions.begin(), versions.end());
  const auto listing = [](std::vector<std::string> names) {
    const std::string last = names.back();
    names.pop_back();
    return fmt::format("{} and {}", fmt::join(names, ", "), last);
  };
  EXPECT_NE(models.find("as the main model " + listing(only_listed) + " take no other id, and " + listing(versions) +
                        " only versions of the listed ones"),
            std::string::npos);
  std::vector<std::string> decision_listed;
  for (const auto& choice : config::model_provider_choices(true))
    if (choice.ids == lumolib::llm::ModelIdRule::listed) decision_listed.push_back("`" + choice.name + "`");
  EXPECT_NE(models.find("as the decision model " + listing(decision_listed) + " take no other, and `reroziva` only"),
            std::string::npos);
}

// ---- what a start says of its models ----

// The one block of a page tagged `tag`, a single line without its line end.
std::string shown_line(const std::string& page, std::string_view tag) {
  std::vector<std::string> found;
  for (const Fence& fence : fences_of(testing::read_text(kSource / page)))
    if (tagged(fence, tag)) found.push_back(fence.body);
  EXPECT_EQ(found.size(), 1u) << page << " shows no block tagged " << tag << ", or more than one";
  if (found.empty()) return "(none)";
  std::string line = found[0];
  if (line.ends_with('\n')) line.pop_back();
  return line;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A sandbox with its configuration written and no release check, whose
// gateway address is a closed loopback port: no model is reached.
testing::RunOptions unreachable_gateway(const testing::Sandbox& sandbox) {
  EXPECT_EQ(sandbox.run({"config"}).status, 0);
  testing::replace_in_config(sandbox, "[update]\nauto = true", "[update]\nauto = false");
  auto options = sandbox.options();
  options.env["STAVRIN_API_URL"] = "http://127.0.0.1:" + std::to_string(testing::free_port());
  return options;
}

// What an agent sends first: the handshake, the session's start, the
// user's prompt and a tool call the authorizer asks the decision model about.
std::vector<std::string> first_requests(const testing::Sandbox& sandbox) {
  const fs::path workdir = sandbox.home() / "src" / "demo";
  testing::make_git_repository(workdir, {"me@example.com"});
  const json facts = {{"session_id", "s1"}, {"role", "developer"}, {"workdir", workdir.string()}, {"project", "demo"}};
  const auto request = [&](int id, const std::string& method, json params) {
    if (method != "initialize") params.update(facts);
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump();
  };
  const json events = {{"tool.before", {"deny"}}, {"turn.end", {"continue", "notice"}}};
  const json call = {{"id", "c1"}, {"tool", "Bash"}, {"server", ""}, {"arguments", {{"command", "rm -rf build"}}}};
  const json host = {{"name", "probe"}, {"version", "1"}};
  const json start = {
      {"source", "startup"}, {"system_prompt", ""}, {"interactive", true}, {"can_read_saved_output", false}};
  return {request(1, "initialize", {{"protocol", 1}, {"host", host}, {"events", events}}),
          request(2, "session.start", start),
          request(3, "prompt.submit", {{"prompt", "Clean up the build folder."}}),
          request(4, "tool.before", {{"calls", {call}}})};
}

testing::RunResult serve_stdio(testing::RunOptions options, const std::vector<std::string>& requests) {
  for (const std::string& line : requests) options.stdin_data += line + "\n";
  return testing::run_wendro({"serve", "--stdio"}, options);
}

// A decision model its provider does not serve is said once by `config` and
// at the start of each command that asks it, worded for what that command
// asks it, at log level none and through a session that asks it; `config`
// still succeeds, and `mcp`, which asks no model, says nothing of it. The
// `ui` and `instance` runs end right after their start here (the port is
// held, and the team server refuses plain text beyond loopback): what they
// said before is what a start says.
TEST(DocsE2e, ADecisionModelItsProviderDoesNotServeIsSaidOnceAtEachStart) {
  const std::string refusal = shown_line("docs/models.md", "wendro-refusal");
  const std::string prose = prose_of("docs/models.md");
  EXPECT_NE(prose.find("`wendro config` and the start of `serve` and `connect` print on standard error, whatever the "
                       "`log_level`,"),
            std::string::npos);
  EXPECT_NE(prose.find("`mcp` asks no model and says nothing of it."), std::string::npos);
  const std::string supervised = "which lets the agent go on";
  ASSERT_NE(refusal.find(supervised), std::string::npos) << refusal;
  const auto worded = [&](const std::string& outcome) {
    if (outcome.empty()) return std::string();
    if (outcome != supervised) {
      EXPECT_NE(prose.find("\"" + outcome + "\""), std::string::npos) << outcome;
    }
    std::string line = refusal;
    return line.replace(line.find(supervised), supervised.size(), outcome);
  };
  testing::Sandbox sandbox;
  const auto options = unreachable_gateway(sandbox);
  testing::replace_in_config(sandbox, "log_level = \"info\"", "log_level = \"none\"");
  testing::replace_in_config(sandbox, "[decision]\nmodel = \"stavrin:auto\"",
                             "[decision]\nmodel = \"openai:gpt-7-new\"");
  testing::replace_in_config(sandbox, "listen = \"127.0.0.1:7870\"",
                             "listen = \"0.0.0.0:" + std::to_string(testing::free_port()) + "\"");
  const SilentModel held;  // a port that is taken
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> requests;
    int status;
    std::string outcome;  // what the unanswered questions mean; none when it asks no model
  } cases[] = {
      {{"config"}, {}, 0, supervised},
      {{"serve", "--stdio"}, first_requests(sandbox), 0, supervised},
      {{"connect"}, first_requests(sandbox), 0, supervised},
      {{"mcp"}, {}, 1, ""},
      {{"ui", "--no-open", "--port", std::to_string(held.port())}, {}, 1,
       "so the memory import reviews and imports no passage"},
      {{"instance"}, {}, 1, "so two people's same rule never becomes one team rule"},
  };
  for (const auto& c : cases) {
    auto run_options = options;
    for (const std::string& line : c.requests) run_options.stdin_data += line + "\n";
    const auto run = testing::run_wendro(c.args, run_options);
    EXPECT_EQ(run.status, c.status) << c.args[0] << ": " << run.err;
    const std::string expected = worded(c.outcome);
    if (expected.empty()) {
      EXPECT_EQ(run.err.find("cannot answer"), std::string::npos) << c.args[0] << ": " << run.err;
    } else {
      EXPECT_EQ(occurrences(run.err, expected + "\n"), 1u) << c.args[0] << ": " << run.err;
      EXPECT_EQ(occurrences(run.err, "cannot answer"), 1u) << c.args[0] << ": " << run.err;
    }
  }
}

// The README's line of a start without a key, from `serve --http` as `make
// run` starts it, once through the session the issue met; none when the key
// is set, when both providers serve without one, or at log level none.
TEST(DocsE2e, AStartWithoutAKeySaysSoOnce) {
  const std::string shown = shown_line("README.md", "wendro-start-line");
  {
    testing::Sandbox sandbox;
    const auto options = unreachable_gateway(sandbox);
    HttpTransport server(options);
    std::uint64_t id = 0;
    for (const std::string& request : first_requests(sandbox)) EXPECT_TRUE(server.send(request, ++id)) << request;
    std::string err = server.finish();
    Normaliser normaliser;
    normaliser.folders = {{sandbox.data().string(), std::string(kPageData)}};
    EXPECT_EQ(occurrences(normaliser.text(err), shown + "\n"), 1u) << err;
  }
  const struct {
    std::string name;
    std::vector<std::pair<std::string, std::string>> edits;
    std::map<std::string, std::string> env;
  } quiet[] = {
      {"the key set", {}, {{"STAVRIN_API_KEY", "k"}}},
      {"providers that serve without a key",
       {{"name = \"stavrin:auto\"", "name = \"local:m\""},
        {"[decision]\nmodel = \"stavrin:auto\"", "[decision]\nmodel = \"ollama:clef\""}},
       {}},
      {"log level none", {{"log_level = \"info\"", "log_level = \"none\""}}, {}},
  };
  for (const auto& c : quiet) {
    testing::Sandbox sandbox;
    auto options = unreachable_gateway(sandbox);
    for (const auto& [from, to] : c.edits) testing::replace_in_config(sandbox, from, to);
    for (const auto& [name, value] : c.env) options.env[name] = value;
    const auto run = serve_stdio(options, {});
    EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
    EXPECT_EQ(run.err.find("no key"), std::string::npos) << c.name << ": " << run.err;
  }
}

// The models page's Health entry of a call made without a key: the decision
// model's question, refused for want of STAVRIN_API_KEY, keeps the text of
// its kind with the cause beside it.
TEST(DocsE2e, TheHealthPageSaysWhenACallHadNoKey) {
  const std::string text = "The model call failed: not authorized (401/403). No key is set: STAVRIN_API_KEY.";
  EXPECT_NE(prose_of("docs/models.md").find("(\"" + text + "\")"), std::string::npos);
  testing::Sandbox sandbox;
  const auto served = serve_stdio(unreachable_gateway(sandbox), first_requests(sandbox));
  ASSERT_EQ(served.status, 0) << served.err;
  std::vector<std::string> env = {std::string("PATH=") + std::getenv("PATH")};
  for (const auto& [name, value] : sandbox.options().env) env.push_back(name + "=" + value);
  testing::UiRun ui({"--no-open"}, env);
  const testing::UiReply health = ui.call("GET", "/v1/health?days=1");
  ASSERT_EQ(health.status, 200) << health.body;
  std::vector<std::string> messages;
  for (const json& error : json::parse(health.body).value("errors", json::array()))
    if (error.value("source", "") == "authorize") messages.push_back(error.value("message", ""));
  EXPECT_NE(std::find(messages.begin(), messages.end(), text), messages.end()) << health.body;
}

}  // namespace
}  // namespace wendro
