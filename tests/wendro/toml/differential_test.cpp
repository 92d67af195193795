// Reads a corpus of valid and invalid documents with our parser and with
// toml++ as the reference: both must accept the same valid documents with the
// same values, and both must refuse the invalid ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <toml++/toml.h>

#include "wendro/toml/document.hpp"

namespace wendro::toml {
namespace {

// Declared ahead because tables and values are compared by mutual recursion: a table's entries may
// hold tables again.
std::string describe_mismatch(const Value& ours, const ::toml::node& theirs, const std::string& path);

// Returns an empty string on a match, otherwise the first difference with its path, such as
// "<root>.a.b[2]: integer".
std::string compare_tables(const Value& ours, const ::toml::table& theirs, const std::string& path) {
  // With the counts equal and the keys distinct, looking up our keys in theirs is enough: an extra
  // key on their side would need one of ours to be missing.
  if (ours.entries.size() != theirs.size()) {
    return path + ": " + std::to_string(ours.entries.size()) + " keys against " + std::to_string(theirs.size());
  }
  for (const Entry& e : ours.entries) {
    const ::toml::node* other = theirs.get(e.key);
    if (other == nullptr) return path + "." + e.key + ": missing in toml++";
    if (auto m = describe_mismatch(e.value, *other, path + "." + e.key); !m.empty()) return m;
  }
  return {};
}

// Our kind picks the case, and each case first asks toml++ for the same kind, since its as_
// functions return null for another one.
std::string describe_mismatch(const Value& ours, const ::toml::node& theirs, const std::string& path) {
  auto differ = [&](const std::string& what) { return path + ": " + what; };
  switch (ours.kind) {
    case Kind::string:
      if (!theirs.is_string() || theirs.as_string()->get() != ours.string) return differ("string");
      return {};
    case Kind::integer: {
      // toml++ holds integers as signed 64-bit values, so one of ours beyond that range has no
      // counterpart and counts as a difference.
      auto ours_i64 = ours.integer.as_i64();
      if (!theirs.is_integer() || !ours_i64 || theirs.as_integer()->get() != *ours_i64) return differ("integer");
      return {};
    }
    case Kind::floating: {
      if (!theirs.is_floating_point()) return differ("float kind");
      double d = theirs.as_floating_point()->get();
      // NaN is settled before the byte comparison, because two NaNs may differ in sign or payload
      // bits.
      if (std::isnan(d) && std::isnan(ours.floating)) return {};
      // Comparing bytes tells -0.0 from 0.0, which == would treat as equal.
      if (std::memcmp(&d, &ours.floating, sizeof d) != 0) return differ("float value");
      return {};
    }
    case Kind::boolean:
      if (!theirs.is_boolean() || theirs.as_boolean()->get() != ours.boolean) return differ("boolean");
      return {};
    case Kind::local_date: {
      if (!theirs.is_date()) return differ("date kind");
      auto d = theirs.as_date()->get();
      const DateTime& o = ours.datetime;
      if (d.year != o.year || d.month != o.month || d.day != o.day) return differ("date");
      return {};
    }
    case Kind::local_time: {
      if (!theirs.is_time()) return differ("time kind");
      auto t = theirs.as_time()->get();
      const DateTime& o = ours.datetime;
      if (t.hour != o.hour || t.minute != o.minute || t.second != o.second || t.nanosecond != o.nanosecond) {
        return differ("time");
      }
      return {};
    }
    case Kind::local_datetime:
    case Kind::offset_datetime: {
      if (!theirs.is_date_time()) return differ("date-time kind");
      auto dt = theirs.as_date_time()->get();
      const DateTime& o = ours.datetime;
      // The offset's minutes are read last: by then both sides agree on whether there is an
      // offset, so dt.offset is only dereferenced when it holds one.
      bool same = dt.date.year == o.year && dt.date.month == o.month && dt.date.day == o.day &&
                  dt.time.hour == o.hour && dt.time.minute == o.minute && dt.time.second == o.second &&
                  dt.time.nanosecond == o.nanosecond && dt.offset.has_value() == o.has_offset &&
                  (!o.has_offset || dt.offset->minutes == o.offset_minutes);
      // Our kind must also agree with our own flag: offset_datetime needs has_offset set,
      // local_datetime needs it clear.
      if (!same || (ours.kind == Kind::offset_datetime) != o.has_offset) return differ("date-time");
      return {};
    }
    case Kind::array: {
      if (!theirs.is_array()) return differ("array kind");
      const ::toml::array& arr = *theirs.as_array();
      if (arr.size() != ours.items.size()) return differ("array length");
      if (ours.of_tables != arr.is_array_of_tables() && !ours.items.empty()) {
        // toml++ says "array of tables" for any array whose elements are all tables.
        bool all_tables = std::all_of(ours.items.begin(), ours.items.end(), [](const Value& v) { return v.is_table(); });
        if (!all_tables) return differ("array of tables");
      }
      // The lengths were found equal above, so one index serves both arrays.
      for (std::size_t k = 0; k < arr.size(); ++k) {
        if (auto m = describe_mismatch(ours.items[k], arr[k], path + "[" + std::to_string(k) + "]"); !m.empty()) {
          return m;
        }
      }
      return {};
    }
    case Kind::table:
      if (!theirs.is_table()) return differ("table kind");
      return compare_tables(ours, *theirs.as_table(), path);
  }
  // Reached only when kind holds none of the values handled above, as those cases all return.
  return differ("unknown kind");
}

// The name becomes part of the test's name, so GoogleTest needs it to be unique within its list
// and made of letters, digits and underscores.
struct Case {
  const char* name;
  std::string text;
};

// GoogleTest finds this by argument-dependent lookup and prints the short name for a failing case
// instead of the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Two fixture types let each list of cases be bound to its own test.
class Valid : public ::testing::TestWithParam<Case> {};
class Invalid : public ::testing::TestWithParam<Case> {};

TEST_P(Valid, BothReadTheSameValues) {
  const Case& c = GetParam();
  auto ours = Document::parse(c.text);
  ASSERT_TRUE(ours) << ours.error().to_string();
  ::toml::table theirs;
  // The table is declared outside the try block so that it outlives it. FAIL returns from the
  // test, so an empty table is never compared after a refusal.
  try {
    theirs = ::toml::parse(c.text);
  } catch (const ::toml::parse_error& e) {
    FAIL() << "toml++ refuses it: " << e.description();
  }
  // Comparing with an empty string makes a failure print the path and the kind of difference.
  EXPECT_EQ(compare_tables(ours->root(), theirs, "<root>"), "");
  EXPECT_EQ(ours->text(), c.text);
}

TEST_P(Invalid, BothRefuse) {
  const Case& c = GetParam();
  auto ours = Document::parse(c.text);
  // A non-fatal check, so the verdict of toml++ is reported too when we wrongly accept the text.
  EXPECT_FALSE(ours) << "we accept it";
  bool refused = false;
  try {
    (void)::toml::parse(c.text);
  } catch (const ::toml::parse_error&) {
    refused = true;
  }
  EXPECT_TRUE(refused) << "toml++ accepts it";
  if (!ours) {
    // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ(ours.error().to_string().rfind("TOML parse error at line ", 0), 0u) << ours.error().to_string();
  }
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

#include "tests/wendro/toml/corpus.inc"

// Gives one test per case, with names of the form Corpus/Valid.BothReadTheSameValues/name.
INSTANTIATE_TEST_SUITE_P(Corpus, Valid, ::testing::ValuesIn(kValid), case_name);
INSTANTIATE_TEST_SUITE_P(Corpus, Invalid, ::testing::ValuesIn(kInvalid), case_name);

}  // namespace
}  // namespace wendro::toml
