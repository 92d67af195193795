/*
 * Works out from a tool call's JSON arguments what the rule checks read: the paths it would write
 * and the command line it would run. rule_check_inputs joins the two, taking paths from a walk
 * over the argument keys and making those inside the working folder relative to it. A second route
 * handles free text: paths_named_in_text splits it into words, add_named_path picks out the
 * absolute ones, and normalize_path gives them one lower-case form. path_under_root compares such
 * strings by prefix, so both of its sides need that same form.
 */
#include "wendro/supervisor/rule_checks/call_paths.hpp"

#include <array>

#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "wendro/core/utf8.hpp"
#include "wendro/hooks/event.hpp"
#include "wendro/session/tool_map.hpp"

namespace wendro::supervisor::rule_checks {

namespace {

using nlohmann::json;

// Each header ends with its space, so the rest of the line is the path as written.
constexpr std::array<std::string_view, 4> kPatchHeaders = {"*** Add File: ", "*** Update File: ", "*** Delete File: ",
                                                           "*** Move to: "};
// Compared with the whole lower-cased key, and before the fragments below: "workdir" also contains
// "dir" and would otherwise be taken for a written path.
constexpr std::array<std::string_view, 3> kWorkdirKeys = {"workdir", "cwd", "working_directory"};
// Looked for anywhere in the lower-cased key, so "file_path", "outputDir" and "targets" all count.
constexpr std::array<std::string_view, 10> kPathKeyFragments = {"path", "file",   "dir",  "pattern", "root",
                                                                "source", "src", "dest", "target",  "uri"};

bool is_patch_text(std::string_view text) { return utf8::trim_space_start(text).starts_with("*** Begin Patch"); }

// A header counts only at the very start of a line. Added, removed and context lines of a patch
// carry a prefix character, so file content that quotes a header is not taken for one.
void add_patch_paths(std::string_view text, std::vector<std::string>& out) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    for (std::string_view header : kPatchHeaders) {
      if (line.starts_with(header)) {
        out.emplace_back(line.substr(header.size()));
        break;
      }
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// An array passes its own key on to its elements, while an object's members are judged by their
// own keys. {"files": ["a", "b"]} gives both paths; {"files": [{"name": "a"}]} gives none, since
// "name" holds no fragment. Numbers, booleans and nulls are ignored.
void visit_call_value(const std::string& key, const json& value, CallPaths& out) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    // Tested before the key, so a patch is recognised under whatever name the tool gives it, and
    // its text is not stored as one long path.
    if (is_patch_text(text)) return add_patch_paths(text, out.paths);
    const std::string lowered = lower_case_full(key);
    for (std::string_view name : kWorkdirKeys)
      if (lowered == name) return out.workdirs.push_back(text);
    for (std::string_view fragment : kPathKeyFragments)
      if (lowered.find(fragment) != std::string::npos) return out.paths.push_back(text);
  } else if (value.is_array()) {
    for (const json& element : value) visit_call_value(key, element, out);
  } else if (value.is_object()) {
    for (const auto& [member, inner] : value.items()) visit_call_value(member, inner, out);
  }
}

bool needs_no_quoting(std::string_view word) {
  // An empty word must be quoted, or it would vanish from the joined command.
  if (word.empty()) return false;
  for (char c : word) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("-_./=:@%+,").find(c) != std::string_view::npos;
    if (!plain) return false;
  }
  return true;
}

std::string shell_word(std::string_view word) {
  if (needs_no_quoting(word)) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one written
    // and a new quote opened: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  out += '\'';
  return out;
}

std::string_view last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "=" splits an option from its value, so "--out=/tmp/x" yields "/tmp/x" as a word of its own. The
// braces are separators too, which is why "${HOME}" has to be recognised before this test.
constexpr bool is_text_word_separator(char32_t c) {
  return utf8::is_space(c) || c == U'&' || c == U'(' || c == U')' || c == U',' || c == U';' || c == U'<' ||
         c == U'=' || c == U'>' || c == U'`' || c == U'{' || c == U'|' || c == U'}';
}

