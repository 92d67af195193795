/*
 * Pins which tool calls count as read-only. A table feeds command texts to the classifier, which
 * judges them by their wording. The remaining tests go one level up, to whole tool calls: flags
 * declared for a tool are registered under a session id and found again through the SessionIdScope
 * in force, and where they do not settle the matter the call's "command" argument does. The fact
 * table outlives those scopes, so the test that fills it also empties it.
 */
#include "wendro/supervisor/read_only_command.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "wendro/record/agent_status.hpp"
#include "wendro/session/context.hpp"
#include "wendro/session/tool_map.hpp"

namespace wendro::supervisor {
namespace {

struct CommandCase {
  const char* command;
  bool read_only;
};

TEST(ReadOnlyCommand, ClassifiesCommandsByTheStrictGrammar) {
  // A refusal does not mean that the command writes, only that the grammar does not accept it: "ls
  // *.txt" and "ls 1>/dev/null" are refused although they change nothing. Some neighbouring rows
  // differ in one detail. "ls; pwd" passes but "ls;" does not, "a~b" is a literal while "~/x"
  // expands, and "sort -no" hides the writing option in a cluster. The second operand of uniq is
  // an output file. cd is accepted with ls but not in one command with git, whichever comes first.
  const CommandCase cases[] = {
      // pipelines, lists, redirections
      {"ls -la | grep foo && wc -l x 2>/dev/null", true},
      {"  ls -la\n", true},
      {"ls > out.txt", false},
      {"ls >/dev/null", true},
      {"ls 2> /dev/null", true},
      {"ls &>/dev/null", true},
      {"ls 2>&1 | head", true},
      {"ls 2>& 1", true},
      {"ls 2>&2", false},
      {"ls 1>/dev/null", false},
      {"ls 3>/dev/null", false},
      {"ls >> /dev/null", false},
      {"cat < in.txt", false},
      {"cat <<EOF", false},
      {"ls >/dev/nullx", false},
      {"ls; pwd", true},
      {"ls || true", true},
      {"ls\npwd", true},
      {"ls;", false},
      {"ls &", false},
      {"ls & pwd", false},
      {"", false},
      {"| ls", false},
      {"ls # note", false},
      // substitution, expansion, globbing, subshells
      {"echo $HOME", false},
      {"echo $(whoami)", false},
      {"echo `whoami`", false},
      {"echo \"$(id)\"", false},
      {"(ls)", false},
      {"ls *.txt", false},
      {"ls file?", false},
      {"ls [ab]", false},
      {"ls ~/x", false},
      {"ls a~b", true},
      {"ls {a,b}", false},
      {"echo cost$", true},
      {"echo '$HOME'", true},
      {"echo \"a$\"", true},
      {"echo \"$x\"", false},
      {"echo \"a\\\"b\"", true},
      {"echo 'open", false},
      {"echo \"open", false},
      {"echo a\\", false},
      {"echo 'a;b' | wc -c", true},
      // wrappers and unknown utilities
      {"sudo ls", false},
      {"env ls", false},
      {"rm -rf x", false},
      {"x", false},
      {"readlinks x", false},
      // find
      {"find . -name '*.rs'", true},
      {"find . -delete", false},
      {"find . -exec rm", false},
      {"find . -fprint out", false},
      // options that write
      {"sort -o out.txt in", false},
      {"sort --output=out.txt in", false},
      {"sort --out in", false},
      {"sort -no in", false},
      {"sort -n in", true},
      {"sort -- x", true},
      {"rg -z pat", false},
      {"rg --pre=cat pat", false},
      {"rg -n pat", true},
      {"diff --output=x a b", false},
      {"diff -u a b", true},
      {"file -C", false},
      {"file x", true},
      {"tree -o out", false},
      {"base64 --output x", false},
      // sed and uniq
      {"sed -n 1,20p file.txt", true},
      {"sed -n '1p;3,4p' f", true},
      {"sed -n 5p", true},
      {"sed -n p f", false},
      {"sed -n '1p;' f", false},
      {"sed -n '$p' f", false},
      {"sed -n /x/p f", false},
      {"sed -i 1p f", false},
      {"sed -n 1p -f", false},
      {"sed -n 1p -", true},
      {"uniq in.txt", true},
      {"uniq in.txt out.txt", false},
      {"uniq -c in.txt", true},
      // git
      {"git status", true},
      {"git log --oneline -5", true},
      {"git branch --show-current", true},
      {"git branch", true},
      {"git branch -D x", false},
      {"git", false},
      {"git commit -m x", false},
      {"git diff --output=x", false},
      {"git log --ext-diff", false},
      {"git show --textconv", false},
      {"git grep -O foo", false},
      {"git grep foo", true},
      {"git cat-file --filters HEAD:x", false},
      {"git cat-file -p HEAD", true},
      {"git -C x log", false},
      // cd together with git
      {"cd src && git status", false},
      {"git status; cd src", false},
      {"cd src && ls", true},
  };
  for (const CommandCase& c : cases) EXPECT_EQ(is_read_only_command(c.command), c.read_only) << c.command;
}

TEST(ReadOnlyCommand, RefusesOverlongCommandsAndNulBytes) {
  // "echo " has 5 characters, so with 9,995 more the command is exactly 10,000 long, the longest
  // accepted. The next character takes it over the limit.
  std::string long_command = "echo " + std::string(9'995, 'a');
  EXPECT_TRUE(is_read_only_command(long_command));
  long_command.push_back('a');
  EXPECT_FALSE(is_read_only_command(long_command));
  // The length of 4 is needed to carry the NUL byte and the "x" after it into the string. Without
  // it the string would end at "ls", and the test would not reach its case.
  EXPECT_FALSE(is_read_only_command(std::string("ls\0x", 4)));
}

TEST(ReadOnlyCommand, DeclaredFlagsAreTheSessionsOwn) {
  record::ToolInfo tool;
  tool.name = "probe";
  tool.read_only = true;
  tool.open_world = false;
  // The facts are stored under the id passed here, so no scope is needed yet; the lookups below
  // find them through the scope.
  session::register_tool_facts("ro-session-a", {tool});
  // There is no "command" among the arguments. Wherever the declaration does not decide, nothing
  // is left to judge and the answer is false.
  const nlohmann::json args = {{"path", "x"}};
  {
    session::SessionIdScope scope("ro-session-a");
    EXPECT_EQ(tool_kind_for_name("probe"), DeclaredToolKind::read_only);
    EXPECT_TRUE(classify_read_only_call("probe", args));
  }
  {
    // Another session declared nothing: the call is judged by its command.
    session::SessionIdScope scope("ro-session-b");
    EXPECT_EQ(tool_kind_for_name("probe"), DeclaredToolKind::unknown);
    EXPECT_FALSE(classify_read_only_call("probe", args));
  }
  // Declared read-only but open-world: the command decides.
  tool.open_world = true;
  // Registering the same tool again replaces its earlier facts, as the changed answer below shows.
  session::register_tool_facts("ro-session-a", {tool});
  {
    session::SessionIdScope scope("ro-session-a");
    EXPECT_FALSE(classify_read_only_call("probe", args));
  }
  // The facts do not end with the scopes above, so they are dropped by hand to keep them out of
  // other tests.
  session::forget_session_tool_facts("ro-session-a");
}

TEST(ReadOnlyCommand, ShellCallsAreJudgedByTheirCommand) {
  // No facts are registered for these tools. Bash is judged by its command text, and Edit is
  // refused because it brings none.
  EXPECT_TRUE(classify_read_only_call("Bash", {{"command", "git status"}}));
  EXPECT_FALSE(classify_read_only_call("Bash", {{"command", "ls > out.txt"}}));
  EXPECT_FALSE(classify_read_only_call("Edit", {{"file_path", "a"}}));
}

}  // namespace
}  // namespace wendro::supervisor
