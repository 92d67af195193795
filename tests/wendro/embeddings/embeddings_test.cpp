// The shared embedding service's parts in one process: the records on the
// wire, the vector cache and its file, splitting, and the owner's service
// and the client against each other and against a scripted owner.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "lumolib/embedding/tokenizer.hpp"
#include "wendro/core/utf8.hpp"
#include "tests/support/harness.hpp"
#include "tests/wendro/embeddings/model_fixture.hpp"
#include "tests/wendro/embeddings/support.hpp"
#include "wendro/embeddings/cache.hpp"
#include "wendro/embeddings/election.hpp"
#include "wendro/embeddings/model.hpp"
#include "wendro/embeddings/protocol.hpp"
#include "wendro/embeddings/service.hpp"
#include "wendro/embeddings/shared.hpp"
#include "wendro/memory/embedding_model.hpp"
#include "wendro/memory/ranking.hpp"

namespace wendro::embeddings {
namespace {

namespace fs = std::filesystem;
using testing::RawConnection;

// Every test process gets its own hub cache holding the model, data folder
// and runtime folder.
class EmbeddingEnvironment : public ::testing::Environment {
 public:
  // Runs before the first test, so code that looks up these folders finds the test's own and not
  // the user's. The last argument of setenv replaces values inherited from the shell.
  void SetUp() override {
    root_.emplace();
    testing::install_model_fixture(root_->path() / "cache");
    fs::create_directories(root_->path() / "run");
    ::setenv("XDG_CACHE_HOME", (root_->path() / "cache").c_str(), 1);
    ::setenv("WENDRO_DATA_DIR", (root_->path() / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_->path() / "run").c_str(), 1);
  }
  void TearDown() override { root_.reset(); }
  static fs::path root() { return root_->path(); }

