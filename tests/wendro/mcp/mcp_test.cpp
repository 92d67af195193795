// The MCP server's answers, the session binding and the board tool's texts,
// through the request dispatch without a process around it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/support/harness.hpp"
#include "wendro/mcp/server.hpp"
#include "wendro/mcp/memory_calls.hpp"
#include "wendro/mcp/tools.hpp"

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace wendro::mcp {
namespace {

using nlohmann::json;

// Sends requests through dispatch_mcp_request against a server and a data folder that live in a
// temporary folder for one test. Members are constructed in declaration order: the folder exists
// before the environment variable points into it, and the variable is set before the server is
// constructed. request() passes on what `client` holds at that moment, so a test changes who is
// asking by editing `client` between requests, and call() flattens the outcome into one string
// that can be compared.
class McpDispatch : public ::testing::Test {
 protected:
  testing::TempDir temp;
  testing::ScopedEnv env{{"WENDRO_DATA_DIR", (temp / "data").string()}};
  McpServer server{temp / "proj"};
  json client = {{"clientInfo", {{"name", "cli"}, {"version", "1"}}}, {"capabilities", json::object()}};

  // Runs after the members are constructed, so the server has been given the path of a folder that
  // is only created here.
  void SetUp() override { std::filesystem::create_directories(temp / "proj"); }

  RpcOutcome request(const std::string& method, json params) {
    return dispatch_mcp_request(server, method, RequestContext{client, std::move(params), {}});
  }
  // The text of a tool result, with "!" in front when it is an error.
  std::string call(const std::string& tool, json arguments) {
    // A call can fail in two ways, kept apart in the returned string: a refused request has no
    // result and reads "rpc -32602: ...", while a tool that ran and failed has a result with
    // isError set and reads "!...".
    auto outcome = request("tools/call", {{"name", tool}, {"arguments", std::move(arguments)}});
    if (!outcome) return "rpc " + std::to_string(outcome.error().code) + ": " + outcome.error().message;
    // Only the first content block is compared.
    std::string text = (*outcome)["content"][0]["text"];
    // isError has to be present in successful results too: a missing key would read as null, and
    // get<bool>() throws on null.
    return ((*outcome)["isError"].get<bool>() ? "!" : "") + text;
  }
};

// serve_mcp over a file of input lines: its outcome, the answers by id
// (written as JSON text), and the output lines that are not JSON.
struct Served {
  Status status;
  // The key is the id as dumped, so the number 1 is found under `1` and the string "after-0" under
  // its quoted form. Messages without an id share the key `null`, and a later message with the
  // same id replaces the earlier one.
  std::map<std::string, json> answers;
  std::vector<std::string> unreadable;
  std::string out;
};
// A regular file as input ends by itself, so serve_mcp runs on the calling thread and returns once
// the lines are used up, with no second thread to feed it.
Served serve_lines(const McpServer& server, const fs::path& folder, const std::string& input) {
  testing::write_text(folder / "in.txt", input);
  const int in = ::open((folder / "in.txt").c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open((folder / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Served served{serve_mcp(server, in, out), {}, {}, {}};
  ::close(in);
  ::close(out);
  served.out = testing::read_text(folder / "out.txt");
  std::istringstream lines(served.out);
  for (std::string line; std::getline(lines, line);) {
    // The last argument turns exceptions off: a line that does not parse becomes a discarded
    // value, which is not an object.
    json message = json::parse(line, nullptr, false);
    // Valid JSON that is not an object, such as an array, is counted as unreadable as well, since
    // it could not be matched to an id.
    if (!message.is_object()) served.unreadable.push_back(line);
    else served.answers[message.value("id", json()).dump()] = message;
  }
  return served;
}

// dump() without an indent writes no line breaks and escapes those inside strings, so one message
// is exactly one line of input.
std::string line_of(const json& message) { return message.dump() + "\n"; }

// The initialize request and the notification that completes it, which has to come before the
// other lines. Its id 0 is not used by the requests the tests write out.
const std::string kHandshake =
    line_of({{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"},
             {"params", {{"protocolVersion", "2025-06-18"}, {"clientInfo", {{"name", "fuzz"}, {"version", "1"}}}}}}) +
    line_of({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});

// The id is a string, so its key in Served::answers cannot be that of a numeric id in the line
// before it.
std::string ping_line(const std::string& id) { return line_of({{"jsonrpc", "2.0"}, {"id", id}, {"method", "ping"}}); }

// Repeats `open` and `close` depth times around `inner`: nested(2, "[", "", "]") gives [[]], and
// nested(2, "{\"a\":", "1", "}") gives {"a":{"a":1}}.
std::string nested(std::size_t depth, const std::string& open, const std::string& inner, const std::string& close) {
  std::string text;
  text.reserve(depth * (open.size() + close.size()) + inner.size());
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// Hostile lines and random mutations of well-formed ones, each followed by a
// ping: every ping is answered, every line written is JSON, and the server
// ends as the input ends.
TEST_F(McpDispatch, TheLineReaderSurvivesHostileInput) {
  // Stops where the value of params begins, so each use appends a value and the closing brace. All
  // lines built on it carry id 1, and the answer looked up for id 1 at the end is the last one
  // written for them.
  const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)";
  // No entry may contain a line break, or it would become two lines and the ping after it would no
  // longer mark its end. The entries with 127 and 300 levels stand beside far deeper ones, so both
  // moderate and extreme nesting are read.
  std::vector<std::string> hostile = {
      head + nested(100000, "[", "", "]") + "}",
      head + nested(1000000, "{\"a\":", "1", "}") + "}",
      std::string(100000, '['),
      head + nested(127, "[", "", "]") + "}",
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"board","arguments":)" +
          nested(300, "{\"action\":", "\"list\"", "}") + "}}",
      "\xff\xfe{}",
      "null",
      "[]",
      R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})",
      R"({"jsonrpc":"2.0","id":3,"method":7})",
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":[1,2]})",
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"board","arguments":"list"}})",
      R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"board","arguments":{"action":"list"},"arguments":[]}})",
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":[[[1]]]}})",
  };
  // One of each shape a client can send: a plain request, a list request, a tool call, a
  // notification and a response.
  const std::vector<std::string> seeds = {
      R"({"jsonrpc":"2.0","id":10,"method":"ping","params":{"_meta":{"x":[1,{"y":null}]}}})",
      R"({"jsonrpc":"2.0","id":11,"method":"tools/list"})",
      R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"board","arguments":{"action":"list","board":"b","start":3}}})",
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":12}})",
      R"({"jsonrpc":"2.0","id":13,"result":{"ok":true}})",
  };
  // Chosen to break the parser in the middle of a token: a cut-off escape, a UTF-8 lead byte
  // without its continuation, a byte that is never valid UTF-8, a number too large for a double,
  // and 200 brackets at once. None holds a line break, so a mutated line stays one line.
  const std::string pieces[] = {"[", "]", "{", "}", "\"", ":", ",", "\\", "\\u", "\xc3", "\xff", "1e999", "-", "null",
                                std::string(200, '['), std::string(200, '{')};
  // A fixed seed with plain `%` gives the same mutations under every standard library, whereas the
  // results of the standard distributions may differ. A failure at a given line number can
  // therefore be repeated.
  std::mt19937 random(20260728);
  for (int round = 0; round < 400; ++round) {
    std::string text = seeds[random() % std::size(seeds)];
    // One to four changes per line. The loop stops once a line has been erased completely, because
    // `random() % text.size()` would then divide by zero; the empty line is still sent.
    for (int m = 0, count = 1 + random() % 4; m < count && !text.empty(); ++m) {
      const std::size_t at = random() % text.size();
      switch (random() % 4) {
        // Overwrites a single byte with the first byte of a piece, so "null" contributes just `n`;
        // the insertion below uses whole pieces.
        case 0: text[at] = pieces[random() % std::size(pieces)][0]; break;
        // A count that runs past the end is cut off there by erase.
        case 1: text.erase(at, 1 + random() % 8); break;
        case 2: text.insert(at, pieces[random() % std::size(pieces)]); break;
        // Doubles up to 16 bytes in place, which can repeat keys, quotes or brackets.
        case 3: text.insert(at, text.substr(at, 1 + random() % 16)); break;
      }
    }
    hostile.push_back(std::move(text));
  }
  std::string input = kHandshake;
  // The line break ends the hostile line even when it leaves a string or bracket open, so the ping
  // starts afresh. The 14 written lines come first: "after-13" follows the last of them and
  // "after-14" the first mutated one.
  for (std::size_t i = 0; i < hostile.size(); ++i) input += hostile[i] + "\n" + ping_line("after-" + std::to_string(i));
  Served served = serve_lines(server, temp.path(), input);
  ASSERT_TRUE(served.status) << served.status.error().to_string();
  // The message after `<<` is evaluated only when the expectation fails, so front() is not reached
  // on an empty list.
  EXPECT_TRUE(served.unreadable.empty()) << served.unreadable.front();
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    const json& answer = served.answers[json("after-" + std::to_string(i)).dump()];
    // The result of a ping is an empty object. An error answer has no result, reads as null here
    // and does not compare equal.
    EXPECT_EQ(answer.value("result", json()), json::object()) << "after line " << i << ": " << hostile[i].substr(0, 200);
  }
  // Lines nested however deep are answered for their ids.
  EXPECT_EQ(served.answers[json(1).dump()].value("result", json()), json::object());
  // The line with id 2 is a well-formed request whose `action` is an object 300 levels deep
  // instead of a string, so it is answered as invalid parameters and not as a parse failure.
  EXPECT_EQ(served.answers[json(2).dump()]["error"]["code"], -32602);
}

