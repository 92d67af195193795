// The pellomar worker and the turn scorer on the real binary: the worker
// command's outputs and files, its wire (ping, token, event counts, scores
// against a NumPy forward pass, shutdown), and `serve` scoring turns.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/anthropic_fake.hpp"
#include "tests/support/children.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/hub_fake.hpp"
#include "wendro/core/sha256.hpp"
#include "wendro/pellomar/protocol.hpp"

namespace wendro::pellomar {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Holds a loadable export in `model`, one with another format number in `format2`, and
// `expected.json` with the event lists and the scores they must give.
const fs::path kFixture = PELLOMAR_FIXTURE_DIR;

// Rebuilds the file name the worker derives from its model string, so the hash only matches if
// `model` is spelled as the worker spells it: a canonical folder path, or a repository and prefix
// joined as "zanth/pellomar#latest" with no spaces around the `#`.
fs::path endpoint_in(const fs::path& runtime, const std::string& model) {
  return runtime / "wendro" / ("pellomar-" + sha256::hex_digest("pellomar-1:" + model) + ".json");
}

// Whether a worker process runs with `runtime` as its runtime folder (one
// that another process started, which the test cannot wait for itself).
bool worker_runs_in(const fs::path& runtime) {
  // Compared against a whole environment entry, so a runtime folder whose path merely begins with
  // this one does not match.
  const std::string wanted = "XDG_RUNTIME_DIR=" + runtime.string();
  // With the error code passed in, a `/proc` that cannot be opened gives an empty loop and the
  // answer false instead of an exception.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    // Process folders in `/proc` have purely numeric names; entries such as `self` or `meminfo`
    // are skipped.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
    const std::string command((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    // Arguments in `cmdline` are separated by NUL bytes. Including the NUL in the search demands
    // that the argument ends there, so one that only begins with "pellomar-worker" is not taken
    // for the command.
    if (command.find(std::string("pellomar-worker") + '\0') == std::string::npos) continue;
    // A process that has ended meanwhile, or whose environment may not be read, leaves the stream
    // without data; the loop below then finds nothing and the scan moves on.
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    for (std::string variable; std::getline(environ, variable, '\0');)
      if (variable == wanted) return true;
  }
  return false;
}

// A worker process started by the test, its standard output piped.
struct Worker {
  // Positive while there is a child to reap; `wait_exit` sets it back to -1 once the child is
  // collected, which tells the destructor to leave it alone.
  pid_t pid = -1;
  // Read end of the pipe, owned by this object and closed in the destructor.
  int out = -1;
  Worker(const fs::path& runtime, const fs::path& home, const std::string& model,
         std::vector<std::string> extra_env = {}) {
    int p[2];
    // A constructor cannot use the ASSERT macros, since they return from the enclosing function,
    // so a failed pipe is recorded and construction goes on.
    EXPECT_EQ(::pipe(p), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The actions run in the child in the order they are added: the write end becomes standard
    // output, then the child drops the read end it has no use for.
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    std::vector<std::string> env{"XDG_RUNTIME_DIR=" + runtime.string(), "HOME=" + home.string(), "PATH=/usr/bin:/bin"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    pid = testing::spawn_child({testing::wendro_binary().string(), "pellomar-worker", "--model", model}, env, &fa);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    // The parent's write end is closed by now. Were it still open, `first_line` would never see
    // end of file from a worker that exits without printing, and would block.
    out = p[0];
  }
  // Reads up to and including the newline, one byte at a time so that nothing after the line is
  // taken from the pipe. Returns an empty string if the worker closes its output without writing.
  // There is no timeout: the call blocks until a line or end of file arrives.
  std::string first_line() {
    std::string line;
    char c;
    while (::read(out, &c, 1) == 1) {
      line.push_back(c);
      if (c == '\n') break;
    }
    return line;
  }
  // Gives the exit code, or 128 plus the signal number in the shell's manner: exit(3) gives 3,
  // death by SIGKILL gives 137. If the worker is still running after the scaled ten seconds the
  // result is -1 and `pid` stays set, leaving the kill to the destructor.
  int wait_exit() {
    const std::optional<int> status = testing::wait_child_for(pid, testing::scaled(std::chrono::seconds(10)));
    if (!status) return -1;
    // The child is reaped, so its number may be reused by the system; forgetting it keeps the
    // destructor from signalling an unrelated process.
    pid = -1;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
  }
  // Runs on early returns from a failed ASSERT too, so a test that stops halfway does not leave
  // its worker behind.
  ~Worker() {
    if (pid > 0) testing::stop_child(pid, SIGKILL);
    if (out >= 0) ::close(out);
  }
};

// One raw exchange: the bytes the worker sends back for `line`.
std::string raw_exchange(std::uint16_t port, const std::string& line) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port and the address go into the structure in network byte order.
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  std::string got;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The ten seconds apply to each wait, not to the whole exchange. On a timeout, whatever has
    // arrived so far is returned.
    if (::poll(&p, 1, 10000) <= 0) break;
    const auto n = ::read(fd, buf, sizeof buf);
    // Zero means the worker closed the connection, which is the normal end of an answer. A close
    // with no bytes before it therefore yields an empty string, the result the wrong-token checks
    // look for.
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

std::vector<TraceEvent> events_of(const json& list) {
  std::vector<TraceEvent> out;
  // The parse result is dereferenced unchecked, so the list must hold only valid events, as the
  // fixture's does.
  for (const json& e : list) out.push_back(*parse_trace_event(e.dump()));
  return out;
}

TEST(PellomarWorkerE2E, EmptyRepositoryIsRefused) {
  testing::Sandbox sandbox;
  auto options = sandbox.options();
  options.env["XDG_RUNTIME_DIR"] = (sandbox.root / "run").string();
  // The text before `#` is the repository and the text after it the prefix; "#x" has an empty
  // repository.
  auto run = testing::run_wendro({"pellomar-worker", "--model", "#x"}, options);
  EXPECT_NE(run.status, 0);
  // The refusal comes before any ready line, so standard output stays empty and the reason appears
  // only on standard error.
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "wendro: Pellomar model repository and prefix must not be empty\n");
}

TEST(PellomarWorkerE2E, WrongExportFormatFailsWithOneReadyLine) {
  testing::Sandbox sandbox;
  auto options = sandbox.options();
  const fs::path runtime = sandbox.root / "run";
  fs::create_directories(runtime);
  options.env["XDG_RUNTIME_DIR"] = runtime.string();
  // The canonical path has its symbolic links resolved. The endpoint name is a hash of the model
  // string, so another spelling of the same folder would make `endpoint_in` point to a different
  // file.
  const std::string folder = fs::canonical(kFixture / "format2").string();
  auto run = testing::run_wendro({"pellomar-worker", "--model", folder}, options);
  EXPECT_NE(run.status, 0);
  // A failure to load is told twice: as an `Err` ready line for the process that started the
  // worker, and as the usual message on standard error.
  EXPECT_EQ(run.out, "{\"Err\":\"pellomar export format 2 is not the supported 1\"}\n");
  EXPECT_EQ(run.err, "wendro: pellomar export format 2 is not the supported 1\n");
  const fs::path endpoint = endpoint_in(runtime, folder);
  // The owner file shares the endpoint's name apart from its extension and is there even after a
  // failed load, whereas the endpoint file is absent. `replace_extension` changes its object,
  // hence the copy.
  EXPECT_TRUE(fs::exists(fs::path(endpoint).replace_extension("owner")));
  EXPECT_FALSE(fs::exists(endpoint));
}

TEST(PellomarWorkerE2E, ServesPingScoresAndShutdown) {
  testing::TempDir root;
  const fs::path runtime = root / "run";
  fs::create_directories(runtime);
  fs::create_directories(root / "home");
  const std::string folder = fs::canonical(kFixture / "model").string();
  Worker worker(runtime, root / "home", folder);
  // The ready line is also the synchronisation point: once it has been read, the endpoint file is
  // expected to exist, so the checks below read it without polling.
  ASSERT_EQ(worker.first_line(), "{\"Ok\":null}\n");

  const fs::path path = endpoint_in(runtime, folder);
  const std::string text = testing::read_text(path);
  // Fixes the exact text, including key order and the lack of spaces, which parsing as JSON would
  // let pass. The `re` delimiter is needed because the pattern itself contains `)"`, which would
  // end a plain raw string.
  const std::regex shape(R"re(\{"protocol":1,"model":"([^"]*)","port":(\d+),"token":"([0-9a-f]{64})","pid":(\d+)\})re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, shape)) << text;
  EXPECT_EQ(m[1].str(), folder);
  EXPECT_EQ(std::stoi(m[4].str()), worker.pid);
  // The file holds the token, so it must be readable and writable by its owner alone (0600); the
  // folder around it must be 0700.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(runtime / "wendro").permissions() & fs::perms::all, fs::perms::owner_all);
  auto endpoint = read_endpoint_json(text);
  ASSERT_TRUE(endpoint);

  // A second worker for the same model is refused before any ready line.
  {
    Worker second(runtime, root / "home", folder);
    // An empty line here means that end of file came first, so the second worker ended without
    // reporting either success or failure on its output.
    EXPECT_EQ(second.first_line(), "");
    EXPECT_NE(second.wait_exit(), 0);
  }

  // A request is one line of JSON ended by a newline. It is written by hand here, not through
  // `send_pellomar_request`, so that the bytes in both directions are pinned down.
  EXPECT_EQ(raw_exchange(endpoint->port, R"({"token":")" + endpoint->token + R"(","request":{"op":"ping"}})" "\n"),
            R"({"Ok":{"op":"ready","model":")" + folder + R"(","pid":)" + std::to_string(worker.pid) + "}}\n");
  // Three wrong tokens of 64, 65 and 63 characters: one of the right length, the real one with a
  // character added, and the real one without its first. Each must get no bytes back at all, so a
  // match on only part of the token would show up here.
  for (const std::string& token : {std::string(64, '0'), endpoint->token + "0", endpoint->token.substr(1)})
    EXPECT_EQ(raw_exchange(endpoint->port, R"({"token":")" + token + R"(","request":{"op":"ping"}})" "\n"), "");

  const json expected = json::parse(testing::read_text(kFixture / "expected.json"));
  // Sends one score request under the given session name. The events are taken by value because
  // the request keeps them, and the result carries either the response or the error whose text is
  // checked below.
  auto score = [&](const std::string& session, std::vector<TraceEvent> events) {
    PellomarRequest r;
    r.op = PellomarRequest::Op::score;
    r.session = session;
    r.events = std::move(events);
    return send_pellomar_request(*endpoint, std::move(r));
  };
  const std::vector<TraceEvent> user{make_trace_text_event("steer", "gate", "x")};
  // Both ends of the permitted count are tried: no events here, and 4097 below, with the same
  // message expected for each.
  auto none = score("s", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "Pellomar request has an invalid event count");
  std::vector<TraceEvent> many(4097, *parse_trace_event(R"({"kind":"user_turn","text":"a"})"));
  auto too_many = score("s", many);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().to_string(), "Pellomar request has an invalid event count");
  // The count is fine in this request; it is refused for its order, since the first event of a
  // session has to be a user turn.
  auto assistant_first = score("s", {*parse_trace_event(R"({"kind":"assistant","text":"a"})")});
  ASSERT_FALSE(assistant_first);
  EXPECT_EQ(assistant_first.error().to_string(), "pellomar: a session starts with a user turn, got assistant");

  for (const char* name : {"one", "long"}) {
    const json& want = expected[name]["scores"];
    std::vector<TraceEvent> events = events_of(expected[name]["events"]);
    // Scored twice, the second time grown from a prefix the worker cached.
    if (events.size() > 2) {
      // Sends the first two events under the same session name, so the full list that follows
      // extends a conversation the worker has already seen. The expected numbers do not depend on
      // that, so a reused prefix must give the same scores as a full pass.
      ASSERT_TRUE(score(name, {events.begin(), events.begin() + 2}));
    }
    auto got = score(name, events);
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_EQ(got->op, PellomarResponse::Op::scores);
    // The count covers the whole list sent, not just the events added since the prefix was scored.
    EXPECT_EQ(got->events, events.size());
    // The two sides compute the same model with different code, so the results are compared within
    // 1e-5 and not for equality.
    EXPECT_NEAR(got->scores.logit_correction, want["logit_correction"].get<double>(), 1e-5) << name;
    EXPECT_NEAR(got->scores.p_correction, want["p_correction"].get<double>(), 1e-5) << name;
    // Has to stop the test on a mismatch, because the loop below uses the same index for both
    // lists.
    ASSERT_EQ(got->scores.logits.size(), want["logits"].size());
    for (std::size_t i = 0; i < got->scores.logits.size(); ++i)
      EXPECT_NEAR(got->scores.logits[i], want["logits"][i].get<double>(), 1e-5) << name << i;
    ASSERT_EQ(got->scores.classes.size(), want["classes"].size());
    for (std::size_t i = 0; i < got->scores.classes.size(); ++i) {
      // The order of the classes is part of the check: each name must stand at the same position
      // as in the fixture, with its value within the tolerance.
      EXPECT_EQ(got->scores.classes[i].first, want["classes"][i][0].get<std::string>());
      EXPECT_NEAR(got->scores.classes[i].second, want["classes"][i][1].get<double>(), 1e-5);
    }
  }

  PellomarRequest stop;
  stop.op = PellomarRequest::Op::shutdown;
  auto stopping = send_pellomar_request(*endpoint, stop);
  ASSERT_TRUE(stopping) << stopping.error().to_string();
  // The worker confirms the request before it ends, so the client gets a proper answer and not a
  // dropped connection.
  EXPECT_EQ(stopping->op, PellomarResponse::Op::stopping);
  // Waiting for the exit comes first; only then is it certain that the worker has had its chance
  // to remove the endpoint file checked next.
  EXPECT_EQ(worker.wait_exit(), 0);
  EXPECT_FALSE(fs::exists(path));
}

// ----- through serve ----------------------------------------------------------

std::string rpc(int id, const std::string& method, json own) {
  // Fields common to these calls. The session name "pm" is the one the scored line in
  // `pellomar.jsonl` must carry later.
  json params = {{"session_id", "pm"}, {"role", ""}, {"workdir", "/w"}, {"project", "p"}};
  // Keys in `own` are added to the common ones and replace those of the same name.
  params.update(own);
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
}

// Uses id 1, which is why `serve` numbers the calls of `turns` from 2.
std::string handshake() {
  json events = {{"turn.end", {"continue"}}};
  return json{{"jsonrpc", "2.0"},
              {"id", 1},
              {"method", "initialize"},
              {"params", {{"protocol", 1}, {"host", {{"name", "p"}, {"version", "1"}}}, {"events", events}}}}
             .dump() +
         "\n";
}

// Builds one session start followed by `count` pairs of prompt and turn end, with consecutive ids.
// With first = 2 and count = 2 the start gets 2, the prompts 3 and 5, and the turn ends 4 and 6.
std::string turns(int first, int count) {
  json messages = json::array({{{"role", "user"}, {"content", "hello world"}, {"timestamp", 1}},
                               {{"role", "assistant"}, {"content", "the test is done"}, {"timestamp", 2}}});
  std::string lines = rpc(first, "session.start", {{"source", "startup"}});
  for (int i = 0; i < count; ++i)
    lines += rpc(first + 1 + 2 * i, "prompt.submit", {{"prompt", "hello world"}}) +
             rpc(first + 2 + 2 * i, "turn.end",
                 {{"messages", messages}, {"turn", "user"}, {"answers", {"the test is done"}}, {"requests", 1},
                  {"pending_async", false}});
  return lines;
}

// Runs the real `serve` command once to its end, with the given model set in the sandbox's
// configuration and a fake server in place of the main model. It can be called again on the same
// sandbox and runtime folder, which is how a test gets a later run to meet a worker that an
// earlier one started.
testing::RunResult serve(const testing::Sandbox& sandbox, const fs::path& runtime, const std::string& model,
                         int turn_ends) {
  // Must live until `run_wendro` returns, since the process under test is pointed at its address.
  testing::AnthropicFake main;
  const auto config_path = sandbox.data() / "config" / "config.toml";
  // The first call lets the program write its default configuration; a later call finds the file
  // already there and edits that.
  if (!fs::exists(config_path)) {
    EXPECT_EQ(sandbox.run({"config"}).status, 0);
  }
  std::string config = testing::read_text(config_path);
  auto replace = [&](const std::string& from, const std::string& to) {
    // Does nothing if the text is absent, as on a second call, when the values have already been
    // changed.
    if (auto at = config.find(from); at != std::string::npos) config.replace(at, from.size(), to);
  };
  replace("name = \"stavrin:auto\"", "name = \"local:m\"");
  replace("log_level = \"info\"", "log_level = \"debug\"");
  const auto section = config.find("[pellomar]");
  EXPECT_NE(section, std::string::npos);
  // Searching from the section header on passes over keys of the same name in earlier sections.
  const auto enabled = config.find("enabled = false", section);
  // 15 is the length of the text `enabled = false`, and 24 below that of the default model line.
  // Dumping the name as JSON adds the quotes and escapes it needs as a string.
  if (enabled != std::string::npos) config.replace(enabled, 15, "enabled = true");
  const auto model_at = config.find("model = \"zanth/pellomar\"", section);
  if (model_at != std::string::npos) config.replace(model_at, 24, "model = " + json(model).dump());
  testing::write_text(config_path, config);
  auto options = sandbox.options();
  options.env["LOCAL_API_URL"] = main.url();
  options.env["LOCAL_API_MODE"] = "anthropic";
  options.env["XDG_RUNTIME_DIR"] = runtime.string();
  // The whole conversation is prepared beforehand and handed over as standard input; the calls do
  // not wait for earlier answers.
  options.stdin_data = handshake() + turns(2, turn_ends);
  auto run = testing::run_wendro({"serve", "--stdio"}, options);
  EXPECT_EQ(run.status, 0) << run.err;
  return run;
}

// Each search resumes one character after the last match, so overlapping matches count separately:
// "aa" occurs twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(PellomarServeE2E, FirstTurnStartsTheWorkerAndALaterOneIsScored) {
  testing::Sandbox sandbox;
  const fs::path runtime = sandbox.root / "run";
  fs::create_directories(runtime);
  const std::string folder = fs::canonical(kFixture / "model").string();
  // This run only gets the worker going; its one turn passes unscored. The worker must outlive the
  // `serve` process for the second run to find it.
  auto first = serve(sandbox, runtime, folder, 1);
  EXPECT_NE(first.err.find("pellomar: model still loading; turn not scored"), std::string::npos) << first.err;
  const fs::path endpoint = endpoint_in(runtime, folder);
  // Polls for at most 200 times 50 ms, about ten seconds, for the endpoint file that shows the
  // model is loaded.
  for (int i = 0; i < 200 && !fs::exists(endpoint); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(endpoint));

