// The command-line provider: prompts and command lines per kind of tool, the
// five output readers, and whole runs of a fake tool script that records its
// argument vector and standard input.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

#include "lumolib/llm/error.hpp"
#include "lumolib/llm/providers/cli.hpp"
#include "tests/support/harness.hpp"

namespace lumolib::llm {
namespace {

namespace fs = std::filesystem;
using wendro::testing::read_text;
using wendro::testing::ScopedEnv;
using wendro::testing::TempDir;
using wendro::testing::write_text;

Message msg(std::string role, std::string content) {
  Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// Each kind gets the same flags and effort, so the expected command lines show which of them a
// kind heeds: Codex, Gemini and Other use the -m set here, while Claude and Cursor say --model
// regardless of model_flag.
CliProviderConfig config_for(CliBackendKind kind, std::string backend) {
  CliProviderConfig c;
  c.kind = kind;
  c.backend = std::move(backend);
  c.model_flag = "-m";
  c.prompt_flag = "-p";
  c.reasoning_effort = "high";
  return c;
}

// System texts come first, joined by blank lines, and the transcript ends in an open "Assistant: "
// for the tool to continue. A blank message leaves no gap: the system text of two spaces vanishes
// between A and B.
TEST(CliPrompt, TranscriptAndMessagesDocument) {
  EXPECT_EQ(render_cli_transcript({msg("user", "hi")}), "Human: hi\n\nAssistant: ");
  EXPECT_EQ(render_cli_transcript({msg("system", "A"), msg("system", "  "), msg("system", "B"), msg("user", "q")}),
            "A\n\nB\n\nHuman: q\n\nAssistant: ");
  // None of these four messages is rendered: blank user text, a tool result, an empty assistant
  // turn and the role "User", since role names are matched by exact case. The closing cue stays
  // even then.
  EXPECT_EQ(render_cli_transcript({msg("user", "   "), msg("tool", "result"), msg("assistant", ""), msg("User", "x")}),
            "Assistant: ");
  EXPECT_EQ(claude_messages_json({}).dump(), "[]");
  // The system message is absent here because Claude gets it apart, through system_text; " q " is
  // trimmed to "q".
  EXPECT_EQ(claude_messages_json({msg("system", "s"), msg("user", " q "), msg("assistant", "a")}).dump(),
            R"([{"content":[{"text":"q","type":"text"}],"role":"user"},{"content":[{"text":"a","type":"text"}],"role":"assistant"}])");
}

TEST(CliPrompt, CodexEffort) {
  auto config = config_for(CliBackendKind::Codex, "codex");
  // XHigh is lowered to high and None raised to low, while Medium is sent as asked although the
  // configuration says high. The configured effort counts when the request has none.
  EXPECT_EQ(codex_effort(config, ReasoningEffort::XHigh), "high");
  EXPECT_EQ(codex_effort(config, ReasoningEffort::None), "low");
  EXPECT_EQ(codex_effort(config, ReasoningEffort::Medium), "medium");
  config.reasoning_effort = "medium";
  EXPECT_EQ(codex_effort(config, std::nullopt), "medium");
}

// Every kind gets the conversation on standard input; the arguments name the
// model and the output form and never carry conversation text or an
// auto-approve flag the user did not ask for.
TEST(CliPrompt, CommandLinesKeepTheConversationOffTheArguments) {
  // The words "secret" and "private" occur in these texts and in no expected argument, so the
  // search in the loop below notices message text that slips into the argument vector.
  const std::vector<Message> messages = {msg("system", "secret rules"), msg("user", "private question")};
  const std::string transcript = "secret rules\n\nHuman: private question\n\nAssistant: ";
  struct Case {
    CliBackendKind kind;
    const char* backend;
    std::vector<std::string> extra;
    std::vector<std::string> args;
    std::string input;
  };
  auto codex = config_for(CliBackendKind::Codex, "codex");
  codex.skip_git_check = true;
  // Codex and Claude drop the extra arguments, so "--ignored" is in neither list; Cursor and
  // Gemini put theirs between the model option and -p. The Claude list holds a marker framed by
  // \x01 where the path of the system prompt file goes, because that file exists only during a
  // run.
  const std::vector<Case> cases = {
      {CliBackendKind::Codex, "codex", {"--ignored"},
       {"exec", "-m", "gpt", "-c", "model_reasoning_effort=\"low\"", "--skip-git-repo-check", "--json", "-"}, transcript},
      {CliBackendKind::Claude, "claude", {"--ignored"},
       {"-p", "--system-prompt-file", "\x01system-prompt-file\x01", "--model", "gpt", "--output-format", "json", "--verbose"},
       R"([{"content":[{"text":"private question","type":"text"}],"role":"user"}])"},
      {CliBackendKind::Cursor, "cursor", {"--x"}, {"--model", "gpt", "--x", "-p", "--output-format", "json"}, transcript},
      {CliBackendKind::Gemini, "gemini", {"--x"}, {"-m", "gpt", "--x", "-p", "-"}, transcript},
      {CliBackendKind::Other, "mytool", {}, {"-m", "gpt", "-p", "-"}, transcript},
  };
  for (const auto& c : cases) {
    // Only Codex takes the configuration with skip_git_check, which adds --skip-git-repo-check.
    // The request's Low wins over the configured "high", hence the "low" in the Codex list.
    auto config = c.kind == CliBackendKind::Codex ? codex : config_for(c.kind, c.backend);
    config.extra_args = c.extra;
    auto line = cli_command_line(config, "gpt", messages, ReasoningEffort::Low);
    EXPECT_EQ(line.args, c.args) << c.backend;
    EXPECT_EQ(line.input, c.input) << c.backend;
    for (const auto& arg : line.args) {
      EXPECT_EQ(arg.find("private"), std::string::npos) << c.backend;
      EXPECT_EQ(arg.find("secret"), std::string::npos) << c.backend;
      EXPECT_NE(arg, "--yolo");
      EXPECT_NE(arg, "--force");
    }
    // The other kinds carry the system text at the head of the transcript. Claude's input has no
    // system entry, so without system_text its instructions would be lost.
    EXPECT_EQ(line.system_text.has_value(), c.kind == CliBackendKind::Claude);
  }
  // An empty model leaves the model option out; an empty prompt flag lets
  // the tool read its input by itself.
  auto other = config_for(CliBackendKind::Other, "mytool");
  other.prompt_flag.clear();
  // The "-" that stands for standard input goes away together with the prompt flag, so no argument
  // is left.
  EXPECT_TRUE(cli_command_line(other, "", messages, std::nullopt).args.empty());
  EXPECT_EQ(cli_command_line(config_for(CliBackendKind::Cursor, "cursor"), "", messages, std::nullopt).args,
            (std::vector<std::string>{"-p", "--output-format", "json"}));
}

CliOutput lines(std::vector<std::string> l) { return CliOutput{std::move(l), ""}; }

TEST(CliOutputReaders, Codex) {
  // The usage fields checked here are uncached input, cached input, output, a fourth that stays 0,
  // and the total. Cached tokens are part of input_tokens, so 100 with 30 cached gives 70 and 30,
  // and the total is 70 + 30 + 5 = 105.
  auto done = interpret_codex_output(lines({
      R"({"type":"thread.started"})",
      R"({"type":"item.completed","item":{"type":"agent_message","text":"\nDone"}})",
      R"({"type":"turn.completed","usage":{"input_tokens":100,"cached_input_tokens":30,"output_tokens":5}})",
  }));
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(done->content, "Done");
  EXPECT_EQ(done->usage, (CliUsage{70, 30, 5, 0, 105}));

  // Uncached input stops at zero: 20 - 50 becomes 0. The negative output count is passed over and
  // the 7 of the next event fills the field, while the stated total of 999 stands and is not
  // recomputed from the parts.
  auto capped = interpret_codex_output(lines({
      R"({"type":"done","text":"x","usage":{"input_tokens":20,"cached_input_tokens":50,"total_tokens":999,"output_tokens":-1}})",
      R"({"type":"done","usage":{"output_tokens":7}})",
  }));
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->usage, (CliUsage{0, 50, 7, 0, 999}));

  // A failed turn is an error while there is no text. Once a message has been read, as in the
  // second call, the answer is kept and the failure dropped.
  const std::string failed = R"({"type":"turn.failed","error":{"message":"quota exceeded"}})";
  auto error = interpret_codex_output(lines({failed}));
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().to_string(), "Codex CLI error: quota exceeded");
  auto kept = interpret_codex_output(lines({R"({"type":"message","content":[{"text":"ok"}]})", failed}));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->content, "ok");