 private:
  // Optional, so that the folder is made in SetUp and removed in TearDown instead of during static
  // construction and destruction.
  static inline std::optional<testing::TempDir> root_;
};
// Initializing this variable registers the environment before the tests run. GoogleTest takes
// ownership of the object, so nothing here deletes it.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new EmbeddingEnvironment);

// The length is 1 only for 1 and -1. Tests also pass 2 or the length of a text to tell vectors
// apart, and NaN to get an invalid one.
Vector unit_vector(float first) {
  Vector v(memory::kEmbeddingDimension, 0.0f);
  v[0] = first;
  return v;
}

// --- the records -----------------------------------------------------------

TEST(EmbeddingProtocol, RequestsAreToldApartByTheirMember) {
  // A case without a kind is one that must be refused.
  struct Case {
    std::string line;
    std::optional<EmbeddingRequest::Kind> kind;
    std::vector<std::string> texts;
  };
  // An empty `texts` beside a filled `transient_texts` counts as transient, unknown members are
  // ignored, and an empty string is still a text. A string in place of the array is refused.
  const std::vector<Case> cases = {
      {R"({"texts":["a","b"]})", EmbeddingRequest::Kind::cached, {"a", "b"}},
      {R"({"texts":[],"transient_texts":["x"]})", EmbeddingRequest::Kind::transient, {"x"}},
      {R"({"texts":["a"],"other":1})", EmbeddingRequest::Kind::cached, {"a"}},
      {R"({"texts":[""]})", EmbeddingRequest::Kind::cached, {""}},
      {R"({"words":["a"]})", std::nullopt, {}},
      {R"({"texts":"a"})", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    auto request = parse_request(c.line);
    if (!c.kind) {
      ASSERT_FALSE(request) << c.line;
      // A wrong member name and a wrong type give the same message, since neither form of the
      // request fits.
      EXPECT_EQ(request.error().to_string(), "data did not match any variant of untagged enum Request");
      continue;
    }
    ASSERT_TRUE(request) << c.line << ": " << request.error().to_string();
    EXPECT_EQ(request->kind, *c.kind) << c.line;
    EXPECT_EQ(request->texts, c.texts) << c.line;
  }
  // The writer emits just the one member that tells the kinds apart, though the reader tolerates
  // others.
  EXPECT_EQ(request_json({EmbeddingRequest::Kind::cached, {"a"}}), R"({"texts":["a"]})");
  EXPECT_EQ(request_json({EmbeddingRequest::Kind::transient, {"a"}}), R"({"transient_texts":["a"]})");
}

TEST(EmbeddingProtocol, RecordsNameThemselvesInErrorsAndAcceptTheArrayForm) {
  auto hello = parse_hello(R"({"revision":"r"})");
  ASSERT_FALSE(hello);
  EXPECT_NE(hello.error().to_string().find("missing field `tokenizer`"), std::string::npos) << hello.error().to_string();
  // Valid JSON of the wrong type: the message then names the record that was expected.
  auto auth = parse_auth("5");
  ASSERT_FALSE(auth);
  EXPECT_NE(auth.error().to_string().find("struct Auth"), std::string::npos) << auth.error().to_string();
  auto endpoint = parse_endpoint("[1]");
  ASSERT_FALSE(endpoint);
  EXPECT_NE(endpoint.error().to_string().find("struct Endpoint"), std::string::npos) << endpoint.error().to_string();

  // In the array form, position stands in for the name: revision first, tokenizer second.
  auto from_array = parse_hello(R"(["r","t"])");
  ASSERT_TRUE(from_array) << from_array.error().to_string();
  EXPECT_EQ(from_array->tokenizer, "t");
  auto extra = parse_endpoint(R"({"port":5,"token":"t","model":"m","pid":7,"host":"x"})");
  ASSERT_TRUE(extra) << extra.error().to_string();
  EXPECT_EQ(extra->pid, 7u);
  // A port has 16 bits, so 70000 is out of range and refused, not wrapped round.
  EXPECT_FALSE(parse_endpoint(R"({"port":70000,"token":"t","model":"m","pid":7})"));
  // A member given twice is an error; neither value wins.
  EXPECT_FALSE(parse_auth(R"({"token":"a","token":"b"})"));
  EXPECT_EQ(endpoint_json({8080, "ab", "zanth/sentrel-embed", 42}),
            R"({"port":8080,"token":"ab","model":"zanth/sentrel-embed","pid":42})");
}

TEST(EmbeddingProtocol, FloatsTravelInTheirShortestFormAndNonFiniteAsNull) {
  EmbeddingResponse response;
  // NaN becomes null here, and the parser refuses null inside a vector, so a non-finite value can
  // be written but does not read back.
  response.vectors = to_wire({{0.1f, 1.0f, -2.5f, std::nanf(""), 1e-7f, 3.4028235e38f}});
  auto json = record_json(response);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"vectors":[[0.1,1.0,-2.5,null,1e-7,3.4028235e+38]],"error":null})");
  // Every float reads back exactly.
  std::vector<float> values;
  // Walks through bit patterns from 0.125 up to about 29000, all finite, in steps that vary the
  // low mantissa bits. Such values show a lost digit where round numbers would not.
  for (std::uint32_t bits = 0x3e000000; values.size() < 2000; bits += 0x1234b) {
    float f;
    std::memcpy(&f, &bits, 4);
    values.push_back(f);
  }
  response.vectors = to_wire({values});
  auto back = parse_response(*record_json(response));
  ASSERT_TRUE(back);
  // Compared for equality, without tolerance: the shortest form must still name exactly the same
  // float.
  EXPECT_EQ(from_wire(*back->vectors).front(), values);
  // Null is no number; an empty object is neither answer.
  EXPECT_FALSE(parse_response(R"({"vectors":[[null]]})"));
  // The parser accepts an answer holding neither member; the client is what rejects it, as the
  // scripted-owner cases show.
  auto empty = parse_response("{}");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->vectors);
  EXPECT_FALSE(empty->error);
}

TEST(EmbeddingProtocol, OnlyAGoneOwnerCountsAsDisconnected) {
  using Kind = inference::IoFailure::Kind;
  EXPECT_TRUE(is_disconnect_error(system_io_error(ECONNREFUSED)));
  EXPECT_TRUE(is_disconnect_error(system_io_error(ECONNRESET)));
  EXPECT_TRUE(is_disconnect_error(system_io_error(EPIPE)));
  // A connection closed early has no system error number, so the failure kind alone marks it.
  EXPECT_TRUE(is_disconnect_error(Error("closed").with_detail(inference::IoFailure(Kind::unexpected_eof, 0))));
  EXPECT_FALSE(is_disconnect_error(system_io_error(EACCES)));
  // A slow owner may still be alive, so running out of time does not count as gone.
  EXPECT_FALSE(is_disconnect_error(Error("timed out").with_detail(inference::IoFailure(Kind::timed_out, ETIMEDOUT))));
  // An error without an I/O detail is never a disconnect here, whatever its words say.
  EXPECT_FALSE(is_disconnect_error(Error("embedding service handshake timed out")));
}