  auto second = serve(sandbox, runtime, folder, 1);
  const std::string lines = testing::read_text(sandbox.data() / "pellomar.jsonl");
  bool scored = false;
  for (std::size_t start = 0; start < lines.size();) {
    const auto end = lines.find('\n', start);
    const json line = json::parse(lines.substr(start, end - start));
    start = end + 1;
    // Lines without this key record something other than a score and are passed over; `scored`
    // makes sure that at least one score line was found.
    if (!line.contains("p_correction")) continue;
    scored = true;
    std::vector<std::string> keys;
    for (auto it = line.begin(); it != line.end(); ++it) keys.push_back(it.key());
    // The JSON object iterates its keys in sorted order, so this compares the complete set. A
    // field added to the log line, for instance one with the text of the turn, would fail here.
    EXPECT_EQ(keys, (std::vector<std::string>{"classes", "events", "model", "ms", "p_correction", "session", "ts"}));
    EXPECT_EQ(line["model"], folder);
    EXPECT_EQ(line["session"], "pm");
  }
  EXPECT_TRUE(scored) << lines << second.err;

  auto text = testing::read_text(endpoint);
  auto ep = read_endpoint_json(text);
  ASSERT_TRUE(ep);
  // This worker was started by `serve` and is no child of the test, so it is ended by request and
  // its end is watched through the endpoint file, before the sandbox goes out of scope.
  PellomarRequest stop;
  stop.op = PellomarRequest::Op::shutdown;
  EXPECT_TRUE(send_pellomar_request(*ep, stop));
  for (int i = 0; i < 200 && fs::exists(endpoint); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST(PellomarServeE2E, FailuresGiveOneNotice) {
  testing::Sandbox sandbox;
  const fs::path runtime = sandbox.root / "run";
  fs::create_directories(runtime);
  auto run = serve(sandbox, runtime, "#x", 2);
  // Two turns give two detailed lines but one "unavailable" notice. The two searched texts do not
  // overlap: in the notice the word "unavailable" stands between "pellomar" and the colon, so it
  // is not counted here.
  EXPECT_EQ(count_of(run.err, "pellomar: Pellomar model repository and prefix must not be empty"), 2u) << run.err;
  EXPECT_EQ(count_of(run.err, "pellomar unavailable: Pellomar model repository and prefix must not be empty"), 1u)
      << run.err;
}

}  // namespace
}  // namespace wendro::pellomar

