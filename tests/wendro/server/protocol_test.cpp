/*
 * Tests the line protocol and the pieces that schedule its requests. The stdio tests feed whole
 * inputs to `serve_stdio` through pipes and compare the bytes written back; some swap in a method
 * table of their own, whose handlers block, sleep or record so that the timing can be controlled.
 * The rest drive the request pool, the tracker, the per-session order registry and the background
 * job table directly. Requests can run concurrently, so tests with several answers pair them by id
 * and hold handlers back with promises or flags rather than rely on output order.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "wendro/server/request_pool.hpp"
#include "wendro/server/rpc.hpp"
#include "wendro/server/transports.hpp"

namespace wendro::server {
namespace {

using nlohmann::json;

// Runs serve_stdio over pipes with the given input; returns stdout.
struct StdioRun {
  std::string out;
  Status status;
};

// The server runs on the calling thread between two helper threads, one filling its input and one
// draining its output. Passing a `server` lets a test keep its state across runs or look at it
// afterwards; otherwise each run gets a new one.
StdioRun run_stdio(const std::string& input, std::shared_ptr<ServerState> server = std::make_shared<ServerState>()) {
  int in[2], out[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // Written from its own thread because an input can be larger than a pipe holds (one test sends
  // 200,000 brackets in a line): a write made before serving would then block for good. Closing
  // the write end is what gives the server its end of input.
  std::thread feeder([&] {
    size_t done = 0;
    while (done < input.size()) {
      ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(in[1]);
  });
  std::string collected;
  // Drains the output while the server runs, so that a full pipe cannot block its writes. The loop
  // ends at end of file, which comes only once the write end is closed; that close must therefore
  // stay ahead of the join.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) collected.append(buf, static_cast<size_t>(n));
  });
  StdioRun r;
  r.status = serve_stdio(server, in[0], out[1]);
  ::close(out[1]);
  // The input's read end is closed only after this join: a server that stops reading early would
  // otherwise leave the feeder writing to a pipe without a reader, which raises SIGPIPE.
  feeder.join();
  reader.join();
  ::close(in[0]);
  ::close(out[0]);
  r.out = collected;
  return r;
}

// Splits text in which each line ends with a line feed, as the server's answers do: "a\nb\n" gives
// "a" and "b", and empty text gives no lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Each case gets a server of its own. Together they fix who is answered: a faulty message only
// when it carries an unsigned integer id, a notification never, and a `cancel` not even when it
// has an id.
TEST(Stdio, AnswersTheProtocolLines) {
  struct Case {
    const char* in;
    const char* out;  // empty: no answer
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"server.version"})", R"({"jsonrpc":"2.0","id":1,"result":{"version":"0.11.0"}})"},
      {R"({"jsonrpc":"1.0","id":3,"method":"x"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"invalid request: jsonrpc must be \"2.0\", found 1.0"}})"},
      {R"({"jsonrpc":"1.0","method":"x"})", ""},
      {R"({"jsonrpc":"2.0","id":"a","method":"x"})", ""},
      {R"({"jsonrpc":"2.0","id":-1,"method":"x"})", ""},
      {"not json", ""},
      {R"([{"jsonrpc":"2.0","id":1,"method":"x"}])", ""},
      {R"({"jsonrpc":"2.0","method":"cancel","params":{"id":9},"id":10})", ""},
      {"   \t ", ""},
      {R"({"jsonrpc":"2.0","id":4,"method":"no.such"})", R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"unknown method no.such"}})"},
      {R"({"jsonrpc":"2.0","method":"server.version"})", ""},
      {R"({"jsonrpc":"2.0","id":6,"method":"initialize","params":{"protocol":1,"protocol":1,"host":{"name":"p","version":"1"},"events":{}}})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"invalid params for initialize: duplicate field `protocol`"}})"},
  };
  for (const auto& c : cases) {
    // The carriage return before the line feed must not count as part of the message.
    auto r = run_stdio(std::string(c.in) + "\r\n");
    ASSERT_TRUE(r.status) << r.status.error().to_string();
    // The whole output is compared, so an extra line fails as much as a missing one.
    EXPECT_EQ(r.out, c.out[0] ? std::string(c.out) + "\n" : "") << c.in;
  }
}

// A lone surrogate escape reads as U+FFFD and values nested deeper than a
// message is read are left out, so such a message is answered as any other
// (also with an error for its id when it is no request); the id of a
// message that is no request is found as before (the last `id` given, past
// a byte order mark).
TEST(Stdio, MessagesThatHoldLoneSurrogatesOrNestDeepAreAnswered) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // `count` empty arrays, each where an array opens 121 levels deep.
  auto cuts = [](std::size_t count) {
    // The message's own object is level 1 and these 119 arrays are levels 2 to 120, so each `[]`
    // opens at level 121. In the refused case 60 characters come before them, so the 1001st `[]`
    // opens at column 60 + 119 + 3 * 1000 + 1 = 3180, the one the error names.
    std::string text(119, '[');
    for (std::size_t i = 0; i < count; ++i) text += i ? ",[]" : "[]";
    return text + std::string(119, ']');
  };
  const std::string r = "\xEF\xBF\xBD";
  // Columns count the text as sent: in the id 5 case the escape takes six characters, which puts
  // the closing brace, where the missing field is noticed, at column 27.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"jsonrpc":"2.0","id":4,"method":"no.such\ud800"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"unknown method no.such)" + r + R"("}})"},
      {R"({"jsonrpc":"1.0","id":3,"method":"x","params":{"p":"\udc00"}})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"invalid request: jsonrpc must be \"2.0\", found 1.0"}})"},
      {R"({"id":5,"method":"x\ud800"})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"invalid request: missing field `jsonrpc` at line 1 column 27"}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"server.version","x":)" + deep + "}",
       R"({"jsonrpc":"2.0","id":6,"result":{"version":"0.11.0"}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"no.such","params":)" + deep + "}",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"unknown method no.such"}})"},
      {R"({"id":"a","id":8,"method":"x","x":)" + deep + "}",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32600,"message":"invalid request: invalid type: string \"a\", expected u64 at line 1 column 9"}})"},
      {R"({"id":9,"id":"a","method":"x"})", ""},
      {"\xEF\xBB\xBF" R"({"jsonrpc":"2.0","id":10,"method":"server.version"})",
       R"({"jsonrpc":"2.0","id":10,"error":{"code":-32600,"message":"invalid request: expected value at line 1 column 1"}})"},
      // A thousand values left out are read; one more is refused.
      {R"({"jsonrpc":"2.0","id":11,"method":"server.version","params":)" + cuts(1000) + "}",
       R"({"jsonrpc":"2.0","id":11,"result":{"version":"0.11.0"}})"},
      {R"({"jsonrpc":"2.0","id":12,"method":"server.version","params":)" + cuts(1001) + "}",
       R"({"jsonrpc":"2.0","id":12,"error":{"code":-32600,"message":"invalid request: more than 1000 arrays and objects nest deeper than 120 levels at line 1 column 3180"}})"},
      {R"({"jsonrpc":"2.0","method":"server.version","params":)" + cuts(1001) + "}", ""},
  };
  for (const auto& [in, out] : cases) {
    auto run = run_stdio(in + "\n");
    ASSERT_TRUE(run.status) << run.status.error().to_string();
    EXPECT_EQ(run.out, out.empty() ? "" : out + "\n") << in;
  }
}

// The id of a line too long to read is found as it passes by the rule that
// answers a message that is no request: the scan, fed whole or a byte at a
// time, finds the id that the same text is answered with as a short line.
TEST(Stdio, ALineTooLongToReadFindsItsIdByTheUnreadableMessagesRule) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The last `id` at the top level decides, even when it spoils an earlier good one, and it must
  // be a plain integer of at most 2^64 - 1: 18446744073709551615 is found, one more is not. Names
  // are compared after their escapes are read, ids inside nested values or strings do not count,
  // and text that is not one complete object gives no id.
  const std::pair<std::string, std::optional<uint64_t>> cases[] = {
      {R"({"id":7,"method":"x"})", 7},
      {R"({"method":"x","params":{"id":3,"s":"}"},"id":9})", 9},
      {R"( { "id" : 10 } )" "\r", 10},
      {R"({"id":1,"id":2})", 2},
      {R"({"id":1,"id":"2"})", std::nullopt},
      {R"({"id":1,"id":null})", std::nullopt},
      {R"({"id":-1})", std::nullopt},
      {R"({"id":1.5})", std::nullopt},
      {R"({"id":1e2})", std::nullopt},
      {R"({"id":18446744073709551615})", 18446744073709551615u},
      {R"({"id":18446744073709551616})", std::nullopt},
      {R"({"id":123456789012345678901234})", std::nullopt},
      {R"({"\u0069\u0064":4})", 4},
      {R"({"i\u0064":4,"idx":5})", 4},
      {R"({"x":"\"id\":5"})", std::nullopt},
      {R"({"x":"a\\","id":6})", 6},
      {R"({"x":)" + deep + R"(,"id":8})", 8},
      {R"({"x":{"a":[1,{"id":2}]},"id":11})", 11},
      {"\xEF\xBB\xBF" R"({"id":12})", 12},
      {R"([{"id":1}])", std::nullopt},
      {R"("id")", std::nullopt},
      {R"({"id":1)", std::nullopt},
      {R"({"id":1}x)", std::nullopt},
      {R"({"id":1}{"id":2})", std::nullopt},
      {R"({"id":1,})", std::nullopt},
      {R"({,"id":1})", std::nullopt},
      {R"({"id" 1})", std::nullopt},
      {R"({"id":})", std::nullopt},
      {R"({"a":[},"id":1})", std::nullopt},
      {R"({"a":"unclosed,"id":1})", std::nullopt},
  };
  for (const auto& [text, id] : cases) {
    // Cut to 60 characters because the deeply nested case is over 200,000 long.
    SCOPED_TRACE(text.substr(0, 60));
    MessageIdScan whole;
    whole.feed(text);
    EXPECT_EQ(whole.finish(), id);
    MessageIdScan bytes;
    for (const char c : text) bytes.feed(std::string_view(&c, 1));
    EXPECT_EQ(bytes.finish(), id);
    // The same text as a short line: answered for the same id, or not at all.
    auto run = run_stdio(text + "\n");
    ASSERT_TRUE(run.status) << run.status.error().to_string();
    if (id) EXPECT_EQ(json::parse(run.out).at("id"), *id) << run.out;
    else EXPECT_EQ(run.out, "");
  }
}

TEST(Stdio, MissingJsonrpcIsAnsweredForItsId) {
  auto r = run_stdio(R"({"id":5,"method":"x"})" "\n");
  auto response = json::parse(r.out);
  EXPECT_EQ(response["id"], 5);
  EXPECT_EQ(response["error"]["code"], -32600);
  // Column 21 is the closing brace, where the object ends without the field.
  EXPECT_EQ(response["error"]["message"], "invalid request: missing field `jsonrpc` at line 1 column 21");
}

TEST(Stdio, InvalidUtf8EndsTheInputAfterRunningRequestsFinish) {
  std::string input = R"({"jsonrpc":"2.0","id":1,"method":"server.version"})" "\n" "ab\xff\n" +
                      std::string(R"({"jsonrpc":"2.0","id":2,"method":"server.version"})") + "\n";
  auto r = run_stdio(input);
  ASSERT_FALSE(r.status);
  // The index counts within the line: 0xFF is the third byte of "ab\xff", though it is at index 53
  // of the whole input.
  EXPECT_EQ(r.status.error().to_string(), "invalid utf-8 sequence of 1 bytes from index 2");
  // Only the request before the bad line is answered; the valid one after it is never read.
  EXPECT_EQ(lines(r.out).size(), 1u);
}

TEST(Stdio, LastLineWithoutLineFeedIsRead) {
  auto r = run_stdio(R"({"jsonrpc":"2.0","id":8,"method":"server.version"})");
  EXPECT_EQ(r.out, "{\"jsonrpc\":\"2.0\",\"id\":8,\"result\":{\"version\":\"0.11.0\"}}\n");
}

// A server that answers only the test's own methods.
std::shared_ptr<ServerState> server_with(const std::map<std::string, MethodEntry>& methods) {
  auto table = std::make_shared<MethodTable>();
  // The table is complete before the server gets it, so no method is added while requests look
  // theirs up.
  for (const auto& [name, entry] : methods) table->add(name, entry);
  auto server = std::make_shared<ServerState>();
  server->methods = table;
  return server;
}

std::string request(const std::string& method, int id, const std::string& session = "") {
  json r = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  // `n` repeats the id inside the params, where a handler can read it; the pool test uses it to
  // note which request started.
  if (!session.empty()) r["params"] = {{"session_id", session}, {"n", id}};
  return r.dump();
}

// `check` reports whether the handshake had been applied when it ran. Without `before_next`, it
// could run on another worker during the 100 ms sleep and answer false. The last line checks that
// the real `initialize` has the flag too.
TEST(Stdio, HandshakeIsInPlaceBeforeTheNextLineIsDispatched) {
  std::atomic<bool> applied{false};
  auto server = server_with({
      {"slow.handshake", MethodEntry{.run = [&](const MethodCall&) {
                                       std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                       applied = true;
                                       return MethodOutcome::ok("true");
                                     },
                                     .before_next = true}},
      {"check", MethodEntry{.run = [&](const MethodCall&) { return MethodOutcome::ok(applied ? "true" : "false"); }}},
  });
  auto r = run_stdio(request("slow.handshake", 1) + "\n" + request("check", 2) + "\n", server);
  EXPECT_NE(r.out.find(R"({"jsonrpc":"2.0","id":2,"result":true})"), std::string::npos) << r.out;
  EXPECT_TRUE(hook_server_methods()->find("initialize").before_next);
}

// Lines the server read in one go when the stop came, some still unread by
// its loop (its admission bound reached behind a request that waits until
// the stop ends it): every request among them is answered once, those that
// ran with their result and the others with the stopping error, the stop
// ending no request unanswered.
TEST(Stdio, EveryRequestReadBeforeTheStopIsAnswered) {
  std::promise<void> holding;
  std::shared_ptr<ServerState> server = server_with({
      {"hold", MethodEntry{.run = [&](const MethodCall& call) {
                             holding.set_value();
                             std::mutex mutex;
                             // Nothing notifies this variable and the predicate stays false, so
                             // the wait ends only when `call.cancel` is triggered. The handler
                             // then still returns a result, which the test expects to see as the
                             // answer.
                             std::condition_variable_any ended;
                             std::unique_lock lock(mutex);
                             ended.wait(lock, call.cancel, [] { return false; });
                             return MethodOutcome::ok("\"held\"");
                           }}},
      {"echo", MethodEntry{.run = [](const MethodCall&) { return MethodOutcome::ok("\"echo\""); }}},
  });
  // Small enough that all the lines, about 3.5 KB, fit in the pipe: they are written before
  // anything reads them, so an input larger than the pipe would block the test.
  constexpr int kRequests = 80;
  std::string input = request("hold", 1) + "\n";
  for (int id = 2; id <= kRequests; ++id) input += request("echo", id) + "\n";
  // Neither the cancel nor the empty line is owed an answer, so the 82 lines must give exactly 80.
  input += R"({"jsonrpc":"2.0","method":"cancel","params":{"id":1}})" "\n" "\n";
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // All of it waits in the pipe before the server reads: one read takes it.
  ASSERT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(in[1]);
  std::string written;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) written.append(buf, static_cast<size_t>(n));
  });
  // Stops the server only once `hold` is running. Raised sooner, the stop could find `hold` not
  // yet started, and the result expected for id 1 would not come.
  std::thread stopper([&] {
    holding.get_future().wait();
    server->stop.raise();
  });
  // With one place, `hold` keeps the loop from admitting request 2 although three workers are
  // free.
  EXPECT_TRUE(serve_stdio(server, in[0], out[1], PoolLimits{.workers = 4, .max_admitted = 1}));
  ::close(out[1]);
  stopper.join();
  reader.join();
  ::close(in[0]);
  ::close(out[0]);
  std::map<int, int> answers;
  std::size_t stopping = 0;
  for (const std::string& line : lines(written)) {
    const json answer = json::parse(line);
    // Counted per id rather than in total, so that one request answered twice cannot hide another
    // left unanswered.
    ++answers[answer.at("id").get<int>()];
    if (answer.at("id") == 1) EXPECT_EQ(answer["result"], "held") << line;
    if (answer.contains("error")) {
      EXPECT_EQ(answer["error"].dump(),
                R"({"code":-32000,"message":"the server is stopping: the request was not run"})");
      ++stopping;
    } else {
      EXPECT_TRUE(answer["result"] == "echo" || answer["id"] == 1) << line;
    }
  }
  EXPECT_EQ(answers.size(), static_cast<std::size_t>(kRequests)) << written;
  for (const auto& [id, count] : answers) EXPECT_EQ(count, 1) << "id " << id;
  // The stop came with most of them unread by the loop.
  EXPECT_GT(stopping, 0u);
}

// Requests 1, 2 and 4 share session "a", while 3 and 5 have sessions of their own. With 1 blocked,
// 2 must wait without taking the second worker, which leaves that worker to 3; once 3 has ended, 4
// takes the third and last place, and 5 has to wait outside until 1 is released.
TEST(RequestPool, WaitingRequestsHoldNoWorkerAndAdmissionIsBounded) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> quick_ran{0};
  std::mutex mutex;
  std::vector<int> started;  // in the order the requests' work began
  auto note = [&](const MethodCall& call) {
    std::lock_guard lock(mutex);
    started.push_back(call.params["n"].get<int>());
  };
  auto server = server_with({
      {"block", MethodEntry{.run = [&](const MethodCall& call) {
                              note(call);
                              released.wait();
                              return MethodOutcome::ok("0");
                            },
                            .order_key = session_id_key}},
      {"quick", MethodEntry{.run = [&](const MethodCall& call) {
                              note(call);
                              ++quick_ran;
                              return MethodOutcome::ok("0");
                            },
                            .order_key = session_id_key}},
  });
  auto client = std::make_shared<ClientState>();
  auto task = [&](const std::string& method, int id, const std::string& session) {
    return read_rpc_message(server, client, request(method, id, session)).task;
  };
  std::atomic<int> answered{0};
  // Counts the requests whose run gave an answer; all five must have by the end.
  auto run = [&](RequestTask& t) {
    if (t.run()) ++answered;
  };
  RequestPool pool({.workers = 2, .max_admitted = 3});
  pool.admit(task("block", 1, "a"), run);
  pool.admit(task("quick", 2, "a"), run);  // waits for 1 without a worker
  pool.admit(task("quick", 3, "b"), run);  // so the second worker runs this
  // Polls for up to a second, so a pool that gives 2 the second worker fails the next check
  // instead of hanging here.
  for (int i = 0; i < 500 && quick_ran < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(quick_ran.load(), 1);
  pool.admit(task("quick", 4, "a"), run);  // the bound is reached again: 1, 2 and 4
  std::atomic<bool> fifth_admitted{false};
  // Admitting blocks its caller while the pool is full, so it needs a thread of its own: on this
  // one, the release below would never be reached.
  std::thread fifth([&] {
    pool.admit(task("quick", 5, "c"), run);
    fifth_admitted = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fifth_admitted.load());
  release.set_value();
  fifth.join();
  // `fifth` has been joined and the pool is idle after this, so no handler still appends to
  // `started` and it can be read without the lock.
  pool.wait_idle();
  EXPECT_LE(pool.workers(), 2u);
  // Only the order within session "a" is fixed; 3 and 5 may start anywhere among the others, so
  // they are left out.
  std::vector<int> session_a;
  for (int id : started)
    if (id == 1 || id == 2 || id == 4) session_a.push_back(id);
  EXPECT_EQ(session_a, (std::vector<int>{1, 2, 4}));
  EXPECT_EQ(answered.load(), 5);
}

TEST(RequestTracker, RequestsReadAfterServingEndedAreNotRun) {
  std::atomic<bool> ran{false};
  auto server = server_with({{"m", MethodEntry{.run = [&](const MethodCall&) {
                                                 ran = true;
                                                 return MethodOutcome::ok("0");
                                               }}}});
  // Closed before the message is read: the request must then be dropped without an answer, though
  // its method exists.
  server->requests.close();
  auto outcome = read_rpc_message(server, std::make_shared<ClientState>(), request("m", 1));
  EXPECT_EQ(outcome.kind, MessageOutcome::Kind::no_answer);
  EXPECT_FALSE(ran.load());
  // Returns only if the dropped request is not counted as running; otherwise the test would hang
  // here.
  server->requests.wait_idle();
}

TEST(ServerStop, DecidesByTheStopRule) {
  auto server = std::make_shared<ServerState>();
  auto r = run_stdio(
      R"({"jsonrpc":"2.0","id":1,"method":"server.stop","params":{"only_if_alone":true,"requester_version":"0.11.0"}})" "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"server.stop","params":{"only_if_alone":true,"requester_version":"0.10.0"}})" "\n",
      server);
  // Requests run concurrently; pair answers by id.
  std::map<int, bool> stopping;
  // Only the second answer is certain, since its requester has another version than the server's
  // 0.11.0. The first depends on which request ran first.
  for (auto& line : lines(r.out)) {
    auto v = json::parse(line);
    stopping[v["id"].get<int>()] = v["result"]["stopping"].get<bool>();
  }
  // Same version alone: stays, unless the other request already stopped it.
  EXPECT_TRUE(stopping[2]);
  EXPECT_TRUE(server->stopping.load());
  // The answer and the `stopping` flag may come before the stop itself is raised; 400 ms is the
  // time allowed for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_TRUE(server->stop.raised());

  // A new state, because the first server is already stopping and would no longer show that a
  // request of the same version leaves a server running.
  auto fresh = std::make_shared<ServerState>();
  auto r2 = run_stdio(R"({"jsonrpc":"2.0","id":1,"method":"server.stop","params":{"only_if_alone":true,"requester_version":"0.11.0"}})" "\n", fresh);
  EXPECT_EQ(r2.out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"stopping\":false}}\n");
  // Uses the server that the request before left running. With "yes" in place of a boolean, and no
  // version, the stop is neither held back nor refused as bad params.
  auto r3 = run_stdio(R"({"jsonrpc":"2.0","id":1,"method":"server.stop","params":{"only_if_alone":"yes"}})" "\n", fresh);
  EXPECT_EQ(r3.out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"stopping\":true}}\n");
}

// Each registration waits for the one before it under the same key. `second` is held until `first`
// is released, while `other`, alone under "b", has nothing to wait for.
TEST(RequestOrder, SameSessionRunsInOrderOthersDoNotWait) {
  RequestOrderRegistry registry;
  auto first = registry.register_request("a");
  auto second = registry.register_request("a");
  auto other = registry.register_request("b");
  other->wait_previous();  // returns at once
  std::atomic<bool> second_ran{false};
  std::thread t([&] {
    second->wait_previous();
    second_ran = true;
  });
  // Time for the thread to get past the wait if it wrongly could; the check after it would then
  // fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second_ran.load());
  first->release();
  t.join();
  EXPECT_TRUE(second_ran.load());
  second->release();
  other->release();
  // The three handles still exist here, so it is `release` that clears the entries, not their
  // destruction: a finished session leaves nothing behind.
  EXPECT_EQ(registry.size(), 0u);
}

// The table says which sessions are busy and with what, each name once, for
// as long as a job of that name runs.
TEST(BackgroundJobsTable, CountsPerSessionAndWakesWaiters) {
  // One table serves the whole process, so a job still counted from elsewhere would show up in
  // `busy()`; this test ends all three of its own.
  auto& jobs = BackgroundJobs::instance();
  auto one = jobs.count("s1", "a turn's resolution");
  auto two = jobs.count("s1", "the standing-rules pass");
  auto three = jobs.count("s2", "the standing-rules pass");
  EXPECT_FALSE(jobs.idle("s1"));
  EXPECT_TRUE(jobs.idle("never"));
  using Names = std::vector<std::string>;
  EXPECT_EQ(jobs.busy().sessions, (Names{"s1", "s2"}));
  EXPECT_EQ(jobs.busy().kinds, (Names{"a turn's resolution", "the standing-rules pass"}));
  // Ends the resolution in "s1" and the only job of "s2". `two` still runs, so "s1" stays busy,
  // and the pass stays listed although one of its two jobs is over.
  one.reset();
  three.reset();
  EXPECT_EQ(jobs.busy().sessions, Names{"s1"});
  EXPECT_EQ(jobs.busy().kinds, Names{"the standing-rules pass"});
  EXPECT_FALSE(jobs.idle("s1"));
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    two.reset();
  });
  // The last job ends on the other thread after about 30 ms, which must wake this wait. The
  // five-second limit turns a missed wake into a failure rather than a hang.
  EXPECT_TRUE(jobs.wait_idle("s1", std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  t.join();
}

}  // namespace
}  // namespace wendro::server
