/*
 * Writes a small HTML page that forwards to the address, then has a detached thread run `xdg-open`
 * on the page's path. The returned BrowserRedirect owns the file, so the caller must hold it for
 * as long as the browser may still read it. A failure before the page is complete gives nullopt; a
 * failed launch only prints the message.
 */
#include "wendro/ui/browser.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "wendro/core/files.hpp"
#include "wendro/core/process.hpp"
#include "wendro/core/runtime_dir.hpp"

namespace wendro::ui {

namespace {

constexpr const char* kCannotOpen = "wendro: could not open a browser; open the address above yourself.\n";

}  // namespace

BrowserRedirect::~BrowserRedirect() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::optional<BrowserRedirect> open_in_browser(const std::string& address, std::uint16_t port) {
  auto folder = runtime::ensure_temp_dir();
  if (!folder) {
    std::fputs(kCannotOpen, stderr);
    return std::nullopt;
  }
  auto path = *folder / fmt::format("ui-{}-{}.html", ::getpid(), port);
  ::unlink(path.c_str());
  // O_EXCL fails on an existing name, so a leftover with the same pid and port has to be unlinked
  // first.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::fputs(kCannotOpen, stderr);
    return std::nullopt;
  }
  // Owns the file from here on: the early return after a failed write removes it through the
  // destructor.
  BrowserRedirect redirect(path);
  // The address holds only letters, digits and ":/.#=_-": nothing to escape.
  std::string page = fmt::format(
      "<!doctype html>\n<meta charset=\"utf-8\">\n<meta http-equiv=\"refresh\" content=\"0;url={0}\">\n"
      "<title>Wendro record</title>\n<script>location.replace(\"{0}\");</script>\n"
      "<p><a href=\"{0}\">Open the Wendro record</a></p>\n",
      address);
  auto written = files::write_all(fd, page);
  ::close(fd);
  if (!written) {
    std::fputs(kCannotOpen, stderr);
    return std::nullopt;
  }
  process::Command command;
  command.argv = {"xdg-open", path.string()};
  command.stdin_null = true;
  try {
    // Not waited for; the thread reaps the child when it ends.
    std::thread([command = std::move(command)] {
      auto outcome = process::run(command);
      if (!outcome || !outcome->success()) std::fputs(kCannotOpen, stderr);
    }).detach();
  } catch (const std::system_error&) {
    std::fputs(kCannotOpen, stderr);
  }
  return redirect;
}

}  // namespace wendro::ui
