// `wendro configure` on the real binary: refused without a terminal, and in
// a pseudo-terminal the pickers, the unchanged pair, a saved change that
// keeps every other byte, a file changed while the pickers were open, keys
// typed before a picker appears, keys pasted across screens and past the
// last one, an Esc with keys after it, and a terminal without a size.
#include <gtest/gtest.h>

#include "tests/support/harness.hpp"
#include "tests/support/pty_run.hpp"

namespace wendro {
namespace {

namespace fs = std::filesystem;
using testing::PtyRun;
using testing::Sandbox;

constexpr std::string_view kEnter = "\r";
constexpr std::string_view kDown = "\x1b[B";

class Configure : public ::testing::Test {
 protected:
  Configure() {
    // A first run of another command writes the default file.
    auto first = sandbox_.run({"config"});
    EXPECT_EQ(first.status, 0) << first.err;
    before_ = testing::read_text(path());
  }
  fs::path path() const { return sandbox_.data() / "config" / "config.toml"; }

  // Enter on the configured provider and model of the main role.
  void keep_main(PtyRun& run) {
    ASSERT_TRUE(run.wait_for("Choose the main model's provider")) << run.output();
    run.send(kEnter);
    ASSERT_TRUE(run.wait_for("Choose the main model on stavrin")) << run.output();
    run.send(kEnter);
    ASSERT_TRUE(run.wait_for("Choose the decision model's provider")) << run.output();
  }