  // With no event text, the lines that are not JSON objects become the answer: broken JSON and the
  // array [1] count as text, and the object of unknown type is left out.
  auto plain = interpret_codex_output(lines({"first", R"({"type":"x"})", "{not json", "[1]"}));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->content, "first\n{not json\n[1]");
  EXPECT_FALSE(plain->usage);

  // Reasoning alone is not an answer. Beside an answer, equal thoughts are not merged, so "r"
  // twice gives two paragraphs.
  const std::string thought = R"({"type":"item.completed","item":{"type":"reasoning","text":"r"}})";
  auto only_reasoning = interpret_codex_output(lines({thought}));
  ASSERT_FALSE(only_reasoning);
  EXPECT_EQ(only_reasoning.error().to_string(), "Empty response from Codex CLI");
  auto reasoned = interpret_codex_output(lines({thought, thought, R"({"type":"assistant","result":"a"})"}));
  ASSERT_TRUE(reasoned);
  EXPECT_EQ(reasoned->reasoning, "r\n\nr");
}

TEST(CliOutputReaders, ClaudeCursorGeminiGeneric) {
  // The array is spread over four lines and still understood. Text blocks are joined by a blank
  // line and the tool_use block is skipped. Input stays at the assistant entry's 3, not the later
  // 9; output 4 comes from the result entry, and the total is 3 + 4 = 7.
  auto claude = interpret_claude_output(lines({
      "[",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"A"},{"type":"tool_use"},{"type":"text","text":"B"}],"usage":{"input_tokens":3}}},)",
      R"({"type":"result","usage":{"input_tokens":9,"output_tokens":4}})",
      "]",
  }));
  ASSERT_TRUE(claude) << claude.error().to_string();
  EXPECT_EQ(claude->content, "A\n\nB");
  EXPECT_EQ(claude->usage, (CliUsage{3, 0, 4, 0, 7}));
  EXPECT_FALSE(interpret_claude_output(lines({R"({"type":"assistant"})"})));
  auto no_text = interpret_claude_output(lines({R"([{"type":"assistant","message":{"content":[{"type":"text","text":"  "}]}}])"}));
  ASSERT_FALSE(no_text);
  EXPECT_EQ(no_text.error().to_string(), "No text content found in Claude CLI response");

  // The first result event decides: its error flag wins over the "late" text behind it, and
  // because its own result is blank, a fixed message takes its place.
  auto flagged = interpret_cursor_output(
      lines({R"({"type":"result","result":"    ","is_error":true})", R"({"type":"result","result":"late"})"}));
  ASSERT_FALSE(flagged);
  EXPECT_EQ(flagged.error().to_string(), "Cursor CLI returned an error response");
  // With no result event the raw lines are the answer, JSON included, unlike the Codex reader,
  // which leaves out an object of unknown type.
  auto no_result = interpret_cursor_output(lines({R"({"type":"x"})", "text"}));
  ASSERT_TRUE(no_result);
  EXPECT_EQ(no_result->content, "{\"type\":\"x\"}\ntext");

  // This notice is dropped, so the reader reports an empty response instead of passing the line
  // off as the model's answer.
  auto notice = interpret_gemini_output(lines({"Loaded cached credentials."}));
  ASSERT_FALSE(notice);
  EXPECT_EQ(notice.error().to_string(), "Empty response from Gemini CLI");
  auto generic = interpret_generic_output(lines({}));
  ASSERT_FALSE(generic);
  EXPECT_EQ(generic.error().to_string(), "Empty response from CLI provider");
}

