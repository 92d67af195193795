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

}  // namespace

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
