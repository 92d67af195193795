/*
 * Checks how stored lessons and notes are ranked and handed back, from the small ranking helpers
 * up to a full search through the memory tool. The helper and keyword tests work on lessons held
 * in memory, while the archive and search tests first write to the store and then read back
 * through the public calls. Where embeddings matter, a fake embedder counts marker words, so each
 * expected order can be worked out by hand. That fake is installed process-wide for one test and
 * has to be taken out again afterwards.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "tests/wendro/memory/memory_fixture.hpp"
#include "wendro/memory/archive.hpp"
#include "wendro/memory/embedder.hpp"
#include "wendro/memory/ranking.hpp"
#include "wendro/memory/retrieval.hpp"
#include "wendro/memory/store.hpp"
#include "wendro/memory/tool.hpp"

namespace wendro::memory {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::MemoryTest;

// Vectors that count a few marker words, so that similarity follows them.
class MarkerEmbedder : public Embedder {
 public:
  // Holds each embedded text in the order it was asked for, from single and batch calls alike, so
  // a test can check the exact wording sent to the model.
  std::vector<std::string> seen;
  Result<std::vector<float>> embed_text(std::string_view text) override { return vector_of(text); }
  Result<std::vector<std::vector<float>>> embed_texts(const std::vector<std::string>& texts) override {
    std::vector<std::vector<float>> out;
    for (const auto& t : texts) out.push_back(vector_of(t));
    return out;
  }

 private:
  std::vector<float> vector_of(std::string_view text) {
    seen.emplace_back(text);
    std::string lower = lower_text(text);
    // The small first component keeps the vector of a text without markers away from zero length,
    // so a cosine with it stays defined. "Prefer cooking analogies" becomes {0.01, 0, 1} and
    // "deploy release" becomes {0.01, 2, 0}, which are almost at right angles.
    std::vector<float> v{0.01f, 0.0f, 0.0f};
    if (lower.find("deploy") != std::string::npos) v[1] += 1.0f;
    if (lower.find("release") != std::string::npos) v[1] += 1.0f;
    if (lower.find("cooking") != std::string::npos) v[2] += 1.0f;
    return v;
  }
};

// Project and role are the same "api" and "dev" that the tests below pass when they load or
// search; a lesson stored under other values would belong to another folder.
Lesson lesson(std::string content, std::string created = "2025-01-01T00:00:00Z", double importance = 0.5) {
  Lesson l = default_lesson();
  l.content = std::move(content);
  l.created = std::move(created);
  l.importance = importance;
  l.project = "api";
  l.role = "dev";
  return l;
}

std::vector<std::string> contents(const std::vector<Lesson>& lessons) {
  std::vector<std::string> out;
  for (const auto& l : lessons) out.push_back(l.content);
  return out;
}

TEST(RankingHelpersTest, FollowTheirRules) {
  // The apostrophe and the hyphen split words but the underscore does not; the leftover "s" and
  // the word "of" are dropped, the repeated "cat" counts once, and lower-casing reaches beyond
  // ASCII.
  EXPECT_EQ(collect_distinct_terms("cat cat's cat-food Über_ALL of"), (std::vector<std::string>{"cat", "food", "über_all"}));
  EXPECT_EQ(truncate_chars("ééé", 3), "ééé");
  // The limit counts characters, not bytes: each "é" takes two bytes in UTF-8, yet three of them
  // still fit a limit of 3 without dots.
  EXPECT_EQ(truncate_chars("éééé", 3), "ééé...");
  // Index 5 lies outside the 3 items and is skipped, which leaves two results. Item 0 leads both
  // lists and gets 1/61 + 0.25/61 = 1.25/61; item 1 follows from the first list alone.
  auto fused = fuse_rankings(3, {{{0, 1, 5}, 1.0f}, {{0}, 0.25f}});
  ASSERT_EQ(fused.size(), 2u);
  EXPECT_FLOAT_EQ(fused[0].first, 1.25f / 61.0f);
  EXPECT_EQ(fused[1].second, 1u);
  EXPECT_TRUE(fuse_rankings(0, {{{0}, 1.0f}}).empty());
  // A single piece comes back untouched, at length 5 here, while several are combined and scaled
  // to length 1: {3, 0} and {0, 4} give the direction (3, 4), so 0.6 and 0.8. Opposite pieces
  // cancel to zero and must stay zero instead of being divided by a zero length.
  EXPECT_EQ(merge_piece_vectors({{3.0f, 4.0f}}), (std::vector<float>{3.0f, 4.0f}));
  EXPECT_EQ(merge_piece_vectors({{1.0f, 0.0f}, {-1.0f, 0.0f}}), (std::vector<float>{0.0f, 0.0f}));
  auto unit = merge_piece_vectors({{3.0f, 0.0f}, {0.0f, 4.0f}});
  EXPECT_FLOAT_EQ(unit[0], 0.6f);
  EXPECT_FLOAT_EQ(unit[1], 0.8f);
}

class RetrievalTest : public MemoryTest {
 protected:
  // The embedder is shared beyond the test that installs it, so without this reset a later test
  // would still search with the marker vectors.
  void TearDown() override { install_shared_embedder(nullptr); }
};

TEST_F(RetrievalTest, KeywordRankingWithRelatedLessonsAndLimits) {
  std::vector<Lesson> lessons{lesson("Deploy with the release script"), lesson("Deploy notes are in the wiki"),
                              lesson("Unrelated cooking advice"), lesson("The release script lives in tools")};
  // `related` names lessons by file stem, not by title or content.
  lessons[1].related = {lesson_file_stem(lessons[2])};
  RetrieveRequest request{lessons, data() / "none", "deploy", {"deploy", "release script"}, {}, 3, std::nullopt};
  auto found = retrieve_lessons(request);
  ASSERT_TRUE(found) << found.error().outermost();
  // The second hit brings the lesson its `related` names right after itself.
  EXPECT_THAT(contents(*found), ElementsAre("Deploy with the release script", "Deploy notes are in the wiki",
                                            "Unrelated cooking advice"));
  // A related lesson uses up a slot of the limit: at 3 it pushed out the last keyword hit, which
  // returns once there is room for four.
  request.limit = 4;
  EXPECT_THAT(contents(*retrieve_lessons(request)),
              ElementsAre("Deploy with the release script", "Deploy notes are in the wiki",
                          "Unrelated cooking advice", "The release script lives in tools"));
  // With no terms and a blank query there is nothing to rank by, and the first lessons come back
  // in the order given, cut at the limit.
  request.terms.clear();
  request.query = "  ";
  request.limit = 2;
  EXPECT_THAT(contents(*retrieve_lessons(request)),
              ElementsAre("Deploy with the release script", "Deploy notes are in the wiki"));
  // A limit of zero is a success with an empty list, not an error.
  request.limit = 0;
  request.terms = {"deploy"};
  EXPECT_TRUE(retrieve_lessons(request)->empty());
}

TEST_F(RetrievalTest, ArchivedHitsComeFirstAndDuplicatesOnce) {
  Lesson hot = lesson("Staging deploys need a ticket");
  // Both copies have the same content but differ in `created` and `title`. One result therefore
  // shows that duplicates are recognised by content, and its path tells which copy was kept.
  Lesson cold = lesson("Staging deploys need a ticket", "2024-01-01T00:00:00Z");
  cold.title = "ticket";
  ASSERT_TRUE(store_lesson(cold));
  ASSERT_TRUE(archive_lesson(cold));
  ASSERT_TRUE(store_lesson(hot));
  auto folder = project_lesson_dir("api", "dev");
  auto found = poll_load_project_lessons("dev", "api", "staging ticket", {"ticket"}, 4);
  ASSERT_TRUE(found) << found.error().outermost();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_THAT(found->at(0).path, HasSubstr(".archive/learning/"));
}

TEST_F(RetrievalTest, EmbeddingRankingJoinsTheKeywordsAndTheSearchAnswers) {
  auto embedder = std::make_shared<MarkerEmbedder>();
  install_shared_embedder(embedder);
  ASSERT_TRUE(store_lesson(lesson("Release builds are signed")));
  ASSERT_TRUE(store_lesson(lesson("Prefer cooking analogies", "2025-01-02T00:00:00Z")));
  NoteRequest note;
  note.content = "Deploy on Tuesdays";
  note.tags = std::vector<std::string>{"ops"};
  ASSERT_TRUE(memory_store_action(MemoryContext{"dev", "api", root.path(), {}}, note, "agent"));

  MemoryParams params;
  params.action = MemoryAction::search;
  // The query vector {0.01, 2, 0} and the note's {0.01, 1, 0} have a cosine of about 0.99999,
  // which fits the 100% below; the cooking lesson gets about 0.00005 and is left out.
  params.query = std::vector<std::string>{"deploy release"};
  auto answer = run_memory_tool(MemoryContext{"dev", "api", root.path(), {}}, params);
  ASSERT_FALSE(answer.is_error) << answer.text;
  EXPECT_THAT(answer.text, HasSubstr("[note, stored by an agent and not checked] id: "));
  EXPECT_THAT(answer.text, HasSubstr("(this project, relevance 100%)\nDeploy on Tuesdays\ntags: ops\n\n"));
  EXPECT_THAT(answer.text, HasSubstr("[lesson] id: "));
  EXPECT_THAT(answer.text, HasSubstr("Release builds are signed"));
  EXPECT_THAT(answer.text, ::testing::Not(HasSubstr("cooking")));

  // A query without markers embeds as {0.01, 0, 0}, whose cosine with the stored marker texts is
  // only about 0.01, too little to count as a hit.
  params.query = std::vector<std::string>{"quantum chromodynamics"};
  EXPECT_EQ(run_memory_tool(MemoryContext{"dev", "api", root.path(), {}}, params).text, "Nothing found.\n");
}

TEST_F(RetrievalTest, ChunksLongLessonsUnderTheHeader) {
  MarkerEmbedder embedder;
  Lesson blank = lesson("   ");
  blank.title = "T";
  blank.tags = {"a", "b"};
  Lesson one = lesson("short body");
  one.title = "T";
  std::string many;
  // The blank lines give the splitter places to cut; in the pieces, neighbouring lines are joined
  // by a single newline.
  for (int i = 0; i < 80; ++i) many += "line number " + std::to_string(i) + " of a long lesson text\n\n";
  Lesson two = lesson(many);
  two.title = "T";
  auto ranked = rank_lessons_by_embedding(embedder, {blank, one, two}, "deploy", 10, 1.0f);
  ASSERT_TRUE(ranked);
  // The query is embedded first, at index 0, and the lessons follow in order. Five texts or more
  // means the long lesson was split into at least two pieces.
  ASSERT_GE(embedder.seen.size(), 5u);
  // With blank content, the title and tags alone are embedded, so the lesson can still be found.
  EXPECT_EQ(embedder.seen[1], "T a b");
  // The trailing space stands where the tags would follow.
  EXPECT_EQ(embedder.seen[2], "T short body ");
  EXPECT_THAT(embedder.seen[3], ::testing::StartsWith("T \nline number 0 of a long lesson text\nline number 1"));
}

}  // namespace
}  // namespace wendro::memory
