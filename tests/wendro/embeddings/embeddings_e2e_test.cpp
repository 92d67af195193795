// Several real `serve` processes sharing one model: the first elects itself
// owner and serves it, the next ones join, a killed owner is replaced, a bad
// endpoint file is reported and left, and with no model at all every
// request is still answered.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/harness.hpp"
#include "tests/support/stdio_session.hpp"
#include "tests/wendro/embeddings/model_fixture.hpp"
#include "tests/wendro/embeddings/support.hpp"
#include "wendro/embeddings/protocol.hpp"
#include "wendro/memory/embedding_model.hpp"

namespace wendro::embeddings {
namespace {

namespace fs = std::filesystem;
using testing::RawConnection;

// Id 1 is the id start() waits for; later requests of a session take another id, so their answers
// are not mistaken for this one. The newline ends the message.
constexpr const char* kHandshake =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocol":1,"host":{"name":"p","version":"1"},"events":{}}})"
    "\n";

// All sessions of a test run in one sandbox, so they meet at the same runtime folder, model cache
// and data folder. That is how a second `serve` finds the first.
class SharedModelE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sandbox_.run({"serve", "--stdio"}, "").status, 0);  // writes the default configuration
    // This must follow the run above, which creates the file being edited, and precede the first
    // start().
    testing::replace_in_config(sandbox_, "log_level = \"info\"", "log_level = \"debug\"");
  }
  void TearDown() override {
    // A slot may be null: the killed-owner test finishes its first session itself and resets it.
    // The sandbox is still there, since members are destroyed only after TearDown.
    for (auto& s : sessions_)
      if (s) s->finish();
  }

  void install_model() { testing::install_model_fixture(sandbox_.root / "cache"); }
  fs::path folder() const { return sandbox_.root / "run" / "wendro"; }
  // The name carries the model's revision, as does the lock file's beside it.
  fs::path endpoint() const {
    return folder() / ("embed-" + std::string(memory::kEmbeddingModelRevision) + ".json");
  }

  // Finished sessions keep their slot in `sessions_`, so the size gives a fresh log name each
  // time: serve0.err, then serve1.err. The returned reference outlives later calls, because
  // growing the vector moves the pointers and not the sessions.
  testing::StdioSession& start() {
    const std::string name = "serve" + std::to_string(sessions_.size()) + ".err";
    sessions_.push_back(std::make_unique<testing::StdioSession>(sandbox_.options(), sandbox_.root / name));
    EXPECT_TRUE(sessions_.back()->ask(kHandshake, 1));
    return *sessions_.back();
  }

  // Waits (up to 60 s) until the session's standard error holds `text`.
  static bool wait_for(testing::StdioSession& session, const std::string& text) {
    // The whole log so far is searched on each round, so a line written before the call counts
    // too. On false the callers stop the test and print the log.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (session.err().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // A file that does not parse fails the test but still yields an empty record, since a fatal
  // assertion cannot be used in a function that returns a value.
  EmbeddingEndpoint read_endpoint() const {
    auto parsed = parse_endpoint(testing::read_text(endpoint()));
    EXPECT_TRUE(parsed);
    return parsed.value_or(EmbeddingEndpoint{});
  }

  // Declared before the sessions, and so destroyed after them.
  testing::Sandbox sandbox_;
  std::vector<std::unique_ptr<testing::StdioSession>> sessions_;
};