namespace wendro::pellomar {
namespace {

TEST(PellomarWorkerE2E, DownloadsARepositoryExportUnderItsPrefix) {
  testing::HubFake hub;
  std::map<std::string, std::string> files;
  for (const char* name : {"pellomar.json", "tokenizer.json", "encoder.onnx", "level2.onnx"})
    files[std::string("latest/") + name] = testing::read_text(kFixture / "model" / name);
  // Publishes the four files below the folder `latest` in the repository, under a 40-character
  // commit id.
  hub.publish("zanth/pellomar", std::string(40, 'a'), files);
  testing::TempDir root;
  const fs::path runtime = root / "run";
  fs::create_directories(runtime);
  fs::create_directories(root / "home");
  // The spaces around `#` are deliberate: the worker must drop them, and the endpoint's name and
  // its model field below both use the form without spaces.
  Worker worker(runtime, root / "home", "zanth/pellomar # latest",
                {"HF_ENDPOINT=" + hub.url(), "HF_TOKEN=hf_secret"});
  ASSERT_EQ(worker.first_line(), "{\"Ok\":null}\n");
  const fs::path path = endpoint_in(runtime, "zanth/pellomar#latest");
  auto endpoint = read_endpoint_json(testing::read_text(path));
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->model, "zanth/pellomar#latest");
  // Exactly one download for the whole start, so a file fetched twice would fail as well.
  EXPECT_EQ(hub.downloads_of("latest/level2.onnx"), 1);
  PellomarRequest stop;
  stop.op = PellomarRequest::Op::shutdown;
  EXPECT_TRUE(send_pellomar_request(*endpoint, stop));
  EXPECT_EQ(worker.wait_exit(), 0);
}

// A hub address that answers files of the export with another body (a proxy's
// sign-in page, with a 200): the worker says which file does not load, that it
// and the files that came with it were removed, and where they come from
// again; the next worker, at the hub itself, loads. A local folder's files
// stay whatever they hold.
TEST(PellomarWorkerE2E, AnExportFileThatDoesNotLoadIsNotKept) {
  const std::string page = "<html><body>Sign in to go on.</body></html>";
  const std::vector<std::string> names = {"pellomar.json", "tokenizer.json", "encoder.onnx", "level2.onnx"};
  // The hub and the proxies publish under the same commit, so their files share one snapshot
  // folder. If a bad file stayed there, the second worker would be looking at it in place of the
  // hub's copy.
  const std::string commit(40, 'b');
  testing::HubFake hub;
  std::map<std::string, std::string> files;
  for (const auto& name : names) files["latest/" + name] = testing::read_text(kFixture / "model" / name);
  hub.publish("zanth/pellomar", commit, files);
  // One way of spoiling the export: `paged` names the files replaced by the page, and `message` is
  // the start of the expected error, cut off where the parsing library's own words begin.
  struct Case {
    const char* name;
    std::set<std::string> paged;
    std::string message;  // {hub} the proxy's address
  } cases[] = {
      {"every file paged", {"pellomar.json", "tokenizer.json", "encoder.onnx", "level2.onnx"},
       "latest/pellomar.json of zanth/pellomar in the model cache does not load: it was removed from the cache, with "
       "latest/tokenizer.json, latest/encoder.onnx and latest/level2.onnx that came with it, and the next start "
       "downloads them again from the model hub at {hub} (HF_ENDPOINT): Failed to parse "},
      {"the tokenizer paged", {"tokenizer.json"},
       "latest/tokenizer.json of zanth/pellomar in the model cache does not load: it was removed from the cache, with "
       "latest/pellomar.json, latest/encoder.onnx and latest/level2.onnx that came with it, and the next start "
       "downloads them again from the model hub at {hub} (HF_ENDPOINT): Failed to load pellomar tokenizer: "},
      {"a graph paged", {"level2.onnx"},
       "latest/level2.onnx of zanth/pellomar in the model cache does not load: it was removed from the cache, with "
       "latest/pellomar.json, latest/tokenizer.json and latest/encoder.onnx that came with it, and the next start "
       "downloads them again from the model hub at {hub} (HF_ENDPOINT): Failed to load pellomar graph level2.onnx: "
       "onnxruntime: "},
  };
  for (const auto& c : cases) {
    testing::HubFake proxy;
    // A copy for each case, so the good files in `files` stay intact for the next one.
    auto pages = files;
    for (const auto& name : c.paged) pages["latest/" + name] = page;
    proxy.publish("zanth/pellomar", commit, pages);
    testing::TempDir root;
    const fs::path runtime = root / "run", home = root / "home";
    fs::create_directories(runtime);
    fs::create_directories(home);
    std::string message = c.message;
    // The proxy's address is known only once it runs, so the five characters of `{hub}` are filled
    // in here.
    message.replace(message.find("{hub}"), 5, proxy.url());
    {
      Worker worker(runtime, home, "zanth/pellomar#latest", {"HF_ENDPOINT=" + proxy.url()});
      const std::string line = worker.first_line();
      // `rfind` with position 0 can only match at the very start, which makes this a prefix test;
      // the rest of the line is left open.
      EXPECT_EQ(line.rfind("{\"Err\":\"" + message, 0), 0u) << c.name << ": " << line;
      EXPECT_NE(worker.wait_exit(), 0) << c.name;
    }
    const fs::path snapshot =
        home / ".cache" / "lumolib" / "huggingface" / "hub" / "models--zanth--pellomar" / "snapshots" / commit;
    // All four must be gone, even in the cases where only one was bad, because files that came
    // together are dropped together.
    for (const auto& name : names) EXPECT_FALSE(fs::exists(snapshot / "latest" / name)) << c.name << ": " << name;

    // Runtime folder, home and model are the same as before, and only the hub address differs.
    // Success therefore shows that the failed start left nothing in the way.
    Worker worker(runtime, home, "zanth/pellomar#latest", {"HF_ENDPOINT=" + hub.url()});
    ASSERT_EQ(worker.first_line(), "{\"Ok\":null}\n") << c.name;
    auto endpoint = read_endpoint_json(testing::read_text(endpoint_in(runtime, "zanth/pellomar#latest")));
    ASSERT_TRUE(endpoint) << c.name;
    PellomarRequest stop;
    stop.op = PellomarRequest::Op::shutdown;
    EXPECT_TRUE(send_pellomar_request(*endpoint, stop)) << c.name;
    EXPECT_EQ(worker.wait_exit(), 0) << c.name;
  }

  testing::TempDir root;
  const fs::path runtime = root / "run", folder = root / "export";
  fs::create_directories(runtime);
  for (const auto& name : names) testing::write_text(folder / name, testing::read_text(kFixture / "model" / name));
  // Spoils one file of an otherwise good local export.
  testing::write_text(folder / "tokenizer.json", page);
  Worker worker(runtime, root / "run", folder.string());
  EXPECT_EQ(worker.first_line().rfind("{\"Err\":\"Failed to load pellomar tokenizer: ", 0), 0u);
  EXPECT_NE(worker.wait_exit(), 0);
  // The folder belongs to the user and is no cache, so the files must all remain, the unreadable
  // tokenizer included.
  for (const auto& name : names) EXPECT_TRUE(fs::exists(folder / name)) << name;
}

}  // namespace
}  // namespace wendro::pellomar

