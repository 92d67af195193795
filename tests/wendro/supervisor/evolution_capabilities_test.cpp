// The capability context of behaviour synthesis: the names a session's agent
// reported and used, the servers its calls named, the union over the
// recorded sessions, and the scope that holds a context for one thread.
#include <gtest/gtest.h>

#include <thread>

#include "tests/support/harness.hpp"
#include "wendro/record/record_file.hpp"
#include "wendro/supervisor/learning/evolution/synthesize/capabilities.hpp"

namespace wendro::evolution {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// Builds a call history from plain tool names. A nullopt entry makes a call without a tool name,
// and the second part of a call is a default JsonValue, since these tests look at names alone.
// Both arguments are taken by value so that they can be moved out.
record::CallHistory history(std::vector<std::optional<std::string>> tools, std::set<std::string> servers) {
  record::CallHistory calls;
  for (auto& tool : tools) calls.calls.emplace_back(std::move(tool), codec::JsonValue());
  calls.servers = std::move(servers);
  return calls;
}

// A server is recognised only between a leading "mcp__" and the next "__", with a non-empty part
// on both sides. "mcp__a__b__c" gives "a" because the first separator after the prefix ends the
// server and "b__c" stays with the tool. "mcp__fs__" has no tool and "mcp____read" no server, so
// both give nullopt, and the prefix is case sensitive.
TEST(CapabilityContext, AServerFoldedIntoAToolName) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"mcp__fs__read", "fs"},  {"mcp__a__b__c", "a"},    {"mcp__fs__", std::nullopt},
      {"mcp____read", std::nullopt}, {"mcp__fs", std::nullopt}, {"wendro_memory", std::nullopt},
      {"Bash", std::nullopt},   {"MCP__fs__read", std::nullopt},
  };
  for (const auto& [tool, server] : cases) {
    const auto found = server_in_tool_name(tool);
    EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, server) << tool;
  }
}

TEST(CapabilityContext, ASessionHasWhatItsAgentReportedAndWhatItsCallsUsed) {
  // "Read" is reported twice and "Bash" is both reported and used, yet either appears once in the
  // result. Empty names and the nameless call drop out. "git" comes from the history's own server
  // set, while "fs" is derived from the two mcp tool names. The lists are sorted by byte, so
  // capitals come before "mcp".
  const CapabilityContext context = session_capability_context(
      {"Read", "Bash", "", "Read"},
      history({"Bash", std::nullopt, "", "mcp__fs__read", "Edit", "mcp__fs__write"}, {"git", ""}));
  EXPECT_EQ(context.capabilities, (Names{"Bash", "Edit", "Read", "mcp__fs__read", "mcp__fs__write"}));
  EXPECT_EQ(context.mcp_servers, (Names{"fs", "git"}));
  EXPECT_EQ(session_capability_context({}, {}), CapabilityContext{});
}

TEST(CapabilityContext, TheRecordedSessionsGiveTheUnionOfWhatEachReportedAndUsed) {
  testing::TempDir temp;
  testing::ScopedEnv env{{"WENDRO_DATA_DIR", (temp / "data").string()}};
  EXPECT_EQ(recorded_sessions_capability_context(), CapabilityContext{});  // no sessions folder yet
  auto save = [&](const std::string& name, const Names& reported, const record::CallHistory& calls) {
    record::RecordFile file = record::default_record_file();
    file.capabilities = reported;
    file.guard_calls = calls;
    file.messages.push_back({.role = "user", .content = "a long conversation the reader passes over"});
    std::string text;
    // An ASSERT inside the lambda leaves just the lambda, so a failed serialize skips the write
    // and the test carries on to the union checks.
    ASSERT_TRUE(record::serialize_record_file(file, text));
    testing::write_text(temp / "data" / "sessions" / name, text);
  };
  save("a.json", {"Read"}, history({"Bash"}, {"git"}));
  save("b.json", {"Write"}, history({"mcp__fs__read"}, {}));
  // Not records, or not readable ones: they add nothing.
  save("c.json.unreadable-1700000000", {"Kept"}, {});
  save(".tmpAb12Cd", {"Temp"}, {});
  // The name is that of a record, but the JSON is cut off after its first capability. "Broken"
  // must not reach the union even though it stands before the cut.
  testing::write_text(temp / "data" / "sessions" / "d.json", "{\"capabilities\": [\"Broken\"");
  const CapabilityContext context = recorded_sessions_capability_context();
  EXPECT_EQ(context.capabilities, (Names{"Bash", "Read", "Write", "mcp__fs__read"}));
  EXPECT_EQ(context.mcp_servers, (Names{"fs", "git"}));
}

TEST(CapabilityContext, AScopeHoldsItsContextForItsThreadOnlyAndRestoresTheOuterOne) {
  EXPECT_FALSE(current_capability_context());
  {
    const CapabilityContextScope outer(CapabilityContext{{"Bash"}, {"git"}});
    {
      const CapabilityContextScope inner(CapabilityContext{{"Read"}, {}});
      EXPECT_EQ(current_capability_context(), (CapabilityContext{{"Read"}, {}}));
      // Starts out engaged on purpose: had the thread not overwritten it with nullopt, the check
      // after the join would fail.
      std::optional<CapabilityContext> elsewhere{CapabilityContext{}};
      std::thread([&] { elsewhere = current_capability_context(); }).join();
      EXPECT_FALSE(elsewhere);
      // A scope can also hold nullopt, which hides the inner context instead of falling back to
      // it. The scopes end in reverse order, so leaving the block drops this one, then the inner
      // one, and the outer context is current again.
      const CapabilityContextScope none(std::nullopt);
      EXPECT_FALSE(current_capability_context());
    }
    EXPECT_EQ(current_capability_context(), (CapabilityContext{{"Bash"}, {"git"}}));
  }
  EXPECT_FALSE(current_capability_context());
}

}  // namespace
}  // namespace wendro::evolution
