/*
 * Checks the tokenizer against encodings that a Python script computes and against cases worked
 * out by hand. The script's output is parsed once and shared read-only; fixture() picks an entry
 * by name and load() turns its tokenizer document into a Tokenizer. Tests that need other settings
 * edit a copy of that document first, so one test cannot change what another reads. Besides tokens
 * and ids, many cases compare byte offsets into the original text, which show whether normalising
 * and splitting kept track of where each piece came from. The later tests cover refusals:
 * unsupported components, malformed JSON, invalid UTF-8 and unreadable or oversized files.
 */
#include "lumolib/embedding/tokenizer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <nlohmann/json.hpp>

#include "tests/support/harness.hpp"
#include "tests/support/children.hpp"
#include "wendro/core/process.hpp"

namespace lumolib::embedding {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using wendro::testing::TempDir;

// The fixtures of make_tokenizer_fixtures.py, generated once per run.
const json& fixtures() {
  // A function-local static is initialised once, even with concurrent callers, so the script runs
  // at the first use and later tests reuse its document.
  static const json doc = [] {
    wendro::process::Command command;
    command.argv = {"/usr/bin/python3", std::string(WENDRO_TOKENIZER_FIXTURES) + "/make_tokenizer_fixtures.py"};
    command.stdin_null = true;
    // A script that hangs is given up after a minute instead of stalling the whole test run.
    command.timeout = std::chrono::seconds(60);
    auto outcome = wendro::testing::run_command(command);
    // Two failures are told apart: the command could not be run at all (the Result holds an
    // error), or it ran and ended badly (its stderr is shown).
    if (!outcome || !outcome->success()) {
      ADD_FAILURE() << "fixture script failed: " << (outcome ? outcome->err : outcome.error().to_string());
      // The empty list keeps the shape that fixture() walks, so a later lookup fails with the
      // fixture's name and not on a missing key.
      return json::object({{"fixtures", json::array()}});
    }
    // parse throws on output that is not JSON. An exception here leaves the static uninitialised,
    // so the next call would run the script again.
    return json::parse(outcome->out);
  }();
  return doc;
}

// The reference points into the static document and stays valid for the whole run. An unknown name
// records a failure and yields a null value, which a caller can test with is_null().
const json& fixture(std::string_view name) {
  for (const auto& f : fixtures()["fixtures"])
    if (f["name"] == name) return f;
  // Static because it is returned by reference; a plain local would be gone by the time the caller
  // reads it.
  static const json none;
  ADD_FAILURE() << "no fixture " << name;
  return none;
}

// Goes through the JSON text, so the real parser is exercised. ASSERT_TRUE cannot stand here: it
// expands to a bare return, which a function with a result does not allow.
Tokenizer load(const json& tokenizer_json) {
  auto t = Tokenizer::from_json(tokenizer_json.dump());
  EXPECT_TRUE(t) << t.error().to_string();
  return *t;
}

// Each entry is a two-element list, the first byte and the byte past the last one. A one-letter
// text "a" has [0, 1].
std::vector<std::pair<size_t, size_t>> offsets_of(const json& list) {
  std::vector<std::pair<size_t, size_t>> out;
  for (const auto& o : list) out.emplace_back(o[0].get<size_t>(), o[1].get<size_t>());
  return out;
}

class FixtureTable : public ::testing::TestWithParam<std::string> {};

// Every text of a fixture encodes to the ids, tokens, type ids and byte
// offsets of the reference, with and without special tokens, truncated to the
// fixture's model_max_length; the tokenizer is read from a file.
TEST_P(FixtureTable, MatchesTheReferenceEncodings) {
  const json& f = fixture(GetParam());
  // A null fixture has none of the members read below, so the test has to end here.
  ASSERT_FALSE(f.is_null());
  TempDir dir;
  wendro::testing::write_text(dir / "tokenizer.json", f["tokenizer"].dump(2));
  auto loaded = load_tokenizer_file(dir / "tokenizer.json");
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  Tokenizer tokenizer = *loaded;
  // A null limit means that the fixture is encoded uncut. The key itself must be present, since
  // operator[] on a const json object does not insert a missing one.
  if (!f["model_max_length"].is_null()) tokenizer.set_truncation(f["model_max_length"].get<size_t>());
  // Without this an empty case list would let the loop pass without comparing anything.
  ASSERT_GT(f["cases"].size(), 0u);
  for (const auto& c : f["cases"]) {
    const std::string text = c["text"];
    const bool add = c["add_special_tokens"];
    // Dumping the text as JSON escapes quotes and control characters, so a failing whitespace case
    // can still be read in the trace.
    SCOPED_TRACE(::testing::Message() << GetParam() << " text " << json(text).dump() << " special " << add);
    auto e = tokenizer.encode(text, add);
    ASSERT_TRUE(e) << e.error().to_string();
    EXPECT_EQ(e->tokens, c["tokens"].get<std::vector<std::string>>());
    EXPECT_EQ(e->ids, c["ids"].get<std::vector<int64_t>>());
    EXPECT_EQ(e->offsets, offsets_of(c["offsets"]));
    EXPECT_EQ(e->type_ids, c["type_ids"].get<std::vector<int64_t>>());
    // Padding is off, so the mask must hold a one for each id.
    EXPECT_EQ(e->attention_mask, std::vector<int64_t>(e->ids.size(), 1));
  }
}

// These names must match the "name" members that the script writes; a name it does not write fails
// in fixture().
INSTANTIATE_TEST_SUITE_P(Tokenizer, FixtureTable, ::testing::Values("bert", "bert_template", "gpt2", "roberta"));

TEST(Tokenizer, TruncationKeepsTheSpecialTokensWithinTheLimit) {
  Tokenizer t = load(fixture("bert")["tokenizer"]);
  const std::string text = "the quick brown fox jumps over the lazy dog";
  // The two special tokens count towards the limit: 5 − 2 leaves room for the first three word
  // pieces.
  t.set_truncation(5);
  auto e = t.encode(text);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->tokens, (std::vector<std::string>{"[CLS]", "the", "quick", "brown", "[SEP]"}));
  // A limit below the special tokens keeps only those; the checked setter refuses it.
  t.set_truncation(1);
  EXPECT_EQ(t.encode(text)->tokens, (std::vector<std::string>{"[CLS]", "[SEP]"}));
  // The edge of the checked setter: a limit of 2 is used up by [CLS] and [SEP] and is refused,
  // while 3 leaves one piece and is accepted.
  auto refused = t.set_truncation_checked(2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "truncation to 2 tokens leaves no room beside the 2 special tokens");
  ASSERT_TRUE(t.set_truncation_checked(3));
  EXPECT_EQ(t.encode(text)->size(), 3u);
  // A copy keeps its own setting.
  Tokenizer copy = t;
  // Without a limit the nine words give 12 tokens: the two special ones and ten pieces, so one
  // word is split in two. The original must still cut to 3 afterwards.
  copy.set_truncation(std::nullopt);
  EXPECT_EQ(copy.encode(text)->size(), 12u);
  EXPECT_EQ(t.encode(text)->size(), 3u);
  // A default-constructed tokenizer has read no document, and encoding with it has to fail rather
  // than return an empty result.
  EXPECT_FALSE(Tokenizer().encode(text));
}

