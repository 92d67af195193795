/*
 * Reads the request out of a continuation message, and parses and orders release versions. White
 * space is recognised directly on the UTF-8 bytes, from either end, so trimming only narrows the
 * view. Input that does not fit gives nothing for a continuation message, and an error quoting the
 * text for a version.
 */
#include "wendro/session/text.hpp"

#include <charconv>

namespace wendro::session {

namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The length of the white-space character at the start, or 0.
std::size_t space_at_front(std::string_view t) {
  if (t.empty()) return 0;
  const auto b = static_cast<unsigned char>(t[0]);
  if (b < 0x80) return is_unicode_space(b) ? 1 : 0;
  // Two- and three-byte forms are enough, as no listed space needs four bytes. E3 80 80 gives 0x3
  // << 12 = 0x3000.
  const std::size_t n = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : 0;
  if (n == 0 || t.size() < n) return 0;
  char32_t c = b & (n == 2 ? 0x1f : 0x0f);
  for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (static_cast<unsigned char>(t[i]) & 0x3f);
  return is_unicode_space(c) ? n : 0;
}

// The length of the white-space character at the end, or 0.
std::size_t space_at_back(std::string_view t) {
  for (std::size_t n = 1; n <= 3 && n <= t.size(); ++n) {
    const auto b = static_cast<unsigned char>(t[t.size() - n]);
    // Steps back over continuation bytes to the lead byte. The decoded length must then equal n,
    // so stray bytes after a space are not cut off with it.
    if ((b & 0xc0) == 0x80) continue;
    return space_at_front(t.substr(t.size() - n)) == n ? n : 0;
  }
  return 0;
}

std::string_view trim(std::string_view t) {
  while (std::size_t n = space_at_front(t)) t.remove_prefix(n);
  while (std::size_t n = space_at_back(t)) t.remove_suffix(n);
  return t;
}

}  // namespace

std::optional<std::string> continuation_request_text(std::string_view message) {
  std::string_view t = message;
  while (std::size_t n = space_at_front(t)) t.remove_prefix(n);
  if (t.substr(0, 14) != "<continuation>") return std::nullopt;
  // A request element wins over a task element, even when the task comes first.
  const std::string_view element = t.find("\n<request>") != std::string_view::npos ? "request" : "task";
  const std::string open = "\n<" + std::string(element) + ">";
  const std::string close = "</" + std::string(element) + ">";
  const auto start = t.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const auto body = start + open.size();
  const auto end = t.find(close, body);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view candidate = trim(t.substr(body, end - body));
  // This fixed phrase only points at the summary, so it counts as no request.
  if (candidate.empty() || candidate == "see summary above for the active task") return std::nullopt;
  return std::string(candidate);
}

Result<ReleaseVersion> parse_release_version(std::string_view text) {
  auto refuse = [&] { return fail("'" + std::string(text) + "' is not a version like 1.2.3 or 1.2.3-rc.1"); };
  ReleaseVersion version;
  std::string_view core = text;
  // The first hyphen splits, so 1.2.3-rc-1 has the pre-release rc-1; an empty pre-release is
  // refused.
  if (const auto hyphen = text.find('-'); hyphen != std::string_view::npos) {
    if (hyphen + 1 == text.size()) return refuse();
    version.pre_release = std::string(text.substr(hyphen + 1));
    core = text.substr(0, hyphen);
  }
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  std::size_t count = 0;
  for (;;) {
    const auto dot = core.find('.');
    std::string_view piece = core.substr(0, dot);
    if (count == 3) return refuse();
    // One leading plus is accepted, which from_chars would refuse: +1.2.3 reads as 1.2.3.
    if (!piece.empty() && piece[0] == '+') piece.remove_prefix(1);
    if (piece.empty() || piece[0] < '0' || piece[0] > '9') return refuse();
    auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), *parts[count]);
    // A number too large for 64 bits sets error; trailing characters, as in 3x, leave end short of
    // the piece.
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
  // The sides are swapped: 1.2.3 against 1.2.3-rc.1 compares true with false, which makes the
  // release greater. Two releases come out equal.
  if (!a.pre_release || !b.pre_release) return b.pre_release.has_value() <=> a.pre_release.has_value();
  // Byte order puts rc.10 before rc.2.
  return *a.pre_release <=> *b.pre_release;
}

}  // namespace wendro::session
