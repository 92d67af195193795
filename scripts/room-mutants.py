#!/usr/bin/python3
"""Applies each mutant of the waiting room's policy (wendro/core/room_policy.cpp,
and the count of a request's wait in wendro/core/request_slots.hpp) named in
the table at the top of tests/wendro/core/room_policy_test.cpp, rebuilds the
simulation, and checks that it fails. The source is restored after each one,
and at the end whatever happens.

  scripts/room-mutants.py            # every mutant, with build-test/
  scripts/room-mutants.py 3 7        # only mutants 3 and 7

BUILD and RUN (environment) override how the simulation is rebuilt and run:
the defaults build test_core in build-test/ and run its RoomPolicy tests,
JOBS at a time (3 unless set), stopping at the first failure.
"""
import os
import subprocess
import sys

SOURCE = "wendro/core/room_policy.cpp"
TESTS = "RoomPolicy"
BUILD = os.environ.get("BUILD", "cmake --build build-test -j %s --target test_core" % os.environ.get("JOBS", "3"))
RUN = os.environ.get(
    "RUN", "cd build-test && ctest -R '%%s' -j %s --stop-on-failure >/dev/null 2>&1" % os.environ.get("JOBS", "3"))

# (what the mutant does, the text it replaces, its replacement), and for a
# mutant of another file (the source, the tests that hold it, as ctest names
# them); each text occurs once in its source.
MUTANTS = [
    # Bodies: reservations.
    ("reserve half the length",
     "  total(pool) += bytes;",
     "  total(pool) += body_pool(pool) ? bytes / 2 : bytes;"),
    ("read a byte past a body's end by its length",
     "*c.declared > c.have ? *c.declared - c.have : 0, 1, kReadChunk",
     "*c.declared > c.have ? *c.declared + 1 - c.have : 0, 1, kReadChunk"),
    ("read a byte past a body's end",
     "  return room > c.have ? std::min(size, room - c.have) : size;\n}",
     "  return (room > c.have ? std::min(size, room - c.have) : size) + (c.declared && c.have + size >= *c.declared ? 1 : 0);\n}"),
    ("read past the reservation",
     "  if (c.have + size <= capacity(c)) return true;",
     "  if (true) return true;"),
    ("reserve the whole length at admission",
     "  const std::size_t text = c.need - c.head_bytes;\n  return c.head_bytes + std::min(text, std::max(limits_.chunk_room, outside_.waiting(c.id)));",
     "  return c.need;"),
    ("grow by what it holds (doubling)",
     "constexpr std::size_t kGrowthShare = 16;",
     "constexpr std::size_t kGrowthShare = 1;"),
    ("no check that the bodies before can be whole",
     "    if (needs > free) return false;",
     "    (void)needs;"),
    ("the check that the bodies before can be whole with a step of slack",
     "    if (needs > free) return false;",
     "    if (needs > free + limits_.chunk_room) return false;"),
    ("no check that a body new to a room can be whole",
     "  return own != 0 || rest(c, want) <= free;",
     "  return true;"),
    ("the bodies before whose bytes are coming counted each alone",
     "    if (k->coming && (coming += needs) > free) return false;\n",
     ""),
    ("a body stays coming once a read found its socket empty",
     "  void none_waiting(Ledger& c) { c.coming = false; }",
     "  void none_waiting(Ledger&) {}",
     "wendro/core/room_policy.hpp", "RoomPolicy"),
    ("a body whose room filled with none of its bytes waiting stays coming",
     "  c.coming = false;\n  if (waiting == 0) return false;",
     "  if (waiting == 0) return false;"),
    ("a chunked body's reservation never given back whole",
     "  total(c.pool) -= c.held;",
     "  total(c.pool) -= !c.declared && body_pool(c.pool) && !body_pool(pool) ? c.held - std::min(c.held, kReadChunk) : c.held;"),
    ("admit a body none of whose bytes came",
     "  if (came && admit_now(c, now)) return true;",
     "  if (admit_now(c, now)) return true;"),
    ("park a body by a second look",
     "  enqueue(c, first_step(c), now, !came);",
     "  enqueue(c, first_step(c), now, outside_.waiting(c.id) == 0);"),
    ("grow on a trickle",
     "  if (trickle && !(c.deferred && waiting == c.deferred_waiting)) {",
     "  if (false) {"),
    ("grow with nothing waiting",
     "  if (waiting == 0) return false;\n",
     ""),
    # Bodies: the queue.
    ("admit the newest first",
     "  for (auto it = queue_.begin(); it != queue_.end();) {",
     "  for (auto it = queue_.rbegin(); it != queue_.rend();) {"),
    ("let any body that fits pass in the general room",
     "  if (!general_blocked && safe(Pool::general, c, want)) return Pool::general;",
     "  if (safe(Pool::general, c, want)) return Pool::general;"),
    ("let a small body pass a small one that waits",
     "  if (small(c, want) && !small_blocked && safe(Pool::small, c, want)) return Pool::small;",
     "  if (small(c, want) && safe(Pool::small, c, want)) return Pool::small;"),
    ("no room kept for small bodies",
     "  return body <= limits_.small_body;",
     "  return false;"),
    ("a body that brought none keeps its place in the queue",
     "    if (&waiting == &c || waiting.parked) continue;",
     "    if (&waiting == &c) continue;"),
    ("bodies being read wait behind those that wait to be admitted",
     "  if (Pool pool = place(c, want, false, false); pool != Pool::none) {",
     "  if (Pool pool = place(c, want, blocked_before(c).first, blocked_before(c).second); pool != Pool::none) {"),
    ("no queue time-out",
     "          if (now - c.queued_since + c.waited >= limits_.queue)",
     "          if (false)"),
    ("a body's wait for room counted from its last step only",
     "          if (now - c.queued_since + c.waited >= limits_.queue)",
     "          if (now - c.queued_since >= limits_.queue)"),
    ("a kept-alive body carries its earlier wait",
     "  c.waited = {};\n",
     ""),
    ("a parked body refused for want of room",
     "            late.push_back({id, c.parked ? Why::timeout : Why::no_room});",
     "            late.push_back({id, Why::no_room});"),
    ("a parked body never answered",
     "          if (now - c.queued_since + c.waited >= limits_.queue)",
     "          if (!c.parked && now - c.queued_since + c.waited >= limits_.queue)"),
    ("no express room",
     "  if (limits_.body_budget == 0 || !c.declared || *c.declared > limits_.express_body || body_pool(c.pool)) return false;",
     "  if (true) return false;"),
    ("express bound not inclusive",
     "*c.declared > limits_.express_body || body_pool(c.pool)) return false;",
     "*c.declared >= limits_.express_body || body_pool(c.pool)) return false;"),
    ("no express room for a body whose bytes landed after its head",
     "bool Policy::admit_now(Ledger& c, Time now) {\n  if (express(c)) {",
     "bool Policy::admit_now(Ledger& c, Time now) {\n  if (false) {"),
    # Bodies: pace.
    ("never measure admitted bodies",
     "    case Pool::small: return small_waiting_ > 0 || door_;\n    case Pool::general: return queue_.size() > parked_ || door_;",
     "    case Pool::small: return false;\n    case Pool::general: return false;"),
    ("a small body never measured for the door",
     "    case Pool::small: return small_waiting_ > 0 || door_;",
     "    case Pool::small: return small_waiting_ > 0;"),
    ("measure always",
     "    case Pool::small: return small_waiting_ > 0 || door_;\n    case Pool::general: return queue_.size() > parked_ || door_;",
     "    case Pool::small: return true;\n    case Pool::general: return true;"),
    ("measure small bodies while only large ones wait",
     "    case Pool::small: return small_waiting_ > 0 || door_;",
     "    case Pool::small: return queue_.size() > parked_ || door_;"),
    ("measure no body for those at the door",
     "    case Pool::small: return small_waiting_ > 0 || door_;\n    case Pool::general: return queue_.size() > parked_ || door_;",
     "    case Pool::small: return small_waiting_ > 0;\n    case Pool::general: return queue_.size() > parked_;"),
    ("ignore the bytes waiting on the socket",
     "  return static_cast<double>(brought) < needed && waiting == 0;",
     "  return static_cast<double>(brought) < needed;"),
    ("a trickle's waiting bytes keep it from being behind",
     "  if (c.deferred && waiting != waited_then)\n    return static_cast<double>(brought + waiting - std::min(waiting, waited_then)) < needed;",
     ""),
    ("a trickle whose last bytes wait for a starved loop is behind",
     "  if (c.deferred && waiting != waited_then)",
     "  if (c.deferred)"),
    ("all that waits on a trickle's socket counts, not what came over the window",
     "brought + waiting - std::min(waiting, waited_then)",
     "brought + waiting"),
    ("the minimum rate only",
     "    need = std::max(need, static_cast<double>(length - c.have) / std::max(seconds(c.due - now), 0.001));",
     "    need = std::max(need, 0.0);"),
    ("the pace by the whole time instead of the time left",
     "static_cast<double>(length - c.have) / std::max(seconds(c.due - now), 0.001)",
     "static_cast<double>(length - c.have) / std::max(seconds(c.time), 0.001)"),
    ("a chunked body held to the minimum rate only",
     "  const std::size_t length = c.declared ? *c.declared : std::max(capacity(c), c.have + limits_.chunk_room);",
     "  const std::size_t length = c.declared ? *c.declared : 0;"),
    ("a chunked body held to fill what it reserved, not a step more",
     "std::max(capacity(c), c.have + limits_.chunk_room)",
     "capacity(c)"),
    ("measure from the first half window",
     "  if (window_since - c.admitted_at < limits_.rate_window / 2 || !measured(c)) return false;",
     "  if (!measured(c)) return false;"),
    ("measure a body's pace only at its window's halves",
     "falls_behind(c, now) || short_of_pace(c, now) ||",
     "falls_behind(c, now) ||"),
    ("a chunked body's pace measured only at its window's halves",
     "falls_behind(c, now) || short_of_pace(c, now) ||",
     "falls_behind(c, now) || (c.declared && short_of_pace(c, now)) ||"),
    ("what it brought beyond its pace counted as far as a whole window's worth",
     "need * seconds(limits_.rate_window / 2)",
     "need * seconds(limits_.rate_window)"),
    ("a body's wait for room counted against its pace",
     "          c.ahead_at = std::max(c.ahead_at, now);\n",
     ""),
    ("no body deadline",
     "(now >= c.due && (c.deferred || outside_.waiting(id) == 0))",
     "(false)"),
    ("judge a body's deadline with its bytes waiting unread",
     "(now >= c.due && (c.deferred || outside_.waiting(id) == 0))",
     "(now >= c.due)"),
    ("a stop of the server counts against deadlines",
     "  if (previous != Time{} && now - previous > kStopped) stood_still(previous, now - previous - kSweep);",
     "  (void)previous;"),
    ("a stop of the server counts against a body's wait for room",
     "    if (c.queued && c.queued_since <= previous) c.queued_since += lost;",
     ""),
    ("a stop of the server counts against a body's pace",
     "      c.ahead_at += lost;\n",
     ""),
    ("a stop of the server counts against an answer's write period",
     "    if (c.phase == Phase::answer && c.mark_at <= previous) {\n      c.due += lost;\n      c.mark_at += lost;\n    }\n",
     ""),
    # Heads.
    ("weigh heads by their bytes alone",
     "  return share > other_share;\n}",
     "  return held > other_held;\n}"),
    ("the head being read may make room for itself by closing itself",
     "    if (&other == reading || other.held == 0) continue;",
     "    if (other.held == 0) continue;"),
    ("the head being read never gives way for itself while another may",
     "    if (!victim || head_gives_way_first(own_held, own_brought, victim->held, head_brought(*victim))) {",
     "    if (!victim) {"),
    ("among heads of a size the newest looked at first",
     "Policy::Rank Policy::rank_of(const Ledger& c) { return {c.held, ~c.seq}; }",
     "Policy::Rank Policy::rank_of(const Ledger& c) { return {c.held, c.seq}; }"),
    ("count queued heads as none",
     "  enqueue(c, first_step(c), now, !came);\n  hold(c, Pool::heads, c.head_bytes);",
     "  enqueue(c, first_step(c), now, !came);\n  hold(c, Pool::none, 0);"),
    ("judge a head's deadline with its bytes waiting unread",
     "          if (now >= deadline && outside_.waiting(id) == 0) late.push_back({id, Why::timeout});",
     "          if (now >= deadline) late.push_back({id, Why::timeout});"),
    # Answers.
    ("when no answer may give way, the largest goes all the same",
     "    if (!victim) {\n      made.in = false;\n      return made;\n    }",
     "    if (!victim && answer_ranks_.size() > 1)\n      victim = answer_ranks_.rbegin()->second == &keep ? std::next(answer_ranks_.rbegin())->second\n                                                       : answer_ranks_.rbegin()->second;\n    if (!victim) {\n      made.in = false;\n      return made;\n    }"),
    ("no grace for new answers",
     "      if (now - other.answer_since < limits_.answer_grace) continue;",
     "      if (false) continue;"),
    ("readers keep only the grace of new answers",
     "      if (other.taken_at && now - *other.taken_at < limits_.reader_grace) continue;",
     "      if (other.taken_at && now - *other.taken_at < limits_.answer_grace) continue;"),
    ("a reader seen once keeps its place for good",
     "      if (other.taken_at && now - *other.taken_at < limits_.reader_grace) continue;",
     "      if (other.taken_at) continue;"),
    ("a write period of half the time",
     "  c.due = now + limits_.write;\n}",
     "  c.due = now + limits_.write / 2;\n}"),
    ("a non-reader never closed at the end of its write period",
     "        if (look) look_at_answer(c, now);\n        if (now >= c.due) late.push_back({id, Why::timeout});",
     "        if (look) look_at_answer(c, now);"),
    # Connections.
    ("twice the connections the descriptors allow",
     "  return descriptors > 2 * kept ? descriptors - kept : descriptors / 2;",
     "  return 2 * (descriptors > 2 * kept ? descriptors - kept : descriptors / 2);"),
    ("keep no descriptors for the request slots",
     "  const std::size_t kept = std::max({std::size_t{128}, descriptors / 8, slots + 64});",
     "  const std::size_t kept = std::max({std::size_t{128}, descriptors / 8, slots * 0});"),
    ("refuse new connections at the limit",
     "  if (auto id = to_close()) return Entry{true, *id};",
     ""),
    ("bodies keep their places at the limit",
     "  return c.in_room && (c.phase == Phase::head || c.phase == Phase::body || c.phase == Phase::answer);",
     "  return c.in_room && (c.phase == Phase::head || c.phase == Phase::answer);"),
    ("answers keep their places at the limit",
     "  return c.in_room && (c.phase == Phase::head || c.phase == Phase::body || c.phase == Phase::answer);",
     "  return c.in_room && (c.phase == Phase::head || c.phase == Phase::body);"),
    ("answers seen taken give their places up at the limit",
     "(k.reads && readers_keep)",
     "false"),
    ("answers seen taken keep their places however many",
     "const bool readers_keep = 2 * read < rates.size();",
     "const bool readers_keep = true;"),
    ("answers seen taken keep their places while they hold fewer than all",
     "const bool readers_keep = 2 * read < rates.size();",
     "const bool readers_keep = read < rates.size();"),
    ("answers seen taken keep their places only while they hold a tenth",
     "const bool readers_keep = 2 * read < rates.size();",
     "const bool readers_keep = 10 * read < rates.size();"),
    ("an answer seen taken keeps its place for 160 s after",
     "      reads = c.taken_at && now - *c.taken_at < limits_.reader_grace;",
     "      reads = c.taken_at && now - *c.taken_at < limits_.reader_grace * 10;"),
    ("what the peer took as it went out unseen",
     "  if (answer_taken(c) > 0) c.taken_at = now;\n",
     ""),
    ("an answer the room has yet to write gives its place up",
     "    if (c->phase == Phase::answer ? outside_.unsent(k.id) == 0 : outside_.waiting(k.id) > 0) continue;",
     "    if (c->phase != Phase::answer && outside_.waiting(k.id) > 0) continue;"),
    ("close the longest held, whatever it brought",
     "    return a.rate < b.rate;",
     "    return a.since < b.since;"),
    ("any connection may go, not only one that brings less than half",
     "return k.rate > half || (k.reads && readers_keep);",
     "(void)half; return k.reads && readers_keep;"),
    ("no grace for a new connection",
     "    if (held < kPlaceGrace) {",
     "    if (false) {"),
    ("close a connection whose request waits unread",
     "    if (c->phase == Phase::answer ? outside_.unsent(k.id) == 0 : outside_.waiting(k.id) > 0) continue;",
     "    if (c->phase == Phase::answer && outside_.unsent(k.id) == 0) continue;"),
    # Memory.
    ("count only a holder that gave back much at once",
     "    freed(pool != c.pool ? c.held : c.held - std::min(c.held, bytes));",
     "    if (pool != c.pool && c.held >= kTrimAfter) freed(c.held);"),
    ("what was given back not counted anew after memory went back",
     "    freed_ = 0;\n",
     ""),
    ("every give-back puts the quiet off",
     "  if (bytes >= kTrimAfter || (!enough && freed_ >= kTrimAfter)) {",
     "  if (freed_ >= kTrimAfter) {"),
    ("give memory back at once",
     "  if (trim_due_ && now - freed_at_ >= kShortQuiet && quiet(now, idle) &&\n      (now - freed_at_ >= kQuiet || outside_.free_memory() >= kMuchFree)) {",
     "  if (trim_due_) {"),
    ("wait the long quiet when much is free too",
     "(now - freed_at_ >= kQuiet || outside_.free_memory() >= kMuchFree)",
     "(now - freed_at_ >= kQuiet)"),
    # Waits on a model.
    ("a wait counted at a byte for each byte of its body",
     "inline constexpr std::size_t kKeptPerByte = 6;",
     "inline constexpr std::size_t kKeptPerByte = 1;",
     "wendro/core/request_slots.hpp", "RequestSlots"),
]


