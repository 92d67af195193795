// Conversion: the readable article of an HTML page and the title fallbacks,
// PDF text, DOCX text through the streaming reader, and its refusals.
#include <gtest/gtest.h>

#include "tests/wendro/fetch/support.hpp"
#include "wendro/fetch/convert.hpp"
#include "wendro/fetch/html.hpp"

namespace wendro::fetch {
namespace {

using testing::docx_of;
using testing::fixture;

// Returns the text of a conversion that is expected to succeed. A refusal is recorded with its
// error and gives an empty string, so the caller's own comparison goes on without reading a
// missing document.
std::string convert_text(ContentType type, std::string bytes) {
  auto doc = convert_document(type, std::move(bytes));
  EXPECT_TRUE(doc) << doc.error().to_string();
  return doc ? doc->text : std::string();
}

TEST(ConvertHtml, ArticleOfAPageWithNavigation) {
  auto doc = convert_document(ContentType::Html, wendro::testing::read_text(fixture("article.html")));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->title, "Field Guide to Lanterns");
  // Matching from the first byte also proves that nothing of the page's navigation comes before
  // the heading.
  EXPECT_TRUE(doc->text.starts_with("# Field Guide to Lanterns\n\nLanterns have lit")) << doc->text;
  EXPECT_NE(doc->text.find("## Oil lanterns"), std::string::npos);
  EXPECT_NE(doc->text.find("cotton **wick**;"), std::string::npos);
  EXPECT_NE(doc->text.find("needs *no* liquid"), std::string::npos);
  // The search is a case-sensitive substring match over the whole text, so the article's own prose
  // in the fixture must not contain these words either.
  for (const char* left_out : {"Home", "Subscribe", "Copyright", "hijacked", "color: red", "alert"})
    EXPECT_EQ(doc->text.find(left_out), std::string::npos) << left_out;
  for (const auto& line : std::vector<std::string>{doc->text.substr(0, doc->text.find('\n'))})
    EXPECT_LE(line.size(), 120u);
  // The hash is taken over the converted Markdown, not over the HTML bytes that came in.
  EXPECT_EQ(doc->content_hash, hash_sha256_hex(doc->text));
  // Stops the test here when there are fewer chunks, since the next line indexes the second one.
  ASSERT_GE(doc->chunks.size(), 2u);
  EXPECT_EQ(doc->chunks[1].section_path, (std::vector<std::string>{"Field Guide to Lanterns", "Oil lanterns"}));
}

TEST(ConvertHtml, TitleFallbacksWithoutAnArticle) {
  struct Case {
    std::string html;
    std::string title;
  } cases[] = {
      {"<html><head><title>Fish &amp; Chips</title></head><body>short</body></html>", "Fish & Chips"},
      {"<title>   </title><h1 class=\"big\">Intro</h1>", "Intro"},
      {"<TITLE>Caps</TITLE><p>x</p>", "Untitled"},
      {"<h1></h1><h1>Second</h1>", "Untitled"},
      {"<p>nothing</p>", "Untitled"},
      {"<title>" + std::string(300, 't') + "</title>", std::string(300, 't')},
  };
  // A title has its entities decoded and is kept whole, even at 300 bytes. A blank one gives way
  // to the first h1, whose attributes do not matter. An upper-case TITLE tag is not matched, and
  // an empty first h1 is not passed over for the second: both end as "Untitled".
  for (const auto& c : cases) {
    auto doc = convert_document(ContentType::Html, c.html);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->title, c.title) << c.html;
  }
}

TEST(ConvertHtml, RenderingRules) {
  // Blocks are parted by one blank line, and the output ends in a single newline.
  EXPECT_EQ(render_html_fragment("<h3>Deep</h3><p>a <code>x()</code> <b>b</b></p><blockquote>said</blockquote>"),
            "### Deep\n\na `x()` **b**\n\n> said\n");
  EXPECT_EQ(render_html_fragment("<p onclick=\"steal()\">ok<script>bad()</script><style>p{}</style></p>"), "ok\n");
  // Lines are wrapped at 120 columns.
  std::string words;
  // 60 words of 5 bytes make 300, so the paragraph has to wrap. At most 24 words fit on a line: 24
  // * 5 - 1 = 119 columns, while a 25th would reach 124.
  for (int i = 0; i < 60; ++i) words += "word ";
  const std::string out = render_html_fragment("<p>" + words + "</p>");
  std::size_t at = 0;
  while (at < out.size()) {
    // The rendered text ends in a newline, so each line has one to find, and after the last line
    // `at` equals out.size() and ends the loop.
    const std::size_t end = out.find('\n', at);
    EXPECT_LE(end - at, 120u);
    at = end + 1;
  }
  // Latin-1 bytes are not decoded: é becomes U+FFFD.
  EXPECT_EQ(render_html_fragment(""), "");
  // In UTF-8, E9 opens a three-byte sequence, but "<" follows it. Only the bad byte is replaced,
  // and the closing tag is still read as a tag.
  EXPECT_NE(convert_text(ContentType::Html, "<p>caf\xE9</p>").find("caf\xEF\xBF\xBD"), std::string::npos);
}