namespace wendro::pellomar {
namespace {

// A stale endpoint file whose port now answers as somebody else does not
// block scoring: with the owner lock free a new worker replaces it.
TEST(PellomarServeE2E, StaleEndpointAnsweringOtherwiseIsReplaced) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the system picks a free one; it is read back into `addr` after
  // the listen call.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  // Answers every connection with a well-formed ready reply that names another model, whatever was
  // asked. The loop ends when `accept` fails, which the shutdown of the listener brings about.
  std::thread impostor([listener] {
    for (;;) {
      int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      [[maybe_unused]] auto n = ::read(c, buf, sizeof buf);
      const std::string reply = "{\"Ok\":{\"op\":\"ready\",\"model\":\"other\",\"pid\":1}}\n";
      [[maybe_unused]] auto w = ::write(c, reply.data(), reply.size());
      ::close(c);
    }
  });

  testing::Sandbox sandbox;
  const fs::path runtime = sandbox.root / "run";
  fs::create_directories(runtime / "wendro");
  // The same 0700 that the worker test expects of this folder.
  fs::permissions(runtime / "wendro", fs::perms::owner_all);
  const std::string folder = fs::canonical(kFixture / "model").string();
  const fs::path endpoint = endpoint_in(runtime, folder);
  // A well-formed record that points to the impostor's port. No owner file is written beside it,
  // so nothing holds the lock for this model.
  PellomarEndpoint stale{1, folder, ntohs(addr.sin_port), std::string(64, 'a'), 1};
  testing::write_text(endpoint, endpoint_json(stale));

