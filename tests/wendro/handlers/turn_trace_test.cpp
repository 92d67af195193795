// The turn trace in process: the classification of tool calls and tool
// results, and which events a conversation gives.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "wendro/core/detached_threads.hpp"
#include "wendro/handlers/turn_trace.hpp"

namespace wendro::handlers {
namespace {

using nlohmann::json;

// The arguments go in as JSON text, since dump() gives a string, so the classifier has to parse it
// to reach the command. The cases with an input object take the other shape, where nothing needs
// parsing.
json trace_bash(const std::string& command) {
  return {{"name", "Bash"}, {"arguments", json{{"command", command}}.dump()}};
}

// The bash cases turn on where a word stands and where it ends. Leading and repeated spaces are
// skipped, but git counts only at the start and with something after it: "git" alone and "cd x &&
// git push" are both run. curl is also found later in the line, while "run aws" stays run. For
// text_edit the input decides: file_text alone is a write, old_str beside it makes it an edit.
TEST(TurnTrace, ToolCallsAreClassifiedByNameAndCommand) {
  const struct {
    json call;
    TraceOp op;
  } cases[] = {
      {trace_bash("  git   status"), TraceOp::git},
      {trace_bash("git"), TraceOp::run},
      {trace_bash("cd x && git push"), TraceOp::run},
      {trace_bash("gh pr list"), TraceOp::git},
      {trace_bash("npm publish --dry-run"), TraceOp::external},
      {trace_bash("ssh-keygen"), TraceOp::external},
      {trace_bash("sshd"), TraceOp::run},
      {trace_bash("aws s3 ls"), TraceOp::external},
      {trace_bash("awsome"), TraceOp::run},
      {trace_bash("run aws"), TraceOp::run},
      {trace_bash("cd x && curl -s h"), TraceOp::external},
      {trace_bash("\u00e9curl h"), TraceOp::run},  // a letter of any script joins the word
      {trace_bash("\u00e9 curl h"), TraceOp::external},
      {{{"name", "mcp__fs__read"}}, TraceOp::external},
      {{{"name", "mcpx"}}, TraceOp::other},
      {{{"name", "Task"}}, TraceOp::other},
      {{{"name", "read_file"}, {"input", {{"path", "a.c"}}}}, TraceOp::read},
      {{{"type", "function"}, {"function", {{"name", "Grep"}, {"arguments", "{not json"}}}}, TraceOp::search},
      {{{"name", "batch_edit"}}, TraceOp::edit},
      {{{"name", "text_edit"}, {"input", {{"file_text", "x"}}}}, TraceOp::write},
      {{{"name", "text_edit"}, {"input", {{"old_str", "a"}, {"file_text", "x"}}}}, TraceOp::edit},
      {{{"name", "text_edit"}, {"input", {{"command", "str_replace"}}}}, TraceOp::edit},
      {{{"name", "view"}, {"input", {{"content", "x"}, {"path", "p"}}}}, TraceOp::search},
      {{{"name", "view"}, {"input", {{"path", "p"}}}}, TraceOp::read},
  };
  for (const auto& c : cases) {
    auto event = classify_trace_call(c.call);
    ASSERT_TRUE(event) << c.call;
    EXPECT_EQ(trace_op_name(event->op), trace_op_name(c.op)) << c.call;
  }
  EXPECT_FALSE(classify_trace_call({{"name", 5}}));
  // A function object is looked at before the outer name: its null name gives no event, and "Bash"
  // beside it is not used as a fallback.
  EXPECT_FALSE(classify_trace_call({{"function", {{"name", nullptr}}}, {"name", "Bash"}}));
}

TEST(TurnTrace, ACreatingTextEditIsAWriteWithItsCommandAsMode) {
  // No file_text is sent, so create alone has to make this a write. The command comes back under
  // mode in args, and the path is in both args and the event.
  auto event = classify_trace_call({{"name", "text_edit"}, {"input", {{"command", "create"}, {"path", "n.txt"}}}});
  ASSERT_TRUE(event);
  EXPECT_EQ(event->op, TraceOp::write);
  EXPECT_EQ(event->path, "n.txt");
  EXPECT_EQ(event->args, (std::map<std::string, std::string>{{"mode", "create"}, {"path", "n.txt"}}));
  auto view = classify_trace_call({{"name", "view"}, {"input", {{"content", "x"}, {"path", "p"}}}});
  // With content in the input, view is a search and not a read, and its path does not become the
  // event's path.
  EXPECT_FALSE(view->path);
}

// Counts add up across lines: "2 errors" and "1 error" give 3. In "3 passedé" the é belongs to the
// word, so those 3 are not counted and only the failure is. The last named exception wins,
// ÉtatException over KeyError, but a bare "Error" does not replace ValueError.
TEST(TurnTrace, ToolResultsGiveStatusTestsAndExceptions) {
  const struct {
    std::string text;
    TraceStatus status;
    std::optional<TraceTests> tests;
    std::optional<std::string> exception;
  } cases[] = {
      {"  Error: file not found", TraceStatus::error, std::nullopt, std::nullopt},
      {"Permission denied (publickey)", TraceStatus::denied, std::nullopt, std::nullopt},
      {"[Request interrupted by user]", TraceStatus::interrupted, std::nullopt, std::nullopt},
      {"12 passed, 1 failed", TraceStatus::ok, TraceTests{12, 1, 0}, std::nullopt},
      {"3 passed, 2 errors\n1 error", TraceStatus::ok, TraceTests{3, 0, 3}, std::nullopt},
      {"3 passed\u00e9, 1 failed", TraceStatus::ok, TraceTests{0, 1, 0}, std::nullopt},
      {"x\nValueError: bad input", TraceStatus::ok, std::nullopt, "ValueError"},
      {"KeyError: a\nÉtatException: b", TraceStatus::ok, std::nullopt, "ÉtatException"},
      {"ValueError: a\nError: x", TraceStatus::ok, std::nullopt, "ValueError"},
  };
  for (const auto& c : cases) {
    TraceEvent event = classify_trace_result(c.text);
    EXPECT_EQ(event.status, c.status) << c.text;
    EXPECT_EQ(event.parsed.tests, c.tests) << c.text;
    EXPECT_EQ(event.parsed.exception, c.exception) << c.text;
  }
  TraceEvent long_one = classify_trace_result("Traceback (most recent call last)\n" + std::string(5000, 'x'));
  EXPECT_TRUE(long_one.parsed.traceback);
  // The header with its newline is 34 bytes, and 5000 more make 5034: raw_len is the length before
  // the text is cut down, which the next check bounds.
  EXPECT_EQ(long_one.raw_len, 5034u);
  EXPECT_LT(long_one.text.size(), 4100u);
}

record::Message trace_message(std::string role, std::string content) {
  record::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

TEST(TurnTrace, TheTraceStartsAtTheFirstUserRequest) {
  std::vector<record::Message> messages{trace_message("assistant", "hello"), trace_message("user", "fix it"),
                                        trace_message("user", "<pay-attention>\nnote\n</pay-attention>"),
                                        trace_message("tool", "ok")};
  // This call comes before the first user message. Were it traced, there would be more than the
  // three events that the later messages give.
  messages[0].tool_calls = codec::JsonValue(json::array({trace_bash("ls")}));
  auto events = build_trace_events(messages);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, TraceEvent::Kind::user_turn);
  EXPECT_EQ(events[1].kind, TraceEvent::Kind::harness);
  EXPECT_EQ(events[1].event, "steer");
  EXPECT_EQ(events[1].detail["kind"], "gate");
  EXPECT_EQ(events[2].kind, TraceEvent::Kind::tool_result);

  // Only program-injected user messages: no trace at all.
  EXPECT_TRUE(build_trace_events({trace_message("user", "<pay-attention>x</pay-attention>")}).empty());
}

TEST(TurnTrace, AnEmptyTraceLeavesNoCount) {
  auto session = session::attach_session_state("tt", "m", nullptr);
  session.data.messages = {trace_message("assistant", "only me")};
  build_turn_trace(session, config::LoadedConfig{}, "trace-empty");
  EXPECT_FALSE(last_trace_length("trace-empty"));
  session.data.messages.push_back(trace_message("user", "now a request"));
  build_turn_trace(session, config::LoadedConfig{}, "trace-empty");
  // The trace is built from all the messages again; the assistant text before the request is still
  // left out, so the count is 1 and not 2.
  EXPECT_EQ(last_trace_length("trace-empty"), 1u);
  // The scoring it started in the background ends with the test, as the exit
  // flush ends it in the program.
  detached_threads::stop_all();
}

}  // namespace
}  // namespace wendro::handlers