TEST(ConvertText, MarkdownAndPlainTextPassThrough) {
  // FF occurs nowhere in valid UTF-8, so it is replaced even though Markdown is otherwise passed
  // on unchanged.
  EXPECT_EQ(convert_text(ContentType::Markdown, "# T\nbad \xFF byte"), "# T\nbad \xEF\xBF\xBD byte");
  EXPECT_EQ(convert_text(ContentType::PlainText, "plain"), "plain");
}

TEST(ConvertPdf, TwoPagesAndDamage) {
  auto doc = convert_document(ContentType::Pdf, wendro::testing::read_text(fixture("two_pages.pdf")));
  ASSERT_TRUE(doc) << doc.error().to_string();
  const auto first = doc->text.find("First page of the fixture");
  const auto second = doc->text.find("Second page of the fixture");
  ASSERT_NE(first, std::string::npos) << doc->text;
  ASSERT_NE(second, std::string::npos);
  // Pages must come out in reading order, not merely both be present.
  EXPECT_LT(first, second);
  EXPECT_EQ(doc->title, "First page of the fixture");

  // The header alone is not enough: without any PDF objects the result is an error, not an empty
  // document.
  auto damaged = convert_document(ContentType::Pdf, "%PDF-1.4 nothing else");
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().to_string().starts_with("Failed to extract text from PDF: "));
}

TEST(ConvertDocx, ParagraphsRunsAndBreaks) {
  EXPECT_EQ(convert_text(ContentType::Docx, wendro::testing::read_text(fixture("two_paragraphs.docx"))), "One\nTwo");
  struct Case {
    std::string body;
    std::string text;
  } cases[] = {
      {"<w:p/><w:p/><w:p><w:r><w:t>One</w:t></w:r></w:p>", "One"},
      {"<w:p><w:r><w:t>One</w:t></w:r></w:p><w:p/><w:p><w:r><w:t>Two</w:t></w:r></w:p>", "One\n\nTwo"},
      {"<w:p><w:r><w:t>a</w:t><w:br/><w:t>b</w:t><w:tab/><w:t>c</w:t></w:r><w:r><w:t>d</w:t></w:r></w:p>", "a b cd"},
      {"<w:p><w:r><w:t>x &amp; &#x263A; &lt;</w:t><w:delText>gone</w:delText><w:instrText>F</w:instrText></w:r></w:p>",
       "x & \xE2\x98\xBA <"},
      {"<w:p><w:pPr><w:tabs><w:tab w:val=\"left\"/></w:tabs></w:pPr><w:r><w:t>T</w:t></w:r></w:p>", " T"},
  };
  // Empty paragraphs are dropped at the start but leave a blank line between two texts. A break or
  // a tab becomes one space, while adjoining runs join with nothing between: "a b cd". Deleted
  // text and field instructions are left out. A tab stop in the paragraph's properties also counts
  // as a tab, hence " T". The fallback string turns a refusal into a plain mismatch.
  for (const auto& c : cases) EXPECT_EQ(extract_docx_text(docx_of(c.body)).value_or("<error>"), c.text) << c.body;
}

TEST(ConvertDocx, Refusals) {
  auto not_zip = extract_docx_text("plain bytes");
  ASSERT_FALSE(not_zip);
  EXPECT_TRUE(not_zip.error().to_string().starts_with("Failed to open DOCX as ZIP archive: "));
  // A sound archive that lacks the main document part gets a message of its own, distinct from
  // bytes that are no archive.
  auto missing = extract_docx_text(testing::zip_bytes({{"word/other.xml", "<x/>"}}));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().starts_with("DOCX missing word/document.xml"));
  // Both elements are left open, so the parser meets the end of input inside them; the text read
  // so far is not returned.
  auto broken = extract_docx_text(testing::zip_bytes({{"word/document.xml", "<w:p><w:t>open"}}));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().to_string().starts_with("Error parsing DOCX XML: "));
  // A document type declaration (entity expansion, external entities) is refused.
  auto entities = extract_docx_text(testing::zip_bytes(
      {{"word/document.xml",
        "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><d><p><t>&x;</t></p></d>"}}));
  ASSERT_FALSE(entities);
  // The whole message is compared, which shows that the declaration itself is refused rather than
  // the entity failing later.
  EXPECT_EQ(entities.error().to_string(), "Error parsing DOCX XML: a document type declaration is not allowed");
  // A member larger than the limit is refused while it streams.
  std::string huge = "<d><p><t>";
  // The text alone fills the limit, and the 21 bytes of tags around it carry the member past it.
  huge.append(kSizeLimit, 'a');
  huge += "</t></p></d>";
  auto big = extract_docx_text(testing::zip_bytes({{"word/document.xml", huge}}));
  ASSERT_FALSE(big);
  // The number is written out here, so a change of kSizeLimit has to be repeated in this line.
  EXPECT_NE(big.error().to_string().find("larger than 52428800 bytes"), std::string::npos);
}

}  // namespace
}  // namespace wendro::fetch
