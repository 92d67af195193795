#include "wendro/config/folders.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "wendro/core/files.hpp"
#include "wendro/core/utf8.hpp"

namespace wendro::config {

namespace {

constexpr const char* kNoHome = "Unable to determine home directory";
constexpr const char* kDataVariable = "WENDRO_DATA_DIR";
constexpr const char* kConfigVariable = "WENDRO_CONFIG_PATH";

// The home folder of the user named after "~" (the current user's when the
// name is empty).
std::optional<std::string> home_of(const std::string& user) {
  if (user.empty()) {
    auto home = profile_folder();
    if (!home) return std::nullopt;
    return home->string();
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry{};
  struct passwd* found = nullptr;
  if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
      !*found->pw_dir) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

bool is_name_char(char c, bool first) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (!first && c >= '0' && c <= '9');
}

// What a shell would make of a value that starts with "~" or "$" (its first
// word only: "~", "~user", "$NAME" or "${NAME}"), when that gives an absolute
// path; nothing otherwise.
std::optional<std::string> expanded_form(std::string_view value) {
  std::optional<std::string> head;
  std::size_t rest = 0;
  if (value.starts_with('~')) {
    rest = std::min(value.find('/'), value.size());
    head = home_of(std::string(value.substr(1, rest - 1)));
  } else if (value.starts_with("${")) {
    const std::size_t close = value.find('}');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string name(value.substr(2, close - 2));
    if (const char* found = std::getenv(name.c_str()); found && *found) head = found;
    rest = close + 1;
  } else if (value.starts_with('$')) {
    rest = 1;
    while (rest < value.size() && is_name_char(value[rest], rest == 1)) ++rest;
    const std::string name(value.substr(1, rest - 1));
    if (const char* found = name.empty() ? nullptr : std::getenv(name.c_str()); found && *found) head = found;
  }
  if (!head || !head->starts_with('/')) return std::nullopt;
  std::string out = std::move(*head);
  const std::string_view tail = value.substr(rest);
  if (!tail.empty() && !tail.starts_with('/')) return std::nullopt;  // "$HOMEx", "~user.x"
  while (out.size() > 1 && out.ends_with('/') && tail.starts_with('/')) out.pop_back();
  out += tail;
  return out;
}

// The absolute form to offer for a refused value.
std::optional<std::string> offered_form(std::string_view value) {
  if (value.starts_with('/')) return std::string(value);
  return expanded_form(value);
}

// The segments of a path without its "." and empty ones, each ".." taking
// away the segment before it; the ".." that nothing precedes stay, in front.
std::vector<std::string> normal_segments(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view segment = path.substr(at, end - at);
    at = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == ".." && !segments.empty() && segments.back() != "..") {
      segments.pop_back();
    } else {
      segments.emplace_back(segment);
    }
  }
  return segments;
}

std::string joined_path(const std::vector<std::string>& segments) {
  std::string out;
  for (const std::string& segment : segments) out += "/" + segment;
  return out.empty() ? "/" : out;
}

// The refusal of a relative value: what it would name from the folder wendro
// starts in (the folder made first there, or the folder above it that the
// value leads to), and the absolute path it stands for there.
Error relative_value_refusal(std::string_view variable, std::string_view value, bool data, const std::string& to_do) {
  std::vector<std::string> segments = normal_segments(value);
  std::size_t ups = 0;
  while (ups < segments.size() && segments[ups] == "..") ++ups;
  std::error_code ec;
  const fs::path start = fs::current_path(ec);
  std::string text = std::string(variable) + " " + utf8::debug_quoted(value) +
                     " is a relative path, and a client starts wendro in whatever folder it likes: it would name ";
  // Above the start folder, the folder the value leads to is named by its path.
  std::string above = "the folder wendro starts in";
  if (ups > 0 && ec) {
    above = "a folder above the one wendro starts in";
  } else if (ups > 0) {
    std::vector<std::string> up = normal_segments(start.string());
    up.resize(up.size() > ups ? up.size() - ups : 0);
    above = joined_path(up) + ", above the folder wendro starts in";
  }
  if (ups == segments.size()) {
    text += ups > 0 && !ec ? "the folder " + above : above;
  } else {
    const bool folder = data || segments.size() > ups + 1;
    text += std::string("a ") + (folder ? "folder " : "file ") + utf8::debug_quoted(segments[ups]) + " inside " +
            above;
  }
  text += "; set it to ";
  if (!ec) {
    text += "the absolute path " + absolute_folder_value(value, start);
  } else {
    text += "an absolute path (one that starts with \"/\")" + to_do;
  }
  return Error(std::move(text));
}

// Makes a folder exist: anything already at the path counts as present.
Status ensure_folder(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return {};
  return files::create_dirs(path);
}

}  // namespace

std::optional<fs::path> profile_folder() { return files::profile_folder(); }