TEST(EmbeddingProtocol, TokensAreSixtyFourFreshHexDigitsOfVersionFourUuids) {
  auto a = make_service_token();
  auto b = make_service_token();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  // A token is two UUIDs of 32 digits without hyphens. The version digit stands at index 12 of
  // each, thus at 12 and 32 + 12 = 44.
  EXPECT_EQ((*a)[12], '4');
  EXPECT_EQ((*a)[44], '4');
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(tokens_equal(*a, *a));
  EXPECT_FALSE(tokens_equal(*a, *b));
  // A matching beginning is not enough; the lengths must agree too.
  EXPECT_FALSE(tokens_equal(*a, a->substr(0, 63)));
}

// --- the vector cache ------------------------------------------------------

class VectorCacheTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir_ / "cache.bin"; }
  // Each call gives an empty cache in memory over the same file, which stands for a new process
  // finding what an earlier one wrote. The path callback refers to the fixture, so the cache must
  // not outlive it.
  std::unique_ptr<VectorCache> fresh() {
    return std::make_unique<VectorCache>([this]() -> Result<fs::path> { return file(); });
  }
  testing::TempDir dir_;
  const std::string revision_ = std::string(memory::kEmbeddingModelRevision);
};

TEST_F(VectorCacheTest, ARepeatedTextIsComputedOnceAndTheFileHoldsEachVectorOnce) {
  auto cache = fresh();
  int calls = 0;
  std::vector<std::string> asked;
  // Records how often it runs and which texts reach it, so the test can tell a cached answer from
  // a computed one.
  auto compute = [&](const std::vector<std::string>& texts) -> Result<std::vector<Vector>> {
    ++calls;
    asked = texts;
    std::vector<Vector> out;
    for (const auto& t : texts) out.push_back(unit_vector(t == "alpha" ? 1.0f : -1.0f));
    return out;
  };
  auto vectors = cache->embed_cached({"alpha", "beta", "alpha"}, revision_, compute);
  ASSERT_TRUE(vectors) << vectors.error().to_string();
  EXPECT_EQ(calls, 1);
  // The repeat is dropped before computing, and the rest keep the order of their first appearance.
  EXPECT_EQ(asked, (std::vector<std::string>{"alpha", "beta"}));
  // The answer has one vector for each text asked, so the repeat gets its vector back in its own
  // place.
  EXPECT_EQ((*vectors)[0], (*vectors)[2]);
  const std::string bytes = testing::read_text(file());
  // Two entries for three texts: 79 + 2 * 1544 = 3167 bytes.
  EXPECT_EQ(bytes.size(), 79u + 2 * 1544u);
  EXPECT_EQ(bytes.substr(0, 4), "SEC2");
  EXPECT_EQ(bytes.substr(8, 19), "zanth/sentrel-embed");
  // All cached: no computation and no rewrite.
  fs::remove(file());
  // The file was removed first so that a rewrite would show. The reversed order makes no
  // difference, as lookup goes by text.
  ASSERT_TRUE(cache->embed_cached({"beta", "alpha"}, revision_, compute));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(VectorCacheTest, AFileLoadsInOrderAndDamagedOrForeignPartsAreLeftOut) {
  auto writer = fresh();
  // The first component is the length of the text, so \"a\", \"bb\" and \"ccc\" get 1, 2 and 3 and
  // can be recognized after loading.
  auto compute = [](const std::vector<std::string>& texts) -> Result<std::vector<Vector>> {
    std::vector<Vector> out;
    for (std::size_t i = 0; i < texts.size(); ++i) out.push_back(unit_vector(float(texts[i].size())));
    return out;
  };
  ASSERT_TRUE(writer->embed_cached({"a", "bb", "ccc"}, revision_, compute));
  const std::string bytes = testing::read_text(file());
  ASSERT_EQ(bytes.size(), 79u + 3 * 1544u);

  {  // Whole file: every entry, oldest first.
    auto cache = fresh();
    cache->load(revision_);
    // Order in the file is order of insertion. It has to survive loading, because eviction removes
    // the oldest first.
    EXPECT_EQ(cache->keys(), (std::vector<std::uint64_t>{cache_key("a"), cache_key("bb"), cache_key("ccc")}));
    EXPECT_EQ(*cache->lookup(cache_key("bb")), unit_vector(2.0f));
  }
  {  // Another revision is ignored.
    auto cache = fresh();
    // As long as the real revision, so it is the content that differs and not the layout of the
    // header.
    cache->load(std::string(40, '0'));
    EXPECT_EQ(cache->size(), 0u);
  }
  {  // Cut inside the third entry, and a count larger than the file: the complete entries.
    // Keeps the header, two whole entries and 100 of the third's 1544 bytes: 3267 in all.
    std::string cut = bytes.substr(0, 79 + 2 * 1544 + 100);
    // Byte 75 belongs to the entry count. The loader has to stop where the data ends and not trust
    // a count of more entries than the file holds.
    cut[75] = 9;
    std::ofstream(file(), std::ios::binary) << cut;
    auto cache = fresh();
    cache->load(revision_);
    EXPECT_EQ(cache->size(), 2u);
  }
  {  // A NaN inside an entry: that entry is skipped, the others load.
    std::string damaged = bytes;
    const float nan = std::nanf("");
    // Skips the header, the first entry, the second entry's 8-byte key and ten floats, and so
    // damages the eleventh float of \"bb\". Entries have a fixed size, so the loader can still
    // find the one after it.
    std::memcpy(damaged.data() + 79 + 1544 + 8 + 40, &nan, 4);
    std::ofstream(file(), std::ios::binary) << damaged;
    auto cache = fresh();
    cache->load(revision_);
    EXPECT_EQ(cache->keys(), (std::vector<std::uint64_t>{cache_key("a"), cache_key("ccc")}));
  }
  {  // Another magic: nothing.
    std::string other = bytes;
    // Changes the last character of the \"SEC2\" mark; the entries behind it are intact but must
    // not be read.
    other[3] = '1';
    std::ofstream(file(), std::ios::binary) << other;
    auto cache = fresh();
    cache->load(revision_);
    EXPECT_EQ(cache->size(), 0u);
  }
}

TEST_F(VectorCacheTest, TheOldestInsertedGoesFirstAndAReplacementKeepsItsPlace) {
  auto cache = fresh();
  // Fills the cache exactly to its capacity, so nothing has been evicted yet.
  for (std::uint64_t k = 0; k < kCacheCapacity; ++k) cache->insert(k, unit_vector(1.0f));
  cache->insert(0, unit_vector(2.0f));  // replaced, not moved
  // This lookup comes just before the eviction on purpose: neither reading nor replacing an entry
  // renews its age.
  ASSERT_TRUE(cache->lookup(0));
  // One key over the capacity. Key 0 has to go, though it was replaced and read a moment ago.
  cache->insert(kCacheCapacity, unit_vector(1.0f));
  EXPECT_EQ(cache->size(), kCacheCapacity);
  EXPECT_FALSE(cache->lookup(0));
  EXPECT_TRUE(cache->lookup(1));
  EXPECT_EQ(cache->keys().back(), kCacheCapacity);
}

TEST_F(VectorCacheTest, ABadComputationChangesNeitherCacheNorFile) {
  auto cache = fresh();
  struct Case {
    std::vector<Vector> answer;
    std::string error;
  };
  // Two texts are asked for each time. The answers are one vector short, one with 383 components
  // instead of 384, and one containing NaN.
  const std::vector<Case> cases = {
      {{unit_vector(1.0f)}, "embedding service returned the wrong vector count"},
      {{unit_vector(1.0f), Vector(383, 0.0f)}, "embedding service returned an invalid vector"},
      {{unit_vector(1.0f), unit_vector(std::nanf(""))}, "embedding service returned an invalid vector"},
  };
  for (const Case& c : cases) {
    auto result = cache->embed_cached({"x", "y"}, revision_,
                                      [&](const std::vector<std::string>&) -> Result<std::vector<Vector>> {
                                        return c.answer;
                                      });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), c.error);
    // The first vector of each answer is valid, yet it is not stored either: the whole answer is
    // checked before anything is kept.
    EXPECT_EQ(cache->size(), 0u);
    EXPECT_FALSE(fs::exists(file()));
  }
}

