/*
 * Reads a version by cutting the text at its first hyphen and parsing what stands before it as
 * exactly three dot-separated numbers, then orders versions by those numbers before looking at the
 * pre-release.
 */
#include "wendro/session/release_version.hpp"

#include <charconv>

namespace wendro::session {

Result<ReleaseVersion> parse_release_version(std::string_view text) {
  auto refuse = [&] { return fail("'" + std::string(text) + "' is not a version like 1.2.3 or 1.2.3-rc.1"); };
  ReleaseVersion version;
  std::string_view core = text;
  if (const auto hyphen = text.find('-'); hyphen != std::string_view::npos) {
    // "1.2.3-" is refused; later hyphens belong to the pre-release.
    if (hyphen + 1 == text.size()) return refuse();
    version.pre_release = std::string(text.substr(hyphen + 1));
    core = text.substr(0, hyphen);
  }
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  std::size_t count = 0;
  for (;;) {
    const auto dot = core.find('.');
    std::string_view piece = core.substr(0, dot);
    // Checked before parts[count] is used, so a fourth piece cannot index past the array.
    if (count == 3) return refuse();
    if (!piece.empty() && piece[0] == '+') piece.remove_prefix(1);
    if (piece.empty() || piece[0] < '0' || piece[0] > '9') return refuse();
    auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), *parts[count]);
    // Refuses leftover characters, as in "3x", and numbers too large for 64 bits.
    if (error != std::errc() || end != piece.data() + piece.size()) return refuse();
    ++count;
    if (dot == std::string_view::npos) break;
    core.remove_prefix(dot + 1);
  }
  if (count != 3) return refuse();
  return version;
}

std::strong_ordering compare_release_versions(const ReleaseVersion& a, const ReleaseVersion& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // The operands are swapped: 1.2.3 against 1.2.3-rc.1 gives true <=> false, so the release is
  // greater.
  if (!a.pre_release || !b.pre_release) return b.pre_release.has_value() <=> a.pre_release.has_value();
  return *a.pre_release <=> *b.pre_release;
}

}  // namespace wendro::session
