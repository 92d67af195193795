// The waiting room's promises, checked on its policy alone. A model of
// loopback sockets, of the clients at their ends and of the loop that moves
// the bytes runs the policy under a clock of its own, over many seeds of
// random mixes of every attacker shape met so far, beside honest clients of
// every kind. What each honest client got is what the model's clients read,
// and what the room held is what the model's loop holds: never what the
// policy says of itself.
//
// Each rule of the policy, the promise it serves, and a change of the rule
// that these tests catch (scripts/room-mutants.py applies each one to
// wendro/core/room_policy.cpp, in this order, the last to the count of a
// request's wait in wendro/core/request_slots.hpp, and checks that they
// fail):
//
// | rule | promise | mutant |
// |---|---|---|
// | a body reserves no more than the budget holds | bodies hold at most their budget | reserve half the length |
// | a body of declared length is read to its end and no further, whatever its last step of room leaves | a large body pipelined with the next request is read to its end | read a byte past a body's end by its length |
// | ... and a pipelined request is not read into the body before it | a pipelined request is not read into the body before it | read a byte past a body's end |
// | a body reads only within its reservation | a body's text never grows past its room | read past the reservation |
// | a body reserves a first step, not its declared length | four 32 MiB uploads at their deadline's pace refuse no 5 MiB event | reserve the whole length at admission |
// | a reservation grows by a sixteenth, not by doubling | four 32 MiB uploads at their deadline's pace refuse no 5 MiB event | grow by what it holds (doubling) |
// | a room gives reservations only while what the bodies before need is free | the first body always finishes | no check that the bodies before can be whole |
// | ... all of it, without slack | the first body always finishes; a 5 MiB event beside a stalled chunked crowd is answered | the check that the bodies before can be whole with a step of slack |
// | a body new to a room is let in only when what it needs is free | a body whose bytes came late is whole beside those admitted meanwhile; bursts of whole 1 MiB events beside crawlers and uploads are answered within a second | no check that a body new to a room can be whole |
// | ... and, together, what those before it whose bytes wait beyond their room need | bodies that come at once are read as many at a time as the room holds whole, and a 5 MiB event behind eight of them is answered within its wait for room | the bodies before whose bytes are coming counted each alone |
// | a read that finds a body's socket empty ends its claim | large bodies that came fast and paused keep no room from an event after them | a body stays coming once a read found its socket empty |
// | ... so does a look that finds its room full and none of its bytes waiting | four 32 MiB uploads at their deadline's pace refuse no 5 MiB event | a body whose room filled with none of its bytes waiting stays coming |
// | a chunked body gives back all it held | the room comes back whole after a crowd | a chunked body's reservation never given back whole |
// | a body none of whose bytes came is not admitted | beside 3,000 silent 1 MiB declarers, a whole 1 MiB event is answered within half a second | admit a body none of whose bytes came |
// | the look that found none of a body's bytes parks it, watched for them | a short body that lands after its head is read at once | park a body by a second look |
// | a trickle waits for a step's worth | a crawler's room grows only by bytes | grow on a trickle |
// | a reservation grows only once bytes wait on its socket | a body that stopped holds no more than it reserved for the bytes that came | grow with nothing waiting |
// | bodies that wait are admitted in the order they came | no body is read while one that came before it waits | admit the newest first |
// | none passes a waiting body in the general room | a large body is admitted while smaller ones keep coming | let any body that fits pass in the general room |
// | a small body waits for small ones that came before it | a 1 MiB event is not passed by a stream of smaller ones | let a small body pass a small one that waits |
// | small bodies have a room of their own | a small body is read beside large bodies that fill the general room | no room kept for small bodies |
// | a body that brought none keeps no place in the queue | a 1 MB event waits for no silent declarer | a body that brought none keeps its place in the queue |
// | a body being read grows whatever waits behind it | a body being read is whole | bodies being read wait behind those that wait to be admitted |
// | a body waits at most `queue` | a body that finds no room is answered 503 in time | no queue time-out |
// | ... in all, for its first step and between its steps | beside more uploads than the room holds whole, or chunked bodies that stall on a starved loop, an event is answered or refused within its queue time, never later | a body's wait for room counted from its last step only |
// | ... each body its own | each body on a kept-alive connection waits its own queue time | a kept-alive body carries its earlier wait |
// | a body that brought none of itself in its queue time came too slowly | a body is refused for want of room only once its bytes waited for it | a parked body refused for want of room |
// | ... and is answered so at its queue time | a body that sends nothing is answered 408 after 10 s, not before and not never | a parked body never answered |
// | a short whole body is read at once in a room of its own | a 150-byte body is answered within a second beside any crowd | no express room |
// | the express bound is inclusive | a body of exactly the bound is read at once | express bound not inclusive |
// | a short body is read at once whenever its bytes came | a short body that lands after its head is read at once beside bodies that fill the rooms | no express room for a body whose bytes landed after its head |
// | while bodies wait, an admitted body that falls behind gives its room up | stoppers and crawlers keep no one out for more than a window and a half | never measure admitted bodies |
// | small bodies are measured for connections at the door | calls are answered beside small bodies that trickle at 256 descriptors | a small body never measured for the door |
// | a body is measured only while something waits for its room | a body that pauses is not ended while no one waits | measure always |
// | a small body is measured only for small bodies that wait | a small body that pauses beside large waiters is not ended | measure small bodies while only large ones wait |
// | bodies are measured for connections at the door | calls are answered beside bodies that trickle at the connection limit | measure no body for those at the door |
// | a body with bytes waiting on its socket is not behind | a body a starved loop is slow to read keeps its room | ignore the bytes waiting on the socket |
// | a trickle's waiting bytes count | a body that sends less than a step at a time is not ended for it | a trickle's waiting bytes keep it from being behind |
// | ... unless none came over the window while they wait: they wait for the loop | a chunked body whose last bytes wait on a starved loop at the connection limit is answered | a trickle whose last bytes wait for a starved loop is behind |
// | ... those that came over the window | chunked bodies that creep once their first step is full give way for 1 MiB events | all that waits on a trickle's socket counts, not what came over the window |
// | a body must keep the pace that makes it whole by its deadline | a body that cannot be whole in time gives its room up | the minimum rate only |
// | ... by the time it has left | uploads at a pace that ends past their deadline give way for an event that waits | the pace by the whole time instead of the time left |
// | a chunked body is held to a pace as a body of known length is | chunked bodies that fill 31 MiB and crawl keep a 5 MiB event out no more than seconds | a chunked body held to the minimum rate only |
// | ... as one that fills what it reserved and a step more | a chunked body that crawls once it filled its room gives way | a chunked body held to fill what it reserved, not a step more |
// | a body's first window is its grace | a body whose rest comes a moment after its head is not ended for the pause | measure from the first half window |
// | a body that falls short of its pace over half a rate window gives its room up | a body that stops, or crawls, gives its room up a second after its last 64 KiB, wherever that fell | measure a body's pace only at its window's halves |
// | ... a chunked body too | a chunked body that stops gives its room up half a rate window after its last byte, wherever that fell | a chunked body's pace measured only at its window's halves |
// | ... what it brought beyond its pace counting as far as half a window's worth | a body that stops gives its room up a second after its last byte; a 5 MiB event behind eight renewed stalled bodies is whole within two turns of a second and the reading, 7 s at 66 MB/s | what it brought beyond its pace counted as far as a whole window's worth |
// | ... not while it waits for room | a body that waited 8 s between its steps keeps its room once it reads what waited | a body's wait for room counted against its pace |
// | a body not whole by its deadline ends | a body that never ends gives its room back | no body deadline |
// | a body's bytes waiting at its deadline are read first | a body that waits on a starved loop at its deadline is read and answered | judge a body's deadline with its bytes waiting unread |
// | a stop of the server costs no deadline its time | a request that came while the server was stopped is answered | a stop of the server counts against deadlines |
// | ... nor a wait for room | a body that waited for room when the server stopped waits on for it | a stop of the server counts against a body's wait for room |
// | ... nor a body's pace | a body that stops gives its room up two seconds of the server's time after its last byte | a stop of the server counts against a body's pace |
// | ... nor an answer's write period | a reader that takes its share in the time the server ran keeps its connection across a stop | a stop of the server counts against an answer's write period |
// | a head is weighed by what it holds for what it brought | a 32 KiB head sent at once is read beside fresh heads | weigh heads by their bytes alone |
// | the head being read is not closed to make room for itself | heads hold at most their budget when a paused head goes on | the head being read may make room for itself by closing itself |
// | the head being read gives way itself when it holds more for what it brought than any other | a creeping head closes no paused head | the head being read never gives way for itself while another may |
// | among heads of a size, those held longest are looked through first | a 32 KiB head sent at once is read beside fresh heads | among heads of a size the newest looked at first |
// | a queued body's head counts among the heads | heads hold at most their budget, queued bodies' heads with them | count queued heads as none |
// | a head whose bytes wait unread is read before its deadline is judged | a request that came while the server was stopped is answered | judge a head's deadline with its bytes waiting unread |
// | when no answer may give way, the answer coming in is refused | a reader is never closed for an answer that came after it | when no answer may give way, the largest goes all the same |
// | a new answer keeps its place for `answer_grace` | answers whose peers have not had time to show reads are kept | no grace for new answers |
// | a reader keeps its place for `reader_grace` | a reader at 6 KB a second gets its answer beside non-readers | readers keep only the grace of new answers |
// | ... and no longer | readers that took a little and stopped give way to a new answer | a reader seen once keeps its place for good |
// | an answer's period is `write` | a reader that shows a step in four fifths of a period gets its answer | a write period of half the time |
// | an answer whose peer takes too little in a period is closed | a connection that reads nothing holds its answer no longer than two write periods | a non-reader never closed at the end of its write period |
// | connections stay under the descriptor limit | every request finds a descriptor for its record | twice the connections the descriptors allow |
// | descriptors are kept for the request slots | every slot finds a descriptor at the limit (team server) | keep no descriptors for the request slots |
// | at the connection limit one connection goes for a new one | an honest call is answered beside idle connections at the limit | refuse new connections at the limit |
// | bodies are places too | calls are answered beside stoppers at the limit | bodies keep their places at the limit |
// | answers are places too, by what their peers took | calls are answered beside non-readers at the limit | answers keep their places at the limit |
// | an answer whose peer is seen taking it keeps its place at the limit | a 6 KB/s reader gets its answer beside small holders renewed at 2,048 descriptors | answers seen taken give their places up at the limit |
// | ... while such hold fewer than half the places | calls are answered beside non-readers at 2,048 descriptors | answers seen taken keep their places however many |
// | ... past half, not only at all the places | calls get in beside 6 KB/s readers in 13 of 24 places and pacers in the rest | answers seen taken keep their places while they hold fewer than all |
// | ... below half, not only below a tenth | fourteen 6 KB/s readers of 128 places get their answers beside renewed small holders | answers seen taken keep their places only while they hold a tenth |
// | an answer is seen taken for 16 s after its client took bytes | calls get in beside answers whose clients stopped taking them 16 s before, and pacers | an answer seen taken keeps its place for 160 s after |
// | what the peer took as its answer went out is seen taken | a 6 KB/s reader gets its answer beside small holders renewed at 2,048 descriptors | what the peer took as it went out unseen |
// | an answer the room has yet to write keeps its place | a starved loop closes no connection whose answer it has not written | an answer the room has yet to write gives its place up |
// | the least brought for its time goes | a paused head that came before idle ones outlasts them | close the longest held, whatever it brought |
// | only one that brings no more than half the places may go | a head that brings more than half keeps its place | any connection may go, not only one that brings less than half |
// | a new connection has a second of grace | a client that sends 300 ms after connecting, or a head whose pause ends within its first second beside heads that open with more and drip, is answered | no grace for a new connection |
// | a connection whose request waits unread stays | a starved loop closes no request that has arrived | close a connection whose request waits unread |
// | what all holders give back counts, together | a crowd of small holders' memory goes back after the quiet | count only a holder that gave back much at once |
// | ... counted anew once memory went back | the same crowd's memory goes back when it comes again | what was given back not counted anew after memory went back |
// | small give-backs do not put the quiet off | ... while an agent's small events go on | every give-back puts the quiet off |
// | freed memory goes back after three seconds of quiet | not between events half a second apart | give memory back at once |
// | with 256 MiB free, a quarter second of quiet will do | a burst's memory goes back within a second of its end | wait the long quiet when much is free too |
// | a wait on a model is counted at 6 bytes a byte of its body (request_slots.hpp) | what waits stays within the room counted for it, as the documentation counts it | a wait counted at a byte for each byte of its body |
#include "wendro/core/room_policy.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/harness.hpp"

namespace wendro::room_policy {
namespace {

using namespace std::chrono_literals;
using Duration = Clock::duration;
using std::chrono::milliseconds;

constexpr auto kTick = 50ms;
constexpr double kNever = std::numeric_limits<double>::infinity();
constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

// Loopback as Linux has it. What a client's kernel takes before its sender
// has to wait; the window of a server socket, which starts small and doubles
// each time the server reads it empty, up to the most; what the server's
// kernel takes of an answer at once, whether its peer reads or not (with
// the client's receive buffer, about 4.2 MB of an answer that is never
// read); a client's receive buffer, which grows the same way unless the
// client fixed it; the
// steps a peer's window opens in (its reads show to the server only a
// window step at a time); the accept queue.
constexpr std::size_t kClientSend = 4u << 20;
constexpr std::size_t kWindowFirst = 64 * 1024;
constexpr std::size_t kWindowMost = 6u << 20;
constexpr std::size_t kSend = 4u << 20;
constexpr std::size_t kReceiveFirst = 128 * 1024;
constexpr std::size_t kReceiveMost = 6u << 20;
constexpr std::size_t kWindowStep = 64 * 1024;
constexpr std::size_t kBacklog = 4096;
// What the loop's work costs: a system call, and a byte copied; what one
// turn of a connection reads at most.
constexpr double kCallCost = 2e-6;
constexpr double kByteCost = 0.2e-9;
constexpr int kReadsPerTurn = 16;
// The answer of a request refused in the room, and how long the room
// drains the rest of its request after it (its descriptor held meanwhile).
constexpr std::size_t kRefusal = 150;
constexpr Duration kDrain = 2s;
// The descriptors a server process may open (the default limit here), and
// those it holds whatever it serves: the listener, its loop's own, standard
// streams, its stores and log. A request being served opens one more (its
// session's record).
constexpr std::size_t kDescriptors = 20'000;
constexpr std::size_t kFixedDescriptors = 12;

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// SIM_DEBUG=1 says what each honest client got and why one was closed (2:
// every client); SIM_TRACE=<shape> follows the honest clients of a shape
// step by step.
const char* const kDebug = std::getenv("SIM_DEBUG");
const char* const kTrace = std::getenv("SIM_TRACE");
Duration at_seconds(double s) { return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)); }

// How many seeds a sweep of random mixes runs: fewer under a sanitizer,
// which finds no race here that the suite's other tests do not.
unsigned seeds(unsigned full) {
  return std::max(1u, full / static_cast<unsigned>(std::max(1, testing::time_scale())));
}

// A server as it sets up its room.
struct Server {
  const char* name;
  Limits limits;
  std::size_t slots;  // 0: unbounded
  std::size_t body_limit;
  milliseconds body_time;
  std::size_t large_answer;  // what a client that never reads asks for
};

Server hook_server() {
  Limits l;
  l.idle = 120s;
  l.head = 10s;
  l.write = 60s;
  l.small_room = 16u << 20;
  l.express_room = 8u << 20;
  l.body_budget = 4 * (64 * 1024 + (32u << 20)) + l.small_room + l.express_room;
  return Server{"serve --http", l, 64, 32u << 20, 60s, 12u << 20};
}

