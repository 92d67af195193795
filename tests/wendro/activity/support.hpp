#pragma once
// A store in a private folder, and small queries over it.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/harness.hpp"
#include "wendro/activity/rows.hpp"
#include "wendro/activity/store.hpp"

namespace wendro::activity {

struct StoreFixture {
  testing::TempDir dir;
  std::filesystem::path log = dir / "activity.jsonl";
  Connection conn = [this] {
    auto c = prepare_activity_store(log, std::nullopt);
    EXPECT_TRUE(c) << c.error().to_string();
    return std::move(*c);
  }();

  // Writes the rows of one record in a transaction of its own.
  void write(const Record& record) {
    auto tx = Transaction::begin(conn, false);
    ASSERT_TRUE(tx);
    auto id = write_record_rows(conn, record, record_at(record).substr(0, 10));
    ASSERT_TRUE(id) << id.error().to_string();
    ASSERT_TRUE(tx->commit());
  }

  // The rows of a query, each row's columns joined by "|" (null as "-").
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    auto stmt = conn.prepare(sql);
    EXPECT_TRUE(stmt) << sql;
    if (!stmt) return out;
    for (;;) {
      auto row = stmt->step();
      EXPECT_TRUE(row);
      if (!row || !*row) break;
      std::string line;
      int columns = sqlite3_column_count_of(*stmt);
      for (int i = 0; i < columns; ++i) {
        if (i) line += '|';
        line += stmt->column_is_null(i) ? "-" : stmt->column_text(i);
      }
      out.push_back(line);
    }
    return out;
  }
  std::string one(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() ? "" : r.front();
  }

 private:
  static int sqlite3_column_count_of(Statement& stmt) { return stmt.column_count(); }
};

}  // namespace wendro::activity
