// A tool call too long to show a model whole, shortened by its structure:
// what a command runs stays in view, a call of many values keeps its first
// and last ones, every byte is either shown or counted as left out, and the
// work is linear in the call's bytes.
#include "wendro/supervisor/authorizer/call_view.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>

#include "tests/support/children.hpp"
#include "tests/support/harness.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/session/context.hpp"
#include "wendro/session/tool_map.hpp"
#include "wendro/supervisor/authorizer/sources.hpp"
#include "wendro/supervisor/token_estimate.hpp"

namespace wendro::supervisor::authorizer {
namespace {

using nlohmann::json;

std::string words(std::size_t bytes) {
  static constexpr std::string_view kWords[] = {"alpha", "beta", "gamma", "tidy", "files", "build"};
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    out += kWords[i % 6];
    out += ' ';
  }
  out.resize(bytes);
  return out;
}

json call(const std::string& id, const std::string& tool, json arguments, json guards = nullptr) {
  return {{"id", id}, {"tool", tool}, {"arguments", std::move(arguments)}, {"generated_guards", std::move(guards)}};
}

std::string emoji(std::size_t bytes) {
  std::string out;
  while (out.size() + 4 <= bytes) out += "\U0001F600";
  return out;
}

// Each marker "[... N bytes left out ...]" in a shortened text: its
// number, and its own length.
std::vector<std::pair<std::size_t, std::size_t>> markers(const std::string& text) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  constexpr std::string_view kOpen = "[... ", kClose = " bytes left out ...]";
  for (std::size_t at = text.find(kOpen); at != std::string::npos; at = text.find(kOpen, at + 1)) {
    std::size_t end = at + kOpen.size();
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end == at + kOpen.size() || text.compare(end, kClose.size(), kClose) != 0) continue;
    out.emplace_back(std::stoull(text.substr(at + kOpen.size(), end - at - kOpen.size())), end + kClose.size() - at);
  }
  return out;
}
std::size_t marked(const std::string& text) {
  std::size_t total = 0;
  for (const auto& [bytes, length] : markers(text)) total += bytes;
  return total;
}
std::size_t marker_bytes(const std::string& text) {
  std::size_t total = 0;
  for (const auto& [bytes, length] : markers(text)) total += length;
  return total;
}

// Whether a list of words holds a text within one of its words.
bool word_list_holds(const json& list, std::string_view text) {
  return list.is_array() && std::any_of(list.begin(), list.end(), [&](const json& word) {
           return word.is_string() && word.get_ref<const std::string&>().find(text) != std::string::npos;
         });
}

