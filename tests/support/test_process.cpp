// Set in every test process before its first test: linked into each test
// binary as an object of its own, so that no test has to ask for it.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>

namespace {

const bool kTestProcessSettings = [] {
  // A test ends with the process that started it (CTest, a shell): a runner
  // that is stopped leaves no test computing on without it. What the test
  // started ends in turn with it (children.hpp).
  const pid_t runner = ::getppid();
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && ::getppid() != runner) ::_exit(1);
  // ONNX Runtime, which the embedding tests load in this process, keeps a
  // device id and an event store under the home's cache and sends them
  // unless it is told not to, once, before its first environment; the
  // program tells it the same at its start.
  ::setenv("ORT_DISABLE_TELEMETRY", "1", 0);
  return true;
}();

}  // namespace