// Runs of the fake tool in fixtures/cli.
class CliRunTest : public ::testing::Test {
 protected:
  // The kind changes the arguments and the output reader, but the program that runs is the same
  // fake tool.
  CliProvider provider(CliBackendKind kind, std::string backend) {
    auto config = config_for(kind, std::move(backend));
    config.command_path = std::string(WENDRO_CLI_FIXTURES) + "/fake-tool";
    return CliProvider(std::move(config));
  }
  // Without retries a call starts the tool at most once, so runs() can be compared with exact
  // numbers; a test that wants retries raises the limit itself.
  ChatRequest request(std::string model, std::vector<Message> messages = {msg("user", "hello")}) {
    ChatRequest r = new_chat_request(messages, model, 0);
    r.max_retries = 0;
    return r;
  }
  void print(const std::string& text) { write_text(dir_.path() / "stdout", text); }
  // The counter file is missing until the tool has run. The failed read then leaves 0, which the
  // test of refused calls relies on.
  int runs() const {
    std::ifstream in(dir_.path() / "runs");
    int n = 0;
    in >> n;
    return n;
  }
  // Runs are numbered from 1. Each argument ends in a NUL, so an empty argument is kept as an
  // empty string, and bytes after the last NUL would be dropped.
  std::vector<std::string> args(int run) const {
    std::string raw = read_text(dir_.path() / ("args." + std::to_string(run)));
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < raw.size(); ++i)
      if (raw[i] == '\0') {
        out.push_back(raw.substr(start, i - start));
        start = i + 1;
      }
    return out;
  }
  // Must stay above env_, whose initialiser calls dir_.path(): members are built in the order of
  // their declaration.
  TempDir dir_;
  // The names with nullopt are the switches that tests turn on with setenv. A new switch belongs
  // in this list too, so that one test's failing or sleeping tool does not carry over to the next.
  ScopedEnv env_{{"FAKE_CLI_DIR", dir_.path().string()}, {"FAKE_CLI_EXIT", std::nullopt},
                 {"FAKE_CLI_STDERR", std::nullopt}, {"FAKE_CLI_SUCCEED_FROM", std::nullopt},
                 {"FAKE_CLI_SLEEP", std::nullopt}};
};

