// The sections of the settings summary: keys in byte order, every value
// written, team keys never in the clear.
#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "wendro/activity/settings_summary.hpp"

namespace wendro::activity {
namespace {

// Fills one ConfigFile, hands each of its sections to a writer that adds it to one of two JSON
// trees, and compares the result. The sections from server to inject go into top, those from gate
// to advise into supervisor. nlohmann::json keeps object keys sorted, so the dumped text does not
// depend on the order of the calls. Each writer's success is asserted before a tree is read.
TEST(SettingsSummary, WritesEverySectionWithItsKeysInByteOrder) {
  config::ConfigFile c;
  c.server.socket = "";
  c.activity.timeline_days = 14;
  c.authorizer.similarity = 0.0;
  // The first team's key must come out as [redacted], the second's empty key as an empty string.
  // The folders f2, f1 keep their given order, since sorting applies to keys and not to array
  // elements.
  c.teams = {{"one", "https://a", "secret-key", {"r1", "r2"}, {"f2", "f1"}}, {"two", "https://b", "", {}, {}}};
  nlohmann::json top = nlohmann::json::object(), supervisor = nlohmann::json::object();
  ASSERT_TRUE(write_server_settings_json(top, c.server));
  ASSERT_TRUE(write_sessions_settings_json(top, c.sessions));
  ASSERT_TRUE(write_activity_settings_json(top, c.activity));
  ASSERT_TRUE(write_update_settings_json(top, c.update));
  ASSERT_TRUE(write_instance_settings_json(top, c.instance));
  ASSERT_TRUE(write_team_link_json(top, c.teams));
  ASSERT_TRUE(write_inject_settings_json(top, c.inject));
  ASSERT_TRUE(write_gate_settings_json(supervisor, c.gate));
  ASSERT_TRUE(write_authorizer_settings_json(supervisor, c.authorizer));
  ASSERT_TRUE(write_plan_settings_json(supervisor, c.plan));
  ASSERT_TRUE(write_condense_settings_json(supervisor, c.condense));
  ASSERT_TRUE(write_pellomar_settings_json(supervisor, c.pellomar));
  ASSERT_TRUE(write_advise_settings_json(supervisor, c.advise));

  EXPECT_EQ(top.dump(),
            R"({"activity":{"timeline_days":14},"inject":{"enabled":false,"max_depth":0,"max_file_bytes":0,)"
            R"("max_files":0,"max_live_tokens":0,"max_tokens_per_injection":0,"max_tokens_per_turn":0,)"
            R"("max_unit_tokens":0,"max_units_per_injection":0},"instance":{"listen":"","tls_cert":"","tls_key":""},)"
            R"("server":{"idle_exit_minutes":0,"socket":""},"sessions":{"idle_extract_minutes":0,"retention_days":0},)"
            R"("teams":[{"folders":["f2","f1"],"key":"[redacted]","name":"one","remotes":["r1","r2"],"url":"https://a"},)"
            R"({"folders":[],"key":"","name":"two","remotes":[],"url":"https://b"}],"update":{"auto":false}})");
  // A dump of 0.0 rather than 0 holds only if the value is stored as a floating-point number.
  EXPECT_EQ(supervisor["authorizer"]["similarity"].dump(), "0.0");
  EXPECT_EQ(supervisor.size(), 6u);

  // Checked in the tree and not in its text, because a dump prints null for a NaN number too.
  c.authorizer.similarity = std::numeric_limits<double>::quiet_NaN();
  ASSERT_TRUE(write_authorizer_settings_json(supervisor, c.authorizer));
  EXPECT_TRUE(supervisor["authorizer"]["similarity"].is_null());
}

}  // namespace
}  // namespace wendro::activity
