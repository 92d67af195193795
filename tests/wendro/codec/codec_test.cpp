#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "wendro/codec/codec.hpp"

namespace wendro::codec {
namespace {

struct Pair {
  std::string name;
  std::string version;
};

struct Entry {
  std::string label;
  std::uint64_t calls = 0;
  std::uint64_t extra = 0;
  double cost = 0;
  std::optional<std::string> note;
  std::optional<std::string> tag;
  bool flag = false;
};

enum class Color { Red, Green, Blue };

// A record whose members share its object with a flattened record, which in
// turn keeps every key it does not name.
struct Inner {
  std::string a;
  std::map<std::string, JsonValue> rest;
};

struct Outer {
  Inner inner;
  std::optional<std::string> b;
};

// The keys of an answer read as a parsed value: a list of entries, one entry,
// a free value and a map.
struct EntryKeys {
  Skipped id, confirmed;
};
struct AnswerKeys {
  KeyList<EntryKeys> decisions;
  Keys<EntryKeys> first;
  Skipped free;
};

// Entries kept as their texts, each read on its own later.
struct RawList {
  std::vector<RawJson> items;
};

}  // namespace

template <>
struct Record<EntryKeys> {
  static constexpr std::string_view display = "Entry";
  static constexpr auto fields =
      std::tuple{defaulted("id", &EntryKeys::id), defaulted("confirmed", &EntryKeys::confirmed)};
};

template <>
struct Record<AnswerKeys> {
  static constexpr std::string_view display = "Answer";
  static constexpr auto fields = std::tuple{defaulted("decisions", &AnswerKeys::decisions),
                                            defaulted("first", &AnswerKeys::first),
                                            defaulted("free", &AnswerKeys::free)};
};

template <>
struct Record<RawList> {
  static constexpr std::string_view display = "RawList";
  static constexpr auto fields = std::tuple{required("items", &RawList::items)};
};

template <>
struct Record<Inner> {
  static constexpr std::string_view display = "Inner";
  static constexpr auto fields = std::tuple{
      required("a", &Inner::a),
      flatten(&Inner::rest),
  };
};

template <>
struct Record<Outer> {
  static constexpr std::string_view display = "Outer";
  static constexpr auto fields = std::tuple{
      flatten(&Outer::inner),
      defaulted("b", &Outer::b).omit_when_none(),
  };
};

template <>
struct Record<Pair> {
  static constexpr std::string_view display = "Pair";
  static constexpr auto fields = std::tuple{
      required("name", &Pair::name),
      required("version", &Pair::version),
  };
};

template <>
struct Record<Entry> {
  static constexpr std::string_view display = "Entry";
  static constexpr auto fields = std::tuple{
      required("label", &Entry::label),
      required("calls", &Entry::calls),
      defaulted("extra", &Entry::extra),
      required("cost", &Entry::cost),
      optional("note", &Entry::note),
      defaulted("tag", &Entry::tag).omit_when_none(),
      defaulted("flag", &Entry::flag).omit_when_empty(),
  };
};

template <>
struct Enum<Color> {
  static constexpr std::array<std::string_view, 3> names{"red", "green", "blue"};
};

namespace {

template <typename T>
std::string error_of(std::string_view text) {
  auto r = read_json<T>(text);
  if (r) return "<read>";
  return r.error().to_string();
}

TEST(Codec, ReadsBothFormsAndWritesTableOrder) {
  auto a = read_json<Pair>(R"({"version":"1","x":[1,{"y":null}],"name":"n"})");
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->name, "n");
  EXPECT_EQ(a->version, "1");
  auto b = read_json<Pair>(R"(["n","1"])");
  ASSERT_TRUE(b);
  EXPECT_EQ(*to_json_text(*b), R"({"name":"n","version":"1"})");
}

TEST(Codec, Messages) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"name":"a"})", "missing field `version` at line 1 column 12"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {R"(["a"])", "invalid length 1, expected struct Pair with 2 elements at line 1 column 5"},
      {R"(["a","b","c"])", "trailing characters at line 1 column 10"},
      {"5", "invalid type: integer `5`, expected struct Pair at line 1 column 1"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Pair>(c.text), c.error) << c.text;
  EXPECT_EQ(error_of<JsonValue>("{} x"), "trailing characters at line 1 column 4");
}

