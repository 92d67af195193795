// The condenser's pure pieces: kept line ranges, chunks and their questions,
// whole-task targets, the adaptive threshold, and the rendering of a
// condensed output from the chunks' verdicts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "wendro/session/context.hpp"
#include "wendro/supervisor/condense/adaptive.hpp"
#include "wendro/supervisor/condense/output_chunks.hpp"
#include "wendro/supervisor/condense/render.hpp"

namespace wendro::supervisor::condense {
namespace {

using V = ChunkVerdict;

TEST(CondensePieces, MergeLineRanges) {
  struct Case {
    std::vector<LineRange> in;
    std::vector<LineRange> out;
  };
  const Case cases[] = {
      {{{1, 3}, {4, 6}}, {{1, 6}}},
      {{{1, 3}, {5, 6}}, {{1, 3}, {5, 6}}},
      {{{5, 9}, {1, 3}, {2, 6}}, {{1, 9}}},
      {{}, {}},
      {{{7, 7}}, {{7, 7}}},
  };
  for (const Case& c : cases) EXPECT_EQ(merge_line_ranges(c.in), c.out);
}

TEST(CondensePieces, QuestionsStringsAndTargets) {
  // The chunk's index becomes part of each key, so the questions of several chunks can share one
  // request without clashing. With true as the second argument the wording also refers to the
  // intent.
  const DecisionQuestions questions = chunk_questions(3, false);
  std::vector<std::string> keys;
  for (const auto& [key, question] : questions) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"k3.data", "k3.failure", "k3.locator"}));
  EXPECT_EQ(questions.at("k3.failure").instructions.get<std::string>().rfind("`chunks[3]`: Does `chunks[3].text` hold", 0), 0u);
  EXPECT_NE(chunk_questions(0, true).at("k0.data").instructions.get<std::string>().find("`intent`"), std::string::npos);

  const nlohmann::json arguments = {{"path", "a.txt"}, {"opts", {{"b", "x"}, {"a", {"y", 1}}}}};
  // Keys are visited in sorted order, so "opts" comes before "path" and "a" before "b", which
  // yields y, x, a.txt. Object keys and the number 1 are not collected.
  EXPECT_EQ(collect_json_strings(arguments), (std::vector<std::string>{"y", "x", "a.txt"}));

  // A target matches on whole path components: a leading ./ or a longer absolute prefix is
  // accepted, the file extension may be missing, and quotes, a trailing comma and backslashes are
  // evened out. xx.rs does not match x.rs although it ends the same way, and a target with nothing
  // left between its quotes matches nothing.
  EXPECT_TRUE(names_whole_target("./src/x.rs", "src/x.rs"));
  EXPECT_TRUE(names_whole_target("/home/u/p/src/x.rs", "src/x.rs"));
  EXPECT_TRUE(names_whole_target("src/x.rs", "x"));
  EXPECT_TRUE(names_whole_target("'src\\x.rs',", "src/x.rs"));
  EXPECT_FALSE(names_whole_target("src/xx.rs", "x.rs"));
  EXPECT_FALSE(names_whole_target("src/x.rs", "``"));
}

TEST(CondensePieces, ChunksJoinLinesUntilParagraphsOrTheBudget) {
  // Short lines join one chunk; a paragraph after a blank line starts a new
  // one only once the chunk holds 32 tokens.
  const auto small = chunk_tool_output("a\n\nb\n");
  ASSERT_EQ(small.size(), 1u);
  EXPECT_EQ(small[0].text, "a\n\nb");
  EXPECT_EQ(small[0].last_line, 3u);

  std::string words;
  for (int i = 0; i < 40; ++i) words += " word";
  const auto split = chunk_tool_output(words + "\n\nnext\r\n");
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[1].text, "next");
  EXPECT_EQ(split[1].first_line, 3u);
  EXPECT_EQ(split[1].index, 1u);

  std::string many;
  for (int i = 0; i < 200; ++i) many += "line " + std::to_string(i) + "\n";
  const auto chunks = chunk_tool_output(many);
  ASSERT_GT(chunks.size(), 1u);
  EXPECT_EQ(chunks.back().last_line, 200u);
  // Chunks follow each other without gap or overlap, so each output line belongs to exactly one
  // chunk and a verdict can be carried back to line numbers.
  for (std::size_t i = 1; i < chunks.size(); ++i) EXPECT_EQ(chunks[i].first_line, chunks[i - 1].last_line + 1);
}

