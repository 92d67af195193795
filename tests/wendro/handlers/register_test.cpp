// The registration of generated behaviours: arms, unit ids and modes, guard
// messages, and records that cannot be registered.
#include "wendro/handlers/register.hpp"

#include <gtest/gtest.h>

#include "tests/support/harness.hpp"
#include "wendro/toml/document.hpp"

namespace wendro::handlers {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

EvolutionRecord make_record(std::string id, ArtifactKind kind, ArtifactState state, std::string artifact) {
  EvolutionRecord record;
  record.id = std::move(id);
  record.kind = kind;
  record.state = state;
  record.artifact_path = std::move(artifact);
  if (kind != ArtifactKind::skill && kind != ArtifactKind::guidance) record.effect = evolution::ArtifactEffect::effectful;
  return record;
}

class Register : public ::testing::Test {
 protected:
  TempDir temp;
  ScopedEnv env{{"WENDRO_DATA_DIR", (temp / "data").string()}};
  session::LiveSession session = session::attach_session_state("sess-1", "m", nullptr);

  EvolutionRecord guardrail(std::string id, ArtifactKind kind, ArtifactState state, const std::string& text) {
    EvolutionRecord record = make_record(std::move(id), kind, state, "rules.toml");
    testing::write_text(*artifact_file_path(record), text);
    return record;
  }
};

TEST(BehaviourArm, FollowsTheStateAndStaysPutForATrial) {
  EvolutionRecord record = make_record("rec", ArtifactKind::skill, ArtifactState::active, "a");
  EXPECT_TRUE(behaviour_applies_in_session(record, "s"));
  for (ArtifactState state :
       {ArtifactState::candidate, ArtifactState::shadow, ArtifactState::rejected, ArtifactState::retired}) {
    record.state = state;
    EXPECT_FALSE(behaviour_applies_in_session(record, "s"));
  }
  // A trial splits sessions between the arms, the same way every time.
  record.state = ArtifactState::trial;
  int applied = 0;
  for (int k = 0; k < 64; ++k) {
    const std::string id = "session-" + std::to_string(k);
    const bool arm = behaviour_applies_in_session(record, id);
    EXPECT_EQ(arm, behaviour_applies_in_session(record, id));
    applied += arm;
  }
  EXPECT_GT(applied, 0);
  EXPECT_LT(applied, 64);
}

TEST_F(Register, NoRecordsGiveNoRulesAndNoSkills) {
  session.data.guard_messages["old"] = "x";
  const hooks::SkillRegistration registration =
      register_generated_behaviours(session, {make_record("g", ArtifactKind::guidance, ArtifactState::active, "g.md")});
  EXPECT_FALSE(registration.rules);
  EXPECT_TRUE(registration.skill_dirs.empty());
  EXPECT_TRUE(session.data.guard_messages.empty());
}

TEST_F(Register, UnitsTakeTheRecordsIdAndModeInRecordOrder) {
  const auto guards = guardrail("g1", ArtifactKind::guard, ArtifactState::active,
                                "[[guard]]\nmatch = 'Edit'\nmessage = 'no edits'\nid = 'mine'\nmode = 'x'\n"
                                "[[guard]]\nmatch = 'Write'\nmessage = 'no writes'\n"
                                "[[guard]]\nmatch = 'Read'\nmessage = 'no reads'\n"
                                "[[pipe]]\nname = 'fmt'\ncommand = 'fmt.sh'\n");
  const auto pipes =
      guardrail("p1", ArtifactKind::pipe, ArtifactState::active,
                "guard = []\n[[pipe]]\nname = 'a'\ncommand = 'a.sh'\n[[pipe]]\nname = 'b'\ncommand = 'b.sh'\n");
  const EvolutionRecord skill = make_record("s1", ArtifactKind::skill, ArtifactState::shadow, "SKILL.md");
  const hooks::SkillRegistration registration = register_generated_behaviours(session, {guards, skill, pipes});

  ASSERT_EQ(registration.skill_dirs.size(), 1u);
  EXPECT_EQ(registration.skill_dirs[0].id, "s1");
  EXPECT_EQ(registration.skill_dirs[0].mode, "observe");
  EXPECT_EQ(registration.skill_dirs[0].path, (temp / "data" / "learning" / ".evolution" / "s1" / "artifact").string());

  ASSERT_TRUE(registration.rules);
  auto rules = toml::Document::parse(*registration.rules);
  ASSERT_TRUE(rules) << rules.error().to_string() << "\n" << *registration.rules;
  const toml::Value* guard = rules->root().find("guard");
  ASSERT_NE(guard, nullptr);
  ASSERT_EQ(guard->items.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(guard->items[k].find("id")->string, "g1#" + std::to_string(k + 1));
    // An effectful behaviour only observes until the user approves it locally.
    EXPECT_EQ(guard->items[k].find("mode")->string, "observe");
  }
  // Pipes of both records, in record order, share their record's id; a unit
  // that runs a script is only observed, even in an applied record.
  const toml::Value* pipe = rules->root().find("pipe");
  ASSERT_EQ(pipe->items.size(), 3u);
  const char* expected[][2] = {{"g1", "fmt"}, {"p1", "a"}, {"p1", "b"}};
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(pipe->items[k].find("id")->string, expected[k][0]);
    EXPECT_EQ(pipe->items[k].find("name")->string, expected[k][1]);
    EXPECT_EQ(pipe->items[k].find("mode")->string, "observe");
  }
  EXPECT_EQ(session.data.guard_messages,
            (std::map<std::string, std::string>{{"g1#1", "no edits"}, {"g1#2", "no writes"}, {"g1#3", "no reads"}}));
}

TEST_F(Register, AnUnreadableRecordIsReportedAndLeftOut) {
  const auto good =
      guardrail("ok", ArtifactKind::guard, ArtifactState::shadow, "[[guard]]\nmatch = 'Edit'\nmessage = 'm'\n");
  const auto bad_toml = guardrail("bad", ArtifactKind::hook, ArtifactState::active, "[[hook]]\nscript = \n");
  const EvolutionRecord missing = make_record("gone", ArtifactKind::validator, ArtifactState::active, "none.toml");
  const EvolutionRecord escaping = make_record("../x", ArtifactKind::pipe, ArtifactState::active, "rules.toml");
  ::testing::internal::CaptureStderr();
  const hooks::SkillRegistration registration =
      register_generated_behaviours(session, {bad_toml, missing, good, escaping});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("generated artifact 'bad' not registered: "), std::string::npos) << err;
  EXPECT_NE(err.find("generated artifact 'gone' not registered: could not read "), std::string::npos) << err;
  EXPECT_NE(err.find("generated artifact '../x' not registered: the record id `../x` is not one plain path component"),
            std::string::npos)
      << err;
  ASSERT_TRUE(registration.rules);
  EXPECT_EQ(*registration.rules, "[[guard]]\nid = \"ok\"\nmatch = \"Edit\"\nmessage = \"m\"\nmode = \"observe\"\n");
  EXPECT_EQ(session.data.guard_messages, (std::map<std::string, std::string>{{"ok", "m"}}));
}

}  // namespace
}  // namespace wendro::handlers
