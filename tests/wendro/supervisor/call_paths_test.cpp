// The paths and the command of a tool call, and the paths a free text names.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "wendro/supervisor/rule_checks/call_paths.hpp"

namespace wendro::supervisor::rule_checks {
namespace {

using nlohmann::json;
using Texts = std::vector<std::string>;

TEST(CallPaths, FoundByTheShapeOfTheArguments) {
  const std::string patch = "\n\n*** Begin Patch\n*** Update File: src/a.cpp\r\n*** Move to: src/b.cpp\n*** End Patch";
  struct Case {
    json arguments;
    Texts paths;
    Texts workdirs;
  };
  const Case cases[] = {
      {{{"file_path", "/a"}, {"filePath", "/b"}, {"Profile", "/c"}, {"command", "/d"}, {"CWD", "/w"}},
       {"/c", "/b", "/a"}, {"/w"}},  // keys in the order the JSON value holds them
      {{{"anything", patch}}, {"src/a.cpp", "src/b.cpp"}, {}},
      {{{"text", "x *** Begin Patch\n*** Add File: z"}}, {}, {}},
      {{{"paths", {"/x", "/y", 3}}, {"opts", {{"cmd", "/q"}, {"workdir", "/n"}}}}, {"/x", "/y"}, {"/n"}},
      {json::array({{{"path", "/a"}}}), {}, {}},
      {"not an object", {}, {}},
  };
  for (const Case& c : cases) {
    const CallPaths found = collect_call_paths(c.arguments);
    EXPECT_EQ(found.paths, c.paths) << c.arguments;
    EXPECT_EQ(found.workdirs, c.workdirs) << c.arguments;
  }
}

TEST(CallPaths, TheCommandOfACall) {
  struct Case {
    json arguments;
    std::optional<std::string> command;
  };
  const Case cases[] = {
      {{{"command", "git status"}}, "git status"},
      {{{"command", {"/bin/bash", "-lc", "git push"}}}, "git push"},
      {{{"command", {"bash.exe", "-lc", "git push"}}}, "bash.exe -lc 'git push'"},
      {{{"command", {"echo", "it's", ""}}}, "echo 'it'\\''s' ''"},
      {{{"command", {"ls", 1}}, {"cmd", "ls"}}, std::nullopt},
      {{{"command", 5}, {"cmd", "make"}}, "make"},
      {{{"path", "/x"}}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(tool_call_command(c.arguments), c.command) << c.arguments;
}

TEST(CallPaths, NamedInTextNormalisedAndKeptUnderRoots) {
  const std::optional<std::string> home = "/home/U";
  struct Case {
    std::string text;
    std::optional<std::string> home;
    Texts paths;
  };
  const Case cases[] = {
      {"cat ${HOME}/notes.txt", home, {"/home/u/notes.txt"}},
      {"cat ${HOME}/notes.txt", std::nullopt, {}},
      {"cat ~/a \"$HOME/b\" relative/c", home, {"/home/u/a", "/home/u/b"}},
      {"gcc -I/usr/Include -o out x.c", home, {"/usr/include"}},
      {"cp /Data/./X/../y.json /tmp;ls>/Out", home, {"/data/y.json", "/tmp", "/out"}},
      {"echo \xC3\x89T\xC3\x89=/\xC3\x89t\xC3\xA9", home, {"/\xC3\xA9t\xC3\xA9"}},
  };
  for (const Case& c : cases) EXPECT_EQ(paths_named_in_text(c.text, c.home), c.paths) << c.text;

  EXPECT_EQ(normalize_path("/a/../../b/./C"), "/b/c");
  EXPECT_EQ(keep_paths_under_roots({"/data", "/data/x", "/database", "/other"}, {"/data"}), (Texts{"/data", "/data/x"}));
  EXPECT_EQ(lower_case_full("\xC4\xB0STANBUL"), "i\xCC\x87stanbul");
}

}  // namespace
}  // namespace wendro::supervisor::rule_checks