std::optional<fs::path> local_app_folder(const char* variable, std::string_view folder_name) {
  if (const char* value = std::getenv(variable); value && *value) return fs::path(value);
  std::optional<fs::path> profile = profile_folder();
  if (!profile) return std::nullopt;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return fs::path(xdg) / folder_name;
  return *profile / ".local" / "share" / folder_name;
}

Result<fs::path> data_dir_path() {
  if (const char* value = std::getenv(kDataVariable)) {
    if (auto refusal = folder_value_refusal(kDataVariable, value)) return fail(std::move(*refusal));
  }
  if (auto path = local_app_folder(kDataVariable, "wendro")) return *path;
  return fail(kNoHome);
}

Result<fs::path> data_dir() {
  auto path = data_dir_path();
  if (!path) return path;
  if (auto made = ensure_folder(*path); !made) {
    return fail(std::move(made.error()).context("Failed to create wendro data directory: " + path->string()));
  }
  return path;
}

Result<fs::path> cache_dir() {
  auto data = data_dir();
  if (!data) return data;
  fs::path cache = *data / "cache";
  if (auto made = ensure_folder(cache); !made) return fail(std::move(made.error()));
  return cache;
}

Result<fs::path> config_dir() {
  auto data = data_dir_path();
  if (!data) return data;
  return *data / "config";
}

Result<fs::path> config_file_path() {
  if (const char* value = std::getenv(kConfigVariable); value && utf8::valid(value)) {
    if (auto refusal = folder_value_refusal(kConfigVariable, value)) return fail(std::move(*refusal));
    return fs::path(value);
  }
  auto folder = config_dir();
  if (!folder) return folder;
  return *folder / "config.toml";
}

std::optional<Error> folder_value_refusal(std::string_view variable, std::string_view value) {
  const bool data = variable == kDataVariable;
  const std::string to_do = data ? ", or leave it empty for the default folder"
                                 : ", or unset it for config.toml in the data folder";
  if (value.empty()) {
    if (data) return std::nullopt;
    return Error(std::string(variable) + " is set but empty, so it names no file; set it to an absolute path (one "
                 "that starts with \"/\")" + to_do);
  }
  const std::string_view trimmed = utf8::trim_space_start(value);
  std::string why;
  std::optional<std::string> offered;
  if (trimmed.empty()) {
    why = "holds only white space";
  } else if (trimmed.size() != value.size()) {
    why = "starts with white space";
    offered = offered_form(trimmed);
  } else if (value.starts_with('~') || value.starts_with('$')) {
    why = std::string("starts with \"") + value.front() +
          "\", which wendro does not expand (nor does an MCP client)";
    offered = expanded_form(value);
  } else if (!value.starts_with('/')) {
    return relative_value_refusal(variable, value, data, to_do);
  } else {
    return std::nullopt;
  }
  // What the value would name, taken as it stands: its first segment, in
  // the folder wendro starts in.
  const std::size_t slash = value.find('/');
  const std::string_view first = value.substr(0, slash);
  const bool folder = data || slash != std::string_view::npos;
  std::string text = std::string(variable) + " " + utf8::debug_quoted(value) + " " + why + ": it would name a " +
                     (folder ? "folder " : "file ") + utf8::debug_quoted(first) +
                     " inside the folder wendro starts in; set it to ";
  if (offered) {
    text += "the absolute path " + *offered;
  } else {
    text += "an absolute path (one that starts with \"/\")" + to_do;
  }
  return Error(std::move(text));
}

std::string absolute_folder_value(std::string_view value, const fs::path& start_folder) {
  if (value.empty() || value.starts_with('/')) return std::string(value);
  std::vector<std::string> segments = normal_segments(start_folder.string());
  std::vector<std::string> rest = normal_segments(value);
  for (std::string& segment : rest) {
    if (segment != "..") {
      segments.push_back(std::move(segment));
    } else if (!segments.empty()) {
      segments.pop_back();  // nothing is above the root
    }
  }
  return joined_path(segments);
}

Status check_folder_variables() {
  for (const char* variable : {kDataVariable, kConfigVariable}) {
    const char* value = std::getenv(variable);
    if (!value) continue;
    // A configuration path that is not valid UTF-8 counts as unset.
    if (variable == kConfigVariable && !utf8::valid(value)) continue;
    if (auto refusal = folder_value_refusal(variable, value)) return fail(std::move(*refusal));
  }
  return {};
}

std::optional<fs::path> sentrel_data_dir() {
  auto path = local_app_folder("SENTREL_DATA_DIR", "sentrel");
  if (!path) return std::nullopt;
  struct stat st{};
  if (::stat(path->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return path;
}

std::optional<fs::path> sentrel_config_dir() {
  auto data = sentrel_data_dir();
  if (!data) return std::nullopt;
  return *data / "config";
}

}  // namespace wendro::config
