#pragma once
// Small text readings of the session layer: the request a continuation
// message names, and the ordering of release versions.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wendro/core/result.hpp"

namespace wendro::session {

// The request named by a "<continuation>" message (in a "<request>" or
// "<task>" element at the start of a line), or nothing.
std::optional<std::string> continuation_request_text(std::string_view message);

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
