#pragma once
// The standard input of a `serve --stdio` run: `initialize` with host name
// `p`, then one prompt per session id.
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

namespace wendro::testing {

inline std::string hook_input(const std::vector<std::string>& sessions) {
  std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocol":1,"host":{"name":"p","version":"1"},"events":{}}})"
      "\n";
  int id = 2;
  for (const auto& session : sessions) {
    input += R"({"jsonrpc":"2.0","id":)" + std::to_string(id++) +
             R"(,"method":"prompt.submit","params":{"session_id":")" + session +
             R"(","role":"","workdir":"/w","project":"p","messages":[],"prompt":"hi"}})" "\n";
  }
  return input;
}

// A store file that holds nothing but the given schema version.
inline bool write_store_version(const std::filesystem::path& store, int version) {
  std::filesystem::create_directories(store.parent_path());
  sqlite3* db = nullptr;
  bool ok = sqlite3_open(store.c_str(), &db) == SQLITE_OK &&
            sqlite3_exec(db, ("PRAGMA user_version=" + std::to_string(version)).c_str(), nullptr, nullptr, nullptr) ==
                SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

}  // namespace wendro::testing
