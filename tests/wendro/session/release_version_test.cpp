/*
 * Checks which texts parse as a version of three numbers with an optional pre-release tag, and how
 * parsed versions compare.
 */
#include <gtest/gtest.h>

#include "wendro/session/release_version.hpp"

namespace wendro::session {
namespace {

TEST(ReleaseVersions, ParseAndRefuse) {
  // A leading plus and leading zeros are accepted. The last number is the largest that 64 bits
  // hold; one more, in the list below, must be refused, not wrapped.
  auto v = parse_release_version("+01.2.18446744073709551615-rc.1");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (ReleaseVersion{1, 2, 18446744073709551615ull, "rc.1"}));
  for (std::string bad : {"1.2", "1.2.3.4", "1.2.3-", "1..3", "1.2. 3", "1.-2.3", "1.2.18446744073709551616", "", "v1.2.3"}) {
    auto r = parse_release_version(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().to_string(), "'" + bad + "' is not a version like 1.2.3 or 1.2.3-rc.1");
  }
}

TEST(ReleaseVersions, Ordering) {
  // Numbers compare by value, so 1.2.3 comes before 1.2.10, and a pre-release comes before its
  // release.
  const std::vector<std::string> ascending = {"1.2.3-alpha", "1.2.3-alpha.1", "1.2.3-beta", "1.2.3", "1.2.10", "1.10.0", "2.0.0"};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    auto a = *parse_release_version(ascending[i]);
    auto b = *parse_release_version(ascending[i + 1]);
    EXPECT_EQ(compare_release_versions(a, b), std::strong_ordering::less) << ascending[i];
    EXPECT_EQ(compare_release_versions(b, a), std::strong_ordering::greater) << ascending[i];
  }
  EXPECT_EQ(compare_release_versions(*parse_release_version("01.2.3"), *parse_release_version("1.2.3")),
            std::strong_ordering::equal);
}

}  // namespace
}  // namespace wendro::session
