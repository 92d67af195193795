// The built-in embedding model behind HTTPS_PROXY, on the real binary: a
// loopback TLS model hub (its certificate trusted inside the run's own mount
// namespace) that sends every file by a redirect, behind a loopback CONNECT
// proxy. The model loads through the proxy as it does straight; a proxy that
// refuses the tunnel leaves a cache filled by hand to load, and is said. And a
// start after a cut download says the cut.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/connect_proxy.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/hub_fake.hpp"
#include "tests/support/stdio_session.hpp"
#include "tests/support/test_ca.hpp"
#include "wendro/memory/embedding_model.hpp"

namespace wendro::embeddings::behind_a_proxy {
namespace {

namespace fs = std::filesystem;

constexpr const char* kReady = "embeddings: shared model + disk cache ready";
constexpr const char* kFailed = "embeddings: warmup failed";
constexpr const char* kOpening =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocol":1,"host":{"name":"p","version":"1"},"events":{}}})"
    "\n";

// The built-in model's stand-in, as its repository holds it.
std::map<std::string, std::string> model_files() {
  std::map<std::string, std::string> files;
  const fs::path root = SHARED_EMBEDDING_FIXTURE_DIR;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).generic_string();
    if (!entry.is_regular_file() || name == "expected.json") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files[name] = bytes.str();
  }
  return files;
}

// One `serve` whose warm-up loads the model: its standard error once the
// load has ended one way or the other.
std::string warm_up(const testing::Sandbox& sandbox, const testing::RunOptions& options) {
  static int runs = 0;
  testing::StdioSession session(options, sandbox.root / ("serve-" + std::to_string(++runs) + ".err"));
  if (!session.ask(kOpening, 1)) return "no answer to the handshake: " + session.err();
  const auto deadline = std::chrono::steady_clock::now() + testing::scaled(std::chrono::seconds(60));
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string err = session.err();
    if (err.find(kReady) != std::string::npos || err.find(kFailed) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  session.finish();
  return session.err();
}

struct Rig {
  Rig() {
    EXPECT_EQ(sandbox.run({"config"}).status, 0);
    testing::replace_in_config(sandbox, "log_level = \"info\"", "log_level = \"debug\"");
  }
  testing::RunOptions options(const std::string& hub_url) const {
    auto o = sandbox.options();
    o.env["HF_ENDPOINT"] = hub_url;
    return o;
  }
  fs::path snapshot() const {
    return sandbox.root / "cache" / "lumolib" / "huggingface" / "hub" / "models--zanth--sentrel-embed" / "snapshots" /
           std::string(memory::kEmbeddingModelRevision);
  }
  testing::Sandbox sandbox;
};

TEST(ModelBehindAProxy, LoadsThroughTheProxyAsStraightEveryFileSentByARedirect) {
  testing::TestCa ca;
  const auto trust = testing::trusting_launcher(ca);
  if (trust.refused) GTEST_SKIP() << *trust.refused;
  const auto tls = ca.server();
  testing::HubFake hub(&tls);
  const auto files = model_files();
  hub.publish("zanth/sentrel-embed", std::string(memory::kEmbeddingModelRevision), files, "");
  for (const auto& [name, bytes] : files) hub.redirect(name);
  testing::ConnectProxy proxy;
  for (const bool proxied : {false, true}) {
    SCOPED_TRACE(proxied ? "through the proxy" : "straight");
    Rig rig;
    auto options = rig.options(hub.url());
    if (proxied) options.env["HTTPS_PROXY"] = proxy.url();
    options.launcher = trust.launcher;
    const std::string err = warm_up(rig.sandbox, options);
    EXPECT_NE(err.find(kReady), std::string::npos) << err;
    for (const auto& [name, bytes] : files) EXPECT_EQ(testing::read_text(rig.snapshot() / name), bytes) << name;
  }
  // Each file came by the hub's redirect, through a tunnel of its own.
  EXPECT_GE(proxy.tunnels().size(), 2 * files.size());
}

// A cache filled by hand (the repository's files, nothing of what it lacks)
// behind a proxy that refuses the tunnel to the hub: the model loads, and
// each file it goes without is said with the proxy's refusal.
TEST(ModelBehindAProxy, ARefusedTunnelLeavesACacheFilledByHandToLoad) {
  testing::ConnectProxy proxy;
  proxy.refuse(403);
  Rig rig;
  for (const auto& [name, bytes] : model_files()) testing::write_text(rig.snapshot() / name, bytes);
  const std::string hub = "https://localhost:" + std::to_string(testing::free_port());
  auto options = rig.options(hub);
  options.env["HTTPS_PROXY"] = proxy.url();
  const std::string err = warm_up(rig.sandbox, options);
  EXPECT_NE(err.find(kReady), std::string::npos) << err;
  EXPECT_NE(err.find("1_Pooling/config.json of zanth/sentrel-embed is not in the model cache, and the proxy at " +
                     proxy.url() + " refused the tunnel to " + hub +
                     ": 403, which tells nothing of the file: the load goes on without it"),
            std::string::npos)
      << err;
  EXPECT_GT(proxy.refused(), 0);
}

// The graph's download cut short at one start; the next start, with no hub,
// says that the earlier download did not end (not that the repository
// publishes no graph); at the hub again, the model loads.
TEST(ModelFiles, AStartAfterACutDownloadSaysTheCut) {
  testing::HubFake hub;
  const auto files = model_files();
  hub.publish("zanth/sentrel-embed", std::string(memory::kEmbeddingModelRevision), files, "");
  hub.cut_after("onnx/model.onnx", 1000);
  Rig rig;
  const std::string cut = warm_up(rig.sandbox, rig.options(hub.url()));
  EXPECT_NE(cut.find("the download of onnx/model.onnx of zanth/sentrel-embed was cut short after 1000 of the "),
            std::string::npos)
      << cut;
  const std::string away = "http://127.0.0.1:" + std::to_string(testing::RefusingPort().port());
  const std::string later = warm_up(rig.sandbox, rig.options(away));
  EXPECT_NE(later.find("onnx/model.onnx of zanth/sentrel-embed is not in the model cache: its download at an earlier "
                       "start did not end (it was cut short after 1000 of the "),
            std::string::npos)
      << later;
  EXPECT_EQ(later.find("No ONNX graph"), std::string::npos) << later;
  hub.cut_after("onnx/model.onnx", std::nullopt);
  const std::string whole = warm_up(rig.sandbox, rig.options(hub.url()));
  EXPECT_NE(whole.find(kReady), std::string::npos) << whole;
}

}  // namespace
}  // namespace wendro::embeddings::behind_a_proxy