TEST_F(SharedModelE2e, TheFirstServeOwnsTheModelAndTheNextJoinsIt) {
  install_model();
  auto& owner = start();
  ASSERT_TRUE(wait_for(owner, "embeddings: shared model + disk cache ready")) << owner.err();
  // Read only after the ready line, when the owner has published itself. The text is kept to show
  // later that a joining process leaves the file as it was.
  const std::string text = testing::read_text(endpoint());
  // regex_match needs the whole text to fit, so member order, missing blanks and the missing final
  // newline are all part of the check.
  const std::regex shape(R"(\{"port":(\d+),"token":"[0-9a-f]{64}","model":"zanth/sentrel-embed","pid":(\d+)\})");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, shape)) << text;
  const std::string port = m[1];
  const std::string pid = m[2];
  // The newline after the port keeps a shorter number from matching the start of a longer one, as
  // 4321 would in 43210.
  EXPECT_NE(owner.err().find("embeddings: elected owner of the shared model on port " + port + "\n"),
            std::string::npos)
      << owner.err();
  EXPECT_EQ(owner.err().find(read_endpoint().token), std::string::npos) << "the token is never logged";
  struct stat st{};
  ASSERT_EQ(::stat(endpoint().c_str(), &st), 0);
  // The mask drops the file type bits. The file holds the token, so only its user may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const fs::path lock = folder() / ("embed-" + std::string(memory::kEmbeddingModelRevision) + ".lock");
  ASSERT_TRUE(fs::exists(lock));
  EXPECT_EQ(fs::file_size(lock), 0u);

  // The runtime that runs the model keeps nothing of its own in the home or
  // its cache (a device id, an event store of its telemetry).
  for (const fs::path& folder : {sandbox_.home(), sandbox_.root / "cache"}) {
    // With an error code, a folder that cannot be opened gives an empty walk instead of an
    // exception.
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(folder, ignored))
      EXPECT_EQ(entry.path().string().find("Microsoft"), std::string::npos) << entry.path();
  }

  // The first process is still running here, so this one finds a live owner.
  auto& client = start();
  ASSERT_TRUE(wait_for(client, "embeddings: shared model + disk cache ready")) << client.err();
  EXPECT_NE(client.err().find("embeddings: using shared model owned by pid " + pid + " (no local weights loaded)"),
            std::string::npos)
      << client.err();
  EXPECT_EQ(client.err().find("elected owner"), std::string::npos);
  EXPECT_EQ(testing::read_text(endpoint()), text);

  // The owner's service, as any client speaks to it.
  const EmbeddingEndpoint e = read_endpoint();
  {
    RawConnection c(e.port);
    ASSERT_TRUE(c.send(auth_json(Auth{e.token})));
    auto hello_line = c.line();
    ASSERT_TRUE(hello_line);
    auto hello = parse_hello(*hello_line);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->revision, memory::kEmbeddingModelRevision);
    // The tokenizer travels as a string holding JSON, so it is parsed a second time.
    auto tokenizer = nlohmann::json::parse(hello->tokenizer);
    for (const char* key : {"version", "truncation", "added_tokens", "normalizer", "pre_tokenizer", "model"})
      EXPECT_TRUE(tokenizer.contains(key)) << key;

    ASSERT_TRUE(c.send(R"({"texts":["alpha","beta","alpha"]})"));
    auto answer = c.line();
    ASSERT_TRUE(answer);
    auto response = parse_response(*answer);
    ASSERT_TRUE(response && response->vectors) << *answer;
    const auto vectors = from_wire(*response->vectors);
    ASSERT_EQ(vectors.size(), 3u);
    for (const auto& v : vectors) EXPECT_TRUE(testing::is_unit(v));
    EXPECT_EQ(vectors[0], vectors[2]);
    const std::string cache =
        testing::read_text(sandbox_.data() / "cache" / "embeddings" / "triggers-zanth_sentrel-embed-onnx.bin");
    EXPECT_EQ(cache.substr(0, 4), "SEC2");
    // A header of 79 bytes, then one entry for each distinct text: an 8-byte key and 384 floats of
    // 4 bytes, 1544 in all. Three texts with one repeat give 79 + 3088 = 3167.
    EXPECT_EQ(cache.size(), 79u + 2 * 1544u);

    ASSERT_TRUE(c.send(testing::texts_request("texts", 256)));
    auto full = c.line();
    ASSERT_TRUE(full);
    EXPECT_EQ(from_wire(*parse_response(*full)->vectors).size(), 256u);
    // This has to be the last request on the connection: one text over the limit is answered by
    // closing it.
    ASSERT_TRUE(c.send(testing::texts_request("texts", 257)));
    EXPECT_TRUE(c.closed_without_bytes());
  }
  {
    RawConnection wrong(e.port);
    ASSERT_TRUE(wrong.send(auth_json(Auth{std::string(64, '0')})));
    EXPECT_TRUE(wrong.closed_without_bytes());
  }
}

