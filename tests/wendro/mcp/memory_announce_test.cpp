// The hook server's announcement of a memory call is what the MCP server
// claims for the same parameters.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/harness.hpp"
#include "wendro/hooks/event.hpp"
#include "wendro/mcp/memory_calls.hpp"
#include "wendro/session/memory_calls.hpp"

namespace wendro::mcp {
namespace {

// The two sides start from different forms of the call, raw JSON arguments here and deserialized
// parameters there, and must still arrive at the same key.
TEST(MemoryAnnouncement, TheMcpServerClaimsWhatTheHookServerAnnounced) {
  testing::TempDir dir;
  // Set before the announcement, so that both sides work in the same temporary data folder.
  testing::ScopedEnv env({{"WENDRO_DATA_DIR", (dir / "data").string()}});
  const nlohmann::json arguments = {{"action", "store"}, {"content", "Use the staging database."}, {"scope", "project"}};
  hooks::ToolCall call;
  call.id = "c1";
  call.tool = "memory";
  call.server = "wendro";
  call.arguments = codec::JsonValue(arguments);
  session::announce_memory_calls({call}, "agent-session");

  auto params = memory::deserialize_memory_params(arguments);
  ASSERT_TRUE(params);
  auto claimed = claim_announced_session(*params);
  ASSERT_TRUE(claimed) << claimed.error().to_string();
  EXPECT_EQ(*claimed, "agent-session");
  // An announcement can be claimed once. Finding none is a success with an empty value, not an
  // error.
  auto again = claim_announced_session(*params);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, std::nullopt);
}

}  // namespace
}  // namespace wendro::mcp