TEST(Codec, FieldRules) {
  auto e = read_json<Entry>(R"({"label":"l","calls":1,"cost":2})");
  ASSERT_TRUE(e) << e.error().to_string();
  EXPECT_EQ(e->cost, 2.0);
  EXPECT_FALSE(e->note);
  EXPECT_EQ(*to_json_text(*e), R"({"label":"l","calls":1,"extra":0,"cost":2.0,"note":null})");
  // Four values: `extra` takes its default, then `cost` is missing at position 3.
  EXPECT_EQ(error_of<Entry>(R"(["l",1,0])"),
            "invalid length 3, expected struct Entry with 7 elements at line 1 column 9");
  EXPECT_EQ(error_of<Entry>(R"(["l",1,0,1.5])"),
            "invalid length 4, expected struct Entry with 7 elements at line 1 column 13");
  EXPECT_EQ(error_of<Entry>(R"({"label":"l","calls":-1,"cost":1})"),
            "invalid value: integer `-1`, expected u64 at line 1 column 23");
  EXPECT_EQ(error_of<Entry>(R"({"label":"l","calls":1.0,"cost":1})"),
            "invalid type: floating point `1.0`, expected u64 at line 1 column 24");
  EXPECT_EQ(error_of<Entry>(R"({"label":"l","calls":"12","cost":1})"),
            "invalid type: string \"12\", expected u64 at line 1 column 25");
  EXPECT_EQ(error_of<Entry>(R"({"label":"l","calls":1,"extra":null,"cost":1})"),
            "invalid type: null, expected u64 at line 1 column 35");
}

TEST(Codec, Enums) {
  EXPECT_EQ(*read_json<Color>(R"("green")"), Color::Green);
  EXPECT_EQ(*read_json<Color>(R"({"blue":null})"), Color::Blue);
  EXPECT_EQ(error_of<Color>(R"("Red")"),
            "unknown variant `Red`, expected one of `red`, `green`, `blue` at line 1 column 5");
  EXPECT_EQ(error_of<Color>("null"), "expected value at line 1 column 1");
}

TEST(Codec, FlattenedFieldsShareTheObject) {
  auto o = read_json<Outer>(R"({"z":[1,{"k":null}],"b":"x","a":"1","":2,"z":true})");
  ASSERT_TRUE(o) << o.error().to_string();
  EXPECT_EQ(o->inner.a, "1");
  EXPECT_EQ(o->b, "x");
  EXPECT_EQ(*to_json_text(*o), R"({"a":"1","":2,"z":true,"b":"x"})");

  // Kept keys named like a key of either table are not written a second time.
  Outer shadowed{Inner{"1", {}}, std::nullopt};
  shadowed.inner.rest.emplace("a", JsonValue(nlohmann::json("shadow")));
  shadowed.inner.rest.emplace("b", JsonValue(nlohmann::json("shadow")));
  shadowed.inner.rest.emplace("c", JsonValue(nlohmann::json(3)));
  EXPECT_EQ(*to_json_text(shadowed), R"({"a":"1","c":3})");

  // The flattened record is read once the object is closed: its faults stand
  // after the closing brace; the outer record's own faults where they arise.
  const std::pair<std::string_view, std::string_view> faults[] = {
      {R"({"b":"x"})", "missing field `a` at line 1 column 9"},
      {R"({"a":5,"b":"x"})", "invalid type: integer `5`, expected a string at line 1 column 15"},
      {R"({"a":"1","a":"2"})", "duplicate field `a` at line 1 column 17"},
      {R"({"b":"x","b":"y","a":"1"})", "duplicate field `b` at line 1 column 12"},
      {R"(["1","x"])", "invalid type: sequence, expected struct Outer at line 1 column 0"},
      {R"({"a":"1","z":[})", "expected value at line 1 column 15"},
  };
  for (const auto& [text, error] : faults) EXPECT_EQ(error_of<Outer>(text), error) << text;
  EXPECT_EQ(error_of<Inner>(R"(["1"])"), "invalid type: sequence, expected struct Inner at line 1 column 0");
  EXPECT_EQ(error_of<Inner>(R"({"x":1})"), "missing field `a` at line 1 column 7");
}