TEST_F(SharedModelE2e, AKilledOwnerIsReplacedWithANewPortAndToken) {
  install_model();
  auto& first = start();
  ASSERT_TRUE(wait_for(first, "embeddings: shared model + disk cache ready")) << first.err();
  const EmbeddingEndpoint before = read_endpoint();
  // SIGKILL leaves the owner no chance to tidy up, so its endpoint file now names a port nobody
  // serves.
  ASSERT_EQ(::kill(static_cast<pid_t>(before.pid), SIGKILL), 0);
  sessions_.front()->finish();
  // The empty slot stays in the vector: TearDown skips it, and the next log is still named
  // serve1.err.
  sessions_.front().reset();
  ASSERT_TRUE(fs::exists(endpoint())) << "the owner never deletes its endpoint file";

  auto& next = start();
  ASSERT_TRUE(wait_for(next, "embeddings: shared model + disk cache ready")) << next.err();
  const EmbeddingEndpoint after = read_endpoint();
  // Port, token and pid must all differ, which shows that the stale record was replaced and not
  // taken over.
  EXPECT_NE(after.port, before.port);
  EXPECT_NE(after.token, before.token);
  EXPECT_NE(after.pid, before.pid);
  EXPECT_NE(next.err().find("embeddings: elected owner of the shared model on port " + std::to_string(after.port)),
            std::string::npos)
      << next.err();
}

TEST_F(SharedModelE2e, ABadEndpointFileFailsTheWarmUpAndIsLeft) {
  install_model();
  struct Case {
    std::string file;
    std::string reason;
  };
  // A record cut short, one without its model, and a complete one for another model. The first two
  // fail in parsing, the third only when the model name is compared.
  const std::vector<Case> cases = {
      {R"({"port":1,"token":)", "embeddings: warmup failed (malformed embedding endpoint: "},
      {R"({"port":1,"token":"t","pid":1})", "embeddings: warmup failed (malformed embedding endpoint: "},
      {R"({"port":1,"token":"t","model":"other/x","pid":1})",
       "embeddings: warmup failed (embedding endpoint advertises model other/x)"},
  };
  fs::create_directories(folder());
  fs::permissions(folder(), fs::perms::owner_all, fs::perm_options::replace);
  for (const Case& c : cases) {
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // session starts. It also replaces the previous case's text.
    std::ofstream(endpoint()) << c.file;
    // Sessions of earlier cases are still running, but each has its own log, so the wait sees only
    // this one's messages.
    auto& session = start();
    ASSERT_TRUE(wait_for(session, "— features that need embeddings will fall back")) << session.err();
    EXPECT_NE(session.err().find(c.reason), std::string::npos) << session.err();
    EXPECT_EQ(testing::read_text(endpoint()), c.file);
  }
}

TEST_F(SharedModelE2e, WithoutAnyModelEveryRequestIsStillAnswered) {
  auto& session = start();
  // Waiting for the failure first makes sure the prompt below is sent to a process that already
  // knows it has no model.
  ASSERT_TRUE(wait_for(session, "embeddings: warmup failed (")) << session.err();
  auto answer = session.ask(
      R"({"jsonrpc":"2.0","id":2,"method":"prompt.submit","params":{"session_id":"hs","role":"","workdir":"/w","project":"p","messages":[],"prompt":"hi"}})"
      "\n",
      2);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(fs::exists(endpoint()));
}

}  // namespace
}  // namespace wendro::embeddings