// --- splitting and similarity --------------------------------------------

TEST(EmbeddingSplit, WithoutAHandleTextIsCutByCharacters) {
  // White space alone gives no pieces, not one empty piece.
  EXPECT_TRUE(split_for_embedding("   ", 256).empty());
  // No embedder may have been joined in this process yet, or the text would be split by tokens.
  // The first piece of 1016 characters equals (256 - 2) * 4, and the other 984 make the second.
  const auto pieces = split_for_embedding(std::string(2000, 'x'), 256);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].size(), 1016u);
  EXPECT_EQ(pieces[1].size(), 984u);
  // Here the limit counts characters, not bytes: each of these takes two bytes, so a limit of 2
  // gives a first piece of four bytes. White space at both ends is dropped first.
  EXPECT_EQ(split_by_chars("  \xc3\xa9\xc3\xa9\xc3\xa9 ", 2), (std::vector<std::string>{"\xc3\xa9\xc3\xa9", "\xc3\xa9"}));
}

TEST(EmbeddingSplit, PiecesFollowTheModelsTokensAndDropWhiteSpaceAtCuts) {
  auto tokenizer = lumolib::embedding::load_tokenizer_file(fs::path(SHARED_EMBEDDING_FIXTURE_DIR) / "tokenizer.json");
  ASSERT_TRUE(tokenizer) << tokenizer.error().to_string();
  const auto* t = &*tokenizer;
  // Budget 3 tokens: exactly three is one piece, four are two.
  EXPECT_EQ(split_with_tokenizer("  the quick fox  ", 5, t), (std::vector<std::string>{"the quick fox"}));
  // Two tokens of the limit are held back, so a limit of 5 leaves 3 for the text and the fourth
  // word starts a new piece.
  EXPECT_EQ(split_with_tokenizer("the quick brown fox", 5, t), (std::vector<std::string>{"the quick brown", "fox"}));
  // Limit 2: one token per piece.
  EXPECT_EQ(split_with_tokenizer("hello world", 2, t), (std::vector<std::string>{"hello", "world"}));
  // Word pieces stay measured in tokens: "embeddings" is three of them.
  for (const auto& piece : split_with_tokenizer("embeddings model text vector run test small", 5, t)) {
    // Encodes the piece again, since a count of words would not show that a long word takes
    // several tokens.
    auto encoded = t->encode(piece, false);
    ASSERT_TRUE(encoded);
    EXPECT_LE(encoded->size(), 3u) << piece;
  }
  // A cut never splits a character.
  for (const auto& piece : split_with_tokenizer("\xc3\xa9t\xc3\xa9 \xc3\xa0 la plage d'\xc3\xa9t\xc3\xa9", 3, t))
    EXPECT_TRUE(utf8::valid(piece)) << piece;
}

