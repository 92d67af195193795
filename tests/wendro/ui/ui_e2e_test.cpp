// The real `wendro ui --no-open --port 0` over a seeded data folder: the
// address line, the gate, the pages and the board and lesson actions, spoken
// to over plain sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/evolution_record.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/http_edges.hpp"
#include "tests/support/system_routed_fake.hpp"
#include "tests/support/trickle.hpp"
#include "tests/support/ui_run.hpp"
#include "tests/wendro/ui/rule_records.hpp"
#include "wendro/activity/writer.hpp"
#include "wendro/board/operations.hpp"
#include "wendro/memory/store.hpp"

// Drives a live page server process from outside: a test seeds files under a temporary folder,
// starts the server on it, and checks status, headers and exact bodies against what the files then
// hold. Seeding goes through the program's own writers or raw file writes and mostly comes before
// the start, so the server meets it as existing data. Requests go either through the run's call
// helper or as hand-written bytes on a socket where the head itself is under test. Timing tests
// first put a crowd of slow connections in place and then time one ordinary keyed call beside it.
// Destroying the run object ends the server, so its scope sets how long the process lives.
extern char** environ;

namespace wendro::ui {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_text;
using testing::write_text;

using Reply = testing::UiReply;
using testing::connect_to;
using testing::read_reply;
using testing::send_text;

// A running `wendro ui` over one data folder and home.
class UiRun : public testing::UiRun {
 public:
  // The environment is spelled out in full, so the server sees this test's folders rather than the
  // user's. The path prefix goes in front of PATH and must bring its own colon. The fallback
  // covers an unset PATH, since building a std::string from a null pointer is undefined.
  UiRun(const fs::path& data, const fs::path& home, std::vector<std::string> extra_args = {"--no-open"},
        std::string path_prefix = "", const std::optional<fs::path>& err = std::nullopt,
        const std::vector<std::string>& wrapper = {})
      : testing::UiRun(extra_args,
                       {"PATH=" + path_prefix + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
                        "HOME=" + home.string(), "WENDRO_DATA_DIR=" + data.string(),
                        "XDG_RUNTIME_DIR=" + (home / "run").string()},
                       std::nullopt, err, wrapper) {}
};

// Accepts the loopback prefix, at least one digit of port, the key marker and a key of exactly 43
// characters from the listed alphabet. For port 8080 the prefix is 17 characters long, the marker
// is found at 21 and the key starts at 27. Trailing text fails too, because it lengthens the key.
bool address_line_is_well_formed(const std::string& line) {
  const std::string prefix = "http://127.0.0.1:";
  if (!line.starts_with(prefix)) return false;
  auto slash = line.find("/#key=", prefix.size());
  if (slash == std::string::npos || slash == prefix.size()) return false;
  // The cast matters because isdigit is undefined for a negative char value.
  for (std::size_t i = prefix.size(); i < slash; ++i)
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return false;
  // Six is the length of the marker searched for above, so the key begins right after its equals
  // sign.
  std::string key = line.substr(slash + 6);
  return key.size() == 43 &&
         key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-") == std::string::npos;
}

// Member order is a rule here: data and home are built from temp, and env from data, so temp must
// be declared first. Destruction runs backwards, so the environment is put back before the folder
// object goes. Neither folder is created here; a test that needs one beforehand makes it.
class UiServerE2e : public ::testing::Test {
 protected:
  testing::TempDir temp;
  fs::path data = temp / "data";
  fs::path home = temp / "home";
  // The seeding below uses the stores' own writers on this data folder.
  testing::ScopedEnv env{{"WENDRO_DATA_DIR", data.string()}, {"WENDRO_CONFIG_PATH", std::nullopt}};
};

// The refusals are compared byte for byte, so a change of wording on the server must be made here
// too.
const std::string kWrongHost = R"({"error":"This address is not the one the page is served on."})";
const std::string kWrongKey = R"({"error":"Missing or wrong key."})";
const std::string kTwoHosts = R"({"error":"The request names its host more than once."})";

// A new start on the port of the one before takes it at once, though the
// connections the first server closed still hold it in TIME-WAIT, and the old
// key is refused there.
TEST_F(UiServerE2e, PrintsOneAddressLineAndEachStartHasItsOwnKey) {
  // Key and port are kept outside the inner block because the first server is gone by the time
  // they are used again.
  std::string old_key;
  std::uint16_t port = 0;
  {
    UiRun first(data, home);
    ASSERT_TRUE(address_line_is_well_formed(first.line())) << first.line();
    ASSERT_NE(first.port(), 0);
    port = first.port();
    // The server closes this connection first: its side waits in TIME-WAIT.
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    // The close header makes the server end the connection after its answer, which the order of
    // closing below depends on.
    send_text(fd, first.request("GET", "/v1/me", "", "Connection: close\r\n"));
    std::string buffer;
    auto me = read_reply(fd, buffer);
    ASSERT_TRUE(me);
    EXPECT_EQ(me->status, 200);
    // Waits up to 10 seconds for the socket to become readable. The zero-byte read that follows is
    // the end of the stream, which proves the server closed before this side did. Closing here
    // first would move TIME-WAIT to the client's side and leave the restart untested.
    pollfd closed{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&closed, 1, 10000), 1);
    char byte;
    EXPECT_EQ(::read(fd, &byte, 1), 0);
    ::close(fd);
    old_key = first.key();
    auto [status, out] = first.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The whole of standard output is the address line and its newline, so a script can read one
    // line and know there is nothing more.
    EXPECT_EQ(out, first.line() + "\n");
  }
  // Asks for the very port just given up. The block above has ended, so no listener of the first
  // server is left to compete with it.
  UiRun second(data, home, {"--no-open", "--port", std::to_string(port)});
  ASSERT_TRUE(address_line_is_well_formed(second.line())) << second.line();
  EXPECT_EQ(second.port(), port);
  EXPECT_NE(second.key(), old_key);
  // Written by hand so that it carries the first server's key with the second server's host. The
  // host is right, so the 401 can come from the key alone.
  auto stale = second.raw("GET /v1/me HTTP/1.1\r\nHost: " + second.host() + "\r\nAuthorization: Bearer " + old_key +
                          "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(stale.status, 401);
  EXPECT_EQ(stale.body, kWrongKey);
}

TEST_F(UiServerE2e, OpensTheBrowserOnAPrivateForwardingFileRemovedAtStop) {
  // A stand-in for xdg-open that keeps what it was given; "mode" appears,
  // whole, only once everything else is written.
  const fs::path bin = temp / "bin";
  // The script records its arguments, copies the file it was handed and notes that file's
  // permissions. The mode goes to a side name and is then renamed, so the final name shows up
  // complete and last, and the wait below needs to look for that one file.
  write_text(bin / "xdg-open",
             "#!/bin/sh\nprintf '%s' \"$*\" > \"" + (temp / "argv").string() + "\"\ncp \"$1\" \"" +
                 (temp / "page").string() + "\"\nstat -c %a \"$1\" > \"" + (temp / "mode.part").string() +
                 "\"\nmv \"" + (temp / "mode.part").string() + "\" \"" + (temp / "mode").string() + "\"\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  fs::create_directories(home / "run");
  UiRun ui(data, home, {}, bin.string() + ":");
  ASSERT_TRUE(address_line_is_well_formed(ui.line()));
  // Polls 100 times at 50 ms, so about 5 seconds at most, because the opener runs as a process of
  // its own and may finish after the address line is printed.
  for (int i = 0; i < 100 && !fs::exists(temp / "mode"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(temp / "mode"));
  const std::string argv = read_text(temp / "argv");
  // Other users of the machine can commonly read a process's arguments, so the key must not be
  // among them. It travels inside the file instead, which the owner alone may read.
  EXPECT_EQ(argv.find(ui.key()), std::string::npos) << argv;
  EXPECT_TRUE(argv.starts_with((home / "run" / "wendro").string())) << argv;
  EXPECT_EQ(read_text(temp / "mode"), "600\n");
  // The copy taken by the script holds the full address with its key, which is how the browser
  // gets to the page although its argument is a plain path.
  EXPECT_NE(read_text(temp / "page").find(ui.line()), std::string::npos);
  // The recorded arguments are used as a path here, which works because the opener was given a
  // single argument. The file must last while the server runs and be gone after the stop.
  EXPECT_TRUE(fs::exists(argv));
  auto [status, out] = ui.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(fs::exists(argv));
}

TEST(UiStart, RefusesATeamServersFolderAndATakenPort) {
  testing::Sandbox sandbox;
  // An empty file of this name is enough to have the folder refused; its content plays no part.
  write_text(sandbox.data() / "instance.sqlite", "");
  auto refused = sandbox.run({"ui", "--no-open"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "wendro: " + sandbox.data().string() +
                             " is a team server's data directory, so a person's sessions cannot use it. Give the team "
                             "server its own data directory, or set WENDRO_DATA_DIR to another one for your own "
                             "sessions.\n");
  // With the marker gone the same sandbox gets past the folder check, so the next failure comes
  // from the port.
  fs::remove(sandbox.data() / "instance.sqlite");

  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves the port at 0, so the kernel picks a free one at bind, and
  // getsockname then tells which. A fixed number could already be in use on the machine.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &length);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  auto taken = sandbox.run({"ui", "--no-open", "--port", port});
  ::close(holder);
  EXPECT_EQ(taken.status, 1);
  EXPECT_EQ(taken.out, "");
  // Only the start is compared, and the reason that follows the last colon is left open.
  EXPECT_TRUE(taken.err.starts_with("wendro: Failed to listen on 127.0.0.1:" + port + ": ")) << taken.err;
}

// The threads of a running process.
int threads_of(pid_t pid) {
  const std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("Threads:");
  // Eight is the length of the field's name, and stoi skips the blank that follows it: "Threads:",
  // a tab and 12 give 12. Minus one means the field was not found.
  return at == std::string::npos ? -1 : std::stoi(status.substr(at + 8));
}

// A thousand bodies held back beside it hold no thread of the server and do
// not keep a keyed call waiting; each of them gets its 408 in turn.
TEST_F(UiServerE2e, ABodyThatTricklesPastThirtySecondsIs408) {
  UiRun ui(data, home);
  int fd = connect_to(ui.port());
  // Ten bytes are declared and three are sent, so the body stays unfinished while the head is
  // valid and keyed. The crowd uses the same head.
  const std::string head = "PUT /v1/config HTTP/1.1\r\nHost: " + ui.host() + "\r\nAuthorization: Bearer " + ui.key() +
                           "\r\nContent-Length: 10\r\n\r\n";
  send_text(fd, head + "abc");
  auto started = std::chrono::steady_clock::now();
  testing::BodyHolders held(ui.port(), 1000, head);
  ASSERT_EQ(held.held(), 1000);
  // Gives the server a second to take in the crowd, so the timed call really competes with it.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Reply me;
  auto took = testing::time_of([&] { me = ui.call("GET", "/v1/me"); });
  EXPECT_EQ(me.status, 200);
  EXPECT_LT(took, testing::scaled(std::chrono::seconds(1)));
  // With a thousand bodies open, a server with one thread per connection would be far over this
  // bound.
  EXPECT_LT(threads_of(ui.pid()), 100);
  RecordProperty("keyed_call_ms", std::to_string(took.count()));
  std::string buffer;
  // The body's 30 seconds are the server's own; the margin past them is ours.
  auto reply = read_reply(fd, buffer, std::chrono::seconds(30) + testing::scaled(std::chrono::seconds(15)));
  ::close(fd);
  ASSERT_TRUE(reply);
  // The clock starts just after the send, slightly later than the server's own timer may have, so
  // one second of slack is left under its 30. An answer much earlier would mean the connection was
  // cut for another reason.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(29));
  EXPECT_EQ(reply->status, 408);
  EXPECT_EQ(reply->body, R"({"error":"The request body took too long to arrive."})");
  // Adds one for each 408, so 1000 means that no holder was dropped silently or given another
  // status.
  int late = 0;
  for (const auto& answer : held.answers(testing::scaled(std::chrono::seconds(10)))) late += answer.status == 408;
  EXPECT_EQ(late, 1000);
}

// A server stopped past its 30-second idle wait (a hung machine, a
// debugger) answers, once it goes on, the request that came meanwhile on a
// kept-alive connection; the browser, which had given up on it, will not
// send it again.
TEST_F(UiServerE2e, ARequestThatCameWhileTheServerWasStoppedIsAnswered) {
  UiRun ui(data, home);
  int fd = connect_to(ui.port());
  // One buffer serves both reads on this connection, so bytes that arrive beyond the first answer
  // are kept for the second.
  std::string buffer;
  send_text(fd, ui.request("GET", "/v1/me"));
  auto first = read_reply(fd, buffer, testing::scaled(std::chrono::seconds(5)));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  // The stop freezes the process but not the kernel, which still takes bytes for its open sockets.
  // The request sent next therefore waits in the receive buffer.
  ASSERT_EQ(::kill(ui.pid(), SIGSTOP), 0);
  send_text(fd, ui.request("GET", "/v1/me"));
  // Two seconds longer than the idle limit, so on waking the server finds both an expired wait and
  // a pending request. If it acted on the expiry first, it would close without reading.
  std::this_thread::sleep_for(std::chrono::seconds(32));
  ASSERT_EQ(::kill(ui.pid(), SIGCONT), 0);
  auto second = read_reply(fd, buffer, testing::scaled(std::chrono::seconds(5)));
  ::close(fd);
  ASSERT_TRUE(second) << "closed without an answer";
  EXPECT_EQ(second->status, 200);
}

// Clients that never finish a request head do not keep a keyed call
// waiting.
TEST_F(UiServerE2e, TricklingClientsDoNotDelayAKeyedCall) {
  UiRun ui(data, home);
  // The crowd stays alive to the end of the test, so its connections are open during the timed
  // call.
  testing::Tricklers crowd(ui.port(), 300);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Reply me;
  auto took = testing::time_of([&] { me = ui.call("GET", "/v1/me"); });
  EXPECT_EQ(me.status, 200);
  EXPECT_LT(took, std::chrono::seconds(1));
  // Shows that the quick answer was not bought by dropping the slow clients: the 300 connections
  // are still there.
  EXPECT_EQ(crowd.open(), 300);
  RecordProperty("keyed_call_ms", std::to_string(took.count()));
}

// On a server allowed 2,048 descriptors, 1,900 keyed calls that each declare
// a body of two bytes and send one: bodies that bring nothing while
// connections wait at the door give their places up, so a keyed call is
// answered within 5 s. The first of them to go is answered 503, and those
// refusals are said with their cause, once per burst.
TEST_F(UiServerE2e, StoppersAtTheDescriptorLimitAreRefusedAndSaid) {
  // The server's error output goes to a file, so its messages can be counted once it has ended.
  const fs::path err = temp / "ui.err";
  // Held in an optional so that the server can be ended in the middle of the test while the
  // crowd's object lives on to report what it read.
  std::optional<UiRun> ui;
  // The wrapper sets the soft and the hard limit alike and then runs the server in its place, so
  // the server cannot raise the limit again.
  ui.emplace(data, home, std::vector<std::string>{"--no-open"}, "", err,
             std::vector<std::string>{"/usr/bin/prlimit", "--nofile=2048:2048", "--"});
  const std::string stopper = "PUT /v1/config HTTP/1.1\r\nHost: " + ui->host() + "\r\nAuthorization: Bearer " +
                              ui->key() + "\r\nContent-Length: 2\r\n\r\n{";
  // This connection comes in 200 ms ahead of the crowd and is watched on its own, since the first
  // to lose its place is the one expected to read a 503.
  const int first = connect_to(ui->port());
  send_text(first, stopper);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // With the first one, 1,901 connections want a place, against the 1,728 named in the message
  // checked below. At least 173 have to be turned away or wait for one to go, so the limit is
  // surely reached.
  testing::Arrivals stoppers(ui->port(), testing::Arrivals::Shape{stopper, 1900, 0});
  std::this_thread::sleep_for(std::chrono::seconds(2));
  Reply me;
  auto took = testing::time_of([&] { me = ui->call("GET", "/v1/me"); });
  EXPECT_EQ(me.status, 200);
  EXPECT_LT(took, testing::scaled(std::chrono::seconds(5)));
  std::string buffer;
  auto told = read_reply(first, buffer, testing::scaled(std::chrono::seconds(5)));
  ::close(first);
  ASSERT_TRUE(told);
  EXPECT_EQ(told->status, 503);
  EXPECT_NE(told->body.find("holds as many connections as it may"), std::string::npos) << told->body;
  RecordProperty("keyed_call_ms", std::to_string(took.count()));
  RecordProperty("stoppers_closed", std::to_string(stoppers.closed()));
  // Ends the server before its messages are read, so the counts below are final and the crowd's
  // open connections come to their end.
  ui.reset();
  // What was said adds up to the 503s the first and the crowd read (the
  // others gave their places up as bodies that brought nothing, 408).
  EXPECT_TRUE(stoppers.wait_ended(testing::scaled(std::chrono::seconds(5))));
  // The one is the first connection, whose 503 was read above. If the crowd read 40 of them, the
  // messages must add up to 41.
  const int refused = 1 + stoppers.answered_with(503);
  RecordProperty("refused_at_the_limit", std::to_string(refused));
  const std::string gave_place =
      "wendro: HTTP request answered 503: the server held as many connections as it may, and its connection brought "
      "the least for its time: it went to another";
  // Refusals are said in bursts rather than one line apiece, so the number of lines proves
  // nothing. The total is what has to match, and the first line must be the bare sentence without
  // additions.
  const auto said = testing::said_per_burst(read_text(err), gave_place);
  ASSERT_FALSE(said.lines.empty()) << "no refusal at the connection limit was said:\n" << read_text(err);
  EXPECT_EQ(said.lines.front(), gave_place);
  EXPECT_EQ(said.total, refused) << said.lines.back();
  // And so are the closes at the limit, with their count.
  const std::string at_limit =
      "wendro: HTTP connection closed at the server's connection limit to let a new one in: it holds as many "
      "connections as it may (1728, under its limit of 2048 open files), and this one brought the least for its time";
  const auto closes = testing::said_per_burst(read_text(err), at_limit);
  ASSERT_FALSE(closes.lines.empty()) << read_text(err);
  EXPECT_EQ(closes.lines.front(), at_limit);
  // A lower bound is enough here, because the clients' side keeps no figure for these closes to
  // compare with.
  EXPECT_GE(closes.total, 1) << closes.lines.back();
}

// Calls without the right key, declaring bodies that would fill the room
// for bodies many times over and sending none of them: each is refused from
// its head, never told to go on and given no room, so a keyed call with a
// body is answered meanwhile.
TEST_F(UiServerE2e, NoBodyIsReadBeforeItsKey) {
  UiRun ui(data, home);
  const std::string revision = json::parse(ui.call("GET", "/v1/config").body)["revision"];
  // A draft the server accepts, with its current revision and no edits, so a 200 further down
  // shows that the body was read in full.
  const std::string draft = json{{"mode", "form"}, {"revision", revision}, {"edits", json::array()}}.dump();
  // No key at all, the right key with one character added, and the right key under a lower-case
  // scheme word: the three must be told apart from a good key by the head alone.
  for (const std::string& auth : std::vector<std::string>{"", "Authorization: Bearer " + ui.key() + "A",
                                                          "Authorization: bearer " + ui.key()}) {
    SCOPED_TRACE(auth);
    // An empty value must add no line at all, since a bare line break would end the head early.
    const std::string lines = auth.empty() ? "" : auth + "\r\n";
    // The answer the gate gives the same key on a call without a body.
    const Reply bodiless = ui.raw("GET /v1/me HTTP/1.1\r\nHost: " + ui.host() + "\r\n" + lines +
                                  "Connection: close\r\n\r\n");
    ASSERT_EQ(bodiless.status, 401);
    ASSERT_EQ(bodiless.body, kWrongKey);
    // Heads that declare the largest bodies, then smaller ones to take what
    // the larger leave: enough to fill the room many times over.
    std::vector<int> heads;
    // Twenty connections of each size make 100 in all and declare 85,283,860 bytes together, none
    // of which is sent.
    for (std::size_t declared : {4'194'304, 65'536, 4'096, 256, 1}) {
      for (int i = 0; i < 20; ++i) {
        int fd = connect_to(ui.port());
        ASSERT_GE(fd, 0);
        // Odd rounds also ask for leave to send. A server that granted it would answer 100 first,
        // and the comparison with the 401 below would fail.
        send_text(fd, "POST /v1/import/start HTTP/1.1\r\nHost: " + ui.host() + "\r\n" + lines +
                          "Content-Length: " + std::to_string(declared) + "\r\n" +
                          (i % 2 ? "Expect: 100-continue\r\n" : "") + "\r\n");
        heads.push_back(fd);
      }
      // In the room, each size before the next.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Reply checked;
    auto took = testing::time_of([&] { checked = ui.call("POST", "/v1/config/validate", draft); });
    EXPECT_EQ(checked.status, 200) << checked.body;
    EXPECT_LT(took, testing::scaled(std::chrono::seconds(1)));
    int refused = 0;
    // One deadline is shared by the 100 reads, so the answers must all be there within about a
    // second. A fresh timeout per read could add up to 100 of them.
    const auto answered_by = std::chrono::steady_clock::now() + testing::scaled(std::chrono::seconds(1));
    for (int fd : heads) {
      std::string buffer;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(answered_by - std::chrono::steady_clock::now());
      // Never less than a millisecond, so an answer that has already come is still picked up after
      // the deadline has passed.
      auto reply = read_reply(fd, buffer, std::max(left, std::chrono::milliseconds(1)));
      // The headers must match as well as the body, so the refusal does not give away that a body
      // was declared.
      refused += reply && reply->status == 401 && reply->body == kWrongKey && reply->headers == bodiless.headers;
    }
    EXPECT_EQ(refused, 100);
    // What such a client sends after its answer is dropped, and the
    // connection closes.
    send_text(heads[0], std::string(1 << 20, 'x'));
    // A megabyte sent after the answer must neither be taken as a new request nor hold the
    // connection open.
    EXPECT_TRUE(testing::closes_within(heads[0], testing::scaled(std::chrono::seconds(5))));
    for (int fd : heads) ::close(fd);
  }
}

TEST_F(UiServerE2e, EdgesOfTheProtocol) {
  UiRun ui(data, home);
  const std::string call = "PUT /v1/config HTTP/1.1\r\nHost: " + ui.host() + "\r\n";
  // The heads are handed over without their closing blank line, so the helpers can add lines of
  // their own. The keyed head is expected to give 400 for its one-byte body, and the same head
  // without a key 401.
  testing::expect_http_edges(ui.port(), {call + "Authorization: Bearer " + ui.key() + "\r\n", "x", 400, call, 401});
  testing::expect_transfer_codings_refused(ui.port(), call + "Authorization: Bearer " + ui.key() + "\r\n",
                                           ui.request("GET", "/v1/me"));
  testing::expect_two_hosts_refused(ui.port(), ui.host(), ui.request("GET", "/v1/me"),
                                    "Authorization: Bearer " + ui.key() + "\r\n");
}

// Keyed calls whose heads declare the largest body, or chunks, and that
// send no byte of it hold no room: however often they come again, a keyed
// call with a body is read and answered by its route at once.
TEST_F(UiServerE2e, HeadsThatSendNoBodyLockNoOneOut) {
  UiRun ui(data, home);
  const std::string start =
      "POST /v1/import/start HTTP/1.1\r\nHost: " + ui.host() + "\r\nAuthorization: Bearer " + ui.key() + "\r\n";
  // The same 4,194,304 bytes that the unkeyed test above declares as its largest body.
  constexpr std::size_t kLargest = 4 * 1024 * 1024;
  for (int round = 0; round < 3; ++round) {
    // Built anew in each round and gone at its end, so the three rounds show that room is not lost
    // bit by bit as such clients return.
    testing::DeclaredBodies held(ui.port(), start, kLargest, 16, 16 * (64 * 1024 + kLargest), 4);
    Reply reply;
    auto took = testing::time_of([&] { reply = ui.call("POST", "/v1/config/validate", R"({"draft":"of no kind"})"); });
    EXPECT_EQ(reply.status, 400) << round;
    // The message names a field missing from the body, so it can come only from the route after
    // reading it. A refusal for lack of room would read differently.
    EXPECT_EQ(reply.body, R"({"error":"The body is not a draft this page can read: missing field `mode`"})") << round;
    EXPECT_LT(took, testing::scaled(std::chrono::seconds(1))) << round;
    RecordProperty("keyed_call_ms_" + std::to_string(round), std::to_string(took.count()));
  }
}

TEST_F(UiServerE2e, GateRefusesForeignHostsOriginsAndKeys) {
  UiRun ui(data, home);
  const std::string port = std::to_string(ui.port());
  const std::string auth = "Authorization: Bearer " + ui.key() + "\r\n";
  // The request is kept as raw text, because several cases are about heads that a helper would not
  // write.
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  // Where the host or origin is wrong the /v1/ calls still carry the right key, so it is the
  // address that refuses them. The host check is strict: upper-case LOCALHOST and an address
  // without its port both fail. Two Host lines give 400 whichever comes first. The last case is a
  // good call, showing that the others fail for the reason they name.
  const std::vector<Case> cases{
      {"GET /v1/me HTTP/1.1\r\nHost: LOCALHOST:" + port + "\r\n" + auth + "\r\n", 403, kWrongHost},
      {"GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 403, kWrongHost},
      {"GET /index.html HTTP/1.1\r\n\r\n", 403, kWrongHost},
      {"GET /v1/me HTTP/1.1\r\nHost: evil.example:" + port + "\r\nHost: 127.0.0.1:" + port + "\r\n" + auth + "\r\n",
       400, kTwoHosts},
      {"GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nHost: evil.example:" + port + "\r\n\r\n", 400,
       kTwoHosts},
      {"GET /v1/me HTTP/1.1\r\nHost: localhost:" + port + "\r\nOrigin: http://evil.example\r\n" + auth + "\r\n", 403,
       kWrongHost},
      {"GET /v1/me HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n", 401, kWrongKey},
      {"GET /v1/me HTTP/1.1\r\nHost: localhost:" + port + "\r\nAuthorization: bearer " + ui.key() + "\r\n\r\n", 401,
       kWrongKey},
      {"GET /v1/me HTTP/1.1\r\nHost: localhost:" + port + "\r\nAuthorization: Bearer " + ui.key() + "A\r\n\r\n", 401,
       kWrongKey},
      {"GET /v1/me HTTP/1.1\r\nHost: localhost:" + port + "\r\nOrigin: http://localhost:" + port + "\r\n" + auth +
           "\r\n",
       200, R"({"mode":"local","person":null,"admin":false,"people":null,"version":"0.11.0"})"},
  };
  for (const auto& c : cases) {
    auto reply = ui.raw(c.request);
    EXPECT_EQ(reply.status, c.status) << c.request;
    EXPECT_EQ(reply.body, c.body) << c.request;
    // Checked on refusals as well as on the good call, because a browser will show an error answer
    // from this address too.
    EXPECT_EQ(reply.header("content-security-policy"), "default-src 'self'; frame-ancestors 'none'") << c.request;
    EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(reply.header("referrer-policy"), "no-referrer");
    EXPECT_EQ(reply.header("content-type"), "application/json");
    // The refused page requests are left out, so the no-store rule is asserted for the /v1/ calls
    // alone.
    if (c.request.starts_with("GET /v1/")) {
      EXPECT_EQ(reply.header("cache-control"), "no-store") << c.request;
    }
  }
}

TEST_F(UiServerE2e, ServesThePageAndRefusesWhatItCannotRead) {
  UiRun ui(data, home);
  // Sends no key, since a browser must be able to load the page before its script can use the key
  // from the address.
  auto get = [&](const std::string& method, const std::string& target) {
    return ui.raw(method + " " + target + " HTTP/1.1\r\nHost: " + ui.host() + "\r\nConnection: close\r\n\r\n");
  };
  auto root = get("GET", "/");
  auto index = get("GET", "/index.html");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, index.body);
  EXPECT_FALSE(root.body.empty());
  EXPECT_EQ(root.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(root.header("cache-control"), "no-store");
  // Every file the page and its style sheet name is served, under the
  // content type of its kind and the cache rule of a hashed name.
  auto named = [](const std::string& text, const std::string& prefix) {
    std::vector<std::string> names;
    // The prefix includes the opening quote, so one is added to skip it, and the name ends at the
    // next quote or closing bracket. From href="/assets/a.css" this gives /assets/a.css. Searching
    // on from one past the last hit keeps the loop moving.
    for (auto at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1))
      names.push_back(text.substr(at + 1, text.find_first_of("\")", at + 1) - at - 1));
    return names;
  };
  auto assets = named(index.body, "\"/assets/");
  ASSERT_EQ(assets.size(), 2u) << index.body;
  // Collected apart and appended after the loop, because growing the list while a range-for walks
  // it would invalidate the iterators.
  std::vector<std::string> fonts;
  for (const auto& name : assets)
    if (name.ends_with(".css")) {
      auto named_by_sheet = named(get("GET", name).body, "\"/assets/");
      EXPECT_EQ(named_by_sheet.size(), 4u);
      fonts.insert(fonts.end(), named_by_sheet.begin(), named_by_sheet.end());
    }
  assets.insert(assets.end(), fonts.begin(), fonts.end());
  const std::map<std::string, std::string> types{{"js", "text/javascript; charset=utf-8"},
                                                 {"css", "text/css; charset=utf-8"},
                                                 {"woff2", "font/woff2"}};
  for (const auto& name : assets) {
    auto reply = get("GET", name);
    EXPECT_EQ(reply.status, 200) << name;
    EXPECT_FALSE(reply.body.empty()) << name;
    // The part after the last dot picks the type, so a name ending in .woff2 is looked up as
    // woff2. An ending not in the map throws and fails the test, which forces a new kind of file
    // to be added there.
    EXPECT_EQ(reply.header("content-type"), types.at(name.substr(name.rfind('.') + 1))) << name;
    // A year of caching is right only because a changed file gets a new name. The page that names
    // them is no-store, as checked above, so it points at the new ones at once.
    EXPECT_EQ(reply.header("cache-control"), "public, max-age=31536000, immutable") << name;
  }
  EXPECT_EQ(get("GET", "/favicon.svg").header("content-type"), "image/svg+xml");
  auto unknown = get("GET", "/unknown");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"error":"Not found."})");
  EXPECT_EQ(unknown.header("cache-control"), "(none)");
  for (auto [method, target] : {std::pair{"POST", "/"}, std::pair{"HEAD", "/index.html"}}) {
    auto refused = get(method, target);
    EXPECT_EQ(refused.status, 405) << method;
    EXPECT_EQ(refused.body, R"({"error":"The page can only be read."})");
  }

  // A declared length over the limit is refused before any body byte is sent.
  int fd = connect_to(ui.port());
  // One byte more than 262,144. The head is all that is sent, so an answer at all shows the server
  // did not wait for the body.
  send_text(fd, "PUT /v1/config HTTP/1.1\r\nHost: " + ui.host() + "\r\nAuthorization: Bearer " + ui.key() +
                    "\r\nContent-Length: 262145\r\n\r\n");
  std::string buffer;
  auto too_large = read_reply(fd, buffer);
  ::close(fd);
  ASSERT_TRUE(too_large);
  EXPECT_EQ(too_large->status, 413);
  EXPECT_EQ(too_large->body, R"({"error":"The draft is larger than the page server reads."})");

  // A large import start passes the gate and reaches its route, which reads it.
  auto import = ui.call("POST", "/v1/import/start?scope=project", std::string(1'000'000, 'x'));
  // A million bytes is well over the limit that just gave 413, so the limit belongs to the route.
  // The 400 is the import route's own judgement of the content.
  EXPECT_EQ(import.status, 400);
  EXPECT_EQ(import.body, R"({"error":"Invalid import request."})");

  // Keep-alive: two calls answered on one connection.
  fd = connect_to(ui.port());
  std::string call = "GET /v1/me HTTP/1.1\r\nHost: " + ui.host() + "\r\nAuthorization: Bearer " + ui.key() + "\r\n\r\n";
  // Both requests go out in one write, so the second may arrive while the first is being answered.
  // It must be kept and answered in order.
  send_text(fd, call + call);
  // Drops whatever was left from the earlier connection, which would otherwise be read as the
  // start of this one's first answer.
  buffer.clear();
  auto one = read_reply(fd, buffer);
  auto two = read_reply(fd, buffer);
  ::close(fd);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->status, 200);
  EXPECT_EQ(two->body, one->body);
}

TEST_F(UiServerE2e, RouteTableEdgesOnTheRealServer) {
  UiRun ui(data, home);
  // A known path with a method it does not have is answered like an unknown path, with 404 rather
  // than 405.
  EXPECT_EQ(ui.call("POST", "/v1/overview").status, 404);
  EXPECT_EQ(ui.call("GET", "/v1/lessons/").body, R"({"error":"Not found."})");
  // The escaped plus decodes to +7, which counts as a number, and leading zeros are accepted. 366
  // is the top of the range, and the word all is taken in lower case.
  for (std::string days : {"%2B7", "007", "366", "all"})
    EXPECT_EQ(ui.call("GET", "/v1/overview?days=" + days).status, 200) << days;
  // A bare plus stands for a space in a query, so the first value is not the same as its escaped
  // form above. 0 and 367 lie just outside the range, and ALL fails on its case.
  for (std::string days : {"+7", "0", "367", "ALL"}) {
    auto reply = ui.call("GET", "/v1/overview?days=" + days);
    EXPECT_EQ(reply.status, 400) << days;
    EXPECT_EQ(reply.body, R"({"error":"`days` is a number from 1 to 366."})") << days;
  }
  auto entry = ui.call("DELETE", "/v1/boards/p/b/entries/-7");
  EXPECT_EQ(entry.status, 400);
  EXPECT_EQ(entry.body, R"({"error":"That is not an entry id."})");
  // The overview keeps its declared key order.
  auto text = ui.call("GET", "/v1/overview").body;
  // Compared as text because parsing would lose what is tested: the json type used here sorts
  // object keys.
  EXPECT_TRUE(text.starts_with(R"({"from":")")) << text;
  EXPECT_NE(text.find(R"(,"wins":{"sessions":0,"checks":{"pass":0,)"), std::string::npos) << text;
}

board::Author agent() { return board::Author{"dev", "cli"}; }

// Posts the titles as tasks without content through the board's own writer and returns the stored
// entries with their ids. A failed post is reported and gives an empty list, so a caller that
// takes the first entry relies on success.
std::vector<board::BoardEntry> post(const std::string& project, const std::string& board,
                                    const std::vector<std::string>& titles) {
  std::vector<board::NewBoardEntry> entries;
  for (const auto& t : titles) entries.push_back({board::EntryKind::task, t, ""});
  auto posted = board::post_board_entries(project, board, board::now_time(), entries, agent());
  EXPECT_TRUE(posted) << posted.error().to_string();
  return posted.value_or(std::vector<board::BoardEntry>{});
}

TEST_F(UiServerE2e, BoardsOverviewViewEraseAndEraseAll) {
  post("web", "release", {"ship"});
  // The six entries get ids 1 to 6. Removing 3 and 5 leaves 1, 2, 4 and 6 current, and the numbers
  // below follow from that.
  post("api", "tasks", {"one", "two", "three", "four", "five", "six"});
  ASSERT_TRUE(board::remove_board_entries("api", "tasks", agent(), {3, 5}));
  // A project folder holding nothing but a lock file must not be listed, which is why two projects
  // are expected below and not three.
  fs::create_directories(data / "boards" / "empty");
  write_text(data / "boards" / "empty" / ".lock", "");
  UiRun ui(data, home);

  auto overview = ui.call("GET", "/v1/boards");
  ASSERT_EQ(overview.status, 200);
  auto projects = json::parse(overview.body)["projects"];
  ASSERT_EQ(projects.size(), 2u);
  EXPECT_EQ(projects[0]["project"], "api");
  EXPECT_EQ(projects[1]["project"], "web");
  EXPECT_TRUE(overview.body.starts_with(R"({"projects":[{"boards":[{"cleared":false,"done":0,"entries":4,"name":"tasks",)"))
      << overview.body;
  EXPECT_NE(overview.body.find(R"("removed":2,"taken":0,"unreadable":null,"updated":")"), std::string::npos);

  auto view = ui.call("GET", "/v1/boards/api/tasks");
  ASSERT_EQ(view.status, 200) << view.body;
  auto v = json::parse(view.body);
  EXPECT_EQ(v["compacted_at"], nullptr);
  EXPECT_EQ(v["entries"].size(), 4u);
  EXPECT_EQ(v["removed"].size(), 2u);
  EXPECT_NE(view.body.find(R"({"content":"","created":")"), std::string::npos);

  // A current entry cannot be erased: the file stays as it was.
  const fs::path file = data / "boards" / "api" / "tasks.jsonl";
  // Kept to show that a refused erase leaves every byte of the file alone, not merely the same
  // entries.
  const std::string before = read_text(file);
  // Erasing is the second step after removing. Entry 1 is still current, so it has to be removed
  // before it can be erased.
  auto current = ui.call("POST", "/v1/boards/api/tasks/erase", R"({"ids":[1]})");
  EXPECT_EQ(current.status, 400);
  EXPECT_TRUE(json::parse(current.body)["error"].get<std::string>().starts_with("#1 not among the removed entries of `tasks`"));
  EXPECT_EQ(read_text(file), before);
  EXPECT_EQ(ui.call("POST", "/v1/boards/api/tasks/erase", R"({"ids":[]})").body,
            R"({"error":"ids: give at least one to erase."})");
  // Entry 3 could be erased, yet the unknown field spoils the whole request. The next call finds 3
  // still there to erase.
  EXPECT_TRUE(json::parse(ui.call("POST", "/v1/boards/api/tasks/erase", R"({"ids":[3],"x":1})").body)["error"]
                  .get<std::string>()
                  .starts_with("The body is not a list of ids: "));

  // The repeated 5 is dropped and the order of the request is kept, so [5,5,3] comes back as
  // [5,3].
  auto erased = ui.call("POST", "/v1/boards/api/tasks/erase", R"({"ids":[5,5,3]})");
  EXPECT_EQ(erased.status, 200);
  EXPECT_EQ(erased.body, R"({"erased":[5,3]})");
  const std::string after = read_text(file);
  // Looks in the file itself, since an erased entry's text must be gone from disk and not just
  // hidden from the view.
  EXPECT_EQ(after.find("\"three\""), std::string::npos);
  EXPECT_EQ(after.find("\"five\""), std::string::npos);
  EXPECT_NE(after.find("\"four\""), std::string::npos);
  EXPECT_NE(after.find(R"("change":"erased")"), std::string::npos);

  // A plus sign before the id is accepted and read as 2, while a minus sign was refused as no
  // entry id in the test before.
  auto removed = ui.call("DELETE", "/v1/boards/api/tasks/entries/+2");
  EXPECT_EQ(removed.body, R"({"removed":[2],"missing":[],"already_removed":[]})");
  // Removing the same entry twice is no error; the second answer sorts it under already_removed
  // and changes nothing.
  EXPECT_EQ(ui.call("DELETE", "/v1/boards/api/tasks/entries/2").body,
            R"({"removed":[],"missing":[],"already_removed":[2]})");
  // The ids come as a list inside an outer list here, not under a field name as in the erase
  // calls.
  auto restored = ui.call("POST", "/v1/boards/api/tasks/restore", "[[2]]");
  EXPECT_EQ(restored.status, 200) << restored.body;
  EXPECT_TRUE(restored.body.starts_with(R"({"restored":[{"content":"","created":")")) << restored.body;

  auto all = ui.call("POST", "/v1/boards/api/tasks/erase-all");
  EXPECT_EQ(all.body, R"({"erased":true})");
  std::vector<std::string> lines;
  {
    std::string text = read_text(file), line;
    // A line is kept when its newline is met, so text after the last newline would not count. Two
    // lines therefore means two finished records.
    for (char c : text) {
      if (c == '\n') {
        lines.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
  }
  ASSERT_EQ(lines.size(), 2u);
  auto snapshot = json::parse(lines[0]);
  EXPECT_EQ(snapshot["change"], "snapshot");
  // The count goes on after the board is emptied. Six ids were given out, so the next is 7, and an
  // old reference can never point at a new entry.
  EXPECT_EQ(snapshot["next_id"], 7);
  EXPECT_EQ(snapshot["entries"].size(), 0u);
  auto gone = json::parse(lines[1]);
  EXPECT_EQ(gone["change"], "erased");
  // The four entries still on the board are named. 3 and 5 are absent because they were erased
  // earlier.
  EXPECT_EQ(gone["ids"], json::array({1, 2, 4, 6}));
  EXPECT_EQ(lines[0].find("\"one\""), std::string::npos);
  // The file still exists with its two records, but an emptied board is treated as none until
  // something is posted to it.
  EXPECT_EQ(ui.call("POST", "/v1/boards/api/tasks/erase-all").body, R"({"error":"No such board."})");
  EXPECT_EQ(post("api", "tasks", {"again"}).front().id, 7u);
  EXPECT_EQ(ui.call("DELETE", "/v1/boards/api/.bad").status, 400);
}

TEST_F(UiServerE2e, LessonsListAndDeletion) {
  // The two lessons differ in where the word retry stands and in its case, which the search below
  // uses. The second is a copy, so what is not set again is the same in both.
  memory::Lesson lesson;
  lesson.title = "Retry the flaky upload";
  lesson.content = "Run the upload twice before reporting.";
  lesson.project = "demo";
  lesson.role = "dev";
  lesson.created = "2026-01-02T03:04:05+00:00";
  ASSERT_TRUE(memory::store_lesson(lesson));
  memory::Lesson global = lesson;
  global.scope = "global";
  global.title = "Quote paths";
  global.content = "ALWAYS RETRY network calls once.";
  global.project = "";
  global.created = "2026-01-03T03:04:05+00:00";
  ASSERT_TRUE(memory::store_lesson(global));
  // A file that cannot be read as a lesson is left out of the list, yet its id can still be
  // deleted further down.
  write_text(data / "learning" / "proj" / "stem.md", "not even a lesson");
  UiRun ui(data, home);

  // An empty project counts as no filter, so the global lesson and the project's own both come
  // back.
  auto all = json::parse(ui.call("GET", "/v1/lessons?project=").body)["lessons"];
  ASSERT_EQ(all.size(), 2u);
  auto demo = json::parse(ui.call("GET", "/v1/lessons?project=demo").body)["lessons"];
  ASSERT_EQ(demo.size(), 1u);
  EXPECT_EQ(demo[0]["id"], memory::lesson_ref(lesson));
  EXPECT_EQ(demo[0]["author"], nullptr);
  EXPECT_EQ(demo[0]["flags"], 0);
  EXPECT_EQ(demo[0]["can_delete"], true);
  // One lesson has the word in its title and the other in capitals in its content, so a count of
  // two needs both fields and a comparison that ignores case.
  EXPECT_EQ(json::parse(ui.call("GET", "/v1/lessons?q=Retry").body)["lessons"].size(), 2u);
  // An unfinished percent escape is no reason to refuse the request; both lessons still come back.
  EXPECT_EQ(json::parse(ui.call("GET", "/v1/lessons?q=%4").body)["lessons"].size(), 2u);
  auto text = ui.call("GET", "/v1/lessons?project=demo").body;
  EXPECT_TRUE(text.starts_with(R"({"lessons":[{"id":")")) << text;
  EXPECT_NE(text.find(R"(","scope":"local","kind":"learning","title":"Retry the flaky upload",)"), std::string::npos);

  auto deleted = ui.call("DELETE", "/v1/lessons/proj/stem");
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  EXPECT_EQ(deleted.header("content-type"), "application/json");
  EXPECT_EQ(deleted.header("cache-control"), "no-store");
  EXPECT_FALSE(fs::exists(data / "learning" / "proj" / "stem.md"));
  // The escaped slash leads to the same id as the plain one. The answer is therefore 404 for a
  // lesson already deleted, not the complaint about a malformed id.
  auto again = ui.call("DELETE", "/v1/lessons/proj%2Fstem");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, R"({"error":"No such lesson."})");
  EXPECT_EQ(ui.call("DELETE", "/v1/lessons/proj/.hidden").body, R"({"error":"That is not a lesson id."})");
}

TEST_F(UiServerE2e, SessionsDetailMissedAndHealthFromTheActivityStore) {
  const fs::path log = data / "activity.jsonl";
  fs::create_directories(data);
  // One time is shared by all the records. It is recent enough for the seven-day window asked for
  // below, and it is known exactly, so a whole answer can be compared as text.
  const std::string at = activity::format_at(std::chrono::system_clock::now());
  activity::EventRecord event;
  event.at = at;
  event.session = "s1";
  event.project = "demo";
  event.client = "claude";
  event.event = "tool.before";
  event.ms = 120;
  activity::write_activity_record(log, 30, event);
  activity::CallRecord call;
  call.at = at;
  call.session = "s1";
  call.label = "authorize";
  call.ms = 300;
  call.failed = true;
  call.failure = "timeout";
  activity::write_activity_record(log, 30, call);
  // A single record with a count of 3, which the timeline must spread into three check entries.
  activity::OutcomeRecord outcome{at, "s1", "gate", "check_pass", 3};
  activity::write_activity_record(log, 30, outcome);
  activity::MissedRecord missed{at, "s1", "demo", "demo/dev/gone"};
  activity::write_activity_record(log, 30, missed);
  // Its rule id is in no registry here, so the timeline can give the id but no name.
  activity::DenialRecord denial{at, "s1", "demo", "r-1", "Bash", std::string("no rm")};
  activity::write_activity_record(log, 30, denial);
  UiRun ui(data, home);

  auto sessions = json::parse(ui.call("GET", "/v1/sessions").body)["sessions"];
  ASSERT_EQ(sessions.size(), 1u) << sessions;
  EXPECT_EQ(sessions[0]["session"], "s1");
  EXPECT_EQ(sessions[0]["project"], "demo");

  auto detail = ui.call("GET", "/v1/sessions/s1");
  ASSERT_EQ(detail.status, 200) << detail.body;
  EXPECT_TRUE(detail.body.starts_with(R"({"summary":{"session":"s1","project":"demo","person":null,"client":"claude",)"))
      << detail.body;
  auto timeline = json::parse(detail.body)["timeline"];
  // Counted because the loop tests entries only as it meets them; without the count, a timeline
  // with no checks would pass unnoticed.
  int checks = 0;
  for (const auto& entry : timeline) {
    if (entry["kind"] == "check") {
      ++checks;
      EXPECT_EQ(entry["verdict"], "pass");
    }
    if (entry["kind"] == "call") {
      EXPECT_EQ(entry["failed"], true);
    }
    if (entry["kind"] == "stopped") {
      EXPECT_EQ(entry["rule"], "r-1");
      EXPECT_EQ(entry["name"], nullptr);
    }
    if (entry["kind"] == "missed") {
      // The lesson is not in the store, so its id survives from the record while scope and title
      // are null.
      EXPECT_EQ(entry["lesson"], json({{"id", "demo/dev/gone"}, {"scope", nullptr}, {"title", nullptr}}));
    }
  }
  EXPECT_EQ(checks, 3);
  EXPECT_EQ(ui.call("GET", "/v1/sessions/nobody").body, R"({"error":"No such session."})");

  auto missed_list = ui.call("GET", "/v1/missed?days=7");
  EXPECT_EQ(missed_list.body, R"({"missed":[{"at":")" + at +
                                  R"(","session":"s1","lesson":{"id":"demo/dev/gone","title":null,"scope":null},"person":null}]})");
  auto health = json::parse(ui.call("GET", "/v1/health").body);
  ASSERT_EQ(health["events"].size(), 1u);
  EXPECT_EQ(health["events"][0]["event"], "tool.before");
  ASSERT_EQ(health["errors"].size(), 1u);
  // The failed call's label becomes the source of the error, so a failure needs no record of its
  // own kind to reach the health page.
  EXPECT_EQ(health["errors"][0]["source"], "authorize");
  EXPECT_EQ(health["errors"][0]["session"], "s1");
}

// The scan's finished entry once it is no longer running.
json finished_scan(const testing::UiRun& ui) {
  // Asks up to 400 times at 50 ms, about 20 seconds, and stops as soon as the scan is not running.
  // If it never ends, the last answer's entry is returned and the caller's comparison decides.
  json scan;
  for (int i = 0; i < 400; ++i) {
    scan = json::parse(ui.call("GET", "/v1/rules").body)["scan"];
    if (!scan["running"].get<bool>()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return scan["finished"];
}

TEST_F(UiServerE2e, RulesPageAndRetirementUnderTheRegistryLock) {
  const fs::path registry = data / "learning" / ".evolution" / "registry.json";
  auto own = rule_fixtures::rule_record("r-own", evolution::ArtifactState::active);
  own.name = "Own rule";
  own.description = "d";
  own.kind = evolution::ArtifactKind::guard;
  own.scope.project = "demo";
  own.history = {{"2026-01-01T00:00:00+00:00", "shadow", "made"}};
  own.shadow_matches = 2;
  own.measure = evolution::TrialMeasure::verdict;
  own.treatment_score = 0.5;
  own.treatment_calls = 3;
  auto team = rule_fixtures::rule_record("r-team", evolution::ArtifactState::active);
  // An origin marks the rule as a team's. It is active like the first one, so the origin is what
  // makes it impossible to retire here.
  team.origin = "acme";
  // The order fixes the positions used later: r-own is record 0 and r-race is record 3.
  rule_fixtures::write_registry(registry, {own, team, rule_fixtures::rule_record("r-new", evolution::ArtifactState::candidate),
                                           rule_fixtures::rule_record("r-race", evolution::ArtifactState::trial)});
  UiRun ui(data, home);
  auto page = ui.call("GET", "/v1/rules");
  ASSERT_EQ(page.status, 200) << page.body;
  auto rules = json::parse(page.body);
  ASSERT_EQ(rules["rules"].size(), 4u);
  EXPECT_TRUE(page.body.starts_with(R"({"rules":[{"id":"r-own","name":"Own rule","description":"d","text":null,"published":null,"kind":"guard","state":"active","project":"demo","domain":null,"team":null,"shadow_matches":2,)"))
      << page.body;
  EXPECT_EQ(rules["rules"][0]["can_retire"], true);
  EXPECT_EQ(rules["rules"][0]["reason"], "made");
  EXPECT_EQ(rules["rules"][1]["can_retire"], false);
  EXPECT_EQ(rules["generation_blocked"], nullptr);
  EXPECT_EQ(rules["scan"], json({{"finished", nullptr}, {"running", false}}));
  // The number is taken from the answer itself, so this holds the order and form of the last
  // fields without tying the test to a setting.
  EXPECT_TRUE(page.body.ends_with(R"(,"generation_blocked":null,"min_samples":)" +
                                  std::to_string(rules["min_samples"].get<std::uint64_t>()) +
                                  R"(,"scan":{"running":false,"finished":null}})"))
      << page.body;

  EXPECT_EQ(ui.call("POST", "/v1/rules/r-team/retire").status, 409);
  // This one is the user's own but still a candidate, so it is refused for its state.
  EXPECT_EQ(ui.call("POST", "/v1/rules/r-new/retire").status, 409);
  // The path takes an id and not a name, even when the name belongs to exactly one rule.
  EXPECT_EQ(ui.call("POST", "/v1/rules/Own%20rule/retire").body, R"({"error":"No such rule."})");
  // While another process holds the registry's lock the retirement waits,
  // and other calls are answered meanwhile.
  const fs::path lock_path = registry.parent_path() / ".registry.json.lock";
  // A flock belongs to the open file, so a descriptor in the test process shuts the server out
  // just as another program would. It is close-on-exec, so no child can inherit the lock and keep
  // it held.
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock_fd, 0);
  ASSERT_EQ(::flock(lock_fd, LOCK_EX), 0);
  Reply retired;
  // Read here while the thread may be writing it, so it must be atomic. The reply is a plain
  // object and is looked at only after the join.
  std::atomic<bool> done{false};
  std::thread retire([&] {
    retired = ui.call("POST", "/v1/rules/r-own/retire");
    done = true;
  });
  // 300 ms is ample for an unblocked call, so a retirement still open after it is waiting for the
  // lock. Closing the descriptor below releases it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(ui.call("GET", "/v1/me").status, 200);
  ::close(lock_fd);
  retire.join();
  EXPECT_EQ(retired.status, 204) << retired.body;
  auto stored = json::parse(read_text(registry));
  // A reference into the parsed registry, not a copy. Later changes touch another record, so it
  // stays valid.
  auto& record = stored["records"][0];
  EXPECT_EQ(record["state"], "retired");
  EXPECT_TRUE(record["retired"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(record["history"].back()["detail"], "you retired the rule in the record page");
  EXPECT_EQ(stored["schema_version"], 3);
  // The rule's own folder holds a second copy of the record, and a retirement must bring both up
  // to date.
  EXPECT_EQ(json::parse(read_text(registry.parent_path() / "r-own" / "record.json")), record);
  EXPECT_EQ(ui.call("POST", "/v1/rules/r-own/retire").status, 409);

  // A rule that another writer retires while the retirement waits for the
  // lock is refused under the lock and left as that writer saved it.
  lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock_fd, 0);
  ASSERT_EQ(::flock(lock_fd, LOCK_EX), 0);
  done = false;
  std::thread race([&] {
    retired = ui.call("POST", "/v1/rules/r-race/retire");
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load());
  // Built on the registry as read after the first retirement, so r-own stays retired when this
  // text is written back.
  stored["records"][3]["state"] = "retired";
  stored["records"][3]["history"].push_back(
      {{"at", "2026-02-01T00:00:00+00:00"}, {"event", "regressed"}, {"detail", "worse than without it"}});
  const std::string raced = stored.dump(2);
  // Written while the lock is still held. The waiting request had its chance to see the rule as a
  // trial before, and it must look again once it has the lock, or it would overwrite this writer's
  // reason.
  write_text(registry, raced);
  ::close(lock_fd);
  race.join();
  EXPECT_EQ(retired.status, 409) << retired.body;
  EXPECT_EQ(retired.body, R"({"error":"Only one of your own rules that is still being tried or in use can be retired."})");
  // Byte for byte the other writer's text, so the refused retirement did not even save the file
  // again unchanged.
  EXPECT_EQ(read_text(registry), raced);

  // The scan runs the store synthesis in the background; with no lesson in
  // the store it finds nothing to propose.
  EXPECT_EQ(ui.call("POST", "/v1/rules/distill").status, 204);
  EXPECT_EQ(finished_scan(ui)["outcome"], json({{"kind", "none"}}));

  // With evolution off the page says so and a scan is refused.
  const fs::path config = data / "config" / "config.toml";
  std::string text = read_text(config);
  auto at = text.find("[learning.evolution]");
  ASSERT_NE(at, std::string::npos);
  // Searched from the section's header on, so that a switch of the same name in an earlier section
  // is not the one turned off. The 14 characters replaced are the length of the old setting.
  auto enabled = text.find("enabled = true", at);
  ASSERT_NE(enabled, std::string::npos);
  text.replace(enabled, 14, "enabled = false");
  write_text(config, text);
  EXPECT_EQ(json::parse(ui.call("GET", "/v1/rules").body)["generation_blocked"],
            "Rule generation is off. Turn it on in Config.");
  EXPECT_EQ(ui.call("POST", "/v1/rules/distill").body, R"({"error":"Rule generation is off. Turn it on in Config."})");
}

// The rule scan against a loopback main model: a model that cannot enforce
// a response schema is refused before anything runs; one that can gets the
// synthesis passes over the store and the scan counts the rule it stored.
TEST_F(UiServerE2e, TheRuleScanRunsTheStoreSynthesisOnASchemaModel) {
  std::vector<std::string> ids;
  // Two verified lessons from different sources say nearly the same thing, which gives the
  // synthesis something to join into one rule.
  for (const auto& [created, content, source] :
       {std::tuple{"2026-03-01T10:00:00Z", "Run make check before every commit in this repository.", "sA"},
        std::tuple{"2026-03-02T10:00:00Z", "Run make check before each commit in this repository.", "sB"}}) {
    memory::Lesson lesson = memory::default_lesson();
    lesson.memory_type = "experience";
    lesson.outcome = memory::Outcome::verified;
    lesson.evidence = {"tool: make check passed"};
    lesson.scope = "global";
    lesson.content = lesson.title = content;
    lesson.source = source;
    lesson.created = created;
    ASSERT_TRUE(memory::store_lesson(lesson));
    // The stems go into the proposal below, so the model's answer cites lessons that really are in
    // the store.
    ids.push_back(memory::lesson_file_stem(lesson));
  }
  testing::SystemRoutedFake model{"NONE"};
  const json proposal = testing::guidance_proposal_json(ids);
  // The answer depends on the instructions a request carries: composing gets the proposal and the
  // check gets an approval, so the passes run without a real model.
  model.route("You compile grounded learning records into AT MOST ONE durable behavior candidate.", proposal.dump());
  model.route("You compose two durable behavior candidates", proposal.dump());
  model.route("You independently verify one proposed durable agent behavior.", R"({"supported":true,"issues":[]})");
  // Uses the base run directly, because the model's address has to be in the server's environment
  // and the class above takes no extra variables.
  testing::UiRun ui({"--no-open"}, {"PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
                                    "HOME=" + home.string(), "WENDRO_DATA_DIR=" + data.string(),
                                    "XDG_RUNTIME_DIR=" + (home / "run").string(), "LOCAL_API_URL=" + model.url(),
                                    "LOCAL_API_MODE=anthropic", "OLLAMA_API_KEY=test-key",
                                    "OLLAMA_EVALUATION_API_URL=http://127.0.0.1:1/v1/systemone"});
  ASSERT_EQ(ui.call("GET", "/v1/rules").status, 200);  // writes the default configuration
  const fs::path config = data / "config" / "config.toml";
  std::string text = read_text(config);
  const std::string main_model = "name = \"stavrin:auto\"";
  // The position is found once in the untouched text. Both edits below start from a fresh copy of
  // it, so the position holds although the new names differ in length.
  const auto at = text.find(main_model);
  ASSERT_NE(at, std::string::npos);

  const std::string refused =
      "Rule generation needs a supervisor model that enforces a response schema, and local:m does not. Choose "
      "another supervisor model in Config.";
  write_text(config, std::string(text).replace(at, main_model.size(), "name = \"local:m\""));
  EXPECT_EQ(json::parse(ui.call("GET", "/v1/rules").body)["generation_blocked"], refused);
  const Reply blocked = ui.call("POST", "/v1/rules/distill");
  EXPECT_EQ(blocked.status, 409);
  EXPECT_EQ(blocked.body, json({{"error", refused}}).dump());
  // The refusal is decided from the configured name alone, before a single request is spent on the
  // model.
  EXPECT_EQ(model.request_count(), 0u);

  write_text(config, std::string(text).replace(at, main_model.size(), "name = \"local:particle-1\""));
  // The server was not restarted, so a change to the configuration file takes effect on the next
  // call.
  EXPECT_EQ(json::parse(ui.call("GET", "/v1/rules").body)["generation_blocked"], nullptr);
  ASSERT_EQ(ui.call("POST", "/v1/rules/distill").status, 204);
  // The two lessons yield one rule and not one each.
  EXPECT_EQ(finished_scan(ui)["outcome"], json({{"kind", "new_rules"}, {"count", 1}}));
  const json rules = json::parse(ui.call("GET", "/v1/rules").body)["rules"];
  ASSERT_EQ(rules.size(), 1u);
  // A new rule starts in shadow rather than in use, even though the check approved it.
  EXPECT_EQ(rules[0]["state"], "shadow");
  EXPECT_EQ(rules[0]["text"], "Run make check before every commit.\n");
}

}  // namespace
}  // namespace wendro::ui
