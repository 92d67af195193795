// The verifier's system prompt as the mode, encoding and condition count select it.
#include <gtest/gtest.h>

#include "wendro/supervisor/gate_answer/system_prompt.hpp"

namespace wendro::supervisor::gate_answer {
namespace {

// Overlapping matches count, because the search resumes one character after each hit: "aa" occurs
// twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::size_t code_points(const std::string& text) {
  std::size_t n = 0;
  for (const unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(GatePrompt, VerdictModeShapes) {
  for (const bool tags : {true, false}) {
    for (const std::uint64_t n : {0u, 1u, 40u}) {
      const std::string p = build_verifier_system_prompt(tags, n, false);
      EXPECT_TRUE(p.starts_with("You are a strict completion verifier.")) << tags << n;
      EXPECT_TRUE(p.ends_with("</evidence_visibility_rules>")) << tags << n;
      EXPECT_EQ(count_of(p, "<input_format>"), 2u);
      EXPECT_EQ(p.find('{' + std::string("condition_")), std::string::npos);
      // The checklist section depends only on whether there is at least one condition; the count
      // itself does not reach the prompt, which is why 1 and 40 must give equal text below.
      EXPECT_EQ(count_of(p, "THE CONDITION CHECKLIST"), n >= 1 ? 1u : 0u);
      EXPECT_NE(p.find("\n\n<output_encoding format=\"" + std::string(tags ? "tags" : "json") + "\">"), std::string::npos);
      EXPECT_NE(p.find("</output_encoding>\n\n<input_format>\n- <output_visibility>"), std::string::npos);
    }
    EXPECT_EQ(build_verifier_system_prompt(tags, 1, false), build_verifier_system_prompt(tags, 40, false));
  }
  // With no conditions, step 1 is left out but the shapes step keeps its number 2, and no blank
  // line remains where the condition text would stand.
  const std::string tags0 = build_verifier_system_prompt(true, 0, false);
  EXPECT_NE(tags0.find("and nothing else:\n2. Shapes \u2014 ALWAYS"), std::string::npos);
  EXPECT_NE(tags0.find("</readback>\n- shape: <shape name="), std::string::npos);
  const std::string json0 = build_verifier_system_prompt(false, 0, false);
  EXPECT_NE(json0.find("response schema:\n- \"conditions\": an empty array.\n- \"shapes\""), std::string::npos);
  const std::string tags3 = build_verifier_system_prompt(true, 3, false);
  EXPECT_NE(tags3.find("enumerated items.\n\nTHE CONDITION CHECKLIST\n"), std::string::npos);
  EXPECT_NE(tags3.find("missed.\n\nTHE FOUR EVIDENCE SHAPES\n"), std::string::npos);
  EXPECT_NE(tags3.find("nothing else:\n1. Conditions \u2014 when <evidence_conditions> is present"), std::string::npos);
  EXPECT_NE(tags3.find("</readback>\n- condition: <condition n=\"N\""), std::string::npos);
  // The texts given word for word keep their lengths (in code points).
  auto span = [](const std::string& p, const std::string& from, const std::string& to) {
    // The span includes `from` and stops just before the first `to` after it. A missing `from`
    // makes substr throw; a missing `to` lets the span run to the end of the prompt, so the length
    // check fails instead.
    const auto a = p.find(from);
    return code_points(p.substr(a, p.find(to, a) - a));
  };
  EXPECT_EQ(span(tags3, "1. Conditions \u2014", "2. Shapes"), 390u);
  EXPECT_EQ(span(tags3, "- condition: <condition", "- shape: <shape"), 993u);
  // The end marker opens with a line break and needs the "- <output" line, which picks the rules
  // block out of the two <input_format> tags. Two breaks precede that block, so the first is
  // counted: 664 in all, and 1111 for JSON.
  EXPECT_EQ(span(tags0, "\n<output_encoding", "\n<input_format>\n- <output"), 683u - 20u + 1u);  // and the line break before the rules
  EXPECT_EQ(span(json0, "\n<output_encoding", "\n<input_format>\n- <output"), 1098u - 20u + 32u + 1u);
  const std::string json3 = build_verifier_system_prompt(false, 3, false);
  EXPECT_EQ(span(json3, "- \"conditions\": one entry", "- \"shapes\""), 1016u);
  EXPECT_EQ(span(json3, "\n<input_format>\n- <output_visibility>", "<evidence_visibility_rules>"), 298u);
}

TEST(GatePrompt, HandBackModeIgnoresTheCount) {
  const std::string tags = build_verifier_system_prompt(true, 0, true);
  EXPECT_EQ(tags, build_verifier_system_prompt(true, 5, true));
  EXPECT_TRUE(tags.starts_with("Judge the decision to stop now."));
  EXPECT_NE(tags.find("Wendro will continue the agent if it can advance any requested outcome.\nReturn one of: "
                      "<verdict>PASS</verdict> to wait;"),
            std::string::npos);
  EXPECT_TRUE(tags.ends_with("or <unverified>reason</unverified>."));
  const std::string json = build_verifier_system_prompt(false, 5, true);
  EXPECT_TRUE(json.ends_with("A checklist is a paraphrase, not the user's words."));
  // Subtracting the two lengths cancels whatever text the encodings share; JSON must come out 157
  // code points longer.
  EXPECT_EQ(code_points(json) - code_points(tags), 447u - 290u);
}

}  // namespace
}  // namespace wendro::supervisor::gate_answer
