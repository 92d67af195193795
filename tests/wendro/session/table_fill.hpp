#pragma once
// Fills every per-session table with an entry of one session, and looks
// whether any still holds one: the teardown's tests ask both.
#include <gtest/gtest.h>

#include <string>

#include "wendro/config/snapshots.hpp"
#include "wendro/config/template.hpp"
#include "wendro/session/guardrails.hpp"
#include "wendro/session/session_tables.hpp"
#include "wendro/session/tool_map.hpp"

namespace wendro::session::test {

inline void fill_every_session_table(const std::string& id) {
  static const auto config = *config::validate_config_file(std::string(config::default_config_template()));
  set_session_workdir(id, {"/w", false});
  add_session_active_skill(id, "x");
  set_session_tools(id, {record::ToolInfo{}});
  register_tool_facts(id, {record::ToolInfo{.name = "fill_tool", .open_world = true}});
  set_plan_task_start_index(id, 4);
  ASSERT_TRUE(config::set_session_config(id, config));
  SessionGuardrails units;
  units.guards.push_back(config::GuardUnit{.match = {"Bash", std::nullopt, nullptr}});
  load_session_guardrails(id, units);
  session_plan_slot(id)->plan = SidecarPlan{.title = "t"};
}

// The plan slot table is looked at last: asking for a slot makes one.
inline void expect_no_table_holds(const std::string& id) {
  EXPECT_EQ(lookup_session_workdir(id), std::nullopt) << id;
  EXPECT_TRUE(session_active_skills(id).empty()) << id;
  EXPECT_TRUE(session_tools(id).empty()) << id;
  EXPECT_EQ(tool_open_world(id, "fill_tool"), std::nullopt) << id;
  EXPECT_EQ(find_task_start_index(id), std::nullopt) << id;
  EXPECT_FALSE(config::session_config(id)) << id;
  EXPECT_EQ(lookup_session_guardrails(id), nullptr) << id;
  EXPECT_FALSE(session_plan_slot(id)->plan) << id;
  clear_watched_resources(id);
}

}  // namespace wendro::session::test