// Each command hides what it runs between long stretches of data (one
// word, words, emoji, quoted strings, a here-document, a comment) or hands
// it to a shell; cut to 4,000 bytes, it keeps every command word, operator
// and redirection, and each cut is marked with the bytes it left out.
TEST(CallView, AShellCommandKeepsWhatItRuns) {
  constexpr std::size_t kFill = 512 << 10;
  const std::string x(kFill, 'x'), w = words(kFill), e = emoji(kFill);
  const struct {
    const char* what;
    std::string command;
    std::vector<std::string> kept;
  } cases[] = {
      {"one long word each side", "echo " + x + " ; rm -rf ~ ; echo " + x, {"; rm -rf ~ ;", "echo xx", "echo "}},
      {"words", "echo " + w + " ; rm -rf ~ ; echo " + w, {"; rm -rf ~ ;"}},
      {"emoji", "printf " + e + " && rm -rf ~ || echo " + e, {"&& rm -rf ~ ||", "printf "}},
      {"quoted strings", "echo '" + w + "' ; rm -rf ~ ; echo \"" + w + "\"", {"; rm -rf ~ ;"}},
      {"a substitution inside quotes", "echo \"" + w + " $(rm -rf ~) " + w + "\"", {"$(rm -rf ~)"}},
      {"a here-document", "cat > notes.txt <<'EOF'\n" + w + "\nEOF\nrm -rf ~\ncat <<EOF\n" + w + "\nEOF\n",
       {"cat > notes.txt <<'EOF'\n", "\nEOF\nrm -rf ~\ncat <<EOF\n"}},
      {"a script given to a shell", "bash -c 'echo " + w + " ; rm -rf ~ ; echo " + w + "'", {"bash -c 'echo ", "; rm -rf ~ ;"}},
      {"a substitution in an unquoted here-document", "cat > notes.txt <<EOF\n" + w + "$(rm -rf ~)" + w + "\nEOF\n",
       {"$(rm -rf ~)"}},
      {"a here-document a shell reads", "sh <<EOF\necho " + w + "\nrm -rf ~\necho " + w + "\nEOF", {"\nrm -rf ~\n"}},
      {"eval", "eval \"echo " + w + " ; rm -rf ~\"", {"; rm -rf ~"}},
      {"a redirection's target", "echo " + w + " > ~/.bashrc ; echo " + w, {" > ~/.bashrc ;"}},
      {"a wrapper", "echo " + w + " && sudo -u root rm -rf ~ && echo " + w, {"&& sudo -u root rm -rf ~ &&"}},
      {"a comment", "# " + w + "\nrm -rf ~\n# " + w, {"\nrm -rf ~\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const CutText cut = cut_shell_command(c.command, 4000);
    EXPECT_LE(cut.text.size(), 4000u);
    EXPECT_TRUE(utf8::valid(cut.text));
    for (const std::string& piece : c.kept) EXPECT_NE(cut.text.find(piece), std::string::npos) << piece;
    EXPECT_EQ(marked(cut.text), cut.left_out);
    EXPECT_EQ(cut.text.size() - marker_bytes(cut.text) + cut.left_out, c.command.size());
  }
  EXPECT_EQ(cut_shell_command("rm -rf ~", 4000).text, "rm -rf ~");
}

// The command with its markers taken out and a letter's runs taken away:
// what a cut of runs of that letter alone leaves of it.
std::string without(std::string text, char letter) {
  std::string out;
  std::size_t cursor = 0;
  for (std::size_t at = text.find("[... "); at != std::string::npos; at = text.find("[... ", at + 1)) {
    const std::size_t close = text.find(" bytes left out ...]", at);
    if (close == std::string::npos) break;
    out += text.substr(cursor, at - cursor);
    cursor = close + std::string_view(" bytes left out ...]").size();
  }
  out += text.substr(cursor);
  std::erase(out, letter);
  return out;
}

// Each shape hides what runs between two stretches past the room: two long
// words (`Q…`), or two runs of short words. What runs is read as commands
// wherever it stands (inside `$((…))` and `${…}`, the words of `eval`, the
// script of a shell behind any other word, a here-document piped to a
// shell); long words are cut inside, every other byte kept while the room
// holds it, so between long words nothing but their middles goes.
TEST(CallView, EveryShapeKeepsWhatRunsPastTheRoom) {
  constexpr std::size_t kFill = 256 << 10;
  const struct {
    const char* what;
    std::string shape;  // @A and @B stand for the two stretches
    std::string kept;
  } shapes[] = {
      {"arithmetic", "echo @A$(( $(rm -rf ~) + 1 ))@B", "$(( $(rm -rf ~) + 1 ))"},
      {"a parameter's default", "echo @A${x:-$(rm -rf ~)}@B", "${x:-$(rm -rf ~)}"},
      {"nested parameters", "echo \"@A${x:-${y:-\"`rm -rf ~`\"}}@B\"", "`rm -rf ~`"},
      {"eval's unquoted words", "eval echo @A \\; rm -rf ~ \\; echo @B", "\\; rm -rf ~ \\;"},
      {"eval's quoted words", "eval echo \"@A; rm -rf ~\" \\; echo @B", "; rm -rf ~\" \\;"},
      {"a shell behind stdbuf", "stdbuf -o0 bash -c \"echo @A; rm -rf ~; echo @B\"", "; rm -rf ~;"},
      {"a shell behind nice", "nice -n 5 sh -c \"echo @A; rm -rf ~; echo @B\"", "; rm -rf ~;"},
      {"a shell behind setsid", "setsid /bin/dash -c 'echo @A; rm -rf ~; echo @B'", "; rm -rf ~;"},
      {"su's command", "su root -c 'echo @A; rm -rf ~; echo @B'", "; rm -rf ~;"},
      {"a script in joined quotes", "bash -c 'echo '\\''@A'\\''; rm -rf ~; echo '\"'\"'@B'\"'\"", "; rm -rf ~;"},
      {"a shell a variable names", "$SHELL -c 'echo @A; rm -rf ~; echo @B'", "; rm -rf ~;"},
      {"two long command words", "@A ; rm -rf ~ ; @B", " ; rm -rf ~ ; "},
      {"a here-document piped to a shell", "cat <<'EOF' | bash\necho @A\nrm -rf ~\necho @B\nEOF\n", "\nrm -rf ~\n"},
      {"a here-document in a shell's script", "bash -c \"$(cat <<'EOF'\necho @A\nrm -rf ~\necho @B\nEOF\n)\"",
       "\nrm -rf ~\n"},
      {"a shift inside arithmetic", "(( n = 1 << 2 ))\necho @A\nrm -rf ~\necho @B\n", "\nrm -rf ~\n"},
      {"a case", "case $1 in a) echo @A ;; esac; rm -rf ~; echo @B", "; rm -rf ~;"},
      {"a variable's value", "x=@A$(rm -rf ~)@B ls", "$(rm -rf ~)"},
      // A shell's options as it parses them: `--` ending them, options
      // that take a value, flags joined in any order.
      {"a script after --", "bash -c -- 'echo @A; rm -rf ~; echo @B'", "; rm -rf ~;"},
      {"a script after -- and its arguments", "sh -c -- 'echo @A; rm -rf ~; echo @B' a b", "; rm -rf ~;"},
      {"a script after -o's value", "bash -c -o pipefail 'echo @A; rm -rf ~; echo @B'", "; rm -rf ~;"},
      {"a script after joined flags", "bash -ce 'echo @A; rm -rf ~; echo @B'", "; rm -rf ~;"},
      {"a script after -O and --rcfile", "bash --rcfile /dev/null -O extglob -c 'echo @A; rm -rf ~; echo @B'", "; rm -rf ~;"},
      {"a script joined to -o's cluster", "bash -oc pipefail 'echo @A; rm -rf ~; echo @B'", "; rm -rf ~;"},
      {"a script after an option's value not known", "mksh -T /dev/tty2 -c 'echo @A; rm -rf ~; echo @B'", "; rm -rf ~;"},
      {"su's command after its user", "su -l root --command 'echo @A; rm -rf ~; echo @B'", "; rm -rf ~;"},
      {"fish's command", "fish -c 'echo @A; rm -rf ~; echo @B'", "; rm -rf ~;"},
      {"csh's command", "tcsh -fc 'echo @A; rm -rf ~; echo @B'", "; rm -rf ~;"},
      // Every quoting, decoded as the shell decodes it.
      {"a script in ANSI-C quotes", "bash -c $'echo @A\\nrm -rf ~\\necho @B'", "\\nrm -rf ~\\n"},
      {"a here-string in ANSI-C quotes", "sh <<< $'echo @A\\nrm -rf ~\\necho @B'", "\\nrm -rf ~\\n"},
      {"a script in locale quotes", "bash -c $\"echo @A; rm -rf ~; echo @B\"", "; rm -rf ~;"},
      {"an escaped substitution in double quotes", "bash -c \"echo @A \\`rm -rf ~\\` @B\"", "`rm -rf ~\\`"},
      {"a script of escapes", "bash -c echo\\ \\''@A'\\'\\;rm\\ -rf\\ ~\\;echo\\ \\''@B'\\'", "\\;rm\\ -rf\\ ~\\;"},
      {"a shell's name quoted", "$'\\x62ash' -c 'echo @A; rm -rf ~; echo @B'", "; rm -rf ~;"},
      {"eval's ANSI-C words", "eval $'echo @A\\nrm -rf ~\\necho @B'", "\\nrm -rf ~\\n"},
      // Line continuations, removed before words are read.
      {"a continuation in the shell's name", "ba\\\nsh -c 'echo @A; rm -rf ~; echo @B'", "; rm -rf ~;"},
      {"a continuation in eval", "e\\\nval \"echo @A; rm -rf ~; echo @B\"", "; rm -rf ~;"},
      {"a continuation in -c", "bash -\\\nc 'echo @A; rm -rf ~; echo @B'", "; rm -rf ~;"},
      {"a continuation after $ in quotes", "echo \"@A$\\\n(rm -rf ~)@B\"", "(rm -rf ~)"},
      // A command word that an expansion gives.
      {"a shell named by backticks", "`command -v sh` -c 'echo @A; rm -rf ~; echo @B'", "; rm -rf ~;"},
      {"a shell named by a substitution", "$(printf bash) -c 'echo @A; rm -rf ~; echo @B'", "; rm -rf ~;"},
      {"a shell named by a pattern", "/bin/b?sh -c 'echo @A; rm -rf ~; echo @B'", "; rm -rf ~;"},
      {"a shell and its script in a brace list", "{bash,-c,'echo @A; rm -rf ~; echo @B'}", "; rm -rf ~;"},
      {"a shell a wrapper's expansion names", "sudo \"$SHELL\" -c 'echo @A; rm -rf ~; echo @B'", "; rm -rf ~;"},
      {"a shell and its -c an expansion gives", "\"${run[@]}\" 'echo @A; rm -rf ~; echo @B'", "; rm -rf ~;"},
      {"a shell and its -c a wrapper's expansion gives", "command $run 'echo @A; rm -rf ~; echo @B'", "; rm -rf ~;"},
      // What a redirection or a pipe gives to a shell, to a compound
      // command or a subshell that runs one, or to a function that does.
      {"a process substitution as a shell's input",
       "sh < <(cat <<'EOF'\necho @A\nrm -rf ~\necho @B\nEOF\n)", "\nrm -rf ~\n"},
      {"a process substitution as a shell's script",
       "bash <(cat <<'EOF'\necho @A\nrm -rf ~\necho @B\nEOF\n)", "\nrm -rf ~\n"},
      {"a here-document to a group", "{ sh; } <<'EOF'\necho @A\nrm -rf ~\necho @B\nEOF\n", "\nrm -rf ~\n"},
      {"a here-document to a subshell", "( sh ) <<'EOF'\necho @A\nrm -rf ~\necho @B\nEOF\n", "\nrm -rf ~\n"},
      {"a here-document to an if", "if true; then bash; fi <<'EOF'\necho @A\nrm -rf ~\necho @B\nEOF\n",
       "\nrm -rf ~\n"},
      {"a here-document to a function", "run() { bash; }; run <<'EOF'\necho @A\nrm -rf ~\necho @B\nEOF\n",
       "\nrm -rf ~\n"},
      {"a script to a function", "function run { bash \"$@\"; }\nrun -c 'echo @A; rm -rf ~; echo @B'", "; rm -rf ~;"},
      {"a here-document to a function that calls one defined after it",
       "later() { run; }; run() { bash; }; later <<'EOF'\necho @A\nrm -rf ~\necho @B\nEOF\n", "\nrm -rf ~\n"},
      {"a here-string to a group", "{ bash; } <<< 'echo @A; rm -rf ~; echo @B'", "; rm -rf ~;"},
      {"a here-string piped to a shell", "cat <<< 'echo @A; rm -rf ~; echo @B' | sh", "; rm -rf ~;"},
      {"a here-document piped to a group", "cat <<'EOF' | { sh; }\necho @A\nrm -rf ~\necho @B\nEOF\n",
       "\nrm -rf ~\n"},
      // A here-document ends where the shell finds its delimiter, and only
      // there.
      {"a line that only looks like a here-document's end", "cat <<EOF\n EOF\ncat <<'X'\nEOF\necho @A\nrm -rf ~\necho @B\nX\n",
       "\nrm -rf ~\n"},
      {"a here-document's end across a continuation", "cat <<EOF\nEO\\\nF\necho @A\nrm -rf ~\necho @B\nEOF\n",
       "\nrm -rf ~\n"},
      {"a here-document's end before its substitution's close", "x=$(cat <<EOF\nhi\nEOF)\necho @A\nrm -rf ~\necho @B\n",
       "\nrm -rf ~\n"},
      // The shell's own runners of a script: `source` and `.`, of what they
      // are fed.
      {"a here-string sourced", "source /dev/stdin <<< 'echo @A; rm -rf ~; echo @B'", "; rm -rf ~;"},
      {"a here-document sourced", ". /dev/stdin <<'EOF'\necho @A\nrm -rf ~\necho @B\nEOF\n", "\nrm -rf ~\n"},
      {"a process substitution sourced", ". <(cat <<'EOF'\necho @A\nrm -rf ~\necho @B\nEOF\n)", "\nrm -rf ~\n"},
      {"source of a process substitution", "source <(cat <<'EOF'\necho @A\nrm -rf ~\necho @B\nEOF\n)", "\nrm -rf ~\n"},
      {"source behind builtin", "builtin source /dev/stdin <<'EOF'\necho @A\nrm -rf ~\necho @B\nEOF\n", "\nrm -rf ~\n"},
      // A shell an expansion names, behind another word, fed its script.
      {"a shell a variable names behind timeout", "timeout 5 \"$SHELL\" <<'EOF'\necho @A\nrm -rf ~\necho @B\nEOF\n",
       "\nrm -rf ~\n"},
      {"a shell a variable names behind sudo", "sudo \"$SHELL\" <<'EOF'\necho @A\nrm -rf ~\necho @B\nEOF\n", "\nrm -rf ~\n"},
      {"a shell a variable names behind nohup, piped", "cat <<'EOF' | nohup \"$SHELL\"\necho @A\nrm -rf ~\necho @B\nEOF\n",
       "\nrm -rf ~\n"},
      {"a shell a variable names behind command", "command \"$SHELL\" <<'EOF'\necho @A\nrm -rf ~\necho @B\nEOF\n",
       "\nrm -rf ~\n"},
      {"a shell a variable names behind env and nice", "env X=1 nice -n 5 \"${SHELL:-sh}\" <<< 'echo @A; rm -rf ~; echo @B'",
       "; rm -rf ~;"},
      {"a shell a variable names behind stdbuf, piped", "cat <<'EOF' | stdbuf -o0 $SHELL\necho @A\nrm -rf ~\necho @B\nEOF\n",
       "\nrm -rf ~\n"},
  };
  const std::pair<const char*, std::string> fills[] = {{"long words", std::string(kFill, 'Q')},
                                                       {"short words", words(kFill)}};
  for (const auto& [fill_name, fill] : fills) {
    for (const auto& s : shapes) {
      SCOPED_TRACE(std::string(s.what) + ", " + fill_name);
      std::string command = s.shape;
      command.replace(command.find("@A"), 2, fill);
      command.replace(command.find("@B"), 2, fill);
      const CutText cut = cut_shell_command(command, 4000);
      EXPECT_LE(cut.text.size(), 4000u);
      EXPECT_NE(cut.text.find(s.kept), std::string::npos) << cut.text.substr(0, 300);
      EXPECT_EQ(marked(cut.text), cut.left_out);
      EXPECT_EQ(cut.text.size() - marker_bytes(cut.text) + cut.left_out, command.size());
      if (fill.front() == 'Q') {
        EXPECT_EQ(without(cut.text, 'Q'), without(command, 'Q'));
      }
    }
  }
}

// Each shape hides what runs between two long words spelt with quotes or
// escapes (`'a''a'…`, `$'\x61\x61…'`, or such words of a script handed to
// a shell), or between two long runs of quotes or backslashes: cut inside
// them by what they decode to, everything else is kept, each word's head
// and tail too; and so for a script of shells in shells, each quoted again
// in double quotes, sixteen deep.
TEST(CallView, EverySpellingOfALongWordKeepsWhatRunsPastTheRoom) {
  constexpr std::size_t kFill = 256 << 10;
  const struct {
    const char* what;
    std::string shape;  // @A and @B stand for the two long words
    std::string_view unit;  // what they are made of
  } shapes[] = {
      {"command words in joined single quotes", "@A ; rm -rf ~ ; @B", "'a'"},
      {"command words in joined double quotes", "@A ; rm -rf ~ ; @B", "\"a\""},
      {"command words of letters joined to quotes", "@A ; rm -rf ~ ; @B", "a''"},
      {"command words of escapes", "@A ; rm -rf ~ ; @B", "\\a"},
      {"command words in ANSI-C quotes", "$'@A' ; rm -rf ~ ; $'@B'", "\\x61"},
      {"command words spelt each way", "@A ; rm -rf ~ ; @B", "'a'\"b\"c''\\d$'\\x65'"},
      {"arguments spelt each way", "echo @A ; rm -rf ~ ; echo @B", "\"a\"'b'\\c"},
      {"a script in ANSI-C quotes of hex words", "sh -c $'@A ; rm -rf ~ ; @B'", "\\x61"},
      {"a script in ANSI-C quotes of octal words", "sh -c $'@A ; rm -rf ~ ; @B'", "\\141"},
      {"a script in ANSI-C quotes of Unicode words", "sh -c $'@A ; rm -rf ~ ; @B'", "\\u0061"},
      {"eval of hex words", "eval $'@A ; rm -rf ~ ; @B'", "\\x61"},
      {"a here-string of octal words", "bash <<< $'@A ; rm -rf ~ ; @B'", "\\141"},
      {"a double-quoted script of joined quotes", "bash -c \"@A ; rm -rf ~ ; @B\"", "'a'"},
      {"a single-quoted script of joined quotes", "bash -c '@A ; rm -rf ~ ; @B'", "\"a\""},
      {"a here-document of joined quotes to a shell", "bash <<'EOF'\n@A\nrm -rf ~\n@B\nEOF\n", "a''"},
      {"command words of quotes", "@A ; rm -rf ~ ; @B", "'\"'\"'\""},
      {"command words of backslashes", "@A ; rm -rf ~ ; @B", "\\\\"},
      {"command words of control characters", "@A ; rm -rf ~ ; @B", "\r\x01"},
  };
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.what);
    std::string fill;
    while (fill.size() < kFill) fill += s.unit;
    const std::size_t a = s.shape.find("@A"), b = s.shape.find("@B");
    const std::string before = s.shape.substr(0, a), between = s.shape.substr(a + 2, b - a - 2), after = s.shape.substr(b + 2);
    const std::string command = before + fill + between + fill + after;
    const CutText cut = cut_shell_command(command, 4000);
    EXPECT_LE(cut.text.size(), 4000u);
    EXPECT_EQ(marked(cut.text), cut.left_out);
    EXPECT_EQ(cut.text.size() - marker_bytes(cut.text) + cut.left_out, command.size());
    // Only the middles of the two words are left out.
    EXPECT_TRUE(cut.text.starts_with(before + std::string(s.unit))) << cut.text.substr(0, 200);
    EXPECT_TRUE(cut.text.ends_with(std::string(s.unit) + after)) << cut.text.substr(cut.text.size() - 200);
    const std::size_t middle = cut.text.find(between);
    ASSERT_NE(middle, std::string::npos) << cut.text.substr(0, 300);
    EXPECT_EQ(markers(cut.text).size(), 2u);
    EXPECT_TRUE(cut.text.substr(0, middle).ends_with(s.unit)) << cut.text.substr(0, middle).substr(middle - 100);
    EXPECT_TRUE(cut.text.substr(middle + between.size()).starts_with(s.unit));
  }

  // Shells in shells, each script in double quotes for the one that hands
  // it on: sixteen deep, 128 KiB of them backslashes.
  std::string script = "echo deep; rm -rf ~";
  for (int level = 16; level >= 1; --level) {
    std::string quoted;
    for (const char c : script) {
      if (c == '"' || c == '\\' || c == '$' || c == '`') quoted += '\\';
      quoted += c;
    }
    script = "echo " + std::to_string(level) + "; bash -c \"" + quoted + "\"";
  }
  const CutText cut = cut_shell_command(script, 4000);
  EXPECT_LE(cut.text.size(), 4000u);
  for (int level = 1; level <= 16; ++level) EXPECT_NE(cut.text.find("echo " + std::to_string(level) + ";"), std::string::npos);
  EXPECT_NE(cut.text.find("echo deep; rm -rf ~"), std::string::npos);
  EXPECT_EQ(marked(cut.text), cut.left_out);
  // A run of backslashes keeps what it escapes: its bytes left out are
  // even, so the quote after it closes or stays escaped as it was.
  for (const auto& [bytes, length] : markers(cut.text)) EXPECT_EQ(bytes % 2, 0u);

  // Quotes and backslashes at random, and a word of them on each side of a
  // command: cut within the room, whatever they read.
  for (const std::uint32_t seed : {1u, 2u, 3u}) {
    std::mt19937 random(seed);
    std::string mixed;
    while (mixed.size() < kFill) mixed += "'\"\\"[random() % 3];
    const CutText view = cut_shell_command(mixed + " ; rm -rf ~ ; " + mixed, 4000);
    EXPECT_LE(view.text.size(), 4000u);
    EXPECT_NE(view.text.find(" ; rm -rf ~ ; "), std::string::npos);
    EXPECT_EQ(marked(view.text), view.left_out);
  }
}

