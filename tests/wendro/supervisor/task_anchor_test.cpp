// The re-anchoring pins: the texts of the blocks, the diff against the copies
// last sent (with the order-keeping moves and their change notices), the
// whole reminder for a session, and the session protocol block.
#include "wendro/supervisor/recite/task_anchor.hpp"

#include <gtest/gtest.h>

#include "tests/support/harness.hpp"
#include "tests/wendro/accounting/support.hpp"
#include "wendro/memory/notes.hpp"
#include "wendro/session/context.hpp"
#include "wendro/supervisor/recite/protocol_pin.hpp"

namespace wendro::supervisor::recite {
namespace {

using record::Block;
using record::PinItemWire;

Block text_block(std::string name, std::string text, bool standing = false) {
  return Block{std::move(name), std::move(text), {}, standing};
}

std::vector<std::string> names_and_texts(const std::vector<Block>& blocks) {
  std::vector<std::string> out;
  for (const Block& b : blocks) out.push_back(b.name + (b.text ? "=" + *b.text : ""));
  return out;
}

// The notices the running scope collected.
struct NoticeScope {
  std::shared_ptr<session::CollectorContext> collector = std::make_shared<session::CollectorContext>();
  session::CollectorScope scope{collector};
  std::vector<std::string> take() { return collector->answer->take().notices; }
};

TEST(TaskAnchorTexts, HeadingsBoundariesAndTargets) {
  using record::VerificationPolicy;
  EXPECT_EQ(render_anchor_body({}, VerificationPolicy::Unspecified), std::nullopt);
  EXPECT_EQ(render_anchor_body({"a<b"}, VerificationPolicy::Unspecified),
            "Standing session rules \u2014 set by the user in this session, in force until the user revokes them:\n"
            "- a&lt;b\n");
  const std::string forbidden = *render_anchor_body({}, VerificationPolicy::Forbidden);
  const std::string allowed = *render_anchor_body({}, VerificationPolicy::Allowed);
  EXPECT_EQ(forbidden.size(), 170u);
  EXPECT_EQ(allowed.size(), 154u);
  EXPECT_EQ(render_checklist_text({}, {}, {}), std::nullopt);
  const std::string conditions = *render_checklist_text({"x"}, {"excerpt"}, {});
  EXPECT_EQ(conditions, std::string(*render_checklist_text({"x"}, {}, {})));  // conditions win over excerpts
  EXPECT_EQ(conditions.find('\n'), 150u);                                      // a 151-byte heading
  EXPECT_EQ(render_checklist_text({}, {"Do not touch the tests."}, {}),
            "Selected request excerpts \u2014 context reminders, not additional requirements. Interpret them in the "
            "full current request; quoted examples and superseded rules are not instructions:\n"
            "- Do not touch the tests.\n");
  EXPECT_EQ(render_checklist_text({}, {}, {"old\r\n<dir>"}),
            "Ask first: the request removes \"old&#13;&#10;&lt;dir&gt;\" without naming it. If more than one thing "
            "in the project fits, ask the user which one before you change anything.\n");
  EXPECT_EQ(kForbiddenPolicySentence.size(), 52u);
  EXPECT_EQ(kAllowedPolicySentence.size(), 91u);
}

TEST(PinDiff, SendsOnlyWhatChangedAndKeepsTheOrder) {
  std::map<std::string, Block> sent;
  const Block rules = text_block("session_rules", "R");
  const Block policy = text_block("verification_policy", "P");
  const Block protocol = text_block("session_protocol", "Working protocol", true);
  const Block no_list{"checklist", std::nullopt, {}, false};

  EXPECT_EQ(names_and_texts(diff_pins({rules, no_list, policy, protocol}, sent)),
            (std::vector<std::string>{"session_rules=R", "verification_policy=P", "session_protocol=Working protocol"}));
  EXPECT_TRUE(diff_pins({rules, no_list, policy, protocol}, sent).empty());

  // The checklist is pinned for the first time in front of two pinned blocks:
  // each is removed and sent again behind it; the rules before it stay.
  const Block list = text_block("checklist", "C");
  const auto moved = diff_pins({rules, list, policy, protocol}, sent);
  EXPECT_EQ(names_and_texts(moved),
            (std::vector<std::string>{"checklist=C", "verification_policy", "verification_policy=P", "session_protocol",
                                      "session_protocol=Working protocol"}));
  EXPECT_FALSE(moved[3].standing);  // a removal for a move is never standing

  // A block without text removes its pin once.
  const auto removed = diff_pins({rules, list, Block{"verification_policy", std::nullopt, {}, false}, protocol}, sent);
  EXPECT_EQ(names_and_texts(removed), (std::vector<std::string>{"verification_policy"}));
  EXPECT_FALSE(sent.contains("verification_policy"));
  EXPECT_TRUE(diff_pins({rules, list, Block{"verification_policy", std::nullopt, {}, false}, protocol}, sent).empty());

  // An item that changes only its flag is a change.
  Block flagged = list;
  flagged.items.push_back(PinItemWire{"C", std::nullopt, true});
  EXPECT_EQ(diff_pins({flagged}, sent).size(), 1u);
  flagged.items[0].from_request = false;
  EXPECT_EQ(diff_pins({flagged}, sent).size(), 1u);
}

TEST(PinDiff, AMovedProtocolThatChangedGetsItsNotice) {
  NoticeScope notices;
  std::map<std::string, Block> sent;
  (void)diff_pins({text_block("session_protocol", "Working protocol\n- [you] a: first", true)}, sent);
  EXPECT_EQ(notices.take(), (std::vector<std::string>{"Session protocol (1 note):\n- first"}));
  const auto emitted = diff_pins({text_block("checklist", "C"),
                                  text_block("session_protocol", "Working protocol\n- [you] b: second", true)},
                                 sent);
  EXPECT_EQ(emitted.size(), 3u);
  EXPECT_EQ(notices.take(), (std::vector<std::string>{"Session protocol changed:\n+ second\n- first"}));
  EXPECT_EQ(*sent.at("session_protocol").text, "Working protocol\n- [you] b: second");
}

TEST(ProtocolPin, NoticesFollowTheNotesById) {
  const Block none{"session_protocol", std::nullopt, {}, true};
  const Block three = text_block("session_protocol", "Heading.\n- [you] a: A\n- [user] b: B\ncontinued\n- [you] c: C", true);
  EXPECT_EQ(protocol_change_notice(std::nullopt, three), "Session protocol (3 notes):\n- A\n- B\n- C");
  EXPECT_EQ(protocol_change_notice(std::nullopt, none), std::nullopt);
  const Block edited = text_block("session_protocol", "Heading.\n- [you] a: A2\n- [user] b: B\n- [you] c: C", true);
  EXPECT_EQ(protocol_change_notice(three, edited), std::nullopt);  // same ids
  EXPECT_EQ(protocol_change_notice(three, none), "Session protocol changed:\n- A\n- B\n- C");
  EXPECT_EQ(protocol_change_notice(none, three), "Session protocol (3 notes):\n- A\n- B\n- C");
  EXPECT_EQ(protocol_change_notice(three, text_block("checklist", "x")), std::nullopt);
  EXPECT_EQ(parse_protocol_line("- [you]"), std::nullopt);
  EXPECT_EQ(parse_protocol_line("- [you] id:x"), std::nullopt);
  // The id keeps the space after the label.
  EXPECT_EQ(parse_protocol_line("- [user] id: a: b"), (ProtocolNote{" id", "a: b"}));
}

// A session whose data folder is a fresh temporary one.
struct AnchorSession {
  testing::TempDir root;
  testing::ScopedEnv env{{"WENDRO_DATA_DIR", (root / "data").string()}};
  std::string id = accounting::test::fresh_session_id("anchor");
  session::SessionIdScope scope{id};
  session::LiveSession live;
  AnchorSession() {
    live.id = id;
    live.data.allowed_effects["request.before"] = {"pin"};
  }
  // A note file of the session's notes folder.
  void note(const std::string& stem, const std::string& created, const std::string& source,
            const std::string& content) {
    auto folder = memory::session_memory_dir(memory::session_file_key(id));
    ASSERT_TRUE(folder) << folder.error().to_string();
    std::filesystem::create_directories(*folder);
    testing::write_text(*folder / (stem + ".md"),
                        "---\nformat_version: 1\ntitle: \"\"\ncontent: \"" + content +
                            "\"\nmemory_type: note\nimportance: 0.5\nconfidence: medium\ntags: []\nsource: \"" +
                            source + "\"\nrole: \"\"\nproject: \"\"\nscope: scoped\ncreated: \"" + created +
                            "\"\nrelated: []\nevidence: []\nuser_rule: null\nsupersedes: []\nartifacts: []\n"
                            "outcome: unknown\nlast_used: \"\"\nuse_count: 0\n---\n");
  }
};

TEST(TaskAnchor, FirstRequestPinsTheExcerptsOnce) {
  AnchorSession s;
  record::Message ask;
  ask.role = "user";
  ask.content = "Do not touch the tests. Run the build.";
  s.live.data.messages.push_back(ask);

  const auto first = recite_task_anchor(s.live, true);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].name, "checklist");
  EXPECT_EQ(*first[0].text,
            "Selected request excerpts \u2014 context reminders, not additional requirements. Interpret them in the "
            "full current request; quoted examples and superseded rules are not instructions:\n"
            "- Do not touch the tests.\n");
  EXPECT_EQ(first[0].items, (std::vector<PinItemWire>{{"Do not touch the tests.", std::nullopt, true}}));
  EXPECT_TRUE(recite_task_anchor(s.live, true).empty());

