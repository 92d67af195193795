// The picker on a real pseudo-terminal: keys typed into the master side, the
// terminal's mode checked on the slave side after the child is done.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "lumolib/terminal/picker.hpp"
#include "tests/support/children.hpp"
#include "tests/support/harness.hpp"

namespace lumolib::terminal {
namespace {

struct PtyRun {
  int exit_code = -1;
  std::string output;
  termios before{};
  termios after{};
};

// Exit codes of the child: 10 + the chosen index, 1 for nothing, 2 for
// "configure cancelled", 3 for any other error.
// Each key's bytes are written at once, with a pause between keys.
PtyRun run_picker(const std::vector<std::string>& keys, bool wait_for_screen = true) {
  PtyRun run;
  int master = -1, slave = -1;
  winsize size{24, 80, 0, 0};
  EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
  ::tcgetattr(slave, &run.before);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::close(master);
    auto r = pick_in_terminal("Pick a provider", {"alpha", "beta", "gamma"}, 0);
    int code = !r ? (r.error().to_string() == "configure cancelled" ? 2 : 3) : (r->has_value() ? 10 + int(**r) : 1);
    ::_exit(code);
  }
  wendro::testing::watch_child(pid);  // a session leader of its own
  auto read_some = [&](int ms) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, ms) > 0) {
      char buffer[4096];
      ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n > 0) run.output.append(buffer, size_t(n));
      return n > 0;
    }
    return false;
  };
  auto deadline = std::chrono::steady_clock::now() + wendro::testing::scaled(std::chrono::seconds(5));
  if (wait_for_screen)
    while (run.output.find("gamma") == std::string::npos && std::chrono::steady_clock::now() < deadline)
      read_some(50);
  for (const auto& key : keys) {
    EXPECT_EQ(::write(master, key.data(), key.size()), ssize_t(key.size()));
    read_some(60);  // a lone Esc needs a moment to stand alone
  }
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    read_some(20);
    if (const auto status = wendro::testing::wait_child_for(pid, std::chrono::milliseconds(0))) {
      run.exit_code = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
      ended = true;
    }
  }
  if (!ended) wendro::testing::stop_child(pid, SIGKILL);
  while (read_some(20)) {
  }
  ::tcgetattr(slave, &run.after);
  ::close(slave);
  ::close(master);
  return run;
}

void expect_normal_mode(const PtyRun& run) {
  EXPECT_EQ(run.after.c_lflag, run.before.c_lflag);
  EXPECT_EQ(run.after.c_iflag, run.before.c_iflag);
  EXPECT_EQ(run.after.c_oflag, run.before.c_oflag);
  EXPECT_TRUE(run.after.c_lflag & ICANON);
  EXPECT_TRUE(run.after.c_lflag & ECHO);
  // The main screen is back and the cursor shown, last of all.
  EXPECT_TRUE(run.output.ends_with("\x1b[?25h\x1b[?1049l")) << run.output;
  EXPECT_NE(run.output.find("\x1b[?1049h"), std::string::npos);
}

TEST(PickerOnAPty, TypingNarrowsAndEnterChooses) {
  auto run = run_picker({"g", "m", "\r"});
  EXPECT_EQ(run.exit_code, 12);
  expect_normal_mode(run);
  EXPECT_NE(run.output.find("\x1b[7m> gamma\x1b[0m"), std::string::npos);
}

TEST(PickerOnAPty, ArrowKeysMoveTheSelection) {
  auto run = run_picker({"\x1b[B", "\x1b[B", "\x1b[A", "\r"});
  EXPECT_EQ(run.exit_code, 11);
  expect_normal_mode(run);
}

TEST(PickerOnAPty, CtrlCCancelsAndRestoresTheTerminal) {
  auto run = run_picker({"b", "e", "\x03"});
  EXPECT_EQ(run.exit_code, 2);
  expect_normal_mode(run);
}

TEST(PickerOnAPty, EscAndAnEmptyMatchDecline) {
  auto esc = run_picker({"\x1b"});
  EXPECT_EQ(esc.exit_code, 1);
  expect_normal_mode(esc);
  auto none = run_picker({"zzz", "\r"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.output.find("  (no matches \u2014 Enter cancels)"), std::string::npos);
  expect_normal_mode(none);
}

}  // namespace
}  // namespace lumolib::terminal