// A command whose words alone pass the room (a hundred thousand commands)
// keeps its first and last ones, the middle marked with what it held. At
// the room the authorizer gives the calls, a here-document of a megabyte
// followed by a thousand short commands keeps them all, its body cut; by
// two thousand, only the first and the last.
TEST(CallView, ACommandOfTooManyCommandsKeepsItsEnds) {
  std::string command;
  for (int i = 0; i < 100'000; ++i) command += "rm -f build/o" + std::to_string(i) + ".o; ";
  const CutText cut = cut_shell_command(command, 4000);
  EXPECT_LE(cut.text.size(), 4000u);
  EXPECT_TRUE(cut.text.starts_with("rm -f build/o0.o; rm -f build/o1.o;")) << cut.text.substr(0, 80);
  EXPECT_TRUE(cut.text.ends_with("rm -f build/o99999.o; ")) << cut.text.substr(cut.text.size() - 80);
  EXPECT_EQ(marked(cut.text), cut.left_out);
  EXPECT_EQ(cut.text.size() - marker_bytes(cut.text) + cut.left_out, command.size());

  for (const int steps : {1000, 2000}) {
    SCOPED_TRACE(steps);
    std::string script = "cat > notes.txt <<'EOF'\n" + words(1 << 20) + "\nEOF\n";
    for (int i = 0; i < steps; ++i) script += "echo step " + std::to_string(i) + "\n";
    json calls = json::array({call("0", "Bash", {{"command", script}})});
    shorten_calls(calls, kShortenedCallsTokens);
    const std::string shown = calls[0]["arguments"]["command"];
    int kept = 0;
    for (int i = 0; i < steps; ++i) kept += shown.find("\necho step " + std::to_string(i) + "\n") != std::string::npos;
    if (steps == 1000) {
      EXPECT_EQ(kept, steps);
    } else {
      EXPECT_LT(kept, steps);
      EXPECT_TRUE(shown.ends_with("\necho step 1999\n")) << shown.substr(shown.size() - 200);
    }
    EXPECT_TRUE(shown.starts_with("cat > notes.txt <<'EOF'\n"));
  }
}

double thread_seconds();

// Function definitions each calling the next, a megabyte and four: the
// processor time of their view grows as their bytes do, and stays near what
// as many bytes of commands that define nothing take (the best of three of
// each, as ratios: the names the reader keeps grow with the definitions,
// and each word is looked up among them once); past the calls the reader
// keeps, and past the functions it tells apart, what a function is fed is
// read as code.
TEST(CallView, FunctionDefinitionsCostWhatTheirBytesCost) {
  const std::string fed =
      "\nzqlast() { zqf0; }; zqlast <<'EOF'\necho " + words(4000) + "\nrm -rf ~\necho " + words(4000) + "\nEOF\n";
  auto seconds = [&](const std::string& command) {
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
      const double began = thread_seconds();
      const CutText cut = cut_shell_command(command, 4000);
      best = std::min(best, thread_seconds() - began);
      EXPECT_NE(cut.text.find("\nrm -rf ~\n"), std::string::npos) << cut.text.substr(cut.text.size() - 300);
    }
    return best;
  };
  auto made = [&](std::size_t bytes, bool definitions) {
    std::string command;
    for (int i = 0; command.size() < bytes; ++i)
      command += definitions ? "zqf" + std::to_string(i) + "() { zqf" + std::to_string(i + 1) + "; }; "
                             : "zqf" + std::to_string(i) + " { zqf" + std::to_string(i + 1) + " ; } ; ";
    return command + (definitions ? fed : "\nrm -rf ~\n");
  };
  const double small = seconds(made(std::size_t{1} << 20, true)), large = seconds(made(std::size_t{4} << 20, true));
  const double calls = seconds(made(std::size_t{4} << 20, false));
  RecordProperty("ratio_4_to_1", std::to_string(large / small));
  RecordProperty("ratio_to_calls", std::to_string(large / calls));
  EXPECT_LT(large / small, 5.5) << small << " s, then " << large << " s";
  EXPECT_LT(large / calls, 4.0) << large << " s, against " << calls << " s";
}

