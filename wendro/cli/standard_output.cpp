#include "wendro/cli/standard_output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ext/stdio_sync_filebuf.h>
#include <iostream>

namespace wendro::cli {

namespace {

// The errno of the first failed write to file descriptor 1; 0 while none failed.
std::atomic<int> first_failure{0};

// Writes all of `size` bytes, or as many as the system took before it failed.
// A short count tells stdio that the write failed; the reason stays recorded.
ssize_t write_to_descriptor(void*, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(STDOUT_FILENO, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int expected = 0;
      first_failure.compare_exchange_strong(expected, errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

void keep_standard_descriptors() {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one, as the lower ones are open.
    const int opened = ::open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

void capture_standard_output() {
  cookie_io_functions_t functions{};
  functions.write = write_to_descriptor;
  std::FILE* stream = ::fopencookie(nullptr, "w", functions);
  if (!stream) return;  // the plain stdout then stays; the final flush still checks it
  // The same buffering the C library gives standard output: by line on a
  // terminal, in blocks otherwise.
  std::setvbuf(stream, nullptr, ::isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
  std::fflush(stdout);
  stdout = stream;
  // std::cout writes straight into the same stream, so the two keep their
  // order and stdio's locking, as with the library's own synchronised cout.
  // Never freed: std::cout is flushed through it after static objects end.
  std::cout.rdbuf(new __gnu_cxx::stdio_sync_filebuf<char>(stream));
}

Status finish_standard_output() {
  std::cout.flush();
  errno = 0;
  bool failed = std::fflush(stdout) != 0;
  int flush_errno = errno;
  failed = failed || std::ferror(stdout) != 0 || std::cout.bad();
  int reason = first_failure.load();
  if (!failed && reason == 0) return {};
  if (reason == 0) reason = flush_errno != 0 ? flush_errno : EIO;
  return fail("failed to write to standard output: " + errno_text(reason));
}

}  // namespace wendro::cli
