/*
 * Turns a glob into an RE2 expression and matches it against a whole path. The pattern goes
 * through translate, which hands bracket classes to translate_class, and the compiled result is
 * kept in a cache that callers share under one mutex. A failed translation, or an expression RE2
 * refuses, becomes a null pointer and reaches the caller as no answer, which is distinct from a
 * mismatch.
 */
#include "wendro/inject/glob.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <re2/re2.h>

#include "wendro/core/utf8.hpp"

namespace wendro::inject {

namespace {

// The next character of the pattern at i (a whole UTF-8 sequence).
char32_t next_char(std::string_view s, std::size_t& i) {
  const auto d = utf8::decode(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i);
  i += d.length;
  return d.scalar;
}

std::string class_char(char32_t c) { return fmt::format("\\x{{{:x}}}", static_cast<std::uint32_t>(c)); }

// A class from its members, '/' left out of a positive class and added to
// a negated one.
std::optional<std::string> translate_class(std::string_view p, std::size_t& i) {
  ++i;  // '['
  bool negated = false;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
    negated = true;
    ++i;
  }
  std::string members;
  // A ']' in first place is a member, so '[]a]' holds ']' and 'a'. A '-' just before the closing
  // bracket is literal too, and a backslash has no special meaning in here.
  bool first = true;
  while (true) {
    if (i >= p.size()) return std::nullopt;
    if (p[i] == ']' && !first) {
      ++i;
      break;
    }
    first = false;
    char32_t lo = next_char(p, i);
    char32_t hi = lo;
    if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
      ++i;
      hi = next_char(p, i);
      if (hi < lo) return std::nullopt;
    }
    // Split the range around '/'.
    if (lo <= U'/' && U'/' <= hi) {
      // For '[+-9]' this gives '+' to '.' and '0' to '9'; a lone '/' adds no member.
      if (lo < U'/') members += class_char(lo) + "-" + class_char(U'/' - 1);
      if (hi > U'/') members += class_char(U'/' + 1) + "-" + class_char(hi);
    } else {
      members += class_char(lo) + "-" + class_char(hi);
    }
  }
  if (negated) return "[^/" + members + "]";
  if (members.empty()) return std::string("[^\\x00-\\x{10ffff}]");  // matches nothing
  return "[" + members + "]";
}

std::optional<std::string> translate(std::string_view p) {
  std::string re = "(?s)";
  std::size_t i = 0;
  const auto whole_component_stars = [&](std::size_t at) {
    return p.substr(at, 2) == "**" && (at + 2 == p.size() || p[at + 2] == '/');
  };
  if (whole_component_stars(0)) {
    if (p.size() == 2) return re + ".*";
    re += "(?:.*/)?";
    i = 3;
  }
  while (i < p.size()) {
    const char c = p[i];
    if (c == '/' && whole_component_stars(i + 1)) {
      if (i + 3 == p.size()) {
        re += "/.*";
        i += 3;
      } else {
        re += "/(?:.*/)?";
        i += 4;
      }
      continue;
    }
    switch (c) {
      case '*':
        if (i + 1 < p.size() && p[i + 1] == '*') return std::nullopt;  // '**' inside a component
        re += "[^/]*";
        ++i;
        break;
      case '?':
        re += "[^/]";
        ++i;
        break;
      case '[': {
        auto cls = translate_class(p, i);
        if (!cls) return std::nullopt;
        re += *cls;
        break;
      }
      case '\\': {
        if (i + 1 >= p.size()) return std::nullopt;
        ++i;
        const std::size_t start = i;
        next_char(p, i);
        re += RE2::QuoteMeta(p.substr(start, i - start));
        break;
      }
      default: {
        const std::size_t start = i;
        next_char(p, i);
        re += RE2::QuoteMeta(p.substr(start, i - start));
      }
    }
  }
  return re;
}

// Compiled patterns, kept for the next call; none for an invalid pattern.
std::shared_ptr<const RE2> compiled(std::string_view pattern) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const RE2>, std::less<>> cache;
  std::lock_guard lock(mutex);
  if (auto it = cache.find(pattern); it != cache.end()) return it->second;
  // Stays null for an invalid pattern and is cached that way, so the pattern is not translated
  // again on the next call.
  std::shared_ptr<const RE2> re;
  if (auto text = translate(pattern)) {
    RE2::Options options;
    options.set_log_errors(false);
    auto made = std::make_shared<RE2>(*text, options);
    if (made->ok()) re = std::move(made);
  }
  // Emptying the cache bounds its memory; a caller still matching keeps its expression alive
  // through the shared pointer.
  if (cache.size() >= 4096) cache.clear();
  cache.emplace(std::string(pattern), re);
  return re;
}

}  // namespace

std::optional<bool> glob_matches(std::string_view pattern, std::string_view path) {
  const auto re = compiled(pattern);
  if (!re) return std::nullopt;
  return RE2::FullMatch(path, *re);
}

}  // namespace wendro::inject
