// Lines that a crowd repeats are said once per burst, with their count.
#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/harness.hpp"
#include "wendro/core/log.hpp"

namespace wendro::log {
namespace {

using namespace std::chrono_literals;

void say_plain(std::string_view) {}
void say_other(std::string_view) {}

// Each case: the lines that come (at a time in milliseconds, of a cause:
// "a" and "b" two texts said one way, "A" the text of "a" said another),
// and what is said when: a line as it comes, or a count once it falls due
// (looked at every 100 ms), or at the end of the process ("end").
TEST(LogBursts, ACrowdsLinesAreSaidOncePerBurstWithTheirCount) {
  struct Came {
    int ms;
    char cause;
  };
  struct Case {
    const char* what;
    std::vector<Came> lines;
    std::vector<std::string> said;
    int until_ms = 200'000;  // then the process ends
  };
  auto every = [](int from, int step, int count, char cause) {
    std::vector<Came> lines;
    for (int i = 0; i < count; ++i) lines.push_back({from + i * step, cause});
    return lines;
  };
  auto joined = [](std::vector<Came> a, const std::vector<Came>& b) {
    a.insert(a.end(), b.begin(), b.end());
    std::stable_sort(a.begin(), a.end(), [](const Came& x, const Came& y) { return x.ms < y.ms; });
    return a;
  };
  const Case cases[] = {
      {"a lone line is said as it comes", {{100, 'a'}}, {"0.1 a"}},
      {"a burst: its first at once, the rest counted once it is over",
       every(0, 46, 1000, 'a'),
       {"0 a", "51 a (999 more like it in 46 s)"}},
      {"two causes, each its own burst",
       joined(every(0, 100, 30, 'a'), every(50, 100, 10, 'b')),
       {"0 a", "0.05 b", "6 b (9 more like it in 1 s)", "7.9 a (29 more like it in 3 s)"}},
      {"the same text said another way is a burst of its own",
       joined(every(0, 100, 3, 'a'), every(0, 100, 3, 'A')),
       {"0 A", "0 a", "5.2 A (2 more like it in 1 s)", "5.2 a (2 more like it in 1 s)"}},
      {"after a quiet, the next line begins a new burst",
       joined(every(0, 1000, 2, 'a'), every(8000, 1000, 2, 'a')),
       {"0 a", "6 a (1 more like it in 1 s)", "8 a", "14 a (1 more like it in 1 s)"}},
      {"a burst that goes on is counted each minute",
       every(0, 1000, 150, 'a'),
       {"0 a", "61 a (61 more like it in 60 s)", "122 a (61 more like it in 60 s)", "154 a (27 more like it in 26 s)"}},
      {"what is unsaid at the end is said then", every(0, 10, 5, 'b'), {"0 b", "end b (4 more like it in 1 s)"}, 100},
  };
  for (const auto& k : cases) {
    Bursts bursts;
    const Bursts::Time start{};
    std::vector<std::string> said;
    // Lines said at one moment, in the order of their texts.
    auto in_order = [&](std::size_t from) { std::sort(said.begin() + static_cast<long>(from), said.end()); };
    auto text = [](char cause) { return std::string(1, static_cast<char>(cause == 'A' ? 'a' : cause)); };
    auto say = [](char cause) { return cause == 'A' ? &say_other : &say_plain; };
    auto noted = [&](const std::string& when, const Bursts::Line& line) {
      said.push_back(when + " " + (line.say == &say_other ? "A" + line.text.substr(1) : line.text));
    };
    std::size_t next = 0;
    for (int ms = 0; ms <= k.until_ms; ms += 2) {
      const Bursts::Time now = start + std::chrono::milliseconds(ms);
      const std::string when = fmt::format("{:g}", ms / 1000.0);
      const std::size_t before = said.size();
      for (; next < k.lines.size() && k.lines[next].ms <= ms; ++next)
        if (bursts.came(text(k.lines[next].cause), say(k.lines[next].cause), now))
          noted(when, {say(k.lines[next].cause), text(k.lines[next].cause)});
      in_order(before);
      const std::size_t due_from = said.size();
      if (ms % 100 == 0)
        for (const auto& line : bursts.due(now)) noted(when, line);
      in_order(due_from);
    }
    for (const auto& line : bursts.due(start + std::chrono::milliseconds(k.until_ms), true)) noted("end", line);
    EXPECT_EQ(said, k.said) << k.what;
    EXPECT_FALSE(bursts.next()) << k.what;
  }
}

// What a test reads of a cause the log said once per burst adds up, over
// any number of bursts, to the times the cause came: each burst's first
// line once, and each count its number. Refusals that a slower server
// spreads over two bursts, or more, or that come one at a time, or in a
// burst that goes on past a minute, beside lines of another cause.
TEST(LogBursts, WhatWasSaidOfACauseAddsUpOverAnyNumberOfBursts) {
  const std::string cause = "HTTP request answered 503: its body found no room";
  const std::string other = "HTTP connection ended with an error: partial message";
  const std::vector<std::vector<int>> runs = {
      {1000, 1200, 1400},                        // one burst
      {1000, 2000, 9000, 9500, 20'000},          // three: two of them counted, the last alone
      {1000, 7000, 13'000, 19'000},              // each alone
      {0, 3000, 6000, 9000, 12'000},             // one burst, each within the quiet of the last
  };
  std::vector<int> long_burst;
  for (int ms = 0; ms < 130'000; ms += 700) long_burst.push_back(ms);
  std::vector<std::vector<int>> all = runs;
  all.push_back(long_burst);
  for (const auto& times : all) {
    Bursts bursts;
    const Bursts::Time start{};
    std::string err;
    auto said = [&](const std::string& line) { err += line + "\n"; };
    std::size_t next = 0;
    const int until = times.back() + 1000;
    for (int ms = 0; ms <= until; ms += 10) {
      const Bursts::Time now = start + std::chrono::milliseconds(ms);
      for (; next < times.size() && times[next] <= ms; ++next) {
        if (bursts.came(cause, &say_plain, now)) said(cause);
        if (bursts.came(other, &say_plain, now)) said(other);
      }
      if (ms % 100 == 0)
        for (const auto& line : bursts.due(now)) said(line.text);
    }
    for (const auto& line : bursts.due(start + std::chrono::milliseconds(until), true)) said(line.text);
    const auto read = testing::said_per_burst(err, cause);
    ASSERT_FALSE(read.lines.empty());
    EXPECT_EQ(read.lines.front(), cause);
    EXPECT_EQ(read.total, static_cast<int>(times.size())) << err;
    EXPECT_EQ(testing::said_per_burst(err, other).total, static_cast<int>(times.size())) << err;
  }
}

}  // namespace
}  // namespace wendro::log
