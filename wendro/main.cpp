// The entry of the wendro console program.
#include <csignal>
#include <string>
#include <vector>

#include "lumolib/embedding/onnx_runtime.hpp"
#include "wendro/cli/standard_output.hpp"
#include "wendro/cli/startup.hpp"
#include "wendro/embeddings/shared.hpp"

int main(int argc, char** argv) {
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
