#pragma once
// Release versions (major.minor.patch with an optional pre-release) and their
// ordering.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wendro/core/result.hpp"

namespace wendro::session {

struct ReleaseVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::optional<std::string> pre_release;
  bool operator==(const ReleaseVersion&) const = default;
};

Result<ReleaseVersion> parse_release_version(std::string_view text);

// Numbers first; a release ranks above its pre-releases; pre-releases compare
// as bytes.
std::strong_ordering compare_release_versions(const ReleaseVersion& a, const ReleaseVersion& b);

}  // namespace wendro::session