TEST(Tokenizer, BatchesPadToTheLongestWithThePadToken) {
  Tokenizer t = load(fixture("bert")["tokenizer"]);
  t.set_padding(true);
  // The longest text has four words plus two special tokens, so the batch is 6 wide. "hello world"
  // has 4 tokens and gets 2 pads; the empty text has its 2 special tokens and gets 4.
  auto batch = t.encode_batch({"hello world", "the quick brown fox", ""});
  ASSERT_TRUE(batch) << batch.error().to_string();
  ASSERT_EQ(batch->size(), 3u);
  // The vectors of an encoding run in parallel, one entry per token, so padding has to lengthen
  // them together.
  for (const auto& e : *batch) {
    EXPECT_EQ(e.size(), 6u);
    EXPECT_EQ(e.type_ids.size(), 6u);
    EXPECT_EQ(e.offsets.size(), 6u);
    EXPECT_EQ(e.tokens.size(), 6u);
  }
  const auto& first = (*batch)[0];
  EXPECT_EQ(first.tokens, (std::vector<std::string>{"[CLS]", "hello", "world", "[SEP]", "[PAD]", "[PAD]"}));
  EXPECT_EQ(first.attention_mask, (std::vector<int64_t>{1, 1, 1, 1, 0, 0}));
  // By default the pad id is the one that the vocabulary gives to [PAD].
  EXPECT_EQ(first.ids[4], *t.token_to_id("[PAD]"));
  EXPECT_EQ((*batch)[2].attention_mask, (std::vector<int64_t>{1, 1, 0, 0, 0, 0}));

  // Chosen settings: the caller's pad token and id.
  PaddingSettings settings;
  settings.pad_token = "<pad>";
  settings.pad_id = 77;
  t.set_padding(settings);
  // "hello" has 3 tokens and its neighbour 4, so the last entry of the first encoding is the one
  // pad added.
  batch = t.encode_batch({"hello", "hello world"});
  EXPECT_EQ((*batch)[0].ids.back(), 77);
  EXPECT_EQ((*batch)[0].tokens.back(), "<pad>");
  t.set_padding(false);
  batch = t.encode_batch({"hello", "hello world"});
  // With padding off again the encodings keep their own lengths: [CLS], hello, [SEP].
  EXPECT_EQ((*batch)[0].size(), 3u);
  // An empty batch succeeds with an empty list. There is no longest entry to pad to, so this case
  // must not reach for one.
  EXPECT_TRUE(t.encode_batch({})->empty());
}

