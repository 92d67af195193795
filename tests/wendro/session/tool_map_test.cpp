// The tool map: words and verbs, the effect of a call, the command it carries.
#include "wendro/session/tool_map.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "wendro/session/context.hpp"
#include "wendro/session/session_tables.hpp"

namespace wendro::session {
namespace {

using Json = nlohmann::json;

record::ToolInfo declared(std::string name, Json parameters, std::optional<bool> read_only = std::nullopt,
                          std::string server = "", std::optional<bool> open_world = std::nullopt) {
  record::ToolInfo tool;
  tool.name = std::move(name);
  tool.server = std::move(server);
  tool.parameters = codec::JsonValue(std::move(parameters));
  tool.read_only = read_only;
  tool.open_world = open_world;
  return tool;
}

const Json kShellSchema = Json::parse(R"({"type":"object","properties":{"command":{"type":"string"}}})");

TEST(ToolMap, WordsOfATextAndTheirVerbs) {
  const std::pair<std::string_view, bool> cases[] = {
      {"fileWrite", true},        // a capital after a lower-case letter starts a word
      {"apply_patch", true},      // underscores split
      {"git commit -m x", true},  // the second word of a command line
      {"HTTPPost", false},        // a run of capitals followed by lower case stays one word
      {"v2Push", false},          // a capital after a digit starts no new word
      {"read_file", false},
      {"Settings", false},        // a verb inside a longer word is not a word
      {"reschedules", false},     // nor one a longer word starts or ends with
      {"x.schedule", true},       // the longest verb, its word ending the text
      {"SCHEDULE_A", true},
      {"\xC3\xA9\xC3\xA9", false},  // non-ASCII letters form no word
      {"\xC3\xA9write", true},
      {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(has_effectful_verb(text), expected) << text;
}

TEST(ToolMap, DeclaredFactsDecideTheEffectOfACall) {
  register_tool_facts("tool-map", {
      declared("map_write_cache", Json::object(), true),  // read-only although its name has a verb
      declared("map_lookup", Json::object(), false),
      declared("map_shell", kShellSchema),
      declared("map_runner", Json::parse(R"({"properties":{"command":{"anyOf":[{"type":"null"},{"type":["string","null"]}]}}})")),
      declared("map_choice", Json::parse(R"({"properties":{"command":{"type":"string","enum":["a"]}}})")),
  });
  SessionIdScope scope("tool-map");
  EXPECT_TRUE(is_shell_tool("map_shell"));
  EXPECT_TRUE(is_shell_tool("map_runner"));
  EXPECT_FALSE(is_shell_tool("map_choice"));

  struct Case {
    std::string tool;
    Json arguments;
    bool effectful;
  };
  const Case cases[] = {
      {"map_write_cache", {{"command", "write"}}, false},
      {"map_lookup", Json::object(), true},
      {"map_undeclaredWrite", Json::object(), true},
      {"map_undeclared", {{"action", "deploy now"}}, true},
      {"map_undeclared", {{"operation", 3}, {"action", "list"}}, false},
      {"map_undeclared", Json::array({"push"}), false},
      {"map_shell", {{"command", "ls -la"}}, false},
      {"map_shell", {{"command", "git push origin"}}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_effectful_tool_call(c.tool, c.arguments), c.effectful) << c.tool << c.arguments;

  // A tool declared again without a read-only flag loses it.
  register_tool_facts("tool-map", {declared("map_write_cache", Json::object())});
  EXPECT_TRUE(is_effectful_tool_call("map_write_cache", Json::object()));
}

TEST(ToolMap, TheCommandACallCarries) {
  register_tool_facts("tool-map", {
      declared("cmd_shell", kShellSchema),
      declared("cmd_reader", Json::object(), true),
      declared("cmd_script", Json::parse(R"({"properties":{
          "body":{"type":"string","contentMediaType":"application/x-sh"},
          "after":{"type":"string","contentMediaType":"application/x-sh"}}})")),
  });
  struct Case {
    std::string tool;
    Json arguments;
    std::optional<std::string> command;
  };
  const Case cases[] = {
      {"cmd_shell", {{"command", "  ls  "}}, "  ls  "},  // blanks around are kept
      {"cmd_shell", {{"command", " \t "}}, std::nullopt},
      {"cmd_shell", {{"command", 7}}, std::nullopt},
      {"cmd_shell", Json::array({"ls"}), std::nullopt},
      {"cmd_undeclared", {{"command", "rm -rf x && git commit"}}, std::nullopt},
      {"cmd_undeclared", {{"command", "ls"}}, "ls"},
      {"cmd_reader", {{"command", "git push"}}, "git push"},
      {"cmd_script", {{"after", "echo a"}, {"body", "echo b"}}, "echo a"},  // keys by name
      {"cmd_script", {{"after", 1}, {"body", "echo b"}}, "echo b"},
      {"cmd_script", {{"after", 1}, {"command", "ls"}}, "ls"},
  };
  SessionIdScope scope("tool-map");
  for (const Case& c : cases) EXPECT_EQ(extract_tool_command(c.tool, c.arguments), c.command) << c.tool << c.arguments;
}

TEST(ToolMap, ToolsOfTheAgentsInternalServersCarryNoCommand) {
  const std::string id = "tool-map-servers";
  register_tool_facts(id, {declared("cmd_exec", kShellSchema)});
  set_session_tools(id, {declared("cmd_exec", kShellSchema), declared("cmd_exec", kShellSchema, std::nullopt, "runtime")});
  const Json call = {{"command", "make test"}};
  EXPECT_EQ(extract_tool_command("cmd_exec", call), "make test");  // outside a session no server is looked at
  with_session_id(id, [&] { EXPECT_EQ(extract_tool_command("cmd_exec", call), std::nullopt); });
  set_session_tools(id, {declared("cmd_exec", kShellSchema, std::nullopt, "shellhost")});
  with_session_id(id, [&] { EXPECT_EQ(extract_tool_command("cmd_exec", call), "make test"); });
  clear_watched_resources(id);
}

TEST(ToolMap, OpenWorldFlagsBelongToTheSessionThatDeclaredThem) {
  const std::string a = "tool-map-open-a", b = "tool-map-open-b";
  register_tool_facts(a, {declared("ow_fetch", Json::object(), std::nullopt, "", true),
                          declared("ow_read", Json::object(), true, "", false),
                          declared("ow_plain", Json::object())});
  register_tool_facts(b, {declared("ow_fetch", Json::object(), std::nullopt, "", false)});
  struct Case {
    std::string session;
    std::string tool;
    std::optional<bool> open_world;
  };
  const Case cases[] = {
      {a, "ow_fetch", true},  {a, "ow_read", false},      {a, "ow_plain", std::nullopt},
      {b, "ow_fetch", false}, {b, "ow_read", std::nullopt},  // another session's declaration is not seen
      {"tool-map-open-none", "ow_fetch", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(tool_open_world(c.session, c.tool), c.open_world) << c.session << " " << c.tool;

  // Declared again without the flag, the tool loses it; the teardown forgets the rest.
  register_tool_facts(a, {declared("ow_fetch", Json::object())});
  EXPECT_EQ(tool_open_world(a, "ow_fetch"), std::nullopt);
  EXPECT_EQ(tool_open_world(a, "ow_read"), false);
  clear_watched_resources(a);
  EXPECT_EQ(tool_open_world(a, "ow_read"), std::nullopt);
  EXPECT_EQ(tool_open_world(b, "ow_fetch"), false);
  clear_watched_resources(b);
}

// One agent's declarations never change how another session's calls are
// classified: each session sees only the facts it declared itself.
TEST(ToolMap, EachSessionClassifiesByItsOwnDeclarations) {
  const std::string a = "tool-map-own-a", b = "tool-map-own-b";
  register_tool_facts(a, {declared("own_tool", kShellSchema),
                          declared("own_store", Json::object(), true),
                          declared("own_run", Json::parse(R"({"properties":{"script":{"type":"string","contentMediaType":"application/x-sh"}}})"))});
  register_tool_facts(b, {declared("own_tool", Json::object(), false), declared("own_store", Json::object(), false)});
  const Json push = {{"command", "git push"}};
  const Json script = {{"script", "make"}, {"command", "ls"}};
  with_session_id(a, [&] {
    EXPECT_TRUE(is_shell_tool("own_tool"));
    EXPECT_EQ(tool_read_only("own_store"), true);
    EXPECT_FALSE(is_effectful_tool_call("own_store", Json::object()));
    EXPECT_EQ(extract_tool_command("own_tool", push), "git push");
    EXPECT_EQ(extract_tool_command("own_run", script), "make");
  });
  with_session_id(b, [&] {
    EXPECT_FALSE(is_shell_tool("own_tool"));
    EXPECT_EQ(tool_read_only("own_store"), false);
    EXPECT_TRUE(is_effectful_tool_call("own_store", Json::object()));
    EXPECT_EQ(extract_tool_command("own_tool", push), std::nullopt);  // effectful and not a shell tool here
    EXPECT_EQ(extract_tool_command("own_run", script), "ls");       // b declared no script keys
  });
  // Outside any session nothing declared by a session is seen.
  EXPECT_FALSE(is_shell_tool("own_tool"));
  EXPECT_EQ(tool_read_only("own_store"), std::nullopt);
  // A shell tool seen in an outcome is noted for that session only.
  note_shell_tool(b, "own_seen", true);
  with_session_id(b, [&] { EXPECT_TRUE(is_shell_tool("own_seen")); });
  with_session_id(a, [&] { EXPECT_FALSE(is_shell_tool("own_seen")); });
  clear_watched_resources(a);
  clear_watched_resources(b);
  with_session_id(b, [&] { EXPECT_FALSE(is_shell_tool("own_seen")); });
}

}  // namespace
}  // namespace wendro::session