TEST(CondensePieces, AdaptiveThresholdValues) {
  struct Case {
    std::uint64_t base;
    double ratio;
    std::uint64_t threshold;
  };
  // The values follow base * 2^(1 - 2 * ratio), rounded: 0.5 keeps the base, 1.0 halves it and 0.0
  // doubles it. For 0.75 this is 4000 * 0.7071 = 2828, and 5 at ratio 1.0 gives 2.5, rounded up to
  // 3. A base of 0 stays 0 at the ratio tried here.
  const Case cases[] = {{4000, 0.5, 4000}, {4000, 1.0, 2000}, {4000, 0.0, 8000}, {4000, 0.75, 2828},
                        {4000, 0.25, 5657}, {4000, 0.625, 3364}, {4000, 0.375, 4757}, {5, 1.0, 3},
                        {3, 0.0, 6},        {0, 0.3, 0}};
  for (const Case& c : cases) EXPECT_EQ(adaptive_threshold_value(c.base, c.ratio), c.threshold) << c.base << " " << c.ratio;

  // Learning per session: a pass that saves everything, then a new base.
  session::with_session_id("adaptive-test", [] {
    EXPECT_EQ(current_adaptive_threshold(4000), 4000u);
    // A fresh session returns the base itself, which is ratio 0.5. The saving of 500 is capped at
    // the total of 100, a full saving, and 3364 is the value for ratio 0.625: a quarter of the way
    // from 0.5 to 1.
    EXPECT_EQ(record_realized_savings(4000, 100, 500), 3364u);  // saved beyond the total counts as the total
    // A total of 0 gives no ratio to learn from, so the threshold stays where it was.
    EXPECT_EQ(record_realized_savings(4000, 0, 0), 3364u);
    EXPECT_EQ(current_adaptive_threshold(8000), 8000u);  // a changed base starts afresh
    EXPECT_EQ(reprobe_adaptive_threshold(8000, false), 8000u);
  });
  // The learned state is kept by session id and outlives the scope above, so it is removed here.
  forget_adaptive_threshold("adaptive-test");
  EXPECT_EQ(current_adaptive_threshold(4000), 4000u);  // outside a session
}

// One chunk per line of `lines`, with the verdicts given.
struct RenderCase {
  const char* name;
  std::vector<std::string> lines;
  std::vector<V> verdicts;
  bool is_error;
  // What the renderer decided, kept apart from whether a replacement exists: the failed call below
  // ends in "omit" with no replacement, so its output stays as it was.
  std::string mode;
  std::optional<std::string> body;  // the replacement up to its trailer; none: no replacement
};