  Sandbox sandbox_;
  std::string before_;
};

TEST_F(Configure, WithoutATerminalItNamesTheFileAndTouchesNothing) {
  auto run = sandbox_.run({"configure"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "wendro: wendro configure needs an interactive terminal; edit " + path().string() + " instead\n");
  EXPECT_EQ(testing::read_text(path()), before_);
  Sandbox fresh;
  auto none = fresh.run({"configure"});
  EXPECT_EQ(none.status, 1);
  EXPECT_FALSE(fs::exists(fresh.data() / "config" / "config.toml"));
}

TEST_F(Configure, TheConfiguredPairChangesNothing) {
  const auto written = fs::last_write_time(path());
  PtyRun run(sandbox_);
  keep_main(run);
  run.send(kEnter);
  ASSERT_TRUE(run.wait_for("Choose the decision model on stavrin")) << run.output();
  run.send(kEnter);
  ASSERT_EQ(run.finish(), 0) << run.output();
  EXPECT_NE(run.output().find("Nothing changed.\r\n"), std::string::npos) << run.output();
  EXPECT_NE(run.output().find("decision model: stavrin:auto"), std::string::npos) << run.output();
  EXPECT_EQ(testing::read_text(path()), before_);
  EXPECT_EQ(fs::last_write_time(path()), written);
}

TEST_F(Configure, AChangeKeepsEveryOtherByte) {
  PtyRun run(sandbox_);
  keep_main(run);
  // cloudflare, stavrin, ollama, openai: two down from the configured one.
  run.send(std::string(kDown) + std::string(kDown) + std::string(kEnter));
  ASSERT_TRUE(run.wait_for("Choose the decision model on openai")) << run.output();
  run.send(kEnter);
  ASSERT_EQ(run.finish(), 0) << run.output();
  EXPECT_EQ(run.output().find("Nothing changed"), std::string::npos) << run.output();
  EXPECT_NE(run.output().find("decision model: openai:gpt-6-luna"), std::string::npos) << run.output();
  std::string expected = before_;
  const std::size_t table = expected.find("[decision]");
  const std::string old_line = "model = \"stavrin:auto\"";
  const std::size_t at = expected.find(old_line, table);
  ASSERT_NE(at, std::string::npos);
  expected.replace(at, old_line.size(), "model = \"openai:gpt-6-luna\"");
  EXPECT_EQ(testing::read_text(path()), expected);
}

TEST_F(Configure, AFileChangedMeanwhileIsNotOverwritten) {
  PtyRun run(sandbox_);
  keep_main(run);
  run.send(std::string(kDown) + std::string(kDown) + std::string(kEnter));
  ASSERT_TRUE(run.wait_for("Choose the decision model on openai")) << run.output();
  const std::string edited = before_ + "# another editor's line\n";
  testing::write_text(path(), edited);
  run.send(kEnter);
  EXPECT_EQ(run.finish(), 1) << run.output();
  EXPECT_NE(run.output().find("wendro: Failed to update " + path().string() + ": " + path().string() +
                              " changed during setup; run `wendro configure` again"),
            std::string::npos)
      << run.output();
  EXPECT_EQ(testing::read_text(path()), edited);
}

TEST_F(Configure, ReadyProvidersComeFirstAndCtrlCCancels) {
  PtyRun run(sandbox_, {"OPENAI_API_KEY=k", "CLOUDFLARE_API_KEY=k", "CLOUDFLARE_ACCOUNT_ID="});
  keep_main(run);
  ASSERT_TRUE(run.wait_for("openai — key set")) << run.output();
  // The ready one first; an empty value counts as missing.
  const std::string& screen = run.output();
  const std::size_t decision = screen.rfind("Choose the decision model's provider");
  EXPECT_LT(screen.find("openai — key set", decision), screen.find("cloudflare — needs CLOUDFLARE_ACCOUNT_ID", decision))
      << screen;
  run.send("\x03");
  EXPECT_EQ(run.finish(), 1);
  EXPECT_NE(run.output().find("wendro: configure cancelled"), std::string::npos) << run.output();
  EXPECT_EQ(testing::read_text(path()), before_);
}

// Keys typed before a picker has taken the terminal are its keys: the
// switch to reading key by key drops nothing that was already typed.
TEST_F(Configure, KeysTypedBeforeThePickerAppearsAreKept) {
  PtyRun run(sandbox_);
  run.send("openai");
  ASSERT_TRUE(run.wait_for("Choose the main model's provider")) << run.output();
  ASSERT_TRUE(run.wait_for("> openai")) << run.output();
  run.send("\x03");
  EXPECT_EQ(run.finish(), 1) << run.output();
  EXPECT_EQ(testing::read_text(path()), before_);
}

// Keys that arrive in one burst with the Enter that ends a screen are the
// next screen's, whether that is another picker or the id prompt: a whole
// run pasted at once saves what it names.
TEST_F(Configure, KeysPastedWithTheEnterThatChangesScreensAreKept) {
  PtyRun run(sandbox_);
  ASSERT_TRUE(run.wait_for("Choose the main model's provider")) << run.output();
  // The main model's provider, its "other" entry and a typed id, then the
  // configured decision provider and model.
  run.send("stavrin\rother\rmy-model\r\r\r");
  ASSERT_TRUE(run.wait_for("main model: stavrin:my-model")) << run.output();
  ASSERT_EQ(run.finish(), 0) << run.output();
  std::string expected = before_;
  const std::string old_line = "name = \"stavrin:auto\"";
  const std::size_t at = expected.find(old_line);
  ASSERT_NE(at, std::string::npos);
  expected.replace(at, old_line.size(), "name = \"stavrin:my-model\"");
  EXPECT_EQ(testing::read_text(path()), expected);
}

// An Esc that comes in one burst with the keys typed after it is the Esc key,
// and those keys are the next screen's: Esc leaves openai's model list and
// "stavrin" filters the provider list it goes back to.
TEST_F(Configure, AnEscWithKeysAfterItInOneBurstIsAnEscThenThoseKeys) {
  PtyRun run(sandbox_);
  ASSERT_TRUE(run.wait_for("Choose the main model's provider")) << run.output();
  run.send("openai\r");
  ASSERT_TRUE(run.wait_for("Choose the main model on openai")) << run.output();
  run.send("\x1bstavrin\r");
  ASSERT_TRUE(run.wait_for("Choose the main model on stavrin")) << run.output();
  run.send("\r");
  ASSERT_TRUE(run.wait_for("Choose the decision model's provider")) << run.output();
  run.send("\r\r");
  ASSERT_EQ(run.finish(), 0) << run.output();
  EXPECT_NE(run.output().find("Nothing changed.\r\n"), std::string::npos) << run.output();
  EXPECT_EQ(testing::read_text(path()), before_);
}

// Keys pasted with the run's last Enter are not configure's: they stay in
// the terminal for the shell that reads it next.
TEST_F(Configure, KeysPastTheLastScreenAreLeftToTheShell) {
  PtyRun run(sandbox_, {}, testing::kPtySize, R"("$0" configure; IFS= read -r line; printf '[%s]\n' "$line")");
  ASSERT_TRUE(run.wait_for("Choose the main model's provider")) << run.output();
  run.send("\r\r\r\recho left\n");
  ASSERT_TRUE(run.wait_for("Nothing changed.\r\n")) << run.output();
  ASSERT_TRUE(run.wait_for("[echo left]")) << run.output();
  EXPECT_EQ(run.finish(), 0) << run.output();
  EXPECT_EQ(testing::read_text(path()), before_);
}

// A terminal that reports no size gets the way to give it one.
TEST_F(Configure, AnUnsizedTerminalIsToldHowToSizeIt) {
  PtyRun run(sandbox_, {}, winsize{0, 0, 0, 0});
  EXPECT_EQ(run.finish(), 1) << run.output();
  EXPECT_NE(run.output().find("wendro: terminal width must be positive: this terminal reports a size of 0 \u00d7 0; "
                              "set its size, for example with `stty cols 80 rows 24`, or run the command in a "
                              "terminal window\r\n"),
            std::string::npos)
      << run.output();
  EXPECT_EQ(testing::read_text(path()), before_);
}

}  // namespace
}  // namespace wendro
