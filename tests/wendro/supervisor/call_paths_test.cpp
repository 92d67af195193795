// The paths and the command of a tool call, and the paths a free text names.
#include <gtest/gtest.h>

#include <cctype>

#include <nlohmann/json.hpp>

#include "wendro/core/utf8.hpp"
#include "wendro/supervisor/rule_checks/call_paths.hpp"

namespace wendro::supervisor::rule_checks {
namespace {

using nlohmann::json;
using Texts = std::vector<std::string>;

TEST(CallPaths, FoundByTheShapeOfTheArguments) {
  const std::string patch = "\n\n*** Begin Patch\n*** Update File: src/a.cpp\r\n*** Move to: src/b.cpp\n*** End Patch";
  struct Case {
    json arguments;
    Texts paths;
    Texts workdirs;
  };
  const Case cases[] = {
      {{{"file_path", "/a"}, {"filePath", "/b"}, {"Profile", "/c"}, {"command", "/d"}, {"CWD", "/w"}},
       {"/c", "/b", "/a"}, {"/w"}},  // keys in the order the JSON value holds them
      {{{"anything", patch}}, {"src/a.cpp", "src/b.cpp"}, {}},
      {{{"text", "x *** Begin Patch\n*** Add File: z"}}, {}, {}},
      {{{"paths", {"/x", "/y", 3}}, {"opts", {{"cmd", "/q"}, {"workdir", "/n"}}}}, {"/x", "/y"}, {"/n"}},
      {json::array({{{"path", "/a"}}}), {}, {}},
      {"not an object", {}, {}},
  };
  for (const Case& c : cases) {
    const CallPaths found = collect_call_paths(c.arguments);
    EXPECT_EQ(found.paths, c.paths) << c.arguments;
    EXPECT_EQ(found.workdirs, c.workdirs) << c.arguments;
  }
}

TEST(CallPaths, TheCommandOfACall) {
  struct Case {
    json arguments;
    std::optional<std::string> command;
  };
  const Case cases[] = {
      {{{"command", "git status"}}, "git status"},
      {{{"command", {"/bin/bash", "-lc", "git push"}}}, "git push"},
      {{{"command", {"bash.exe", "-lc", "git push"}}}, "bash.exe -lc 'git push'"},
      {{{"command", {"echo", "it's", ""}}}, "echo 'it'\\''s' ''"},
      {{{"command", {"ls", 1}}, {"cmd", "ls"}}, std::nullopt},
      {{{"command", 5}, {"cmd", "make"}}, "make"},
      {{{"path", "/x"}}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(tool_call_command(c.arguments), c.command) << c.arguments;
}

TEST(CallPaths, NamedInTextNormalisedAndKeptUnderRoots) {
  const std::optional<std::string> home = "/home/U";
  struct Case {
    std::string text;
    std::optional<std::string> home;
    Texts paths;
  };
  const Case cases[] = {
      {"cat ${HOME}/notes.txt", home, {"/home/u/notes.txt"}},
      {"cat ${HOME}/notes.txt", std::nullopt, {}},
      {"cat ~/a \"$HOME/b\" relative/c", home, {"/home/u/a", "/home/u/b"}},
      {"gcc -I/usr/Include -o out x.c", home, {"/usr/include"}},
      {"cp /Data/./X/../y.json /tmp;ls>/Out", home, {"/data/y.json", "/tmp", "/out"}},
      {"echo \xC3\x89T\xC3\x89=/\xC3\x89t\xC3\xA9", home, {"/\xC3\xA9t\xC3\xA9"}},
  };
  for (const Case& c : cases) EXPECT_EQ(paths_named_in_text(c.text, c.home), c.paths) << c.text;

  EXPECT_EQ(normalize_path("/a/../../b/./C"), "/b/c");
  EXPECT_EQ(keep_paths_under_roots({"/data", "/data/x", "/database", "/other"}, {"/data"}), (Texts{"/data", "/data/x"}));
  EXPECT_EQ(lower_case_full("\xC4\xB0STANBUL"), "i\xCC\x87stanbul");
}

// A path normalised the plain way: its components gathered, ".." dropping
// the one before, joined, then lower-cased in full.
std::string normalized_the_plain_way(std::string_view path) {
  const bool absolute = path.starts_with('/');
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + std::string(parts[i]);
  return lower_case_full(utf8::lossy(out));
}

// The paths a text names, read the plain way: "${HOME}" written as "$HOME"
// in a copy of the text, the copy cut into words at white space and the
// separators, each word that names a path normalised.
Texts named_the_plain_way(std::string_view text, const std::optional<std::string>& home) {
  std::string source(text);
  for (std::size_t at = source.find("${HOME}"); at != std::string::npos; at = source.find("${HOME}", at + 5))
    source.replace(at, 7, "$HOME");
  Texts out;
  auto word = [&](std::string_view w) {
    while (!w.empty() && (w.front() == '"' || w.front() == '\'')) w.remove_prefix(1);
    while (!w.empty() && (w.back() == '"' || w.back() == '\'')) w.remove_suffix(1);
    if (w.starts_with('-')) {
      std::size_t i = 0;
      while (i < w.size() && (w[i] == '-' || std::isalnum(static_cast<unsigned char>(w[i])))) ++i;
      w.remove_prefix(i);
    }
    if (w.starts_with('/')) return out.push_back(normalized_the_plain_way(w));
    if (!home) return;
    for (std::string_view prefix : {std::string_view("~/"), std::string_view("$HOME/")})
      if (w.starts_with(prefix))
        return out.push_back(normalized_the_plain_way(*home + "/" + std::string(w.substr(prefix.size()))));
  };
  std::size_t start = 0;
  for (std::size_t i = 0; i < source.size();) {
    const utf8::Decoded d = utf8::decode(source, i);
    const bool separator = d.valid && (utf8::is_space(d.scalar) || std::u32string_view(U"&(),;<=>`{|}").find(d.scalar) !=
                                                                         std::u32string_view::npos);
    if (separator) {
      if (i > start) word(std::string_view(source).substr(start, i - start));
      start = i + d.length;
    }
    i += d.length;
  }
  if (source.size() > start) word(std::string_view(source).substr(start));
  return out;
}

// Texts drawn from the pieces that decide what a text names (home forms,
// separators, quotes, dots, options, letters of both cases, white space
// beyond ASCII, bytes that are no UTF-8) name what the plain reading finds,
// and normalise as a plain reading does.
TEST(CallPaths, NamedInTextAsThePlainReadingFinds) {
  const std::vector<std::string> pieces = {
      "${HOME}", "${HOME", "$${HOME}}", "$HOME/", "$HOME", "~/", "~", "/", "//", "..", ".", "/../", "./", "a", "Zz",
      "\xC3\x89", "\xC4\xB0", "-", "-I", "--x=", "\"", "'", " ", "\t", "\n", "\r", ";", "&", "|", "(", ")", "{", "}",
      "<", ">", "=", ",", "`", "\xC2\xA0", "\xE2\x80\xA8", "\xE3\x80\x80", "\xFF", "\xC3", "\xE2\x80", "\x80",
      "${", "HOME}", "$", "{HOME}", "x.c", "// \xC3\xA9", "\xCE\xA3", "\xCE\xA3/", "/..", "../", "A/"};
  std::uint32_t seed = 0x9E3779B9;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const std::size_t count = next() % 24;
    for (std::size_t k = 0; k < count; ++k) text += pieces[next() % pieces.size()];
    for (const auto& home : {std::optional<std::string>("/home/U"), std::optional<std::string>()})
      ASSERT_EQ(paths_named_in_text(text, home), named_the_plain_way(text, home)) << text;
    ASSERT_EQ(normalize_path(text), normalized_the_plain_way(text)) << text;
  }
}

}  // namespace
}  // namespace wendro::supervisor::rule_checks
