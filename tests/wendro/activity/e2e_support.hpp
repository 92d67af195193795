#pragma once
// The standard input of a `serve --stdio` run: `initialize` with host name
// `p`, then one prompt per session id.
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

}  // namespace wendro::testing
