#!/usr/bin/python3
"""Applies each mutant of the waiting room's policy (wendro/core/room_policy.cpp)
named in the table at the top of tests/wendro/core/room_policy_test.cpp,
rebuilds the simulation, and checks that it fails. The source is restored after
each one, and at the end whatever happens.

  scripts/room-mutants.py            # every mutant, with build-test/
  scripts/room-mutants.py 3 7        # only mutants 3 and 7

BUILD and RUN (environment) override how the simulation is rebuilt and run:
the defaults build test_core in build-test/ and run its RoomPolicy tests,
stopping at the first failure.
"""
import os
import subprocess
import sys

SOURCE = "wendro/core/room_policy.cpp"
BUILD = os.environ.get("BUILD", "cmake --build build-test -j %s --target test_core" % os.environ.get("JOBS", "3"))
RUN = os.environ.get(
    "RUN", "build-test/tests/wendro/core/test_core --gtest_filter='*RoomPolicy*' --gtest_fail_fast")

# (what the mutant does, the text it replaces, its replacement); each text
# occurs once in the source.
MUTANTS = [
    ("reserve half the length",
     "  total(pool) += bytes;",
     "  total(pool) += body_pool(pool) ? bytes / 2 : bytes;"),
    ("grow a chunked body without a reservation",
     "  if (c.declared || c.have + size <= capacity(c)) return true;",
     "  if (true) return true;"),
    ("admit the newest first",
     "  for (auto it = queue_.begin(); it != queue_.end();) {",
     "  for (auto it = queue_.rbegin(); it != queue_.rend();) {"),
    ("let any body that fits pass in the general room",
     "  if (!general_blocked && fits(Pool::general, general_)) return Pool::general;",
     "  if (fits(Pool::general, general_)) return Pool::general;"),
    ("no room kept for small bodies",
     "  return want - std::min(want, c.head_bytes) <= limits_.small_body;",
     "  return false;"),
    ("no queue time-out",
     "          if (now - c.queued_since >= limits_.queue) late.push_back({id, Why::no_room});",
     "          if (false) late.push_back({id, Why::no_room});"),
    ("no express room",
     "  if (limits_.body_budget == 0 || !c.declared || *c.declared > limits_.express_body || body_pool(c.pool)) return false;",
     "  if (true) return false;"),
    ("never measure admitted bodies",
     "    case Pool::small: return small_waiting_ > 0;\n    case Pool::general: return !queue_.empty();",
     "    case Pool::small: return false;\n    case Pool::general: return false;"),
    ("ignore the bytes waiting on the socket",
     "  return static_cast<double>(brought) < needed && outside_.waiting(c.id) == 0;",
     "  return static_cast<double>(brought) < needed;"),
    ("the minimum rate only",
     "    need = std::max(need, static_cast<double>(*c.declared - c.have) / std::max(seconds(c.due - now), 0.001));",
     "    need = std::max(need, 0.0);"),
    ("measure from the first half window",
     "  if (window_since - c.admitted_at < limits_.rate_window / 2 || !measured(c)) return false;",
     "  if (!measured(c)) return false;"),
    ("measure always",
     "    case Pool::small: return small_waiting_ > 0;\n    case Pool::general: return !queue_.empty();",
     "    case Pool::small: return true;\n    case Pool::general: return true;"),
    ("weigh heads by their bytes alone",
     "  if (share != other_share) return share > other_share;",
     "  if (false) return share > other_share;"),
    ("count queued heads as none",
     "  enqueue(c, want, now);\n  hold(c, Pool::heads, c.head_bytes);",
     "  enqueue(c, want, now);\n  hold(c, Pool::none, 0);"),
    ("when no answer may give way, the largest goes all the same",
     "    if (!victim) {\n      made.in = false;\n      return made;\n    }",
     "    if (!victim && answer_ranks_.size() > 1)\n      victim = answer_ranks_.rbegin()->second == &keep ? std::next(answer_ranks_.rbegin())->second\n                                                       : answer_ranks_.rbegin()->second;\n    if (!victim) {\n      made.in = false;\n      return made;\n    }"),
    ("no grace for new answers",
     "      if (now - other.answer_since < limits_.answer_grace) continue;",
     "      if (false) continue;"),
    ("readers keep only the grace of new answers",
     "      if (other.taken_at && now - *other.taken_at < limits_.reader_grace) continue;",
     "      if (other.taken_at && now - *other.taken_at < limits_.answer_grace) continue;"),
    ("refuse new connections at the limit",
     "  if (auto id = to_close()) return Entry{true, *id};",
     ""),
    ("close no head at the connection limit",
     "  if (Ledger* head = head_to_close(nullptr)) return head->id;",
     ""),
    ("close a connection idle for no time",
     " && now - it->first >= kIdleGrace;",
     ";"),
    ("close an idle connection whose request waits unread",
     "    if (outside_.waiting(it->second) == 0) return it->second;",
     "    return it->second;"),
    ("judge a head's deadline with its bytes waiting unread",
     "          if (now >= deadline && outside_.waiting(id) == 0) late.push_back({id, Why::timeout});",
     "          if (now >= deadline) late.push_back({id, Why::timeout});"),
    ("give memory back at once",
     "  if (trim_due_ && now - freed_at_ >= kShortQuiet && quiet(now, idle) &&\n      (now - freed_at_ >= kQuiet || outside_.free_memory() >= kMuchFree)) {",
     "  if (trim_due_) {"),
    ("wait the long quiet when much is free too",
     "(now - freed_at_ >= kQuiet || outside_.free_memory() >= kMuchFree)",
     "(now - freed_at_ >= kQuiet)"),
]


def main():
    os.chdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    wanted = {int(a) for a in sys.argv[1:]}
    original = open(SOURCE).read()
    survived = []
    try:
        for number, (name, old, new) in enumerate(MUTANTS, 1):
            if wanted and number not in wanted:
                continue
            if original.count(old) != 1:
                print("%d. %s: the text to change is not in the source once" % (number, name), flush=True)
                survived.append(number)
                continue
            open(SOURCE, "w").write(original.replace(old, new))
            if subprocess.run(BUILD, shell=True, capture_output=True).returncode != 0:
                print("%d. %s: does not build" % (number, name), flush=True)
                survived.append(number)
                continue
            failed = subprocess.run(RUN, shell=True, capture_output=True).returncode != 0
            print("%d. %s: %s" % (number, name, "killed" if failed else "SURVIVED"), flush=True)
            if not failed:
                survived.append(number)
    finally:
        open(SOURCE, "w").write(original)
        subprocess.run(BUILD, shell=True, capture_output=True)
    print("survived or not applied: %s" % (" ".join(map(str, survived)) or "none"))
    return 1 if survived else 0


if __name__ == "__main__":
    sys.exit(main())