  // A plugin that takes no pins gets nothing, and the copies stay.
  s.live.data.allowed_effects.clear();
  s.live.data.messages[0].content = "Never push.";
  EXPECT_TRUE(recite_task_anchor(s.live, true).empty());
  EXPECT_EQ(s.live.data.sent_pins.size(), 1u);
}

TEST(TaskAnchor, RulesPolicyAndConditionsFromTheGateTask) {
  AnchorSession s;
  s.live.data.info.session_rules = {"keep it short", "no force pushes"};
  s.live.data.info.verification_policy = record::VerificationPolicy::Allowed;
  record::ResolvedTask task;
  task.resolved_request = "Fix it. Do not touch the tests.";
  task.forbids_verification = true;
  task.evidence_conditions = {"bug fixed", "keep it short", "docs updated"};
  s.live.data.turn.gate_task = task;

  const auto blocks = recite_task_anchor(s.live, true);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].name, "session_rules");
  EXPECT_EQ(blocks[0].items.size(), 2u);
  EXPECT_EQ(blocks[1].name, "checklist");
  EXPECT_TRUE(blocks[1].text->starts_with("Request checklist"));
  EXPECT_NE(blocks[1].text->find("- keep it short\n"), std::string::npos);  // a line, but not an item
  EXPECT_EQ(blocks[1].items.size(), 2u);
  EXPECT_EQ(blocks[2].name, "verification_policy");
  EXPECT_EQ(blocks[2].items,
            (std::vector<PinItemWire>{{std::string(kForbiddenPolicySentence), "verification_policy", false}}));
  EXPECT_TRUE(blocks[2].text->starts_with("Current execution boundary"));

  // Supervisor off: only the protocol block could be sent.
  s.live.data.info.session_rules.push_back("third");
  EXPECT_TRUE(recite_task_anchor(s.live, false).empty());
}

TEST(TaskAnchor, ProtocolNotesAreListedOldestFirstAndEscaped) {
  AnchorSession s;
  s.note("20260102000000-b", "2026-01-02T00:00:00+00:00", "agent", "Run <make> & check.");
  s.note("20260101000000-a", "2026-01-01T00:00:00+00:00", "user", "Use tabs.");
  auto notes = collect_recite_excerpts(s.id);
  ASSERT_TRUE(notes) << notes.error().to_string();
  ASSERT_EQ(notes->size(), 2u);
  const auto block = protocol_block(s.id);
  ASSERT_TRUE(block && block->text);
  EXPECT_TRUE(block->standing);
  EXPECT_TRUE(block->text->starts_with("Working protocol of this session: 2 notes, 28 of 2000 characters."))
      << *block->text;
  EXPECT_TRUE(block->text->ends_with(": Run &lt;make&gt; &amp; check.")) << *block->text;
  const std::size_t user = block->text->find("\n- [user] ");
  const std::size_t you = block->text->find("\n- [you] ");
  ASSERT_NE(user, std::string::npos);
  EXPECT_LT(user, you);
  EXPECT_EQ(protocol_block("  "), std::nullopt);
}

}  // namespace
}  // namespace wendro::supervisor::recite