  auto first = serve(sandbox, runtime, folder, 1);
  EXPECT_NE(first.err.find("pellomar: model still loading; turn not scored"), std::string::npos) << first.err;
  // The new worker writes its endpoint once it has loaded the model, which
  // takes a loaded machine its time: it is waited for while it runs, and no
  // longer than two seconds once none runs.
  std::optional<PellomarEndpoint> fresh;
  const auto most = std::chrono::steady_clock::now() + testing::scaled(std::chrono::seconds(180));
  std::optional<std::chrono::steady_clock::time_point> none_since;
  bool ran = false;
  while (std::chrono::steady_clock::now() < most) {
    auto ep = read_endpoint_json(testing::read_text(endpoint));
    // The stale record stays readable until it is replaced, so a valid file alone proves nothing;
    // a changed port does. The impostor keeps its own port occupied throughout the loop, so the
    // new worker cannot be given the same one.
    if (ep && ep->port != stale.port) {
      fresh = *ep;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (worker_runs_in(runtime)) {
      ran = true;
      // Seeing a worker restarts the two-second count, so only an unbroken stretch without one
      // ends the wait.
      none_since.reset();
    } else if (!none_since) {
      none_since = now;
    } else if (now - *none_since > std::chrono::seconds(2)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  // Has to come before the ASSERT below: that returns from the test on failure, and destroying a
  // thread that is still joinable terminates the whole program.
  impostor.join();
  ASSERT_TRUE(fresh) << (ran ? "the new worker ended without writing its endpoint" : "no new worker ran");
  PellomarRequest stop;
  stop.op = PellomarRequest::Op::shutdown;
  EXPECT_TRUE(send_pellomar_request(*fresh, stop));
}

}  // namespace
}  // namespace wendro::pellomar
