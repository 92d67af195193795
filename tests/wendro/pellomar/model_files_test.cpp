// The turn scorer's export taken from the hub cache: a graph that the
// runtime cannot open for want of what the machine gives stays in the
// cache; one that is no model goes, and the next load downloads it again.
#include <gtest/gtest.h>

#include "lumolib/embedding/onnx_runtime.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/hub_fake.hpp"
#include "wendro/pellomar/model.hpp"

namespace wendro::pellomar {
namespace {

namespace fs = std::filesystem;
namespace ort = lumolib::embedding::ort;

TEST(PellomarModelFiles, AGraphIsRemovedFromTheCacheOnlyWhenItIsWrong) {
  const fs::path fixture = fs::path(PELLOMAR_FIXTURE_DIR) / "model";
  // The cache names the snapshot folder after the commit, so the expected path below is built from
  // this same value.
  const std::string commit(40, 'c');
  testing::HubFake hub;
  std::map<std::string, std::string> files;
  for (const char* name : {"pellomar.json", "tokenizer.json", "encoder.onnx", "level2.onnx"})
    files[std::string("latest/") + name] = testing::read_text(fixture / name);
  hub.publish("zanth/pellomar", commit, files);
  testing::TempDir cache;
  // Needs the hub's address and the cache's path, so it comes after both. The token is unset, so
  // one from the developer's own environment cannot play a part.
  testing::ScopedEnv env{{"XDG_CACHE_HOME", cache.path().string()}, {"HF_ENDPOINT", hub.url()}, {"HF_TOKEN", std::nullopt}};
  const fs::path snapshot =
      cache / "lumolib" / "huggingface" / "hub" / "models--zanth--pellomar" / "snapshots" / commit / "latest";
  // Fills the cache; the download counts below start from this one.
  ASSERT_TRUE(open_pellomar_model("zanth/pellomar#latest"));

  const std::pair<int, std::string> statuses[] = {
      {2, "Failed to load model with error: std::bad_alloc"},
      {1, "Exception during initialization: Resource temporarily unavailable"},
  };
  for (const auto& status : statuses) {
    ort::fail_graph_opens_for_tests(status);
    auto failed = open_pellomar_model("zanth/pellomar#latest");
    // The fault is cleared before the first ASSERT, which would leave the test on failure and keep
    // later graph opens failing.
    ort::fail_graph_opens_for_tests(std::nullopt);
    ASSERT_FALSE(failed) << status.second;
    EXPECT_EQ(failed.error().to_string(),
              "latest/encoder.onnx of zanth/pellomar in the model cache did not load for a cause other than what it "
              "holds: it stays in the cache: Failed to load pellomar graph encoder.onnx: onnxruntime: " +
                  status.second);
    // The keys in `files` already begin with "latest/", so they are joined to the snapshot's
    // parent.
    for (const auto& [path, bytes] : files) EXPECT_TRUE(fs::exists(snapshot.parent_path() / path)) << path;
  }
  ASSERT_TRUE(open_pellomar_model("zanth/pellomar#latest"));
  // Four opens, two of them failed, and still one download: the failures were answered from the
  // cached file.
  EXPECT_EQ(hub.downloads_of("latest/encoder.onnx"), 1);

  // A sign-in page saved in place of the graph stands for a file whose content is wrong, which no
  // retry can mend.
  testing::write_text(snapshot / "level2.onnx", "<html><body>Sign in to go on.</body></html>");
  auto wrong = open_pellomar_model("zanth/pellomar#latest");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().outermost(),
            "latest/level2.onnx of zanth/pellomar in the model cache does not load: it was removed from the cache, and "
            "the next start downloads it again from the model hub at " +
                hub.url() + " (HF_ENDPOINT)");
  // Only the file at fault goes; the intact encoder stays and need not be fetched again.
  EXPECT_FALSE(fs::exists(snapshot / "level2.onnx"));
  EXPECT_TRUE(fs::exists(snapshot / "encoder.onnx"));
  ASSERT_TRUE(open_pellomar_model("zanth/pellomar#latest"));
  // The second download is the replacement for the removed file.
  EXPECT_EQ(hub.downloads_of("latest/level2.onnx"), 2);
}

}  // namespace
}  // namespace wendro::pellomar