TEST_F(CliRunTest, CodexRunSendsTheTranscriptOnStandardInput) {
  print(R"({"type":"item.completed","item":{"type":"reasoning","text":"0123456789"}})"
        "\n"
        R"({"type":"item.completed","item":{"type":"agent_message","text":"{\"ok\":true}"}})"
        "\n"
        R"({"type":"turn.completed","usage":{"input_tokens":10,"output_tokens":2}})"
        "\n");
  // "Codex-CLI" selects the codex backend in spite of its capitals and suffix, and just "gpt-5"
  // reaches the tool.
  auto answer = provider(CliBackendKind::Codex, "codex").chat_completion(request("Codex-CLI/gpt-5"));
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(read_text(dir_.path() / "stdin.1"), "Human: hello\n\nAssistant: \n");
  EXPECT_EQ(args(1), (std::vector<std::string>{"exec", "-m", "gpt-5", "-c", "model_reasoning_effort=\"high\"", "--json",
                                               "-"}));
  EXPECT_EQ(answer->content, "{\"ok\":true}");
  // The answer text is itself JSON, so it is also offered parsed, while content keeps the string.
  EXPECT_EQ(answer->structured_output, nlohmann::json({{"ok", true}}));
  ASSERT_TRUE(answer->thinking);
  // The usage event has no count for reasoning, so this number comes from the text: ten characters
  // give 2.
  EXPECT_EQ(answer->thinking->tokens, 2u);
  EXPECT_EQ(answer->exchange.provider, "cli");
  EXPECT_EQ(answer->exchange.usage.total_tokens, 12u);
  EXPECT_TRUE(answer->exchange.usage.request_time_ms.has_value());
  EXPECT_EQ(answer->exchange.request.at("backend"), "codex");
  EXPECT_EQ(answer->exchange.request.at("model"), "gpt-5");
  EXPECT_EQ(answer->exchange.response.at("lines").size(), 3u);
}

TEST_F(CliRunTest, ClaudeReadsItsSystemTextFromAPrivateFileThatIsRemovedAfterwards) {
  print(R"([{"type":"assistant","message":{"content":[{"type":"text","text":"fine"}]}}])");
  auto answer = provider(CliBackendKind::Claude, "claude")
                    .chat_completion(request("claude/opus", {msg("system", "be brief"), msg("user", "q")}));
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(answer->content, "fine");
  EXPECT_FALSE(answer->structured_output);
  // The tool recorded this copy during its run, so the file was in place in time. The path itself
  // is the third argument, after -p and --system-prompt-file, and must be gone by now.
  EXPECT_EQ(read_text(dir_.path() / "system.1"), "be brief");
  const auto a = args(1);
  ASSERT_GE(a.size(), 3u);
  EXPECT_FALSE(fs::exists(a[2])) << "the system prompt file outlived the run";
  EXPECT_EQ(read_text(dir_.path() / "stdin.1"),
            R"([{"content":[{"text":"q","type":"text"}],"role":"user"}])"
            "\n");
}