// The bytes a word that names a path may start with: a quotation mark or
// an option's dash before it, `/`, `~` or `$`.
constexpr std::array<bool, 256> kMayStartPath = [] {
  std::array<bool, 256> table{};
  for (const char c : std::string_view("\"'-/~$")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

// The ASCII bytes that end a word of a text.
constexpr std::array<bool, 128> kAsciiWordSeparators = [] {
  std::array<bool, 128> table{};
  for (char32_t c = 0; c < 128; ++c) table[c] = is_text_word_separator(c);
  return table;
}();

void add_named_path(std::string_view word, const std::optional<std::string>& home, std::vector<std::string>& out) {
  while (!word.empty() && (word.front() == '"' || word.front() == '\'')) word.remove_prefix(1);
  while (!word.empty() && (word.back() == '"' || word.back() == '\'')) word.remove_suffix(1);
  // Drops an option glued to its path: "-I/usr/include" leaves "/usr/include". A plain option such
  // as "--force" is used up whole and ends at the empty test below.
  if (word.starts_with('-')) {
    std::size_t i = 0;
    while (i < word.size() && (word[i] == '-' || (word[i] >= 'a' && word[i] <= 'z') ||
                               (word[i] >= 'A' && word[i] <= 'Z') || (word[i] >= '0' && word[i] <= '9')))
      ++i;
    word.remove_prefix(i);
  }
  if (word.empty()) return;
  if (word.front() == '/') return out.push_back(normalize_path(word));
  // Without a home folder these words are skipped. With one, a bare "~" or "~name/x" still adds
  // nothing, since neither prefix below matches.
  if (!home || (word.front() != '~' && word.front() != '$')) return;
  for (std::string_view prefix : {std::string_view("~/"), std::string_view("$HOME/")}) {
    if (word.starts_with(prefix)) return out.push_back(normalize_path(*home + "/" + std::string(word.substr(prefix.size()))));
  }
}

}  // namespace

std::string replace_home_braces(std::string text) {
  // The search resumes 5 bytes on, just past the "$HOME" that took the place of the 7-byte
  // "${HOME}".
  for (std::size_t at = text.find("${HOME}"); at != std::string::npos; at = text.find("${HOME}", at + 5))
    text.replace(at, 7, "$HOME");
  return text;
}

std::string lower_case_full(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string out;
  if (ascii) {
    out.reserve(text.size());
    for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return out;
  }
  // ICU gets valid UTF-8 only. The root locale keeps the result independent of the user's
  // language, so "I" becomes "i" everywhere. The result may differ in byte length from the input.
  const std::string valid = utf8::lossy(text);
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), valid.size()));
  unicode.toLower(icu::Locale::getRoot());
  unicode.toUTF8String(out);
  return out;
}

CallPaths collect_call_paths(const json& arguments) {
  CallPaths out;
  if (!arguments.is_object()) return out;
  for (const auto& [key, value] : arguments.items()) {
    // Skipped at the top level only, where tool_call_command reads them; a nested member of that
    // name is visited like the others.
    if (key == "command" || key == "cmd") continue;
    visit_call_value(key, value, out);
  }
  return out;
}

std::optional<std::string> tool_call_command(const json& arguments) {
  std::string joined;
  const std::optional<std::string_view> command = tool_call_command_text(arguments, joined);
  if (!command) return std::nullopt;
  // The view points either into `joined` or into the arguments. Comparing the data pointers tells
  // which, so a joined command is handed over without a second copy.
  if (command->data() == joined.data()) return joined;
  return std::string(*command);
}

// The view lives only as long as `arguments` and `joined` stay unchanged. "command" goes before
// "cmd", which is read when "command" is absent or neither a string nor an array.
std::optional<std::string_view> tool_call_command_text(const json& arguments, std::string& joined) {
  if (!arguments.is_object()) return std::nullopt;
  if (auto command = arguments.find("command"); command != arguments.end()) {
    if (command->is_string()) return command->get_ref<const std::string&>();
    if (command->is_array()) {
      std::vector<std::string> words;
      for (const json& element : *command) {
        // One element that is not a string voids the whole command, without a look at "cmd".
        if (!element.is_string()) return std::nullopt;
        words.push_back(element.get<std::string>());
      }
      // A shell started with a script is reduced to the script: ["/bin/bash", "-lc", "make test"]
      // gives "make test". Quoted as an argument it would look like data rather than like the
      // command that runs.
      if (words.size() == 3) {
        const std::string_view shell = last_component(words[0]);
        const bool known_shell = shell == "sh" || shell == "bash" || shell == "zsh" || shell == "dash";
        if (known_shell && words[1].starts_with('-') && words[1].find('c') != std::string::npos) {
          joined = std::move(words[2]);
          return joined;
        }
      }
      joined.clear();
      for (const std::string& word : words) {
        // shell_word returns at least '' for an empty word, so `joined` is empty only before the
        // first word.
        if (!joined.empty()) joined += ' ';
        joined += shell_word(word);
      }
      return joined;
    }
  }
  if (auto cmd = arguments.find("cmd"); cmd != arguments.end() && cmd->is_string())
    return cmd->get_ref<const std::string&>();
  return std::nullopt;
}