TEST(Tokenizer, SettingsOfTheDocumentApplyAndAreWrittenBackWithoutTruncation) {
  // A copy, since the edits below must not reach the fixture document that the other tests share.
  json doc = fixture("bert")["tokenizer"];
  doc["truncation"] = {{"direction", "Right"}, {"max_length", 4}, {"strategy", "LongestFirst"}, {"stride", 0}};
  // The pad token is deliberately not the usual one, so the ids below show whether the document's
  // own padding settings were used.
  doc["padding"] = {{"strategy", "BatchLongest"}, {"direction", "Right"}, {"pad_to_multiple_of", nullptr},
                    {"pad_id", 3}, {"pad_type_id", 0}, {"pad_token", "[SEP]"}};
  // Indented text matters here: the checks further down compare the written form byte for byte,
  // layout included.
  const std::string text = doc.dump(2);
  auto t = Tokenizer::from_json(text);
  ASSERT_TRUE(t) << t.error().to_string();
  // The document's limit of 4 holds without a call to set_truncation: two special tokens and two
  // words remain.
  EXPECT_EQ(t->truncation(), 4u);
  EXPECT_EQ(t->encode("the quick brown fox")->tokens,
            (std::vector<std::string>{"[CLS]", "the", "quick", "[SEP]"}));
  auto batch = t->encode_batch({"a", "a"});
  t->set_padding(true);
  batch = t->encode_batch({"a", "the quick brown"});
  // The second text would have 5 tokens and is cut to 4, so "a" with its 3 tokens gets one pad.
  // Its id 3 comes from the document and must survive set_padding(true); the 3 before it is [SEP].
  EXPECT_EQ((*batch)[0].ids, (std::vector<int64_t>{2, *t->token_to_id("a"), 3, 3}));

  // Written back: the same text, but for a null truncation.
  const std::string written = t->to_json_without_truncation();
  json expected = json::parse(text);
  expected["truncation"] = nullptr;
  EXPECT_EQ(json::parse(written), expected);
  // The text before the member must come back unchanged, byte for byte. Comparing parsed documents
  // alone would miss a change in spacing or order.
  const auto at = text.find("\"truncation\"");
  EXPECT_EQ(written.substr(0, at), text.substr(0, at));
  EXPECT_THAT(written, HasSubstr("\"truncation\": null,"));
  auto reread = Tokenizer::from_json(written);
  ASSERT_TRUE(reread) << reread.error().to_string();
  EXPECT_EQ(reread->truncation(), std::nullopt);
  // The limit is gone after rereading: four words and two special tokens. Writing the reread
  // document once more must change nothing.
  EXPECT_EQ(reread->encode("the quick brown fox")->size(), 6u);
  EXPECT_EQ(reread->to_json_without_truncation(), written);

  // A document without the member gets a null one.
  json bare = fixture("bert")["tokenizer"];
  // Erasing the member differs from setting it to null: the writer now has to insert it and not
  // just replace a value.
  bare.erase("truncation");
  auto without = Tokenizer::from_json(bare.dump());
  ASSERT_TRUE(without);
  const json back = json::parse(without->to_json_without_truncation());
  EXPECT_TRUE(back.contains("truncation") && back["truncation"].is_null());
  EXPECT_EQ(back["model"], bare["model"]);

  // A byte order mark before the document stays where it is.
  auto marked = Tokenizer::from_json("\xEF\xBB\xBF" + text);
  ASSERT_TRUE(marked) << marked.error().to_string();
  EXPECT_EQ(marked->to_json_without_truncation(), "\xEF\xBB\xBF" + written);
}

