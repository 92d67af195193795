/*
 * Answers a chat request by running a command-line tool as a child process. The messages become
 * arguments and standard input, the tool runs inside the shared retry loop, and an interpreter
 * chosen by the backend kind turns its output lines into text, reasoning and usage. Interpreting
 * happens after the loop, so output that cannot be read fails the call without another run.
 * Claude's system text travels in a temporary file, which has to exist until the last attempt is
 * over.
 */
#include "lumolib/llm/providers/cli.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lumolib/llm/error.hpp"
#include "lumolib/llm/retry.hpp"
#include "lumolib/llm/sse.hpp"
#include "lumolib/llm/stream_assembly.hpp"
#include "lumolib/llm/text_helpers.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/process.hpp"
#include "wendro/core/random.hpp"
#include "wendro/core/runtime_dir.hpp"
#include "wendro/core/utf8.hpp"

namespace lumolib::llm {

namespace {

using wendro::Error;
using wendro::Result;

std::string trimmed(std::string_view text) { return std::string(trim_unicode_whitespace(text)); }

// Puts the separator between parts only, so an empty list gives an empty string; callers use that
// to test for "nothing found".
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(separator);
    out.append(parts[i]);
  }
  return out;
}

// Parses with exceptions switched off, since lines that are not JSON are normal in tool output. A
// valid `null` is still a value and differs from the empty result.
std::optional<Json> parse_json(std::string_view text) {
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// A usage number: a non-negative integer that fits 64 bits; the first one
// found wins.
void take_count(const Json& object, const char* key, std::optional<uint64_t>& slot) {
  if (slot) return;
  auto it = object.find(key);
  if (it == object.end()) return;
  // Parsed non-negative integers are stored as unsigned and take the first branch; the second
  // covers values held as signed. -1, 3.5 or "12" leave the slot empty, so a later event can still
  // fill it.
  if (it->is_number_unsigned()) slot = it->get<uint64_t>();
  else if (it->is_number_integer() && it->get<int64_t>() >= 0) slot = static_cast<uint64_t>(it->get<int64_t>());
}

// Accepts any JSON value, so callers need not check for an object first. A missing member and one
// of another type look the same, while an empty string counts as present.
std::optional<std::string> text_member(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The private file that carries Claude Code's system text, removed with it.
class SystemTextFile {
 public:
  static Result<SystemTextFile> write(const std::string& text) {
    auto folder = wendro::runtime::ensure_temp_dir();
    if (!folder) return tl::unexpected(std::move(folder.error()));
    auto path = *folder / fmt::format("cli-system-{}.txt", wendro::random::uuid_v4());
    // O_EXCL and O_NOFOLLOW refuse a name that already exists, links included, and mode 0600
    // limits the file to its owner. O_CLOEXEC keeps the descriptor out of child processes; the
    // tool opens the file by its path.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return wendro::fail(Error(wendro::errno_text(errno)).context("Failed to write the system prompt file"));
    auto written = wendro::files::write_all(fd, text);
    ::close(fd);
    // Takes over the file before the write result is checked, so that a half-written file is
    // removed by the destructor on the error return.
    SystemTextFile file(path);
    if (!written) return tl::unexpected(std::move(written.error()).context("Failed to write the system prompt file"));
    return file;
  }
  // A moved-from path need not be empty, so it is cleared by hand. Otherwise the old object's
  // destructor would delete the file its new owner still needs.
  SystemTextFile(SystemTextFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  SystemTextFile& operator=(SystemTextFile&&) = delete;
  ~SystemTextFile() {
    // An empty path marks an object that has given its file away. A failed unlink is ignored, as a
    // destructor has no way to report it.
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit SystemTextFile(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Holds the place of the path among the arguments until chat_completion has written the file. The
// control characters keep it from equalling an ordinary argument.
constexpr const char* kSystemFilePlaceholder = "\x01system-prompt-file\x01";

}  // namespace

// ---- prompts and command lines ----

std::vector<std::string> collect_system_texts(const std::vector<Message>& messages) {
  // Keeps the order of the messages and leaves out texts that are blank after trimming.
  std::vector<std::string> texts;
  for (const auto& m : messages) {
    if (m.role != "system") continue;
    std::string text = trimmed(m.content);
    if (!text.empty()) texts.push_back(std::move(text));
  }
  return texts;
}

// A system text "Be brief" and a user message "Hi" give "Be brief", "Human: Hi" and an open
// "Assistant: ", with blank lines between. System texts move to the front wherever they stood in
// the conversation.
std::string render_cli_transcript(const std::vector<Message>& messages) {
  std::string out = join(collect_system_texts(messages), "\n\n");
  if (!out.empty()) out += "\n\n";
  for (const auto& m : messages) {
    // Messages of other roles get no prefix and are skipped; the system texts are already in
    // place.
    const char* prefix = m.role == "user" ? "Human: " : m.role == "assistant" ? "Assistant: " : nullptr;
    if (!prefix) continue;
    std::string text = trimmed(m.content);
    if (text.empty()) continue;
    out += prefix;
    out += text;
    out += "\n\n";
  }
  // The open turn at the end leaves the tool to continue as the assistant. It is added even when
  // no message had any text.
  out += "Assistant: ";
  return out;
}

// System messages are left out because they go into the private file. Each remaining text is
// wrapped as a list with one text block, and blank messages are dropped.
Json claude_messages_json(const std::vector<Message>& messages) {
  Json out = Json::array();
  for (const auto& m : messages) {
    if (m.role != "user" && m.role != "assistant") continue;
    std::string text = trimmed(m.content);
    if (text.empty()) continue;
    out.push_back(Json{{"role", m.role}, {"content", Json::array({Json{{"type", "text"}, {"text", text}}})}});
  }
  return out;
}

// Folds the request's levels into three: None becomes "low", XHigh and Max become "high". Without
// a requested level the configured text is passed on unchanged.
std::string codex_effort(const CliProviderConfig& config, std::optional<ReasoningEffort> requested) {
  if (!requested) return config.reasoning_effort;
  switch (*requested) {
    case ReasoningEffort::None:
    case ReasoningEffort::Low: return "low";
    case ReasoningEffort::Medium: return "medium";
    case ReasoningEffort::High:
    case ReasoningEffort::XHigh:
    case ReasoningEffort::Max: return "high";
  }
  // Reached only by a value outside the listed enumerators.
  return "high";
}

CliCommandLine cli_command_line(const CliProviderConfig& config, std::string_view model,
                                const std::vector<Message>& messages, std::optional<ReasoningEffort> effort) {
  // Builds the command line only: no process is started and no file written here. The arguments
  // and the input form must stay in step with the interpreter of the same kind.
  CliCommandLine line;
  auto& args = line.args;
  auto add_model = [&](const std::string& flag) {
    // An empty model leaves out the flag as well, since a flag without its value would swallow the
    // next argument.
    if (model.empty()) return;
    args.push_back(flag);
    args.emplace_back(model);
  };
  auto add_extra = [&] { args.insert(args.end(), config.extra_args.begin(), config.extra_args.end()); };
  // The prompt flag with "-" (standard input) after it; an empty flag means
  // the tool reads its standard input by itself.
  auto add_prompt_from_stdin = [&] {
    if (config.prompt_flag.empty()) return;
    args.push_back(config.prompt_flag);
    args.emplace_back("-");
  };
  // No kind gets a flag that approves the tool's own actions in advance:
  // wendro wants an answer only, so the tool keeps asking before it edits
  // files or runs commands, and without a terminal it does not.
  switch (config.kind) {
    case CliBackendKind::Codex:
      args.emplace_back("exec");
      add_model("-m");
      args.emplace_back("-c");
      // The double quotes are part of the argument itself, so an effort of "low" is passed as
      // model_reasoning_effort="low".
      args.push_back(fmt::format("model_reasoning_effort=\"{}\"", codex_effort(config, effort)));
      if (config.skip_git_check) args.emplace_back("--skip-git-repo-check");
      args.emplace_back("--json");
      // The closing "-" stands for the prompt and makes the tool read the transcript from standard
      // input.
      args.emplace_back("-");
      line.input = render_cli_transcript(messages);
      break;
    case CliBackendKind::Claude:
      // Print mode reads the prompt (the messages document) from standard
      // input; the system text is read from a private file.
      args.push_back(config.prompt_flag);
      args.emplace_back("--system-prompt-file");
      args.emplace_back(kSystemFilePlaceholder);
      add_model("--model");
      // interpret_claude_output accepts one JSON array and nothing else, so these flags and that
      // reader have to change together.
      for (const char* a : {"--output-format", "json", "--verbose"}) args.emplace_back(a);
      line.input = claude_messages_json(messages).dump();
      // Set even when there are no system messages. The file is then written empty, and the
      // placeholder still gets replaced by a real path.
      line.system_text = join(collect_system_texts(messages), "\n\n");
      break;
    case CliBackendKind::Cursor:
      add_model("--model");
      add_extra();
      args.emplace_back("-p");
      for (const char* a : {"--output-format", "json"}) args.emplace_back(a);
      line.input = render_cli_transcript(messages);
      break;
    case CliBackendKind::Gemini:
    case CliBackendKind::Other:
      // Here both the model flag and the prompt flag come from the configuration, unlike the fixed
      // flags of the kinds above.
      add_model(config.model_flag);
      add_extra();
      add_prompt_from_stdin();
      line.input = render_cli_transcript(messages);
      break;
  }
  return line;
}

// ---- running the tool ----

Result<CliOutput> run_cli_command(const std::string& command, const std::vector<std::string>& args,
                                  const std::string& input, const CliRunLimits& limits) {
  wendro::process::Command run;
  run.argv.reserve(args.size() + 1);
  run.argv.push_back(command);
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  run.stdin_data = input;
  // Makes the input end in a newline; empty input becomes a single one.
  if (run.stdin_data.empty() || run.stdin_data.back() != '\n') run.stdin_data.push_back('\n');
  if (limits.timeout) run.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(*limits.timeout);
  run.stop = limits.stop;
  auto outcome = wendro::process::run(run);
  if (!outcome)
    return wendro::fail(fmt::format(
        "Failed to spawn CLI command '{}': {}. Ensure the CLI is installed and in PATH, or set CLI_<BACKEND>_COMMAND.",
        command, outcome.error().root()));
  // The cancel and the timeout are tested before the exit code, because the status of a tool that
  // was stopped says nothing about its own work.
  if (outcome->cancelled) return tl::unexpected(provider_failure(ProviderError::cancelled()));
  if (outcome->timed_out) {
    Error late(fmt::format("CLI command did not finish within {}", format_short_duration(*limits.timeout)));
    // The run's time is used up: another attempt could not finish either.
    return tl::unexpected(std::move(late).with_detail(TerminalStreamError{}));
  }
  // Follows the shell's convention for a tool ended by a signal: signal 9 is reported as 137.
  const int code = outcome->signal ? 128 + outcome->signal : outcome->exit_code;
  // Bytes that are not valid UTF-8 are replaced, so odd output from a tool does not fail the run.
  std::string err = wendro::utf8::lossy(outcome->err);
  // A nonzero code fails the run even if the tool printed an answer. Error output from a
  // successful run is kept and ends up in the recorded exchange.
  if (code != 0) {
    std::string reason = trimmed(err);
    if (reason.empty()) return wendro::fail(fmt::format("CLI command failed with exit code {}", code));
    return wendro::fail(fmt::format("CLI command failed with exit code {}: {}", code, reason));
  }
  CliOutput output;
  output.stderr_text = std::move(err);
  std::string out = wendro::utf8::lossy(outcome->out);
  // A view into `out`, which must not change while the loop runs.
  std::string_view rest = out;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    // Trimming also removes the carriage return of a CRLF ending. Blank lines are dropped, so the
    // interpreters see neither the gaps nor the indentation of the original output.
    std::string line = trimmed(rest.substr(0, end));
    if (!line.empty()) output.lines.push_back(std::move(line));
    // The last line may lack a newline. Going on would add 1 to npos, which wraps to 0, and the
    // loop would never advance.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return output;
}

// ---- reading the output ----

std::vector<std::string> plain_output_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  for (const auto& line : lines) {
    // The look at the first character saves parsing ordinary text. Only objects with a "type" are
    // taken for events and dropped; other JSON, and lines that merely start with a brace, stay as
    // text.
    if (!line.empty() && line.front() == '{') {
      auto value = parse_json(line);
      if (value && value->is_object() && value->contains("type")) continue;
    }
    kept.push_back(line);
  }
  return kept;
}

std::vector<std::string> skip_cached_credentials_notice(const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  // The notice is dropped wherever it appears, not just on the first line.
  for (const auto& line : lines)
    if (!line.starts_with("Loaded cached credentials")) kept.push_back(line);
  return kept;
}

// Collects from "content", then "text", then "result". The three are not alternatives: an object
// with several of them yields several parts, in that order.
std::vector<std::string> json_text_parts(const Json& value) {
  std::vector<std::string> parts;
  if (!value.is_object()) return parts;
  auto add = [&](const std::string& text) {
    std::string t = trimmed(text);
    if (!t.empty()) parts.push_back(std::move(t));
  };
  if (auto it = value.find("content"); it != value.end() && it->is_array())
    for (const auto& item : *it)
      if (auto text = text_member(item, "text")) add(*text);
  if (auto text = text_member(value, "text")) add(*text);
  if (auto text = text_member(value, "result")) add(*text);
  return parts;
}

Result<CliAnswer> interpret_codex_output(const CliOutput& output) {
  std::vector<std::string> messages, reasoning;
  std::optional<std::string> error_text;
  std::optional<uint64_t> input, out, cached, thinking, total;
  for (const auto& line : output.lines) {
    // A line that is not a JSON object is passed over, and is looked at again only if no message
    // turns up.
    auto event = parse_json(line);
    if (!event || !event->is_object()) continue;
    auto type = text_member(*event, "type");
    if (!type) continue;
    if (*type == "error" || *type == "turn.failed") {
      // The error is only remembered. A later error event replaces it, and it fails the call just
      // when no message was found, so an error followed by an answer still succeeds.
      error_text = text_member(*event, "message");
      if (!error_text) {
        auto it = event->find("error");
        if (it != event->end()) error_text = text_member(*it, "message");
      }
    } else if (*type == "turn.completed" || *type == "done" || *type == "result") {
      if (auto it = event->find("usage"); it != event->end() && it->is_object()) {
        // Each count is filled on its own, so two events can complete each other's numbers.
        take_count(*it, "input_tokens", input);
        take_count(*it, "output_tokens", out);
        take_count(*it, "cached_input_tokens", cached);
        take_count(*it, "reasoning_tokens", thinking);
        take_count(*it, "total_tokens", total);
      }
      for (auto& part : json_text_parts(*event)) messages.push_back(std::move(part));
    } else if (*type == "message" || *type == "assistant") {
      for (auto& part : json_text_parts(*event)) messages.push_back(std::move(part));
    } else if (*type == "item.completed") {
      auto it = event->find("item");
      if (it == event->end()) continue;
      auto item_type = text_member(*it, "type");
      auto text = text_member(*it, "text");
      // Items without text, such as other kinds of steps, are ignored.
      if (!item_type || !text) continue;
      std::string t = trimmed(*text);
      if (t.empty()) continue;
      if (*item_type == "agent_message") messages.push_back(std::move(t));
      else if (*item_type == "reasoning") reasoning.push_back(std::move(t));
    }
  }
  if (error_text && messages.empty()) return wendro::fail(fmt::format("Codex CLI error: {}", *error_text));
  // Without any message the plain lines become the answer. Event lines are filtered out first, so
  // a run that printed nothing but events is reported as empty.
  if (messages.empty()) {
    std::string plain = join(plain_output_lines(output.lines), "\n");
    if (!trim_unicode_whitespace(plain).empty()) messages.push_back(std::move(plain));
  }
  CliAnswer answer;
  answer.content = join(messages, "\n\n");
  if (trim_unicode_whitespace(answer.content).empty()) return wendro::fail("Empty response from Codex CLI");
  if (!reasoning.empty()) answer.reasoning = join(reasoning, "\n\n");
  // One count is enough to report usage, with the others as zero. With none, usage stays unset, so
  // unknown is not shown as zero.
  if (input || out || cached || thinking || total) {
    CliUsage usage;
    const uint64_t in = input.value_or(0), cache = cached.value_or(0);
    // The tool's input count is taken to include the cached tokens: 1000 input with 800 cached
    // gives 200 and 800. If cached is the larger, the result is 0 and does not wrap around.
    usage.input_tokens = in > cache ? in - cache : 0;
    usage.cached_tokens = cache;
    usage.output_tokens = out.value_or(0);
    usage.reasoning_tokens = thinking.value_or(0);
    // The computed total starts from the full input, so cached tokens are counted once: 1000
    // input, 50 output and 10 reasoning make 1060.
    usage.total_tokens = total ? *total : in + usage.output_tokens + usage.reasoning_tokens;
    answer.usage = usage;
  }
  return answer;
}

Result<CliAnswer> interpret_claude_output(const CliOutput& output) {
  std::string text;
  // The lines were trimmed and split, but JSON strings cannot contain raw line breaks, so joining
  // them without a separator restores an equivalent document.
  for (const auto& line : output.lines) text += line;
  Json document;
  try {
    document = Json::parse(text);
  } catch (const Json::exception& e) {
    return wendro::fail(e.what());
  }
  if (!document.is_array()) return wendro::fail(fmt::format("expected a JSON array, got {}", document.type_name()));
  std::vector<std::string> texts;
  std::optional<uint64_t> input, out, total;
  // Called for assistant messages and for the result element; take_count keeps the first number
  // found for each count.
  auto read_usage = [&](const Json& holder) {
    auto it = holder.find("usage");
    if (it == holder.end() || !it->is_object()) return;
    take_count(*it, "input_tokens", input);
    take_count(*it, "output_tokens", out);
    take_count(*it, "total_tokens", total);
  };
  for (const auto& element : document) {
    auto type = text_member(element, "type");
    if (!type) continue;
    if (*type == "assistant") {
      auto message = element.find("message");
      if (message == element.end() || !message->is_object()) continue;
      if (auto content = message->find("content"); content != message->end() && content->is_array())
        for (const auto& block : *content)
          if (text_member(block, "type") == "text")
            if (auto t = text_member(block, "text")) texts.push_back(*t);
      read_usage(*message);
    } else if (*type == "result") {
      // Only the usage is read here; the answer's text is built from the assistant blocks alone.
      read_usage(element);
    }
  }
  CliAnswer answer;
  answer.content = join(texts, "\n\n");
  if (trim_unicode_whitespace(answer.content).empty())
    return wendro::fail("No text content found in Claude CLI response");
  if (input || out || total) {
    CliUsage usage;
    usage.input_tokens = input.value_or(0);
    usage.output_tokens = out.value_or(0);
    // A reported total is preferred; otherwise 120 input and 30 output tokens make 150.
    usage.total_tokens = total ? *total : usage.input_tokens + usage.output_tokens;
    answer.usage = usage;
  }
  return answer;
}

Result<CliAnswer> interpret_cursor_output(const CliOutput& output) {
  for (const auto& line : output.lines) {
    auto event = parse_json(line);
    // A missing type compares unequal to "result", so other events and plain text are skipped. The
    // first result event with a string result decides the answer.
    if (!event || text_member(*event, "type") != "result") continue;
    auto result = text_member(*event, "result");
    if (!result) continue;
    auto flag = event->find("is_error");
    const bool is_error = flag != event->end() && flag->is_boolean() && flag->get<bool>();
    if (!trim_unicode_whitespace(*result).empty()) return CliAnswer{*result, std::nullopt, std::nullopt};
    return wendro::fail(is_error ? "Cursor CLI returned an error response" : "Cursor CLI completed without content");
  }
  // Without a result event the whole output is returned as the answer, JSON lines included.
  std::string all = join(output.lines, "\n");
  if (trim_unicode_whitespace(all).empty()) return wendro::fail("Empty response from Cursor CLI");
  return CliAnswer{std::move(all), std::nullopt, std::nullopt};
}

Result<CliAnswer> interpret_gemini_output(const CliOutput& output) {
  // The notice goes first, so output that holds nothing else counts as empty.
  std::string all = join(skip_cached_credentials_notice(output.lines), "\n");
  if (trim_unicode_whitespace(all).empty()) return wendro::fail("Empty response from Gemini CLI");
  return CliAnswer{std::move(all), std::nullopt, std::nullopt};
}

Result<CliAnswer> interpret_generic_output(const CliOutput& output) {
  std::string all = join(output.lines, "\n");
  if (trim_unicode_whitespace(all).empty()) return wendro::fail("Empty response from CLI provider");
  return CliAnswer{std::move(all), std::nullopt, std::nullopt};
}

// ---- the provider ----

bool CliProvider::supports_model(std::string_view model) const { return parse_cli_model(model).has_value(); }

Result<ProviderResponse> CliProvider::chat_completion(ChatRequest request) const {
  if (auto refused = per_call_key_unsupported_error("cli", request.per_call_api_key)) return tl::unexpected(*refused);
  auto parsed = parse_cli_model(request.model);
  if (!parsed)
    return wendro::fail("Invalid cli model format. Use 'cli:<backend>/<model>' (e.g., 'cli:codex/gpt-5.2-codex')");
  // The name from the request is normalized before the comparison, so `config_.backend` must hold
  // the normalized form too.
  const std::string backend = normalize_cli_backend(parsed->first).name;
  if (backend != config_.backend)
    return wendro::fail(
        fmt::format("CLI provider initialized for backend '{}' but got model for '{}'", config_.backend, backend));
  // Taken once for the whole call: the time limit and the reported request time both count from
  // here.
  const auto start = std::chrono::steady_clock::now();

  CliCommandLine line = cli_command_line(config_, parsed->second, request.messages, request.reasoning_effort);
  // Declared outside the retry loop so that every attempt reads the same file. It is removed when
  // this function returns, on errors as well.
  std::optional<SystemTextFile> system_file;
  if (line.system_text) {
    auto written = SystemTextFile::write(*line.system_text);
    if (!written) return tl::unexpected(std::move(written.error()));
    system_file.emplace(std::move(*written));
    for (auto& arg : line.args)
      if (arg == kSystemFilePlaceholder) arg = system_file->path().string();
  }

  RetryInputs inputs = RetryInputs::from(request);
  inputs.per_call_api_key.reset();
  std::optional<CliOutput> output;
  auto ran = run_retry_loop(inputs, [&](std::stop_token stop) -> wendro::Status {
    CliRunLimits limits;
    limits.stop = std::move(stop);
    if (request.request_timeout) {
      // The time limit bounds the whole run, waits included.
      auto left = *request.request_timeout - std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
      limits.timeout = std::max(left, Duration(1));
    }
    auto result = run_cli_command(config_.command_path, line.args, line.input, limits);
    if (!result) return tl::unexpected(std::move(result.error()));
    // Set just before the only successful return of the callback, which is why `*output` can be
    // read once the loop has succeeded.
    output = std::move(*result);
    return {};
  });
  if (!ran) return tl::unexpected(std::move(ran.error()));

  Result<CliAnswer> answer = [&] {
    switch (config_.kind) {
      case CliBackendKind::Codex: return interpret_codex_output(*output);
      case CliBackendKind::Claude: return interpret_claude_output(*output);
      case CliBackendKind::Cursor: return interpret_cursor_output(*output);
      case CliBackendKind::Gemini: return interpret_gemini_output(*output);
      case CliBackendKind::Other: break;
    }
    return interpret_generic_output(*output);
  }();
  if (!answer) return tl::unexpected(std::move(answer.error()));

  TokenUsage usage;
  // Without reported usage all figures keep their defaults, the request time included. The elapsed
  // time covers failed attempts and the waits between them.
  if (answer->usage) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    usage.input_tokens = answer->usage->input_tokens;
    usage.cached_tokens = answer->usage->cached_tokens;
    usage.output_tokens = answer->usage->output_tokens;
    usage.reasoning_tokens = answer->usage->reasoning_tokens;
    usage.total_tokens = answer->usage->total_tokens;
    usage.request_time_ms =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  }
  // The recorded arguments show the real path of the system file; the prompt sent on standard
  // input is not part of the record.
  Json request_doc{{"args", line.args},
                   {"backend", backend},
                   {"command", config_.command_path},
                   {"model", parsed->second}};
  Json response_doc{{"lines", output->lines}, {"stderr", output->stderr_text}};

  ProviderResponse response;
  response.exchange = new_provider_exchange(std::move(request_doc), std::move(response_doc), usage, "cli");
  response.content = answer->content;
  if (config_.kind == CliBackendKind::Codex && answer->reasoning)
    response.thinking = ThinkingBlock{*answer->reasoning, answer->reasoning->size() / 4};
  std::string_view text = trim_unicode_whitespace(answer->content);
  // The first character is tested so that a bare number or `true`, though valid JSON, is not taken
  // for structured output. Text such as "[note] done" passes the test, fails to parse and stays
  // plain content.
  if (!text.empty() && (text.front() == '{' || text.front() == '['))
    if (auto value = parse_json(answer->content)) response.structured_output = std::move(*value);
  return response;
}

}  // namespace lumolib::llm