TEST(EmbeddingSplit, CosineSimilarityEdges) {
  EXPECT_NEAR(memory::cosine_similarity({0.3f, 0.4f}, {0.3f, 0.4f}), 1.0f, 1e-6);
  EXPECT_EQ(memory::cosine_similarity({1, 0}, {0, 1}), 0.0f);
  // Vectors of different lengths have no similarity, and nothing is read past the shorter one.
  EXPECT_EQ(memory::cosine_similarity({1, 0}, {1, 0, 0}), 0.0f);
  // A zero vector has no direction; the result is 0 and not the NaN that dividing by its length
  // would give.
  EXPECT_EQ(memory::cosine_similarity({0, 0}, {1, 0}), 0.0f);
  EXPECT_EQ(memory::cosine_similarity({}, {}), 0.0f);
  // NaN in the input stays visible in the result instead of passing for a similarity of 0.
  EXPECT_TRUE(std::isnan(memory::cosine_similarity({std::nanf(""), 1}, {1, 1})));
}

// --- the owner's service and the client -----------------------------------

class ServiceTest : public ::testing::Test {
 protected:
  // Puts an owner together in steps: a bound port, a fresh token, the model from the test's own
  // cache, and the greeting built from that model. The service takes over the listener, so the
  // port is asked of the service from then on.
  void SetUp() override {
    auto listener = LoopbackListener::bind();
    ASSERT_TRUE(listener);
    auto token = make_service_token();
    ASSERT_TRUE(token);
    token_ = *token;
    auto model = load_local_model();
    ASSERT_TRUE(model) << model.error().to_string();
    // The greeting carries the tokenizer itself, so a client can split text by tokens without
    // loading the model.
    hello_ = Hello{(*model)->revision, (*model)->tokenizer->to_json_without_truncation()};
    auto service = spawn_embedding_service(std::move(*listener), token_, hello_);
    ASSERT_TRUE(service);
    service_ = *service;
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp has failed, and then there may be no service
    // to stop.
    if (service_) service_->stop();
  }
  std::uint16_t port() const { return service_->port(); }
  std::string auth() const { return auth_json(Auth{token_}); }

  std::string token_;
  Hello hello_;
  std::shared_ptr<EmbeddingService> service_;
};

