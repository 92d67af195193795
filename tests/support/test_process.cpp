// Set in every test process before its first test: linked into each test
// binary as an object of its own, so that no test has to ask for it.
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// The process that forks, as the fork begins.
pid_t forking = 0;

const bool kTestProcessSettings = [] {
  // A test ends with the process that started it (CTest, a shell): a runner
  // that is stopped leaves no test computing on without it. What the test
  // started ends in turn with it (children.hpp).
  const pid_t runner = ::getppid();
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && ::getppid() != runner) ::_exit(1);
  // So does a child it forks to run part of a test (a process that ends as
  // a server does, one whose state is its own): the parent-death signal does
  // not pass a fork, so each child takes its own. (The program's own
  // children are spawned, which runs no fork handler: the watcher of
  // children.hpp ends them; it clears the signal, as it outlives the test.)
  ::pthread_atfork([] { forking = ::getpid(); }, nullptr, [] {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && ::getppid() != forking) ::_exit(1);
  });
  // ONNX Runtime, which the embedding tests load in this process, keeps a
  // device id and an event store under the home's cache and sends them
  // unless it is told not to, once, before its first environment; the
  // program tells it the same at its start.
  ::setenv("ORT_DISABLE_TELEMETRY", "1", 0);
  return true;
}();

}  // namespace
