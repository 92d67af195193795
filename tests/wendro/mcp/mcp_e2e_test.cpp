// `wendro mcp` as a coding agent meets it: one process per client, JSON-RPC
// lines on standard input and output, boards shared through the data folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/children.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/stdio_server.hpp"
#include "wendro/board/records.hpp"
#include "wendro/board/store.hpp"

namespace wendro {
namespace {

using nlohmann::json;
using testing::Sandbox;
namespace fs = std::filesystem;

// dump() without an indent escapes newlines inside strings, so a message stays on one line and the
// added newline is its only one.
std::string line(const json& message) { return message.dump() + "\n"; }

// Two messages: the request with id 0, whose answer is found at answers[0], and the notification
// that completes the handshake, which has no id and so gets no answer. Tests number their own
// requests from 1 to keep clear of it.
std::string initialize(const std::string& version = "2025-06-18", json capabilities = json::object()) {
  return line({{"jsonrpc", "2.0"},
               {"id", 0},
               {"method", "initialize"},
               {"params", {{"protocolVersion", version}, {"capabilities", capabilities},
                           {"clientInfo", {{"name", "e2e"}, {"version", "1"}}}}}}) +
         line({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
}

std::string call(int id, const std::string& tool, json arguments) {
  return line({{"jsonrpc", "2.0"},
               {"id", id},
               {"method", "tools/call"},
               {"params", {{"name", tool}, {"arguments", std::move(arguments)}}}});
}

struct Session {
  testing::RunResult run;
  std::map<int, json> answers;  // by request id
};

class McpProcess : public ::testing::Test {
 protected:
  Sandbox sandbox;
  fs::path project = sandbox.root / "proj";
  void SetUp() override { fs::create_directories(project); }

  // Runs one server process from start to end: the whole input is handed over at once, and the
  // answers are sorted out after it has ended. Each line of standard output must be JSON, or parse
  // throws and the test fails. Messages without a numeric id are passed over. Looking up an id
  // that got no answer yields a null value, so a comparison with it fails instead of crashing.
  Session serve(const std::string& input, std::optional<fs::path> cwd = std::nullopt) {
    auto options = sandbox.options();
    options.cwd = cwd.value_or(project);
    options.stdin_data = input;
    Session session{testing::run_wendro({"mcp"}, options), {}};
    std::istringstream lines(session.run.out);
    for (std::string text; std::getline(lines, text);) {
      json message = json::parse(text);
      if (message.contains("id") && message["id"].is_number()) session.answers[message["id"].get<int>()] = message;
    }
    return session;
  }
  // For answers that carry a tool result, refusals with isError included. A JSON-RPC error has no
  // "result" and must be read through "error" instead.
  static std::string text_of(const json& answer) { return answer["result"]["content"][0]["text"]; }
  // The last part is the name of the project folder, which serve() uses as the working directory
  // unless told otherwise.
  fs::path boards() const { return sandbox.data() / "boards" / "proj"; }
};

TEST_F(McpProcess, HandshakeAndTheToolsList) {
  auto s = serve(initialize() + line({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}}) +
                 line({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}, {"params", {{"cursor", "x"}}}}) +
                 line({{"jsonrpc", "2.0"}, {"id", 3}, {"method", "ping"}}) +
                 line({{"jsonrpc", "2.0"}, {"id", 4}, {"method", "resources/list"}}) +
                 call(5, "Memory", json::object()) + call(6, "board", json::object()));
  EXPECT_EQ(s.run.status, 0) << s.run.err;
  const json& init = s.answers[0]["result"];
  EXPECT_EQ(init["protocolVersion"], "2025-06-18");
  // json sorts its keys when dumped, so comparing whole texts, here and below, depends on the
  // content and not on the order in which the server wrote it.
  EXPECT_EQ(init["capabilities"].dump(), R"({"tools":{}})");
  EXPECT_EQ(init["serverInfo"]["name"], "wendro");
  EXPECT_EQ(init["serverInfo"]["title"], "Wendro");
  EXPECT_EQ(init["serverInfo"]["version"], "0.11.0");
  // Pins the length only: an edit to the instructions that changes their size has to change this
  // number too.
  EXPECT_EQ(init["instructions"].get<std::string>().size(), 450u);
  std::vector<std::string> names;
  for (const auto& tool : s.answers[1]["result"]["tools"]) names.push_back(tool["name"]);
  // The order counts here as well as the names.
  EXPECT_EQ(names, (std::vector<std::string>{"board", "fetch", "memory"}));
  EXPECT_FALSE(s.answers[1]["result"].contains("nextCursor"));
  EXPECT_EQ(s.answers[2]["error"].dump(),
            R"({"code":-32602,"message":"this list is not paginated, so the server issued no cursor"})");
  EXPECT_EQ(s.answers[3]["result"], json::object());
  EXPECT_EQ(s.answers[4]["error"]["code"], -32601);
  // Tool names are case-sensitive: `Memory` is not `memory`.
  EXPECT_EQ(s.answers[5]["error"].dump(), R"({"code":-32602,"message":"tool not found"})");
  EXPECT_EQ(s.answers[6]["error"]["message"], "failed to deserialize parameters: missing field `action`");

  // A version the server does not speak is answered with one it does, while 2025-06-18 above came
  // back as asked.
  EXPECT_EQ(serve(initialize("2026-07-28")).answers[0]["result"]["protocolVersion"], "2025-11-25");
}

// A line is read as the hook server reads a message: nested however deep,
// it is answered for its id (what nests deeper than it is read is left
// out, up to a thousand values), and a tool refuses arguments nested too
// deep for it with that cause; a lone surrogate escape reads as U+FFFD.
// Serving goes on.
TEST_F(McpProcess, DeepOrLoneSurrogateLinesAreAnsweredForTheirIds) {
  auto ping = [](int id) { return line({{"jsonrpc", "2.0"}, {"id", id}, {"method", "ping"}}); };
  std::string arrays = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)";
  // The message object is level 1, so the innermost array is at level 100001. The text is put
  // together by hand, with no json value that deep built in the test.
  arrays += std::string(100000, '[') + std::string(100000, ']') + "}\n";
  std::string objects = R"({"jsonrpc":"2.0","id":3,"method":"ping","params":)";
  // Each opening is five characters and each closing one, so this single line is about six
  // megabytes long.
  for (int i = 0; i < 1000000; ++i) objects += R"({"a":)";
  objects += "1" + std::string(1000000, '}') + "}\n";
  // The arguments are 200 arrays deep. The request is still read and answered for its id; it is
  // the tool that refuses them.
  const std::string deep_arguments = R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"board","arguments":{"action":"list","x":)" +
                                     std::string(200, '[') + std::string(200, ']') + "}}}\n";
  const std::string surrogate =
      R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"board","arguments":{"action":"list\ud800"}}})"
      "\n";
  // More than a thousand values left out: refused for its id, said.
  std::string cuts = R"({"jsonrpc":"2.0","id":7,"method":"ping","params":)" + std::string(119, '[');
  for (int i = 0; i < 1001; ++i) cuts += i ? ",[]" : "[]";
  cuts += std::string(119, ']') + "}\n";
  // A ping follows most of the odd lines, so that its answer shows that serving went on after
  // them.
  auto s = serve(initialize() + arrays + ping(2) + objects + ping(4) + deep_arguments + surrogate + cuts + ping(8));
  EXPECT_EQ(s.run.status, 0) << s.run.err;
  // Request 1 goes some 99,880 levels too deep and still passes: the limit counts the values left
  // out, not the levels inside them.
  for (const int id : {1, 2, 3, 4, 8}) EXPECT_EQ(s.answers[id]["result"], json::object()) << id;
  EXPECT_EQ(s.answers[5]["error"]["message"], "failed to deserialize parameters: recursion limit exceeded");
  // The replaced surrogate becomes part of the action's name, so the call fails as an unknown
  // action and not as unreadable JSON. The three bytes are U+FFFD in UTF-8.
  EXPECT_EQ(s.answers[6]["error"]["message"],
            "failed to deserialize parameters: unknown variant `list\xEF\xBF\xBD`, expected one of `post`, `list`, "
            "`show`, `update`, `remove`, `clear`");
  // The column is that of the 1001st `[`. The text before the arrays is 49 characters and the 119
  // brackets bring it to 168, so the first `[]` opens at column 169. Each later one opens 3
  // further on: 169 + 1000 * 3 = 3169.
  const std::string refused = "more than 1000 arrays and objects nest deeper than 120 levels at line 1 column 3169";
  EXPECT_EQ(s.answers[7]["error"], json({{"code", -32600}, {"message", "Invalid Request: " + refused}}));
  EXPECT_NE(s.run.err.find("wendro: request 7 is answered with an error: " + refused), std::string::npos) << s.run.err;
}

