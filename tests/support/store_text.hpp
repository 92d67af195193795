#pragma once
// What a test reads of a SQLite database the program keeps (the activity
// store): the text of one value, the database opened read-only, so that a
// read never makes a database where there is none.
#include <sqlite3.h>

#include <filesystem>
#include <string>

namespace wendro::testing {

// The first column of the first row `sql` gives, as text; empty when the
// database cannot be read, or gives no row or a null.
inline std::string text_in_store(const std::filesystem::path& store, const std::string& sql) {
  std::string text;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW &&
        sqlite3_column_text(stmt, 0))
      text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return text;
}

}  // namespace wendro::testing