TEST_F(CliRunTest, FailuresRetriesAndCancellation) {
  ::setenv("FAKE_CLI_EXIT", "2", 1);
  ::setenv("FAKE_CLI_STDERR", "  boom \n", 1);
  auto cli = provider(CliBackendKind::Other, "mytool");
  auto r = request("mytool/m");
  // Two retries allow three runs. The notices carry 1 and 2 because the first run is not a retry.
  r.max_retries = 2;
  r.retry_base_delay = std::chrono::milliseconds(20);
  auto notices = std::make_shared<std::vector<uint32_t>>();
  r.retry_notifier = std::make_shared<const std::function<void(const RetryNotice&)>>(
      [notices](const RetryNotice& n) { notices->push_back(n.attempt); });
  auto failed = cli.chat_completion(r);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "CLI command failed with exit code 2: boom");
  EXPECT_EQ(runs(), 3);
  EXPECT_EQ(*notices, (std::vector<uint32_t>{1, 2}));

  ::unsetenv("FAKE_CLI_STDERR");
  ::setenv("FAKE_CLI_SUCCEED_FROM", "5", 1);
  // The run counter goes on from the first call: runs 1 to 3 are used up, run 4 fails, and run 5
  // is the first to succeed, after one retry.
  print("third time\n");
  auto third = cli.chat_completion(r);
  ASSERT_TRUE(third) << third.error().to_string();
  EXPECT_EQ(third->content, "third time");
  EXPECT_EQ(runs(), 5);
  EXPECT_EQ(third->exchange.usage.request_time_ms, std::nullopt) << "a plain-text tool reports no usage";

  std::stop_source stop;
  stop.request_stop();
  r.cancel_signal = stop.get_token();
  auto cancelled = cli.chat_completion(r);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().to_string(), "Request cancelled");
  EXPECT_EQ(runs(), 5) << "a cancelled call starts no process";
}

TEST_F(CliRunTest, RefusalsBeforeAnythingRuns) {
  auto cli = provider(CliBackendKind::Codex, "codex");
  // The name has no backend part, so getting the message about the key shows that the key is
  // checked before the model.
  auto keyed = request("not a model");
  keyed.per_call_api_key = "k";
  auto key = cli.chat_completion(keyed);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().to_string(), "Unsupported operation for provider cli: per-call API key authentication");
  auto other = cli.chat_completion(request("claude/opus"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().to_string(), "CLI provider initialized for backend 'codex' but got model for 'claude'");
  // A yes here does not mean that this provider will run the model: the call above refused the
  // same name because it belongs to another backend.
  EXPECT_TRUE(cli.supports_model("claude/opus"));
  auto choice = cli.chat_completion_with_tool_choice(request("codex/m"), ToolChoice::required());
  ASSERT_FALSE(choice);
  EXPECT_EQ(choice.error().to_string(), "Provider 'cli' does not support the requested tool choice");
  EXPECT_EQ(runs(), 0);
}

TEST_F(CliRunTest, SignalsAndTheRequestTimeLimit) {
  auto cli = provider(CliBackendKind::Other, "mytool");
  auto spawn = run_cli_command("/nonexistent/tool", {}, "", {});
  ASSERT_FALSE(spawn);
  EXPECT_NE(spawn.error().to_string().find("Failed to spawn CLI command '/nonexistent/tool': "), std::string::npos);

  // The shell kills itself. Death by a signal is reported as 128 plus the signal number, here 128
  // + 9 = 137.
  auto killed = run_cli_command("/bin/sh", {"-c", "kill -9 $$"}, "", {});
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().to_string(), "CLI command failed with exit code 137");

  ::setenv("FAKE_CLI_SLEEP", "10", 1);
  auto r = request("mytool/m");
  // Retries are allowed on purpose: with a limit of 0, a count of one run would prove nothing. The
  // two direct commands above do not start the fake tool and so are not counted.
  r.max_retries = 3;
  r.request_timeout = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  auto late = cli.chat_completion(r);
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().to_string().find("CLI command did not finish within"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(runs(), 1) << "a run out of time is not tried again";
}

}  // namespace
}  // namespace lumolib::llm
