#pragma once
// SIGINT and SIGTERM as a descriptor that an accept loop polls. Make it
// before any other thread starts: the signals are blocked in this thread, so
// every thread started later inherits the mask and none is interrupted by
// them.
#include <signal.h>

namespace wendro {

class StopSignals {
 public:
  StopSignals();
  // Takes a signal still pending, so that it is not delivered once the
  // earlier mask is back.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Readable once SIGINT or SIGTERM came.
  int fd() const { return fd_; }

 private:
  sigset_t set_{};
  sigset_t previous_{};
  int fd_ = -1;
};

// Starts `body` on a detached thread that takes no signals, so that the
// server's signal watch is the one that answers them; throws
// std::system_error as std::thread does when no thread can be started.
void detach_without_signals(void (*body)());

}  // namespace wendro
