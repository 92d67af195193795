/*
 * Checks how project documents are listed, merged, rendered and searched, using real files in a
 * temporary folder made for each test that needs one. The searches take their embedder from one
 * shared slot, so a test that fills it sets it back to null before it ends. The same tests point
 * WENDRO_DATA_DIR into their temporary folder. The stub embedder gives equal vectors, so the
 * results depend on file handling, splitting and merging rather than on closeness of meaning.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "tests/support/harness.hpp"
#include "wendro/core/project_root.hpp"
#include "wendro/memory/documents.hpp"
#include "wendro/memory/embedder.hpp"

namespace wendro::memory {
namespace {

using wendro::testing::TempDir;
using wendro::testing::write_text;

TEST(DocumentsTest, ListsMarkdownFilesWithoutFollowingLinks) {
  TempDir root;
  const fs::path box = root / ".box";
  write_text(box / "README.md", "top readme");
  write_text(box / "deploy.md", "d");
  // A README is left out only at the top of the folder; this nested one is expected in the list.
  write_text(box / "guide" / "README.md", "kept");
  write_text(box / "guide" / "setup.md", "s");
  // Only the exact ending `.md` counts, so neither this file nor `notes.markdown` is listed.
  write_text(box / "notes.MD", "upper case");
  write_text(box / "notes.markdown", "long name");
  write_text(root / "outside" / "hidden.md", "h");
  // Following the linked folder would list hidden.md, and following the linked file would list
  // link.md, both from outside the box.
  fs::create_directory_symlink(root / "outside", box / "linked");
  fs::create_symlink(root / "outside" / "hidden.md", box / "link.md");
  auto files = list_doc_files(box);
  ASSERT_TRUE(files) << files.error().outermost();
  EXPECT_EQ(*files, (std::vector<fs::path>{box / "deploy.md", box / "guide" / "README.md", box / "guide" / "setup.md"}));
}

// The documents folder's root is the project root every area uses: a `.git`
// in the home folder makes no project of it.
TEST(DocumentsTest, FindsTheProjectRootByItsGitEntryButNeverAtHome) {
  TempDir root;
  fs::create_directories(root / "repo" / ".git");
  fs::create_directories(root / "repo" / "src" / "deep");
  EXPECT_EQ(project::find_project_root(root / "repo" / "src" / "deep"), root / "repo");
  fs::create_directories(root / "home" / ".git");
  fs::create_directories(root / "home" / "notes" / "sub");
  // HOME changes only for this second lookup. With the home folder's `.git` ignored, the lookup
  // gives back the folder it started from.
  wendro::testing::ScopedEnv env{{"HOME", (root / "home").string()}};
  EXPECT_EQ(project::find_project_root(root / "home" / "notes" / "sub"), root / "home" / "notes" / "sub");
}

TEST(DocumentsTest, MergesPassagesFoundTwiceAndRendersTheirLines) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The passage "same" of a.md comes three times, with 0.3, 0.9 and NaN. The merge keeps one copy
  // with the best real score, 0.9, and the limit of 2 then drops "third" at 0.1.
  std::vector<std::vector<DocPassage>> lists{
      {{"file:///p/.box/a.md", {}, "same", 0.3f}, {"file:///p/.box/b.md", {}, "other", 0.4f}},
      {{"file:///p/.box/a.md", {}, "same", 0.9f}, {"file:///p/.box/a.md", {}, "same", nan},
       {"file:///p/.box/c.md", {}, "third", 0.1f}},
  };
  auto merged = merge_doc_passages(lists, 2);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].excerpt, "same");
  EXPECT_FLOAT_EQ(merged[0].score, 0.9f);
  EXPECT_EQ(merged[1].excerpt, "other");

  DocPassage deploy{"file:///p/.box/deploy.md", {"Setup", "Keys"}, "Put the key in the vault.", 0.5f};
  DocPassage elsewhere{"https://example.org/x", {}, "text", 0.876f};
  // A source under the project folder is shown relative to it, and another source is shown whole.
  // Scores are rounded to whole percents, so 0.876 becomes 88%.
  EXPECT_EQ(render_doc_passages("/p", {deploy, elsewhere}),
            "[project doc] .box/deploy.md > Setup > Keys (relevance 50%)\nPut the key in the vault.\n\n"
            "[project doc] https://example.org/x (relevance 88%)\ntext\n\n");
}

// Every text at one point: each chunk is as near to the query as any other.
class SameVectorEmbedder : public Embedder {
 public:
  Result<std::vector<float>> embed_text(std::string_view) override { return std::vector<float>{0, 1, 0}; }
  Result<std::vector<std::vector<float>>> embed_texts(const std::vector<std::string>& texts) override {
    // The batch form returns one vector for each text, in step with the input.
    return std::vector<std::vector<float>>(texts.size(), std::vector<float>{0, 1, 0});
  }
};

TEST(DocumentsTest, ASearchWithoutDocumentsFindsNothingAndCountsFilesPastTheCap) {
  TempDir root;
  wendro::testing::ScopedEnv env{{"WENDRO_DATA_DIR", (root / "data").string()}};
  install_shared_embedder(std::make_shared<SameVectorEmbedder>());
  auto none = search_project_documents(root.path(), {"deploy"}, 4);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->passages.empty());
  EXPECT_TRUE(none->not_searched.empty());
  EXPECT_EQ(none->skipped, 0u);
  // Three files more than the 500 a search takes, so `skipped` must be 3.
  for (int i = 0; i < 503; ++i) write_text(root / ".box" / fmt::format("doc{:03}.md", i), "# Doc\ntext\n");
  auto many = search_project_documents(root.path(), {"deploy"}, 4);
  ASSERT_TRUE(many);
  EXPECT_EQ(many->skipped, 3u);
  install_shared_embedder(nullptr);
}

TEST(DocumentsTest, FindsPassagesOfTheIndexedDocuments) {
  TempDir root;
  wendro::testing::ScopedEnv env{{"WENDRO_DATA_DIR", (root / "data").string()}};
  write_text(root / ".box" / "deploy.md",
             "# Setup\n## Keys\nPut the key in the vault before the first deploy, and never in the repository.\n");
  // Without the embedding model the pages cannot be searched.
  install_shared_embedder(nullptr);
  // A missing embedder is an error, not an empty result, so a caller can tell it from a search
  // without matches.
  EXPECT_FALSE(search_project_documents(root.path(), {"vault"}, 4));
  install_shared_embedder(std::make_shared<SameVectorEmbedder>());
  // Both queries reach the same chunk, which must come back as a single passage.
  auto found = search_project_documents(root.path(), {"vault", "key vault"}, 4);
  install_shared_embedder(nullptr);
  ASSERT_TRUE(found) << found.error().to_string();
  ASSERT_EQ(found->passages.size(), 1u);
  EXPECT_EQ(found->passages[0].source, "file://" + (root / ".box" / "deploy.md").string());
  EXPECT_EQ(found->passages[0].section_path, (std::vector<std::string>{"Setup", "Keys"}));
  // The excerpt begins at its nearest heading; the outer heading "Setup" appears only in the
  // section path.
  EXPECT_EQ(found->passages[0].excerpt,
            "## Keys\nPut the key in the vault before the first deploy, and never in the repository.");
  EXPECT_TRUE(found->not_searched.empty());
}

}  // namespace
}  // namespace wendro::memory
