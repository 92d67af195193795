// The Markdown chunker: titles, sections by headings outside fences, pieces
// of long sections with their overlap and sentence ends.
#include <gtest/gtest.h>

#include "wendro/core/utf8.hpp"
#include "wendro/fetch/chunker.hpp"

namespace wendro::fetch {
namespace {

const std::string kPara = "This paragraph is long enough to make a section of its own here.";

TEST(Chunker, HeadingsAndLinks) {
  struct Case {
    std::string line;
    std::optional<int> level;
  } cases[] = {{"# A", 1}, {"   ## B", 2}, {"##", 2}, {"####### x", std::nullopt}, {"#word", std::nullopt},
               {"text", std::nullopt}, {"######\tsix", 6}};
  for (const auto& c : cases) EXPECT_EQ(is_markdown_heading(c.line), c.level) << c.line;
  EXPECT_EQ(heading_text("## Read [the guide](http://x/y) now"), "Read the guide now");
  EXPECT_EQ(heading_text("# A [ref][1] b #"), "A ref b #");
  EXPECT_EQ(chunk_body("head\n\nbody\n\nmore"), "body\n\nmore");
  EXPECT_EQ(chunk_body("no blank line"), "no blank line");
}

TEST(Chunker, SectionsAndPaths) {
  const std::string text = "# A\n" + kPara + "\n### C\n" + kPara + "\n## B\n" + kPara + "\n";
  auto chunks = chunk_markdown("T", text);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].section_path, (std::vector<std::string>{"A"}));
  EXPECT_EQ(chunks[1].section_path, (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(chunks[2].section_path, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(chunks[0].content, "T > A\n\n# A\n" + kPara);
  EXPECT_TRUE(chunks[1].content.starts_with("T > A > C\n\n### C\n"));
  EXPECT_FALSE(chunks[0].parent_content);

  // A heading inside a fence starts nothing; "~~~" does not close "```".
  auto fenced = chunk_markdown("T", "# A\n```\n# not a heading\n~~~\n# still not\n```\n" + kPara);
  ASSERT_EQ(fenced.size(), 1u);
  EXPECT_NE(fenced[0].content.find("# still not"), std::string::npos);

  // An empty section still names the deeper headings' path.
  auto empty = chunk_markdown("T", "# Empty\n## Deep\n" + kPara);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].section_path, (std::vector<std::string>{"Empty", "Deep"}));

  // 50 bytes make a chunk, 49 do not.
  EXPECT_EQ(chunk_markdown("T", std::string(50, 'x')).size(), 1u);
  EXPECT_EQ(chunk_markdown("T", std::string(49, 'x')).size(), 0u);
  EXPECT_EQ(chunk_markdown("T", "  " + std::string(50, 'x') + "\n")[0].content, "T\n\n" + std::string(50, 'x'));
}

TEST(Chunker, LongSectionsArePieces) {
  // 1,200 bytes: one chunk, no parent.
  EXPECT_FALSE(chunk_markdown("T", std::string(1200, 'a'))[0].parent_content);

  // 1,201 bytes with a sentence end 30 bytes before the limit.
  std::string body = std::string(1170, 'a') + ". " + std::string(29, 'b');
  ASSERT_EQ(body.size(), 1201u);
  auto chunks = chunk_markdown("T", body);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].content, "T\n\n" + body.substr(0, 1171));
  EXPECT_EQ(chunks[1].content, "T\n\n" + body.substr(1171 - 300));
  EXPECT_EQ(chunks[0].parent_content, "T\n\n" + body);
  EXPECT_EQ(chunks[1].parent_content, chunks[0].parent_content);

  // No sentence end: cut at 1,200 bytes; parent cut to 4,800 bytes.
  auto plain = chunk_markdown("T", std::string(6000, 'z'));
  EXPECT_EQ(chunk_body(plain[0].content).size(), 1200u);
  EXPECT_EQ(plain[0].parent_content->size(), 4800u);

  // Multi-byte text is never cut inside a character.
  std::string wide;
  while (wide.size() < 5000) wide += "\xC3\xA9\xE2\x82\xAC";  // é€
  for (const auto& chunk : chunk_markdown("T", wide)) {
    EXPECT_TRUE(utf8::valid(chunk.content));
    EXPECT_TRUE(utf8::valid(*chunk.parent_content));
  }
}

TEST(Chunker, DocumentTitles) {
  struct Case {
    std::string text;
    std::string title;
  } cases[] = {
      {"", "Untitled"},
      {"\n  \n\n", "Untitled"},
      {"intro line\n# Heading", "Heading"},
      {"```\n# Fenced\n```\nBody", "Fenced"},
      {"\n  first words  \n", "first words"},
      {"##\n# Real", "Real"},
      {"# " + std::string(150, 'h'), std::string(100, 'h')},
  };
  for (const auto& c : cases) EXPECT_EQ(build_text_document(c.text).title, c.title) << c.text;
  auto doc = build_text_document("# A\n" + kPara);
  EXPECT_EQ(doc.content_hash, hash_sha256_hex("# A\n" + kPara));
  EXPECT_EQ(doc.chunks.size(), 1u);
  EXPECT_TRUE(build_text_document("").chunks.empty());
}

}  // namespace
}  // namespace wendro::fetch
