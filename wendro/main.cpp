// The entry of the wendro console program.
#include <csignal>
#include <string>
#include <vector>

#include "wendro/cli/startup.hpp"

int main(int argc, char** argv) {
  // A closed standard output or socket is a write error for the code that
  // writes, never a silent death of the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The arguments exactly as the system gives them.
  return wendro::cli::run_startup(std::vector<std::string>(argv, argv + argc));
}
