// The session guardrails table and where unit scripts resolve.
#include <gtest/gtest.h>

#include "tests/support/harness.hpp"
#include "wendro/session/guardrails.hpp"
#include "wendro/session/session_tables.hpp"

namespace wendro::session {
namespace {

namespace fs = std::filesystem;
using wendro::testing::TempDir;
using wendro::testing::write_text;
using State = config::ScriptLocation::State;

// Without a folder argument `declared_in` stays empty, which leaves a relative command with
// nothing to resolve against.
config::PipeUnit pipe(std::string name, std::string command, std::optional<fs::path> folder = std::nullopt) {
  config::PipeUnit unit;
  unit.name = std::move(name);
  unit.command = std::move(command);
  unit.declared_in = std::move(folder);
  return unit;
}

// Two loads under one id add up to one set, while a pointer taken between them goes on showing the
// state it was taken in.
TEST(SessionGuardrails, AdditionsAppendAndReadersKeepTheirSet) {
  const std::string id = "guardrails-append";
  // An id without units gives a null pointer, not an empty set, so readers have to test the
  // pointer first.
  EXPECT_EQ(lookup_session_guardrails(id), nullptr);

  SessionGuardrails first;
  first.pipes.push_back(pipe("one", "/bin/true"));
  first.guards.push_back(config::GuardUnit{.match = {"Bash", std::nullopt, nullptr}, .message = "stop"});
  EXPECT_TRUE(load_session_guardrails(id, first).empty());
  // Holding this pointer across the second load is the point of the test: if the table appended in
  // place, `before` would show two pipes at the end instead of one.
  const auto before = lookup_session_guardrails(id);
  ASSERT_NE(before, nullptr);
  ASSERT_EQ(before->pipes.size(), 1u);
  EXPECT_EQ(before->guards.size(), 1u);

  SessionGuardrails second;
  second.pipes.push_back(pipe("two", "/bin/true"));
  load_session_guardrails(id, second);
  const auto after = lookup_session_guardrails(id);
  ASSERT_EQ(after->pipes.size(), 2u);
  EXPECT_EQ(after->pipes[0].name, "one");
  EXPECT_EQ(after->pipes[1].name, "two");
  EXPECT_EQ(before->pipes.size(), 1u);  // the earlier reader's set is unchanged
  EXPECT_EQ(lookup_session_guardrails("guardrails-other"), nullptr);

  forget_session_guardrails(id);
  EXPECT_EQ(lookup_session_guardrails(id), nullptr);
  EXPECT_EQ(after->pipes[1].name, "two");  // still usable by its holder
  // Forgetting an id a second time, or one that was never loaded, has to do nothing, so callers
  // need not look the id up first.
  forget_session_guardrails(id);
  forget_session_guardrails("guardrails-never-seen");
  EXPECT_EQ(lookup_session_guardrails(id), nullptr);
}

class ScriptPaths : public ::testing::Test {
 protected:
  TempDir temp;
  // Members are initialised in the order they are declared, so `temp` must stay above the two
  // paths built from it.
  fs::path rules = temp / "rules";
  fs::path outside = temp / "outside";
  void SetUp() override {
    // Creating a symlink does not create its parent folder, so `rules` has to exist before the
    // links below are made.
    fs::create_directories(rules / "sub");
    fs::create_directories(outside);
    write_text(rules / "h.sh", "#!/bin/sh\n");
    write_text(outside / "x.sh", "#!/bin/sh\n");
    fs::create_symlink(outside / "x.sh", rules / "link.sh");
    // A linked folder lets a path leave `rules` without any `..` in its text, so a check on the
    // text alone would miss it.
    fs::create_symlink(outside, rules / "linkdir");
    fs::create_symlink(rules / "h.sh", rules / "inner.sh");
  }
};

TEST_F(ScriptPaths, RelativePathsResolveInsideTheDeclaringFolderOnly) {
  struct Case {
    std::string file;
    std::optional<State> state;  // none: refused
  };
  const Case cases[] = {
      {"h.sh", State::canonical},
      {"sub/../h.sh", State::canonical},
      {"inner.sh", State::canonical},  // a link that stays inside
      {"missing.sh", State::joined},
      {"../outside/x.sh", std::nullopt},
      {"sub/../../outside/x.sh", std::nullopt},
      {"link.sh", std::nullopt},         // a link to a file outside
      {"linkdir/x.sh", std::nullopt},    // through a linked folder
      {"linkdir/new.sh", std::nullopt},  // ... even to a file not there yet
  };
  for (const auto& c : cases) {
    auto location = resolve_script_location(c.file, rules);
    // This has to stop the test on a mismatch, because the lines below read either the error or
    // both optionals without asking again.
    ASSERT_EQ(location.has_value(), c.state.has_value()) << c.file;
    if (!location) {
      EXPECT_EQ(location.error().to_string(), "it leads outside " + rules.string()) << c.file;
      continue;
    }
    EXPECT_EQ(location->state, *c.state) << c.file;
    // The path keeps the spelling of the unit: `sub/../h.sh` stays `rules/sub/../h.sh`, since path
    // equality compares the parts without folding the dots.
    EXPECT_EQ(location->path, rules / c.file);
    EXPECT_EQ(location->canonical != nullptr, *c.state == State::canonical) << c.file;
  }
  // Links are followed in the canonical string only, so `inner.sh` gives the real `h.sh`. The
  // expected side is made canonical too, as the temporary folder may itself lie behind a link.
  EXPECT_EQ(*resolve_script_location("inner.sh", rules)->canonical, fs::canonical(rules / "h.sh").string());
}

// The containment rule binds relative paths only: an absolute path outside `rules` is accepted
// even though a declaring folder is given.
TEST_F(ScriptPaths, AbsolutePathsAreKeptAndAFolderlessRelativePathIsRefused) {
  auto absolute = resolve_script_location((outside / "x.sh").string(), rules);
  ASSERT_TRUE(absolute);
  EXPECT_EQ(absolute->path, outside / "x.sh");
  EXPECT_EQ(absolute->state, State::canonical);

  // Never against the agent's working folder, even where the file exists.
  set_session_workdir("guardrails-workdir", {rules, false});
  auto folderless = resolve_script_location("h.sh", std::nullopt);
  ASSERT_FALSE(folderless);
  EXPECT_EQ(folderless.error().to_string(),
            "a relative path needs the folder of its guardrail file, and the unit names none");
  forget_session_workdir("guardrails-workdir");
}

// A refused unit does not stop the load. The others are still stored, and each refusal comes back
// to the caller in a list.
TEST_F(ScriptPaths, LoadingLeavesRefusedUnitsOutAndKeepsResolvedLocations) {
  const std::string id = "guardrails-load";
  SessionGuardrails units;
  units.pipes.push_back(pipe("good", "h.sh", rules));
  units.pipes.push_back(pipe("bad", "../outside/x.sh", rules));
  // Its command is relative and it has no folder, so resolving it again would refuse it like the
  // hook below. The location already filled in is what lets it through unchanged.
  config::PipeUnit copied = pipe("copied", "relative.sh");  // from another session's set
  copied.resolved_script.state = State::joined;
  copied.resolved_script.path = "/elsewhere/relative.sh";
  units.pipes.push_back(copied);
  config::HookUnit hook;
  hook.script = "missing.sh";
  units.hooks.push_back(hook);  // no folder: refused

  const auto refusals = load_session_guardrails(id, units);
  ASSERT_EQ(refusals.size(), 2u);
  EXPECT_EQ(refusals[0].to_string(),
            "guardrail pipe `bad` refused: command `../outside/x.sh`: it leads outside " + rules.string());
  // Only the outermost message is compared here; the reason sits further down the chain.
  EXPECT_EQ(refusals[1].chain().front(), "guardrail hook refused: script `missing.sh`");

  const auto set = lookup_session_guardrails(id);
  // With `bad` left out the set closes up, so `copied` moves from index 2 to index 1.
  ASSERT_EQ(set->pipes.size(), 2u);
  EXPECT_EQ(set->pipes[0].name, "good");
  EXPECT_EQ(set->pipes[0].resolved_script.path, rules / "h.sh");
  EXPECT_EQ(set->pipes[1].resolved_script.path, "/elsewhere/relative.sh");
  EXPECT_TRUE(set->hooks.empty());
  forget_session_guardrails(id);
}

}  // namespace
}  // namespace wendro::session
