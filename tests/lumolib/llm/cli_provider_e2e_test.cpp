// A `cli:` main model on the real binary: a hook event that asks the main
// model runs the configured tool, which gets the conversation on standard
// input and only options in its argument vector.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/harness.hpp"

namespace wendro {
namespace {

using nlohmann::json;
using testing::Sandbox;

std::string cli_rpc_line(int id, const std::string& method, json params) {
  return json({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}).dump() + "\n";
}

// Each tool kind gets its own options: a tool of no known kind the model
// flag and the prompt flag; the Gemini CLI also the extra arguments the user
// set, and no flag that would let it act on files without asking.
TEST(CliProviderE2e, TheMainModelRunsTheConfiguredTool) {
  struct Case {
    std::string backend;
    std::string model;
    std::optional<std::string> extra;  // CLI_<BACKEND>_EXTRA_ARGS
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"mytool", "m1", std::nullopt, {"-m", "m1", "-p", "-"}},
      {"gemini", "flash", "--x  --y=1", {"-m", "flash", "--x", "--y=1", "-p", "-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backend);
    Sandbox sandbox;
    testing::TempDir records;
    testing::write_text(records.path() / "stdout", "Reviews SQL migrations.\n");
    ASSERT_EQ(sandbox.run({"serve", "--stdio"}, "").status, 0);  // writes the default configuration
    testing::replace_in_config(sandbox, "name = \"stavrin:auto\"", "name = \"cli:" + c.backend + "/" + c.model + "\"");

    const json system = {{"role", "system"}, {"content", "You review SQL migrations."}, {"timestamp", 1}};
    const json ask = {{"role", "user"}, {"content", "check 004.sql"}, {"timestamp", 2}};
    json event = {{"session_id", "s1"},   {"role", ""},         {"workdir", "/w"},          {"project", "p"},
                  {"messages", json::array({system, ask})}, {"phase", "turn_start"}, {"turn", "user"},
                  {"pending_async", false}};
    const std::string input =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocol":1,"host":{"name":"p","version":"1"},"events":{}}})"
        "\n" +
        cli_rpc_line(2, "request.before", event);
    std::string variable = c.backend;
    for (char& ch : variable) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::string args;  // as the fake tool records them: each followed by a NUL
    for (const auto& arg : c.args) args += arg + '\0';
    auto options = sandbox.options();
    options.env["CLI_" + variable + "_COMMAND"] = std::string(WENDRO_CLI_FIXTURES) + "/fake-tool";
    if (c.extra) options.env["CLI_" + variable + "_EXTRA_ARGS"] = *c.extra;
    options.env["FAKE_CLI_DIR"] = records.path().string();
    options.stdin_data = input;
    auto run = testing::run_wendro({"serve", "--stdio"}, options);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.find("\"error\""), std::string::npos) << run.out;

    // Find the run that wrote the specialist brief: its transcript carries the
    // brief's instructions and the agent's standing context.
    int brief_run = 0;
    const int runs = std::stoi(testing::read_text(records.path() / "runs"));
    for (int n = 1; n <= runs; ++n) {
      // A background model call may still be starting its tool when the server
      // exits; only finished runs are judged.
      if (!std::filesystem::exists(records.path() / ("done." + std::to_string(n)))) continue;
      const std::string stdin_text = testing::read_text(records.path() / ("stdin." + std::to_string(n)));
      EXPECT_TRUE(stdin_text.ends_with("Assistant: \n")) << stdin_text;
      EXPECT_NE(stdin_text.find("Human: "), std::string::npos) << stdin_text;
      if (stdin_text.find("You review SQL migrations.") != std::string::npos) brief_run = n;
      EXPECT_EQ(testing::read_text(records.path() / ("args." + std::to_string(n))), args)
          << "no conversation text and no auto-approve flag";
    }
    ASSERT_GT(brief_run, 0) << run.err;
    const json record = json::parse(testing::read_text(sandbox.data() / "sessions" / "s1.json"));
    EXPECT_EQ(record.at("turn").at("specialist_brief").at("text"), "Reviews SQL migrations.");
  }
}

}  // namespace
}  // namespace wendro