// One tokenizer serves many threads at once (the shared model's copy does).
TEST(Tokenizer, EncodesFromManyThreadsAtOnce) {
  const json& f = fixture("gpt2");
  Tokenizer t = load(f["tokenizer"]);
  std::vector<std::string> texts;
  std::vector<std::vector<int64_t>> expected;
  for (const auto& c : f["cases"]) {
    texts.push_back(c["text"]);
    // The expected ids come from the reference and not from a first run here, so an error that is
    // the same in every thread is caught too.
    expected.push_back(c["ids"].get<std::vector<int64_t>>());
  }
  // The threads count into an atomic and the one assertion follows the joins, so a mismatch does
  // not flood the log from several threads.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < 4; ++n)
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round)
        for (size_t i = 0; i < texts.size(); ++i) {
          auto e = t.encode(texts[i], f["cases"][i]["add_special_tokens"].get<bool>());
          // The test for failure comes first, because ids may be read only from a successful
          // result. A failed encoding counts as a mismatch.
          if (!e || e->ids != expected[i]) ++mismatches;
        }
    });
  // The threads hold references to locals of this test, so they must end before it returns.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Hand-worked cases of the added-token flags on the fixture's WordPiece
// tokenizer.
TEST(Tokenizer, AddedTokenFlags) {
  json doc = fixture("bert")["tokenizer"];
  // Appends to the document's existing added tokens, so the fixture's own ones stay. All additions
  // must be made before load(doc) reads the document.
  auto add = [&](std::string content, int64_t id, bool single_word, bool lstrip, bool rstrip, bool normalized) {
    doc["added_tokens"].push_back({{"id", id}, {"content", content}, {"single_word", single_word},
                                   {"lstrip", lstrip}, {"rstrip", rstrip}, {"normalized", normalized},
                                   {"special", false}});
  };
  // Stripping on both sides takes the neighbouring spaces into the token: in "a <x> b" the marker
  // is at 2 to 5, but its offsets are 1 to 6.
  add("<x>", 500, false, true, true, false);
  add("dogs", 501, true, false, false, true);    // normalised: matches "DOGS" after lower-casing
  // Matched against the raw text: "hello world" is one token over bytes 0 to 11, while "Hello
  // world" does not match and goes through lower-casing and WordPiece as two words.
  add("hello world", 502, false, false, false, false);
  Tokenizer t = load(doc);
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
    std::vector<std::pair<size_t, size_t>> offsets;
  };
  // In "hotdogs" the letters "dogs" start at byte 12, right after a "t". A single-word token must
  // not match inside a word, so the whole word is spelled out in pieces.
  const std::vector<Case> cases = {
      {"a <x> b", {"a", "<x>", "b"}, {{0, 1}, {1, 6}, {6, 7}}},
      {"DOGS and hotdogs", {"dogs", "and", "h", "##o", "##t", "##d", "##o", "##g", "##s"},
       {{0, 4}, {5, 8}, {9, 10}, {10, 11}, {11, 12}, {12, 13}, {13, 14}, {14, 15}, {15, 16}}},
      {"Hello world", {"hello", "world"}, {{0, 5}, {6, 11}}},  // not normalised: case matters
      {"hello world!", {"hello world", "!"}, {{0, 11}, {11, 12}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = t.encode(c.text, false);
    ASSERT_TRUE(e) << e.error().to_string();
    EXPECT_EQ(e->tokens, c.tokens);
    EXPECT_EQ(e->offsets, c.offsets);
  }
  // The lookups cover added tokens as well as the model's vocabulary, and a token found in neither
  // gives no value.
  EXPECT_EQ(t.token_to_id("<x>"), 500);
  EXPECT_EQ(t.id_to_token(501), "dogs");
  EXPECT_EQ(t.token_to_id("quick"), fixture("bert")["tokenizer"]["model"]["vocab"]["quick"].get<int64_t>());
  EXPECT_EQ(t.token_to_id("nope"), std::nullopt);
}

// A sentencepiece-style BPE over Metaspace with a Replace and NFKC normaliser,
// Digits and a Split pattern: the rules the fixtures do not reach.
TEST(Tokenizer, MetaspaceSplitAndReplaceRules) {
  json vocab = json::object();
  // The literals are split after "\x81" because a following "a" is itself a hex digit and would be
  // read as part of the escape.
  for (const std::string t : {"<unk>", "\xe2\x96\x81", "a", "b", "c", "1", "2", "-", "\xe2\x96\x81" "a", "ab",
                              "\xe2\x96\x81" "ab", "fi"})
    vocab[t] = vocab.size();
  // The order of the steps decides the result: "_" must become "-" before the Split rule looks for
  // it, and the digits are separated before Metaspace turns spaces into "▁". For " ab" the merges
  // run "▁"+"a", then "▁a"+"b".
  json doc = {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens", json::array()},
      {"normalizer",
       {{"type", "Sequence"},
        {"normalizers",
         {{{"type", "NFKC"}},
          {{"type", "Replace"}, {"pattern", {{"String", "_"}}}, {"content", "-"}},
          {{"type", "Strip"}, {"strip_left", true}, {"strip_right", true}}}}}},
      {"pre_tokenizer",
       {{"type", "Sequence"},
        {"pretokenizers",
         {{{"type", "Split"}, {"pattern", {{"Regex", "-"}}}, {"behavior", "Isolated"}, {"invert", false}},
          {{"type", "Digits"}, {"individual_digits", true}},
          {{"type", "Metaspace"}, {"replacement", "\xe2\x96\x81"}, {"prepend_scheme", "first"}, {"split", true}}}}}},
      {"post_processor", nullptr},
      {"decoder", {{"type", "Metaspace"}}},
      {"model",
       {{"type", "BPE"}, {"unk_token", "<unk>"}, {"fuse_unk", true}, {"vocab", vocab},
        {"merges", json::array({json::array({"\xe2\x96\x81", "a"}), json::array({"a", "b"}),
                                json::array({"\xe2\x96\x81" "a", "b"})})}}},
  };
  Tokenizer t = load(doc);
  // "ﬁ" (U+FB01) becomes "fi" under NFKC; "_" becomes "-"; the leading and
  // trailing spaces go, so the first piece no longer starts the input and gets
  // no "▁"; "zzfi" has no symbols in the vocabulary and fuses into one <unk>.
  auto e = t.encode("  ab_12 ab zz\xef\xac\x81 ", false);
  ASSERT_TRUE(e) << e.error().to_string();
  // "fi" is in the vocabulary but cannot be reached: BPE starts from single characters, "f" and
  // "i" are not among them, and no merge makes "fi".
  EXPECT_EQ(e->tokens, (std::vector<std::string>{"ab", "-", "1", "2", "\xe2\x96\x81" "ab",
                                                 "\xe2\x96\x81", "<unk>"}));
  // Offsets count bytes of the input, not of the normalised text. The last token covers "zz" at 11
  // and 12 and the three-byte ligature at 13 to 15, and so ends at 16.
  EXPECT_EQ(e->offsets, (std::vector<std::pair<size_t, size_t>>{
                            {2, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 10}, {10, 11}, {11, 16}}));
}

// The five ways a Split rule treats what its pattern matches. A WordPiece
// model over single characters shows where the pieces are: a piece's first
// token has no "##".
TEST(Tokenizer, SplitBehaviours) {
  json vocab = json::object();
  // Each character is entered plain and with "##", so any run of these characters can be spelled
  // and [UNK] does not hide a boundary.
  for (char c : std::string("abcdefghijklmnopqrstuvwxyz-")) {
    // The right side of an assignment is evaluated first, so the size is taken before the key is
    // inserted: "a" gets 0, "##a" 1, "b" 2.
    vocab[std::string(1, c)] = vocab.size();
    vocab["##" + std::string(1, c)] = vocab.size();
  }
  vocab["[UNK]"] = vocab.size();
  // With no normaliser and no post-processor, the pre-tokenizer under test alone decides where
  // pieces begin.
  auto tokenizer_for = [&](const json& pre) {
    return load({{"added_tokens", json::array()},
                 {"normalizer", nullptr},
                 {"pre_tokenizer", pre},
                 {"post_processor", nullptr},
                 {"model", {{"type", "WordPiece"}, {"unk_token", "[UNK]"}, {"vocab", vocab}}}});
  };
  struct Case {
    std::string behavior;
    bool invert;
    std::vector<std::string> tokens;
  };
  // For "to-fin--cut", MergedWithPrevious gives "to-", "fin-", "-", "cut": the second of two
  // hyphens has no text before it to join. MergedWithNext gives "to", "-fin", "-", "-cut".
  // Contiguous keeps "--" as one piece. Inverted, the letters count as the match and are removed.
  const std::vector<Case> cases = {
      {"Removed", false, {"t", "##o", "f", "##i", "##n", "c", "##u", "##t"}},
      {"Isolated", false, {"t", "##o", "-", "f", "##i", "##n", "-", "-", "c", "##u", "##t"}},
      {"MergedWithPrevious", false, {"t", "##o", "##-", "f", "##i", "##n", "##-", "-", "c", "##u", "##t"}},
      {"MergedWithNext", false, {"t", "##o", "-", "##f", "##i", "##n", "-", "-", "##c", "##u", "##t"}},
      {"Contiguous", false, {"t", "##o", "-", "f", "##i", "##n", "-", "##-", "c", "##u", "##t"}},
      {"Removed", true, {"-", "-", "-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behavior + (c.invert ? " inverted" : ""));
    Tokenizer t = tokenizer_for({{"type", "Split"}, {"pattern", {{"String", "-"}}}, {"behavior", c.behavior},
                                 {"invert", c.invert}});
    auto e = t.encode("to-fin--cut", false);
    ASSERT_TRUE(e) << e.error().to_string();
    EXPECT_EQ(e->tokens, c.tokens);
  }

  // Whitespace: runs of word characters and runs of other non-space characters.
  Tokenizer ws = tokenizer_for({{"type", "Whitespace"}});
  auto e = ws.encode("ab--cd  e", false);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->tokens, (std::vector<std::string>{"a", "##b", "-", "##-", "c", "##d", "e"}));
  // The two spaces at bytes 6 and 7 belong to no token, so the offsets jump from 6 to 8.
  EXPECT_EQ(e->offsets, (std::vector<std::pair<size_t, size_t>>{{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {8, 9}}));
}

TEST(Tokenizer, RefusesUnknownComponentsAndMalformedDocuments) {
  const json base = fixture("bert")["tokenizer"];
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    std::string message;
  };
  // Each entry changes one thing in a document that otherwise loads, so the message can be traced
  // to that change.
  const std::vector<Case> cases = {
      {"normalizer", [](json& d) { d["normalizer"] = {{"type", "ByteLevel"}}; },
       "unsupported normalizer type `ByteLevel`"},
      {"pre-tokenizer", [](json& d) { d["pre_tokenizer"] = {{"type", "UnicodeScripts"}}; },
       "unsupported pre_tokenizer type `UnicodeScripts`"},
      {"model", [](json& d) { d["model"]["type"] = "WordLevel"; }, "unsupported model type `WordLevel`"},
      {"post-processor", [](json& d) { d["post_processor"] = {{"type", "Shuffle"}}; },
       "unsupported post_processor type `Shuffle`"},
      {"nested", [](json& d) { d["normalizer"] = {{"type", "Sequence"}, {"normalizers", {{{"type", "Weird"}}}}}; },
       "unsupported normalizer type `Weird`"},
      {"no model", [](json& d) { d.erase("model"); }, "tokenizer: missing field `model`"},
      {"bad flag", [](json& d) { d["normalizer"]["lowercase"] = "yes"; },
       "BertNormalizer: `lowercase` must be a boolean"},
      {"bad id", [](json& d) { d["model"]["vocab"]["the"] = -1; },
       "WordPiece: the id of token `the` must be an unsigned integer"},
      {"bad regex", [](json& d) { d["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"Regex", "(a"}}},
                                                        {"behavior", "Isolated"}}; },
       "Split: invalid pattern (a"},
      {"template", [](json& d) { d["post_processor"] = {{"type", "TemplateProcessing"},
                                                         {"single", {{{"SpecialToken", {{"id", "[X]"}, {"type_id", 0}}}}}},
                                                         {"special_tokens", json::object()}}; },
       "TemplateProcessing: missing special token `[X]`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case; otherwise the faults would pile up and an earlier one would be
    // reported.
    json doc = base;
    c.change(doc);
    auto t = Tokenizer::from_json(doc.dump());
    ASSERT_FALSE(t);
    // The outermost message is the same for each fault, and the detail sits deeper in the chain.
    EXPECT_EQ(t.error().outermost(), "invalid tokenizer.json");
    EXPECT_THAT(t.error().to_string(), HasSubstr(c.message));
  }
  // In turn: no text, an object cut short, a list instead of an object, a repeated key, and lists
  // nested a thousand deep.
  for (const std::string& text : std::vector<std::string>{"", "{", "[1, 2]", "{\"model\": 1, \"model\": 2}", std::string(1000, '[')}) {
    SCOPED_TRACE(text.substr(0, 20));
    auto t = Tokenizer::from_json(text);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().outermost(), "invalid tokenizer.json");
  }
  // Parsers often let the last of two equal keys win without a word; here the repetition itself
  // must be reported.
  EXPECT_THAT(Tokenizer::from_json("{\"model\": 1, \"model\": 2}").error().to_string(),
              HasSubstr("duplicate field `model`"));
  EXPECT_THAT(Tokenizer::from_json(std::string(1000, '[')).error().to_string(), HasSubstr("recursion limit"));
}

TEST(Tokenizer, RefusesTextThatIsNotUtf8) {
  Tokenizer t = load(fixture("bert")["tokenizer"]);
  // The byte 0xff occurs nowhere in UTF-8. In the batch below, 0xc3 opens a two-byte character
  // that never comes, and that one text fails the whole batch.
  auto e = t.encode("abc\xff");
  ASSERT_FALSE(e);
  EXPECT_THAT(e.error().to_string(), HasSubstr("not valid UTF-8"));
  EXPECT_FALSE(t.encode_batch({"ok", "\xc3"}));
}

TEST(Tokenizer, FileReadsAreBounded) {
  TempDir dir;
  auto missing = load_tokenizer_file(dir / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().to_string(), HasSubstr("Failed to read " + (dir / "none.json").string()));

  const auto big = dir / "big.json";
  { std::ofstream(big) << "{"; }
  // One byte past the limit is the smallest size that has to be refused.
  std::filesystem::resize_file(big, Tokenizer::kMaxFileBytes + 1);  // sparse: costs no disk
  auto refused = load_tokenizer_file(big);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().to_string(), HasSubstr("larger than"));

  // A directory exists but cannot be read as a file, and is reported like a missing one.
  auto folder = load_tokenizer_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_THAT(folder.error().to_string(), HasSubstr("Failed to read"));

  // This file can be read but its JSON breaks off, so the error is the one from_json gives and not
  // a read error.
  wendro::testing::write_text(dir / "bad.json", "{\"model\": ");
  auto bad = load_tokenizer_file(dir / "bad.json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().outermost(), "invalid tokenizer.json");
}

}  // namespace
}  // namespace lumolib::embedding