std::string render_join(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST(CondenseRendering, KeptRangesAndMarkers) {
  std::vector<std::string> ten;
  for (int i = 1; i <= 10; ++i) ten.push_back("entry " + std::to_string(i));
  std::vector<std::string> with_error = ten;
  with_error[5] = "error: disk full";
  std::string long_context;
  for (int i = 0; i < 150; ++i) long_context += " tok" + std::to_string(i);
  std::vector<std::string> long_neighbour = with_error;
  long_neighbour[4] = long_context;
  std::vector<std::string> mcp = ten;
  mcp[6] = "  \xe2\x9a\xa0\xef\xb8\x8f MCP RESPONSE TRUNCATED at 10 KB";
  const std::vector<V> drops(10, V::drop);
  std::vector<V> third(10, V::drop);
  third[2] = V::keep;

  const RenderCase cases[] = {
      {"all kept", ten, std::vector<V>(10, V::keep), false, "keep", std::nullopt},
      {"chunk 3 of 10 with its neighbours and the last line", ten, third, false, "extract",
       "[... 1 lines omitted: lines 1-1 of the full output file]\nentry 2\nentry 3\nentry 4\n[... 5 lines omitted: "
       "lines 5-9 of the full output file]\nentry 10"},
      {"an error line with two lines around it", with_error, drops, false, "extract",
       "[... 3 lines omitted: lines 1-3 of the full output file]\nentry 4\nentry 5\nerror: disk full\nentry 7\nentry "
       "8\n[... 1 lines omitted: lines 9-9 of the full output file]\nentry 10"},
      {"a long context line is left out", long_neighbour, drops, false, "extract",
       "[... 3 lines omitted: lines 1-3 of the full output file]\nentry 4\n[... 1 lines omitted: lines 5-5 of the full "
       "output file]\nerror: disk full\nentry 7\nentry 8\n[... 1 lines omitted: lines 9-9 of the full output "
       "file]\nentry 10"},
      {"a truncation notice and all after it", mcp, drops, false, "extract",
       "[... 6 lines omitted: lines 1-6 of the full output file]\n" + mcp[6] + "\nentry 8\nentry 9\nentry 10"},
      {"nothing selected in a failed call", ten, drops, true, "omit", std::nullopt},
  };
  for (const RenderCase& c : cases) {
    std::vector<ChunkRecord> chunks;
    // The chunk index counts from 0, but its first and last line count from 1.
    for (std::size_t i = 0; i < c.lines.size(); ++i) chunks.push_back({c.lines[i], i, i + 1, i + 1});
    const RenderedOutput out = session::with_session_id("render", [&] {
      return render_condensed_output(render_join(c.lines), chunks, c.verdicts, "Bash", c.is_error);
    });
    EXPECT_EQ(out.mode, c.mode) << c.name;
    ASSERT_EQ(out.replacement.has_value(), c.body.has_value()) << c.name;
    if (!c.body) continue;
    // The two extra characters are the blank line before the trailer. Comparing them as well
    // proves that the body ends exactly there, with no further kept line or marker.
    EXPECT_EQ(out.replacement->substr(0, c.body->size() + 2), *c.body + "\n\n") << c.name << "\n" << *out.replacement;
    EXPECT_NE(out.replacement->find("the kept lines are verbatim original text. Full original output, verbatim:\n  "
                                    "{original_path}\n"),
              std::string::npos)
        << c.name;
  }
}

TEST(CondenseRendering, MovedOutOfViewAndExcerpts) {
  std::vector<std::string> rows;
  for (int i = 1; i <= 400; ++i) rows.push_back("row " + std::to_string(i));
  // One chunk covers all 400 lines and its text is left empty: the line count and the quoted last
  // line come from the output passed in, not from the chunk.
  std::vector<ChunkRecord> chunks{{"", 0, 1, 400}};
  const auto omitted = session::with_session_id("render", [&] {
    return render_condensed_output(render_join(rows), chunks, {V::drop}, "Read", false);
  });
  EXPECT_EQ(omitted.mode, "omit");
  ASSERT_TRUE(omitted.replacement);
  EXPECT_EQ(omitted.replacement->rfind("\xf0\x9f\x93\x8e CONDENSED by supervisor: the complete 400-line successful "
                                       "`Read` result was moved out of view",
                                       0),
            0u);
  EXPECT_NE(omitted.replacement->find(" Its last line, verbatim:\n  row 400\n Full original output"), std::string::npos);
  EXPECT_NE(omitted.replacement->find("read lines 1-400 of this file"), std::string::npos);
  // Outside a session there is no place for the original: no replacement.
  EXPECT_FALSE(render_condensed_output(render_join(rows), chunks, {V::drop}, "Read", false).replacement);

  // A diagnostic single line of thousands of tokens is shown as an excerpt.
  std::string huge;
  for (int i = 0; i < 3000; ++i) huge += " w" + std::to_string(i);
  const std::vector<std::string> three{"head", huge, "tail"};
  std::vector<ChunkRecord> line_chunks;
  for (std::size_t i = 0; i < three.size(); ++i) line_chunks.push_back({three[i], i, i + 1, i + 1});
  const auto excerpted = session::with_session_id("render", [&] {
    return render_condensed_output(render_join(three), line_chunks, {V::keep, V::diagnostic, V::keep}, "Bash", false);
  });
  EXPECT_EQ(excerpted.mode, "extract");
  ASSERT_TRUE(excerpted.replacement);
  EXPECT_NE(excerpted.replacement->find(" [\xe2\x80\xa6 middle of line 2 omitted; see full output \xe2\x80\xa6] "),
            std::string::npos);
  EXPECT_NE(excerpted.replacement->find("kept 3 of 3 original lines relevant to the current task \xe2\x80\x94 1 "
                                        "oversized line(s) shown as marked verbatim excerpts."),
            std::string::npos);
}

}  // namespace
}  // namespace wendro::supervisor::condense