// With its standard output closed the server stops at the first request
// whose answer could not reach the client, says why and ends successfully, as
// at the end of its input; its input stays open.
TEST_F(McpProcess, ClosedOutputEndsServingWithTheReason) {
  auto options = sandbox.options();
  options.cwd = project;
  testing::StdioServer mcp(options, sandbox.root / "err.txt", {"mcp"});
  const std::string hello = initialize();
  ASSERT_EQ(::write(mcp.in(), hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
  char c = 0;
  // Takes in the whole answer to initialize, one byte at a time, before the output is closed.
  // Closing earlier could fail the handshake itself, which ends with another message and status.
  while (::read(mcp.out(), &c, 1) == 1 && c != '\n') {
  }
  mcp.close_output();
  const std::string post = call(1, "board", {{"action", "post"}, {"board", "b1"}, {"kind", "task"}, {"title", "T"}});
  ASSERT_EQ(::write(mcp.in(), post.data(), post.size()), static_cast<ssize_t>(post.size()));
  // The input is still open, so the exit can only come from the failed output, not from the end of
  // the input.
  EXPECT_EQ(mcp.wait_for(std::chrono::seconds(20)), 0);
  const std::string err = testing::read_text(sandbox.root / "err.txt");
  EXPECT_EQ(err, "the MCP server ended: could not write to standard output: Broken pipe (os error 32)\n");
  // The post was not made: its answer could not have reached the client.
  EXPECT_FALSE(fs::exists(sandbox.data() / "boards")) << err;
}

// Started with standard output closed: the handshake's answer cannot be
// written (no file the server opened took the descriptor's place), and no call
// after it runs.
TEST_F(McpProcess, AClosedStandardOutputFailsTheHandshake) {
  const fs::path input = sandbox.root / "in.txt";
  testing::write_text(input, initialize() + call(1, "board", {{"action", "post"}, {"board", "b1"}, {"kind", "task"},
                                                              {"title", "T"}}));
  const fs::path err_file = sandbox.root / "err.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child carries these actions out in the order they are added. Standard error is opened
  // after descriptor 1 is closed, but posix_spawn moves the opened file to the number asked for,
  // so descriptor 1 stays closed. The change of folder comes last, so the paths above are resolved
  // against the parent's folder.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, project.c_str());
  std::vector<std::string> env;
  for (const auto& [k, v] : sandbox.options().env) env.push_back(k + "=" + v);
  const pid_t pid = testing::spawn_child({testing::wendro_binary().string(), "mcp"}, env, &actions);
  // Released before the assertion, which would leave the test at once if the spawn had failed.
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_GT(pid, 0);
  const std::optional<int> status = testing::wait_child_for(pid, std::chrono::seconds(20));
  ASSERT_TRUE(status);
  // Status 1, not the 0 of an output lost later: here the handshake never completed, so the server
  // counts as not started.
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_EQ(testing::read_text(err_file),
            "wendro: the MCP server did not start: could not write to standard output: Bad file descriptor (os error 9)\n");
  EXPECT_FALSE(fs::exists(sandbox.data() / "boards"));
}

// Input that ends before a handshake, or opens with another request, is a failed start with status
// 1 and a reason. Once the handshake is done, the end of the input is the normal way to stop:
// status 0 and nothing on standard error.
TEST_F(McpProcess, TheInputEndingDecidesTheStatus) {
  auto before = serve("");
  EXPECT_EQ(before.run.status, 1);
  EXPECT_TRUE(before.run.err.starts_with("wendro: the MCP server did not start: ")) << before.run.err;
  auto wrong = serve(line({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}}));
  EXPECT_EQ(wrong.run.status, 1);
  EXPECT_TRUE(wrong.run.err.starts_with("wendro: the MCP server did not start: ")) << wrong.run.err;
  auto after = serve(initialize());
  EXPECT_EQ(after.run.status, 0) << after.run.err;
  EXPECT_EQ(after.run.err, "");
}

TEST_F(McpProcess, PostingFromAFolderOutsideGit) {
  auto s = serve(initialize() +
                 call(1, "board", {{"action", "post"}, {"board", " b1 "}, {"kind", "task"}, {"title", "  T  "},
                                   {"content", "x"}}));
  ASSERT_EQ(s.run.status, 0) << s.run.err;
  // The spaces around the board name and the title are trimmed before either is used, so the file
  // below is b1.jsonl.
  EXPECT_EQ(text_of(s.answers[1]), "Posted on `b1`: #1 task \"T\" (revision 1).");
  EXPECT_EQ(s.answers[1]["result"]["isError"], false);
  // The lock file stays behind after the process has ended, and stays empty.
  ASSERT_TRUE(fs::exists(boards() / ".lock"));
  EXPECT_EQ(fs::file_size(boards() / ".lock"), 0u);
  std::string file = testing::read_text(boards() / "b1.jsonl");
  ASSERT_FALSE(file.empty());
  // The first newline is also the last character, so one post made exactly one line.
  EXPECT_EQ(file.find('\n'), file.size() - 1);
  json written = json::parse(file);
  std::vector<std::string> keys;
  // ordered_json keeps the keys as they stand in the file. A plain json would sort them and hide a
  // change in their order.
  const auto ordered = nlohmann::ordered_json::parse(file);
  for (auto& [key, value] : ordered.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"at", "by", "change", "entry"}));
  EXPECT_EQ(written["change"], "posted");
  // No value in this post has a space left after trimming, so a space here would come from the
  // formatting.
  EXPECT_EQ(file.find(' '), std::string::npos);

  // A new process lists the entry, so it was read from the data folder and not from memory.
  auto listed = serve(initialize() + call(1, "board", {{"action", "list"}, {"board", "b1"}}) +
                      call(2, "board", {{"action", "post"}, {"board", "a b"}, {"kind", "note"}, {"title", "t"}}));
  EXPECT_TRUE(text_of(listed.answers[1]).starts_with("Board `b1`: 1 entry (1 open, 0 taken, 0 done)."));
  // A bad board name is a tool result marked as an error, with text the agent can read, and not a
  // JSON-RPC error.
  EXPECT_EQ(listed.answers[2]["result"]["isError"], true);
  EXPECT_EQ(text_of(listed.answers[2]),
            "board: `a b` is not a board name. A name is 1 to 40 letters, digits, `-`, `_` or `.` and does not start "
            "with a dot, for example `release-0.6`.");
}

