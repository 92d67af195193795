#include "wendro/cli/env_files.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <variant>
#include <vector>

#include "wendro/config/folders.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/utf8.hpp"

namespace wendro::cli {

namespace {

constexpr std::string_view kDoesNotParse = "it does not parse";

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '.'; }
bool is_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Hands out the text's lines one by one; a line with bytes that are not
// UTF-8 is an I/O failure at the point where it is reached.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {
    if (text_.starts_with("\xEF\xBB\xBF")) text_.remove_prefix(3);
  }

  // false at the end of the text.
  bool next(std::string& line, std::optional<EnvFileError>& error) {
    if (position_ >= text_.size()) return false;
    size_t end = text_.find('\n', position_);
    if (end == std::string_view::npos) end = text_.size();
    std::string_view raw = text_.substr(position_, end - position_);
    position_ = end + 1;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (!utf8::valid(raw)) {
      error = EnvFileError{EnvFileError::Kind::io, "stream did not contain valid UTF-8"};
      return false;
    }
    line.assign(raw);
    return true;
  }

 private:
  std::string_view text_;
  size_t position_ = 0;
};

using Lookup = std::function<std::string(const std::string&)>;

// Parses the value that starts at `line[at]`, reading further lines while a
// quote is open. Gives the value, or the error that stops the file.
std::variant<std::string, EnvFileError> parse_value(std::string line, size_t at, Lines& lines, const Lookup& lookup) {
  const EnvFileError unparseable{EnvFileError::Kind::parse, std::string(kDoesNotParse)};
  enum class Mode { plain, single, double_ } mode = Mode::plain;
  std::string out;
  size_t i = at;
  for (;;) {
    if (i >= line.size()) {
      if (mode == Mode::plain) return out;
      // A quoted value goes on over the next line.
      std::optional<EnvFileError> error;
      std::string more;
      if (!lines.next(more, error)) return error ? *error : unparseable;
      out += '\n';
      line = std::move(more);
      i = 0;
      continue;
    }
    char c = line[i];
    if (mode == Mode::single) {
      if (c == '\'') mode = Mode::plain;
      else out += c;
      ++i;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= line.size()) return unparseable;
      char e = line[i + 1];
      if (e == '\\' || e == '\'' || e == '"' || e == '$' || e == ' ') out += e;
      else if (e == 'n') out += '\n';
      else return unparseable;
      i += 2;
      continue;
    }
    if (c == '$') {
      if (i + 1 < line.size() && line[i + 1] == '{') {
        size_t close = line.find('}', i + 2);
        if (close == std::string::npos) return unparseable;
        out += lookup(line.substr(i + 2, close - i - 2));
        i = close + 1;
        continue;
      }
      size_t end = i + 1;
      while (end < line.size() && is_alnum(line[end])) ++end;
      if (end == i + 1) {
        out += '$';  // no name follows: the sign stands for itself
      } else {
        out += lookup(line.substr(i + 1, end - i - 1));
      }
      i = end;
      continue;
    }
    if (mode == Mode::double_) {
      if (c == '"') mode = Mode::plain;
      else out += c;
      ++i;
      continue;
    }
    // Unquoted.
    if (c == '\'') {
      mode = Mode::single;
    } else if (c == '"') {
      mode = Mode::double_;
    } else if (is_blank(c)) {
      // The value has ended: only blanks and a comment may follow.
      size_t rest = i;
      while (rest < line.size() && is_blank(line[rest])) ++rest;
      if (rest < line.size() && line[rest] != '#') return unparseable;
      return out;
    } else {
      out += c;
    }
    ++i;
  }
}

}  // namespace

std::optional<EnvFileError> read_env_text(std::string_view text,
                                          const std::function<void(const std::string&, const std::string&)>& assign) {
  const EnvFileError unparseable{EnvFileError::Kind::parse, std::string(kDoesNotParse)};
  std::map<std::string, std::string> earlier;  // what this text gave each name first
  Lookup lookup = [&earlier](const std::string& name) -> std::string {
    if (const char* value = std::getenv(name.c_str())) return value;
    auto found = earlier.find(name);
    return found == earlier.end() ? std::string() : found->second;
  };
  Lines lines(text);
  std::string line;
  std::optional<EnvFileError> error;
  while (lines.next(line, error)) {
    size_t i = 0;
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i == line.size() || line[i] == '#') continue;
    if (line.compare(i, 6, "export") == 0 && i + 6 < line.size() && is_blank(line[i + 6])) {
      size_t after = i + 6;
      while (after < line.size() && is_blank(line[after])) ++after;
      if (after < line.size() && is_name_start(line[after])) i = after;
    }
    if (!is_name_start(line[i])) return unparseable;
    size_t name_end = i;
    while (name_end < line.size() && is_name_char(line[name_end])) ++name_end;
    std::string name = line.substr(i, name_end - i);
    i = name_end;
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i >= line.size() || line[i] != '=') return unparseable;
    ++i;
    while (i < line.size() && is_blank(line[i])) ++i;
    std::string value;
    if (i < line.size() && line[i] != '#') {
      auto parsed = parse_value(line, i, lines, lookup);
      if (auto* failed = std::get_if<EnvFileError>(&parsed)) return *failed;
      value = std::move(std::get<std::string>(parsed));
    }
    earlier.emplace(name, value);
    assign(name, value);
  }
  return error;
}

void load_env_files() {
  // Both places are worked out before either file is read, so a data folder
  // variable set by the first file does not move the second.
  std::vector<std::filesystem::path> files;
  if (auto folder = config::config_dir()) files.push_back(*folder / ".env");
  if (auto folder = config::sentrel_config_dir()) files.push_back(*folder / ".env");

  auto warn = [](const std::filesystem::path& path, const std::string& reason) {
    std::string line = "wendro: " + path.string() + " was not read in full: " + reason + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  };
  auto assign = [](const std::string& name, const std::string& value) {
    const char* current = std::getenv(name.c_str());
    if (current && utf8::valid(current)) return;
    // The environment cannot hold a NUL byte: such a value is left out.
    if (value.find('\0') != std::string::npos) return;
    ::setenv(name.c_str(), value.c_str(), 1);
  };
  for (const auto& path : files) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto text = files::read_file(path, {.max_size = files::kSettingsFileLimit});
    if (!text) {
      // A file refused for its length gives no variable at all.
      warn(path, text.error().to_string() + (files::is_too_large(text.error()) ? ", so none of it was read" : ""));
      continue;
    }
    if (auto error = read_env_text(*text, assign)) warn(path, error->reason);
  }
}

}  // namespace wendro::cli