TEST_F(ServiceTest, TheHandshakeGivesTheTokenizerAndAWrongTokenGetsNothing) {
  auto joined = service_handshake(port(), token_, std::chrono::steady_clock::now() + std::chrono::seconds(20));
  ASSERT_TRUE(joined) << joined.error().to_string();
  EXPECT_EQ(joined->hello.revision, memory::kEmbeddingModelRevision);
  EXPECT_TRUE(lumolib::embedding::Tokenizer::from_json(joined->hello.tokenizer));
  EXPECT_EQ(nlohmann::json::parse(joined->hello.tokenizer).at("version"), "1.0");

  RawConnection wrong(port());
  // The right length and alphabet, so only the comparison with the real token can refuse it.
  ASSERT_TRUE(wrong.send(auth_json(Auth{std::string(64, 'a')})));
  EXPECT_TRUE(wrong.closed_without_bytes());

  // The same refusal seen by the client. The owner closes without a word, so the client cannot
  // tell a wrong token from an owner that went away, and the error counts as a disconnect.
  auto refused = service_handshake(port(), std::string(64, 'a'), std::chrono::steady_clock::now() + std::chrono::seconds(20));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "embedding service closed during handshake");
  EXPECT_TRUE(is_disconnect_error(refused.error()));
}

TEST_F(ServiceTest, ABatchOf256IsAnsweredAnd257CloseTheConnection) {
  RawConnection c(port());
  ASSERT_TRUE(c.send(auth()));
  // Takes the greeting off the connection, so that the next line read is the answer to the
  // request.
  ASSERT_TRUE(c.line());
  // Transient texts keep this batch out of the process's vector cache, whose size a later test
  // checks exactly.
  ASSERT_TRUE(c.send(testing::texts_request("transient_texts", 256)));
  auto answer = c.line();
  ASSERT_TRUE(answer);
  auto response = parse_response(*answer);
  ASSERT_TRUE(response);
  ASSERT_TRUE(response->vectors);
  EXPECT_EQ(response->vectors->size(), 256u);
  // The connection stays open for the next request, which is too large.
  ASSERT_TRUE(c.send(testing::texts_request("texts", 257)));
  // No error line is sent for a batch that is too large; the connection just ends.
  EXPECT_TRUE(c.closed_without_bytes());
}

TEST_F(ServiceTest, TheSeventeenthClientWaitsForAPlace) {
  std::vector<std::unique_ptr<RawConnection>> held;
  for (std::size_t i = 0; i < kMaxConnections; ++i) {
    held.push_back(std::make_unique<RawConnection>(port()));
    ASSERT_TRUE(held.back()->send(auth()));
    // Reading the greeting proves that the connection holds a place and is not merely queued.
    ASSERT_TRUE(held.back()->line()) << i;
  }
  RawConnection waiting(port());
  // Connecting and sending work although no place is free; only the greeting is held back.
  ASSERT_TRUE(waiting.connected());
  ASSERT_TRUE(waiting.send(auth()));
  // Silence can only be shown by waiting, so this wait is kept short.
  EXPECT_FALSE(waiting.line(std::chrono::milliseconds(500)));
  held.front().reset();
  // The token sent before is enough: the client does not have to send it again once a place is
  // free.
  EXPECT_TRUE(waiting.line());
}

TEST_F(ServiceTest, ACachedRequestAnswersUnitVectorsAndFillsTheCacheFile) {
  RawConnection c(port());
  ASSERT_TRUE(c.send(auth()));
  ASSERT_TRUE(c.line());
  ASSERT_TRUE(c.send(R"({"texts":["alpha","beta","alpha"]})"));
  auto answer = c.line();
  ASSERT_TRUE(answer);
  auto response = parse_response(*answer);
  ASSERT_TRUE(response && response->vectors);
  const auto vectors = from_wire(*response->vectors);
  ASSERT_EQ(vectors.size(), 3u);
  for (const auto& v : vectors) {
    EXPECT_EQ(v.size(), 384u);
    EXPECT_TRUE(testing::is_unit(v));
  }
  // Equality must be exact, since both places are filled from one computed vector.
  EXPECT_EQ(vectors[0], vectors[2]);
  auto path = vector_cache_path();
  ASSERT_TRUE(path);
  const std::string bytes = testing::read_text(*path);
  EXPECT_EQ(bytes.substr(0, 4), "SEC2");
  // The exact size needs a process cache with nothing else in it. Earlier service tests keep to
  // that: they send transient texts, batches that are refused, or no request.
  EXPECT_EQ(bytes.size(), 79u + 2 * 1544u);
  // A transient request leaves the cache alone.
  ASSERT_TRUE(c.send(R"({"transient_texts":["gamma"]})"));
  ASSERT_TRUE(c.line());
  // A cached \"gamma\" would have made this 3.
  EXPECT_EQ(process_vector_cache().size(), 2u);
}

