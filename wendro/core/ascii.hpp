#pragma once
// ASCII letter case, for names that compare without regard to it (header
// names, provider and model names, units): only A-Z fold, every other byte
// compares as it is.
#include <cstddef>
#include <string_view>

namespace wendro::ascii {

constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal texts when ASCII letters are compared without regard to case.
constexpr bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace wendro::ascii
