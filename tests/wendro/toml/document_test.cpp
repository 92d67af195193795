/*
 * Checks what parsing a document yields: the untouched text, a tree of values, and byte ranges
 * that tie keys, values and headers back to that text. Small documents are parsed from literals
 * and the tree is walked with find, which gives a value, or find_entry, which also gives the key's
 * range and the statement. The rest covers the edges: the widest integers, floats too small or too
 * large, the exact wording and position of errors, and limits on nesting that must stop the parser
 * early.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>

#include "wendro/toml/document.hpp"

namespace wendro::toml {
namespace {

// The view points into the text held by doc, so doc must outlive it. Spans are half-open byte
// ranges: begin is included, end is not.
std::string_view text_of(const Document& doc, Span span) {
  return std::string_view(doc.text()).substr(span.begin, span.size());
}

const char* const kSample =
    "# head\n"
    "version = 6\n"
    "\n"
    "[model]\n"
    "# Maximum output tokens.\n"
    "max_tokens = 8192   # trailing\n"
    "name = \"stavrin:auto\"\n"
    "[learning]\n"
    "evolution.enabled = true\n"
    "inline = { a = 1, 'b c' = [1, 2] }\n"
    "[[teams]]\n"
    "name = 't1'\n"
    "[[teams]]\n"
    "name = 't2'\n";

TEST(Document, KeepsTheTextAndTheRangesOfKeysValuesAndHeaders) {
  auto doc = Document::parse(kSample);
  ASSERT_TRUE(doc) << doc.error().to_string();
  EXPECT_EQ(doc->text(), kSample);

  const Value& root = doc->root();
  // The four are version, model, learning and teams; both [[teams]] headers feed one entry.
  ASSERT_EQ(root.entries.size(), 4u);
  EXPECT_EQ(root.entries[0].key, "version");
  EXPECT_EQ(text_of(*doc, root.entries[0].statement), "version = 6");

  const Entry* model = root.find_entry("model");
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->value.form, TableForm::header);
  // The span of a table with a header is the header alone, without the pairs below it.
  EXPECT_EQ(text_of(*doc, model->value.span), "[model]");
  EXPECT_EQ(text_of(*doc, model->key_span), "model");
  const Entry* max_tokens = model->value.find_entry("max_tokens");
  ASSERT_NE(max_tokens, nullptr);
  EXPECT_EQ(text_of(*doc, max_tokens->key_span), "max_tokens");
  // The value's range leaves out the spaces and the comment that follow it on the line.
  EXPECT_EQ(text_of(*doc, max_tokens->value.span), "8192");
  EXPECT_EQ(max_tokens->value.integer.as_u64(), 8192u);
  EXPECT_EQ(doc->position(max_tokens->key_span.begin).line, 6u);

  const Value* learning = root.find("learning");
  ASSERT_NE(learning, nullptr);
  const Entry* evolution = learning->find_entry("evolution");
  ASSERT_NE(evolution, nullptr);
  EXPECT_EQ(evolution->value.form, TableForm::dotted);
  // Each part of a dotted key has its own key range, while the statement of the last part covers
  // the whole pair, prefix included.
  EXPECT_EQ(text_of(*doc, evolution->key_span), "evolution");
  const Entry* enabled = evolution->value.find_entry("enabled");
  EXPECT_EQ(text_of(*doc, enabled->key_span), "enabled");
  EXPECT_EQ(text_of(*doc, enabled->statement), "evolution.enabled = true");

  const Value* inline_table = learning->find("inline");
  ASSERT_TRUE(inline_table && inline_table->is_inline_table() && inline_table->is_plain());
  EXPECT_EQ(text_of(*doc, inline_table->span), "{ a = 1, 'b c' = [1, 2] }");
  // Lookup takes the key without its quotes, but the key's range keeps them, as they are part of
  // the text to be edited.
  const Entry* bc = inline_table->find_entry("b c");
  ASSERT_NE(bc, nullptr);
  EXPECT_EQ(text_of(*doc, bc->key_span), "'b c'");
  EXPECT_EQ(text_of(*doc, bc->value.items[1].span), "2");

  const Value* teams = root.find("teams");
  // An inline table is plain and an array built from [[ ]] headers is not, though both are values
  // of the tree.
  ASSERT_TRUE(teams && teams->is_array_of_tables() && !teams->is_plain());
  ASSERT_EQ(teams->items.size(), 2u);
  EXPECT_EQ(text_of(*doc, teams->items[1].span), "[[teams]]");
  EXPECT_EQ(teams->items[1].find("name")->string, "t2");
  EXPECT_EQ(doc->position(teams->items[1].span.begin).line, 13u);
}

// The accepted range runs from -2^127 to 2^128 - 1, wider than any one built-in type. The
// narrowing calls return an empty result when the value does not fit, so one number can pass
// as_u64 and fail as_i64.
TEST(Document, HoldsIntegersUpTo128Bits) {
  auto doc = Document::parse(
      "u64max = 18446744073709551615\n"
      "i64min = -9223372036854775808\n"
      "big = 170141183460469231731687303715884105728\n"
      "u128max = 340282366920938463463374607431768211455\n"
      "i128min = -170141183460469231731687303715884105728\n"
      "hex = 0xFFFFFFFFFFFFFFFF\n"
      "neg = -1\n");
  ASSERT_TRUE(doc) << doc.error().to_string();
  const Value& r = doc->root();
  EXPECT_EQ(r.find("u64max")->integer.as_u64(), UINT64_MAX);
  EXPECT_FALSE(r.find("u64max")->integer.as_i64());
  EXPECT_EQ(r.find("i64min")->integer.as_i64(), INT64_MIN);
  EXPECT_FALSE(r.find("i64min")->integer.as_u64());
  // This is 2^127, one more than the largest signed 128-bit value, so it is held only as unsigned.
  EXPECT_FALSE(r.find("big")->integer.fits_i128());
  EXPECT_EQ(r.find("big")->integer.to_string(), "170141183460469231731687303715884105728");
  EXPECT_EQ(r.find("u128max")->integer.to_string(), "340282366920938463463374607431768211455");
  EXPECT_TRUE(r.find("i128min")->integer.fits_i128());
  EXPECT_EQ(r.find("i128min")->integer.to_string(), "-170141183460469231731687303715884105728");
  EXPECT_EQ(r.find("hex")->integer.as_u64(), UINT64_MAX);
  EXPECT_EQ(r.find("neg")->integer.as_i64(), -1);
  EXPECT_EQ(r.find("neg")->integer.to_string(), "-1");
}

// A number too close to zero for a double reads as 0.0 and is no error, unlike 1e400, which is
// refused as an overflow. The second literal reaches the same result by its many decimals, without
// an exponent.
TEST(Document, FloatsBeyondTheRangeAndTinyOnes) {
  auto tiny = Document::parse("a = 1e-400\nb = 0.0000000000000000000000000000000000000000000000000000000000000000000000000"
                              "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                              "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                              "00000000000000000000000000000000000000000000000000000000000000000000000000000000000001\n");
  ASSERT_TRUE(tiny) << tiny.error().to_string();
  EXPECT_EQ(tiny->root().find("a")->floating, 0.0);
  EXPECT_EQ(tiny->root().find("b")->floating, 0.0);
}

struct ErrorCase {
  std::string text;
  std::string message;
};

// Columns count bytes from 1, not characters: in the last case ü and ï take two bytes each, which
// puts the control character at column 15 instead of 13. The two overflowing integers lie just
// outside the range, at 2^128 and -2^127 - 1. A quoted key part keeps its quotes in the message,
// so "a.b".c cannot be mistaken for three parts.
TEST(Document, ErrorsNameLineAndColumnAndNeverQuoteTheText) {
  const ErrorCase cases[] = {
      {"a = 1\nb = 2 c\n", "TOML parse error at line 2, column 7: expected a line break after a key-value pair"},
      {"a = 1\na = 2\n", "TOML parse error at line 2, column 1: duplicate key `a`"},
      {"[t]\nkey = \"sk-live-secret\n", "TOML parse error at line 2, column 22: unterminated string"},
      {"[t]\nkey = \"sk-live\\qsecret\"\n", "TOML parse error at line 2, column 15: invalid escape sequence"},
      {"[a]\n[a]\n", "TOML parse error at line 2, column 1: table `a` is defined twice"},
      {"a = 340282366920938463463374607431768211456\n", "TOML parse error at line 1, column 5: integer number overflowed"},
      {"a = -170141183460469231731687303715884105729\n", "TOML parse error at line 1, column 5: integer number overflowed"},
      {"a = 1e400\n", "TOML parse error at line 1, column 5: floating-point number overflowed"},
      {"a = -1.5e309\n", "TOML parse error at line 1, column 5: floating-point number overflowed"},
      {"\"a.b\".c = 1\n\"a.b\".c = 2\n", "TOML parse error at line 2, column 7: duplicate key `\"a.b\".c`"},
      {"k = 'ünïcode\x01'\n", "TOML parse error at line 1, column 15: control character U+0001 is not allowed in a string"},
  };
  for (const ErrorCase& c : cases) {
    auto doc = Document::parse(c.text);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_EQ(doc.error().to_string(), c.message) << c.text;
    // Messages may name keys but not the contents of values, which can be credentials.
    EXPECT_EQ(doc.error().to_string().find("secret"), std::string::npos);
  }
}

TEST(Document, RefusesDeepNestingWithoutExhaustingTheStack) {
  // The brackets are never closed, so the error must come on the way down, before recursion has
  // followed them all.
  std::string deep = "a = " + std::string(200000, '[');
  auto doc = Document::parse(deep);
  ASSERT_FALSE(doc);
  EXPECT_NE(doc.error().to_string().find("nested too deeply"), std::string::npos);
  std::string fine = "a = " + std::string(100, '[') + std::string(100, ']') + "\n";
  EXPECT_TRUE(Document::parse(fine));
}

// Gives 2 * parts - 1 characters: dotted_key(3) is "k.k.k". The columns expected below follow from
// this.
std::string dotted_key(std::size_t parts) {
  std::string key = "k";
  for (std::size_t i = 1; i < parts; ++i) key += ".k";
  return key;
}

// A key's parts nest tables as deeply as arrays do: a document of very long
// keys is refused before it is built, so destroying one never runs out of stack.
TEST(Document, RefusesKeysWithTooManyParts) {
  // The longest keys allowed, under the deepest header allowed.
  auto longest = Document::parse("[" + dotted_key(128) + "]\n" + dotted_key(128) + " = 1\n");
  // Header and key are each held to 128 parts on their own, so together they may nest deeper than
  // either limit.
  ASSERT_TRUE(longest) << longest.error().to_string();

  // The column is that of the first part too many. Part 129 starts after 128 pairs of "k.", at
  // column 257, plus whatever stands before the key: 1 for "[", 2 for "[[", 6 for "a = { ". Keys
  // of 75000 parts fail at the same place, which shows that the rest is not read first. In the
  // last case the key takes 199 columns and " = " 3, so bracket 31 is at 233.
  const std::pair<std::string, std::string> cases[] = {
      {"[" + dotted_key(129) + "]\n", "TOML parse error at line 1, column 258: keys are nested too deeply"},
      {"[[" + dotted_key(75000) + "]]\n", "TOML parse error at line 1, column 259: keys are nested too deeply"},
      {"\n" + dotted_key(75000) + " = 1\n", "TOML parse error at line 2, column 257: keys are nested too deeply"},
      {"a = { " + dotted_key(129) + " = 1 }\n", "TOML parse error at line 1, column 263: keys are nested too deeply"},
      // The tables of a dotted key and the value's arrays count together.
      {dotted_key(100) + " = " + std::string(31, '[') + std::string(31, ']') + "\n",
       "TOML parse error at line 1, column 233: values are nested too deeply"},
  };
  for (const auto& [text, message] : cases) {
    auto doc = Document::parse(text);
    // Some texts are about 150000 characters long, so only the start is printed.
    ASSERT_FALSE(doc) << text.substr(0, 40);
    EXPECT_EQ(doc.error().to_string(), message);
  }
  // One array fewer than in the refused case above, which pins the limit from both sides.
  EXPECT_TRUE(Document::parse(dotted_key(100) + " = " + std::string(30, '[') + std::string(30, ']') + "\n"));
}

}  // namespace
}  // namespace wendro::toml
