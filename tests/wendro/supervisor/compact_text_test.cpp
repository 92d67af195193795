// The compact text written piece by piece is the library's compact dump.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>
#include <string>

#include "wendro/supervisor/compact_text.hpp"

namespace wendro::supervisor {
namespace {

using nlohmann::json;

// The piece that reaches the limit is still stored before write returns false, so the text can end
// up longer than stop_after. With the default limit the sink does not stop the writer.
class Collected : public CompactSink {
 public:
  explicit Collected(std::size_t stop_after = std::string::npos) : stop_after_(stop_after) {}
  bool write(std::string_view piece) override {
    text += piece;
    return text.size() < stop_after_;
  }
  std::string text;

 private:
  std::size_t stop_after_;
};

// The reference text: indent -1 gives one line without spaces, false leaves non-ASCII characters
// unescaped, and the replace handler substitutes invalid UTF-8 where the default would throw.
std::string dumped(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

json random_value(std::mt19937& rng, int depth) {
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  // Some pieces are not valid UTF-8 on their own, such as the lone \xFF. Joined at random, they
  // also put broken sequences next to quotes, control characters and good text.
  static const std::vector<std::string> pieces = {
      "plain", "", " ", "\"", "\\", "/", "\b", "\f", "\n", "\r", "\t", std::string(1, '\0'), "\x01", "\x1f", "\x7f",
      "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\xFF", "\xC3", "\xE4\xB8", "\xED\xA0\x80", "\xC0\xAF",
      "\xF4\x90\x80\x80", "\xF0\x9F\x98", "x\x80y"};
  auto text = [&] {
    std::string out;
    for (int i = pick(6); i > 0; --i) out += pieces[static_cast<std::size_t>(pick(static_cast<int>(pieces.size())))];
    return out;
  };
  // Below depth 3 the draw is among the five scalar cases, so nesting always ends.
  switch (depth > 3 ? pick(5) : pick(7)) {
    case 0: return nullptr;
    case 1: return pick(2) == 0;
    case 2: return std::uniform_int_distribution<std::int64_t>(-1'000'000'000'000, 1'000'000'000'000)(rng);
    // The two factors give magnitudes up to 1e-3 or up to 1e18, so small and large number formats
    // both occur.
    case 3: return std::uniform_real_distribution<double>(-1e6, 1e6)(rng) * (pick(2) ? 1e-9 : 1e12);
    case 4: return text();
    case 5: {
      json array = json::array();
      for (int i = pick(4); i > 0; --i) array.push_back(random_value(rng, depth + 1));
      return array;
    }
    default: {
      json object = json::object();
      for (int i = pick(4); i > 0; --i) object[text()] = random_value(rng, depth + 1);
      return object;
    }
  }
}

TEST(CompactText, IsTheLibrarysCompactDump) {
  // The fixed seed repeats the same values on each run, so a mismatch can be reproduced.
  std::mt19937 rng(20261230);
  for (int i = 0; i < 3000; ++i) {
    const json value = random_value(rng, 0);
    Collected out;
    EXPECT_TRUE(write_compact_text(value, out));
    ASSERT_EQ(out.text, dumped(value)) << dumped(value);
  }
  for (const json& value : {json(std::uint64_t{18446744073709551615u}), json(0.1), json(1e300), json(-0.0),
                            json::object(), json::array(), json(std::string(100'000, 'x'))}) {
    Collected out;
    write_compact_text(value, out);
    EXPECT_EQ(out.text, dumped(value));
  }
}

TEST(CompactText, ASinkThatStopsGetsAPrefixAndStopsTheWriting) {
  const json value = {{"calls", json::array({{{"content", std::string(1 << 20, 'x') + "\n\"end\""}}})}, {"id", 7}};
  const std::string whole = dumped(value);
  // The limit of 1000 lies far inside the string of over a million characters, so the writer has
  // to stop in the middle of a value and report it by returning false.
  Collected out(1000);
  EXPECT_FALSE(write_compact_text(value, out));
  EXPECT_LT(out.text.size(), whole.size());
  EXPECT_EQ(whole.compare(0, out.text.size(), out.text), 0);
}

}  // namespace
}  // namespace wendro::supervisor
