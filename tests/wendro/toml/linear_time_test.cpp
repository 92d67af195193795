// Timing tests run alone (RUN_SERIAL): a machine busy with other tests shares
// its caches unevenly between two inputs measured against each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>

#include "wendro/toml/document.hpp"

namespace wendro::toml {
namespace {

std::string dotted_key(std::size_t parts) {
  std::string key = "k";
  for (std::size_t i = 1; i < parts; ++i) key += ".k";
  return key;
}

// Large tables and long keys cost time in proportion to their size. A
// document parses about as fast with all its keys in one table as with the
// same keys spread over small tables (a lookup that scanned the table would
// make the one large table a hundred times slower), and a key four times as
// long is refused in about the same time. Measured in this thread's CPU time,
// the best of three, and only against each other, so neither a machine busy
// with other tests nor a slow build skews the outcome.
std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

std::chrono::nanoseconds parse_time(const std::string& text) {
  auto best = std::chrono::nanoseconds::max();
  for (int round = 0; round < 3; ++round) {
    const auto start = thread_cpu_time();
    (void)Document::parse(text);
    best = std::min(best, thread_cpu_time() - start);
  }
  return best;
}

// `keys` keys, `per_table` to each table [t0], [t1]…
std::string keys_in_tables(std::size_t keys, std::size_t per_table) {
  std::string text;
  for (std::size_t i = 0; i < keys; ++i) {
    if (i % per_table == 0) text += "[t" + std::to_string(i / per_table) + "]\n";
    text += "k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  }
  return text;
}

// `lines` keys of 102 parts, `per_table` to each table 101 parts deep.
std::string dotted_keys(std::size_t lines, std::size_t per_table) {
  std::string text;
  for (std::size_t i = 0; i < lines; ++i)
    text += dotted_key(100) + ".t" + std::to_string(i / per_table) + ".x" + std::to_string(i) + " = 1\n";
  return text;
}

TEST(Document, LargeTablesAndLongKeysParseInLinearTime) {
  const std::string wide = keys_in_tables(80000, 80000);
  auto doc = Document::parse(wide);
  ASSERT_TRUE(doc) << doc.error().to_string();
  const Value* t = doc->root().find("t0");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->entries.size(), 80000u);
  ASSERT_NE(t->find("k79999"), nullptr);
  EXPECT_EQ(t->find("k79999")->integer.as_u64(), 79999u);
  EXPECT_EQ(t->find("k80000"), nullptr);

  auto repeated = Document::parse(wide + "k40000 = 1\n");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().to_string(), "TOML parse error at line 80002, column 1: duplicate key `t0.k40000`");

  auto dotted = Document::parse(dotted_keys(2000, 2000));
  ASSERT_TRUE(dotted) << dotted.error().to_string();
  EXPECT_FALSE(Document::parse(dotted_key(16000) + " = 1\n"));

  const auto one_table = parse_time(wide);
  const auto small_tables = parse_time(keys_in_tables(80000, 100));
  EXPECT_LT(one_table, 20 * small_tables) << one_table.count() << " ns against " << small_tables.count() << " ns";
  const auto one_dotted = parse_time(dotted_keys(2000, 2000));
  const auto small_dotted = parse_time(dotted_keys(2000, 20));
  EXPECT_LT(one_dotted, 20 * small_dotted) << one_dotted.count() << " ns against " << small_dotted.count() << " ns";
  // Below a millisecond the clock's grain says nothing.
  const auto long_key = parse_time(dotted_key(16000) + " = 1\n");
  const auto shorter_key = parse_time(dotted_key(4000) + " = 1\n");
  EXPECT_LT(long_key, 8 * shorter_key + std::chrono::milliseconds(1))
      << long_key.count() << " ns against " << shorter_key.count() << " ns";
}

}  // namespace
}  // namespace wendro::toml
