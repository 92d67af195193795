// Guardrail rule files: the parser, its refusals and capability matches.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/harness.hpp"
#include "wendro/config/guardrail_rules.hpp"
#include "wendro/core/files.hpp"

namespace wendro::config {
namespace {

using nlohmann::json;

// A failed parse is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value. The empty set returned then makes the size checks of the caller fail before they index
// into a list.
GuardrailSet parse_ok(std::string_view text) {
  auto set = parse_guardrail_file(text);
  EXPECT_TRUE(set) << set.error().to_string();
  return set ? std::move(*set) : GuardrailSet{};
}

// Gives the empty string if the text parses after all, so a comparison with the expected message
// fails as well and shows which case it was.
std::string parse_error(std::string_view text) {
  auto set = parse_guardrail_file(text);
  EXPECT_FALSE(set) << text;
  return set ? std::string() : set.error().to_string();
}

TEST(GuardrailFile, ReadsEveryKindInFileOrder) {
  // The raw string needs its own delimiter because the rules contain `)"`, which would end a plain
  // raw string at the first guard.
  const auto set = parse_ok(R"toml(
top = 5                       # unknown top-level keys are ignored
validator = [ { name = "fmt", script = "v.sh", when = ["-Bash"] } ]
[[pipe]]
name = " fmt"
command = "bin/fmt.sh"
match = "^/fmt"
when = "first"
roles = ["coder"]
extra = true                  # unknown unit keys too

[[pipe]]
name = "fmt"
command = "/abs/other.sh"
match = ""

[[guard]]
match = "Bash(command=rm -rf)"
has = "github"
when = ["+ Read", "-Write(path=\\.lock$)"]
message = "  no  "

[[guard]]
match = "Edit"
has = ["a", "b"]
message = "m"

[[hook]]
match = "   "
result = ""
on = "error"
script = "h.sh"

)toml");
  ASSERT_EQ(set.pipes.size(), 2u);
  EXPECT_EQ(set.pipes[0].name, " fmt");  // as written: no clash with "fmt"
  EXPECT_EQ(set.pipes[0].when, PipeWhen::first);
  // The role list and the `first` above belong to the same unit, which also has an unknown key, so
  // ignoring `extra` must not disturb the known ones.
  EXPECT_EQ(set.pipes[0].roles, std::vector<std::string>{"coder"});
  ASSERT_TRUE(set.pipes[0].match);
  EXPECT_FALSE(set.pipes[1].match);  // an empty match is no condition
  EXPECT_EQ(set.pipes[1].when, PipeWhen::any);
  // Parsing works on text alone and looks up no script, so even a command with an absolute path
  // stays unresolved at this point.
  EXPECT_EQ(set.pipes[1].resolved_script.state, ScriptLocation::State::unresolved);

  ASSERT_EQ(set.guards.size(), 2u);
  const auto& g = set.guards[0];
  // `Bash(command=rm -rf)` splits into the capability `Bash`, the argument `command` and the
  // pattern `rm -rf`.
  EXPECT_EQ(g.match.capability, "Bash");
  EXPECT_EQ(g.match.arg, "command");
  // `has` may be a single string or a list in the file; a single one is stored as a list of one.
  EXPECT_EQ(g.has, std::vector<std::string>{"github"});
  // The sign of a `when` entry picks its list and is not kept: `+ Read` goes to the present ones,
  // with the space after the sign dropped, and `-Write(...)` to the absent ones.
  ASSERT_EQ(g.when_present.size(), 1u);
  EXPECT_EQ(g.when_present[0].capability, "Read");
  ASSERT_EQ(g.when_absent.size(), 1u);
  EXPECT_EQ(g.when_absent[0].arg, "path");
  // A message is kept exactly as written, spaces included.
  EXPECT_EQ(g.message, "  no  ");
  EXPECT_EQ(set.guards[1].has, (std::vector<std::string>{"a", "b"}));

  ASSERT_EQ(set.hooks.size(), 1u);
  EXPECT_FALSE(set.hooks[0].match);  // blank match: no condition
  ASSERT_TRUE(set.hooks[0].result);  // empty result: matches every text
  EXPECT_TRUE(regex_search(*set.hooks[0].result, "anything"));
  EXPECT_EQ(set.hooks[0].on, HookOn::error);

  // Names need to be unique only among units of one kind. The validator also shows that an array
  // of inline tables reads the same as `[[validator]]` blocks.
  ASSERT_EQ(set.validators.size(), 1u);  // shares its name with a pipe
  EXPECT_EQ(set.validators[0].when_absent.size(), 1u);
}

TEST(GuardrailFile, EmptyOrCommentOnlyTextGivesFourEmptyLists) {
  // Unknown keys and whole unknown sections count as nothing, so a file with no rule in it is
  // valid and not an error.
  for (const char* text : {"", "# nothing here\n", "other = [1, 2]\n[section]\nx = 1\n"}) {
    const auto set = parse_ok(text);
    EXPECT_TRUE(set.pipes.empty() && set.guards.empty() && set.hooks.empty() && set.validators.empty()) << text;
  }
}

TEST(GuardrailFile, ReadsAUnitWrittenAsAnArrayOfItsValues) {
  // The values of an inner array fill the fields by position: name, command, match, when, roles.
  // Trailing optional ones may be left out, as in the second unit, so the order of the fields is
  // part of what a file can rely on.
  const auto set = parse_ok(R"(pipe = [["p", "run.sh", "x", "first", ["r"]], ["q", "q.sh"]])");
  ASSERT_EQ(set.pipes.size(), 2u);
  EXPECT_EQ(set.pipes[0].when, PipeWhen::first);
  EXPECT_EQ(set.pipes[0].roles, std::vector<std::string>{"r"});
  EXPECT_EQ(set.pipes[1].command, "q.sh");
  // One value gives a name but no command, and the command is required.
  EXPECT_FALSE(parse_guardrail_file(R"(pipe = [["p"]])"));
}

TEST(GuardrailFile, RefusesWithTheMessageOfTheFirstFailingCheck) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Each text breaks a rule after the TOML itself has been read. A unit is named in the message by
  // its `name`, or by its match text for guards and hooks, and a hook without a match is just
  // `hook`. The regex part of a message, such as the refusal of the lookbehind `(?<=a)`, is the
  // regex engine's own wording, so another engine would change these cases.
  const Case cases[] = {
      {"[[pipe]]\nname = '  '\ncommand = 'x'", "pipe missing `name`"},
      {"[[pipe]]\nname = 'a'\ncommand = 'x'\n[[pipe]]\nname = 'a'\ncommand = 'y'", "duplicate pipe `name`: `a`"},
      {"[[pipe]]\nname = 'a'\ncommand = ' '", "pipe `a` missing `command`"},
      {"[[pipe]]\nname = 'a'\ncommand = 'x'\nmatch = '('",
       "pipe `a`: invalid match regex `(`: missing ): ("},
      {"[[guard]]\nmatch = 'cap(x) y'\nmessage = 'm'", "guard `cap(x) y`: invalid match: missing closing `)` in `cap(x) y`"},
      {"[[guard]]\nmatch = 'c'\nmessage = 'm'\nwhen = ['Read']", "when entry must start with `+` or `-`: Read"},
      {"[[guard]]\nmatch = 'c'\nmessage = 'm'\nwhen = ['']", "when entry must start with `+` or `-`: "},
      {"[[guard]]\nmatch = 'c'\nmessage = 'm'\nwhen = ['+']", "when `+`: empty target"},
      {"[[hook]]\nmatch = '(x)'\nscript = 's'", "hook `(x)`: invalid match: empty capability in `(x)`"},
      {"[[hook]]\nresult = '[a'\nscript = 's'", "hook: invalid result regex `[a`: missing ]: [a"},
      {"[[hook]]\nscript = ' '", "hook missing `script`"},
      {"[[validator]]\nname = ''\nscript = 's'", "validator missing `name`"},
      {"[[validator]]\nname = 'v'\nscript = 's'\n[[validator]]\nname = 'v'\nscript = 's'",
       "duplicate validator `name`: `v`"},
      {"[[validator]]\nname = 'v'\nscript = ''", "validator `v` missing `script`"},
      {"[[validator]]\nname = 'v'\nscript = 's'\nmatch = '(?<=a)'",
       "validator `v`: invalid match regex `(?<=a)`: invalid perl operator: (?<"},
      {"[[validator]]\nname = 'v'\nscript = 's'\nwhen = ['Bash']",
       "validator `v`: when entry must start with `+` or `-`: Bash"},
      {"[[validator]]\nname = 'v'\nscript = 's'\nwhen = ['-c(()']", "validator `v` when `-c(()`: invalid regex `(`: missing ): ("},
      // Guards are checked before validators, whatever the file order.
      {"[[validator]]\nname = ''\nscript = 's'\n[[guard]]\nmatch = 'ok'\nmessage = 'm'\n"
       "[[guard]]\nmatch = 'ok'\nmessage = 'm'\n[[guard]]\nmatch = ''\nmessage = 'm'",
       "guard ``: invalid match: empty target"},
  };
  // Whole messages are compared, so a change to any wording or to the order of the checks shows up
  // here.
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.text;
}

TEST(GuardrailFile, LeavesTypeFaultsToTheTomlReader) {
  // A number fits neither form of `has`, so the reader refuses it before any guard check runs.
  // Only a part of each message is compared in this test, as the rest holds positions and context.
  EXPECT_EQ(parse_error("[[guard]]\nmatch = 'c'\nmessage = 'm'\nhas = 5").find(
                "data did not match any variant of untagged enum HasField") != std::string::npos,
            true);
  const auto on = parse_error("[[hook]]\nscript = 's'\non = 'never'");
  EXPECT_NE(on.find("TOML parse error at line"), std::string::npos) << on;
  // The refusal of an unknown word lists the accepted ones, and finding one of them is enough to
  // show that.
  EXPECT_NE(on.find("`success`"), std::string::npos) << on;
  // An absent name and a blank one take different ways: absent is the reader's `missing field`,
  // blank passes the reader and is then refused as "pipe missing `name`".
  const auto missing = parse_error("[[pipe]]\ncommand = 'x'");
  EXPECT_NE(missing.find("missing field `name`"), std::string::npos) << missing;
  EXPECT_NE(parse_error("[[pipe]]\nname = 'a'\ncommand = 'x'\nwhen = 'later'").find("`first`"), std::string::npos);
  EXPECT_NE(parse_error("a = [").find("TOML parse error"), std::string::npos);
  // An empty list is accepted and stays empty; it is not treated as a missing or faulty condition.
  const auto set = parse_ok("[[guard]]\nmatch = 'c'\nmessage = 'm'\nhas = []");
  ASSERT_EQ(set.guards.size(), 1u);
  EXPECT_TRUE(set.guards[0].has.empty());
}

TEST(CapabilityMatch, ParsesTheThreeForms) {
  struct Case {
    const char* text;
    const char* capability;
    std::optional<std::string> arg;
    bool has_pattern;
    const char* pattern_sample;  // a text the pattern must find
  };
  // What stands before the first `=` is an argument only if it reads as a name: `path` does, while
  // an empty text or `a-b` does not, and then the whole inside is the pattern. `k=a=b` splits at
  // the first `=` only. `cap()` has an empty pattern, which is not the same as `cap` with none.
  const Case cases[] = {
      {"  cap ", "cap", std::nullopt, false, ""},
      {"cap()", "cap", std::nullopt, true, ""},
      {"cap(path=x$)", "cap", "path", true, "ax"},
      {"cap(=x)", "cap", std::nullopt, true, "=x"},
      {"cap(a-b=x)", "cap", std::nullopt, true, "a-b=x"},
      {"cap(k=a=b)", "cap", "k", true, "a=b"},
      {" my cap (x)", "my cap", std::nullopt, true, "x"},
  };
  for (const auto& c : cases) {
    auto m = parse_capability_match(c.text);
    ASSERT_TRUE(m) << c.text << ": " << m.error().to_string();
    EXPECT_EQ(m->capability, c.capability) << c.text;
    EXPECT_EQ(m->arg, c.arg) << c.text;
    // Stops the test on a mismatch, because the pattern is dereferenced just below.
    ASSERT_EQ(m->pattern != nullptr, c.has_pattern) << c.text;
    if (c.has_pattern) {
      EXPECT_TRUE(regex_search(*m->pattern, c.pattern_sample)) << c.text;
    }
  }
  EXPECT_EQ(parse_capability_match(" \t").error().to_string(), "empty target");
  // The closing bracket must be the last character, so text behind it is refused. In `cap(()`,
  // further down, the last bracket closes the match and leaves `(` as the pattern, which fails as
  // a regex instead.
  EXPECT_EQ(parse_capability_match("cap(x) y").error().to_string(), "missing closing `)` in `cap(x) y`");
  EXPECT_EQ(parse_capability_match("(x)").error().to_string(), "empty capability in `(x)`");
  EXPECT_EQ(parse_capability_match("cap(()").error().to_string(), "invalid regex `(`: missing ): (");
}

TEST(CapabilityMatch, MatchesCallsByNameAndSearchedText) {
  // Dereferences without a check, so each match text in the table below has to parse.
  auto m = [](const char* text) { return *parse_capability_match(text); };
  // The library keeps object keys sorted, so the compact text of this input is
  // `{"n":3,"opts":{"x":true},"path":"src/main.cpp"}` whatever order is written here.
  const json input = {{"path", "src/main.cpp"}, {"n", 3}, {"opts", {{"x", true}}}};
  const std::optional<std::string> cap = "cap";
  struct Case {
    const char* match;
    std::optional<std::string> tool;
    json input;
    bool expected;
  };
  // A string argument is searched without its quotes, or `^src/` could not match; other values are
  // searched as compact JSON, so 3 is found by `^3$`. Names compare with case, and a call without
  // a tool name does not match. An array has no keys, so asking it for `path` is like asking for a
  // missing key.
  const Case cases[] = {
      {"cap", cap, input, true},
      {"cap", std::string("Cap"), input, false},
      {"cap", std::nullopt, input, false},
      {"cap(opts)", cap, input, true},            // a key is part of the compact text
      {"cap({\"n\":3,\"opts\")", cap, input, true},  // keys sorted, no spaces
      {"cap(path=^src/)", cap, input, true},
      {"cap(path=^src/)", cap, json{{"other", 1}}, false},
      {"cap(path=^$)", cap, json{{"other", 1}}, true},  // a missing key searches the empty text
      {"cap(path=^$)", cap, json::array({"src/"}), true},
      {"cap(path=^src/)", cap, json::array({"src/"}), false},
      {"cap(n=^3$)", cap, input, true},
      {"cap(opts=^\\{\"x\":true\\}$)", cap, input, true},
      {"cap(path=main)", cap, input, true},  // unanchored search
  };
  for (const auto& c : cases) EXPECT_EQ(m(c.match).matches(c.tool, c.input), c.expected) << c.match;
}

TEST(GuardrailFile, ReadingAFileMarksItsFolderOnScriptUnits) {
  testing::TempDir dir;
  const auto path = dir.path() / "rules" / "guardrail.toml";
  std::filesystem::create_directories(path.parent_path());
  ASSERT_TRUE(files::write_file_atomic(path, "[[hook]]\nscript = 'h.sh'\n[[guard]]\nmatch = 'c'\nmessage = 'm'\n"));
  auto set = read_guardrail_file(path);
  ASSERT_TRUE(set) << set.error().to_string();
  // The parser sees only text, so reading from a path is the step that records the folder. It is
  // the folder of the rule file, not the file itself.
  EXPECT_EQ(set->hooks[0].declared_in, path.parent_path());

  // This hook has no script, so the file can be read but not accepted.
  ASSERT_TRUE(files::write_file_atomic(path, "[[hook]]\n"));
  auto broken = read_guardrail_file(path);
  ASSERT_FALSE(broken);
  // The front of the chain is the outermost message and names the file; the reason for the refusal
  // comes behind it.
  EXPECT_EQ(broken.error().chain().front(), "Failed to parse " + path.string());
}

}  // namespace
}  // namespace wendro::config