TEST(Codec, MapsKeyedByAnEnumeration) {
  using Counts = std::map<Color, std::uint64_t>;
  auto m = read_json<Counts>(R"({"blue":1,"pink":[{"x":-1}],"red":2,"blue":3})");
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(*to_json_text(*m), R"({"red":2,"blue":3})");
  EXPECT_EQ(error_of<Counts>("[]"),
            "invalid type: sequence, expected a map of figures by name at line 1 column 0");
  EXPECT_EQ(error_of<Counts>(R"({"red":-1})"),
            "invalid value: integer `-1`, expected u64 at line 1 column 9");
  EXPECT_EQ(error_of<Counts>(R"({"pink":[})"), "expected value at line 1 column 10");
}

TEST(Codec, ReadsFromParsedValue) {
  auto j = nlohmann::json::parse(R"({"name":"n"})");
  auto r = read_value<Pair>(j);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "missing field `version`");
}

TEST(Codec, DeepNestingIsRefused) {
  std::string deep(100000, '[');
  EXPECT_EQ(error_of<JsonValue>(deep), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(error_of<Pair>(R"({"x":)" + deep), "recursion limit exceeded at line 1 column 132");
}

}  // namespace
}  // namespace wendro::codec

namespace wendro::codec {
namespace {

TEST(CodecNumbers, FloatForm) {
  struct Case {
    double value;
    std::string_view text;
  };
  const Case cases[] = {
      {1.0, "1.0"},       {0.0, "0.0"},         {-0.0, "-0.0"},       {100.0, "100.0"},
      {0.00001, "0.00001"}, {1e16, "1e+16"},     {2.5e20, "2.5e+20"},  {1e-6, "1e-6"},
      {1.25e-7, "1.25e-7"}, {-1.5, "-1.5"},      {0.1, "0.1"},         {9999999999999998.0, "9999999999999998.0"},
      {123.456, "123.456"}, {1.7976931348623157e308, "1.7976931348623157e+308"}, {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(msg::float_text(c.value), c.text);
    auto back = read_json<double>(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.value) << c.text;
  }
  std::string out;
  Writer w(out);
  w.f64(std::numeric_limits<double>::infinity());
  w.raw(',');
  w.f64(std::nan(""));
  EXPECT_EQ(out, "null,null");
}

TEST(CodecNumbers, ExactLimits) {
  EXPECT_EQ(*read_json<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(read_json<std::uint64_t>("18446744073709551616").error().to_string(),
            "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 20");
  EXPECT_EQ(*read_json<std::uint32_t>("4294967295"), UINT32_MAX);
  EXPECT_EQ(read_json<std::uint32_t>("4294967296").error().to_string(),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
  EXPECT_EQ(*read_json<std::uint16_t>("65535"), UINT16_MAX);
  EXPECT_EQ(read_json<std::uint16_t>("65536").error().to_string(),
            "invalid value: integer `65536`, expected u16 at line 1 column 5");
  EXPECT_EQ(*read_json<std::uint8_t>("255"), 255);
  EXPECT_EQ(read_json<std::uint8_t>("256").error().to_string(), "invalid value: integer `256`, expected u8 at line 1 column 3");
  EXPECT_EQ(*read_json<std::int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(*read_json<double>("3"), 3.0);
  EXPECT_EQ(read_json<std::uint64_t>("1e400").error().to_string(), "number out of range at line 1 column 5");
  EXPECT_EQ(read_json<std::uint64_t>("01").error().to_string(), "invalid number at line 1 column 2");
  EXPECT_EQ(read_json<std::uint64_t>("1.").error().to_string(), "EOF while parsing a value at line 1 column 2");
  EXPECT_EQ(read_json<std::uint64_t>("-").error().to_string(), "EOF while parsing a value at line 1 column 1");
  // The same limits over a parsed value.
  EXPECT_EQ(*read_value<std::uint64_t>(nlohmann::json::parse("18446744073709551615")), UINT64_MAX);
  EXPECT_EQ(read_value<std::uint64_t>(nlohmann::json::parse("-1")).error().to_string(),
            "invalid value: integer `-1`, expected u64");
}

TEST(CodecText, StringsBothWays) {
  struct Case {
    std::string_view json;
    std::string_view decoded;
  };
  const Case cases[] = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u00e9\ud83d\ude00")", "é😀"},
      {"\"raw é 😀\"", "raw é 😀"},
  };
  for (const auto& c : cases) {
    auto r = read_json<std::string>(c.json);
    ASSERT_TRUE(r) << c.json << r.error().to_string();
    EXPECT_EQ(*r, c.decoded);
  }
  const std::pair<std::string_view, std::string_view> bad[] = {
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\xC3\x28\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
  };
  for (const auto& [json, error] : bad) EXPECT_EQ(read_json<std::string>(json).error().to_string(), error) << json;

  std::string out;
  Writer w(out);
  w.string(std::string_view("q\"\\/\x01\x1f\x7f é \xff!", 13));
  EXPECT_EQ(out, "\"q\\\"\\\\/\\u0001\\u001f\x7f é \xEF\xBF\xBD!\"");
}

// What a client sends is read whole: a lone surrogate escape (what Python's
// json.dumps writes for a file name that is not UTF-8, what JavaScript's
// JSON.stringify writes for an unpaired surrogate) reads as U+FFFD wherever
// it stands, and a pair stays a pair; the other escapes are as strict as ever.
TEST(CodecText, ClientTextsReadALoneSurrogateAsAReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {R"("caf\udce9")", "caf" + r},
      {R"("\ud800")", r},
      {R"("\ud800\u0041")", r + "A"},
      {R"("\ud800x")", r + "x"},
      {R"("\ud800\n")", r + "\n"},
      {R"("\ud800\ud800")", r + r},
      {R"("\udc00\ud800")", r + r},
      {R"("\ud800\ud83d\ude00!")", r + "\U0001F600!"},
      {R"("\ud83d\ude00")", "\U0001F600"},
  };
  for (const auto& [text, decoded] : cases) {
    auto read = read_client_json(text);
    ASSERT_TRUE(read) << text << ": " << read.error().to_string();
    EXPECT_EQ(read->get(), decoded) << text;
  }
  // In keys, in members passed over, in every container.
  auto read = read_client_json(R"({"k\ud800":["v\udc00",{"\udfff":"\ud800"}]})");
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->get(), nlohmann::json::parse("{\"k" + r + "\":[\"v" + r + "\",{\"" + r + "\":\"" + r + "\"}]}"));
  EXPECT_TRUE(read_json<Pair>(R"({"name":"\ud800","version":"1","x":"\udc00"})",
                              ReadOptions{.text = client_text_options()}));
  for (const std::string_view bad : {R"("\ud800\u12")", R"("\ud800\x")", R"("\ud800\u12G4")"})
    EXPECT_FALSE(read_client_json(bad)) << bad;
}

// A client text that nests deeper than 120 levels (the outermost counting as
// the first) is read all the same: each array or object that would open past
// them is kept as "[... N bytes left out ...]", noted by where it stood (at
// most four steps named, each step's key escaped as a JSON pointer's is),
// and what follows it is read on; values left out one after another under
// the same steps are noted once.
TEST(CodecText, ClientTextsLeaveOutWhatNestsTooDeep) {
  auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  auto around = [](const std::string& x, const std::string& y) {
    return R"({"calls":[{"arguments":{"x/~":)" + x + R"(,"y":)" + y + R"(,"keep":"k"}}],"after":true})";
  };
  struct Case {
    std::size_t levels;  // of the arrays under `x/~`, at the fifth level
    std::vector<DeepValue> left_out;
  };
  const Case cases[] = {
      {116, {}},
      {117, {{"/calls/0/arguments/x~1~0", 2}}},
      {118, {{"/calls/0/arguments/x~1~0", 4}}},
      {1000, {{"/calls/0/arguments/x~1~0", 2 * (1000 - 116)}}},
      {100000, {{"/calls/0/arguments/x~1~0", 2 * (100000 - 116)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.levels);
    std::vector<DeepValue> left_out;
    auto read = read_client_json(around(nested(c.levels), "1"), &left_out);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(left_out, c.left_out);
    const nlohmann::json& value = read->get();
    EXPECT_EQ(value.at("after"), true);
    EXPECT_EQ(value.at("calls")[0].at("arguments").at("keep"), "k");
    const nlohmann::json* at = &value.at("calls")[0].at("arguments").at("x/~");
    for (std::size_t level = 5; level < 121 && at->is_array() && !at->empty(); ++level) at = &(*at)[0];
    if (c.left_out.empty()) {
      EXPECT_EQ(*at, nlohmann::json::array());
    } else {
      EXPECT_EQ(*at, "[... " + std::to_string(c.left_out[0].bytes) + " bytes left out ...]");
    }
  }
  // Two deep values under one argument are one entry; under two, two.
  std::vector<DeepValue> left_out;
  const std::string two = "[" + nested(200) + "," + nested(130) + "]";
  ASSERT_TRUE(read_client_json(around(two, nested(300)), &left_out));
  EXPECT_EQ(left_out, (std::vector<DeepValue>{{"/calls/0/arguments/x~1~0", 2 * (200 - 115) + 2 * (130 - 115)},
                                             {"/calls/0/arguments/y", 2 * (300 - 116)}}));
  // What is left out must still be JSON.
  EXPECT_FALSE(read_client_json(around(std::string(200, '[') + "1," + std::string(200, ']'), "1")));
  // Other readers keep their limit.
  EXPECT_EQ(read_json<JsonValue>(nested(128)).error().to_string(), "recursion limit exceeded at line 1 column 128");
}

// The writer passes runs of plain bytes over a word at a time: every byte
// that needs a look is found wherever it falls in a word, alone or next to
// others, and the bytes around it come out as they went in.
TEST(CodecWriter, EscapesEveryByteThatNeedsItWhereverItFalls) {
  auto written = [](std::string_view text) {
    std::string out;
    Writer(out).string(text);
    return out;
  };
  struct Case {
    std::string_view text;
    std::string_view escaped;  // without the quotation marks
  };
  const Case cases[] = {
      {"", ""},
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"/", "/"},
      {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {std::string_view("\0", 1), "\\u0000"},
      {"\x01\x0b\x0e\x1b\x1f", "\\u0001\\u000b\\u000e\\u001b\\u001f"},
      {" \x7f~", " \x7f~"},
      {"\xC3\xA9", "\xC3\xA9"},                  // é
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},          // €
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // 😀
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},          // U+FFFD itself
      // Not valid UTF-8: each byte of it becomes U+FFFD.
      {"\xff", "\xEF\xBF\xBD"},
      {"\x80", "\xEF\xBF\xBD"},
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                              // overlong
      {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},            // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},            // a surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},                              // cut short
      {"\xC3(", "\xEF\xBF\xBD("},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written(c.text), "\"" + std::string(c.escaped) + "\"") << ::testing::PrintToString(std::string(c.text));
    // The same bytes at every offset of the first two words of a longer run,
    // with runs of plain bytes before and after them.
    for (std::size_t before = 0; before <= 17; ++before) {
      const std::string head(before, 'a'), tail(19 - before, 'z');
      EXPECT_EQ(written(head + std::string(c.text) + tail), "\"" + head + std::string(c.escaped) + tail + "\"")
          << ::testing::PrintToString(std::string(c.text)) << " after " << before;
    }
  }
  // A multi-byte sequence cut short by the end of the text, at each offset.
  for (std::size_t before = 0; before <= 17; ++before) {
    const std::string head(before, 'a');
    EXPECT_EQ(written(head + "\xF0\x9F\x98"), "\"" + head + "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"") << before;
  }
  // Long texts: a run of plain text comes out whole, and every byte from 0
  // to 255 written one after another, twice, escapes as each does alone.
  const std::string plain(100000, 'x');
  EXPECT_EQ(written(plain), "\"" + plain + "\"");
  std::string all, expected;
  for (int round = 0; round < 2; ++round)
    for (int b = 0; b < 256; ++b) {
      const char byte = static_cast<char>(b);
      all.push_back(byte);
      const std::string one = written(std::string_view(&byte, 1));
      expected += one.substr(1, one.size() - 2);
    }
  EXPECT_EQ(written(all), "\"" + expected + "\"");
}

TEST(CodecText, SkipsUnknownValuesWhole) {
  // Deeply nested unknown values are skipped and the fields after them read.
  std::string nested = std::string(100, '[') + "{\"a\":[1,\"]\",{}]}" + std::string(100, ']');
  auto r = read_json<Pair>(R"({"x":)" + nested + R"(,"name":"n","version":"v"})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->version, "v");
  EXPECT_EQ(read_json<Pair>(R"({"x":[1,2,],"name":"n","version":"v"})").error().to_string(),
            "expected value at line 1 column 11");
  EXPECT_EQ(read_json<Pair>(R"({"x":{"a" 1}})").error().to_string(), "expected `:` at line 1 column 11");
  EXPECT_EQ(read_json<Pair>(R"({"x":tru})").error().to_string(), "expected ident at line 1 column 9");
}

TEST(CodecText, MapsKeepTheLastOfARepeatedKey) {
  auto m = read_json<std::map<std::string, std::uint64_t>>(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("a"), 3u);
  EXPECT_EQ(*to_json_text(*m), R"({"a":3,"b":2})");
  auto generic = read_json<JsonValue>(R"({"z":1,"a":{"k":1,"k":2}})");
  ASSERT_TRUE(generic);
  EXPECT_EQ(*to_json_text(*generic), R"({"a":{"k":2},"z":1})");
}

// For readers of parsed values: a key of a record given twice in one of its
// objects is refused by name, wherever the record stands; an unknown key, a
// key inside a free value and a value of another kind are left alone, and
// what does not read as JSON is left to the parser's own message.
TEST(CodecText, RecordKeysGivenTwiceAreFoundForParsedValues) {
  struct Case {
    std::string text;
    std::string refusal;  // empty: passes
  } cases[] = {
      {R"({"first":{"id":"0","confirmed":false,"confirmed":true}})", "duplicate field `confirmed`"},
      {R"({"decisions":[{"id":"0"},{"id":"1","id":"2"}]})", "duplicate field `id`"},
      {R"({"free":1,"free":2})", "duplicate field `free`"},
      {R"({"first":{"id":"0","note":1,"note":2},"other":1,"other":2})", ""},
      {R"({"free":{"id":1,"id":2},"decisions":[[1,1],"x",{"x":{"id":1,"id":2}}]})", ""},
      {R"({"first":[{"id":1,"id":2}],"decisions":{"id":1,"id":2}})", ""},
      {R"({"free":[1,],"free":2})", ""},
      {std::string(200, '[') + R"({"free":1,"free":2})" + std::string(200, ']'), ""},
  };
  for (const Case& c : cases) {
    Status keys = check_record_keys<AnswerKeys>(c.text);
    EXPECT_EQ(keys ? std::string() : keys.error().to_string(), c.refusal) << c.text;
  }
}

// A value kept as its text is the text's own bytes, so a record read from it
// later sees what a parsed value would lose; from a parsed value it is the
// compact text.
TEST(CodecText, RawValuesKeepTheirText) {
  auto list = read_json<RawList>(R"({"items":[ {"id":"0", "id":"1"} ,[1, 2],"s"]})");
  ASSERT_TRUE(list) << list.error().to_string();
  EXPECT_EQ(list->items, (std::vector<RawJson>{{R"({"id":"0", "id":"1"})"}, {"[1, 2]"}, {"\"s\""}}));
  EXPECT_EQ(read_json<Pair>(list->items[0].text).error().to_string(), "missing field `name` at line 1 column 20");
  using Map = std::map<std::string, std::string>;
  EXPECT_EQ(read_json<Map>(list->items[0].text)->at("id"), "1");
  EXPECT_EQ(*to_json_text(*list), R"({"items":[{"id":"0", "id":"1"},[1, 2],"s"]})");
  auto parsed = read_value<RawList>(nlohmann::json::parse(R"({"items":[{"b":1,"a":[2]}]})"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->items.at(0).text, R"({"a":[2],"b":1})");
}

TEST(CodecTree, DeepParsedValuesAreRefused) {
  nlohmann::json deep = nlohmann::json::array();
  nlohmann::json* cur = &deep;
  for (int i = 0; i < 200; ++i) {
    cur->push_back(nlohmann::json::array());
    cur = &(*cur)[0];
  }
  EXPECT_EQ(read_value<JsonValue>(deep).error().to_string(), "recursion limit exceeded");
}

}  // namespace
}  // namespace wendro::codec
