#pragma once
// A running `wendro ui --no-open --port 0` with a chosen environment and
// working folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/harness.hpp"
#include "tests/support/ui_run.hpp"

namespace wendro::memory_import::testing_ui {

using Reply = wendro::testing::UiReply;

// `wendro ui --no-open --port 0` with exactly the given environment, run in
// `cwd`; each call waits up to two minutes (a preview asks the models).
class UiProcess {
 public:
  UiProcess(const std::map<std::string, std::string>& env, const std::filesystem::path& cwd)
      : run_({"--no-open"}, environment(env), cwd) {
    EXPECT_NE(run_.port(), 0) << run_.line();
  }

  Reply call(const std::string& method, const std::string& target, const std::string& body = "") const {
    const std::string type = method == "POST" ? "Content-Type: application/json\r\n" : "";
    return run_.call(method, target, body, type, std::chrono::minutes(2));
  }

  const wendro::testing::UiRun& run() const { return run_; }

 private:
  static std::vector<std::string> environment(const std::map<std::string, std::string>& env) {
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
  }
  wendro::testing::UiRun run_;
};

}  // namespace wendro::memory_import::testing_ui