RuleCheckInputs rule_check_inputs(const hooks::ToolCall& call, std::string_view workdir) {
  RuleCheckInputs inputs;
  const json& arguments = call.arguments.get();
  // Calls that change nothing report no written paths, but their command is still filled in below.
  if (session::is_effectful_tool_call(call.tool, arguments)) {
    std::string base(workdir);
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // With base "/work/app", "/work/app/src/a.cpp" becomes "src/a.cpp", while "/work/apple/x" and
    // "/work/app" itself stay whole. Dots and letter case are left as the call gave them.
    for (std::string& path : collect_call_paths(arguments).paths) {
      if (!base.empty() && base != "/" && path.size() > base.size() + 1 && path.starts_with(base) &&
          path[base.size()] == '/')
        path.erase(0, base.size() + 1);
      else if (base == "/" && path.size() > 1 && path.starts_with('/'))
        path.erase(0, 1);
      inputs.written_paths.push_back(std::move(path));
    }
  }
  inputs.command = tool_call_command(arguments);
  return inputs;
}

std::string normalize_path(std::string_view path) {
  const bool absolute = path.starts_with('/');
  // Built as it is read: a ".." takes the last component back off.
  std::string out = absolute ? "/" : "";
  // The length that ".." may not cut into: 1 for an absolute path, 0 for a relative one. So
  // "/../a" gives "/a" and "../a" gives "a".
  const std::size_t root = out.size();
  bool ascii = true;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (part == "..") {
      if (out.size() > root) {
        const auto last = out.rfind('/');
        // For "/a" the last slash is the root itself, so the cut stops at length 1 and keeps it;
        // "/a/b" is cut back to "/a".
        out.resize(last == std::string::npos || last < root ? root : last);
      }
    } else if (!part.empty() && part != ".") {
      // Separators are written only between components, so doubled and trailing slashes disappear:
      // "/A//b/./c/" becomes "/a/b/c".
      if (out.size() > root) out += '/';
      for (const char c : part) {
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      }
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  // Lower-cased as it was copied when all of it is ASCII; else in full.
  if (ascii) return out;
  return lower_case_full(utf8::lossy(out));
}

std::vector<std::string> paths_named_in_text(std::string_view text, const std::optional<std::string>& home) {
  // Read in place: each "${HOME}" reads as "$HOME" (no separator), and only
  // a word that holds one is copied, with "$HOME" written in its place.
  static constexpr std::string_view kBraced = "${HOME}";
  std::vector<std::string> out;
  std::string rewritten;
  bool rewriting = false;
  std::size_t start = 0;
  // Closes the word that began at `start`. The first-byte table spares most words the full test; a
  // rewritten word skips the table and is judged by add_named_path alone.
  auto end_word = [&](std::size_t end) {
    if (rewriting) {
      add_named_path(rewritten, home, out);
      rewriting = false;
    } else if (end > start && kMayStartPath[static_cast<unsigned char>(text[start])]) {
      add_named_path(text.substr(start, end - start), home, out);
    }
  };
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    bool separator = false;
    if (bytes[i] < 0x80) {
      // Must come before the separator test, which would break the word at "{". With home
      // "/home/u", "${HOME}/a.txt" is rebuilt as "$HOME/a.txt" and yields "/home/u/a.txt".
      if (bytes[i] == '$' && text.compare(i, kBraced.size(), kBraced) == 0) {
        // Copies what the word already held before its first brace form; later ones just append.
        if (!rewriting) rewritten.assign(text.substr(start, i - start));
        rewriting = true;
        rewritten += "$HOME";
        i += kBraced.size();
        continue;
      }
      separator = kAsciiWordSeparators[bytes[i]];
    } else {
      const utf8::Decoded d = utf8::decode(bytes + i, text.size() - i);
      length = d.length;
      // Bytes that do not decode stay part of the word, and normalize_path replaces them later.
      separator = d.valid && is_text_word_separator(d.scalar);
    }
    if (separator) {
      end_word(i);
      start = i + length;
    } else if (rewriting) {
      rewritten.append(text.substr(i, length));
    }
    i += length;
  }
  // The last word has no separator after it.
  end_word(text.size());
  return out;
}

bool path_under_root(std::string_view path, std::string_view root) {
  // The general test would look for a second slash after "/", so the root folder needs its own
  // case.
  if (root == "/") return path.starts_with('/');
  // The byte after the prefix must be a slash: "/work/app" holds "/work/app/x" but not
  // "/work/apple". A root must therefore come without a trailing slash.
  return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}

std::vector<std::string> keep_paths_under_roots(const std::vector<std::string>& paths,
                                                const std::vector<std::string>& roots) {
  std::vector<std::string> kept;
  for (const std::string& path : paths) {
    for (const std::string& root : roots) {
      if (path_under_root(path, root)) {
        kept.push_back(path);
        // Stops at the first match, so nested roots do not list a path twice.
        break;
      }
    }
  }
  return kept;
}

}  // namespace wendro::supervisor::rule_checks
