#include "wendro/config/remote_key.hpp"

#include "wendro/config/text.hpp"

namespace wendro::config {

std::optional<std::string> project_key_from_remote(std::string_view remote) {
  std::string_view text = trim_unicode_space(remote);
  std::string_view host;
  std::string_view path;
  if (auto scheme = text.find("://"); scheme != std::string_view::npos) {
    std::string_view rest = text.substr(scheme + 3);
    auto slash = rest.find('/');
    // A URL needs a slash after its authority, since without one there is no repository path to
    // key on.
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view authority = rest.substr(0, slash);
    path = rest.substr(slash + 1);
    host = authority;
    // The last '@' ends the user part, so a user name or password that itself holds an '@' does
    // not leak into the host.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) host = authority.substr(at + 1);
    // A bracketed IPv6 host is full of colons, so it is cut at its brackets before the port search
    // can split it: "[::1]:22" has its ']' at index 4 and becomes "::1".
    auto close = host.find(']');
    if (!host.empty() && host.front() == '[' && close != std::string_view::npos) {
      host = host.substr(1, close - 1);
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
      std::string_view port = host.substr(colon + 1);
      // An empty port counts as digits too, so "host:" loses its colon. Anything else after the
      // colon stays part of the host.
      bool digits = port.find_first_not_of("0123456789") == std::string_view::npos;
      if (digits) host = host.substr(0, colon);
    }
  } else {
    auto colon = text.find(':');
    // Fewer than two characters before the colon is refused, which keeps a Windows path such as
    // "C:\work" from being read as host "C".
    if (colon == std::string_view::npos || colon < 2) return std::nullopt;
    std::string_view before = text.substr(0, colon);
    // A slash before the first colon means a local path that happens to hold a colon, such as
    // "./a:b", not a host.
    if (before.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
    host = before;
    if (auto at = before.rfind('@'); at != std::string_view::npos) host = before.substr(at + 1);
    path = text.substr(colon + 1);
  }
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // The suffix goes after the trailing slashes, so that "app.git/" is recognised, and slashes are
  // stripped once more afterwards because "app/.git" leaves "app/". The comparison is
  // case-sensitive, as lower-casing comes later.
  if (path.size() >= 4 && path.substr(path.size() - 4) == ".git") path.remove_suffix(4);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (host.empty() || path.empty()) return std::nullopt;
  std::string key;
  key.reserve(host.size() + 1 + path.size());
  key.append(host).push_back('/');
  key.append(path);
  // Only ASCII letters are folded, so the result does not depend on the locale and other UTF-8
  // bytes pass through unchanged.
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

}  // namespace wendro::config