// A client that closes standard output: the handshake fails when its answer
// cannot be written; later, a request that comes once the output's reader is
// gone is not run, and serving ends successfully with the reason on standard
// error, the input still open.
TEST_F(McpDispatch, AFailedWriteToStandardOutputEndsServing) {
  // Without this, the first write to a pipe that has no reader would kill the test process instead
  // of returning an error. The setting is process-wide and is not restored afterwards.
  std::signal(SIGPIPE, SIG_IGN);
  auto pipe_pair = [] {
    int fds[2];
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has one to
    // return.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    return std::pair<int, int>{fds[0], fds[1]};
  };
  {
    // The write end of the input stays open while the server runs, so the end of input cannot be
    // what stops it.
    auto [in_read, in_write] = pipe_pair();
    auto [out_read, out_write] = pipe_pair();
    ::close(out_read);
    // Written before anything reads it: the two lines are far smaller than a pipe's buffer, so the
    // write does not block.
    ASSERT_EQ(::write(in_write, kHandshake.data(), kHandshake.size()), static_cast<ssize_t>(kHandshake.size()));
    Status started = serve_mcp(server, in_read, out_write);
    ASSERT_FALSE(started);
    // rfind with position 0 matches only at the start. The system's own wording of the error
    // follows the prefix and is not compared.
    EXPECT_EQ(started.error().to_string().rfind(
                  "the MCP server did not start: could not write to standard output: ", 0), 0u)
        << started.error().to_string();
    for (int fd : {in_read, in_write, out_write}) ::close(fd);
  }
  auto [in_read, in_write] = pipe_pair();
  auto [out_read, out_write] = pipe_pair();
  ::testing::internal::CaptureStderr();
  // serve_mcp returns only when serving ends, so it runs on its own thread while the test plays
  // the client. The capture of standard error starts before the thread does, or an early message
  // could be missed.
  auto served = std::async(std::launch::async, [&, in = in_read, out = out_write] { return serve_mcp(server, in, out); });
  ASSERT_EQ(::write(in_write, kHandshake.data(), kHandshake.size()), static_cast<ssize_t>(kHandshake.size()));
  char c = 0;
  // Reads the answer to initialize up to its line break. Closing the read end sooner could make
  // the handshake itself fail, which is the case tested above.
  while (::read(out_read, &c, 1) == 1 && c != '\n') {
  }
  ::close(out_read);
  // A post that would create board `b` if it ran, so the board's absence afterwards shows that it
  // did not.
  const std::string post = line_of({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                                    {"params", {{"name", "board"}, {"arguments", {{"action", "post"}, {"board", "b"},
                                                                                  {"kind", "task"}, {"title", "t"}}}}}});
  // Sent only after the output's read end is closed; in the other order the server could run the
  // post while a reader still existed.
  ASSERT_EQ(::write(in_write, post.data(), post.size()), static_cast<ssize_t>(post.size()));
  // The input is still open, so the server becomes ready only by noticing the lost reader.
  ASSERT_EQ(served.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  Status stopped = served.get();
  // Read after served.get(), when the server's thread has written all it will.
  const std::string told = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(stopped) << stopped.error().to_string();
  EXPECT_EQ(told.rfind("the MCP server ended: could not write to standard output: ", 0), 0u) << told;
  // The reader was gone before the post came: it is not made.
  const std::string board = call("board", {{"action", "list"}, {"board", "b"}});
  EXPECT_TRUE(board.starts_with("!No board `b` in this project.")) << board;
  for (int fd : {in_read, in_write, out_write}) ::close(fd);
}

TEST(McpProtocol, VersionChoice) {
  // A version the server knows is answered with itself. An unknown one, whether later or earlier,
  // and a missing one get the newest of these four.
  for (std::string v : {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"})
    EXPECT_EQ(negotiate_protocol_version(v), v);
  EXPECT_EQ(negotiate_protocol_version("2026-07-28"), "2025-11-25");
  EXPECT_EQ(negotiate_protocol_version("1999-01-01"), "2025-11-25");
  EXPECT_EQ(negotiate_protocol_version(json()), "2025-11-25");
  json info = build_server_info();
  EXPECT_EQ(info["capabilities"], json::parse(R"({"tools":{}})"));
  // Counted in bytes. Any edit to the instructions has to change this number too, as with the
  // description sizes in the tools test.
  EXPECT_EQ(info["instructions"].get<std::string>().size(), 450u);
}

TEST_F(McpDispatch, ToolsListAndTheRequestsTheServerDoesNotOffer) {
  auto list = request("tools/list", json::object());
  ASSERT_TRUE(list);
  ASSERT_EQ((*list)["tools"].size(), 3u);
  EXPECT_FALSE(list->contains("nextCursor"));
  std::vector<std::string> names;
  for (auto& t : (*list)["tools"]) names.push_back(t["name"]);
  // The order is part of the check, and the indexes below rely on it: 0 is board, 1 is fetch and 2
  // is memory.
  EXPECT_EQ(names, (std::vector<std::string>{"board", "fetch", "memory"}));
  const json& board = (*list)["tools"][0];
  EXPECT_EQ(board["annotations"], json::parse(R"({"title":"Board","readOnlyHint":false,"destructiveHint":true,)"
                                              R"("idempotentHint":false,"openWorldHint":false})"));
  EXPECT_EQ(board["description"].get<std::string>().size(), 1016u);
  EXPECT_EQ(board["inputSchema"]["properties"].size(), 11u);
  EXPECT_EQ((*list)["tools"][1]["description"].get<std::string>().size(), 490u);
  EXPECT_EQ((*list)["tools"][1]["annotations"]["openWorldHint"], true);
  EXPECT_EQ((*list)["tools"][2]["description"].get<std::string>().size(), 938u);
  // Asking again gives an identical answer, so the list does not depend on earlier requests.
  EXPECT_EQ(*request("tools/list", json::object()), *list);

  auto cursor = request("tools/list", {{"cursor", "x"}});
  EXPECT_EQ(cursor.error().code, -32602);
  EXPECT_EQ(cursor.error().message, "this list is not paginated, so the server issued no cursor");
  // Tool names are case-sensitive: `memory` exists and `Memory` does not.
  EXPECT_EQ(call("Memory", json::object()), "rpc -32602: tool not found");
  // A missing `action` is refused before the tool runs, hence "rpc". A missing `board` is found by
  // the tool itself and comes back as a "!" text in BoardToolTexts.
  EXPECT_EQ(call("board", json::object()), "rpc -32602: failed to deserialize parameters: missing field `action`");
  EXPECT_EQ(call("memory", json::object()), "rpc -32602: failed to deserialize parameters: missing field `action`");
  EXPECT_EQ(call("fetch", json::object()), "rpc -32602: failed to deserialize parameters: missing field `source`");
  EXPECT_EQ(request("prompts/list", json::object()).error().code, -32601);
  EXPECT_TRUE(request("ping", json::object()));
}

TEST_F(McpDispatch, SessionBinding) {
  auto bind = [&](json session) {
    // Replaces the capabilities as a whole, so nothing of one case's session is left for the next.
    client["capabilities"] = {{"experimental", {{"session", session}}}};
    auto b = bind_client_session(server, RequestContext{client, json::object(), {}});
    return b ? "role=" + b->role + " project=" + b->project + " session=" + b->session_id.value_or("-")
             : "error: " + b.error().message;
  };
  // A blank role or session id counts as absent, yet a session id with content keeps its spaces: "
  // s 1 " stays " s 1 ". The role falls back to developer and the project to the name of the
  // server's folder, which `workdir` overrides. A single `.` passes as a role while `a..b` is
  // refused, with the same message as a forbidden character.
  struct Case {
    json session;
    std::string bound;
  } cases[] = {
      {json::object(), "role=developer project=proj session=-"},
      {{{"role", "  "}, {"session_id", "  "}}, "role=developer project=proj session=-"},
      {{{"role", "team:qa"}, {"session_id", " s 1 "}}, "role=team:qa project=proj session= s 1 "},
      {{{"role", "."}}, "role=. project=proj session=-"},
      {{{"role", "qa lead"}},
       "error: the client's session names the role `qa lead`, which is not a role name: letters, digits, `-`, `_`, "
       "`.` and `:` only"},
      {{{"role", "a..b"}}, "error: the client's session names the role `a..b`, which is not a role name: letters, "
                           "digits, `-`, `_`, `.` and `:` only"},
      {{{"role", 5}}, "error: the client's session capability is not readable: invalid type: number, expected a "
                      "string for `role`"},
      {{{"workdir", (temp / "_").string()}},
       "error: the project folder is named `_`, the name the notes of all projects are kept under: memory cannot "
       "tell the two apart. Rename the folder"},
  };
  std::filesystem::create_directories(temp / "_");
  for (const auto& c : cases) EXPECT_EQ(bind(c.session), c.bound) << c.session.dump();
  // Capabilities in the request's metadata win over those of initialize.
  client["capabilities"] = {{"experimental", {{"session", {{"role", "lead"}}}}}};
  // Carries the role `meta` while `client` carries `lead`, so the result shows which of the two
  // was read.
  json meta = {{"_meta", {{"io.modelcontextprotocol/clientCapabilities",
                           {{"experimental", {{"session", {{"role", "meta"}}}}}}}}}};
  EXPECT_EQ(bind_client_session(server, RequestContext{client, meta, {}})->role, "meta");
}

// The cases run in order against one store and build on each other. The refused posts to `b` must
// leave no board behind, as the later list of boards names just `b1`, and clearing `b1` brings
// back the answer of the first case.
TEST_F(McpDispatch, BoardToolTexts) {
  const std::string hint =
      "Name the board the work belongs to, such as board=\"release-0.7\"; list without a board names this project's "
      "boards.";
  const std::string entry_hint =
      "Give one entry as kind, title and content, or several as entries=[{\"kind\": \"task\", \"title\": \"...\", "
      "\"content\": \"...\"}].";
  // One entry more than a post may hold. The whole call is refused; the first 20 are not posted
  // either.
  json many = json::array();
  for (int i = 0; i < 21; ++i) many.push_back({{"kind", "task"}, {"title", "t"}});
  // On `b1` the good post makes #1 and #2, both at revision 1. Taking #1 raises it to revision 2,
  // so the next update, still naming revision 1, is refused and told the current one. `start`
  // counts from 0, so start=2 is past the end of two entries. Show prints `ids` before `id`, hence
  // #2 before #1. A removed id stays known: #1 is "already removed", while #9 was never there.
  // Listing an unknown board is an error, clearing one is not.
  struct Case {
    json arguments;
    // In the form call() returns, with "!" or "rpc" in front of a failure.
    std::string text;
  } cases[] = {
      {{{"action", "list"}}, "This project has no boards. Post to a new name to start one."},
      {{{"action", "post"}, {"board", "  "}}, "!board: required for action=post. " + hint},
      {{{"action", "post"}, {"board", "b"}}, "!entries: required for action=post. " + entry_hint},
      {{{"action", "post"}, {"board", "b"}, {"kind", "task"}}, "!title: required for action=post. " + entry_hint},
      // A key the parameters do not have (`body` for `content`) is read as absent.
      {{{"action", "post"}, {"board", "b"}, {"body", "text"}}, "!entries: required for action=post. " + entry_hint},
      {{{"action", "post"}, {"board", "b"}, {"kind", "task"}, {"body", "text"}},
       "!title: required for action=post. " + entry_hint},
      {{{"action", "post"}, {"board", "b"}, {"title", "t"}},
       "!kind: required for action=post. Give the entry's kind: task, note or question."},
      {{{"action", "post"}, {"board", "b"}, {"title", "t"}, {"entries", json::array()}},
       "!post takes entries, or one entry as kind, title and content, not both. Put this entry into entries too."},
      {{{"action", "post"}, {"board", "b"}, {"entries", json::array()}}, "!entries: give at least one to post."},
      {{{"action", "post"}, {"board", "b"}, {"entries", many}},
       "!entries: at most 20 in one post and this call has 21. Post the rest in another call."},
      {{{"action", "post"}, {"board", "b"}, {"kind", "note"}, {"title", " "}},
       "!entries[0].title: the title is required. Give the entry a one-line title."},
      {{{"action", "post"}, {"board", "a b"}, {"kind", "note"}, {"title", "t"}},
       "!board: `a b` is not a board name. A name is 1 to 40 letters, digits, `-`, `_` or `.` and does not start "
       "with a dot, for example `release-0.6`."},
      {{{"action", "post"}, {"board", " b1 "}, {"entries", {{{"kind", "task"}, {"title", "  T  "}, {"content", "x"}},
                                                           json::array({"question", "Q?", nullptr})}}},
       "Posted on `b1`: #1 task \"T\" (revision 1), #2 question \"Q?\" (revision 1)."},
      {{{"action", "update"}, {"board", "b1"}, {"id", 1}},
       "!revision: required for action=update. Give the entry's revision as you last read it with list or show."},
      {{{"action", "update"}, {"board", "b1"}, {"revision", 1}},
       "!id: required for action=update. Give the id of the entry to change as list shows it, such as id=3."},
      {{{"action", "update"}, {"board", "b1"}, {"id", 1}, {"revision", 1}, {"status", "taken"}},
       "Updated #1 on `b1`: task \"T\", status taken by developer (cli), revision 2."},
      {{{"action", "update"}, {"board", "b1"}, {"id", 1}, {"revision", 1}, {"status", "done"}},
       "!#1 on `b1` changed since revision 1: it is at revision 2, changed by developer (cli) just now. Show it "
       "again, then update with revision 2 if your change still applies."},
      {{{"action", "list"}, {"board", "b1"}},
       "Board `b1`: 2 entries (1 open, 1 taken, 0 done).\n#1 task taken \"T\" by developer (cli), taken by developer "
       "(cli), revision 2, changed just now\n  x\n#2 question open \"Q?\" by developer (cli), revision 1, changed "
       "just now"},
      {{{"action", "list"}, {"board", "b1"}, {"kind", "note"}},
       "Board `b1`: 2 entries (1 open, 1 taken, 0 done).\nNo entries match the filter."},
      {{{"action", "list"}, {"board", "b1"}, {"start", 2}},
       "Board `b1`: 2 entries (1 open, 1 taken, 0 done).\nNothing at start=2: the filter matches 2 entries."},
      {{{"action", "list"}, {"board", "nope"}},
       "!No board `nope` in this project. `list` without a board names the boards."},
      {{{"action", "show"}, {"board", "b1"}, {"ids", json::array()}},
       "!ids: required for action=show. Give the ids as list shows them: id=3 for one entry, ids=[3, 4] for several."},
      {{{"action", "show"}, {"board", "b1"}, {"ids", {2}}, {"id", 1}},
       "Board `b1`:\n\n#2 question open \"Q?\" by developer (cli), revision 1, changed just now\n(no content)\n\n#1 "
       "task taken \"T\" by developer (cli), taken by developer (cli), revision 2, changed just now\nx"},
      {{{"action", "remove"}, {"board", "b1"}, {"ids", {1, 9}}}, "Removed #1 from `b1`. Not on the board: #9."},
      {{{"action", "remove"}, {"board", "b1"}, {"ids", {1}}}, "Nothing removed from `b1`. Already removed: #1."},
      {{{"action", "list"}},
       "Boards of project `proj`:\n- `b1`: 1 entry: 1 open question; changed just now by developer (cli)"},
      {{{"action", "clear"}, {"board", "b1"}}, "Cleared `b1`: 1 entry removed."},
      {{{"action", "clear"}, {"board", "b9"}}, "No board `b9` in this project."},
      {{{"action", "list"}}, "This project has no boards. Post to a new name to start one."},
      {{{"action", "List"}},
       "rpc -32602: failed to deserialize parameters: unknown variant `List`, expected one of `post`, `list`, "
       "`show`, `update`, `remove`, `clear`"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("board", c.arguments), c.text) << c.arguments.dump();
  // Comes last because it changes the client for the rest of the test. The name it removes is the
  // `cli` in "developer (cli)" above.
  client.erase("clientInfo");
  EXPECT_EQ(call("board", {{"action", "list"}}), "rpc -32602: the client did not name itself in initialize");
}

TEST_F(McpDispatch, BoardListPages) {
  json entries = json::array();
  for (int i = 0; i < 20; ++i) entries.push_back({{"kind", "task"}, {"title", "t"}});
  // Six posts of 20, the most one post takes, give the 120 entries that the texts below count.
  for (int i = 0; i < 6; ++i) call("board", {{"action", "post"}, {"board", "big"}, {"entries", entries}});
  // Without a line break rfind gives npos, and npos + 1 is 0, so a text of one line is returned
  // whole.
  auto last_line = [](const std::string& text) { return text.substr(text.rfind('\n') + 1); };
  EXPECT_EQ(last_line(call("board", {{"action", "list"}, {"board", "big"}})),
            "Showing 1-50 of 120; continue with start=50.");
  // `start` counts from 0 and the text from 1: start=100 skips 100 entries and shows 101 to 120. A
  // page holds 50, so the first ends by naming start=50.
  EXPECT_EQ(last_line(call("board", {{"action", "list"}, {"board", "big"}, {"start", 100}})), "Showing 101-120 of 120.");
  EXPECT_EQ(last_line(call("board", {{"action", "list"}, {"board", "big"}, {"start", 120}})),
            "Nothing at start=120: the filter matches 120 entries.");
}

TEST_F(McpDispatch, FetchChecksItsArgumentsAndNotesUnreadSources) {
  // Blank sources are dropped before they are counted, so two blanks leave none. The pattern is
  // compiled before the clash with `query` is looked at: the case with both and a bad pattern
  // reports the pattern. A relative source is resolved against the project folder, as `.` shows.
  struct Case {
    json arguments;
    std::string text;
  } cases[] = {
      {{{"source", {" ", ""}}}, "!source: at least one URL or file is required"},
      {{{"source", json::array({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"})}},
       "!source: one call reads at most 10 sources and this one names 11"},
      {{{"source", {"a"}}, {"pattern", "(?=x)"}, {"query", "q"}},
       "!pattern: not a regular expression: invalid perl operator: (?="},
      {{{"source", {"a"}}, {"pattern", "x"}, {"query", "q"}}, "!pass query or pattern, not both"},
      {{{"source", {"."}}}, "!Not read: .: Source must be a single file or URL, not a directory: " +
                                (temp / "proj").string() +
                                ". Pass a specific file path (e.g. file.md, page.html) or an http(s):// URL."},
  };
  for (const auto& c : cases) EXPECT_EQ(call("fetch", c.arguments), c.text) << c.arguments.dump();
  // The note names the source as given; the address is fetched without its trailing slashes.
  const std::string closed = call("fetch", {{"source", {"http://127.0.0.1:1/guide///"}}});
  EXPECT_TRUE(closed.starts_with("!Not read: http://127.0.0.1:1/guide///: Failed to fetch URL: ")) << closed;
  // `source` has to be an array, so a bare string is refused. The 48 characters end after the
  // first two letters of the reason, leaving its wording open.
  EXPECT_EQ(call("fetch", {{"source", "one"}}).substr(0, 48), "rpc -32602: failed to deserialize parameters: in");
}

// The arguments as the client wrote them: a field given twice is refused
// (the last value does not win), in a nested entry too; an unknown key may repeat.
TEST_F(McpDispatch, ArgumentsGivenTwiceAreRefused) {
  auto call_text = [&](const std::string& tool, const std::string& text) {
    // json::parse keeps the last of two equal keys, so a repeat can no longer be seen in the
    // parsed arguments. The raw text goes along as the fourth field for that; request() leaves it
    // out and could not show these cases.
    RequestContext context{client, {{"name", tool}, {"arguments", json::parse(text)}}, {}, text};
    auto outcome = dispatch_mcp_request(server, "tools/call", context);
    return outcome ? std::string((*outcome)["content"][0]["text"]) : outcome.error().message;
  };
  // If the last value won, the first case would be answered as a plain list. The last case repeats
  // `note`, which the board tool does not have, and the list is answered as usual.
  struct Case {
    std::string tool, arguments, answer;
  } cases[] = {
      {"board", R"({"action":"post","action":"list"})", "failed to deserialize parameters: duplicate field `action`"},
      {"board", R"({"action":"post","board":"b","entries":[{"kind":"task","title":"a","title":"b"}]})",
       "failed to deserialize parameters: duplicate field `title`"},
      {"memory", R"({"action":"search","query":["a"],"query":["b"]})",
       "failed to deserialize parameters: duplicate field `query`"},
      {"fetch", R"({"source":["a"],"source":["b"]})", "failed to deserialize parameters: duplicate field `source`"},
      {"board", R"({"action":"list","note":1,"note":2})", "This project has no boards. Post to a new name to start one."},
  };
  for (const Case& c : cases) EXPECT_EQ(call_text(c.tool, c.arguments), c.answer) << c.arguments;
}

}  // namespace
}  // namespace wendro::mcp

namespace wendro::mcp {
namespace {

TEST_F(McpDispatch, ClaimingAnnouncedMemoryCalls) {
  memory::MemoryParams params;
  params.action = memory::MemoryAction::search;
  params.query = std::vector<std::string>{"deploy"};
  // The file names below start with this key, which has to match what claim_announced_session
  // derives from the same parameters.
  const std::string key = memory::serialize_memory_params(params);
  const fs::path folder = temp / "data" / "memory-calls";
  // No folder: nothing claimed, nothing created.
  EXPECT_FALSE(claim_announced_session(params).value());
  EXPECT_FALSE(fs::exists(folder));

  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  auto announce = [&](long long stamp, const std::string& content) {
    // The stamp is padded with zeros to 20 digits, so names sorted as text are also in order of
    // time.
    testing::write_text(folder / fmt::format("{}-{:020}-{}", key, stamp, 77), content);
  };
  announce(now - 1'000'000'000, "older-session\n");
  announce(now, "newer session\n");
  // The newest of the four, but without the line break that ends a complete announcement, so it
  // must be passed over.
  announce(now + 500, "half written");
  // 31 minutes old, which is too old to claim. The LL suffix makes the product 64-bit; it would
  // overflow an int.
  announce(now - 31LL * 60 * 1'000'000'000, "stale\n");
  // The newest complete announcement is claimed first and returned without its line break; the one
  // from a second earlier follows.
  EXPECT_EQ(claim_announced_session(params).value(), "newer session");
  EXPECT_EQ(claim_announced_session(params).value(), "older-session");
  EXPECT_FALSE(claim_announced_session(params).value());
  // A claim removes the file it used. The half-written and the stale one are left, neither claimed
  // nor deleted.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
  EXPECT_EQ(check_memory_call_key("abc").error().to_string(), "a memory call key is 64 hexadecimal characters");
}

}  // namespace
}  // namespace wendro::mcp