Server team_server() {
  Limits l;
  l.idle = 30s;
  l.head = 30s;
  l.write = 30s;
  l.small_room = 8u << 20;
  l.express_room = 4u << 20;
  l.body_budget = 16 * (64 * 1024 + (4u << 20)) + l.small_room + l.express_room;
  return Server{"instance", l, 256, 4u << 20, 30s, 226'758};
}

// The record page's room and bound on requests are the team server's.
Server ui_server() {
  Server ui = team_server();
  ui.name = "ui";
  return ui;
}

// One request of a client: its head (all at once, or a part, then the rest
// after a pause, or a byte every `drip` that never ends it), its body
// (declared or chunked; `pieces` parts `gap` apart, or `burst` bytes at
// once then `rate` a second, up to `stop_at`), and its answer's size.
struct Request {
  std::size_t head = 200;
  std::size_t head_first = kAll;
  Duration pause{};
  Duration drip{};
  bool refused = false;  // its head alone decides its answer, in the room
  std::optional<std::size_t> declared;
  bool chunked = false;
  std::size_t body = 0;  // of a chunked body
  int pieces = 0;
  Duration gap{};
  std::size_t burst = 0;
  double rate = 0;
  std::size_t stop_at = kAll;
  Duration body_after{};  // the body begins this long after the head
  std::size_t lead = 0;   // bytes of the body that come with the head, before that
  // The body, sent in a write of its own after the head's, lands on the
  // server's socket while the loop decides on the head: at the loop's n-th
  // look at the socket once it has read the head (at the next step, when it
  // looks fewer times).
  int lands_at_look = 0;
  Duration think{};       // the client sends it this long after the answer before
  std::size_t answer = 200;
  std::size_t length() const { return declared ? *declared : chunked ? body : 0; }
};

// The honest clients of every kind, and what each is promised.
enum class Honest {
  tiny,       // a 150-byte body sent at once: answered within a second, whatever else holds the room
  quick,      // a small body sent at once: answered, at worst 503 beside a crowd that holds room
  pieces,     // a small body in five pieces half a second apart: the same
  chunked,    // a chunked body at 100 KB a second: the same
  pacer,      // a large body that keeps pace for its deadline: whole in time
  reader,      // reads an 8 MiB answer at 6 KB a second for 20 s: gets all of it
  paused,      // a small head that pauses, whole within its deadline: answered
  large_head,  // a 32 KiB head sent at once: answered within a second
  slow_start,  // connects and sends its request 300 ms later: answered within a second of it
  keep_alive,  // three requests on one connection, each half a second after an answer: each answered within a second
  pipeline,    // three requests sent at once on one connection: each answered, in order, within a second
  half_closed,  // sends its request and shuts its side: answered within a second
  large_event,  // a 5 MiB body sent at once: answered, at worst 503 beside a crowd that holds room
  aftermath     // once every crowd has gone, bodies that fill every room at once: each read without waiting for room, answered within two seconds
};

// A client: when it connects, the requests it sends one after another on
// its connection (each once the answer before it is whole), and how it reads
// its answers (`take_first` bytes at once, then `read_rate` a second, as
// fast as they come after `slow_for`).
struct Client {
  std::string shape;
  bool honest = false;
  Honest promise{};
  // By its program, it brings its body more slowly than a rate window: it
  // holds room a while.
  bool slow = false;
  Duration start{};
  std::vector<Request> requests{Request{}};
  std::size_t take_first = kAll;
  double read_rate = kNever;
  Duration slow_for = Duration::max();
  std::optional<std::size_t> receive_buffer;
  // It sends all its requests at once, one after another, without waiting
  // for the answers.
  bool pipelined = false;
  // It shuts its side of the connection once its last request is sent.
  bool half_close = false;
};

// What one request of a client came to, as the client saw it.
struct Seen {
  Time sent{};                 // the client began sending it
  std::optional<Time> whole;   // it read the whole answer
  int status = 0;              // of that answer
  bool reset = false;          // the connection was reset before it was whole
};

// One connection: its client, the socket between them, and what the room's
// loop holds of it. What the loop's steps look at for every connection at
// every step comes first, together.
struct Conn {
  enum class At { backlog, head, body, slot, send, drain, closed } at = At::backlog;
  bool reset = false;
  // Its client sends all its requests at once; it shuts its side once its
  // last request is sent.
  const bool pipelined;
  const bool half_close;
  // It went past its last request: its client sends no more.
  bool past_end = false;
  bool window_was_full = false;
  // The loop has bytes of its body to read and does not, for want of room;
  // and whether it did so since the body was admitted.
  bool stalled = false;
  bool stalled_once = false;
  // Its body waits for its first bytes, and the loop watches for them; or
  // the sweep named it to be read again.
  bool parked = false;
  bool wake = false;
  // Its body lands at the loop's `looks_left`-th look at its socket from
  // now; it has landed.
  bool landed = false;
  int looks_left = 0;
  // Bytes of the request waiting on the server's side, and of the head the
  // loop read.
  std::size_t queue = 0;
  std::size_t pending = 0;
  // Client to server: bytes of the request the client gave its kernel, and
  // in its kernel; the bytes the client sends of its current request (of
  // all of them, when it pipelines; none past its last), what it had made
  // of it when last looked at, and until when that holds (while the request
  // and its landing stay); the window on the server's side.
  std::size_t pushed = 0;
  std::size_t in_client = 0;
  std::size_t request_bytes = 0;
  Time made_until = Time::min();
  std::size_t made = 0;
  std::size_t window = kWindowFirst;
  // Server to client: the answer's bytes the loop holds, in the server's
  // kernel, and in the client's buffer; the capacity of the body's text.
  std::size_t out_left = 0;
  std::size_t in_server = 0;
  std::size_t in_receive = 0;
  std::size_t capacity = 0;
  Ledger* ledger = nullptr;
  const Request* current = nullptr;  // its current request (its last, past the end)
  Time answer_at{};                  // when the current answer came into the room
  std::size_t delivered = 0;         // of it, the bytes its client's kernel took

  // How its client reads its answers, and when it began sending its current
  // request (all of them, when it pipelines).
  const std::size_t take_first;
  const double read_rate;
  const Duration slow_for;
  Time sent{};
  std::shared_ptr<const Client> spec;
  const Client& client;  // *spec
  Id id = -1;
  int kept = -1;  // the crowd that keeps it open
  Time connected{};
  // The connections in the accept queue ahead of it when it came there.
  std::size_t ahead = 0;
  std::size_t request = 0;
  std::vector<Seen> seen;
  // The loop's side: bytes of the body read, and of a drain; when it last
  // read bytes of the body.
  std::size_t have = 0;
  Time body_read_at{};
  std::size_t drain_left = 0;
  // Server to client: the client's buffer's size, and the answer's bytes
  // read by the client.
  std::size_t receive_cap = kReceiveFirst;
  std::size_t taken = 0;
  std::size_t answer_total = 0;
  int status = 0;
  double allowance = 0;
  std::optional<Time> last_read;  // when the client last took bytes of an answer
  std::optional<Time> acked_at;   // when its kernel last took bytes of one, as the server sees
  enum class After { wait, drain, close } after = After::close;
  Time slot_done{};
  bool finished = false;  // an honest client has all it will get
  bool closed_by_room = false;
  std::optional<Time> closed_at;
  // The loop's side: when the connection took its place (accepted, or the
  // wait for its next request, or its body after its head), and bytes of
  // the next pipelined request it read with a body.
  Time place_at{};
  Time accepted_at{};
  std::size_t carry = 0;
  // It was closed for a new connection at the limit while, by the model's
  // bytes, at least half of the places brought as much a second as it.
  bool below_half = false;
  // At the end of a step its body's bytes waited on its socket unread, for
  // want of room; and it was refused for want of room once its wait for
  // room ran out.
  bool waited_for_room = false;
  bool refused_for_room = false;
  std::optional<Time> head_at;  // the loop had the head of its current request whole
  // When its answer came, the answers in the room of clients that read
  // within the reader grace or got theirs within the answer grace, by the
  // model: what no policy can tell from honest slow readers.
  std::optional<std::size_t> beside;

  explicit Conn(std::shared_ptr<const Client> of)
      : pipelined(of->pipelined),
        half_close(of->half_close),
        take_first(of->take_first),
        read_rate(of->read_rate),
        slow_for(of->slow_for),
        spec(std::move(of)),
        client(*spec) {
    to_request(0);
  }
  const Request& req() const { return *current; }
  bool done() const { return past_end; }
  // It goes on to request `n` (past the last: it sends no more).
  void to_request(std::size_t n) {
    request = n;
    current = &client.requests[std::min(request, client.requests.size() - 1)];
    past_end = request >= client.requests.size();
    request_bytes = 0;
    if (!past_end && !pipelined) request_bytes = current->head + current->length();
    if (!past_end && pipelined)
      for (const Request& r : client.requests) request_bytes += r.head + r.length();
    made_until = Time::min();
  }
  // Its client begins sending a request at `at`.
  void sends(Time at) {
    seen.push_back(Seen{at});
    sent = at;
  }
};

struct Outcome {
  int failures = 0;
  std::vector<std::string> notes;
  void fail(std::string note) {
    ++failures;
    if (notes.size() < 8) notes.push_back(std::move(note));
  }
};

std::string notes_of(const Outcome& outcome) {
  std::string notes;
  for (const auto& note : outcome.notes) notes += "\n  " + note;
  return notes;
}

// A server whose connection limit is what `descriptors` leave it beside its
// request slots.
Server under_descriptors(Server server, std::size_t descriptors) {
  server.limits.connections = connections_under(descriptors, server.slots);
  return server;
}

// The room's loop over model sockets, and the policy it asks.
class Sim : public Outside {
 public:
  Sim(const Server& server, double cpu = 1.0, std::size_t descriptors = kDescriptors)
      : server_(server), policy_(server.limits, *this), cpu_(cpu), descriptors_(descriptors) {}

  Time now() override { return now_; }
  std::size_t waiting(Id id) override {
    Conn& c = conn(id);
    // Bytes that land between two looks are seen by the later one.
    if (c.looks_left > 0 && --c.looks_left == 0) land(c);
    return c.queue;
  }
  std::size_t unsent(Id id) override { return conn(id).in_server; }
  // What the allocator holds free: the texts of the bodies served or
  // refused since memory last went back.
  std::size_t free_memory() override { return free_; }

  void add(Client client) { clients_.push_back(std::make_shared<const Client>(std::move(client))); }
  // Keeps `count` of `client` open from `client.start` to `until`: each that
  // ends is replaced at once; `vary`, when given, draws each one's own
  // shape from the client.
  void keep_open(Client client, int count, Duration until,
                 std::function<Client(const Client&)> vary = nullptr) {
    kept_.push_back({std::make_shared<const Client>(std::move(client)), count, until, std::move(vary)});
  }

  // Runs until every honest client has its answers and no more attackers
  // come, or for `most`; checks the budgets at every step on what the model
  // loop holds.
  void run(Duration attackers_until, Duration most, Outcome& outcome) {
    std::stable_sort(clients_.begin(), clients_.end(), [](const auto& a, const auto& b) { return a->start < b->start; });
    std::size_t next = 0;
    while (now_ - began_ < most) {
      const Duration t = now_ - began_;
      while (next < clients_.size() && clients_[next]->start <= t) {
        if (clients_[next]->honest) ++honest_open_;
        connect(clients_[next++]);
      }
      for (std::size_t i = 0; i < kept_.size(); ++i) {
        Kept& kept = kept_[i];
        if (kept.client->start > t || t >= kept.until) continue;
        for (int made = 0; kept.open < kept.count && made < 100; ++made) {
          connect(kept.vary ? std::make_shared<const Client>(kept.vary(*kept.client)) : kept.client).kept =
              static_cast<int>(i);
          ++kept.open;
        }
      }
      retry_connects();
      // Whether a connection waits at the door in this tick: only then are
      // the places weighed for it.
      door_waits_ = !backlog_.empty();
      move_all();
      if (t >= stop_from_ && t < stop_from_ + stop_for_) {
        // The server is stopped: its kernel takes connections and bytes.
        was_stopped_ = true;
        check(outcome);
        now_ += kTick;
        continue;
      }
      cpu_left_ = seconds(kTick) * cpu_;
      // The loop's wait, broken off by the stop, returns with no events:
      // the sweep comes before any read.
      if (std::exchange(was_stopped_, false)) sweep();
      accept();
      pump_all();
      sweep();
      dispatch();
      if (policy_.room_freed())
        for (Id id : policy_.admit()) admitted(conn(id));
      check(outcome);
      if (observer_) observer_(outcome);
      if (const char* trace = kTrace)
        for (const auto& c : conns_)
          if (c->client.honest && c->client.shape == trace && c->at != Conn::At::closed && c->at != Conn::At::backlog)
            std::fprintf(stderr, "%.2f %s: at %d have %zu cap %zu queue %zu queued %d | heads %zu bodies %zu conns %zu\n",
                         seconds(now_ - began_), trace, static_cast<int>(c->at), c->have, c->capacity, c->queue,
                         c->ledger ? static_cast<int>(c->ledger->queued) : -1, policy_.heads(), policy_.bodies(),
                         policy_.connections());
      if (++ticks_ % 50 == 0) {
        auto gone = [](const Conn& c) {
          return c.at == Conn::At::closed && c.in_server == 0 && c.in_receive == 0;
        };
        std::erase_if(live_, [&](Id id) { return gone(conn(id)); });
        std::erase_if(active_, [&](const Conn* c) { return gone(*c); });
        std::erase_if(dozing_, [&](const std::pair<Time, Conn*>& d) { return gone(*d.second); });
      }
      now_ += kTick;
      if (honest_open_ == 0 && next == clients_.size() && now_ - began_ >= attackers_until) break;
    }
    if (kDebug) {
      std::fprintf(stderr, "ran %ld ticks, %zu conns, honest open %d, open %zu busy %zu backlog %zu\n", ticks_,
                   conns_.size(), honest_open_, open_, busy_, backlog_.size());
      for (const auto& c : conns_)
        if (c->client.honest || kDebug[0] == '2')
          std::fprintf(stderr, "  %s start %.2f: %zu seen, first status %d whole %.2f reset %d at %d, queued %.2f behind %zu, accepted %.2f\n",
                       c->client.shape.c_str(), seconds(c->client.start), c->seen.size(), c->seen.front().status,
                       c->seen.front().whole ? seconds(*c->seen.front().whole - began_) : -1.0, c->seen.front().reset,
                       static_cast<int>(c->at), seconds(c->connected - began_), c->ahead, seconds(c->accepted_at - began_));
    }
  }

  // Stops the server's process (its loop and its request threads) for
  // `length` from `from` on, as a hung machine or a debugger would.
  void stop_server(Duration from, Duration length) {
    stop_from_ = from;
    stop_for_ = length;
  }
  const std::vector<std::unique_ptr<Conn>>& conns() const { return conns_; }
  // Called at the end of every step, after the budgets are checked.
  void observe(std::function<void(Outcome&)> each_step) { observer_ = std::move(each_step); }
  Time time() const { return now_; }
  double cpu() const { return cpu_; }
  const std::vector<Duration>& trims() const { return trims_; }
  // Whether connections the room leaves their places kept a third of them
  // or more at a step in [from, to].
  bool places_kept(Time from, Time to) const {
    return std::any_of(places_kept_.begin(), places_kept_.end(), [&](Time t) { return t >= from && t <= to; });
  }
  // Of the places, the share not kept so at the steps in [from, to] that a
  // connection waited at the door, on average: those that turn over.
  double turning_over(Time from, Time to) const {
    double kept = 0;
    int steps = 0;
    for (const auto& [t, share] : kept_shares_)
      if (t >= from && t <= to) kept += share, ++steps;
    return steps == 0 ? 1.0 : std::max(0.0, 1.0 - kept / steps);
  }
  Time began() const { return began_; }
  const Server& server() const { return server_; }

 private:
  Conn& conn(Id id) { return *conns_[static_cast<std::size_t>(id)]; }

  Conn& connect(const std::shared_ptr<const Client>& client) {
    auto c = std::make_unique<Conn>(client);
    c->id = static_cast<Id>(conns_.size());
    // The kernel doubles what a socket asks for, for its own bookkeeping.
    if (client->receive_buffer) c->receive_cap = 2 * *client->receive_buffer;
    conns_.push_back(std::move(c));
    Conn& made = *conns_.back();
    made.sends(now_);
    if (backlog_.size() < kBacklog) {
      made.ahead = backlog_.size();
      backlog_.push_back(made.id);
      live_.push_back(made.id);
      active_.push_back(&made);
      made.connected = now_;
    } else {
      // The handshake is dropped; the client tries again in a second.
      retries_.push_back({now_ + 1s, made.id});
    }
    return made;
  }

  void retry_connects() {
    std::erase_if(retries_, [&](const std::pair<Time, Id>& retry) {
      if (retry.first > now_) return false;
      if (backlog_.size() >= kBacklog) return false;
      Conn& c = conn(retry.second);
      c.ahead = backlog_.size();
      backlog_.push_back(c.id);
      live_.push_back(c.id);
      active_.push_back(&c);
      c.connected = now_;
      return true;
    });
  }

  void spend(double cost) { cpu_left_ -= cost; }

  // The room read `got` bytes of `c`: a window it read empty after it was
  // full doubles.
  void took(Conn& c, std::size_t got) {
    c.queue -= got;
    if (c.queue == 0 && c.window_was_full) {
      c.window = std::min(kWindowMost, c.window * 2);
      c.window_was_full = false;
    }
    // Loopback moves what waits in the client's kernel at once.
    if (c.queue < c.window) flow(c);
  }

  // The loop accepts what waits in the backlog as far as the policy lets
  // it, closing the connections it names; out of descriptors, it closes the
  // one the policy names too, or rests a moment.
  void accept() {
    if (now_ < resting_until_) return;
    while (!backlog_.empty() && cpu_left_ > 0) {
      Entry entry = policy_.entry();
      if (!entry.room) return;
      if (entry.close) make_way(conn(*entry.close));
      if (descriptors_used() >= descriptors_) {
        if (auto id = policy_.to_close()) {
          make_way(conn(*id));
          continue;
        }
        resting_until_ = now_ + 50ms;
        return;
      }
      Conn& c = conn(backlog_.front());
      backlog_.pop_front();
      spend(kCallCost);
      ++open_;
      c.ledger = &policy_.enter(c.id);
      c.at = Conn::At::head;
      accepted_.push_back(&c);
      c.place_at = c.accepted_at = now_;
      policy_.wait_head(*c.ledger, 0);
    }
    if (backlog_.empty()) policy_.door_empty();
  }

  std::size_t descriptors_used() const { return kFixedDescriptors + open_ + busy_; }

  // Whether `c` holds a place the room may take back at the connection
  // limit: a head, a body, or an answer the room writes.
  static bool holds_place(const Conn& c) {
    return c.at == Conn::At::head || c.at == Conn::At::body || c.at == Conn::At::send;
  }

  // What `c` brought a second since it took its place, by the model: the
  // bytes of its current request that came to the server's side, or of its
  // answer those its client's kernel took.
  double place_rate(const Conn& c) const {
    const double held = std::max(seconds(now_ - place_since(c)), 1.0);
    if (c.at == Conn::At::send) return static_cast<double>(c.delivered) / held;
    std::size_t came = c.queue;
    if (c.at == Conn::At::head) came += c.pending;
    if (c.at == Conn::At::body) came += c.have;
    return static_cast<double>(came) / held;
  }
  static Time place_since(const Conn& c) { return c.at == Conn::At::send ? c.answer_at : c.place_at; }

  // Closes `c` for a new connection, noting whether at least half of the
  // places (heads, bodies, answers the room writes) brought as much a
  // second as it.
  void make_way(Conn& c) {
    if (c.client.honest) {
      const double own = place_rate(c);
      std::size_t places = 0, more = 0;
      for (const Conn* o : accepted_) {
        const Conn& other = *o;
        if (!holds_place(other)) continue;
        ++places;
        if (place_rate(other) >= own) ++more;
      }
      // Through its first second it keeps its place whatever it brought.
      c.below_half = 2 * more >= places && now_ - place_since(c) >= 1s;
    }
    // A body is refused, and closed once its answer is out: its descriptor
    // is the new one's.
    if (c.at == Conn::At::body) return refuse(c, 503, Conn::After::close);
    end(c, true, "at the connection limit");
  }

  // What the client has made of its current request by now (of all of
  // them, when it pipelines), and until when it makes no more (now, when
  // it may make more at the next step).
  std::size_t produced(const Conn& c, Time& until) const {
    until = Time::max();
    if (c.done()) return 0;
    const Time sent = c.sent;
    if (c.pipelined) {
      if (now_ >= sent) return request_size(c);
      until = sent;
      return 0;
    }
    const Request& r = c.req();
    const Duration e = now_ - sent;
    if (e < Duration::zero()) {
      until = sent;
      return 0;
    }
    Duration head_done = Duration::zero();
    if (r.head_first < r.head) {
      if (r.drip > Duration::zero()) {
        const auto drops = e / r.drip;
        const std::size_t head = std::min(r.head - 1, r.head_first + static_cast<std::size_t>(drops));
        if (head < r.head - 1) until = sent + (drops + 1) * r.drip;
        return head;
      }
      if (e < r.pause) {
        until = sent + r.pause;
        return r.head_first;
      }
      head_done = r.pause;
    }
    const std::size_t length = r.length();
    if (length == 0 || (r.lands_at_look > 0 && !c.landed)) return r.head;
    const double since = seconds(e - head_done - r.body_after);
    if (since < 0) {
      until = sent + head_done + r.body_after;
      return r.head + std::min(length, r.lead);
    }
    double body;
    if (r.pieces > 0) {
      const auto parts = std::min<long long>(r.pieces, 1 + static_cast<long long>(since / seconds(r.gap)));
      body = static_cast<double>(length) * static_cast<double>(parts) / r.pieces;
      if (parts < r.pieces) until = now_;
    } else {
      body = static_cast<double>(r.burst) + r.rate * since;
      if (r.rate != 0) until = now_;
    }
    const std::size_t brought = std::max(r.lead, static_cast<std::size_t>(std::min(body, 1e15)));
    // What it brings grows with time, up to its end or where it stops.
    if (brought >= std::min(length, r.stop_at)) until = Time::max();
    return r.head + std::min({length, brought, r.stop_at});
  }

  static std::size_t request_size(const Conn& c) { return c.request_bytes; }

  // The client shut its side, and the server's side has read what it sent.
  bool ended(const Conn& c) const {
    return c.half_close && !c.done() && c.request + 1 >= c.client.requests.size() &&
           c.pushed >= request_size(c) && c.in_client == 0 && c.queue == 0;
  }

  // What the client made goes to its kernel, and on to the server's side
  // as far as the window there has room.
  void flow(Conn& c) {
    if (c.reset || c.done() || (c.pushed >= request_size(c) && c.in_client == 0)) return;
    if (now_ >= c.made_until) {
      Time until;
      c.made = std::min(produced(c, until), request_size(c));
      c.made_until = until;
    }
    const std::size_t made = c.made;
    if (made > c.pushed) {
      const std::size_t push = std::min(made - c.pushed, kClientSend - c.in_client);
      c.pushed += push;
      c.in_client += push;
    }
    if (c.at == Conn::At::closed) {
      // Bytes that come after the server closed draw a reset.
      if (c.in_client > 0) reset(c);
      return;
    }
    const std::size_t move = std::min(c.in_client, c.window - std::min(c.window, c.queue));
    c.queue += move;
    c.in_client -= move;
    if (c.queue >= c.window) c.window_was_full = true;
  }

  // A body sent after its head lands on the server's socket.
  void land(Conn& c) {
    c.looks_left = 0;
    c.landed = true;
    c.made_until = Time::min();
    flow(c);
  }

  // Bytes move on every socket; a closed connection that can move no more
  // leaves `active_`, and one that can move none for a while waits in
  // `dozing_` until then. (What moves on one socket is its own: the order
  // the sockets are looked at in does not matter.)
  void move_all() {
    std::size_t still = 0;
    for (std::size_t i = 0; i < active_.size(); ++i) {
      Conn& c = *active_[i];
      move_bytes(c);
      if (settled(c)) continue;
      if (dozes(c))
        dozing_.push_back({c.made_until, &c});
      else
        active_[still++] = &c;
    }
    active_.resize(still);
    still = 0;
    for (std::size_t i = 0; i < dozing_.size(); ++i) {
      const auto [until, c] = dozing_[i];
      if (until > now_) {
        dozing_[still++] = dozing_[i];
        continue;
      }
      move_bytes(*c);
      if (settled(*c)) continue;
      if (dozes(*c))
        dozing_[still++] = {c->made_until, c};
      else
        active_.push_back(c);
    }
    dozing_.resize(still);
  }

  // A closed connection whose client makes no more of its request before
  // `made_until`, with nothing on its way: nothing moves on its socket
  // until then.
  bool dozes(const Conn& c) const {
    return c.at == Conn::At::closed && c.looks_left == 0 && c.made_until > now_ && c.made <= c.pushed &&
           c.in_client == 0 && c.in_server == 0 && c.in_receive == 0;
  }

  // A closed connection whose client sends no more and takes no more of
  // what came to it (nothing came, or it reads nothing past what it took at
  // once, for good): nothing moves on its socket again.
  bool settled(const Conn& c) const {
    if (c.at != Conn::At::closed || c.looks_left > 0) return false;
    if (!c.reset && !c.done() && (c.pushed < request_size(c) || c.in_client > 0)) return false;
    if (c.in_server == 0 && c.in_receive == 0) return true;
    if (c.in_receive == 0 || c.taken < c.take_first || c.slow_for != Duration::max() || c.read_rate > 0) return false;
    const std::size_t free = c.receive_cap - std::min(c.receive_cap, c.in_receive);
    return c.in_server == 0 || free < std::min(kWindowStep, c.receive_cap / 2);
  }

  // What the server's kernel holds of an answer goes on to the client's as
  // far as its window opens: on loopback, as the room writes it.
  void deliver(Conn& c) {
    if (c.in_server == 0) return;
    const std::size_t free = c.receive_cap - std::min(c.receive_cap, c.in_receive);
    const std::size_t step = std::min(kWindowStep, c.receive_cap / 2);
    if (free >= step || c.in_receive == 0) {
      const std::size_t move = std::min(c.in_server, free);
      c.in_server -= move;
      c.in_receive += move;
      c.delivered += move;
      if (move > 0) c.acked_at = now_;
    }
  }

  void move_bytes(Conn& c) {
    if (c.looks_left > 0) land(c);
    flow(c);
    // Server to client.
    if (c.in_server == 0 && c.in_receive == 0) return;
    deliver(c);
    if (c.in_receive == 0) return;
    std::size_t read = 0;
    const bool slow = now_ - c.sent < c.slow_for;
    if (c.taken < c.take_first) {
      read = std::min(c.in_receive, c.take_first - c.taken);
    } else if (!slow) {
      read = c.in_receive;
    } else if (c.read_rate > 0) {
      c.allowance = std::min(c.allowance + c.read_rate * seconds(kTick), 1e12);
      read = std::min(c.in_receive, static_cast<std::size_t>(c.allowance));
      c.allowance -= static_cast<double>(read);
    }
    if (read == 0) return;
    const bool emptied = read == c.in_receive && c.in_receive * 2 >= c.receive_cap;
    c.in_receive -= read;
    c.taken += read;
    c.last_read = now_;
    // The buffer grows for a peer that keeps up.
    if (emptied && !c.client.receive_buffer) c.receive_cap = std::min(kReceiveMost, c.receive_cap * 2);
    if (c.taken >= c.answer_total && c.answer_total > 0) answer_whole(c);
  }

  // The client read its whole answer: the next request goes on the same
  // connection while the server keeps it.
  void answer_whole(Conn& c) {
    Seen& seen = c.seen.back();
    seen.whole = now_;
    seen.status = c.status;
    c.answer_total = 0;
    c.taken = 0;
    std::size_t next = c.request + 1;
    const bool kept = c.status == 200 && (c.at == Conn::At::head || c.at == Conn::At::send);
    // A crowd kept open sends no more once its time is over.
    const bool over = c.kept >= 0 && now_ - began_ >= kept_[static_cast<std::size_t>(c.kept)].until;
    if (!kept || over) next = c.client.requests.size();
    c.to_request(next);
    if (c.done()) return finish_honest(c);
    if (c.pipelined) {
      c.sends(c.sent);
      return;
    }
    c.sends(now_ + c.req().think);
    c.pushed = 0;
    c.landed = false;
  }

  // An honest client has all it will get.
  void finish_honest(Conn& c) {
    if (!c.client.honest || c.finished) return;
    c.finished = true;
    --honest_open_;
  }

  void reset(Conn& c) {
    if (c.reset) return;
    c.reset = true;
    c.in_client = 0;
    c.in_server = 0;
    c.in_receive = 0;
    if (!c.seen.back().whole) c.seen.back().reset = true;
    c.to_request(c.client.requests.size());
    finish_honest(c);
  }

  bool due(const Conn& c) const {
    switch (c.at) {
      case Conn::At::head: return c.queue > 0 || ended(c);
      // A body that waits for its first bytes is watched for them; one that
      // waits for room is not; one that waits for a step's worth of its bytes
      // is woken once they wait, or by the sweep.
      case Conn::At::body:
        if (c.ledger->queued) return c.parked && c.queue > 0;
        return (c.queue > 0 || ended(c)) &&
               (!c.ledger->deferred || c.wake || c.queue >= c.ledger->step_waiting);
      case Conn::At::send: return c.out_left > 0 ? c.in_server < kSend : true;
      case Conn::At::drain: return c.queue > 0 || (c.in_client == 0 && c.pushed >= request_size(c));
      default: return false;
    }
  }

  // Each connection with something to do has a turn, round after round; a
  // step that runs out of time goes on from there at the next.
  void pump_all() {
    std::vector<Id>& turn = turn_;
    turn.clear();
    std::size_t still = 0;
    for (std::size_t i = 0; i < accepted_.size(); ++i) {
      Conn& c = *accepted_[i];
      if (c.at == Conn::At::closed) continue;
      accepted_[still++] = &c;
      if (due(c)) turn.push_back(c.id);
    }
    accepted_.resize(still);
    const auto from = std::lower_bound(turn.begin(), turn.end(), next_turn_);
    std::rotate(turn.begin(), from, turn.end());
    bool more = true;
    while (more && cpu_left_ > 0) {
      more = false;
      for (Id id : turn) {
        if (cpu_left_ <= 0) {
          next_turn_ = id;
          return;
        }
        if (due(conn(id))) more |= pump(conn(id));
      }
    }
    next_turn_ = 0;
  }

  // One turn of the loop on `c`; true when it had more to do.
  bool pump(Conn& c) {
    for (int reads = 0; reads < kReadsPerTurn; ++reads) {
      if (cpu_left_ <= 0) return true;
      switch (c.at) {
        case Conn::At::send: {
          if (c.out_left > 0) {
            const std::size_t w = std::min(kSend - std::min(kSend, c.in_server), c.out_left);
            if (w == 0) return false;
            spend(kCallCost + kByteCost * static_cast<double>(w));
            c.out_left -= w;
            c.in_server += w;
            policy_.answer_wrote(*c.ledger, w, c.out_left, c.out_left);
            if (c.out_left > 0) return false;
          }
          answer_out(c);
          continue;
        }
        case Conn::At::head: {
          if (c.queue == 0) {
            // The peer shut its side with nothing more to send: the loop
            // reads the end and closes.
            if (ended(c)) end(c, false, "the peer closed");
            return false;
          }
          // Nothing past the head's end is read while the head is.
          const std::size_t got = std::min({kReadChunk, c.queue, c.req().head - c.pending});
          spend(2 * kCallCost + kByteCost * static_cast<double>(got));
          auto made = policy_.head_room(*c.ledger, got);
          for (Id id : made.closed)
            if (id != c.id) conn(id).at == Conn::At::body ? refuse(conn(id), 503) : end(conn(id), true, "heads' budget");
          if (!made.in) {
            end(c, true, "heads' budget (own)");
            return false;
          }
          took(c, got);
          policy_.brought(*c.ledger, got);
          c.pending += got;
          policy_.head_holds(*c.ledger, c.pending);
          if (c.pending >= c.req().head) take_head(c);
          continue;
        }
        case Conn::At::body: {
          c.wake = false;
          if (c.ledger->queued) {
            if (!c.parked || c.queue == 0) return false;
            c.parked = false;
            if (!policy_.arrived(*c.ledger)) return false;
            reserve_text(c);
          }
          reserve_text(c);
          const std::size_t size = policy_.read_size(*c.ledger);
          if (!policy_.may_read(*c.ledger, size)) {
            // Its bytes wait on its socket for room; or none came yet.
            if (c.ledger->queued) c.stalled = c.stalled_once = true;
            return false;
          }
          reserve_text(c);
          c.stalled = false;
          const std::size_t got = std::min(size, c.queue);
          if (got == 0) {
            // It broke off: the peer shut its side before the body's end.
            if (ended(c)) refuse(c, 413);
            else policy_.none_waiting(*c.ledger);
            return false;
          }
          spend(kCallCost + kByteCost * static_cast<double>(got));
          took(c, got);
          policy_.brought(*c.ledger, got);
          c.have += got;
          c.body_read_at = now_;
          // What it read past the body's end is the next request's; a
          // body of declared length is read to its end and no further.
          if (c.have > c.req().length()) {
            c.carry += c.have - c.req().length();
            c.have = c.req().length();
            if (c.req().declared) read_past_ = true;
          }
          // The text never grows past what the loop reserved for it.
          if (c.have > c.capacity) reserved_past_ = true;
          policy_.body_holds(*c.ledger, c.have);
          if (c.have >= c.req().length()) whole_body(c);
          continue;
        }
        case Conn::At::drain: {
          if (c.queue == 0) {
            if (c.in_client == 0 && c.pushed >= request_size(c)) end(c, true, "drained");
            return false;
          }
          const std::size_t got = std::min({kReadChunk, c.queue, c.drain_left});
          spend(kCallCost);
          took(c, got);
          c.drain_left -= got;
          if (c.drain_left == 0) end(c, true, "drained all");
          continue;
        }
        default: return false;
      }
    }
    return true;
  }

  // The text of `c`'s body takes the capacity its reservation allows (the
  // loop reserves it at once: pages come only as bytes do).
  void reserve_text(Conn& c) { c.capacity = std::max(c.capacity, policy_.capacity(*c.ledger)); }

  void take_head(Conn& c) {
    c.pending = 0;
    c.head_at = now_;
    const Request& r = c.req();
    if (r.refused) return answer_here(c, kRefusal, 403, Conn::After::wait);
    if (r.length() == 0) return to_slot(c);
    BodyStart start;
    start.head_bytes = r.head;
    if (r.declared) start.declared = *r.declared;
    start.limit = server_.body_limit;
    start.time = server_.body_time;
    c.at = Conn::At::body;
    c.place_at = now_;
    c.have = 0;
    c.capacity = 0;
    c.stalled = c.stalled_once = false;
    c.looks_left = r.lands_at_look;
    if (policy_.begin_body(*c.ledger, start))
      reserve_text(c);
    else
      c.parked = policy_.parked(*c.ledger);
  }

  void admitted(Conn& c) {
    if (c.at != Conn::At::body) return;
    reserve_text(c);
    c.stalled = false;
  }

  void whole_body(Conn& c) { to_slot(c); }

  // The room answers a refusal itself, then drains the rest.
  void refuse(Conn& c, int status, Conn::After after = Conn::After::drain) {
    if (c.at != Conn::At::body) return;
    policy_.body_failed(*c.ledger);
    free_ += c.capacity;
    c.have = 0;
    c.capacity = 0;
    answer_here(c, kRefusal, status, after);
  }

  void answer_here(Conn& c, std::size_t bytes, int status, Conn::After after) {
    c.answer_total = bytes;
    c.out_left = bytes;
    c.status = status;
    c.after = after;
    c.taken = 0;
    c.at = Conn::At::send;
    c.answer_at = now_;
    c.delivered = 0;
    auto in = policy_.begin_answer(*c.ledger, c.out_left, c.out_left, 0);
    for (Id id : in.closed) end(conn(id), true, "answers' budget");
    if (!in.in) end(c, true, "answers' budget (own)");
  }

  void answer_out(Conn& c) {
    switch (c.after) {
      case Conn::After::wait:
        c.at = Conn::At::head;
        c.place_at = now_;
        c.pending = std::exchange(c.carry, 0);
        c.have = 0;
        c.capacity = 0;
        policy_.wait_head(*c.ledger, c.pending);
        if (!c.done() && c.pending >= c.req().head) take_head(c);
        break;
      case Conn::After::drain:
        c.at = Conn::At::drain;
        c.drain_left = 64u << 20;
        policy_.drain(*c.ledger, now_ + kDrain);
        break;
      case Conn::After::close: end(c, true, "closed after its answer"); break;
    }
  }

  void to_slot(Conn& c) {
    policy_.leave_room(*c.ledger);
    c.at = Conn::At::slot;
    ready_.push_back(c.id);
  }

  void end(Conn& c, bool by_room, const char* why) {
    if (c.at == Conn::At::closed) return;
    if (c.client.honest && kDebug)
      std::fprintf(stderr, "  %.2f s: %s closed in phase %d: %s\n", seconds(now_ - began_), c.client.shape.c_str(),
                   static_cast<int>(c.at), why);
    if (c.ledger) {
      policy_.forget(c.id);
      c.ledger = nullptr;
    }
    if (c.at != Conn::At::backlog) --open_;
    // What is on its way to the client still arrives, unless bytes the room
    // did not read draw a reset: then the client loses what it has not read.
    const bool answer_on_its_way = (c.answer_total > 0 && c.out_left == 0) || c.at == Conn::At::drain;
    if (c.queue > 0 || c.in_client > 0) reset(c);
    if (!answer_on_its_way && !c.seen.back().whole) {
      c.seen.back().reset = true;
      finish_honest(c);
    }
    c.queue = 0;
    c.at = Conn::At::closed;
    c.closed_at = now_;
    c.closed_by_room = by_room;
    c.out_left = 0;
    if (c.kept >= 0) --kept_[static_cast<std::size_t>(c.kept)].open;
  }

  void sweep() {
    auto swept = policy_.sweep([this] { return ready_.empty() && busy_ == 0; });
    for (Id id : swept.resumed) conn(id).wake = true;
    for (const auto& ending : swept.ended) {
      Conn& c = conn(ending.id);
      if (c.at == Conn::At::body) {
        if (ending.why == Why::no_room) c.refused_for_room = true;
        refuse(c, ending.why == Why::no_room ? 503 : 408);
      } else {
        end(c, true, "swept");
      }
    }
    if (swept.trim) {
      trims_.push_back(now_ - began_);
      free_ = 0;
    }
  }

  // Requests take their slots in the order they came in; each is served in
  // a moment that grows with its body.
  // A slot serves request after request within a step, as each ends.
  void dispatch() {
    for (Time t = now_;;) {
      std::erase_if(serving_, [&](Id id) {
        if (conn(id).slot_done > t) return false;
        finished(conn(id));
        return true;
      });
      while (!ready_.empty() && (server_.slots == 0 || busy_ < server_.slots)) {
        Conn& c = conn(ready_.front());
        ready_.pop_front();
        // Its work opens its session's record: a descriptor must be free.
        if (descriptors_used() >= descriptors_) ++lost_records_;
        ++busy_;
        c.slot_done = t + 2ms + std::chrono::microseconds(c.have / 200);
        serving_.push_back(c.id);
      }
      if (ready_.empty() || serving_.empty()) return;
      Time next = Time::max();
      for (Id id : serving_) next = std::min(next, conn(id).slot_done);
      if (next >= now_ + kTick) return;
      t = next;
    }
  }

  void finished(Conn& c) {
    --busy_;
    free_ += c.capacity;
    c.have = 0;
    c.capacity = 0;
    if (c.at != Conn::At::slot) return;
    c.answer_total = c.req().answer;
    c.status = 200;
    c.taken = 0;
    c.after = Conn::After::wait;
    c.delivered = 0;
    const std::size_t written = std::min(kSend - std::min(kSend, c.in_server), c.answer_total);
    c.in_server += written;
    // The request's thread wrote it: what the client's kernel took of it
    // at once was taken before the room looks.
    deliver(c);
    c.out_left = c.answer_total - written;
    c.at = Conn::At::send;
    c.answer_at = now_;
    // What the model sees beside a reader's: answers in the room whose
    // clients' kernels took bytes within the reader grace (as a slow
    // reader's reads show), or that came within the answer grace.
    std::size_t beside = 0;
    for (const Conn* o : accepted_) {
      if (c.client.promise != Honest::reader) break;
      const Conn& other = *o;
      if (&other == &c || other.at != Conn::At::send || other.out_left == 0) continue;
      const bool young = now_ - other.answer_at < server_.limits.answer_grace;
      const bool read = other.acked_at && now_ - *other.acked_at < server_.limits.reader_grace;
      if (young || read) beside += other.out_left;
    }
    c.beside = beside;
    auto in = policy_.begin_answer(*c.ledger, c.out_left, c.out_left, written);
    for (Id id : in.closed) end(conn(id), true, "answers' budget");
    if (!in.in) end(c, true, "answers' budget (own)");
  }

  // The room holds at most its budgets, by what the model's loop holds.
  void check(Outcome& outcome) {
    const auto& l = server_.limits;
    std::size_t heads = 0, bodies = 0, answers = 0;
    // A connection whose client takes nothing of its answer is closed at
    // the end of its write period: the first one's the kernel fills the
    // client's buffer, the second it takes nothing.
    const Conn* holds_unread = nullptr;
    for (Conn* each : accepted_) {
      Conn& c = *each;
      switch (c.at) {
        case Conn::At::head: heads += c.pending; break;
        case Conn::At::body:
          if (c.queue > 0 && !c.parked && (c.capacity == 0 || c.stalled)) c.waited_for_room = true;
          if (c.capacity == 0)
            heads += c.req().head;
          else
            bodies += c.req().head + c.capacity;
          break;
        case Conn::At::slot: bodies += c.capacity == 0 ? 0 : c.req().head + c.capacity; break;
        case Conn::At::send:
          answers += c.out_left;
          if (!holds_unread && c.out_left > 0 && now_ - c.answer_at > 2 * l.write + 1s) {
            const bool reads = c.read_rate > 0 || c.take_first >= c.answer_total;
            if (!reads) holds_unread = &c;
          }
          break;
        default: break;
      }
    }
    // A third of the places or more are kept, past their first seconds, by
    // connections the room leaves their places by its rules: bodies whose
    // bytes came and wait for room, heads and bodies that brought more a
    // second than half the places did (by the model's bytes), and answers
    // whose clients' kernels took bytes within the reader grace. (Past a
    // third, the places that turn over no longer bring the others in at the
    // pace the door's figure counts on: beside renewed small holders that
    // wait for room in two fifths of the places, a call waited 9.1 s where
    // that figure was 7.55 s.)
    if (l.connections != 0 && open_ >= l.connections && door_waits_) {
      std::vector<double>& rates = rates_;
      rates.clear();
      for (const Conn* c : accepted_)
        if (c->at == Conn::At::head || c->at == Conn::At::body) rates.push_back(place_rate(*c));
      std::size_t kept = 0;
      if (!rates.empty()) {
        auto middle = rates.begin() + static_cast<std::ptrdiff_t>((rates.size() - 1) / 2);
        std::nth_element(rates.begin(), middle, rates.end());
        const double half = *middle;
        for (const Conn* o : accepted_) {
          const Conn& c = *o;
          if (c.at == Conn::At::send) {
            if (c.acked_at && now_ - *c.acked_at < l.reader_grace) ++kept;
            continue;
          }
          if ((c.at != Conn::At::head && c.at != Conn::At::body) || now_ - c.place_at < 2s) continue;
          const bool waits = c.at == Conn::At::body && c.queue > 0 && !c.parked && (c.capacity == 0 || c.stalled);
          if (waits || place_rate(c) > half) ++kept;
        }
      }
      if (3 * kept >= l.connections) places_kept_.push_back(now_);
      kept_shares_.emplace_back(now_, static_cast<double>(kept) / static_cast<double>(l.connections));
    }
    auto at = [&] { return " at " + std::to_string(seconds(now_ - began_)) + " s"; };
    if (l.head_budget != 0 && heads > l.head_budget) outcome.fail("heads past their budget" + at());
    if (l.body_budget != 0 && bodies > l.body_budget)
      outcome.fail("bodies past their budget: " + std::to_string(bodies) + at());
    if (l.answer_budget != 0 && answers > l.answer_budget) outcome.fail("answers past their budget" + at());
    if (reserved_past_) {
      outcome.fail("a body's text grew past its reservation" + at());
      reserved_past_ = false;
    }
    if (read_past_) {
      outcome.fail("a body was read past its end, into the next request" + at());
      read_past_ = false;
    }
    if (holds_unread) outcome.fail(holds_unread->client.shape + ", which reads nothing, still holds its answer" + at());
    if (lost_records_ > 0) {
      outcome.fail(std::to_string(lost_records_) + " requests found no descriptor for their records" + at());
      lost_records_ = 0;
    }
  }

  const Server server_;
  Policy policy_;
  const double cpu_;
  double cpu_left_ = 0;
  Duration stop_from_{};
  Duration stop_for_{};
  bool was_stopped_ = false;
  std::size_t free_ = 0;
  Time now_ = Time{} + 1000s;
  Time began_ = now_;
  std::vector<std::shared_ptr<const Client>> clients_;
  struct Kept {
    std::shared_ptr<const Client> client;
    int count;
    Duration until;
    std::function<Client(const Client&)> vary;
    int open = 0;
  };
  std::vector<Kept> kept_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::deque<Id> backlog_;
  std::vector<std::pair<Time, Id>> retries_;
  std::vector<Id> live_;  // open, or with bytes still on their way to the client
  // Of them, those whose sockets may move bytes at this step: all but the
  // closed ones that can move no more, or none for a while (those wait in
  // `dozing_`, with until when).
  std::vector<Conn*> active_;
  std::vector<std::pair<Time, Conn*>> dozing_;
  // Of `live_`, in its order, those the loop accepted (those closed since
  // its last round among them): all the loop's steps look at but the moving
  // of bytes.
  std::vector<Conn*> accepted_;
  std::vector<Id> turn_;      // of them, those with something to do at this step
  std::vector<double> rates_;  // what the places brought a second, at this step
  std::vector<Id> serving_;
  std::deque<Id> ready_;
  std::size_t busy_ = 0;
  int honest_open_ = 0;
  Id next_turn_ = 0;  // where the loop's round goes on
  bool reserved_past_ = false;
  bool read_past_ = false;
  const std::size_t descriptors_;
  std::size_t open_ = 0;  // accepted and not closed
  std::size_t lost_records_ = 0;
  Time resting_until_{};
  std::vector<Duration> trims_;  // when freed memory went back to the system
  std::vector<Time> places_kept_;
  std::vector<std::pair<Time, double>> kept_shares_;  // of the places, at each step a connection waited at the door
  bool door_waits_ = false;
  long ticks_ = 0;
  std::function<void(Outcome&)> observer_;
};

// A request whose body of `bytes` is sent at once with its head.
Request body(std::size_t bytes) {
  Request r;
  r.declared = bytes;
  r.burst = bytes;
  return r;
}

// The attacker shapes met so far. A crowd comes over its first second and
// keeps coming, `per_second` more each second, or is kept at its size.
enum class Shape {
  crawlers,        // declare the largest body, bring a sixteenth of it, then 300 bytes a second
  pacers,          // the largest body at the pace that makes it whole at 95% of its deadline
  full_speed,      // the largest body, as fast as the room reads it
  grabbers,        // half of the largest body at once, then nothing
  declared_only,   // the head of the largest body, and no byte of it
  declared_heads,  // the same with a 60 KiB head
  small_holders,   // 60,000 bytes of a small body of 64,000, then nothing
  chunk_crawlers,  // a chunked body, 16 KiB at once, then 300 bytes a second
  small_flood,     // whole bodies of 1,048,000 bytes, again as soon as answered
  dripping_heads,  // 63 KiB of a head, then a byte every 2.9 s
  fresh_heads,     // 15 KiB of a head that never ends
  idle,            // connect and send nothing
  non_readers,     // ask for a large answer and never read it
  takers,          // take 70 KB of a 6 MB answer, then 300 bytes a second
  refusals,        // heads the room refuses, their answers half read, half not
  stoppers,        // declare a body of two bytes and send one
  drippers,        // a whole request, then a byte of the next head every 0.9 s
  chunk_stallers,  // a chunked body of 31 MiB at once, then nothing
  opening_drippers,  // 30 bytes of a head, then a byte every 0.5 s, never ending it
};

// Draws one attacker of a crowd from the ranges its shape's neighbours
// take (how much it opens with, how fast it goes, how far, how much it
// asks for), with a random source of its own.
using Vary = std::function<void(Client&, std::mt19937&)>;

struct Crowd {
  Shape shape;
  int at_start;
  int per_second;
  bool renewed = false;  // the first `at_start` are kept open, each that ends replaced
  Duration from{};       // when the crowd comes, and until when
  Duration until = Duration::max();
  Vary vary = nullptr;
};

Client attacker(Shape shape, const Server& server) {
  const std::size_t largest = server.body_limit;
  Client k;
  k.shape = "attacker " + std::to_string(static_cast<int>(shape));
  Request& r = k.requests.front();
  switch (shape) {
    case Shape::crawlers:
      r.declared = largest;
      r.burst = largest / 16;
      r.rate = 300;
      k.slow = true;
      break;
    case Shape::pacers:
      r.declared = largest;
      r.rate = static_cast<double>(largest) / (0.95 * seconds(server.body_time));
      k.slow = true;
      break;
    case Shape::full_speed:
      r.declared = largest;
      r.burst = largest;
      break;
    case Shape::grabbers:
      r.declared = largest;
      r.burst = largest / 2;
      r.stop_at = largest / 2;
      k.slow = true;
      break;
    case Shape::declared_only:
    case Shape::declared_heads:
      r.declared = largest;
      r.stop_at = 0;
      if (shape == Shape::declared_heads) r.head = 60 * 1024;
      k.slow = true;
      break;
    case Shape::small_holders:
      r.declared = 64'000;
      r.burst = 60'000;
      r.stop_at = 60'000;
      k.slow = true;
      break;
    case Shape::chunk_crawlers:
      r.chunked = true;
      r.body = largest;
      r.burst = 16 * 1024;
      r.rate = 300;
      k.slow = true;
      break;
    case Shape::small_flood:
      r.declared = 1'048'000;
      r.burst = 1'048'000;
      k.requests.assign(1000, r);
      break;
    case Shape::dripping_heads:
      r.head = server.limits.head_limit - 1;
      r.head_first = 63 * 1024;
      r.drip = 2900ms;
      break;
    case Shape::fresh_heads:
      r.head = server.limits.head_limit - 1;
      r.head_first = 15 * 1024;
      r.drip = 3600s;
      break;
    case Shape::idle:
      r.head = 200;
      r.head_first = 0;
      r.drip = 3600s;
      break;
    case Shape::non_readers:
      r.answer = server.large_answer;
      k.take_first = 0;
      k.read_rate = 0;
      break;
    case Shape::takers:
      r.answer = std::min<std::size_t>(6'000'000, server.large_answer);
      k.take_first = 70'000;
      k.read_rate = 300;
      break;
    case Shape::refusals: r.refused = true; break;
    case Shape::stoppers:
      r.declared = 2;
      r.burst = 1;
      r.stop_at = 1;
      k.slow = true;
      break;
    case Shape::drippers: {
      Request next;
      next.head_first = 0;
      next.drip = 900ms;
      k.requests = {body(150), next};
      break;
    }
    case Shape::chunk_stallers:
      r.chunked = true;
      r.body = largest;
      r.burst = r.stop_at = largest - std::min(largest / 2, std::size_t{1} << 20);
      k.slow = true;
      break;
    case Shape::opening_drippers:
      r.head = 2048;
      r.head_first = 30;
      r.drip = 500ms;
      break;
  }
  return k;
}

// Draws from a range, evenly or evenly in its logarithm.
std::size_t between(std::mt19937& random, std::size_t lo, std::size_t hi) {
  return std::uniform_int_distribution<std::size_t>(lo, std::max(lo, hi))(random);
}
std::size_t log_between(std::mt19937& random, std::size_t lo, std::size_t hi) {
  const double drawn = std::exp(std::uniform_real_distribution<double>(std::log(static_cast<double>(lo)),
                                                                        std::log(static_cast<double>(std::max(lo, hi))))(random));
  return std::clamp(static_cast<std::size_t>(drawn), lo, std::max(lo, hi));
}
Duration millis_between(std::mt19937& random, int lo, int hi) {
  return milliseconds(std::uniform_int_distribution<int>(lo, hi)(random));
}

// The ranges each shape's neighbours take: what one that stopped sent (a
// byte to a step and more), what a dripping head opens with and how often
// it drips, how much a fresh head sends, how near its deadline a pacer
// ends (before it and just past it), how fast a crawler crawls after how
// much, how much a chunked body sends before it stops or crawls, how large
// an answer that is never read is.
Vary neighbours(Shape shape, const Server& server) {
  const std::size_t largest = server.body_limit;
  switch (shape) {
    case Shape::stoppers:
      return [](Client& k, std::mt19937& random) {
        Request& r = k.requests.front();
        r.declared = log_between(random, 2, std::size_t{1} << 20);
        r.burst = r.stop_at = log_between(random, 1, std::min<std::size_t>(*r.declared - 1, 96 * 1024));
      };
    case Shape::drippers:
      return [](Client& k, std::mt19937& random) {
        Request& next = k.requests.back();
        next.head_first = between(random, 0, 64);
        next.drip = millis_between(random, 200, 900);
      };
    case Shape::opening_drippers:
      return [](Client& k, std::mt19937& random) {
        Request& r = k.requests.front();
        r.head_first = between(random, 0, 64);
        r.drip = millis_between(random, 200, 900);
      };
    case Shape::fresh_heads:
      return [](Client& k, std::mt19937& random) { k.requests.front().head_first = between(random, 1024, 63 * 1024); };
    case Shape::pacers:
      return [largest, time = server.body_time](Client& k, std::mt19937& random) {
        const double ends = std::uniform_real_distribution<double>(0.8, 1.15)(random) * seconds(time);
        k.requests.front().rate = static_cast<double>(largest) / ends;
      };
    case Shape::crawlers:
      return [largest](Client& k, std::mt19937& random) {
        k.requests.front().burst = between(random, 0, largest / 4);
        k.requests.front().rate = static_cast<double>(between(random, 256, 2000));
      };
    case Shape::chunk_stallers:
      return [largest](Client& k, std::mt19937& random) {
        Request& r = k.requests.front();
        r.burst = between(random, std::min(largest / 2, std::size_t{1} << 20), largest - largest / 16);
        r.stop_at = kAll;
        r.rate = 0;
        if (random() % 2) r.rate = static_cast<double>(between(random, 256, 1000));
        else r.stop_at = r.burst;
      };
    case Shape::non_readers:
      return [](Client& k, std::mt19937& random) {
        k.requests.front().answer = log_between(random, kSend + kReceiveFirst + 1024, 12u << 20);
      };
    case Shape::small_holders:
      return [](Client& k, std::mt19937& random) {
        Request& r = k.requests.front();
        r.declared = log_between(random, 16 * 1024, std::size_t{1} << 20);
        r.burst = r.stop_at = between(random, *r.declared / 2, *r.declared - 1);
      };
    case Shape::declared_only:
      return [largest](Client& k, std::mt19937& random) {
        k.requests.front().declared = log_between(random, std::size_t{1} << 20, largest);
      };
    default: return nullptr;
  }
}


struct Promised {
  Honest kind;
  Client client;
};

std::vector<Promised> honest_clients(const Server& server, Duration length, std::mt19937& random) {
  std::vector<Promised> clients;
  auto at = [&](double from, double to) {
    return at_seconds(std::uniform_real_distribution<double>(from, std::max(from, to))(random));
  };
  const double end = seconds(length);
  auto add = [&](Honest kind, Client k) {
    k.honest = true;
    k.promise = kind;
    clients.push_back({kind, std::move(k)});
  };
  for (int i = 0; i < 3; ++i) {
    Client k;
    k.shape = "tiny body";
    k.start = at(2, end - 2);
    k.requests = {body(150)};
    add(Honest::tiny, k);
  }
  for (std::size_t bytes : {std::size_t{200'000}, server.limits.small_body}) {
    Client k;
    k.shape = "quick body of " + std::to_string(bytes);
    k.start = at(2, end - 2);
    k.requests = {body(bytes)};
    add(Honest::quick, k);
  }
  {
    Client k;
    k.shape = "body in pieces";
    k.start = at(2, end - 4);
    Request r;
    r.declared = 500'000;
    r.pieces = 5;
    r.gap = 500ms;
    k.requests = {r};
    add(Honest::pieces, k);
  }
  {
    Client k;
    k.shape = "chunked body";
    k.start = at(2, end - 5);
    Request r;
    r.chunked = true;
    r.body = 300'000;
    r.burst = 20'000;
    r.rate = 100'000;
    k.requests = {r};
    add(Honest::chunked, k);
  }
  {
    Client k;
    k.shape = "pacer";
    k.start = at(0.5, 10);
    Request r;
    r.declared = server.body_limit / 4;
    r.rate = static_cast<double>(*r.declared) / (0.8 * seconds(server.body_time));
    k.requests = {r};
    add(Honest::pacer, k);
  }
  {
    Client k;
    k.shape = "reader";
    k.start = at(0, 3);
    k.requests.front().answer = server.large_answer / 3 * 2;
    k.take_first = 0;
    k.read_rate = 6'000;
    k.slow_for = 20s;
    k.receive_buffer = 64 * 1024;
    add(Honest::reader, k);
  }
  const double longest = std::min(10.0, seconds(server.limits.head) - 1.5);
  for (const std::size_t head : {std::size_t{27}, std::size_t{1024}}) {
    Client k;
    k.shape = "paused head of " + std::to_string(head);
    k.start = at(2, end - longest - 2);
    k.requests.front().head = head;
    k.requests.front().head_first = 13;
    k.requests.front().pause = at(1, longest);
    add(Honest::paused, k);
  }
  {
    Client k;
    k.shape = "keep-alive";
    k.start = at(2, end - 3);
    Request r = body(150);
    r.think = 500ms;
    k.requests = {r, r, r};
    add(Honest::keep_alive, k);
  }
  {
    Client k;
    k.shape = "large head";
    k.start = at(2, end - 2);
    Request r = body(150);
    r.head = 32 * 1024;
    k.requests = {r};
    add(Honest::large_head, k);
  }
  {
    Client k;
    k.shape = "slow starter";
    k.start = at(2, end - 2);
    Request r = body(150);
    r.head_first = 0;
    r.pause = 300ms;
    k.requests = {r};
    add(Honest::slow_start, k);
  }
  {
    Client k;
    k.shape = "pipeline";
    k.start = at(2, end - 3);
    k.pipelined = true;
    k.requests = {body(150), body(2'000), body(150)};
    add(Honest::pipeline, k);
  }
  {
    Client k;
    k.shape = "half-closed";
    k.start = at(2, end - 2);
    k.half_close = true;
    k.requests = {body(150)};
    add(Honest::half_closed, k);
  }
  if (server.body_limit > (5u << 20)) {
    Client k;
    k.shape = "large event";
    k.start = at(2, end - 6);
    k.requests = {body(5u << 20)};
    add(Honest::large_event, k);
  }
  {
    // Drawn last, so that the clients before it are drawn as they were.
    Client k;
    k.shape = "tiny body after its head";
    k.start = at(2, end - 2);
    Request r = body(150);
    r.lands_at_look = std::uniform_int_distribution<int>(1, 4)(random);
    k.requests = {r};
    add(Honest::tiny, k);
  }
  return clients;
}

// Once every crowd has gone and every body it sent has had its time, at
// `at`: bodies that fill every room at once, each sent whole with its head
// (the largest in the general room, bodies of 1 MiB in the small bodies'
// room, short ones whose bytes are all there in the express room). The room
// has come back whole when none of them waits for room.
void add_aftermath(std::vector<Promised>& clients, const Server& server, Duration at) {
  const Limits& l = server.limits;
  const std::size_t head = Request{}.head;
  const std::size_t express_room = l.express_room ? l.express_room : l.body_budget / 16;
  const std::size_t small_room = l.small_room ? l.small_room : l.body_budget / 8;
  const std::size_t general_room = l.body_budget - express_room - small_room;
  // Each room to its last byte: as many bodies of `bytes` as fit, and one
  // of what is left (after the others, in the room the others leave it).
  std::vector<std::size_t> rest;
  auto fill = [&](std::size_t room, std::size_t bytes, const char* shape) {
    auto add = [&](std::size_t length) {
      Client k;
      k.shape = shape;
      k.honest = true;
      k.promise = Honest::aftermath;
      k.start = at;
      k.requests = {body(length)};
      clients.push_back({Honest::aftermath, std::move(k)});
    };
    for (std::size_t i = 0; i < room / (head + bytes); ++i) add(bytes);
    const std::size_t left = room % (head + bytes);
    if (left > head) rest.push_back(left - head);
    (void)add;
  };
  fill(express_room, std::min(l.express_body, kWindowFirst - head), "short body after the crowd");
  fill(small_room, l.small_body, "small body after the crowd");
  fill(general_room, server.body_limit, "largest body after the crowd");
  for (std::size_t length : rest) {
    Client k;
    k.shape = "the rest of a room after the crowd";
    k.honest = true;
    k.promise = Honest::aftermath;
    k.start = at + 100ms;
    k.requests = {body(length)};
    clients.push_back({Honest::aftermath, std::move(k)});
  }
}

// A body that, by its client's program, holds room longer than a rate
// window: such crowds may fill the room in the queue time-out before an
// honest body, and then it may be refused with 503.
bool holds_room(const Client& k) { return k.slow && !k.honest; }

struct Mix {
  std::string name;
  std::vector<Crowd> crowds;
  std::size_t descriptors = kDescriptors;  // the server's limit on open descriptors
  double cpu = 1.0;             // the loop's share of a core
  bool aftermath = false;       // bodies that fill every room come once it is over
};

void check_promises(const Sim& sim, Outcome& outcome);

// Runs one mix with one seed; what the honest clients did not get.
Outcome run_mix(const Server& server_in, const Mix& mix, Duration length, unsigned seed) {
  std::mt19937 random(seed);
  // The attackers' own shapes are drawn apart, so that the crowds and the
  // honest clients of a seed are drawn as they were.
  auto varied = std::make_shared<std::mt19937>(seed ^ 0x9e3779b9u);
  const Server server = under_descriptors(server_in, mix.descriptors);
  Sim sim(server, mix.cpu, mix.descriptors);
  for (const Crowd& crowd : mix.crowds) {
    Client shape = attacker(crowd.shape, server);
    shape.start = crowd.from;
    auto one = [&, vary = crowd.vary](Client k) {
      if (vary) vary(k, *varied);
      return k;
    };
    const Duration until = std::min(crowd.until, length);
    if (crowd.renewed)
      sim.keep_open(shape, crowd.at_start, until,
                    crowd.vary ? std::function<Client(const Client&)>([vary = crowd.vary, varied](const Client& k) {
                      Client drawn = k;
                      vary(drawn, *varied);
                      return drawn;
                    })
                               : nullptr);
    for (int i = 0; i < (crowd.renewed ? 0 : crowd.at_start); ++i) {
      Client k = one(shape);
      k.start = crowd.from + at_seconds(std::uniform_real_distribution<double>(0, 1)(random));
      if (crowd.shape == Shape::refusals) k.take_first = i % 2 ? 0 : kAll, k.read_rate = i % 2 ? 0 : kNever;
      sim.add(k);
    }
    if (crowd.per_second > 0) {
      const auto every = std::chrono::duration_cast<Duration>(1s) / crowd.per_second;
      int i = 0;
      for (Duration t = crowd.from + every; t < until; t += every, ++i) {
        Client k = one(shape);
        k.start = t;
        if (crowd.shape == Shape::refusals) k.take_first = i % 2 ? 0 : kAll, k.read_rate = i % 2 ? 0 : kNever;
        sim.add(k);
      }
    }
  }
  if (kDebug) {
    std::fprintf(stderr, "mix %s: descriptors %zu cpu %.2f\n", mix.name.c_str(), mix.descriptors, mix.cpu);
    for (const Crowd& crowd : mix.crowds)
      if (crowd.at_start || crowd.per_second)
        std::fprintf(stderr, "  shape %d: %d at start, %d a second%s\n", static_cast<int>(crowd.shape), crowd.at_start,
                     crowd.per_second, crowd.renewed ? ", renewed" : "");
  }
  auto honest = honest_clients(server, length, random);
  // Every body a crowd sent has had its time (and a queue time more, for a
  // wait for room at its end), plus a moment.
  const Duration after = length + server.body_time + 2 * server.limits.queue + 5s;
  if (mix.aftermath) add_aftermath(honest, server, after);
  for (const auto& p : honest) sim.add(p.client);
  Outcome outcome;
  // Long enough for every honest client to be whole, whatever waits.
  sim.run(length, after + 20s, outcome);

  check_promises(sim, outcome);
  return outcome;
}

// What each honest client was promised, against what it read.
void check_promises(const Sim& sim, Outcome& outcome) {
  const Server& server = sim.server();
  // Promised times hold for a loop with half a core at least; a loop
  // starved of its core answers as late as it runs, but answers.
  const auto within = [&](Duration bound) { return sim.cpu() >= 0.5 ? bound : Duration::max() / 2; };
  const auto& l = server.limits;
  const std::size_t express_room = l.express_room ? l.express_room : l.body_budget / 16;
  const std::size_t small_room = l.small_room ? l.small_room : l.body_budget / 8;
  const std::size_t general_room = l.body_budget - express_room - small_room;
  const auto& conns = sim.conns();
  // Bodies whose clients hold room by their programs (they stop, crawl or
  // pace) and that came in the queue time and one and a half rate windows
  // before `t` (as long as a stopped body may keep its room: it is measured
  // once it reads, and one stopped while it waited for more room waits its
  // queue time): when what they may hold by `t` for the bytes they sent (a
  // sixteenth more, and a first step) is more than `room`, they may fill the
  // room a body waits for to the end of its wait, whatever the order. What
  // they only declared holds no room.
  auto crowded = [&](Time t, std::size_t room, bool small_only) {
    std::size_t held = 0;
    const auto hold_time = l.queue + l.rate_window * 3 / 2 + kSweep;
    for (const auto& c : conns) {
      const Request& r = c->client.requests.front();
      if (!holds_room(c->client) || r.length() == 0) continue;
      if (small_only && r.length() > l.small_body) continue;
      if (c->connected > t || c->connected + hold_time < t) continue;
      const double sent = static_cast<double>(r.burst) + r.rate * seconds(t - c->connected);
      const auto brought = static_cast<std::size_t>(std::min({sent, static_cast<double>(r.length()),
                                                              static_cast<double>(r.stop_at)}));
      held += r.head + std::min(r.length(), brought + brought / 16 + l.chunk_room);
    }
    return held > room;
  };
  // Large bodies that keep a pace (by their programs), came before `of` and
  // were not whole when it came: when they fill the general room, it waits.
  auto paced_ahead = [&](const Conn& of) {
    std::size_t ahead = of.client.requests.front().length();
    for (const auto& c : conns) {
      const Request& r = c->client.requests.front();
      if (c.get() == &of || !r.declared || r.length() <= l.small_body) continue;
      const bool paces = (r.rate > 0 && r.burst == 0 && r.stop_at == kAll) || r.burst == r.length();
      if (!paces || c->connected >= of.connected) continue;
      if (c->seen.front().whole && *c->seen.front().whole < of.connected) continue;
      ahead += r.head + r.length();
    }
    return ahead > general_room;
  };
  // A body is refused for want of room only once its bytes waited for it:
  // one none of whose bytes came is refused for coming too slowly.
  for (const auto& c : conns)
    if (c->refused_for_room && !c->waited_for_room) {
      outcome.fail(c->client.shape + " at " + std::to_string(seconds(c->client.start)) +
                   " s: refused for want of room, though none of its bytes waited for it");
      break;
    }
  for (const auto& c : conns) {
    if (!c->client.honest) continue;
    const std::string who = c->client.shape + " at " + std::to_string(seconds(c->client.start)) + " s";
    const Request& r = c->client.requests.front();
    const Seen& first = c->seen.front();
    auto describe = [&](const Seen& s) {
      if (s.reset) return std::string(" (closed without its answer)");
      if (!s.whole) return std::string(" (no answer)");
      return " (" + std::to_string(s.status) + " after " + std::to_string(seconds(*s.whole - s.sent)) + " s)";
    };
    const bool answered = first.whole && first.status == 200;
    // At the connection limit a connection waits its turn at the door, as
    // long as places take to turn over: 5 s behind as many as the server
    // holds, and a second more for each half as many again ahead of it in
    // the accept queue (which holds more than the places). Bodies whose
    // bytes came and wait for room keep their places while they wait, and
    // then for as long as one that stops keeps its room and, refused, has
    // the rest of its request drained with its descriptor held, and heads and
    // bodies that bring more than half the places keep theirs, as do
    // answers whose peers are seen to take them: when such keep a third of
    // the places, that long more, and those ahead of it in the accept queue
    // come in through the places that turn over, not all of them, so the
    // rest of the figure grows as their share falls (beside crowds that
    // keep two fifths to two thirds of the places as each round of them
    // comes in, connections waited 24.1 s and 28.2 s where the figure by
    // all the places was 22.7 s). Its time runs from when the accept queue
    // took it.
    if (c->at != Conn::At::backlog) {
      const double places = static_cast<double>(l.connections);
      const double beyond = l.connections == 0 ? 0 : std::max(0.0, static_cast<double>(c->ahead) - places);
      const bool kept = sim.places_kept(c->connected, c->accepted_at);
      const Duration waiters = kept ? Duration(l.queue + l.rate_window * 3 / 2 + kDrain) : Duration{};
      const double turning = kept ? std::max(sim.turning_over(c->connected, c->accepted_at), 0.01) : 1.0;
      const Duration door = at_seconds(seconds(5s + at_seconds(beyond / (places / 2))) / turning) + waiters;
      if (c->accepted_at - c->connected > within(door))
        outcome.fail(who + ": waited " + std::to_string(seconds(c->accepted_at - c->connected)) + " s at the door, behind " +
                     std::to_string(c->ahead) + " (at most " + std::to_string(seconds(door)) + " s)");
    }
    auto took = [&](const Seen& s) { return *s.whole - std::max(s.sent, c->accepted_at); };
    switch (c->client.promise) {
      case Honest::tiny:
      case Honest::large_head:
        if (!answered || took(first) > within(1s))
          outcome.fail(who + ": not answered within a second" + describe(first));
        break;
      case Honest::slow_start:
        if (!answered || took(first) > within(1300ms))
          outcome.fail(who + ": not answered within a second of its request" + describe(first));
        break;
      case Honest::keep_alive:
      case Honest::pipeline: {
        bool all = c->seen.size() == c->client.requests.size();
        for (const Seen& s : c->seen) all = all && s.whole && s.status == 200 && took(s) <= within(1s);
        if (!all)
          outcome.fail(who + ": " + std::to_string(c->seen.size()) + " requests, not all answered within a second" +
                       describe(c->seen.back()));
        break;
      }
      case Honest::quick:
      case Honest::pieces:
      case Honest::chunked: {
        // A starved loop reads the bodies ahead of it as slowly as it runs.
        // It waits only for small bodies: those may fill the rooms it may
        // take, or the small bodies' room while bodies of any size fill the
        // rest.
        const bool excused = first.whole && first.status == 503 &&
                             (sim.cpu() < 0.5 || crowded(first.sent, small_room + general_room, true) ||
                              (crowded(first.sent, small_room, true) &&
                               crowded(first.sent, small_room + general_room, false)));
        if (!answered && !excused) outcome.fail(who + ": not answered" + describe(first));
        break;
      }
      case Honest::pacer: {
        const bool excused =
            first.whole && first.status == 503 && (paced_ahead(*c) || crowded(first.sent, general_room, false));
        // Its time runs from when the system's queue took its connection:
        // while that queue is full, the kernel turns a connection away before
        // the room can see it, and it gets in as others leave the queue, in
        // an order no rule of the room's decides.
        const Time from = std::max(first.sent, c->connected);
        const bool in_time = answered && *first.whole - from <= within(server.body_time + l.queue + 2s);
        if (!in_time && !excused) outcome.fail(who + ": not whole in time" + describe(first));
        break;
      }
      case Honest::reader: {
        const bool excused = c->beside && *c->beside + r.answer > l.answer_budget;
        if (!answered && !excused)
          outcome.fail(who + ": got " + std::to_string(c->taken) + " bytes of its answer" + describe(first));
        break;
      }
      case Honest::paused:
        if (!answered && !c->below_half)
          outcome.fail(who + " (pause " + std::to_string(seconds(r.pause)) + " s): not answered" + describe(first));
        break;
      case Honest::half_closed:
        if (!answered || took(first) > within(1s))
          outcome.fail(who + ": not answered within a second" + describe(first));
        break;
      case Honest::aftermath:
        if (!answered || *first.whole - first.sent > 2s || c->waited_for_room)
          outcome.fail(who + ": the room had not come back whole" + describe(first) +
                       (c->waited_for_room ? ", waited for room" : ""));
        break;
      case Honest::large_event: {
        const bool excused =
            first.whole && first.status == 503 && (paced_ahead(*c) || crowded(first.sent, general_room, false));
        if (!answered && !excused) outcome.fail(who + ": not answered" + describe(first));
        break;
      }
    }
  }
}

// The mixes met so far, each alone and some together.
std::vector<Mix> mixes() {
  return {
      {"pacers at their deadline's pace", {{Shape::pacers, 20, 0}}},
      {"new non-readers every second", {{Shape::non_readers, 0, 1}}},
      {"heads that bring a byte per window", {{Shape::dripping_heads, 1000, 20, true}}},
      {"crawlers and declared heads", {{Shape::crawlers, 70, 0}, {Shape::declared_only, 20, 2}}},
      {"full-speed large bodies", {{Shape::full_speed, 40, 1}}},
      {"large heads that wait for room", {{Shape::declared_heads, 600, 0, true}, {Shape::full_speed, 8, 1}}},
      {"grabbers", {{Shape::grabbers, 20, 1}}},
      {"small holders", {{Shape::small_holders, 1900, 0}, {Shape::full_speed, 8, 0}}},
      {"small holders beside pacers", {{Shape::small_holders, 1500, 0}, {Shape::pacers, 20, 0}}},
      {"chunked crawlers", {{Shape::chunk_crawlers, 40, 1}}},
      {"answer takers", {{Shape::takers, 40, 0}}},
      {"refusal floods", {{Shape::refusals, 0, 200}}},
      {"fresh heads", {{Shape::fresh_heads, 2300, 400}}},
      {"a flood of whole small bodies", {{Shape::small_flood, 300, 0, true}}},
      {"idle connections at the limit", {{Shape::idle, 2100, 0}}, 2048},
      {"fresh heads at the connection limit", {{Shape::fresh_heads, 2300, 400}}, 2048},
      {"mixes that take turns",
       {{Shape::pacers, 20, 0, false, 0s, 20s},
        {Shape::small_holders, 800, 0, false, 15s, 40s},
        {Shape::fresh_heads, 1200, 100, false, 25s, 45s},
        {Shape::non_readers, 0, 1, false, 10s, 50s}}},
      {"pacers, non-readers and dripping heads",
       {{Shape::pacers, 20, 0}, {Shape::non_readers, 0, 1}, {Shape::dripping_heads, 600, 10, true}}},
      {"a starved loop", {{Shape::pacers, 20, 0}, {Shape::small_flood, 300, 0, true}, {Shape::dripping_heads, 400, 10, true}},
       kDescriptors, 0.01},
      {"tiny stoppers at the connection limit", {{Shape::stoppers, 1900, 0, true}}, 2048},
      {"drippers at the connection limit", {{Shape::drippers, 2100, 0, true}}, 2048},
      {"small holders renewed at the connection limit", {{Shape::small_holders, 1900, 0, true}}, 2048},
      {"silent declarers", {{Shape::declared_only, 20, 0, true}}},
      {"fresh heads at the connection limit on a starved loop",
       {{Shape::fresh_heads, 1500, 50}, {Shape::small_flood, 100, 0, true}}, 2048, 0.005},
  };
}

// A mix of every shape, each crowd of a random size (none at times), on a
// loop with a core of its own or half of one, with or without a connection
// limit.
Mix random_mix_of_last_round(std::mt19937& random);

Mix random_mix(std::mt19937& random) {
  auto pick = [&](int most) { return std::uniform_int_distribution<int>(0, most)(random); };
  auto some = [&](int most) { return pick(2) == 0 ? 0 : pick(most); };
  Mix mix = random_mix_of_last_round(random);
  // Stoppers and drippers crowd a server at its descriptor limit; below it
  // a few of them hold what they brought.
  const int at_limit = mix.descriptors < kDescriptors ? 10 : 1;
  mix.crowds.push_back({Shape::declared_only, some(20), 0, true});
  mix.crowds.push_back({Shape::stoppers, some(190 * at_limit), some(2 * at_limit), true});
  mix.crowds.push_back({Shape::drippers, some(120 * at_limit), 0, true});
  return mix;
}

// The random mix of the last round, and crowds of each shape's neighbours,
// each attacker drawn from its shape's ranges.
Mix random_mix_of_neighbours(std::mt19937& random, const Server& server) {
  auto pick = [&](int most) { return std::uniform_int_distribution<int>(0, most)(random); };
  auto some = [&](int most) { return pick(2) == 0 ? 0 : pick(most); };
  Mix mix = random_mix(random);
  const int at_limit = mix.descriptors < kDescriptors ? 10 : 1;
  auto add = [&](Shape shape, int at_start, int per_second, bool renewed) {
    mix.crowds.push_back({shape, at_start, per_second, renewed, 0s, Duration::max(), neighbours(shape, server)});
  };
  add(Shape::stoppers, some(190 * at_limit), 0, true);
  add(Shape::drippers, some(100 * at_limit), 0, true);
  add(Shape::opening_drippers, some(200 * at_limit), 0, true);
  add(Shape::fresh_heads, some(600), some(50), false);
  add(Shape::pacers, some(20), 0, false);
  add(Shape::crawlers, some(40), 0, false);
  add(Shape::chunk_stallers, some(8), 0, true);
  add(Shape::non_readers, some(20 * at_limit), some(1), true);
  add(Shape::small_holders, some(800), 0, false);
  add(Shape::declared_only, some(20), some(1), true);
  // Small holders renewed as they give way, up to the connection limit:
  // drawn from a random source of their own, so that the crowds above are
  // drawn as they were.
  const int holders = some(190 * at_limit);
  mix.crowds.push_back({Shape::small_holders, holders, 0, true, 0s, Duration::max(),
                        [own = std::make_shared<std::mt19937>(random()), vary = neighbours(Shape::small_holders, server)](
                            Client& k, std::mt19937&) { vary(k, *own); }});
  return mix;
}

// The random mix of the round before, drawn the way it drew it, so that its
// seeds meet the same crowds (1255, 1305, 1337 and 1408: an honest 8 MiB
// body beside a renewed crowd of 32 MiB heads that send no body).
Mix random_mix_of_last_round(std::mt19937& random) {
  auto pick = [&](int most) { return std::uniform_int_distribution<int>(0, most)(random); };
  auto some = [&](int most) { return pick(2) == 0 ? 0 : pick(most); };
  Mix mix{"random",
          {
              {Shape::crawlers, some(70), 0},
              {Shape::pacers, some(20), 0},
              {Shape::full_speed, some(20), some(1)},
              {Shape::grabbers, some(20), some(1)},
              {Shape::declared_only, some(20), some(2)},
              {Shape::declared_heads, some(600), 0, true},
              {Shape::small_holders, some(1000), 0},
              {Shape::chunk_crawlers, some(20), some(1)},
              {Shape::small_flood, some(100), 0, true},
              {Shape::dripping_heads, some(800), some(15), true},
              {Shape::fresh_heads, some(1500), some(100)},
              {Shape::idle, some(1000), some(20)},
              {Shape::non_readers, 0, some(1)},
              {Shape::takers, some(40), 0},
              {Shape::refusals, 0, some(100)},
          }};
  if (pick(3) == 0) mix.descriptors = 2048;
  if (pick(3) == 0) mix.cpu = 0.5;
  return mix;
}

// The random mix of the earlier simulation, drawn the way it drew it, so
// that its seeds meet the same crowds.
Mix earlier_random_mix(unsigned seed) {
  std::mt19937 random(seed);
  auto pick = [&](int most) { return std::uniform_int_distribution<int>(0, most)(random); };
  auto some = [&](int most) { return pick(2) == 0 ? 0 : pick(most); };
  std::vector<Crowd> crowds;
  crowds.push_back({Shape::crawlers, some(70), 0});
  crowds.push_back({Shape::pacers, some(20), 0});
  const int full = some(20);
  crowds.push_back({Shape::full_speed, full, some(1)});
  const int grab = some(20);
  crowds.push_back({Shape::grabbers, grab, some(1)});
  const int declared = some(20);
  crowds.push_back({Shape::declared_only, declared, some(2)});
  crowds.push_back({Shape::small_holders, some(1000), 0});
  const int dripping = some(800);
  crowds.push_back({Shape::dripping_heads, dripping, some(15), true});
  crowds.push_back({Shape::non_readers, 0, some(1)});
  crowds.push_back({Shape::takers, some(40), 0});
  crowds.push_back({Shape::refusals, 0, some(100)});
  return Mix{"earlier seed " + std::to_string(seed), crowds};
}

struct ServerRun {
  Server server;
  Duration length;  // how long attackers come
};

ServerRun hook_run() { return {hook_server(), 75s}; }
ServerRun team_run() { return {team_server(), 45s}; }
ServerRun ui_run() { return {ui_server(), 45s}; }

ServerRun run_of(int server) { return server == 0 ? hook_run() : server == 1 ? team_run() : ui_run(); }
const char* server_name(int server) { return server == 0 ? "Hook" : server == 1 ? "Team" : "Ui"; }

// The shapes that each broke a promise before, alone and together: one test
// for each server and mix, so that they run side by side.
class RoomPolicyShapes : public ::testing::TestWithParam<std::tuple<int, std::size_t>> {};

TEST_P(RoomPolicyShapes, LeaveTheHonestTheirPromises) {
  const auto& [server, index] = GetParam();
  const auto [limits, length] = run_of(server);
  const Mix mix = mixes().at(index);
  for (unsigned seed = 1; seed <= seeds(2); ++seed) {
    Outcome outcome = run_mix(limits, mix, length, seed);
    EXPECT_EQ(outcome.failures, 0) << mix.name << ", seed " << seed << notes_of(outcome);
  }
}

// One seed's random mix of every shape on `server`.
Outcome run_random_mix(int server, unsigned seed) {
  const auto [limits, length] = run_of(server);
  std::mt19937 random(seed);
  Mix mix = random_mix_of_neighbours(random, limits);
  // One run in four goes on until the room has come back whole.
  mix.aftermath = seed % 4 == 0;
  return run_mix(limits, mix, length, seed);
}

// Random mixes of every shape, in batches so that they run side by side: a
// hundred seeds on the hook server, half as many on each of the record
// page's and the team server's, whose rooms have one shape.
constexpr unsigned kBatches = 10;
constexpr unsigned kSeedsPerBatch = 10;
unsigned seeds_per_batch(int server) { return server == 0 ? kSeedsPerBatch : kSeedsPerBatch / 2; }
class RoomPolicyRandom : public ::testing::TestWithParam<std::tuple<int, unsigned>> {};

TEST_P(RoomPolicyRandom, MixesOfEveryShapeLeaveTheHonestTheirPromises) {
  const auto& [server, batch] = GetParam();
  unsigned first = 1000 + batch * kSeedsPerBatch;
  unsigned count = seeds(seeds_per_batch(server));
  // WENDRO_ROOM_SEEDS=n runs n seeds in each batch, from 1000 on (a long
  // sweep: ten times n seeds on each server).
  if (const char* many = std::getenv("WENDRO_ROOM_SEEDS")) {
    count = static_cast<unsigned>(std::max(1, std::atoi(many)));
    first = 1000 + batch * count;
  }
  // WENDRO_ROOM_SEED=n runs that seed alone (in the batch that holds it).
  if (const char* only = std::getenv("WENDRO_ROOM_SEED")) {
    const auto seed = static_cast<unsigned>(std::atoi(only));
    if (seed < first || seed >= first + std::max(count, kSeedsPerBatch)) return;
    first = seed;
    count = 1;
  }
  for (unsigned seed = first; seed < first + count; ++seed) {
    Outcome outcome = run_random_mix(server, seed);
    EXPECT_EQ(outcome.failures, 0) << "seed " << seed << notes_of(outcome);
  }
}

// The earlier simulation's seeds, whose crowds broke a promise of the
// earlier policy (276: an honest body that kept pace waited for room behind
// bodies that came after it).
TEST(RoomPolicyEarlierSeeds, LeaveTheHonestTheirPromises) {
  for (unsigned seed : {276u, 100u, 101u, 102u, 103u}) {
    Outcome outcome = run_mix(hook_server(), earlier_random_mix(seed), 75s, seed);
    EXPECT_EQ(outcome.failures, 0) << "seed " << seed << notes_of(outcome);
  }
  for (unsigned seed : {1255u, 1305u, 1337u, 1408u}) {
    std::mt19937 random(seed);
    Outcome outcome = run_mix(hook_server(), random_mix_of_last_round(random), 75s, seed);
    EXPECT_EQ(outcome.failures, 0) << "seed " << seed << " of the round before" << notes_of(outcome);
  }
  // Long sweeps': a pacer the full accept queue turned away for 35 s, a
  // paused head closed at the connection limit beside answers read faster
  // than it brought its head, and a small chunked body refused after its
  // 10 s while small holders filled their room and large bodies the rest.
  // And the team server's 1609, 3082 and 4533, whose crowds kept two fifths
  // to two thirds of the places as each round of them came in: connections
  // waited at the door longer than the door's figure by all the places
  // allows (28.2 s, 24.1 s and 23.5 s, against 22.7 s).
  for (const auto& [server, seed] : {std::pair{1, 1358u}, std::pair{0, 1258u}, std::pair{0, 2811u}, std::pair{1, 1609u},
                                     std::pair{1, 3082u}, std::pair{1, 4533u}}) {
    Outcome outcome = run_random_mix(server, seed);
    EXPECT_EQ(outcome.failures, 0) << "seed " << seed << " of a long sweep" << notes_of(outcome);
  }
}

// What an honest client gets beside each crowd that held the room by
// presence or promise, with the figures the room promises: a place is kept
// by bytes that came. Each case names the server, its descriptor limit, the
// crowd (kept at its size, each that ends replaced), the honest clients and
// the most each may take to be answered 200.
struct EarnedCase {
  std::string name;
  Server server;
  std::size_t descriptors;
  Client crowd;
  int count;
  bool renewed;
  Client honest;
  int honest_count;
  Duration every;
  Duration within;
  // The honest heads that pause pause from the first to the second.
  std::pair<Duration, Duration> pauses{1s, 8s};
};

std::vector<EarnedCase> earned_cases() {
  auto client = [](std::vector<Request> requests) {
    Client k;
    k.requests = std::move(requests);
    return k;
  };
  Request stopper;  // declares two bytes, sends one
  stopper.declared = 2;
  stopper.burst = 1;
  stopper.stop_at = 1;
  Request silent;  // declares the largest body, sends none of it
  silent.declared = 32u << 20;
  silent.stop_at = 0;
  Request silent_lesson = silent;
  silent_lesson.declared = 4u << 20;
  Request upload;  // the largest body at the pace that ends in 59 s
  upload.declared = 32u << 20;
  upload.rate = static_cast<double>(32u << 20) / 59;
  Request next_head;  // a byte of the next head every 0.9 s
  next_head.head_first = 0;
  next_head.drip = 900ms;
  Request paused;  // its request line, then the rest 1 to 8 s later
  paused.head = 150;
  paused.head_first = 17;
  paused.pause = 1s;
  auto paused_head = client({paused});
  std::vector<EarnedCase> cases;
  for (const Server& server : {hook_server(), team_server()}) {
    cases.push_back({"stoppers at 2,048 descriptors", server, 2048, client({stopper}), 1900, true, client({body(150)}),
                     5, 2s, 5s});
    cases.push_back({"drippers at 2,048 descriptors", server, 2048, client({body(150), next_head}), 2100, true,
                     paused_head, 17, 1300ms, 20s});
    // Fresh heads that open with more bytes than a paused head sent before
    // its pause, and drip: they bring more for their places than it at
    // every moment, and no rule tells it from them once its first second
    // is over. Calls are answered beside them, and a head whose pause ends
    // within its first second.
    for (const milliseconds drip : {200ms, 900ms}) {
      Request opening;
      opening.head_first = 30;
      opening.drip = drip;
      const std::string every = std::to_string(drip.count());
      cases.push_back({"heads that open with 30 bytes and drip every " + every + " ms at 2,048 descriptors", server,
                       2048, client({opening}), 2100, true, client({body(150)}), 5, 2s, 5s});
      cases.push_back({"heads that open with 30 bytes and drip every " + every + " ms, beside heads paused under a second",
                       server, 2048, client({opening}), 2100, true, paused_head, 9, 1300ms, 20s, {100ms, 900ms}});
    }
    // Answers a little larger than the kernels take, never read, all of them
    // within the answers' budget: each holds its place only as a body that
    // stopped does.
    Client non_reader = client({Request{}});
    non_reader.requests.front().answer = kSend + kReceiveFirst + 16 * 1024;
    non_reader.take_first = 0;
    non_reader.read_rate = 0;
    cases.push_back({"non-readers at 2,048 descriptors", server, 2048, non_reader, 1900, true, client({body(150)}), 5,
                     2s, 5s});
  }
  // A reader that takes a large answer at 6 KB a second keeps its place at
  // the connection limit beside small holders renewed as they give way, all
  // younger than it and each of which brought more for its time than the
  // reader took: its peer is seen to take its answer.
  Client reader = client({Request{}});
  reader.requests.front().answer = 8u << 20;
  reader.take_first = 0;
  reader.read_rate = 6'000;
  reader.slow_for = 20s;
  reader.receive_buffer = 64 * 1024;
  Request holder_at_limit;
  holder_at_limit.declared = 64'000;
  holder_at_limit.burst = holder_at_limit.stop_at = 60'000;
  for (const Server& server : {hook_server(), team_server()})
    cases.push_back({"a 6 KB/s reader beside small holders at 2,048 descriptors", server, 2048,
                     client({holder_at_limit}), 1900, true, reader, 3, 2s, 40s});
  // Bodies that crawl with their bytes waiting for a step's worth fill the
  // connection limit, not the room: they are held to their pace for the
  // connections at the door, which could not take their places. Large
  // ones at 2,048 descriptors; small ones, which the small bodies' room
  // holds a few hundred of, at 256.
  Request trickle;
  trickle.declared = 2u << 20;
  trickle.burst = 100'000;
  trickle.rate = 300;
  cases.push_back({"trickling bodies at 2,048 descriptors", hook_server(), 2048, client({trickle}), 1900, true,
                   client({body(150)}), 5, 2s, 5s});
  Request small_trickle = trickle;
  small_trickle.declared = 512u << 10;
  // Just short of its first step at once.
  small_trickle.burst = 64 * 1024 - 100;
  cases.push_back({"small trickling bodies at 256 descriptors", hook_server(), 256, client({small_trickle}), 200, true,
                   client({body(150)}), 5, 2s, 5s});
  cases.push_back({"stoppers at the default limit", hook_server(), kDescriptors, client({stopper}), 17'600, true,
                   client({body(150)}), 5, 2s, 5s});
  cases.push_back({"silent declarers of 32 MiB", hook_server(), kDescriptors, client({silent}), 20, true,
                   client({body(5u << 20)}), 13, 4s, 5s});
  cases.push_back({"four uploads at their deadline's pace", hook_server(), kDescriptors, client({upload}), 4, false,
                   client({body(5u << 20)}), 13, 4400ms, 15s});
  // Large bodies that sent a quarter of themselves at once and paused: what
  // came fast and stopped keeps no room beyond its own from an event that
  // comes after them (nothing waits, so none of them is measured).
  Request paused_large;
  paused_large.declared = 32u << 20;
  paused_large.burst = paused_large.stop_at = 8u << 20;
  cases.push_back({"large bodies that came fast and paused", hook_server(), kDescriptors, client({paused_large}), 4,
                   false, client({body(5u << 20)}), 5, 1s, 1s});
  // Uploads at a pace that ends just past their deadline cannot be whole in
  // time: they give their room up for an event that waits.
  Request late_upload = upload;
  late_upload.rate = static_cast<double>(32u << 20) / 61.5;
  cases.push_back({"uploads at a pace that ends past their deadline", hook_server(), kDescriptors, client({late_upload}), 8,
                   false, client({body(5u << 20)}), 13, 4400ms, 5s});
  cases.push_back({"keyed silent heads on the team server", team_server(), kDescriptors, client({silent_lesson}), 100,
                   true, client({body(2'000'000)}), 10, 4s, 5s});
  Request small_silent = silent;
  small_silent.declared = 1u << 20;
  Request pieces;
  pieces.declared = 300'000;
  pieces.pieces = 5;
  pieces.gap = 500ms;
  cases.push_back({"silent declarers of 1 MiB beside bodies in pieces", hook_server(), kDescriptors,
                   client({small_silent}), 1000, true, client({pieces}), 25, 2s, 3s});
  // Those that sent nothing hold no room: beside more of them than the
  // rooms would hold even first steps for, every 1 MiB event sent whole is
  // read at once (were they admitted, each would hold its room through its
  // grace, and an event that came then would wait for it to end).
  cases.push_back({"silent declarers of 1 MiB beside whole 1 MiB events", hook_server(), kDescriptors,
                   client({small_silent}), 3000, true, client({body(1u << 20)}), 10, 2s, 500ms});
  // A byte, a few KiB or just under a step buy a small body a step, not its
  // length: beside connections that each declare 1 MiB and send that much
  // of it, renewed as each gives way, every 1 MiB event sent whole is
  // answered.
  for (const std::size_t sent : {std::size_t{1}, std::size_t{4096}, std::size_t{60'000}}) {
    Request megabyte_stopper = stopper;
    megabyte_stopper.declared = 1u << 20;
    megabyte_stopper.burst = megabyte_stopper.stop_at = sent;
    cases.push_back({"1 MiB stoppers that send " + std::to_string(sent) + " bytes beside whole 1 MiB events",
                     hook_server(), kDescriptors, client({megabyte_stopper}), 1000, true, client({body(1u << 20)}), 10,
                     2s, 1s});
  }
  // Chunked bodies that fill their first step at once and then creep, with
  // fewer bytes than a step on their sockets: what came over each window
  // counts, not all that waits, so they give way for the events that wait.
  Request creeping;
  creeping.chunked = true;
  creeping.body = 1u << 20;
  creeping.burst = 64 * 1024;
  creeping.rate = 900;
  cases.push_back({"chunked bodies that creep once their first step is full", hook_server(), kDescriptors,
                   client({creeping}), 2400, true, client({body(1u << 20)}), 10, 2s, 6s});
  // Small bodies that stop short of their end fill the room, and more come
  // as they give way: a 1 MB event waits for none that came after it.
  Request holder;
  holder.declared = 64'000;
  holder.burst = 60'000;
  holder.stop_at = 60'000;
  cases.push_back({"small holders renewed beside a 1 MB event", hook_server(), kDescriptors, client({holder}), 2500,
                   true, client({body(1'000'000)}), 5, 3s, 5s});
  // Chunked bodies that fill 31 MiB at once and then stop or crawl give
  // their room up as bodies of known length do: a 5 MiB event waits for
  // them only as long as they take to give way.
  for (const double crawl : {0.0, 300.0}) {
    Request stalled;
    stalled.chunked = true;
    stalled.body = 32u << 20;
    stalled.burst = 31u << 20;
    stalled.rate = crawl;
    if (crawl == 0) stalled.stop_at = 31u << 20;
    cases.push_back({crawl == 0 ? "chunked bodies that fill 31 MiB and stop" : "chunked bodies that fill 31 MiB and crawl",
                     hook_server(), kDescriptors, client({stalled}), 8, true, client({body(5u << 20)}), 10, 4s, 6s});
  }
  return cases;
}

TEST(RoomPolicyEarned, APlaceIsKeptByBytesThatCame) {
  for (const EarnedCase& c : earned_cases()) {
    // WENDRO_ROOM_CASE=text runs the cases whose names hold it.
    if (const char* only = std::getenv("WENDRO_ROOM_CASE"); only && c.name.find(only) == std::string::npos)
      continue;
    const Server server = under_descriptors(c.server, c.descriptors);
    Sim sim(server, 1.0, c.descriptors);
    Client crowd = c.crowd;
    crowd.shape = "attacker";
    crowd.slow = true;
    const Duration until = 2s + c.honest_count * c.every + c.within;
    if (c.renewed)
      sim.keep_open(crowd, c.count, until);
    else
      for (int i = 0; i < c.count; ++i) sim.add(crowd);
    for (int i = 0; i < c.honest_count; ++i) {
      Client k = c.honest;
      k.shape = "honest";
      k.honest = true;
      k.start = 2s + i * c.every;
      if (k.requests.front().head_first < k.requests.front().head)
        k.requests.front().pause =
            c.pauses.first + ((c.pauses.second - c.pauses.first) * i) / std::max(1, c.honest_count - 1);
      sim.add(k);
    }
    Outcome outcome;
    sim.run(until, until + 60s, outcome);
    int answered = 0;
    std::string missed;
    for (const auto& conn : sim.conns()) {
      if (!conn->client.honest) continue;
      const Seen& seen = conn->seen.front();
      if (seen.whole && seen.status == 200 && *seen.whole - seen.sent <= c.within)
        ++answered;
      else
        missed += "\n  at " + std::to_string(seconds(conn->client.start)) + " s: " +
                  (seen.whole ? std::to_string(seen.status) + " after " + std::to_string(seconds(*seen.whole - seen.sent)) + " s"
                              : seen.reset ? std::string("closed") : std::string("no answer"));
    }
    EXPECT_EQ(answered, c.honest_count) << c.server.name << ", " << c.name << missed;
    EXPECT_EQ(outcome.failures, 0) << c.server.name << ", " << c.name << notes_of(outcome);
  }
}

// `count` honest 5 MiB events sent whole, from 2 s on, `every` apart.
void add_large_events(Sim& sim, int count, Duration every) {
  for (int i = 0; i < count; ++i) {
    Client k;
    k.shape = "event";
    k.honest = true;
    k.start = 2s + i * every;
    k.requests = {body(5u << 20)};
    sim.add(k);
  }
}

// Beside more 32 MiB uploads at their deadline's pace than the general room
// holds whole (four), those it cannot finish wait for room, and an event
// that comes behind them waits with them: it is answered, or refused 503
// once it has waited for room its queue time in all (for its first step and
// between its steps), never later, and never closed.
TEST(RoomPolicyEarned, BesideMoreUploadsThanTheRoomHoldsAnEventWaitsItsTimeAtMost) {
  const Server server = hook_server();
  for (const int uploads : {5, 8, 20, 40}) {
    Sim sim(server);
    Client upload;
    upload.shape = "upload";
    upload.slow = true;
    upload.requests.front().declared = server.body_limit;
    upload.requests.front().rate = static_cast<double>(server.body_limit) / 59;
    for (int i = 0; i < uploads; ++i) sim.add(upload);
    add_large_events(sim, 13, 4400ms);
    Outcome outcome;
    sim.run(70s, 130s, outcome);
    for (const auto& c : sim.conns()) {
      if (!c->client.honest) continue;
      const Seen& seen = c->seen.front();
      const Duration took = seen.whole ? *seen.whole - seen.sent : Duration::max();
      const bool kept = seen.whole && (seen.status == 200 || (seen.status == 503 && took >= server.limits.queue &&
                                                               took <= server.limits.queue + 500ms));
      EXPECT_TRUE(kept) << uploads << " uploads, event at " << seconds(c->client.start) << " s: "
                        << (seen.whole ? std::to_string(seen.status) + " after " + std::to_string(seconds(took)) + " s"
                                       : std::string("no answer"));
    }
    EXPECT_EQ(outcome.failures, 0) << uploads << " uploads" << notes_of(outcome);
  }
}

// Beside chunked bodies that fill 31 MiB and stop or crawl, renewed, a 5
// MiB event waits for those that came before it to be read and give way:
// with a core, within seconds (above); on a loop starved of its core the
// reading of them takes longer, and the event's wait may pass its queue
// time: it is answered then, or refused with 503 for want of room once it
// has waited its queue time in all (for its first step and between its
// steps), never closed or left without an answer, and never later than that
// wait and the time to read its own bytes beside the four of the crowd the
// general room reads with it (on a hundredth of a core, 31 MB a second, less
// than a second).
TEST(RoomPolicyEarned, BesideChunkedBodiesThatStallAStarvedLoopAnswersOrRefusesAnEvent) {
  const Server server = hook_server();
  const double per_byte = kByteCost + kCallCost / static_cast<double>(kReadChunk);
  for (const double crawl : {0.0, 300.0})
    for (const double cpu : {0.01, 0.0075, 0.005}) {
      const Duration read_beside = at_seconds(5.0 * (5u << 20) * per_byte / cpu) + 2 * kTick;
      Sim sim(server, cpu);
      Client stalled;
      stalled.shape = "attacker";
      stalled.slow = true;
      Request& r = stalled.requests.front();
      r.chunked = true;
      r.body = 32u << 20;
      r.burst = 31u << 20;
      r.rate = crawl;
      if (crawl == 0) r.stop_at = 31u << 20;
      sim.keep_open(stalled, 8, 60s);
      add_large_events(sim, 12, 4s);
      Outcome outcome;
      sim.run(60s, 120s, outcome);
      int refused = 0;
      for (const auto& c : sim.conns()) {
        if (!c->client.honest) continue;
        const Seen& seen = c->seen.front();
        const Duration took = seen.whole ? *seen.whole - seen.sent : Duration::max();
        EXPECT_TRUE(seen.whole && (seen.status == 200 || seen.status == 503) &&
                    took <= server.limits.queue + read_beside)
            << crawl << " B/s, a core's " << cpu << ", event at " << seconds(c->client.start) << " s: "
            << (seen.whole ? std::to_string(seen.status) + " after " + std::to_string(seconds(took)) + " s"
                           : seen.reset ? std::string("closed") : std::string("no answer"));
        refused += seen.whole && seen.status == 503;
      }
      EXPECT_EQ(outcome.failures, 0) << crawl << " B/s, a core's " << cpu << notes_of(outcome);
      RecordProperty("refused_" + std::to_string(static_cast<int>(crawl)) + "_" + std::to_string(cpu), refused);
    }
}

// Bodies that come at once, more than the general room holds whole, renewed
// as they give way: the room lets in as many of them at a time as it holds
// whole, each read to its end, never all of them in part, where none could
// be whole until the one before it had given its room up, and an event
// behind them waited for each of them in turn. By the model's sockets: at
// every step, the crowd's large bodies read in part whose bytes wait unread
// could be whole together in the general room; and behind eight of them (two
// turns of the room) every 5 MiB event is answered within its wait for
// room, on a loop with a core or a twentieth of one.
TEST(RoomPolicyOrder, BodiesThatComeAtOnceAreLetInAsManyAsTheRoomHoldsWhole) {
  const Server server = hook_server();
  const Limits& l = server.limits;
  const std::size_t general = l.body_budget - l.small_room - l.express_room;
  for (const bool chunked : {true, false})
    for (const int count : {6, 8, 12})
      for (const double cpu : {1.0, 0.05}) {
        const std::string run = std::to_string(count) + (chunked ? " chunked" : " declared") + " bodies, a core's " +
                                std::to_string(cpu);
        Sim sim(server, cpu);
        Client stalled;
        stalled.shape = "attacker";
        stalled.slow = true;
        Request& r = stalled.requests.front();
        if (chunked) {
          r.chunked = true;
          r.body = 32u << 20;
        } else {
          r.declared = 32u << 20;
        }
        r.burst = r.stop_at = 31u << 20;
        sim.keep_open(stalled, count, 60s);
        add_large_events(sim, 14, 4s);
        std::size_t most = 0;
        sim.observe([&](Outcome& outcome) {
          std::size_t lengths = 0, in_part = 0;
          for (const auto& c : sim.conns()) {
            if (c->client.honest || c->at != Conn::At::body || c->queue == 0 || c->have <= l.small_body ||
                c->have >= c->req().length())
              continue;
            lengths += c->req().head + (c->req().chunked ? server.body_limit : c->req().length());
            ++in_part;
          }
          most = std::max(most, in_part);
          if (lengths > general)
            outcome.fail(std::to_string(in_part) + " bodies read in part at " + std::to_string(seconds(sim.time() - sim.began())) +
                         " s, their bytes waiting: more than the room holds whole");
        });
        Outcome outcome;
        sim.run(60s, 120s, outcome);
        EXPECT_EQ(outcome.failures, 0) << run << notes_of(outcome);
        if (count > 8) continue;
        for (const auto& c : sim.conns()) {
          if (!c->client.honest) continue;
          const Seen& seen = c->seen.front();
          EXPECT_TRUE(seen.whole && seen.status == 200 && *seen.whole - seen.sent <= l.queue)
              << run << ", event at " << seconds(c->client.start) << " s: "
              << (seen.whole ? std::to_string(seen.status) + " after " + std::to_string(seconds(*seen.whole - seen.sent)) + " s"
                             : std::string("no answer"));
        }
        RecordProperty("most_in_part_" + std::to_string(count) + (chunked ? "_chunked" : "_declared"), most);
      }
}

// Beside eight bodies that each send 31 MiB at once (chunked, or of a
// declared 32 MiB) and then stop, or crawl at 300 bytes a second, renewed as
// they give way, a 5 MiB event waits for the eight that came before it at
// most: two turns of the room, which holds four of them whole. A turn ends
// half a rate window (a second) after its bodies are read; so the event is
// whole within two such turns and the time the loop takes to read its own
// bytes, however the crowd and the event fall in the room's turns (sixteen
// phases of events every four seconds). By the model's own read rate and
// bytes, never the policy's figures: within 7 s on a loop that reads 66 MB
// a second (the rate the documentation names), which leaves the event 3 s
// of its 10 s wait for room; and sooner with more of a core.
TEST(RoomPolicyOrder, BesideRenewedStalledBodiesAnEventWaitsTwoTurnsAtMost) {
  const Server server = hook_server();
  const Limits& l = server.limits;
  // The loop's read rate on a share of a core: a read of a full chunk costs
  // a call and its bytes.
  const double per_byte = kByteCost + kCallCost / static_cast<double>(kReadChunk);
  struct Shape {
    const char* name;
    bool chunked;
    double crawl;
  };
  const Shape shapes[] = {{"chunked, stopped", true, 0}, {"chunked, crawling", true, 300}, {"declared, stopped", false, 0}};
  for (const double rate : {66e6, 155e6, 1.0 / per_byte})
    for (const Shape& shape : shapes) {
      const double cpu = rate * per_byte;
      Duration slowest{};
      for (int phase = 0; phase < 16; ++phase) {
        const std::string run = std::string(shape.name) + " at " + std::to_string(static_cast<int>(rate / 1e6)) +
                                " MB/s, phase " + std::to_string(phase);
        Sim sim(server, cpu);
        Client stalled;
        stalled.shape = "attacker";
        stalled.slow = true;
        Request& r = stalled.requests.front();
        if (shape.chunked) {
          r.chunked = true;
          r.body = 32u << 20;
        } else {
          r.declared = 32u << 20;
        }
        r.burst = 31u << 20;
        r.rate = shape.crawl;
        if (shape.crawl == 0) r.stop_at = 31u << 20;
        sim.keep_open(stalled, 8, 62s);
        for (int i = 0; i < 15; ++i) {
          Client k;
          k.shape = "event";
          k.honest = true;
          k.start = 2s + phase * 250ms + i * 4s;
          k.requests = {body(5u << 20)};
          sim.add(k);
        }
        Outcome outcome;
        sim.run(62s, 130s, outcome);
        EXPECT_EQ(outcome.failures, 0) << run << notes_of(outcome);
        // A turn: the loop reads the four (and a first step of each that
        // came after them: 32 MiB a body), and half a window after their
        // last bytes they give way. Then the event's own bytes, and a few of
        // the loop's steps for the sweeps that end a turn and begin the next.
        const Duration turn = l.rate_window / 2 + at_seconds(4.0 * (32u << 20) / rate);
        const Duration bound = 2 * turn + at_seconds((5u << 20) / rate) + 10 * kTick;
        for (const auto& c : sim.conns()) {
          if (!c->client.honest) continue;
          const Seen& seen = c->seen.front();
          const Duration took = seen.whole ? *seen.whole - seen.sent : Duration::max();
          EXPECT_TRUE(seen.whole && seen.status == 200 && took <= bound)
              << run << ", event at " << seconds(c->client.start) << " s: "
              << (seen.whole ? std::to_string(seen.status) + " after " + std::to_string(seconds(took)) + " s"
                             : std::string("no answer"))
              << ", where the rule gives " << seconds(bound) << " s";
          if (seen.whole) slowest = std::max(slowest, took);
        }
        if (rate == 66e6) {
          EXPECT_LE(bound, 7s);
        }
      }
      RecordProperty(std::string("slowest_ms_") + (shape.chunked ? "chunked_" : "declared_") +
                         (shape.crawl != 0 ? "crawling_" : "stopped_") + std::to_string(static_cast<int>(rate / 1e6)),
                     std::to_string(std::chrono::duration_cast<milliseconds>(slowest).count()));
    }
}

// A reader whose reads show a window step in four fifths of a write period
// (the least a period asks of it: 256 bytes a second, or the rest) keeps
// its connection until its answer is whole: an answer larger than the
// kernel takes at once, so that the room holds it through many periods.
TEST(RoomPolicyAnswers, AReaderThatTakesAStepEachPeriodGetsItsWholeAnswer) {
  for (const Server& server : {hook_server(), team_server()}) {
    Sim sim(server);
    Client reader;
    reader.shape = "reader at its period";
    reader.honest = true;
    reader.start = 1s;
    reader.requests.front().answer = kSend + 400'000;
    reader.take_first = 0;
    reader.read_rate = static_cast<double>(kWindowStep) / (0.8 * seconds(server.limits.write));
    reader.receive_buffer = 64 * 1024;
    sim.add(reader);
    Outcome outcome;
    sim.run(0s, 4000s, outcome);
    const Seen& seen = sim.conns().front()->seen.front();
    EXPECT_TRUE(seen.whole && seen.status == 200 && !seen.reset && *seen.whole - seen.sent > 100s)
        << server.name << ": " << sim.conns().front()->taken << " bytes taken";
    EXPECT_EQ(outcome.failures, 0) << server.name << notes_of(outcome);
  }
}

// A server stopped longer than its idle wait, its head deadline and its
// body deadline (a hung machine, a debugger) closes no connection whose
// request came meanwhile: the next request on a kept-alive connection, the
// rest of a head that had begun and the rest of a body whose sender kept
// its pace are read before their deadlines are judged, and answered; and a
// body that waited for room when the server stopped waits on for it.
TEST(RoomPolicyStopped, ARequestThatCameMeanwhileIsAnswered) {
  for (const Server& server : {hook_server(), team_server(), ui_server()})
    for (const bool waits_for_room : {false, true}) {
      Sim sim(server);
      if (!waits_for_room) {
        Client again;
        again.shape = "keep-alive";
        again.honest = true;
        again.start = 1s;
        Request next = body(150);
        next.think = 2s;
        again.requests = {body(150), next};
        sim.add(again);
        Client split;
        split.shape = "head in two parts";
        split.honest = true;
        split.start = 1500ms;
        split.requests.front().head_first = 100;
        split.requests.front().pause = 3s;
        sim.add(split);
        Client paced;
        paced.shape = "body at its pace";
        paced.honest = true;
        paced.start = 1s;
        Request r;
        r.declared = std::min<std::size_t>(6u << 20, server.body_limit);
        r.rate = static_cast<double>(*r.declared) / (0.4 * seconds(server.body_time));
        paced.requests = {r};
        sim.add(paced);
      } else {
        // Bodies of the largest length that fill the general room and stop
        // a byte short of their end, and a body that waits for room behind
        // them when the server stops: its wait goes on once the server
        // does, and the bodies that stopped give their room up for it.
        const Limits& l = server.limits;
        const std::size_t general = l.body_budget - l.express_room - l.small_room;
        Client grabber;
        grabber.shape = "attacker";
        grabber.start = 200ms;
        grabber.requests.front().declared = server.body_limit;
        grabber.requests.front().burst = grabber.requests.front().stop_at = server.body_limit - 1;
        for (std::size_t i = 0; i < general / (64 * 1024 + server.body_limit); ++i) sim.add(grabber);
        Client waiting;
        waiting.shape = "body that waits for room";
        waiting.honest = true;
        waiting.start = 1500ms;
        waiting.requests = {body(server.body_limit / 2)};
        sim.add(waiting);
      }
      const Duration stopped = Duration(std::max({server.limits.idle, server.limits.head, server.body_time})) + 5s;
      sim.stop_server(2s, stopped);
      Outcome outcome;
      sim.run(0s, stopped + 10s, outcome);
      for (const auto& c : sim.conns()) {
        if (!c->client.honest) continue;
        std::string seen;
        for (const Seen& s : c->seen)
          seen += s.reset ? " reset" : !s.whole ? " none" : " " + std::to_string(s.status);
        const bool all = c->seen.size() == c->client.requests.size() &&
                         std::all_of(c->seen.begin(), c->seen.end(), [](const Seen& s) { return s.whole && s.status == 200; });
        EXPECT_TRUE(all) << server.name << ", " << c->client.shape << ":" << seen;
      }
      EXPECT_EQ(outcome.failures, 0) << server.name << notes_of(outcome);
    }
}

// A loop starved of its core (a read a step) reads a body more slowly than
// its sender sends it: what waits on its socket at the body's deadline is
// read all the same, and the body is answered.
TEST(RoomPolicyStopped, ABodyThatWaitsOnAStarvedLoopAtItsDeadlineIsRead) {
  const Server server = hook_server();
  Sim sim(server, 1e-5);
  Client fast;
  fast.shape = "the largest body, sent in 8 s";
  fast.honest = true;
  fast.start = 1s;
  Request r;
  r.declared = server.body_limit;
  r.rate = static_cast<double>(server.body_limit) / 8;
  fast.requests = {r};
  sim.add(fast);
  Outcome outcome;
  sim.run(0s, 4 * server.body_time, outcome);
  const Seen& seen = sim.conns().front()->seen.front();
  EXPECT_TRUE(seen.whole && seen.status == 200 && *seen.whole - seen.sent > server.body_time) << seen.status;
  EXPECT_EQ(outcome.failures, 0) << notes_of(outcome);
}

// Small bodies take the small bodies' room in the order they came: a
// 1 MiB event is not passed, and kept out to its queue time, by a stream of
// smaller ones that always leave less free than it needs.
TEST(RoomPolicyOrder, ASmallBodyIsNotPassedByAStreamOfSmallerOnes) {
  Server server = hook_server();
  Limits& l = server.limits;
  l.small_room = 2u << 20;
  l.express_room = 64 * 1024;
  l.express_body = 1024;
  l.body_budget = l.small_room + l.express_room + 256 * 1024;
  // A new one every 200 ms, or every 150 ms (what they hold then fills the
  // room but for less than the event needs).
  for (const Duration every : {Duration(200ms), Duration(150ms)}) {
    Sim sim(server);
    auto add = [&](const char* shape, Duration start, Request r) {
      Client k;
      k.shape = shape;
      k.honest = true;
      k.start = start;
      k.requests = {r};
      sim.add(k);
    };
    Request piece;  // 300 KB in three pieces over a second
    piece.declared = 300'000;
    piece.pieces = 3;
    piece.gap = 500ms;
    for (Duration t = 0s; t < 15s; t += every) add("stream", t, piece);
    add("1 MiB event", 2s, body(l.small_body));
    Outcome outcome;
    sim.run(15s, 40s, outcome);
    for (const auto& c : sim.conns()) {
      const Seen& seen = c->seen.front();
      EXPECT_TRUE(seen.whole && seen.status == 200 && *seen.whole - seen.sent < 5s)
          << c->client.shape << " at " << seconds(c->client.start) << " s: " << seen.status
          << (seen.whole ? " after " + std::to_string(seconds(*seen.whole - seen.sent)) + " s" : std::string());
    }
    EXPECT_EQ(outcome.failures, 0) << notes_of(outcome);
  }
}

// A small body whose bytes all came is read through, not left half read:
// beside chunked bodies that crawl at 300 bytes a second in the small
// bodies' room (each of which may yet need a small body's length there)
// and four 32 MiB uploads at their deadline's pace, near their end, bursts
// of 30 whole 1 MiB events 2 s apart are each answered within a second.
// (Were a body let in before what it needs to be whole is free, the bodies
// of the bursts would all be admitted at once and many left half read, each
// holding what it has while it waits for the room kept for the crawlers
// and the uploads: the third burst would wait until the uploads end.)
TEST(RoomPolicyOrder, SmallBodiesThatCameWholeAreReadThroughBesideCrawlers) {
  const Server server = hook_server();
  Sim sim(server);
  const Client crawler = attacker(Shape::chunk_crawlers, server);
  for (int i = 0; i < 16; ++i) sim.add(crawler);
  Client upload;
  upload.shape = "upload";
  upload.start = 100ms;
  upload.requests.front().declared = server.body_limit;
  upload.requests.front().rate = static_cast<double>(server.body_limit) / 59;
  for (int i = 0; i < 4; ++i) sim.add(upload);
  for (int burst = 0; burst < 3; ++burst)
    for (int i = 0; i < 30; ++i) {
      Client k;
      k.shape = "1 MiB event";
      k.honest = true;
      k.start = 50s + burst * 2s;
      k.requests = {body(server.limits.small_body)};
      sim.add(k);
    }
  Outcome outcome;
  sim.run(0s, 90s, outcome);
  int late = 0;
  std::string first_late;
  for (const auto& c : sim.conns()) {
    if (!c->client.honest) continue;
    const Seen& seen = c->seen.front();
    if (seen.whole && seen.status == 200 && *seen.whole - seen.sent <= 1s) continue;
    if (late++ == 0)
      first_late = "at " + std::to_string(seconds(c->client.start)) + " s: " +
                   (seen.whole ? std::to_string(seen.status) + " after " + std::to_string(seconds(*seen.whole - seen.sent)) + " s"
                               : std::string("no answer"));
  }
  EXPECT_EQ(late, 0) << "of 90 events; the earliest late " << first_late;
  EXPECT_EQ(outcome.failures, 0) << notes_of(outcome);
}

// A large body pipelined with the request after it is read to its end and
// no further, whatever length its last step of room leaves to read: the
// next request stays the next request's.
TEST(RoomPolicyOrder, ALargeBodyIsReadToItsEndAndNoFurther) {
  const Server server = hook_server();
  for (std::size_t length = server.limits.small_body + 1; length < (8u << 20); length += 397'317) {
    Sim sim(server);
    Client k;
    k.shape = "large body and the next request";
    k.honest = true;
    k.pipelined = true;
    k.requests = {body(length), body(150)};
    sim.add(k);
    Outcome outcome;
    sim.run(0s, 20s, outcome);
    const auto& seen = sim.conns().front()->seen;
    EXPECT_TRUE(seen.size() == 2 && seen.back().whole && seen.back().status == 200) << length;
    EXPECT_EQ(outcome.failures, 0) << length << notes_of(outcome);
  }
}

// Heads hold at most their budget, the head being read with them: a large
// head that paused and goes on beside fresh heads that fill the budget is
// read once others that hold more for what they brought make room, or it
// gives way itself; it never reads past the budget. (The loop reads a chunk
// a step, so that what it holds between its reads shows.)
TEST(RoomPolicyHeads, AHeadThatGoesOnAtAFullBudgetKeepsToIt) {
  Server server = hook_server();
  server.limits.head_budget = 1u << 20;
  Sim sim(server, 0.0001);
  Client fresh = attacker(Shape::fresh_heads, server);
  for (int i = 0; i < 66; ++i) sim.add(fresh);
  Client paused;
  paused.shape = "large head that pauses";
  paused.honest = true;
  paused.start = 4s;
  paused.requests.front().head = 60 * 1024;
  paused.requests.front().head_first = 30 * 1024;
  paused.requests.front().pause = 5s;
  sim.add(paused);
  Outcome outcome;
  sim.run(10s, 20s, outcome);
  const Seen& seen = sim.conns().back()->seen.front();
  EXPECT_TRUE(seen.whole && seen.status == 200) << "the paused head was not answered";
  EXPECT_EQ(outcome.failures, 0) << notes_of(outcome);
}

// A head that creeps gives way itself when it holds more for what it brought
// than any other: a head of 4 KiB that brings a byte a second, at a heads'
// budget that small heads of 1 KiB, each paused after its first 1,000
// bytes, fill with it, closes none of them with the bytes it brings.
TEST(RoomPolicyHeads, AHeadThatCreepsGivesWayItselfBesidePausedHeads) {
  Server server = hook_server();
  constexpr int kPaused = 4;
  constexpr std::size_t kCreeper = 4'190;
  server.limits.head_budget = kPaused * 1000 + kCreeper + 2;
  Sim sim(server);
  Client creeper;
  creeper.shape = "creeping head";
  creeper.requests.front().head = 60 * 1024;
  creeper.requests.front().head_first = kCreeper;
  creeper.requests.front().drip = 1s;
  sim.add(creeper);
  for (int i = 0; i < kPaused; ++i) {
    Client paused;
    paused.shape = "paused head";
    paused.honest = true;
    paused.start = 500ms + i * 100ms;
    paused.requests.front().head = 1024;
    paused.requests.front().head_first = 1000;
    paused.requests.front().pause = 6s;
    sim.add(paused);
  }
  Outcome outcome;
  sim.run(10s, 20s, outcome);
  for (const auto& c : sim.conns()) {
    if (!c->client.honest) continue;
    const Seen& seen = c->seen.front();
    EXPECT_TRUE(seen.whole && seen.status == 200) << "a paused head was closed at " << seconds(c->client.start) << " s";
  }
  EXPECT_EQ(outcome.failures, 0) << notes_of(outcome);
}

// A reader seen taking bytes keeps its answer's place for the reader grace,
// not for good: answers whose peers took a little and stopped give way, past
// both graces, to a new answer that the budget would not hold beside them.
TEST(RoomPolicyAnswers, ReadersThatStoppedGiveWayToANewAnswer) {
  Server server = hook_server();
  Sim sim(server);
  Client stopped;
  stopped.shape = "took a little and stopped";
  stopped.requests.front().answer = 10'000'000;
  stopped.take_first = 100'000;
  stopped.read_rate = 0;
  stopped.receive_buffer = 64 * 1024;
  stopped.start = 0s;
  for (int i = 0; i < 13; ++i) sim.add(stopped);
  Client reader;
  reader.shape = "reader";
  reader.honest = true;
  reader.start = 30s;
  // More than what the room holds of their answers leaves of the budget.
  reader.requests.front().answer = 16'000'000;
  sim.add(reader);
  Outcome outcome;
  sim.run(30s, 50s, outcome);
  for (const auto& c : sim.conns()) {
    if (!c->client.honest) continue;
    const Seen& seen = c->seen.front();
    EXPECT_TRUE(seen.whole && seen.status == 200) << "got " << c->taken << " bytes of its answer";
  }
  EXPECT_EQ(outcome.failures, 0) << notes_of(outcome);
}

// The descriptors kept for the request slots are there when every slot
// works at once beside a full connection limit: each request's record finds
// one (the team server, whose 256 slots are more than the 128 kept at
// least).
TEST(RoomPolicyConnections, EverySlotFindsADescriptorAtTheLimit) {
  const Server server = under_descriptors(team_server(), 2048);
  Sim sim(server, 1.0, 2048);
  Client busy;
  busy.shape = "many short requests";
  busy.requests.assign(1000, body(150));
  sim.keep_open(busy, 2100, 5s);
  Outcome outcome;
  sim.run(5s, 6s, outcome);
  EXPECT_EQ(outcome.failures, 0) << notes_of(outcome);
}

// At the connection limit the connection that brought least for its time
// goes, not the longest held: a head that came before a crowd of idle
// connections and drippers, and pauses, outlasts the idle ones, also once
// it brings less for its time than the drippers.
TEST(RoomPolicyConnections, TheLeastBroughtGoesNotTheLongestHeld) {
  const Server server = under_descriptors(hook_server(), 2048);
  Sim sim(server, 1.0, 2048);
  Client paused;
  paused.shape = "paused head";
  paused.honest = true;
  paused.requests.front().head = 150;
  paused.requests.front().head_first = 5;
  paused.requests.front().pause = 6s;
  sim.add(paused);
  // Idle connections that came after it, and more of them half a second
  // before its pause ends, when it brought less for its time than the
  // drippers: the idle ones go for those.
  Client idle = attacker(Shape::idle, server);
  idle.start = 200ms;
  for (int i = 0; i < 800; ++i) sim.add(idle);
  idle.start = 5500ms;
  for (int i = 0; i < 200; ++i) sim.add(idle);
  Client drippers = attacker(Shape::drippers, server);
  drippers.start = 200ms;
  sim.keep_open(drippers, 1300, 10s);
  Outcome outcome;
  sim.run(10s, 20s, outcome);
  const Seen& seen = sim.conns().front()->seen.front();
  EXPECT_TRUE(seen.whole && seen.status == 200) << "the paused head was not answered";
  EXPECT_EQ(outcome.failures, 0) << notes_of(outcome);
}

// Answers whose clients are seen to take them keep their places at the
// connection limit while they hold fewer than half the places, and only
// while they are seen so: past half the places, or 16 s after their clients
// were last seen to take bytes, they give way as other places do, and a
// call that comes gets in. Each case: the places; the answers (8 MiB read
// at 6 KB a second, and the rest at once after 20 s when they are promised;
// or a little more than the kernels take at once, of which the clients take
// nothing more); the crowd beside them (renewed as it gives way, or bodies
// paced over 57 s, which bring more for their places than the answers and
// keep them); and whether the answers' clients get them, or calls that come
// at 20 s get in within the door's figure (5 s, and 15 s more while a third
// of the places are kept).
TEST(RoomPolicyConnections, AnswersSeenTakenKeepTheirPlacesWhileTheyHoldFewerThanHalf) {
  Request small_holder;
  small_holder.declared = 64'000;
  small_holder.burst = small_holder.stop_at = 60'000;
  Request pacer;
  pacer.declared = 2u << 20;
  pacer.rate = static_cast<double>(2u << 20) / 57;
  struct Case {
    const char* name;
    std::size_t places;
    int answers;
    double read_rate;
    Request crowd;
    int crowd_count;
    bool renewed;
    bool answers_promised;  // else calls at 20 s are
  };
  const Case cases[] = {
      // More than a tenth of the places, fewer than half: each gets its answer.
      {"14 readers of 128 places beside small holders", 128, 14, 6'000, small_holder, 200, true, true},
      // Half the places or more: calls get in beside them and the pacers.
      {"13 readers of 24 places beside pacers", 24, 13, 6'000, pacer, 11, false, false},
      // Fewer than half, whose clients took what their kernels took and no
      // more: 16 s later, calls get in.
      {"10 non-readers of 24 places beside pacers", 24, 10, 0, pacer, 14, false, false},
  };
  for (const Case& k : cases) {
    // WENDRO_ROOM_CASE=text runs the cases whose names hold it.
    if (const char* only = std::getenv("WENDRO_ROOM_CASE"); only && std::string(k.name).find(only) == std::string::npos)
      continue;
    Server server = hook_server();
    server.limits.connections = k.places;
    Sim sim(server);
    for (int i = 0; i < k.answers; ++i) {
      Client reader;
      reader.shape = "answer";
      reader.honest = k.answers_promised;
      reader.start = 1s + i * 20ms;
      // Larger than the kernels take at once, so that the room holds some
      // of it and writes it as its client takes it.
      reader.requests.front().answer = k.read_rate > 0 ? 8u << 20 : kSend + 2 * kReceiveFirst;
      reader.take_first = 0;
      reader.read_rate = k.read_rate;
      // Those whose answers are promised read the rest at once after 20 s.
      if (k.answers_promised) reader.slow_for = 20s;
      reader.receive_buffer = 64 * 1024;
      sim.add(reader);
    }
    Client crowd;
    crowd.shape = "attacker";
    crowd.slow = true;
    crowd.start = 2s;
    crowd.requests = {k.crowd};
    if (k.renewed)
      sim.keep_open(crowd, k.crowd_count, 50s);
    else
      for (int i = 0; i < k.crowd_count; ++i) sim.add(crowd);
    for (int i = 0; i < (k.answers_promised ? 0 : 5); ++i) {
      Client call;
      call.shape = "call";
      call.honest = true;
      call.start = 20s + i * 2s;
      call.requests = {body(150)};
      sim.add(call);
    }
    Outcome outcome;
    sim.run(50s, 60s, outcome);
    int promised = 0;
    int kept = 0;
    std::string missed;
    for (const auto& c : sim.conns()) {
      if (!c->client.honest) continue;
      ++promised;
      const Seen& seen = c->seen.front();
      const bool whole = seen.whole && seen.status == 200;
      if (whole && (k.answers_promised || *seen.whole - seen.sent <= 20s))
        ++kept;
      else
        missed += "\n  " + c->client.shape + " at " + std::to_string(seconds(c->client.start)) + " s: " +
                  (seen.whole ? std::to_string(seen.status) + " after " + std::to_string(seconds(*seen.whole - seen.sent)) + " s"
                              : seen.reset ? std::string("closed") : std::string("no answer"));
    }
    EXPECT_GT(promised, 0) << k.name;
    EXPECT_EQ(kept, promised) << k.name << missed;
    EXPECT_EQ(outcome.failures, 0) << k.name << notes_of(outcome);
  }
}

// Freed memory goes back to the system once the room has been quiet a while,
// not between an agent's large events that come half a second apart, each of
// which would then pay its page faults again.
TEST(RoomPolicyMemory, GoesBackAfterAQuietNotBetweenEventsHalfASecondApart) {
  for (const std::size_t bytes : {std::size_t{1} << 20, std::size_t{16} << 20}) {
    Sim sim(hook_server());
    for (int i = 0; i < 10; ++i) {
      Client k;
      k.shape = "event";
      k.start = 1s + i * 500ms;
      k.requests.front().declared = bytes;
      k.requests.front().burst = bytes;
      sim.add(k);
    }
    Outcome outcome;
    sim.run(10s, 10s, outcome);
    EXPECT_EQ(outcome.failures, 0) << notes_of(outcome);
    ASSERT_FALSE(sim.trims().empty()) << bytes;
    EXPECT_GT(sim.trims().front(), 6000ms) << bytes;
  }
}

// A burst of large bodies at once leaves far more free than the next
// request needs: it goes back within a second of the last answer, not only
// after the long quiet.
TEST(RoomPolicyMemory, ABurstGoesBackWithinASecondOfItsEnd) {
  Sim sim(hook_server());
  for (int i = 0; i < 24; ++i) {
    Client k;
    k.shape = "burst";
    k.honest = true;
    k.start = 1s;
    k.requests.front().declared = 16u << 20;
    k.requests.front().burst = 16u << 20;
    sim.add(k);
  }
  Outcome outcome;
  sim.run(12s, 12s, outcome);
  EXPECT_EQ(outcome.failures, 0) << notes_of(outcome);
  std::optional<Duration> last;
  for (const auto& c : sim.conns()) {
    ASSERT_TRUE(c->seen.front().whole && c->seen.front().status == 200) << "a body of the burst was not answered";
    last = std::max(last.value_or(Duration::zero()), *c->seen.front().whole - sim.began());
  }
  ASSERT_TRUE(last);
  ASSERT_FALSE(sim.trims().empty());
  EXPECT_LT(sim.trims().back() - *last, 1s) << "last answer at " << seconds(*last) << " s";
}

// The smallest scope, checked the way a model checker would: rooms of a few
// read chunks (an express room for one short body, a small bodies' room for
// two small ones, a general room for four large ones), a first step of one
// chunk; five clients a moment apart, each one of eleven kinds, in every
// combination. Beside the budgets and what each honest client got, every
// step is held to first come first served as the model sees it: no body is
// read while one that came before it waits with its bytes there (a small
// body waits only for small ones), the first body never waits while the
// room is as good as empty, and a body that stopped or crawls keeps its room
// no longer than a rate window and a half while one waits.
constexpr std::size_t kUnit = kReadChunk;
constexpr std::size_t kScopeHead = 200;
constexpr std::size_t kTiny = kUnit / 8;

Server scope_server() {
  Limits l;
  l.idle = 30s;
  l.head = 10s;
  l.write = 10s;
  l.head_budget = 0;
  l.answer_budget = 0;
  l.small_body = kUnit;
  l.express_body = kTiny;
  l.chunk_room = kUnit;
  l.express_room = kScopeHead + kTiny;
  l.small_room = 2 * (kScopeHead + kUnit);
  l.body_budget = l.express_room + l.small_room + 2 + 4 * (kScopeHead + kUnit);
  l.queue = 3s;
  l.rate_window = 1s;
  return Server{"scope", l, 4, 3 * kUnit, 6s, 200};
}

enum class Kind { whole1, whole2, paced3, late2, pauser2, pauser1, tiny, stopper2, crawler3, declared2, stopper1 };
constexpr int kKinds = 11;

Client scope_client(Kind kind, Duration start) {
  Client k;
  k.start = start;
  k.honest = kind <= Kind::tiny;
  Request& r = k.requests.front();
  r.head = kScopeHead;
  switch (kind) {
    case Kind::whole1: r.declared = kUnit, r.burst = kUnit, k.shape = "small whole body"; break;
    case Kind::whole2: r.declared = 2 * kUnit, r.burst = 2 * kUnit, k.shape = "whole body of two chunks"; break;
    case Kind::paced3: r.declared = 3 * kUnit, r.rate = 3.0 * kUnit / 4, k.shape = "body paced over four seconds"; break;
    case Kind::late2:
      r.declared = 2 * kUnit, r.burst = 2 * kUnit, r.body_after = 600ms, k.shape = "body that starts late";
      break;
    case Kind::pauser2: r.declared = 2 * kUnit, r.pieces = 2, r.gap = 2500ms, k.shape = "body that pauses"; break;
    case Kind::pauser1: r.declared = kUnit, r.pieces = 2, r.gap = 2500ms, k.shape = "small body that pauses"; break;
    case Kind::tiny: r.declared = kTiny, r.burst = kTiny, k.shape = "short body"; break;
    case Kind::stopper2: r.declared = 2 * kUnit, r.burst = kUnit, r.stop_at = kUnit, k.slow = true; break;
    case Kind::crawler3: r.declared = 3 * kUnit, r.burst = kUnit, r.rate = 300, k.slow = true; break;
    case Kind::declared2: r.declared = 2 * kUnit, r.stop_at = 0, k.slow = true; break;
    case Kind::stopper1: r.declared = kUnit, r.burst = kUnit / 2, r.stop_at = kUnit / 2, k.slow = true; break;
  }
  if (!k.honest) k.shape = "attacker";
  k.promise = kind == Kind::tiny ? Honest::tiny : Honest::quick;
  return k;
}

// What first come first served asks of each step, as the model sees it.
class ServedInOrder {
 public:
  explicit ServedInOrder(const Sim& sim) : sim_(sim) {}

  void step(Outcome& outcome) {
    const Limits& l = sim_.server().limits;
    const std::size_t general = l.body_budget - l.express_room - l.small_room;
    const Time now = sim_.time();
    const auto& conns = sim_.conns();
    read_since_.resize(conns.size());
    std::size_t used = 0;
    const Conn* first = nullptr;  // of the bodies in the room, the one whose head came first
    for (const auto& c : conns) {
      const bool body = c->at == Conn::At::body || c->at == Conn::At::slot;
      if (body && c->capacity > 0 && c->req().length() > kTiny) used += c->req().head + c->capacity;
      if (body && c->head_at && (!first || *c->head_at < *first->head_at)) first = c.get();
    }
    auto at = [&] { return " at " + std::to_string(seconds(now - sim_.began())) + " s"; };
    bool pressed = false;
    bool small_pressed = false;
    for (const auto& c : conns) {
      // A body being read that had to wait for room presses on the others
      // until it is whole.
      if (c->at == Conn::At::body && c->stalled_once) pressed = true;
      if (!waits(*c)) continue;
      pressed = true;
      small_pressed |= small(*c);
      // The first body in the room waits only for room that bodies hold.
      if (c.get() == first && used + step_of(*c, sim_.server().body_limit) <= general)
      {
        outcome.fail("the first body waited while the room was as good as empty" + at());
        if (kDebug)
          for (const auto& o : conns)
            std::fprintf(stderr, "  %s: at %d have %zu cap %zu queue %zu stalled %d\n", o->client.shape.c_str(),
                         static_cast<int>(o->at), o->have, o->capacity, o->queue, o->stalled);
      }
    }
    if (!pressed) pressed_since_.reset();
    else if (!pressed_since_) pressed_since_ = now;
    if (!small_pressed) small_pressed_since_.reset();
    else if (!small_pressed_since_) small_pressed_since_ = now;
    in_small_.resize(conns.size());
    for (const auto& c : conns) {
      auto& since = read_since_[static_cast<std::size_t>(c->id)];
      const bool read = c->at == Conn::At::body && c->capacity > 0;
      // A chunked body is a small one until it holds more than a small body
      // may.
      const bool small_now = small(*c) || (c->req().chunked && c->capacity <= kUnit);
      if (read && !since) {
        since = now;
        // A small body goes to the small bodies' room while two fit there.
        std::size_t small_held = 0;
        for (const auto& other : conns)
          if (other != c && other->req().length() > kTiny && other->capacity > 0 &&
              (other->at == Conn::At::body || other->at == Conn::At::slot) && in_small_[other->id])
            ++small_held;
        in_small_[c->id] = small_now && small_held < 2;
        // A large body waits for any that came before it; a small one only
        // for small ones; a short one whose bytes are all there for none.
        for (const auto& other : conns)
          if (waits(*other) && *other->head_at < *c->head_at && c->req().length() > kTiny &&
              (!small_now || small(*other)))
            outcome.fail("a body was read while one that came before it waited" + at());
      }
      // A chunked body that outgrows the small bodies' room comes into the
      // general room as a large body does: after any that came before it
      // and waits.
      if (read && !small_now && c->req().chunked && in_small_[c->id]) {
        in_small_[c->id] = false;
        since = now;
        for (const auto& other : conns)
          if (waits(*other) && *other->head_at < *c->head_at && other->req().length() > kTiny)
            outcome.fail("a chunked body came into the general room while one that came before it waited" + at());
      }
      // A body that stopped or crawls gives its room up to one that waits
      // (a small one to a small one: it may hold the small bodies' room);
      // one that stopped, a rate window after its last byte (or after its
      // first half window, or after one began to wait, when that is later),
      // wherever that fell in the window.
      const auto limit = l.rate_window * 3 / 2 + 5 * kTick;
      const auto& pressed_since = in_small_[c->id] ? small_pressed_since_ : pressed_since_;
      if (read && c->client.slow && pressed_since && now - *pressed_since >= limit && now - *since >= limit)
        outcome.fail("a body that stopped or crawls kept its room while another waited" + at());
      const Request& r = c->req();
      const bool stopped = r.rate == 0 && c->have >= std::min(r.length(), r.stop_at) && c->queue == 0;
      if (read && c->client.slow && stopped && pressed_since &&
          now - std::max({*pressed_since, c->body_read_at, *since + l.rate_window / 2}) > l.rate_window + 3 * kTick)
        outcome.fail("a body that stopped kept its room more than a rate window after its last byte while another "
                     "waited" + at());
    }
    if (pressed) ever_pressed_.push_back(now);
    if (small_pressed) small_pressed_.push_back(now);
  }

  // Whether a body waited at any step in [from, to] that `c` held room for
  // (only a small one, when it was in the small bodies' room).
  bool pressed_between(const Conn& c, Time from, Time to) const {
    const bool small_only = static_cast<std::size_t>(c.id) < in_small_.size() && in_small_[c.id];
    const auto& steps = small_only ? small_pressed_ : ever_pressed_;
    return std::any_of(steps.begin(), steps.end(), [&](Time t) { return t >= from && t <= to; });
  }

 private:
  static bool small(const Conn& c) { return c.req().length() <= kUnit; }
  // A body waits when its bytes are there and the loop does not read them:
  // not yet admitted, or stalled for room.
  static bool waits(const Conn& c) {
    if (c.at != Conn::At::body || !c.head_at || c.queue == 0) return false;
    return c.capacity == 0 || c.stalled;
  }
  // What the body asks for next: all of a small one, a chunk or what
  // waits of a large one, its head with it; a chunked one coming into the
  // general room, all it may hold (`limit`, and a read past it), since its
  // length is not known.
  static std::size_t step_of(const Conn& c, std::size_t limit) {
    const std::size_t length = c.req().length();
    if (c.req().chunked && c.capacity > 0 && c.capacity <= kUnit) return c.req().head + limit + kReadChunk;
    if (length <= kUnit) return c.req().head + length;
    return c.req().head + std::min(length, c.have + std::max({kUnit, c.queue, c.have / 16}));
  }
  const Sim& sim_;
  std::vector<std::optional<Time>> read_since_;
  std::vector<char> in_small_;
  std::optional<Time> pressed_since_;
  std::optional<Time> small_pressed_since_;
  std::vector<Time> ever_pressed_;
  std::vector<Time> small_pressed_;
};

// A large body whose bytes came only after bodies that came after its head
// were admitted and grew waits for them to be whole, rather than taking room
// they need while they keep room it needs: each is whole, none refused.
TEST(RoomPolicyOrder, ABodyWhoseBytesCameLateWaitsForThoseAdmittedMeanwhile) {
  Server server = scope_server();
  server.limits.small_body = 0;
  server.limits.express_body = 0;
  server.limits.queue = 10s;
  Sim sim(server);
  auto paced = [&](const char* shape, Duration start, Duration after) {
    Client k;
    k.shape = shape;
    k.honest = true;
    k.start = start;
    Request& r = k.requests.front();
    r.head = kScopeHead;
    r.declared = 3 * kUnit;
    r.rate = 3.0 * kUnit / 2;
    r.body_after = after;
    sim.add(k);
  };
  paced("late", 0s, 600ms);
  paced("first paced", 100ms, 0s);
  paced("second paced", 200ms, 0s);
  Outcome outcome;
  sim.run(0s, 20s, outcome);
  for (const auto& c : sim.conns()) {
    const Seen& seen = c->seen.front();
    EXPECT_TRUE(seen.whole && seen.status == 200 && *seen.whole - seen.sent < 5s)
        << c->client.shape << ": " << seen.status << (seen.whole ? " after " + std::to_string(seconds(*seen.whole - seen.sent)) : std::string());
  }
  EXPECT_EQ(outcome.failures, 0) << notes_of(outcome);
}

// A body's first rate window is its grace: one whose first bytes come with
// its head and the rest a moment later is not ended for the pause, though a
// body waits for room meanwhile.
TEST(RoomPolicyOrder, ABodyThatGoesOnAMomentAfterItsHeadIsRead) {
  const Server server = scope_server();
  Sim sim(server);
  Client late;
  late.shape = "body that goes on a moment after its head";
  late.honest = true;
  Request& r = late.requests.front();
  r.head = kScopeHead;
  r.declared = 2 * kUnit;
  r.lead = 100;
  r.burst = 2 * kUnit;
  r.body_after = 600ms;
  sim.add(late);
  for (int i = 1; i <= 3; ++i) sim.add(scope_client(Kind::stopper2, i * 100ms));
  Outcome outcome;
  sim.run(1s, 20s, outcome);
  const Seen& seen = sim.conns().front()->seen.front();
  EXPECT_TRUE(seen.whole && seen.status == 200) << "answered " << seen.status;
  EXPECT_EQ(outcome.failures, 0) << notes_of(outcome);
}

// A short body sent in a write of its own after its head, as HTTP clients
// send a POST, may land on its socket between any two of the loop's looks at
// it while the loop decides on the head, or a moment later: it is read at
// once all the same, as one that came with its head is, whatever its length
// up to the bound, the bound too. Alone; beside idle connections that fill
// the connection limit, none of which holds room; and beside bodies that
// keep their pace and fill the small bodies' room and the general room.
TEST(RoomPolicyOrder, AShortBodyThatLandsAfterItsHeadIsReadAtOnce) {
  struct Case {
    const char* beside;
    Server server;
    std::size_t descriptors;
    std::function<void(Sim&)> crowd;
  };
  const Case cases[] = {
      {"nothing", hook_server(), kDescriptors, [](Sim&) {}},
      {"idle connections at 2,048 descriptors", hook_server(), 2048,
       [](Sim& sim) {
         Client idle = attacker(Shape::idle, sim.server());
         for (int i = 0; i < 2100; ++i) sim.add(idle);
       }},
      {"bodies that keep their pace in every room", scope_server(), kDescriptors,
       [](Sim& sim) {
         for (int i = 0; i < 8; ++i) {
           Client k = scope_client(Kind::paced3, 2500ms + i * 10ms);
           k.shape = "attacker";
           k.honest = false;
           // The first three are small.
           if (i < 3) k.requests.front().declared = kUnit, k.requests.front().rate = kUnit / 5.0;
           sim.add(k);
         }
       }},
  };
  for (const Case& k : cases)
    for (int run = 0; run < 8; ++run) {
      // A body of 50 bytes, then one of the bound, each landing at the loop's
      // first to fourth look.
      const bool at_bound = run >= 4;
      const int look = run % 4 + 1;
      const Server server = under_descriptors(k.server, k.descriptors);
      // The bound of a body the loop sees whole at once (the server's window).
      const std::size_t length = at_bound ? std::min(server.limits.express_body, kWindowFirst - 1024) : 50;
      Sim sim(server, 1.0, k.descriptors);
      k.crowd(sim);
      Client split;
      split.shape = "body after its head";
      split.honest = true;
      split.promise = Honest::tiny;
      split.start = 3s;
      Request& r = split.requests.front();
      r = body(length);
      r.lands_at_look = look;
      sim.add(split);
      Outcome outcome;
      sim.run(5s, 30s, outcome);
      const std::string which = std::string("beside ") + k.beside + ", " + std::to_string(length) +
                                " bytes landing at look " + std::to_string(look);
      for (const auto& c : sim.conns()) {
        if (!c->client.honest) continue;
        const Seen& seen = c->seen.front();
        EXPECT_TRUE(seen.whole && seen.status == 200 && *seen.whole - seen.sent < 1s)
            << which << ": " << (seen.whole ? std::to_string(seen.status) + " after " +
                                                  std::to_string(seconds(*seen.whole - seen.sent)) + " s"
                                            : std::string("no answer"));
      }
      EXPECT_EQ(outcome.failures, 0) << which << notes_of(outcome);
    }
}

// Runs one combination of `count` clients a moment apart, of `kinds` kinds
// (the digits of `code`, by `make`), with the order they are served in
// watched, and `look` at what they got; `names` says which they were.
template <class Make, class Look>
Outcome run_combination(const Server& server, int code, int count, int kinds, Make make, Look look, std::string& names) {
  Sim sim(server);
  ServedInOrder order(sim);
  names.clear();
  for (int i = 0, rest = code; i < count; ++i, rest /= kinds) {
    sim.add(make(rest % kinds, i * 200ms));
    names += std::to_string(rest % kinds) + " ";
  }
  Outcome outcome;
  sim.observe([&](Outcome& out) { order.step(out); });
  sim.run(1s, 30s, outcome);
  look(sim, order, names, outcome);
  return outcome;
}

TEST(RoomPolicyScope, EveryCombinationOfFiveClientsIsServedInOrder) {
  const Server server = scope_server();
  // Four clients under a sanitizer: a tenth of the runs.
  const int clients = testing::time_scale() == 1 ? 5 : 4;
  int combinations = 1;
  for (int i = 0; i < clients; ++i) combinations *= kKinds;
  int runs = 0;
  // WENDRO_ROOM_SCOPE=n runs that combination alone.
  const char* only = std::getenv("WENDRO_ROOM_SCOPE");
  for (int code = 0; code < combinations; ++code) {
    if (only && code != std::atoi(only)) {
      ++runs;
      continue;
    }
    std::string kinds;
    const Outcome got = run_combination(
        server, code, clients, kKinds, [](int kind, Duration start) { return scope_client(static_cast<Kind>(kind), start); },
        [&](const Sim& sim, const ServedInOrder& order, const std::string& names, Outcome& outcome) {
        for (const auto& c : sim.conns()) {
          if (!c->client.honest) continue;
          const Seen& seen = c->seen.front();
          const std::string who = c->client.shape + " (kinds " + names + ")";
          if (!seen.whole) {
            outcome.fail(who + ": no answer");
            continue;
          }
          const Request& r = c->client.requests.front();
          if (seen.status == 200) {
            // A short body whose bytes are all there is read at once.
            if (r.length() <= kTiny && *seen.whole - seen.sent > 1s)
              outcome.fail(who + ": answered after " + std::to_string(seconds(*seen.whole - seen.sent)) + " s");
            continue;
          }
          // Refused for want of room only once it waited its time; for its
          // pause only while a body waited (a small body: a small one).
          const bool waited = seen.status == 503 && c->head_at && *seen.whole - *c->head_at >= server.limits.queue &&
                              r.length() > kTiny;
          const bool paused =
              seen.status == 408 && r.pieces == 2 && order.pressed_between(*c, seen.sent, *seen.whole);
          if (!waited && !paused) outcome.fail(who + ": answered " + std::to_string(seen.status));
        }
        },
        kinds);
    ++runs;
    ASSERT_EQ(got.failures, 0) << "kinds " << kinds << notes_of(got);
  }
  EXPECT_EQ(runs, combinations);
}

// The same scope with chunked bodies among large ones: every combination of
// five clients of eight kinds, a moment apart. A chunked body takes its
// first steps in the small bodies' room, and comes into the general room in
// its turn; one that stops gives its room up a rate window after its last
// byte, wherever that fell.
TEST(RoomPolicyScope, ChunkedBodiesComeIntoTheGeneralRoomInTheirTurn) {
  const Server server = scope_server();
  enum class Chunky {
    streamed_chunked,
    whole3,
    paced3,
    stopped_chunked,
    crawling_chunked,
    stopper2,
    declared2,
    late_stopped_chunked
  };
  constexpr int kChunkyKinds = 8;
  auto make = [](Chunky kind, Duration start) {
    Client k = scope_client(Kind::whole2, start);
    Request& r = k.requests.front();
    switch (kind) {
      case Chunky::streamed_chunked:
        r = Request{};
        r.head = kScopeHead, r.chunked = true, r.body = 3 * kUnit, r.rate = 3.0 * kUnit;
        k.shape = "chunked body streamed over a second";
        break;
      case Chunky::whole3:
        r.declared = 3 * kUnit, r.burst = 3 * kUnit;
        k.shape = "whole body of three chunks";
        break;
      case Chunky::paced3: k = scope_client(Kind::paced3, start); break;
      case Chunky::stopped_chunked:
      case Chunky::crawling_chunked:
        r = Request{};
        r.head = kScopeHead, r.chunked = true, r.body = 3 * kUnit, r.burst = 2 * kUnit;
        if (kind == Chunky::stopped_chunked) r.stop_at = 2 * kUnit;
        else r.rate = 300;
        k.honest = false, k.slow = true, k.shape = "attacker";
        break;
      case Chunky::stopper2: k = scope_client(Kind::stopper2, start); break;
      case Chunky::declared2: k = scope_client(Kind::declared2, start); break;
      case Chunky::late_stopped_chunked:
        // A chunk, another 0.7 s later, then nothing.
        r = Request{};
        r.head = kScopeHead, r.chunked = true, r.body = 3 * kUnit, r.pieces = 3, r.gap = 700ms, r.stop_at = 2 * kUnit;
        k.honest = false, k.slow = true, k.shape = "attacker";
        break;
    }
    k.promise = Honest::quick;
    return k;
  };
  int combinations = 1;
  for (int i = 0; i < 5; ++i) combinations *= kChunkyKinds;
  for (int code = 0; code < combinations; ++code) {
    std::string kinds;
    const Outcome got = run_combination(
        server, code, 5, kChunkyKinds, [&](int kind, Duration start) { return make(static_cast<Chunky>(kind), start); },
        [&](const Sim& sim, const ServedInOrder&, const std::string& names, Outcome& outcome) {
        for (const auto& c : sim.conns()) {
          if (!c->client.honest) continue;
          const Seen& seen = c->seen.front();
          // Answered, or refused for want of room once it waited its time.
          const bool waited = seen.whole && seen.status == 503 && c->head_at && *seen.whole - *c->head_at >= server.limits.queue;
          if (!(seen.whole && seen.status == 200) && !waited)
            outcome.fail(c->client.shape + " (kinds " + names + "): answered " + std::to_string(seen.status));
        }
        },
        kinds);
    ASSERT_EQ(got.failures, 0) << "kinds " << kinds << notes_of(got);
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, RoomPolicyRandom,
                         ::testing::Combine(::testing::Values(0, 1, 2), ::testing::Range(0u, kBatches)),
                         [](const auto& info) {
                           return std::string(server_name(std::get<0>(info.param))) + "_" +
                                  std::to_string(std::get<1>(info.param));
                         });

// Named by server and mix: "Hook_PacersAtTheirDeadlinesPace".
std::string shape_name(const ::testing::TestParamInfo<RoomPolicyShapes::ParamType>& info) {
  std::string name = std::string(server_name(std::get<0>(info.param))) + "_";
  bool upper = true;
  const std::string mix = mixes().at(std::get<1>(info.param)).name;
  for (const char ch : mix) {
    if (std::isalnum(static_cast<unsigned char>(ch))) {
      name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
      upper = false;
    } else if (ch == ' ' || ch == ',' || ch == '-') {
      upper = true;
    }
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Servers, RoomPolicyShapes,
                         ::testing::Combine(::testing::Values(0, 1, 2), ::testing::Range(std::size_t{0}, mixes().size())),
                         shape_name);

}  // namespace
}  // namespace wendro::room_policy
