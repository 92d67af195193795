// What a command check reads of a shell command: the code, without quoted
// data, comments and here-document bodies, but with every script the shell
// runs (a shell's -c script, eval, substitutions inside double quotes, a
// here-document fed to a shell), also past the usual wrappers.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/harness.hpp"
#include "wendro/supervisor/rule_checks/compiled_check.hpp"
#include "wendro/supervisor/rule_checks/shell_strip.hpp"

namespace wendro::supervisor::rule_checks {
namespace {

TEST(ShellStrip, KeepsTheCodeAndDropsTheData) {
  struct Case {
    std::string command;
    std::string code;
  };
  const Case cases[] = {
      // quoted data
      {"echo 'rm -rf /'", "echo ''"},
      {"echo 'a; b' ; rm x", "echo '' ; rm x"},
      {R"x(echo "a \" b" ; ls)x", R"x(echo "" ; ls)x"},
      {R"x(echo 'a \' x)x", "echo '' x"},
      {R"x(echo \'git push\')x", R"x(echo \'git push\')x"},
      {"echo 'open\nnext line", "echo '"},
      {"", ""},
      {"git status && ls -la", "git status && ls -la"},
      // scripts handed to a shell or to eval
      {"bash -c 'git push origin main'", "bash -c 'git push origin main'"},
      {"/usr/bin/bash -lc 'git push'", "/usr/bin/bash -lc 'git push'"},
      {"eval 'git push'", "eval 'git push'"},
      {R"x(bash -c "git commit -m 'msg' && git push")x", R"x(bash -c "git commit -m '' && git push")x"},
      {"bash -c 'x' 'y'", "bash -c 'x' ''"},
      {"bash -c;'x'", "bash -c;''"},
      // past the usual wrappers
      {"sudo bash -c 'x'", "sudo bash -c 'x'"},
      {"sudo -u root env A=1 timeout -s KILL 5 nohup bash -c 'git push'",
       "sudo -u root env A=1 timeout -s KILL 5 nohup bash -c 'git push'"},
      {"find . | xargs -n 1 sh -c 'git push'", "find . | xargs -n 1 sh -c 'git push'"},
      {"sudo echo 'git push'", "sudo echo ''"},
      // substitutions inside double quotes are code
      {R"x(echo "$(git push origin main)")x", R"x(echo "$(git push origin main)")x"},
      {R"x(echo "x $(echo 'y' ")" ) z")x", R"x(echo "$(echo '' "" )")x"},
      {"echo \"`git push`\"", "echo \"`git push`\""},
      {R"x(echo "\$(git push)")x", R"x(echo "")x"},
      {R"x(echo "$((1 + 2))")x", R"x(echo "")x"},
      // comments
      {"ls # git push", "ls "},
      {"ls # git push\nls", "ls \nls"},
      {"a#b; echo $#", "a#b; echo $#"},
      {"echo 'x'#y", "echo ''#y"},
      {"# only a comment\nls", "\nls"},
      // here-documents
      {"cat <<EOF > f\nline one\nEOF\nls", "cat << > f\nls"},
      {"cat <<-'END'\n\tgit push\n\tEND\nls", "cat <<\nls"},
      {"cat <<\"END\"\ngit push\nEND", "cat <<\n"},
      {"cat <<<'text'\nls", "cat <<<''\nls"},
      {"cat <<EOF\nnever closed\nmore", "cat <<\n"},
      {"bash <<EOF\ngit push origin main # now\nEOF\nls", "bash <<\ngit push origin main \nls"},
      {"sudo sh <<'X'\necho 'a'\nX", "sudo sh <<\necho ''\n"},
      {"echo $((1 << 2))\ngit push", "echo $((1 << 2))\ngit push"},
  };
  for (const Case& c : cases) {
    const std::string code = strip_shell_noise(c.command);
    EXPECT_EQ(code, c.code) << c.command;
    EXPECT_LE(code.size(), c.command.size()) << c.command;
  }
}

// Hostile commands cost one pass each (a hook waits for them), and deep
// nesting keeps its code rather than overflowing the stack. A pass over the
// commands below takes well under a second; the bound catches a cost that
// grows with the square of their 100,000 parts, and is scaled for the
// sanitizer builds.
TEST(ShellStrip, HostileCommandsStayCheapAndKeepTheirCode) {
  std::string command = "git push origin main";
  for (int i = 0; i < 2000; ++i) command = "echo \"$(" + command + ")\"";
  EXPECT_NE(strip_shell_noise(command).find("git push origin main"), std::string::npos);

  std::string quotes = "bash";
  std::string openers = "echo \"";
  std::string documents = "cat";
  for (int i = 0; i < 100000; ++i) {
    quotes += " ''";
    openers += "$(";
    documents += " <<E" + std::to_string(i);
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(strip_shell_noise(quotes), quotes);
  EXPECT_EQ(strip_shell_noise(openers), "echo \"");
  EXPECT_EQ(strip_shell_noise(documents + "\nbody\nE0\n").find("body"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing::scaled(std::chrono::seconds(5)));
}

TEST(ShellStrip, ACommandCheckReadsTheStrippedCommand) {
  const Check push{CheckReads::command, R"x(git push\b.*\bmain\b)x", std::nullopt, std::nullopt, "m"};
  EXPECT_TRUE(check_call_against_rules(push, "git push origin main"));
  EXPECT_TRUE(check_call_against_rules(push, "bash -c 'git push origin main'"));
  EXPECT_TRUE(check_call_against_rules(push, "sudo bash -c 'git push origin main'"));
  EXPECT_FALSE(check_call_against_rules(push, "echo 'git push origin main'"));
  EXPECT_FALSE(check_call_against_rules(push, "ls # git push origin main"));
  EXPECT_FALSE(check_call_against_rules(push, "git commit -m 'git push origin main'"));
  const Check path{CheckReads::write, R"x(git push)x", std::nullopt, std::nullopt, "m"};
  EXPECT_TRUE(check_call_against_rules(path, "notes/'git push'"));  // a path is read as it stands
}

}  // namespace
}  // namespace wendro::supervisor::rule_checks
