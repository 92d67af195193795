// `wendro configure` on the real binary: refused without a terminal, and in
// a pseudo-terminal the pickers, the unchanged pair, a saved change that
// keeps every other byte, and a file changed while the pickers were open.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "tests/support/children.hpp"
#include "tests/support/harness.hpp"

namespace wendro {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;

constexpr std::string_view kEnter = "\r";
constexpr std::string_view kDown = "\x1b[B";

// The binary run in a pseudo-terminal of 100 x 30 cells.
class PtyRun {
 public:
  explicit PtyRun(const Sandbox& sandbox, const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env_text = extra_env;
    for (std::string& entry : testing::sanitizer_environment()) env_text.push_back(std::move(entry));
    for (const auto& [name, value] : sandbox.options().env) env_text.push_back(name + "=" + value);
    env_text.push_back(std::string("PATH=") + std::getenv("PATH"));
    env_text.push_back("TERM=xterm");
    env_text.push_back("NO_COLOR=1");
    const std::string binary = testing::wendro_binary().string();
    // Built before the fork: the child of a process with threads only execs.
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    char* argv[] = {const_cast<char*>("wendro"), const_cast<char*>("configure"), nullptr};
    winsize size{30, 100, 0, 0};
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      ::execve(binary.c_str(), argv, env.data());
      ::_exit(127);
    }
    testing::watch_child(pid_);  // a session leader of its own
  }
  ~PtyRun() {
    if (pid_ > 0 && !reaped_) testing::stop_child(pid_, SIGKILL);
    if (master_ >= 0) ::close(master_);
  }

  // Reads until `text` shows after what earlier waits consumed.
  bool wait_for(std::string_view text, std::chrono::seconds limit = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + testing::scaled(limit);
    while (true) {
      const std::size_t found = output_.find(text, seen_);
      if (found != std::string::npos) {
        seen_ = found + text.size();
        return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (read_some(100) == Read::end) return false;
    }
  }

  void send(std::string_view keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), (ssize_t)keys.size()); }

  // Reads to the end and gives the exit status.
  int finish() {
    while (read_some(15000) == Read::data) {
    }
    const int status = testing::wait_child(pid_);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& output() const { return output_; }

 private:
  enum class Read { data, nothing, end };
  Read read_some(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) == 0) return Read::nothing;
    char buffer[4096];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) return Read::end;
    output_.append(buffer, static_cast<std::size_t>(n));
    return Read::data;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string output_;
  std::size_t seen_ = 0;
};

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

}  // namespace
}  // namespace wendro