def main():
    os.chdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    wanted = {int(a) for a in sys.argv[1:]}
    originals = {}
    survived = []
    try:
        for number, (name, old, new, *where) in enumerate(MUTANTS, 1):
            if wanted and number not in wanted:
                continue
            source, tests = where if where else (SOURCE, TESTS)
            if source not in originals:
                originals[source] = open(source).read()
            original = originals[source]
            if original.count(old) != 1:
                print("%d. %s: the text to change is not in the source once" % (number, name), flush=True)
                survived.append(number)
                continue
            open(source, "w").write(original.replace(old, new))
            try:
                if subprocess.run(BUILD, shell=True, capture_output=True).returncode != 0:
                    print("%d. %s: does not build" % (number, name), flush=True)
                    survived.append(number)
                    continue
                failed = subprocess.run(RUN % tests, shell=True, capture_output=True).returncode != 0
            finally:
                open(source, "w").write(original)
            print("%d. %s: %s" % (number, name, "killed" if failed else "SURVIVED"), flush=True)
            if not failed:
                survived.append(number)
    finally:
        for source, original in originals.items():
            open(source, "w").write(original)
        subprocess.run(BUILD, shell=True, capture_output=True)
    print("survived or not applied: %s" % (" ".join(map(str, survived)) or "none"))
    return 1 if survived else 0


if __name__ == "__main__":
    sys.exit(main())
