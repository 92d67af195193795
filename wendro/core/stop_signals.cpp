/*
 * Turns SIGINT and SIGTERM into reads on a signalfd for the life of an object, and starts threads
 * that have signals masked.
 */
#include "wendro/core/stop_signals.hpp"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <thread>

namespace wendro {

StopSignals::StopSignals() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set_, &previous_);
  fd_ = ::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
}

StopSignals::~StopSignals() {
  signalfd_siginfo info{};
  // The descriptor is non-blocking, so the loop ends once nothing is pending.
  while (fd_ >= 0 && ::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
  }
  if (fd_ >= 0) ::close(fd_);
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void detach_without_signals(void (*body)()) {
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  // A new thread copies its creator's mask, so the full mask must be in place at the start; the
  // destructor puts the old one back even if std::thread throws.
  struct Restore {
    sigset_t& previous;
    ~Restore() { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }
  } restore{previous};
  std::thread(body).detach();
}

}  // namespace wendro