TEST_F(McpProcess, AStaleRevisionIsRefusedAndRecorded) {
  serve(initialize() + call(1, "board", {{"action", "post"}, {"board", "b1"}, {"kind", "task"}, {"title", "T"}}));
  // Moves the entry on from revision 1, so the third process, which still names revision 1, is out
  // of date.
  serve(initialize() + call(1, "board", {{"action", "update"}, {"board", "b1"}, {"id", 1}, {"revision", 1},
                                         {"status", "taken"}}));
  auto stale = serve(initialize() + call(1, "board", {{"action", "update"}, {"board", "b1"}, {"id", 1},
                                                      {"revision", 1}, {"status", "done"}}));
  EXPECT_EQ(stale.answers[1]["result"]["isError"], true);
  EXPECT_TRUE(text_of(stale.answers[1]).starts_with("#1 on `b1` changed since revision 1: ")) << text_of(stale.answers[1]);
  std::string file = testing::read_text(boards() / "b1.jsonl");
  // The refused update leaves a line in the board file too, though it does not change the entry.
  EXPECT_NE(file.find(R"("change":"refused")"), std::string::npos);
}

TEST_F(McpProcess, AnUnreadableBoardAndACompactionDueOnRead) {
  // A real post, which also creates the folder that the two handmade boards are written to.
  serve(initialize() + call(1, "board", {{"action", "post"}, {"board", "good"}, {"kind", "task"}, {"title", "T"}}));
  testing::write_text(boards() / "bad.jsonl", "{not json}\n");
  // One second past the retention time, so that compaction is due the first time this board is
  // read.
  const auto old = board::now_time() - board::kRetention - std::chrono::seconds(1);
  board::BoardChange posted;
  posted.at = old;
  posted.change = board::ChangeKind::posted;
  posted.entry = board::BoardEntry{.id = 1, .kind = board::EntryKind::task, .title = "old", .created = old,
                                   .updated = old, .revision = 1};
  testing::write_text(boards() / "aged.jsonl", *codec::to_json_text(posted) + "\n");

  auto s = serve(initialize() + call(1, "board", {{"action", "list"}, {"board", "bad"}}) +
                 call(2, "board", {{"action", "list"}}));
  // Asked for by name, the broken board is an error. In the list of all boards it takes up one
  // line, and the good board is still shown.
  EXPECT_EQ(s.answers[1]["result"]["isError"], true);
  EXPECT_TRUE(text_of(s.answers[1]).starts_with("the board file " + (boards() / "bad.jsonl").string() +
                                                " line 1 cannot be read; fix or delete it: "))
      << text_of(s.answers[1]);
  const std::string list = text_of(s.answers[2]);
  EXPECT_NE(list.find("- `good`: 1 entry: 1 open task"), std::string::npos) << list;
  EXPECT_NE(list.find("- `bad`: cannot be read: "), std::string::npos) << list;
  std::string aged = testing::read_text(boards() / "aged.jsonl");
  // The session only listed boards, yet the file now holds a snapshot: reading alone is enough to
  // compact it.
  EXPECT_NE(aged.find(R"("by":{"role":"wendro","client":"compaction"},"change":"snapshot")"), std::string::npos)
      << aged;
}