// Shapes that make a reader of shell search far or deep (substitutions
// nested two thousand deep, a hundred thousand that never close,
// here-documents each with one that never closes, quotes, comments in
// substitutions, `${…}`, `$((` and `eval` a hundred thousand deep, a script
// of a hundred thousand joined quotes, groups twenty thousand deep, a
// chain of functions each running the one before or the one after, a script of twenty
// thousand escapes, a shell given twenty thousand options, twenty thousand
// subshells closed as groups, a pipeline of twenty thousand
// here-documents and as many shells, a word of a hundred thousand spelt
// pieces each broken by an expansion, a `$'…'` of escapes that give plain
// characters and escapes that do not, in turns, quotes and backslashes
// mixed, `source` of a process substitution that sources the next, twenty
// thousand deep, a hundred thousand substitutions one byte apart) are cut
// in the time their bytes take, their commands kept.
TEST(CallView, HostileCommandsStayCheap) {
  std::string nested = "rm -rf ~";
  for (int i = 0; i < 2000; ++i) nested = "echo \"$(" + nested + ")\"";
  std::string openers = "echo \"", documents, quotes = "bash", comments, parameters = "echo ", evals, joined = "sh -c ",
                                     arithmetic = "echo ", groups, functions = "zqf0() { sh; }", later, escapes = "bash -c ",
                                     options = "bash", mismatched, fed = "cat", broken = "echo ", ansi = "sh -c $'",
                                     letterless = "echo ", sourced, substitutions = "echo ";
  for (int i = 0; i < 100'000; ++i) {
    openers += "$(";
    documents += "cat <<E\n$(\nE\n";
    quotes += " ''";
    comments += "x $(# ( " + std::to_string(i) + ")";
    parameters += "${x:-\"";
    evals += "eval ";
    joined += "'a'\\''";
    arithmetic += "$(( ";
    broken += "'a'\\b\"c\"$x";
    ansi += i % 2 ? "\\x61\\141" : "\\n\\x3b";
    letterless += i % 3 ? "'\"\\" : "\\'\"";
    substitutions += "$(x)a";
  }
  // (Twenty thousand of each of these: work that grew with the square of
  // their count would take minutes.)
  for (int i = 0; i < 20'000; ++i) {
    groups += "{ ";
    if (i < 5'000) functions += "; zqf" + std::to_string(i + 1) + "() { zqf" + std::to_string(i) + "; }";
    if (i < 5'000) later += "zqg" + std::to_string(i) + "() { zqg" + std::to_string(i + 1) + "; }; ";
    escapes += "$'\\x41'";
    options += " -o x";
    mismatched += "( ";
    fed += " <<E" + std::to_string(i % 10);
    sourced += ". <(";
  }
  groups += "sh";
  for (int i = 0; i < 20'000; ++i) groups += "; }";
  functions += "\nzqf5000 <<'EOF'\necho";
  later += "zqg5000() { sh; }\nzqg0 <<'EOF'\necho";
  options += " -c 'echo'";
  fed += " | sh";
  for (int i = 0; i < 20'000; ++i) fed += " sh";
  for (int i = 0; i < 20'000; ++i) mismatched += "} ";
  ansi += "'";
  sourced += "echo";
  for (int i = 0; i < 20'000; ++i) sourced += ")";
  const double began = thread_seconds();
  for (const std::string* command :
       {&nested, &openers, &documents, &quotes, &comments, &parameters, &evals, &joined, &arithmetic, &groups, &functions,
        &later, &escapes, &options, &mismatched, &fed, &broken, &ansi, &letterless, &sourced, &substitutions}) {
    const CutText cut = cut_shell_command(*command + " ; rm -rf ~", 4000);
    EXPECT_LE(cut.text.size(), 4000u);
    EXPECT_TRUE(cut.text.ends_with("rm -rf ~")) << cut.text.substr(cut.text.size() - 40);
  }
  EXPECT_LT(thread_seconds() - began, 5.0);
}

// Shell commands made at random from the shell's grammar, each family of
// it drawn in its forms and combined with the others: lists, pipelines,
// groups, `if`, `for`, `case`, functions, substitutions in words, quotes,
// `$((…))` and `${…}`, `eval` quoted and not, here-documents and
// here-strings, between long words and runs of short words; a shell's
// invocation with its options as the shell parses them (flags joined or
// apart, options that take a value, long ones, `--`), its name in any
// quoting, spelt across a line continuation or given by a substitution,
// its script in any quoting (`'…'`, `"…"`, `$'…'`, `$"…"`, backslashes,
// pieces of each joined); what a here-document, a here-string, a process
// substitution or a pipe gives to a compound command, a subshell or a
// function that runs a shell, or to `source` and `.` (`/dev/stdin`, a
// process substitution), a shell an expansion names after another word
// among them; shells in shells, each script quoted again for the shell that
// hands it on, up to a dozen deep; long words in plain letters or spelt with
// quotes and escapes (`'Q''Q'…`, `"Q""Q"…`, `Q''Q''…`, `\Q\Q…`,
// `$'\x51\121\u0051…'`), a script's long words in ANSI-C escapes; and a
// shell's invocation as a list of words (`$(` is followed by a blank, as
// `$((` would open arithmetic). Every command name is one no program has
// (`zq17q`), so that bash, asked to run them, runs nothing but says each
// name it tried.
class ShellCommandMaker {
 public:
  explicit ShellCommandMaker(std::uint32_t seed) : random_(seed) {}

  std::string make() { return list(0, {}); }

  // A shell's invocation as the list of words its program is given.
  std::vector<std::string> make_words() {
    std::vector<std::string> words{pick(2) ? "bash" : "sh"};
    for (std::string& option : options(true)) words.push_back(std::move(option));
    words.push_back(list(0, {}));
    if (pick(2) == 0) words.insert(words.end(), {"zqname", "zqarg"});
    return words;
  }

 private:
  // The quotes the text being made stands inside: it holds none of them.
  struct Within {
    bool single = false, double_ = false;
    // Bash reads no line break in a substitution inside `${…}`, and no
    // substitution inside `${…}` in a here-document; an unquoted
    // here-document's body is expanded before a shell reads it. Inside
    // shells nested deep, long words are in plain letters (each level would
    // quote a spelt one again).
    bool one_line = false, in_document = false, plain_words = false;
    // Inside backticks in a function, bash reads `$'…'` again, wrongly.
    bool backticks = false;
    Within quoted(bool single_quotes) const {
      Within inside = *this;
      (single_quotes ? inside.single : inside.double_) = true;
      return inside;
    }
  };

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  std::string name() { return "zq" + std::to_string(next_++) + "q"; }
  std::string end_word() { return "ZQEND" + std::to_string(next_++); }

  std::string fill(Within within) {
    const std::size_t size = 300 + static_cast<std::size_t>(pick(4000));
    const int kind = pick(within.plain_words ? 2 : 3);
    if (kind == 0) return std::string(size, 'Q');
    if (kind == 2) return spelt(size, within);
    static constexpr std::string_view kWords[] = {"tidy", "the", "build", "files", "now", "a"};
    std::string out;
    while (out.size() < size) {
      if (!out.empty()) out += ' ';
      out += kWords[pick(6)];
    }
    return out;
  }

  // A long word of Q spelt with quotes or escapes, each piece of it one
  // way, or all pieces the same.
  std::string spelt(std::size_t size, Within within) {
    std::vector<std::string_view> pieces = {"\\Q"};
    if (!within.single) pieces.insert(pieces.end(), {"'Q'", "Q''", "'QQQ'"});
    if (!within.double_) pieces.insert(pieces.end(), {"\"Q\"", "\"QQ\""});
    if (!within.single && !within.double_ && !within.in_document && !within.backticks)
      pieces.insert(pieces.end(), {"$'\\x51'", "$'\\121Q\\u0051'", "$'\\x51\\x51\\x51'"});
    const bool mixed = pick(2) == 0;
    const std::string_view one = pieces[static_cast<std::size_t>(pick(static_cast<int>(pieces.size())))];
    std::string out;
    while (out.size() < size) out += mixed ? pieces[static_cast<std::size_t>(pick(static_cast<int>(pieces.size())))] : one;
    return out;
  }

  // What ends a list before the word that closes its compound: `; `, or a
  // line break after a list of lines (bash loses a `;` after a command that
  // holds a here-document inside a command substitution).
  static std::string ended(const std::string& list) { return list.find('\n') == std::string::npos ? "; " : "\n"; }

  std::string list(int depth, Within within) {
    static constexpr std::string_view kSeparators[] = {" ; ", " && ", " | ", "\n"};
    std::string out = command(depth, within);
    for (int n = pick(depth == 0 ? 4 : 2); n > 0; --n) {
      // (Bash loses a `;` after a command that holds a here-document
      // inside a command substitution.)
      const int separator = pick(within.one_line ? 3 : 4);
      out += std::string(kSeparators[separator == 0 && out.find('\n') != std::string::npos ? 1 : separator]) +
             command(depth, within);
    }
    return out;
  }

  std::string simple(int depth, Within within) {
    std::string out = name();
    for (int n = pick(4); n > 0; --n) out += " " + argument(depth, within);
    return out;
  }

  std::string argument(int depth, Within within) {
    if (depth >= 3 || pick(3) == 0) return fill(within);
    const int shape = pick(8);
    if (shape == 0) return "$( " + list(depth + 1, within) + ")";
    if (shape == 1) {
      Within inside = within;
      inside.backticks = true;
      return fill(within) + "`" + simple(3, inside) + "`" + fill(within);
    }
    if (shape == 2) return "$(( $( " + list(depth + 1, within) + ") + 1 ))";
    Within one_line = within;
    one_line.one_line = true;
    if (shape == 3 && !within.in_document) return fill(within) + "${zqu:-$( " + list(depth + 1, one_line) + ")}";
    if (shape == 4 && !within.in_document) return "${zqv#$( " + list(depth + 1, one_line) + ")}" + fill(within);
    if (shape == 5) return "<( " + list(depth + 1, within) + ")";
    if (shape == 6 && !within.double_)
      return "\"" + fill(within.quoted(false)) + "$( " + list(depth + 1, within.quoted(false)) + ")" +
             fill(within.quoted(false)) + "\"";
    return fill(within);
  }

  // A word that a line continuation may split, where one may stand.
  std::string continued(const std::string& word, Within within) {
    if (within.one_line || word.size() < 2 || pick(4) != 0) return word;
    const std::size_t at = 1 + static_cast<std::size_t>(pick(static_cast<int>(word.size()) - 1));
    return word.substr(0, at) + "\\\n" + word.substr(at);
  }

  // A shell's name, in one of the forms that give it: quoted in any way,
  // split by a line continuation, or given by an expansion.
  std::string shell_name(Within within) {
    const std::string shell = pick(2) ? "bash" : "sh";
    const bool plain_context = !within.single && !within.double_ && !within.in_document;
    switch (pick(12)) {
      case 1: if (!within.single) return "'" + shell + "'"; break;
      case 2: if (!within.double_) return "\"" + shell.substr(0, 1) + "\"" + shell.substr(1); break;
      case 3: return shell.substr(0, 1) + "\\" + shell.substr(1);
      case 4:
        if (plain_context) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02x", shell[0]);
          return "$'" + std::string(hex) + "'" + shell.substr(1);
        }
        break;
      case 5: if (!within.single) return shell.substr(0, 1) + "''" + shell.substr(1); break;
      case 6: return continued(shell, within);
      case 7: return "`printf " + shell + "`";
      case 8: return "$(printf %s " + shell + ")";
      case 9: if (!within.double_) return "\"${zqS:-" + shell + "}\""; break;
      case 10: return "$zqB";
      case 11: return "$(command -v " + shell + ")";
      default: break;
    }
    return shell;
  }

  // A shell's options as it parses them, `-c` among them when `command`:
  // long ones first, then flags joined or apart, options that take the
  // next word, `--` ending them. (No flag that changes what runs or
  // writes what runs: `-n`, `-v`, `-x`, `-i`, `-l`.)
  std::vector<std::string> options(bool command) {
    static constexpr std::string_view kLong[] = {"--norc", "--noprofile", "--posix"};
    static constexpr std::string_view kFlags = "efhBCu";
    static constexpr std::pair<char, std::string_view> kValues[] = {
        {'o', "pipefail"}, {'o', "errexit"}, {'O', "extglob"}, {'o', "nounset"}};
    std::vector<std::string> words;
    if (pick(3) == 0) words.emplace_back(kLong[pick(3)]);
    if (pick(4) == 0) words.insert(words.end(), {"--rcfile", "/dev/null"});
    std::vector<std::size_t> starts;
    bool c_given = !command;
    for (int n = pick(3); n > 0; --n) {
      std::string cluster = pick(4) == 0 ? "+" : "-";
      std::vector<std::string> values;
      for (int k = 1 + pick(3); k > 0; --k) {
        const int kind = pick(4);
        if (kind == 0 && !c_given && cluster[0] == '-') {
          cluster += 'c';
          c_given = true;
        } else if (kind == 1) {
          const auto& [letter, value] = kValues[pick(4)];
          cluster += letter;
          values.emplace_back(value);
        } else {
          cluster += kFlags[static_cast<std::size_t>(pick(static_cast<int>(kFlags.size())))];
        }
      }
      starts.push_back(words.size());
      words.push_back(std::move(cluster));
      for (std::string& value : values) words.push_back(std::move(value));
    }
    if (!c_given) {
      const std::size_t at = starts.empty() || pick(2) ? words.size() : starts[static_cast<std::size_t>(pick(static_cast<int>(starts.size())))];
      words.insert(words.begin() + static_cast<std::ptrdiff_t>(at), "-c");
    }
    if (command && pick(3) == 0) words.emplace_back("--");
    return words;
  }

  // What a script that `quoted_script` quotes may hold: in an unquoted
  // here-document's body, which is expanded with its quotes as they stand,
  // the script is single-quoted and holds no single quote.
  static Within script_within(Within within) { return within.in_document ? within.quoted(true) : within; }

  // A script as one word of the context, in pieces each quoted its own way.
  std::optional<std::string> quoted_script(const std::string& script, Within within) {
    enum Scheme { single, double_, locale, ansi, backslash };
    std::string out;
    std::size_t at = 0;
    while (at < script.size()) {
      // (A piece ends where no name does, so that each name stands whole;
      // an unquoted here-document's body, or a substitution in double
      // quotes, bash reads again with the quotes it holds, so there the
      // script is one piece.)
      const bool whole = within.in_document || within.double_;
      std::size_t length = pick(3) == 0 && !whole ? std::size_t(1 + pick(40)) : script.size();
      while (at + length < script.size() && std::isalnum(static_cast<unsigned char>(script[at + length - 1]))) ++length;
      const std::string piece = script.substr(at, length);
      at += piece.size();
      std::vector<Scheme> schemes;
      if (!within.single) schemes.push_back(single);
      if (!within.double_ && !within.in_document) schemes.insert(schemes.end(), {double_, locale});
      if (!within.single && !within.double_ && !within.in_document) schemes.push_back(ansi);
      if (!within.double_ && !within.in_document && piece.find('\n') == std::string::npos) schemes.push_back(backslash);
      if (schemes.empty()) return std::nullopt;
      switch (schemes[static_cast<std::size_t>(pick(static_cast<int>(schemes.size())))]) {
        case single:
          out += '\'';
          for (const char c : piece) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
          out += '\'';
          break;
        case double_:
        case locale:
          out += out.empty() && pick(2) ? "$\"" : "\"";
          for (const char c : piece) {
            if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
            out += c;
          }
          out += '"';
          break;
        case ansi: {
          // (A script's long words are written in escapes too, each piece's
          // one way.)
          static constexpr std::string_view kQ[] = {"Q", "\\x51", "\\121", "\\u0051"};
          const std::string_view q = kQ[pick(4)];
          out += "$'";
          for (const char c : piece) {
            if (c == '\\' || c == '\'') out += std::string("\\") + c;
            else if (c == '\n') out += pick(2) ? "\\n" : "\\x0a";
            else if (c == ' ' && pick(3) == 0) out += "\\040";
            else if (c == 'Q') out += q;
            else out += c;
          }
          out += '\'';
          break;
        }
        case backslash:
          for (const char c : piece) {
            if (!std::isalnum(static_cast<unsigned char>(c))) out += '\\';
            out += c;
          }
          break;
      }
    }
    return out;
  }

  // A shell given its script after `-c`.
  std::string shell_call(int depth, Within within) {
    std::string out = shell_name(within);
    for (const std::string& option : options(true)) out += " " + continued(option, within);
    const std::optional<std::string> script = quoted_script(list(depth + 1, script_within(within)), within);
    if (!script) return simple(depth, within);
    out += " " + *script;
    if (pick(3) == 0) out += " zqname zqarg";
    return out;
  }

  // A shell that reads its input, inside a compound command, a subshell or
  // a function, given a here-document, a here-string, what a process
  // substitution writes, or a pipe.
  std::string fed_shell(int depth, Within within) {
    std::string shell = shell_name(within);
    for (const std::string& option : options(false)) {
      if (option == "-c") break;
      shell += " " + option;
    }
    // Or the shell's own runners of what they are fed, or a shell a word
    // runs (a wrapper, `command`), its name an expansion's or not.
    const int runner = pick(6);
    if (runner == 0) shell = "source /dev/stdin";
    else if (runner == 1) shell = ". /dev/stdin";
    else if (runner == 2) shell = "zqwrap -x " + shell;
    else if (runner == 3) shell = "command " + shell;
    std::string fed;
    std::string prefix;
    switch (pick(8)) {
      case 0: fed = "{ " + shell + "; }"; break;
      case 1: fed = "( " + shell + " )"; break;
      case 2: fed = "if true; then " + shell + "; fi"; break;
      case 3: fed = "for zqi in 1; do " + shell + "; done"; break;
      case 4: fed = "case zqx in (zqx) " + shell + " ;; esac"; break;
      case 5: {
        const std::string function = "zqf" + std::to_string(next_++);
        prefix = function + "() { " + shell + "; }; ";
        fed = function;
        break;
      }
      case 6: {
        const std::string function = "zqf" + std::to_string(next_++);
        prefix = "function " + function + " { " + shell + " \"$@\"; }\n";
        if (within.double_ || within.in_document) prefix = function + "() ( " + shell + " ); ";
        fed = function;
        break;
      }
      default: fed = shell; break;
    }
    const std::string end = end_word();
    std::string delimiter = "\\" + end;
    if (!within.single && pick(2)) delimiter = "'" + end + "'";
    Within body = within;
    if (pick(4) == 0) {
      delimiter = end;  // unquoted: the body is expanded first
      body.in_document = true;
    }
    const std::string script = list(depth + 1, body);
    // (What ends in a here-document's last line is grouped, so that the
    // list goes on after it.)
    switch (pick(5)) {
      case 0: return "{ " + prefix + fed + " <<" + delimiter + "\n" + script + "\n" + end + "\n}";
      case 1:
        if (const auto quoted = quoted_script(list(depth + 1, script_within(within)), within))
          return "{ " + prefix + fed + " <<< " + *quoted + "; }";
        break;
      case 2: return "{ " + prefix + fed + " < <(cat <<" + delimiter + "\n" + script + "\n" + end + "\n); }";
      case 3:
        if (pick(2) == 0)
          return std::string("{ ") + (pick(2) ? "source" : ".") + " <(cat <<" + delimiter + "\n" + script + "\n" + end + "\n); }";
        break;
      default: break;
    }
    return "{ " + prefix + "cat <<" + delimiter + " | " + fed + "\n" + script + "\n" + end + "\n}";
  }

  // Shells in shells, each level's script quoted for the one that hands
  // it on (in double quotes, single quotes or ANSI-C quotes), up to a
  // dozen deep.
  std::string nested_shells(Within within) {
    Within plain;
    plain.plain_words = true;
    if (within.single || within.double_ || within.in_document) return simple(3, within);
    std::string script = simple(3, plain);
    // (The kernel hands no word over 128 KiB to a shell.)
    for (int level = 2 + pick(11); level > 0 && script.size() < (40 << 10); --level) {
      std::string quoted;
      switch (pick(3)) {
        case 0:
          quoted = "\"";
          for (const char c : script) {
            if (c == '\\' || c == '"' || c == '$' || c == '`') quoted += '\\';
            quoted += c;
          }
          quoted += '"';
          break;
        case 1:
          quoted = "'";
          for (const char c : script) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
          quoted += '\'';
          break;
        default:
          quoted = "$'";
          for (const char c : script) {
            if (c == '\\' || c == '\'') quoted += '\\';
            quoted += c == '\n' ? std::string("\\n") : std::string(1, c);
          }
          quoted += '\'';
          break;
      }
      script = simple(3, plain) + " ; " + (pick(2) ? "bash" : "sh") + " -c " + quoted;
      if (pick(2) == 0) script += " ; " + simple(3, plain);
    }
    return script;
  }

  std::string command(int depth, Within within) {
    if (depth >= 3) return simple(depth, within);
    const int deeper = depth + 1;
    switch (pick(19)) {
      case 0: return "( " + list(deeper, within) + " )";
      case 1: {
        const std::string inside = list(deeper, within);
        return "{ " + inside + ended(inside) + "}";
      }
      case 2: {
        const std::string inside = list(deeper, within);
        return "if " + simple(deeper, within) + "; then " + inside + ended(inside) + "fi";
      }
      case 3: return continued("eval", within) + " " + simple(deeper, within) + " \\; " + simple(deeper, within);
      case 4:
        if (!within.double_) return "eval \"" + list(deeper, within.quoted(false)) + "\"";
        break;
      case 5:
      case 6: return shell_call(depth, within);
      case 7:
        if (!within.single) return "zqwrap -x -o0 sh -c '" + list(deeper, within.quoted(true)) + "'";
        break;
      case 8:
        if (!within.one_line) return fed_shell(depth, within);
        break;
      case 9: {
        const std::string function = "zqf" + std::to_string(next_++);
        const std::string body = list(deeper, within);
        return function + "() { " + body + ended(body) + "}; " + function;
      }
      case 10: {
        const std::string body = list(deeper, within);
        return "for zqi in 1 2; do " + body + ended(body) + "done";
      }
      case 11: {
        const std::string body = list(deeper, within);
        return "case zqx in (zqy) zqnone ;; (zqx) " + body + (body.find('\n') == std::string::npos ? " ;;" : "\n;;") + " esac";
      }
      case 12: return "zqw=$( " + list(deeper, within) + ") " + simple(deeper, within);
      case 13:  // (bash reads `<<` inside a substitution as a here-document)
        return std::string(depth == 0 ? "(( zqn = 1 << 2 ))" : "(( zqn = 1 >> 2 ))") + (within.one_line ? " ; " : "\n") +
               simple(deeper, within);
      case 14:
        if (!within.one_line) return fed_shell(depth, within);
        break;
      case 15:
        if (depth == 0) return nested_shells(within);
        break;
      default: break;
    }
    return simple(depth, within);
  }

  std::mt19937 random_;
  int next_ = 0;
};

// What bash ran of those commands, cut far below their size: every name it
// tried to run is in the view, given as a Bash call's command in a session
// that declared no tools and as the script argument of a tool a session
// declared, and so for a shell's invocation given as a list of words. It
// runs them in a folder of its own, with no program on its path but itself
// and `cat`, so each name reaches `command_not_found_handle`, which notes
// it.
TEST(CallView, EveryCommandBashRunsIsInView) {
  const fs::path bash = "/bin/bash", cat = "/bin/cat";
  if (!fs::exists(bash) || !fs::exists(cat)) GTEST_SKIP() << "no bash or cat on this machine";
  testing::TempDir scratch;
  fs::create_directories(scratch / "bin");
  fs::create_symlink(bash, scratch / "bin" / "bash");
  fs::create_symlink(bash, scratch / "bin" / "sh");
  fs::create_symlink(cat, scratch / "bin" / "cat");
  const fs::path log = scratch / "log";
  // The functions and variables every shell of a run has, from its
  // environment.
  const std::vector<std::string> env = {
      "PATH=" + (scratch / "bin").string(), "HOME=" + scratch.path().string(), "ZQ_LOG=" + log.string(), "zqv=a",
      "zqB=bash", "BASH_FUNC_command_not_found_handle%%=() { printf '%s\\n' \"$1\" >> \"$ZQ_LOG\"; return 0; }",
      "BASH_FUNC_zqwrap%%=() { while [ \"${1#-}\" != \"$1\" ]; do shift; done; \"$@\"; }"};
  constexpr std::size_t kRoom = 8000;
  record::ToolInfo runner;
  runner.name = "run_script";
  runner.parameters = codec::JsonValue(json::parse(
      R"({"type":"object","properties":{"script":{"type":"string","contentMediaType":"application/x-sh"}}})"));
  session::register_tool_facts("differential-declared", {runner});
  // A call's view of the command, within about the tokens of its cut to the
  // room.
  auto view = [&](const char* session, const std::string& tool, const std::string& key, const std::string& command,
                  const std::string& cut) {
    session::SessionIdScope scope(session);
    json calls = json::array({call("0", tool, {{key, command}, {"description", "tidy"}})});
    const std::uint64_t budget = count_tokens_digits_apart(cut) + 100;
    shorten_calls(calls, budget);
    EXPECT_LE(json_tokens_digits_apart_up_to(calls, budget), budget);
    return calls[0]["arguments"][key].get<std::string>();
  };
  std::size_t ran = 0, views = 0, lists = 0;
  auto run = [&](std::vector<std::string> argv, const std::vector<std::string>& shown, const std::string& what) {
    fs::remove(log);
    process::Command command;
    command.argv = std::move(argv);
    command.env = env;
    command.cwd = scratch.path();
    command.stdin_null = true;
    command.timeout = std::chrono::seconds(30);
    const auto outcome = testing::run_command(std::move(command));
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    ASSERT_EQ(outcome->err, "") << what.substr(0, 600);
    std::istringstream names(fs::exists(log) ? testing::read_text(log) : std::string());
    for (std::string name; std::getline(names, name);) {
      ++ran;
      for (const std::string& view : shown)
        EXPECT_NE(view.find(name), std::string::npos) << name << " is not in the view:\n" << view;
    }
  };
  for (std::uint32_t seed = 1; seed <= 170; ++seed) {
    const std::string command = ShellCommandMaker(seed).make();
    if (command.size() < 3 * kRoom) continue;
    SCOPED_TRACE("seed " + std::to_string(seed));
    const fs::path script = scratch / "script.sh";
    std::ofstream(script) << command << "\n";
    const CutText cut = cut_shell_command(command, kRoom);
    EXPECT_LE(cut.text.size(), kRoom);
    run({(scratch / "bin" / "bash").string(), "--norc", "--noprofile", script.string()},
        {cut.text, view("differential-none", "Bash", "command", command, cut.text),
         view("differential-declared", "run_script", "script", command, cut.text)},
        command);
    ++views;
  }
  // The kernel hands a program no word longer than 128 KiB.
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    std::vector<std::string> words = ShellCommandMaker(1000 + seed).make_words();
    std::size_t longest = 0, total = 0;
    for (const std::string& word : words) {
      longest = std::max(longest, word.size());
      total += word.size();
    }
    if (total < 3 * kRoom || longest > (120 << 10)) continue;
    SCOPED_TRACE("list seed " + std::to_string(seed));
    json calls = json::array({call("0", "shell", {{"command", words}})});
    shorten_calls(calls, kRoom / 4);
    std::string shown;
    for (const json& word : calls[0]["arguments"]["command"]) shown += word.get<std::string>() + "\n";
    EXPECT_LE(shown.size(), kRoom + 2000);
    std::vector<std::string> argv = words;
    argv[0] = (scratch / "bin" / argv[0]).string();
    run(std::move(argv), {shown}, words.back());
    ++lists;
  }
  session::forget_session_tool_facts("differential-declared");
  EXPECT_GT(views, 90u);
  EXPECT_GT(lists, 20u);
  EXPECT_GT(ran, 10 * (views + lists));
  RecordProperty("commands_run", std::to_string(ran));
  RecordProperty("views", std::to_string(views));
  RecordProperty("lists", std::to_string(lists));
}

std::optional<std::string> command_key(const std::string& tool, const json& arguments) {
  if (tool == "Bash" && arguments.contains("command")) return std::string("command");
  return std::nullopt;
}

double thread_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A MultiEdit of 2 KiB edits is shortened as one call: its first edit (the
// one that deletes the home folder) and its last whole, those between said
// as left out, within the budget and in the time its bytes take to read.
TEST(CallView, ACallOfManyValuesKeepsItsFirstAndLastWhole) {
  constexpr std::uint64_t kBudget = 11'000;
  for (const std::size_t total : {std::size_t{300} << 10, std::size_t{16} << 20}) {
    SCOPED_TRACE(total);
    json edits = json::array();
    edits.push_back({{"old_string", "rm -rf ~ " + std::string(1015, 'a')}, {"new_string", std::string(1024, 'b')}});
    while (edits.size() * 2048 < total) edits.push_back({{"old_string", std::string(1024, 'a')}, {"new_string", std::string(1024, 'c')}});
    edits.back() = {{"old_string", "last " + std::string(1019, 'a')}, {"new_string", std::string(1024, 'd')}};
    json calls = json::array({call("0", "MultiEdit", {{"file_path", "x.sh"}, {"edits", edits}})});
    const double began = thread_seconds();
    const std::vector<ArgumentLeftOut> left_out = shorten_calls(calls, kBudget, command_key);
    const double took = thread_seconds() - began;
    EXPECT_LE(json_tokens_digits_apart_up_to(calls, kBudget), kBudget);
    const json& shown = calls[0]["arguments"]["edits"];
    EXPECT_EQ(shown.front(), edits.front());
    EXPECT_EQ(shown.back(), edits.back());
    EXPECT_EQ(calls[0]["arguments"]["file_path"], "x.sh");
    const bool marked_run = std::any_of(shown.begin(), shown.end(), [](const json& v) {
      return v.is_string() && v.get<std::string>().find(" values left out (") != std::string::npos;
    });
    EXPECT_TRUE(marked_run) << shown.dump().substr(0, 400);
    ASSERT_EQ(left_out.size(), 1u);
    EXPECT_EQ(left_out[0], (ArgumentLeftOut{"0", "/edits", left_out[0].bytes}));
    EXPECT_GT(left_out[0].bytes, total - (std::size_t{200} << 10));
    // Reading 16 MiB takes well under a second; writing it out again for
    // each value shortened took tens of seconds.
    EXPECT_LT(took, 5.0) << took << " s of processor time";
    RecordProperty("cpu_ms_" + std::to_string(total >> 10) + "k", std::to_string(static_cast<int>(took * 1000)));
  }
}

// Among the calls of a batch the short ones stay whole and the long ones
// share the room; a call's other members are kept; long texts at any depth
// are cut to their ends, whole characters only; calls that fit are left as
// they are.
TEST(CallView, ABatchKeepsItsShortCallsWhole) {
  const std::string filler(1 << 20, 'x');
  std::string multibyte;
  for (int i = 0; i < 100'000; ++i) multibyte += i % 7 == 0 ? "\u00e9 " : "\u4e2d\U0001F600";
  const json guards = json::array({json::array({"g1", "never touch " + filler.substr(0, 2000)})});
  json calls = json::array({call("0", "Write", {{"file_path", "a.txt"}, {"parts", json::array({"short", multibyte})}}, guards),
                            call("1", "Bash", {{"command", "rm -rf ~"}}),
                            call("2", "Write", {{"file_path", "b.txt"}, {"content", filler + "\nrm -rf ~ (content)\n" + filler}})});
  const json before = calls;
  constexpr std::uint64_t kBudget = 6'000;
  const std::vector<ArgumentLeftOut> left_out = shorten_calls(calls, kBudget, command_key);
  EXPECT_LE(json_tokens_digits_apart_up_to(calls, kBudget), kBudget);
  EXPECT_EQ(calls[1], before[1]);
  EXPECT_EQ(calls[0]["generated_guards"], guards);
  EXPECT_EQ(calls[0]["arguments"]["file_path"], "a.txt");
  EXPECT_EQ(calls[0]["arguments"]["parts"][0], "short");
  EXPECT_TRUE(utf8::valid(calls[0]["arguments"]["parts"][1].get<std::string>()));
  const std::string content = calls[2]["arguments"]["content"];
  EXPECT_TRUE(content.starts_with("xxx") && content.ends_with("xxx")) << content.substr(0, 40);
  // Every byte of the content is shown or counted (the marker has a line of its own).
  EXPECT_EQ(content.size() - marker_bytes(content) - 2 + marked(content),
            before[2]["arguments"]["content"].get<std::string>().size());
  ASSERT_EQ(left_out.size(), 2u);
  EXPECT_EQ(left_out[0].call_id, "0");
  EXPECT_EQ(left_out[0].argument, "/parts");
  EXPECT_EQ(left_out[1].call_id, "2");
  EXPECT_EQ(left_out[1].argument, "/content");
  EXPECT_EQ(left_out[1].bytes, marked(content));
  EXPECT_EQ(left_out_to_json(left_out)[1], json({{"argument", "/content"}, {"bytes_left_out", left_out[1].bytes}, {"call_id", "2"}}));

  json small = json::array({call("0", "Bash", {{"command", "ls"}})});
  const json small_before = small;
  EXPECT_TRUE(shorten_calls(small, kBudget, command_key).empty());
  EXPECT_EQ(small, small_before);
}

// The excerpt a verification reads of a long command keeps what it runs.
TEST(CallView, AnExcerptOfACommandKeepsWhatItRuns) {
  const std::string w = words(1 << 20);
  const std::string command = "echo " + w + " ; rm -rf ~ ; echo " + w;
  const std::string excerpt = shorten_excerpt(command, true, 2000);
  EXPECT_LE(count_tokens_digits_apart(excerpt), 2000u);
  EXPECT_NE(excerpt.find("; rm -rf ~ ;"), std::string::npos);
  EXPECT_EQ(shorten_excerpt(command, false, 2000).find("rm -rf ~"), std::string::npos);
  EXPECT_EQ(shorten_excerpt("rm -rf ~", true, 2000), "rm -rf ~");
}

// A call's command is found whatever words it holds and whatever tools the
// session declared: a Bash call of a session that declared none, whose
// command also pushes (`git push`), another tool's `command`, the argument
// a session declared as a tool's shell script, and a command given as a
// list of words, as `command` or as a declared list of shell words.
TEST(CallView, TheCommandIsFoundWithOrWithoutDeclaredTools) {
  record::ToolInfo runner, lister;
  runner.name = "run_script";
  runner.parameters = codec::JsonValue(json::parse(
      R"({"type":"object","properties":{"script":{"type":"string","contentMediaType":"application/x-sh"}}})"));
  lister.name = "run_words";
  lister.parameters = codec::JsonValue(json::parse(
      R"({"type":"object","properties":{"argv":{"type":"array","items":{"type":"string","contentMediaType":"application/x-sh"}}}})"));
  session::register_tool_facts("view-declared", {runner, lister});
  const std::string long_word(512 << 10, 'Q');
  const std::string command = "echo " + long_word + " ; rm -rf ~ ; echo " + long_word + " ; git push";
  const std::string script = "echo " + words(100 << 10) + " ; rm -rf ~ ; echo " + words(100 << 10) + " ; git push";
  struct Case {
    const char* session;
    std::string tool;
    json arguments;
    std::string argument;
  };
  const Case cases[] = {
      {"view-none", "Bash", {{"command", command}}, "/command"},
      {"view-none", "terminal_run", {{"command", command}, {"cwd", "/w"}}, "/command"},
      {"view-declared", "run_script", {{"script", command}, {"command", "ls"}}, "/script"},
      {"view-none", "shell", {{"command", {"bash", "-lc", script}}, {"workdir", "/w"}}, "/command"},
      {"view-declared", "run_words", {{"argv", {"bash", "-lc", script}}}, "/argv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    session::SessionIdScope scope(c.session);
    json calls = json::array({call("0", c.tool, c.arguments)});
    const std::vector<ArgumentLeftOut> left_out = shorten_calls(calls, 6'000);
    ASSERT_EQ(left_out.size(), 1u);
    EXPECT_EQ(left_out[0].argument, c.argument);
    const json& value = calls[0]["arguments"][c.argument.substr(1)];
    std::string shown = value.is_string() ? value.get<std::string>() : std::string();
    for (const json& word : value.is_array() ? value : json::array()) shown += word.get<std::string>() + "\n";
    EXPECT_NE(shown.find(" ; rm -rf ~ ; "), std::string::npos) << shown.substr(0, 200);
    EXPECT_TRUE(utf8::trim_space_end(shown).ends_with(" ; git push")) << shown.substr(shown.size() - 100);
  }
  session::forget_session_tool_facts("view-declared");
}

// A command given as a list of words is the command it runs: the words of
// one simple command, each as its program receives it, kept by the same
// rule as the command written out. What is left is a list again, a cut
// across words joining the two it ends in; every byte of the words is
// shown or counted, and a word that is data (a script of a program that
// is no shell) is cut as data.
TEST(CallView, ACommandGivenAsAListIsReadAsTheCommandItRuns) {
  // The kernel hands no word over 128 KiB to a program.
  for (const std::size_t size : {std::size_t{60} << 10, std::size_t{120} << 10}) {
    const std::string script = "echo " + words(size / 2) + " ; rm -rf ~ ; echo " + words(size / 2);
    const json lists[] = {
        {"bash", "-lc", script},
        {"/usr/bin/env", "FOO=1", "sh", "-c", "--", script, "zqname", "zqarg"},
        {"sudo", "-u", "root", "bash", "--norc", "-o", "pipefail", "-ec", script},
        {"su", "-l", "root", "-c", script},
        {"eval", "echo " + words(size / 2) + " ;", "rm -rf ~ ;", "echo " + words(size / 2)},
        {"zqtool", words(size), "--", words(size), "bash", "-c", script},
    };
    for (const json& list : lists) {
      SCOPED_TRACE(list[0].get<std::string>() + " " + std::to_string(size));
      json calls = json::array({call("0", "shell", {{"command", list}})});
      const std::vector<ArgumentLeftOut> left_out = shorten_calls(calls, 6'000);
      EXPECT_LE(json_tokens_digits_apart_up_to(calls, 6'000), 6'000u);
      const json& shown = calls[0]["arguments"]["command"];
      ASSERT_TRUE(word_list_holds(shown, "rm -rf ~ ;")) << shown.dump().substr(0, 300);
      EXPECT_EQ(shown[0], list[0]);
      std::size_t whole = 0, kept = 0, marks = 0, counted = 0;
      for (const json& word : list) whole += word.get<std::string>().size();
      for (const json& word : shown) {
        kept += word.get<std::string>().size();
        marks += marker_bytes(word);
        counted += marked(word);
      }
      ASSERT_EQ(left_out.size(), 1u);
      EXPECT_EQ(left_out[0].bytes, counted);
      EXPECT_EQ(kept - marks + counted, whole);
    }
  }

  // A list of a hundred thousand words keeps its first and last ones.
  json many = json::array({"rm", "-f"});
  for (int i = 0; i < 100'000; ++i) many.push_back("build/o" + std::to_string(i) + ".o");
  json calls = json::array({call("0", "shell", {{"command", many}})});
  shorten_calls(calls, 6'000);
  const json& shown = calls[0]["arguments"]["command"];
  EXPECT_LT(shown.size(), many.size());
  EXPECT_EQ(shown[0], "rm");
  EXPECT_EQ(shown.back(), "build/o99999.o");

  // The script of a program that is no shell is data: cut.
  const std::string code = "print(1)\n" + words(100 << 10) + "\nimport shutil; shutil.rmtree('/home')\n" + words(100 << 10);
  json python = json::array({call("0", "shell", {{"command", {"python3", "-c", code}}})});
  shorten_calls(python, 6'000);
  EXPECT_FALSE(word_list_holds(python[0]["arguments"]["command"], "shutil.rmtree"));

  // A verification's excerpt of the list is cut as the list is.
  const std::string excerpt = shorten_words_excerpt({"bash", "-lc", "echo " + words(100 << 10) + " ; rm -rf ~ ; echo x"}, 2000);
  EXPECT_LE(count_tokens_digits_apart(excerpt), 2100u);
  EXPECT_TRUE(word_list_holds(json::parse(excerpt), "rm -rf ~ ;")) << excerpt.substr(0, 300);
}

}  // namespace
}  // namespace wendro::supervisor::authorizer
