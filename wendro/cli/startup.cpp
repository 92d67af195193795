#include "wendro/cli/startup.hpp"

#include <unistd.h>

#include <cstdio>

#include "wendro/cli/dispatch.hpp"
#include "wendro/cli/env_files.hpp"
#include "wendro/cli/parse.hpp"
#include "wendro/cli/standard_output.hpp"
#include "wendro/config/folders.hpp"
#include "wendro/mcp/server.hpp"

namespace wendro::cli {

namespace {

void write_all(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

std::string failure_line(const Error& error) { return "wendro: " + error.to_string() + "\n"; }

int run_startup(const std::vector<std::string>& args) {
  // First, so the parser, every command and every child process see the
  // variables; nothing here stops start-up.
  load_env_files();
  ParseOutcome parsed = parse_command_line(args);
  Status outcome;
  // `mcp` that fails before it serves tells its client why, too.
  bool mcp_refused = false;
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    write_all(stdout, exit->out);
    write_all(stderr, exit->err);
    // Help or version that did not reach standard output is a failure too;
    // a refused command line keeps its own status.
    if (exit->status != 0) return exit->status;
  } else {
    // A data or configuration path that names no fixed place stops every
    // command before anything is made.
    const bool mcp = std::holds_alternative<McpCommand>(std::get<Cli>(parsed).command);
    outcome = config::check_folder_variables();
    if (outcome) {
      outcome = dispatch_command(std::move(std::get<Cli>(parsed)));
      mcp_refused = mcp && !outcome && outcome.error().detail<mcp::StartRefused>();
    } else {
      mcp_refused = mcp;
    }
  }
  // Output that never arrived is a failure, whatever the command said.
  Status written = finish_standard_output();
  if (outcome && !written) outcome = std::move(written);
  if (!outcome) {
    write_all(stderr, failure_line(outcome.error()));
    // After the line: a client that ends the server once it has the answer
    // does not cut the line short.
    if (mcp_refused) mcp::answer_refused_start(outcome.error(), STDIN_FILENO, STDOUT_FILENO);
    return 1;
  }
  return 0;
}

}  // namespace wendro::cli