TEST_F(ServiceTest, TheClientBatchesBy256AndKeepsTheOrder) {
  std::vector<std::string> texts;
  // The counter at the end makes each of the 300 texts different, so a vector in the wrong place
  // would show. They travel as batches of 256 and 44.
  for (int i = 0; i < 300; ++i) texts.push_back("one two " + std::to_string(i % 7) + " word " + std::to_string(i));
  auto vectors = request_service_embeddings(texts, port(), token_, RequestKind::transient);
  ASSERT_TRUE(vectors) << vectors.error().to_string();
  // Computing the same texts without the service gives the expected values, and the equality below
  // shows that batching and the wire change no bit of them.
  auto local = embed_in_process(texts);
  ASSERT_TRUE(local);
  ASSERT_EQ(vectors->size(), 300u);
  EXPECT_EQ(*vectors, *local);
  // The port given is not the service's, and still the call succeeds: with no texts there is
  // nothing to connect for.
  auto none = request_service_embeddings({}, 1, token_, RequestKind::cached);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(ServiceTest, TheListenerIsFoundAsThisUsersAndAPortWithoutOneIsRefused) {
  EXPECT_EQ(loopback_listener_uid(port()), ::getuid());
  std::uint16_t closed = 0;
  {
    // The inner scope ends the listener, which leaves a port number that was just in use and has
    // nobody behind it.
    auto listener = LoopbackListener::bind();
    ASSERT_TRUE(listener);
    closed = listener->port();
  }
  auto refused = service_handshake(closed, token_, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  ASSERT_FALSE(refused);
  // A refused connection counts as a gone owner, just like one closed during the handshake.
  EXPECT_TRUE(is_disconnect_error(refused.error())) << refused.error().to_string();
}

// A scripted owner: completes the handshake, then answers each request with
// the next line of its script (closing instead for an empty one).
class ScriptedOwner {
 public:
  // Each line of the script serves one connection, not one request. The script and the port are
  // set before the thread starts and do not change afterwards, so no lock is needed. The client's
  // token is read but not checked.
  explicit ScriptedOwner(std::vector<std::string> script) : script_(std::move(script)) {
    auto listener = LoopbackListener::bind();
    port_ = listener->port();
    fd_ = listener->release();
    thread_ = std::thread([this] {
      for (const std::string& answer : script_) {
        // Fails once the destructor shuts the socket down, which lets the thread end with part of
        // its script unused.
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        inference::LineReader reader(c);
        (void)reader.read_line();
        (void)inference::write_inference_line(c, R"({"revision":"r","tokenizer":"{}"})");
        (void)reader.read_line();
        // The request has been read by now, so for an empty line the client sees the connection
        // close while it waits for its answer.
        if (!answer.empty()) (void)inference::write_inference_line(c, answer);
        ::close(c);
      }
    });
  }
  // The order matters: shutting down wakes a blocked accept, joining waits for the thread, and
  // only then is the descriptor closed, so the thread never uses a number that has been given to
  // something else.
  ~ScriptedOwner() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::vector<std::string> script_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(EmbeddingClient, AnswersAreJudgedByWhichOfVectorsAndErrorTheyHold) {
  struct Case {
    std::string answer;
    std::string error;
    bool disconnect = false;
  };
  // An error alone is passed on. Both members together, or neither, make the answer invalid, and
  // an empty list is a wrong count for one text. Only the closed connection is a disconnect.
  const std::vector<Case> cases = {
      {R"({"vectors":null,"error":"boom"})", "embedding service error: boom"},
      {R"({"error":"boom"})", "embedding service error: boom"},
      {R"({"vectors":[[1.0]],"error":"boom"})", "embedding service returned an invalid response"},
      {R"({})", "embedding service returned an invalid response"},
      {R"({"vectors":[],"error":null})", "embedding service returned the wrong vector count"},
      {"", "embedding service closed before responding", true},
  };
  for (const Case& c : cases) {
    ScriptedOwner owner({c.answer});
    auto result = request_service_embeddings({"a"}, owner.port(), "t", RequestKind::cached);
    ASSERT_FALSE(result) << c.answer;
    EXPECT_EQ(result.error().to_string(), c.error) << c.answer;
    EXPECT_EQ(is_disconnect_error(result.error()), c.disconnect) << c.answer;
  }
  // 257 texts: two connections; the second failing fails the whole call.
  std::string first = R"({"vectors":[)";
  // Rows of a single number are enough: this layer checks how many vectors come back, not their
  // length, so the first batch passes and the second one's error is what shows.
  for (int i = 0; i < 256; ++i) first += i ? ",[1.0]" : "[1.0]";
  first += "]}";
  ScriptedOwner owner({first, R"({"error":"second"})"});
  // 257 texts become batches of 256 and 1, one for each line of the script. The 256 good vectors
  // are not returned.
  auto result = request_service_embeddings(std::vector<std::string>(257, "a"), owner.port(), "t", RequestKind::cached);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "embedding service error: second");
}

// --- the calls of the rest of wendro (these set the process's handle slot) --

TEST(SharedEmbedderCalls, EveryAnswerIsCheckedBeforeItIsReturned) {
  auto tokenizer = lumolib::embedding::load_tokenizer_file(fs::path(SHARED_EMBEDDING_FIXTURE_DIR) / "tokenizer.json");
  ASSERT_TRUE(tokenizer);
  std::string short_row = R"({"vectors":[[)";
  // 383 numbers, one short of the dimension. The count of vectors is right, so only the check of
  // each vector's length can refuse the answer.
  for (int i = 0; i < 383; ++i) short_row += i ? ",0.0" : "1.0";
  short_row += "]]}";
  ScriptedOwner owner({short_row});
  auto handle = SharedEmbedder::client(std::string(memory::kEmbeddingModelRevision), owner.port(), "t", *tokenizer);
  // The handle is passed in directly, so the process's own slot stays empty for the check at the
  // end of this test.
  auto result = embed_via_handle({"a"}, handle, RequestKind::cached);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "embedding service returned an invalid vector; expected 384 finite dimensions");
  // Nothing to embed: no handle is even asked for.
  auto none = embed_texts_transient({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Needs to run before the next test, which fills the slot for the rest of the process.
  EXPECT_FALSE(is_embedder_available());
}

TEST(SharedEmbedderCalls, AClientWhoseOwnerWentElectsAgainOnceAndGetsItsAnswer) {
  // An owner named by the endpoint file: a service this test runs itself.
  auto listener = LoopbackListener::bind();
  ASSERT_TRUE(listener);
  // Read now, because the listener is moved into the service below.
  const std::uint16_t old_port = listener->port();
  auto model = load_local_model();
  ASSERT_TRUE(model) << model.error().to_string();
  auto service = spawn_embedding_service(std::move(*listener), "tok",
                                         Hello{(*model)->revision, (*model)->tokenizer->to_json_without_truncation()});
  ASSERT_TRUE(service);
  auto path = endpoint_path();
  ASSERT_TRUE(path);
  // The pid is made up, and joining works all the same: a client reaches the owner by port and
  // token.
  ASSERT_TRUE(write_endpoint_file(*path, {old_port, "tok", "zanth/sentrel-embed", 4242}));

  // Asking whether an embedder is available does not join or elect one; the call below does.
  EXPECT_FALSE(is_embedder_available());
  auto joined = get_shared_embedder();
  ASSERT_TRUE(joined) << joined.error().to_string();
  // The endpoint file named a service that answers, so this process joined it and did not elect
  // itself.
  EXPECT_EQ((*joined)->mode(), SharedEmbedder::Mode::client);
  EXPECT_TRUE(is_embedder_available());
  auto first = embed_texts({"hello world"});
  ASSERT_TRUE(first) << first.error().to_string();
  // The joined tokenizer splits by tokens now.
  EXPECT_EQ(split_for_embedding("the quick brown fox", 5), (std::vector<std::string>{"the quick brown", "fox"}));

  (*service)->stop();
  // The first text is new, the second was embedded before the owner stopped. The caller sees no
  // error from the lost connection, only the complete answer.
  auto after = embed_texts({"the quick fox", "hello world"});
  ASSERT_TRUE(after) << after.error().to_string();
  // The change of owner must not change a vector: the same text gives exactly the same numbers.
  EXPECT_EQ((*after)[1], (*first)[0]);
  auto now = get_shared_embedder();
  ASSERT_TRUE(now);
  // With nobody else to serve the model, this process has become the owner itself.
  EXPECT_EQ((*now)->mode(), SharedEmbedder::Mode::owner);
  auto endpoint = parse_endpoint(testing::read_text(*path));
  ASSERT_TRUE(endpoint);
  EXPECT_NE(endpoint->port, old_port);
  // The made-up 4242 has been replaced by this process's own pid, so other processes would now be
  // led here.
  EXPECT_EQ(endpoint->pid, static_cast<std::uint32_t>(::getpid()));
  // A cached text is answered from the cache, in memory only.
  auto single = embed_text("hello world");
  ASSERT_TRUE(single);
  EXPECT_EQ(*single, (*first)[0]);
}

}  // namespace
}  // namespace wendro::embeddings
