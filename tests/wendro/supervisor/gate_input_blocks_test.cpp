// The verifier's evidence blocks and the escaping of untrusted text in prompts.
#include <gtest/gtest.h>

#include "wendro/supervisor/gate_answer/input_blocks.hpp"
#include "wendro/supervisor/prompt_escape.hpp"

namespace wendro::supervisor::gate_answer {
namespace {

// Element text escapes only `&`, `<` and `>`, while attribute values also escape both kinds of
// quote. Text that already looks escaped is escaped again, so `&lt;` turns into `&amp;lt;` and
// reads back as the characters that were typed.
TEST(GatePromptEscape, TextAndAttributes) {
  EXPECT_EQ(escape_prompt_text("a<b & c>d"), "a&lt;b &amp; c&gt;d");
  EXPECT_EQ(escape_prompt_text("&lt;"), "&amp;lt;");
  EXPECT_EQ(escape_prompt_text("\"q\" 'a'"), "\"q\" 'a'");
  EXPECT_EQ(escape_prompt_attribute("say \"hi\" & 'bye'"), "say &quot;hi&quot; &amp; &apos;bye&apos;");
}

// Only the request, the resolution, the final message and the stop status appear for a turn with
// nothing else set. The scope is left at its default, which renders as `self_contained`.
TEST(GateInputBlocks, SmallestTurn) {
  VerifierInput in;
  in.original_request = "fix <it>";
  in.final_message = "done & dusted";
  // A claim of nothing but whitespace counts as absent, so no claim block is expected.
  in.agent_claim = " \n ";
  // This text is not blank; it is left out because of the turn's scope.
  in.historical_actions = "ignored for a self-contained turn";
  EXPECT_EQ(render_verifier_input_blocks(in),
            "<current_user_turn authority=\"true\">\nfix &lt;it&gt;\n</current_user_turn>"
            "\n\n<task_resolution scope=\"self_contained\" />"
            "\n\n<agent_final_result trust=\"untrusted\">\ndone &amp; dusted\n</agent_final_result>"
            "\n\n<agent_stop status=\"none\" />");
}

// Blocks are joined by one blank line in a fixed order, and the whole string is compared, so a
// moved block, a changed attribute or an extra newline fails the test.
TEST(GateInputBlocks, EveryBlockInOrder) {
  VerifierInput in;
  // An empty request still gets its block, with an empty line between the tags. Optional blocks
  // such as the plan vanish instead.
  in.original_request = "";
  in.remembered_rules = {{"r1", "project", "p\"x", "dev", "use <tabs>", "always tabs"}};
  in.session_rules = {"no pushes"};
  in.scope = record::TurnClassification::FollowUp;
  in.task = "the resolved request";
  // Each piece of evidence becomes one line of JSON with its text escaped. The second has no
  // speaker, so its line has no `speaker` key at all rather than a null.
  in.resolution_evidence = {{"turn 2", "keep <a>", record::Speaker::User}, {"turn 3", "ok", std::nullopt}};
  in.checklist = {"one", "two", "three"};
  in.standing_instructions = "be brief";
  // Blank, so no plan block appears between the standing instructions and the final result.
  in.active_plan = "  ";
  in.final_message = "result";
  in.stop_status = record::ProgressState::need_input;
  // The claim is written with its outer spaces and on the same line as its tags, unlike the blocks
  // that put their text on a line of its own.
  in.agent_claim = " done ";
  in.recorded_actions = "#1 [mut] write a.txt ok";
  // A follow-up turn may show historical actions, but blank ones are still left out. The second
  // render below fills them in.
  in.historical_actions = "  ";
  in.ground_truth = "diff";
  in.flagged_gaps = {"gap one"};
  EXPECT_EQ(render_verifier_input_blocks(in),
            "<current_user_turn authority=\"true\">\n\n</current_user_turn>"
            "\n\n<remembered_user_rules authority=\"true\">\n"
            "<rule id=\"r1\" scope=\"project\" project=\"p&quot;x\" role=\"dev\"><summary>use &lt;tabs&gt;</summary>"
            "<original_quote>always tabs</original_quote></rule>\n</remembered_user_rules>"
            "\n\n<session_rules authority=\"true\">\n- no pushes\n</session_rules>"
            "\n\n<task_resolution scope=\"follow_up\" sources=\"unspecified\">\n<resolved_current_request>\n"
            "the resolved request\n</resolved_current_request>\n<resolution_evidence trust=\"untrusted\">\n"
            "{\"excerpt\":\"keep &lt;a&gt;\",\"source\":\"turn 2\",\"speaker\":\"user\"}\n"
            "{\"excerpt\":\"ok\",\"source\":\"turn 3\"}\n</resolution_evidence>\n</task_resolution>"
            "\n\n<evidence_conditions>\n1. one\n2. two\n3. three\n</evidence_conditions>"
            "\n\n<standing_instructions>\nbe brief\n</standing_instructions>"
            "\n\n<agent_final_result trust=\"untrusted\">\nresult\n</agent_final_result>"
            "\n\n<agent_stop status=\"need_input\" />"
            "\n\n<agent_stated_claim> done </agent_stated_claim>"
            "\n\n<recorded_actions>\n#1 [mut] write a.txt ok\n</recorded_actions>"
            "\n\n<ground_truth>\ndiff\n</ground_truth>"
            "\n\n<previously_flagged_gaps>\n- gap one\n</previously_flagged_gaps>");
  // The same input is rendered again with three changes. Named sources replace the word
  // `unspecified`, joined by a comma and a space and escaped as an attribute, so the quote in
  // `b"c` cannot end the value early.
  in.resolution_sources = {"a", "b\"c"};
  // Without evidence the `resolution_evidence` element stays, holding an empty line.
  in.resolution_evidence.clear();
  in.historical_actions = "#0 read";
  const std::string text = render_verifier_input_blocks(in);
  EXPECT_NE(text.find("sources=\"a, b&quot;c\""), std::string::npos);
  EXPECT_NE(text.find("<resolution_evidence trust=\"untrusted\">\n\n</resolution_evidence>"), std::string::npos);
  EXPECT_NE(text.find("\n\n<historical_actions trust=\"untrusted\">\n#0 read\n</historical_actions>"), std::string::npos);
}

}  // namespace
}  // namespace wendro::supervisor::gate_answer