TEST_F(McpProcess, BindingRefusals) {
  // The space makes `qa lead` no role name. The refusal comes as the answer to the tool call, as a
  // JSON-RPC error and not as a tool result.
  auto role = serve(initialize("2025-06-18", {{"experimental", {{"session", {{"role", "qa lead"}}}}}}) +
                    call(1, "board", {{"action", "list"}}));
  EXPECT_EQ(role.answers[1]["error"].dump(),
            R"({"code":-32602,"message":"the client's session names the role `qa lead`, which is not a role name: )"
            R"(letters, digits, `-`, `_`, `.` and `:` only"})");
  fs::create_directories(sandbox.root / "_");
  auto underscore = serve(initialize() + call(1, "board", {{"action", "list"}}) +
                              call(2, "memory", {{"action", "search"}, {"query", {"x"}}}),
                          sandbox.root / "_");
  // The board call is refused as well, although the reason given is about memory.
  for (int id : {1, 2})
    EXPECT_EQ(underscore.answers[id]["error"]["message"],
              "the project folder is named `_`, the name the notes of all projects are kept under: memory cannot tell "
              "the two apart. Rename the folder");
}

TEST_F(McpProcess, TwoProcessesPostingAtOnceGiveEveryIdOnce) {
  // Called on the spot, so batch is the finished input: 10 calls of 20 entries each, 200 posts for
  // each process.
  auto batch = [&] {
    std::string input = initialize();
    json entries = json::array();
    for (int i = 0; i < 20; ++i) entries.push_back({{"kind", "task"}, {"title", "t" + std::to_string(i)}});
    for (int c = 1; c <= 10; ++c) input += call(c, "board", {{"action", "post"}, {"board", "shared"}, {"entries", entries}});
    return input;
  }();
  Session first, second;
  // Each thread writes only its own Session and both just read batch, so the two joins are all the
  // synchronization needed.
  std::thread a([&] { first = serve(batch); });
  std::thread b([&] { second = serve(batch); });
  a.join();
  b.join();
  ASSERT_EQ(first.run.status, 0) << first.run.err;
  ASSERT_EQ(second.run.status, 0) << second.run.err;
  // A multiset keeps repeats, so an id given out twice shows up in its count instead of vanishing.
  std::multiset<std::uint64_t> ids;
  std::istringstream lines(testing::read_text(boards() / "shared.jsonl"));
  for (std::string text; std::getline(lines, text);) ids.insert(json::parse(text)["entry"]["id"].get<std::uint64_t>());
  // Two processes with 200 posts each make 400 lines. With that total, finding each of 1 to 400
  // once rules out gaps, repeats and ids outside the range.
  ASSERT_EQ(ids.size(), 400u);
  for (std::uint64_t id = 1; id <= 400; ++id) EXPECT_EQ(ids.count(id), 1u) << id;
}

}  // namespace
}  // namespace wendro
