#pragma once
// The command-line provider: `cli:<backend>/<model>` answers a chat by running
// an installed coding-agent tool as a child process and reading what it
// prints.
//
// The conversation never travels in the argument vector (every local user can
// read it there): each kind of tool gets its prompt on standard input, and
// the command line only says where to read it from. No auto-approve flag is
// added; a user who wants one puts it in CLI_<BACKEND>_EXTRA_ARGS.
#include <optional>
#include <string>
#include <vector>

#include "lumolib/llm/factory.hpp"
#include "lumolib/llm/traits.hpp"

namespace lumolib::llm {

// What one successful run of the tool printed.
struct CliOutput {
  std::vector<std::string> lines;  // standard output's lines, trimmed, empty ones left out
  std::string stderr_text;         // standard error, whole
};

struct CliUsage {
  uint64_t input_tokens = 0;
  uint64_t cached_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t reasoning_tokens = 0;
  uint64_t total_tokens = 0;
  bool operator==(const CliUsage&) const = default;
};

// The answer found in a tool's output.
struct CliAnswer {
  std::string content;
  std::optional<std::string> reasoning;  // Codex only
  std::optional<CliUsage> usage;         // Codex and Claude Code only
};

// ---- prompts and command lines ----

std::vector<std::string> collect_system_texts(const std::vector<Message>& messages);
std::string render_cli_transcript(const std::vector<Message>& messages);
Json claude_messages_json(const std::vector<Message>& messages);

// One prepared run: the arguments after the command, what goes to standard
// input, and (Claude Code only) the system text, which is handed over in a
// private file named by the argument that follows "--system-prompt-file".
struct CliCommandLine {
  std::vector<std::string> args;
  std::string input;
  std::optional<std::string> system_text;
};

std::string codex_effort(const CliProviderConfig& config, std::optional<ReasoningEffort> requested);
CliCommandLine cli_command_line(const CliProviderConfig& config, std::string_view model,
                                const std::vector<Message>& messages, std::optional<ReasoningEffort> effort);

// ---- running the tool ----

struct CliRunLimits {
  std::optional<Duration> timeout;  // none: the tool may run as long as it likes
  std::stop_token stop;             // a stop request kills the tool's process group
};

// Runs the command with the arguments and standard input; the output of a
// run that exited 0, else "CLI command failed with exit code {}[: {}]" (a
// child ended by a signal counts as 128 + the signal).
wendro::Result<CliOutput> run_cli_command(const std::string& command, const std::vector<std::string>& args,
                                          const std::string& input, const CliRunLimits& limits);

// ---- reading the output ----

std::vector<std::string> plain_output_lines(const std::vector<std::string>& lines);
std::vector<std::string> skip_cached_credentials_notice(const std::vector<std::string>& lines);
std::vector<std::string> json_text_parts(const Json& value);

wendro::Result<CliAnswer> interpret_codex_output(const CliOutput& output);
wendro::Result<CliAnswer> interpret_claude_output(const CliOutput& output);
wendro::Result<CliAnswer> interpret_cursor_output(const CliOutput& output);
wendro::Result<CliAnswer> interpret_gemini_output(const CliOutput& output);
wendro::Result<CliAnswer> interpret_generic_output(const CliOutput& output);

// ---- the provider ----

class CliProvider : public LlmProvider {
 public:
  explicit CliProvider(CliProviderConfig config) : config_(std::move(config)) {}
  const CliProviderConfig& config() const { return config_; }

  std::string provider_name() const override { return "cli"; }
  bool supports_model(std::string_view model) const override;
  wendro::Result<ProviderResponse> chat_completion(ChatRequest request) const override;
  wendro::Result<std::string> api_key() const override { return std::string(); }
  bool supports_reasoning_effort(std::string_view) const override { return false; }
  bool supports_caching(std::string_view) const override { return false; }
  bool needs_reasoning_replay(std::string_view) const override { return false; }
  uint64_t max_input_tokens(std::string_view) const override { return 128000; }
  bool supports_vision(std::string_view) const override { return false; }
  bool supports_structured_output(std::string_view) const override { return false; }
  bool supports_strict_schema(std::string_view) const override { return false; }

 private:
  CliProviderConfig config_;
};

}  // namespace lumolib::llm
