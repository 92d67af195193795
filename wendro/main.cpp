// The entry of the wendro console program.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "lumolib/embedding/onnx_runtime.hpp"
#include "wendro/cli/standard_output.hpp"
#include "wendro/cli/startup.hpp"
#include "wendro/embeddings/shared.hpp"

namespace {

void say(const char* text) {
  for (std::size_t left = std::strlen(text); left > 0;) {
    const ssize_t n = ::write(STDERR_FILENO, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

// An error that nothing answered (thrown in a thread of a library's own,
// such as the model runtime's, when memory runs out), and an abort inside
// such a library, end the process with a line of wendro's before the
// runtime's own words.
[[noreturn]] void unanswered() {
  std::string line = "wendro: stops on an error that nothing in it could answer";
  if (const std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::bad_alloc&) {
      line = "wendro: ran out of memory where it cannot fail softly, and stops";
    } catch (const std::exception& e) {
      line += std::string(": ") + e.what();
    } catch (...) {
    }
  }
  say((line + "\n").c_str());
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}

void aborted(int) {
  say("wendro: the process was aborted (SIGABRT), by wendro or by a library it runs such as the model runtime\n");
  std::signal(SIGABRT, SIG_DFL);
  std::raise(SIGABRT);
}

}  // namespace

int main(int argc, char** argv) {
  std::set_terminate(unanswered);
  std::signal(SIGABRT, aborted);
  // A closed standard output or socket is a write error for the code that
  // writes, never a silent death of the process.
  std::signal(SIGPIPE, SIG_IGN);
  // A write past the file-size limit fails with EFBIG, which the writers
  // handle (a save keeps the old record, an append is cut back), rather than
  // ending the process half-way through it.
  std::signal(SIGXFSZ, SIG_IGN);
  // A closed standard descriptor stays closed for reading or writing, and no
  // file opened later takes its number.
  wendro::cli::keep_standard_descriptors();
  // Before anything is written, so every write to standard output is checked.
  wendro::cli::capture_standard_output();
  // The runtime of the local embedding models writes nothing into the
  // user's home and sends nothing anywhere.
  lumolib::embedding::ort::keep_runtime_to_the_process();
  // Every command that asks for vectors reaches the machine's shared model.
  wendro::embeddings::install_embedding_service();
  // The arguments exactly as the system gives them.
  return wendro::cli::run_startup(std::vector<std::string>(argv, argv + argc));
}
