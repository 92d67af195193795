#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cctype>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "tests/support/children.hpp"
#include "tests/support/harness.hpp"
#include "wendro/core/process.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/tokens/cl100k.hpp"
#include "wendro/tokens/pretokenizer.hpp"
#include "wendro/tokens/token_counter.hpp"
#include "wendro/tokens/truncate_middle.hpp"

namespace wendro::tokens {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const Cl100k& tokenizer() {
  const Cl100k* t = shared_tokenizer();
  if (!t) throw std::runtime_error("the cl100k_base tokenizer could not be created");
  return *t;
}

// Random texts from atoms that exercise every branch of the pre-tokeniser:
// ASCII words, digits, punctuation, contractions, white space of every kind,
// letters and digits beyond ASCII, marks, CJK, emoji, control bytes, and long
// runs that take the long-piece merge.
std::vector<std::string> random_texts(std::size_t count, std::uint32_t seed) {
  static const std::vector<std::string> atoms = {
      "the", " quick", "Brown", "FOX", "jumps", "a", "I", "x", "hello", "World", "supervisor",
      "0", "7", "42", "123", "2024", "99999",
      ".", ",", "!", "?", "...", "--", "->", "::", "{", "}", "(", ")", "\"", "#", "$", "@", "<", ">",
      "/", "\\", "|", "_", "=", "+", "*", "&", "%", "^", "`", "~", ";", ":", "[", "]",
      "'", "'s", "'S", "'t", "'re", "'RE", "'ve", "'Ve", "'m", "'ll", "'LL", "'lL", "'d", "'x",
      "'\xC5\xBF", "''",
      " ", "  ", "   ", "\t", "\n", "\r\n", "\r", "\n\n", " \n", "\t\t", "\x0b", "\x0c",
      "\xC2\xA0", "\xE2\x80\x83", "\xE3\x80\x80", "\xC2\x85", "\xE2\x80\xA8", "\xE1\x9A\x80",
      "\xC3\xA9", "\xC3\x9F", "caf\xC3\xA9", "na\xC3\xAFve", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
      "\xCE\xB1\xCE\xB2\xCE\xB3", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D",
      "\xD9\xA3", "\xEF\xBC\x94", "\xC2\xB2", "\xC2\xBD", "\xE2\x85\xAB",
      "e\xCC\x81", "\xCC\x88", "\xE0\xA4\xB9\xE0\xA4\xBF",
      "\xE6\x97\xA5\xE6\x9C\xAC", "\xE8\xAA\x9E", "\xE3\x81\xAE", "\xE3\x82\xAB\xE3\x82\xBF",
      "\xED\x95\x9C\xEA\xB5\xAD", "\xE3\x80\x82", "\xEF\xBC\x81",
      "\xF0\x9F\x98\x80", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "\xE2\x9D\xA4\xEF\xB8\x8F",
      "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9",
      "\xE2\x80\x8B", "\xEF\xBB\xBF",
      std::string("\0", 1), "\x01", "\x1f", "\x7f", "<|endoftext|>", "<|im_start|>",
  };
  std::mt19937 rng(seed);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  std::vector<std::string> texts;
  for (std::size_t k = 0; k < count; ++k) {
    std::string text;
    const std::size_t n = 1 + pick(k % 10 == 0 ? 200 : 24);
    for (std::size_t i = 0; i < n; ++i) {
      if (pick(60) == 0) {  // a long run
        static const std::vector<std::string> units = {"a", "Zq", " ", "\t", "\n", " \n", "9", "!",
                                                       "\xE8\xAA\x9E", "\xC2\xA0", "\xF0\x9F\x98\x80"};
        const std::string& unit = units[pick(units.size())];
        for (std::size_t r = 50 + pick(400); r > 0; --r) text += unit;
      } else {
        text += atoms[pick(atoms.size())];
      }
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

// Encodes texts with the npm package's own encoder; nullopt when node or the
// package is missing.
std::optional<std::vector<std::vector<TokenId>>> reference_encode(const std::vector<std::string>& texts) {
  const std::string script = std::string(WENDRO_TOKENS_TEST_DIR) + "/reference_encode.cjs";
  process::Command command;
  command.argv = {"node", script, WENDRO_GPT_TOKENIZER_DIR};
  command.stdin_data = nlohmann::json(texts).dump();
  command.timeout = std::chrono::seconds(120);
  auto outcome = testing::run_command(command);
  if (!outcome || !outcome->success()) return std::nullopt;
  return nlohmann::json::parse(outcome->out).get<std::vector<std::vector<TokenId>>>();
}

// The published test plan of the npm package: 64 samples with their ids.
TEST(Cl100k, MatchesThePublishedTestPlan) {
  const std::string plan = read_file(std::string(WENDRO_GPT_TOKENIZER_DIR) + "/data/TestPlans.txt");
  std::istringstream in(plan);
  std::string line, encoding, sample;
  int checked = 0;
  while (std::getline(in, line)) {
    if (line.rfind("EncodingName: ", 0) == 0) encoding = line.substr(14);
    else if (line.rfind("Sample: ", 0) == 0) sample = line.substr(8);
    else if (line.rfind("Encoded: ", 0) == 0 && encoding == "cl100k_base") {
      const auto expected = nlohmann::json::parse(line.substr(9)).get<std::vector<TokenId>>();
      EXPECT_EQ(tokenizer().encode(sample), expected) << sample;
      EXPECT_EQ(count_tokens(sample), expected.size()) << sample;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 64);
}

TEST(Cl100k, MatchesTheReferenceEncoderOnMixedText) {
  std::vector<std::string> texts = random_texts(3000, 20261217);
  const std::string mixed = read_file(std::string(WENDRO_FIXTURES_DIR) + "/tokens/mixed.txt");
  ASSERT_FALSE(mixed.empty());
  texts.push_back(mixed);
  std::istringstream lines(mixed);
  for (std::string line; std::getline(lines, line);) texts.push_back(line);
  texts.push_back(std::string(100000, ' ') + "\xC3\xA9");  // the engine decides a long run
  texts.push_back(std::string(5000, '\n') + std::string(5000, ' ') + "x");
  texts.push_back(std::string(20000, 'a'));

  const auto expected = reference_encode(texts);
  if (!expected) GTEST_SKIP() << "node or the gpt-tokenizer package is not available";
  ASSERT_EQ(expected->size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(tokenizer().encode(texts[i]), (*expected)[i]) << "text #" << i << ": " << texts[i];
    ASSERT_EQ(count_tokens(texts[i]), (*expected)[i].size());
  }
}

// Texts of characters from all over the code space: letters, numbers, marks,
// white space, symbols, unassigned and private-use points of every plane.
std::vector<std::string> code_space_texts(std::size_t count, std::uint32_t seed) {
  std::mt19937 rng(seed);
  auto pick = [&](std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng); };
  static const std::vector<std::string> ascii = {" ", "  ", "\n", "\r\n", "\t", "'", "'s", "'ll", "a", "Z", "7", "42",
                                                 "!", "...", "_", "\x0b"};
  std::vector<std::string> texts;
  for (std::size_t k = 0; k < count; ++k) {
    std::string text;
    for (std::uint32_t i = 1 + pick(30); i > 0; --i) {
      if (pick(4) == 0) {
        text += ascii[pick(static_cast<std::uint32_t>(ascii.size()))];
        continue;
      }
      // Mostly the first planes, where scripts and symbols are.
      char32_t c = pick(3) == 0 ? pick(0x110000) : (pick(2) == 0 ? pick(0x3400) : pick(0x20000));
      if (c >= 0xD800 && c <= 0xDFFF) c = 0x3000;  // (an ideographic space instead of a surrogate)
      for (std::uint32_t r = pick(5) == 0 ? 1 + pick(6) : 1; r > 0; --r) utf8::append(text, c);
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

// Both hand-written paths of the pre-tokeniser must cut exactly where the
// engine cuts, at every character of every text.
TEST(Pretokenizer, HandWrittenPathsAgreeWithTheEngine) {
  auto pretokenizer = Pretokenizer::create();
  ASSERT_TRUE(pretokenizer) << pretokenizer.error().to_string();
  std::size_t decided = 0;
  std::vector<std::string> texts = random_texts(3000, 7);
  for (std::string& text : code_space_texts(3000, 11)) texts.push_back(std::move(text));
  for (const std::string& text : texts) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t p = 0; p < text.size(); ++p) {
      if (utf8::is_continuation(s[p])) continue;
      const std::size_t engine = (*pretokenizer)->engine_piece(s, p, text.size());
      ASSERT_EQ((*pretokenizer)->unicode_piece(s, p, text.size()), engine)
          << "at byte " << p << " of: " << ::testing::PrintToString(text);
      const std::size_t fast = Pretokenizer::ascii_piece(s, p, text.size());
      if (fast == 0) continue;
      ++decided;
      ASSERT_EQ(fast, engine) << "at byte " << p << " of: " << ::testing::PrintToString(text);
    }
  }
  EXPECT_GT(decided, 100000u);
}

// Base64 text of `bytes` characters, the same on every run (xorshift32).
std::string base64_text(std::size_t bytes) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::uint32_t seed = 0x2545F491;
  std::string text(bytes, '\0');
  for (char& c : text) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    c = kAlphabet[seed & 63];
  }
  return text;
}

// A text of `bytes` bytes or a little fewer made of units drawn at random.
std::string drawn(std::size_t bytes, const std::vector<std::string>& units, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string text;
  while (true) {
    const std::string& unit = units[std::uniform_int_distribution<std::size_t>(0, units.size() - 1)(rng)];
    if (text.size() + unit.size() > bytes) return text;
    text += unit;
  }
}

// Pieces far longer than a chunk of the long-piece merge, whose seams need
// the tokens around them merged again, and runs of one letter at the sizes
// where the merge changes its way, against the reference.
TEST(Cl100k, LongPiecesMatchTheReference) {
  std::vector<std::string> texts;
  for (std::size_t n : {24, 25, 128, 129, 2047, 2048, 2049, 4095, 4096, 4097, 6143, 6145, 65536, 65537, 70001})
    texts.push_back(std::string(n, 'x'));
  std::vector<std::string> lower, mixed, cyrillic, cjk, emoji, punctuation, blank;
  for (char c = 'a'; c <= 'z'; ++c) {
    lower.push_back(std::string(1, c));
    mixed.push_back(std::string(1, c));
    mixed.push_back(std::string(1, static_cast<char>(c - 'a' + 'A')));
  }
  for (const char* unit : {"the", "ing", "tion", "er", "qu"}) lower.push_back(unit);
  for (char32_t c = U'\u0430'; c <= U'\u044F'; ++c) utf8::append(cyrillic.emplace_back(), c);
  for (const char* unit : {"\xE7\x9A\x84", "\xE4\xB8\x80", "\xE6\x98\xAF", "\xE4\xB8\x8D", "\xE4\xBA\x86", "\xE4\xBA\xBA",
                           "\xE6\x88\x91", "\xE5\x9C\xA8", "\xE6\x9C\x89", "\xE4\xBB\x96", "\xE8\xBF\x99", "\xE4\xB8\xAD",
                           "\xE5\xA4\xA7", "\xE6\x9D\xA5", "\xE4\xB8\x8A", "\xE5\x9B\xBD", "\xE7\x94\x9F", "\xE5\xAD\xA6",
                           "\xE3\x81\xAE", "\xE3\x81\x99", "\xE3\x81\xBE", "\xE3\x82\xAB", "\xED\x95\x9C", "\xEA\xB5\xAD"})
    cjk.push_back(unit);
  for (const char* unit : {"\xF0\x9F\x98\x80", "\xF0\x9F\x8E\x89", "\xE2\x9D\xA4\xEF\xB8\x8F", "\xE2\x9C\xA8",
                           "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"})
    emoji.push_back(unit);
  for (const char* unit : {"=", "-", "*", "#", "~", "//", "{", "}", "();", "=>", "..."}) punctuation.push_back(unit);
  for (const char* unit : {" ", " ", "\t", "  ", "\xC2\xA0", "\xE3\x80\x80"}) blank.push_back(unit);
  texts.push_back(drawn(9000, lower, 1));
  texts.push_back(drawn(20000, mixed, 2));
  texts.push_back(drawn(15000, cyrillic, 3));
  texts.push_back(drawn(30000, cjk, 4));
  texts.push_back(drawn(20000, emoji, 5));
  texts.push_back(" " + drawn(12000, punctuation, 6) + "\n\n");
  texts.push_back(drawn(12000, blank, 7) + "x");
  texts.push_back(drawn(12000, blank, 8));
  std::string periodic;
  for (int i = 0; i < 7000; ++i) periodic += "abc";
  texts.push_back(periodic);
  texts.push_back(std::string(10000, '7'));
  texts.push_back(base64_text(10000));
  // Runs of a letter whose tokens repeat out of step with the chunks: after a
  // space or another lead, and a run of one letter turning into another.
  for (const char* lead : {" ", "'", "\xC3\xA9"})
    for (std::size_t n : {4097, 6000, 70001}) texts.push_back(lead + std::string(n, 'A'));
  texts.push_back(" " + std::string(9001, 'x') + std::string(9001, 'B'));

  const auto expected = reference_encode(texts);
  if (!expected) GTEST_SKIP() << "node or the gpt-tokenizer package is not available";
  ASSERT_EQ(expected->size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(tokenizer().encode(texts[i]), (*expected)[i]) << "text #" << i << " of " << texts[i].size() << " bytes";
    ASSERT_EQ(count_tokens(texts[i]), (*expected)[i].size()) << "text #" << i;
  }
}

// A run of one letter, a run of digits and base64 at the sizes where the way
// of counting changes: the count is the reference's, and a count up to a
// limit is exact up to it and limit + 1 past it; the first tokens up to a
// limit are the reference's first tokens.
TEST(TokenCounter, CountsUpToALimitAreExactAndStopPastIt) {
  std::vector<std::string> texts;
  for (std::size_t n : {24, 25, 128, 129, 4096, 4097, 65537}) {
    texts.push_back(std::string(n, 'x'));
    texts.push_back(std::string(n, '7'));
    texts.push_back(base64_text(n));
  }
  const auto expected = reference_encode(texts);
  if (!expected) GTEST_SKIP() << "node or the gpt-tokenizer package is not available";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& text = texts[i];
    const std::vector<TokenId>& ids = (*expected)[i];
    const std::uint64_t exact = ids.size();
    ASSERT_EQ(count_tokens(text), exact) << "text #" << i;
    for (std::uint64_t limit : {std::uint64_t{0}, exact / 2, exact - 1, exact, exact + 1, exact * 2}) {
      EXPECT_EQ(count_tokens_up_to(text, limit), std::min(exact, limit + 1)) << "text #" << i << ", limit " << limit;
      const std::vector<TokenId> first = tokenizer().encode_prefix(text, limit);
      ASSERT_GE(first.size(), std::min(exact, limit + 1)) << "text #" << i << ", limit " << limit;
      if (limit >= exact) {
        EXPECT_EQ(first, ids) << "text #" << i << ", limit " << limit;
      } else {
        EXPECT_TRUE(std::equal(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(limit + 1), ids.begin()))
            << "text #" << i << ", limit " << limit;
      }
    }
  }
}

// Texts of 16 MiB, as one tool call can carry: counted exactly (the counts
// are the reference's), counted against a budget, and cut to one, in time
// that follows their size.
TEST(TokenCounter, SixteenMebibytesAreCountedAndCutInTimeThatFollowsTheirSize) {
  constexpr std::size_t kBytes = 16u << 20;
  constexpr std::uint64_t kBudget = 24'000;
  struct Case {
    const char* shape;
    std::string text;
    std::uint64_t exact;      // the reference's count; 0: not counted in full here
    std::size_t cut_bytes;    // the length of the cut to kBudget tokens
  };
  std::vector<Case> cases = {
      {"one letter", std::string(kBytes, 'x'), 2'097'152, 8 * kBudget},
      {"white space", std::string(kBytes, ' '), 131'072, 128 * kBudget},
      {"digits", std::string(kBytes, '7'), 5'592'406, 3 * kBudget},
      {"base64", base64_text(kBytes), 0, 0},
  };
  // The base64 cut is the reference's first tokens, from its encoding of a
  // head that holds more than the budget.
  if (auto head = reference_encode({cases[3].text.substr(0, 64 * 1024)})) {
    ASSERT_GT(head->at(0).size(), kBudget);
    cases[3].cut_bytes = tokenizer().decode(std::span(head->at(0)).first(kBudget)).size();
  }
  for (const Case& c : cases) {
    const auto began = std::chrono::steady_clock::now();
    if (c.exact > 0) {
      EXPECT_EQ(count_tokens(c.text), c.exact) << c.shape;
    }
    EXPECT_EQ(count_tokens_up_to(c.text, kBudget), kBudget + 1) << c.shape;
    const std::string cut = truncate_to_tokens(c.text, kBudget);
    if (c.cut_bytes > 0) {
      EXPECT_EQ(cut.size(), c.cut_bytes) << c.shape;
    }
    EXPECT_EQ(count_tokens(cut), kBudget) << c.shape;
    const std::string middle = truncate_middle_to_tokens(c.text, kBudget, kCondenserBudgetMarker);
    EXPECT_LE(count_tokens(middle), kBudget) << c.shape;
    EXPECT_GT(count_tokens(middle), kBudget - 64) << c.shape;
    EXPECT_LT(std::chrono::steady_clock::now() - began, testing::scaled(std::chrono::seconds(3))) << c.shape;
  }
}

TEST(Cl100k, SpecialMarkersAreOrdinaryText) {
  EXPECT_EQ(tokenizer().encode("<|endoftext|>"), (std::vector<TokenId>{27, 91, 8862, 728, 428, 91, 29}));
  EXPECT_EQ(tokenizer().encode("hello <|endoftext|>"),
            (std::vector<TokenId>{15339, 83739, 8862, 728, 428, 91, 29}));
  EXPECT_EQ(count_tokens("<|endoftext|>"), 7u);
}

TEST(Cl100k, InvalidUtf8IsCountedByteByByteAndRoundTrips) {
  const std::vector<std::string> texts = {
      "\xFF", "abc\x80" "def", "caf\xC3", "\xED\xA0\x80 surrogate", "\xC0\xAF overlong",
      "\xF4\x90\x80\x80 too high", "ok \xE6\x97 cut", std::string("nul\0byte", 8)};
  for (const std::string& text : texts) {
    const auto ids = tokenizer().encode(text);
    EXPECT_EQ(tokenizer().decode(ids), text);
    EXPECT_EQ(count_tokens(text), ids.size());
    const std::string cut = truncate_to_tokens(text, ids.size() - 1);
    EXPECT_EQ(text.compare(0, cut.size(), cut), 0);
    EXPECT_EQ(utf8::valid_prefix(cut), cut.size()) << text;
  }
  EXPECT_EQ(tokenizer().encode("abc\x80"), (std::vector<TokenId>{13997, 222}));
}

TEST(TokenCounter, EmptyTextCountsZeroWithTheTokenizerAndOneWithout) {
  EXPECT_EQ(count_tokens(""), 0u);
  EXPECT_EQ(count_tokens_with(nullptr, ""), 1u);
}

TEST(TokenCounter, EstimateCountsFourCharactersPerToken) {
  const std::string cjk3 = "\xE6\x97\xA5";  // three bytes, one character
  std::string ten_cjk;
  for (int i = 0; i < 10; ++i) ten_cjk += cjk3;
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"a", 1}, {"abc", 1}, {"abcdefg", 1}, {"abcdefgh", 2}, {"abcdefghijkl", 3},
      {ten_cjk, 2}, {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(count_tokens_with(nullptr, text), expected) << text;
}

TEST(TokenCounter, EstimateTruncationCutsFourBytesPerTokenOnACharacterBoundary) {
  const std::string cjk = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x82\xAB";  // 5 chars, 15 bytes
  struct Case {
    std::string text;
    std::uint64_t max;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"abcdefgh", 2, "abcdefgh"},             // fits: estimate 2
      {"abcdefghijkl", 2, "abcdefgh"},         // 4 x 2 bytes
      {"abcdefghijkl", 0, ""},                 // max 0
      {"", 0, ""},                             // estimate 1 > 0, max 0
      {"abcdefghijklmnopqrstuvwxyz", 5, "abcdefghijklmnopqrst"},
      {"abcdefghijklmnopqrstuvwxyz", 6, "abcdefghijklmnopqrstuvwxyz"},  // estimate 6 fits
      {cjk + cjk + cjk, 2, cjk.substr(0, 6)},  // byte 8 is inside the third character: back to 6
      {"ab" + cjk + cjk + cjk, 1, "ab"},       // byte 4 inside the third character: back to 2
      {cjk + cjk + cjk, 1, cjk.substr(0, 3)},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80" + std::string(16, 'x'), 1,
       "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    const std::string cut = truncate_to_tokens_with(nullptr, c.text, c.max);
    EXPECT_EQ(cut, c.expected) << c.text << " / " << c.max;
    if (!cut.empty()) {
      EXPECT_LE(count_tokens_with(nullptr, cut), c.max);
    }
  }
}

TEST(TokenCounter, EstimateCutThatReachesTheStartGivesEmptyText) {
  // Byte 4 continues a sequence all the way back to byte 0 only for broken
  // text; the cut must still end empty rather than inside a character.
  const std::string broken = "\xE6" + std::string(15, '\x80') + "abcdefgh";  // 9 characters
  EXPECT_EQ(truncate_to_tokens_with(nullptr, broken, 1), "");
}

TEST(TokenCounter, TruncationKeepsFittingTextByteForByte) {
  const std::string text = "Hello, world! \xF0\x9F\x8C\x8D  \n";
  const std::uint64_t n = count_tokens(text);
  EXPECT_EQ(truncate_to_tokens(text, n), text);
  EXPECT_EQ(truncate_to_tokens(text, n + 100), text);
  EXPECT_EQ(truncate_to_tokens("", 0), "");
  EXPECT_EQ(truncate_to_tokens(text, 0), "");
}

TEST(TokenCounter, TruncationNeverSplitsACharacter) {
  // "🌍" is three tokens over four bytes: a cut after one or two of them
  // would fall inside the character.
  EXPECT_EQ(tokenizer().encode("\xF0\x9F\x8C\x8D").size(), 3u);
  EXPECT_EQ(truncate_to_tokens("Hi \xF0\x9F\x8C\x8D there", 1), "Hi");
  EXPECT_EQ(truncate_to_tokens("Hi \xF0\x9F\x8C\x8D there", 2), "Hi");
  EXPECT_EQ(truncate_to_tokens("Hi \xF0\x9F\x8C\x8D there", 3), "Hi");
  EXPECT_EQ(truncate_to_tokens("Hi \xF0\x9F\x8C\x8D there", 4), "Hi \xF0\x9F\x8C\x8D");
  EXPECT_EQ(truncate_to_tokens("\xF0\x9F\x8C\x8D", 2), "");
}

// Against the rule itself: the longest decodable prefix of the first n tokens.
TEST(TokenCounter, TruncationIsTheLongestValidTokenPrefix) {
  for (const std::string& text : random_texts(300, 99)) {
    const auto ids = tokenizer().encode(text);
    for (std::uint64_t max = 0; max <= ids.size(); max += 1 + max / 8) {
      std::string expected;
      if (max >= ids.size()) {
        expected = text;
      } else {
        for (std::uint64_t n = max; n > 0; --n) {
          const std::string bytes = tokenizer().decode(std::span(ids).first(n));
          if (utf8::valid_prefix(bytes) == bytes.size()) {
            expected = bytes;
            break;
          }
        }
      }
      ASSERT_EQ(truncate_to_tokens(text, max), expected) << text << " / " << max;
    }
  }
}

// A count against a limit skips a long piece whose bytes alone prove it
// passes the limit: the proof is sound at its edge. A run of em dashes is
// made of the longest tokens of its byte classes, so its count is its least;
// the other pieces are letters of one or more scripts, white space and
// punctuation.
TEST(TokenCounter, ALimitThatALongPieceProvesPassedIsExactAtItsEdge) {
  std::mt19937 rng(48);
  std::string letters, cyrillic;
  for (int i = 0; i < 60'000; ++i) letters += static_cast<char>('a' + rng() % 26);
  for (int i = 0; i < 30'000; ++i) utf8::append(cyrillic, static_cast<char32_t>(U'\u0430' + rng() % 32));
  std::string dashes;
  for (int i = 0; i < 20'000; ++i) dashes += "\xE2\x80\x94";
  const std::vector<std::string> texts = {" " + letters, "'" + std::string(50'000, 'Q'), " " + cyrillic, dashes,
                                          " " + dashes + "x", std::string(40'000, ' ') + "x",
                                          " " + drawn(40'000, {"=", "-", "*", "#", "~"}, 10)};
  for (const std::string& text : texts) {
    const std::uint64_t exact = tokenizer().encode(text).size();
    const std::uint64_t least = text.size() / 48;
    for (std::uint64_t limit : {least - 1, least, least + 1, exact - 1, exact, exact + 1})
      EXPECT_EQ(count_tokens_up_to(text, limit), std::min(exact, limit + 1)) << text.substr(0, 8) << ", limit " << limit;
  }
  EXPECT_EQ(tokenizer().encode(dashes).size(), dashes.size() / 48);
}

// A long piece is counted once and its count reused: counted again, alone,
// quoted in another text and against a limit at its count's edge, it counts
// as its encoding does (which never reuses a count), and a piece that
// differs from it in its last byte only has a count of its own.
TEST(TokenCounter, ALongPieceCountedAgainCountsAsItsEncoding) {
  std::mt19937 rng(116);
  std::string letters;
  for (int i = 0; i < 100'000; ++i) letters += static_cast<char>('a' + rng() % 26);
  const std::vector<std::string> pieces = {" " + letters, "'" + std::string(70'001, 'A'),
                                           " " + drawn(90'000, {"=", "-", "*", "#", "~"}, 9)};
  for (const std::string& piece : pieces) {
    std::string changed = piece;
    char& last = changed.back();
    last = std::isalpha(static_cast<unsigned char>(last)) ? (last == 'a' ? 'b' : 'a') : (last == '=' ? '-' : '=');
    const std::vector<std::string> texts = {piece, piece, "echo" + piece + "\"", changed, "x = \"" + changed + "\";"};
    for (const std::string& text : texts) {
      const std::uint64_t exact = tokenizer().encode(text).size();
      ASSERT_EQ(count_tokens(text), exact) << text.substr(0, 24);
      for (std::uint64_t limit : {exact - 1, exact, exact + 1})
        EXPECT_EQ(count_tokens_up_to(text, limit), std::min(exact, limit + 1)) << text.substr(0, 24) << ", limit " << limit;
    }
  }
}

TEST(TokenCounter, ConcurrentFirstUseCreatesOneTokenizer) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  std::vector<const Cl100k*> seen(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      seen[t] = shared_tokenizer();
      for (int i = 0; i < 200; ++i)
        if (count_tokens("Hello, World! How are you today? \xF0\x9F\x8C\x8D") != 12) ++wrong;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  for (const Cl100k* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_NE(seen[0], nullptr);
}

}  // namespace
}  // namespace wendro::tokens
