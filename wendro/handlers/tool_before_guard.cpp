// The own-folder guard: an agent may not read or change wendro's own files.
// Inside the data folder it may only read its own session's saved tool
// outputs and the lesson files its memory pack cites.
#include <array>

#include <nlohmann/json.hpp>

#include "wendro/codec/codec.hpp"
#include "wendro/config/folders.hpp"
#include "wendro/core/sha256.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/handlers/tool_before.hpp"
#include "wendro/supervisor/rule_checks/call_paths.hpp"

namespace wendro::handlers {

namespace {

namespace rc = supervisor::rule_checks;
using nlohmann::json;

// Compared with the lower-cased last part of a tool's name, so entries must be lower case. A tool
// missing here is treated as able to change files, and its call is blocked once it names a
// protected path.
constexpr std::array<std::string_view, 13> kReadOnlyToolNames = {
    "read", "read_file", "view", "grep", "grep_files", "glob", "ls", "list", "list_dir", "find", "search",
    "notebookread", "view_image"};
// Matched exactly and with case against a segment's command word: "cat" passes, "/bin/cat" and
// "sed" do not.
constexpr std::array<std::string_view, 9> kReadOnlyCommandWords = {"cat", "head", "tail", "wc",  "grep",
                                                                   "nl",  "file", "stat", "ls"};

// Empty components are dropped, so "/a//b/" gives "a" and "b". The views point into the caller's
// text and must not outlive it.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    if (slash != 0) parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// A folder of the normalised data folder.
std::string data_folder_child(const OwnFolder& folder, std::string_view name) {
  // A data folder of "/" already ends in a slash; adding another would give "//adapters", which
  // normalised paths would not match.
  return (folder.data == "/" ? "/" : folder.data + "/") + std::string(name);
}

// Accepts adapters/<a>/spill/<b>/<c>/<d>/<code> and what lies below it. Counted after "adapters",
// "spill" is component 1 and the code component 5, so at least six are needed; the code folder
// itself passes, its parents do not. Without a spill code nothing passes.
bool is_own_spill_path(const OwnFolder& folder, std::string_view path) {
  if (!folder.spill_code) return false;
  const std::string adapters = data_folder_child(folder, "adapters");
  if (!rc::path_under_root(path, adapters)) return false;
  // The prefix check above makes this cut valid: the path is at least as long as `adapters`.
  const auto rest = path_components(path.substr(adapters.size()));
  return rest.size() >= 6 && rest[1] == "spill" && rest[5] == *folder.spill_code;
}

// The path must equal a cited one; a cited lesson does not open its folder or its neighbours.
bool is_cited_lesson(const OwnFolder& folder, std::string_view path) {
  const std::string learning = data_folder_child(folder, "learning");
  if (!rc::path_under_root(path, learning)) return false;
  for (const std::string& cited : folder.cited_lessons)
    if (cited == path) return true;
  return false;
}

// One path outside the two exceptions refuses the whole call. An empty list would pass, so
// own_folder_blocks returns before calling this when nothing protected was touched.
bool is_allowed_read(const OwnFolder& folder, const std::vector<std::string>& touched) {
  const std::string adapters = data_folder_child(folder, "adapters");
  for (const std::string& path : touched) {
    if (rc::path_under_root(path, adapters)) {
      if (!is_own_spill_path(folder, path)) return false;
    } else if (!is_cited_lesson(folder, path)) {
      return false;
    }
  }
  return true;
}

bool names_protected_path(const OwnFolder& folder, std::string_view text) {
  return !rc::keep_paths_under_roots(rc::paths_named_in_text(text, folder.home), folder.roots).empty();
}

// Accepts "LANG=C"; refuses "=x" (no name), "2A=x" (leading digit) and "--opt=1" (a character not
// allowed in a name).
bool is_environment_assignment(std::string_view word) {
  const auto eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  if (word[0] >= '0' && word[0] <= '9') return false;
  for (char c : word.substr(0, eq)) {
    const bool name = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!name) return false;
  }
  return true;
}

// Judges each segment that names a protected path by its own command word, so "cd /tmp && cat
// <saved output>" passes the word test although "cd" is not listed. As redirections also split,
// the target in "cat a > <protected path>" forms its own segment, whose word is the path itself,
// and the command is blocked.
bool command_blocked(const OwnFolder& folder, std::string_view command) {
  // Braces are split characters, so home references written with them are replaced first;
  // otherwise a path would be cut into separate segments.
  for (const std::string& segment : split_command_segments(rc::replace_home_braces(std::string(command)))) {
    if (!names_protected_path(folder, segment)) continue;
    const auto word = segment_command_word(segment);
    // A segment holding just an assignment, such as "X=<protected path>", has no command word and
    // is blocked.
    if (!word) return true;
    bool read_only = false;
    for (std::string_view allowed : kReadOnlyCommandWords) read_only = read_only || *word == allowed;
    if (!read_only) return true;
  }
  return false;
}

// Keeps what follows the last "__", so "mcp__files__Read_File" is looked up as "read_file".
bool is_read_only_tool_name(std::string_view tool) {
  const auto split = tool.rfind("__");
  const std::string last = rc::lower_case_full(split == std::string_view::npos ? tool : tool.substr(split + 2));
  for (std::string_view name : kReadOnlyToolNames)
    if (last == name) return true;
  return false;
}

}  // namespace

std::optional<std::string> session_spill_code(std::string_view session_id) {
  if (session_id.empty()) return std::nullopt;
  const std::string digest = sha256::hex_digest(rc::lower_case_full(session_id));
  // Ten hex digits are 40 bits, which is eight groups of five bits.
  const std::uint64_t bits = std::stoull(digest.substr(0, 10), nullptr, 16);
  static constexpr std::string_view kAlphabet = "0123456789abcdefghjkmnpqrstvwxyz";
  std::string code(8, '0');
  // Takes the groups from the highest down, with shifts 35, 30, ... 0. A digest starting
  // "0800000000" has 00001 as its top group and zeros after it, giving "10000000".
  for (int i = 0; i < 8; ++i) code[static_cast<std::size_t>(i)] = kAlphabet[(bits >> (35 - 5 * i)) & 31];
  return code;
}

Result<OwnFolder> set_up_own_folder(const session::LiveSession& session) {
  auto data = config::data_dir();
  if (!data) return tl::unexpected(data.error());
  OwnFolder folder;
  // The data folder goes in first, so add_root skips later places that already lie under it.
  folder.data = rc::normalize_path(data->string());
  folder.roots.push_back(folder.data);
  // Where the folders this process holds are now, and what the environment
  // names now: a folder made at the configured path after the one opened
  // went elsewhere is wendro's too.
  auto add_root = [&](const std::filesystem::path& path) {
    std::string normalised = rc::normalize_path(path.string());
    for (const std::string& root : folder.roots)
      if (rc::path_under_root(normalised, root)) return;
    folder.roots.push_back(std::move(normalised));
  };
  if (auto config_path = config::config_file_path()) add_root(*config_path);
  const config::NamedPlaces named = config::named_places();
  if (named.data) add_root(*named.data);
  if (named.config_file) add_root(*named.config_file);
  // Their places in the layers of an overlay that shows them.
  const config::OwnFolders own = config::own_folders();
  for (const config::OpenFolder& place : own.layer_places) add_root(place.path);
  for (const std::filesystem::path& file : own.config_file_layers) add_root(file);
  if (auto home = config::profile_folder()) folder.home = home->string();
  folder.spill_code = session_spill_code(session.id);

  // Cited lessons come from the active memory pack and from those shown lesson ids that are also
  // in the history, joined one per line and searched for paths as one text.
  const record::TurnState& turn = session.data.turn;
  std::string pack;
  auto add_line = [&](const std::string& line) {
    if (!pack.empty()) pack += '\n';
    pack += line;
  };
  if (turn.active_memory_pack) add_line(*turn.active_memory_pack);
  for (const auto& entry : turn.shown_lessons.ids)
    if (turn.shown_lessons.in_history.contains(entry.first)) add_line(entry.first);
  const std::string learning = data_folder_child(folder, "learning");
  // Paths outside the learning folder are dropped, so text in the pack cannot open other parts of
  // the data folder.
  for (std::string& path : rc::paths_named_in_text(pack, std::nullopt))
    if (rc::path_under_root(path, learning)) folder.cited_lessons.push_back(std::move(path));
  return folder;
}

std::optional<json> arguments_text_object(const json& arguments, std::vector<codec::DeepValue>* left_out) {
  if (!arguments.is_string()) return std::nullopt;
  // Read as the request was: what nests too deep for it is left out, noted
  // by the argument it stood in.
  std::vector<codec::DeepValue> deep;
  // The options keep a pointer to `deep`, which therefore has to live until the read is done.
  codec::TextOptions options = codec::client_text_options(&deep);
  options.deep_pointer_steps = 1;
  auto inner = codec::read_json<codec::JsonValue>(arguments.get_ref<const std::string&>(),
                                                  codec::ReadOptions{.text = options});
  if (!inner || !inner->get().is_object()) return std::nullopt;
  // Reached only on success; when the result is none, the caller's list stays as it was.
  if (left_out) *left_out = std::move(deep);
  return std::move(inner->get_mut());
}

// The result refers either to `parsed` or into `call`, so both must outlive its use.
const json& call_arguments_object(const hooks::ToolCall& call, json& parsed) {
  if (auto object = arguments_text_object(call.arguments.get())) {
    parsed = std::move(*object);
    return parsed;
  }
  return call.arguments.get();
}

// Collects the protected paths a call names, from its command and its path arguments alike, and
// lets the call go on if there are none. Otherwise all of them must be permitted reads, and the
// command words, or the tool name when there is no command, must be read-only.
bool own_folder_blocks(const OwnFolder& folder, const hooks::ToolCall& call) {
  json parsed;
  const json& arguments = call_arguments_object(call, parsed);
  const rc::CallPaths paths = rc::collect_call_paths(arguments);
  std::string joined;
  const std::optional<std::string_view> command = rc::tool_call_command_text(arguments, joined);
  // A protected working directory blocks outright, before the read exceptions are considered.
  for (const std::string& workdir : paths.workdirs)
    if (names_protected_path(folder, workdir)) return true;

  std::vector<std::string> touched;
  auto take = [&](std::string_view text) {
    for (std::string& path : rc::keep_paths_under_roots(rc::paths_named_in_text(text, folder.home), folder.roots))
      touched.push_back(std::move(path));
  };
  if (command) take(*command);
  for (const std::string& path : paths.paths) take(path);
  if (touched.empty()) return false;

  const bool allowed_read = is_allowed_read(folder, touched);
  // With a command present the tool's name is not consulted; the segments decide.
  if (command) return !allowed_read || command_blocked(folder, *command);
  return !is_read_only_tool_name(call.tool) || !allowed_read;
}

// Quotes and backslashes stay in the segments. "cat "a;b" | wc" gives "cat "a;b" " and " wc"; "a
// && b" also yields an empty segment between the two operators. An empty command gives one empty
// segment.
std::vector<std::string> split_command_segments(std::string_view command) {
  std::vector<std::string> segments;
  std::string current;
  char quote = 0;
  auto end_segment = [&] {
    // The clear that follows is needed because a moved-from string has no specified content.
    segments.push_back(std::move(current));
    current.clear();
  };
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (quote == '\'') {
      current.push_back(c);
      if (c == '\'') quote = 0;
    } else if (quote == '"') {
      // Substitution still runs inside double quotes, so these characters split there too. The
      // quote state carries over: "echo "$(rm x)"" gives "echo "$", "rm x" and the closing quote.
      if (c == '(' || c == ')' || c == '`') {
        end_segment();
      } else if (c == '\\') {
        current.push_back(c);
        // The escaped character is taken along unread, so an escaped quote does not end the quoted
        // text.
        if (i + 1 < command.size()) current.push_back(command[++i]);
      } else {
        current.push_back(c);
        if (c == '"') quote = 0;
      }
    } else if (std::string_view(";&|\n<>()`{}").find(c) != std::string_view::npos) {
      end_segment();
    } else if (c == '"' || c == '\'') {
      current.push_back(c);
      quote = c;
    } else if (c == '\\') {
      current.push_back(c);
      if (i + 1 < command.size()) current.push_back(command[++i]);
    } else {
      current.push_back(c);
    }
  }
  segments.push_back(std::move(current));
  return segments;
}

// For "LANG=C  cat x" the assignment and the empty word between the two spaces are passed over,
// and "cat" is returned.
std::optional<std::string> segment_command_word(std::string_view segment) {
  std::size_t start = 0;
  std::size_t i = 0;
  std::optional<std::string> found;
  auto consider = [&](std::string_view word) {
    if (found || word.empty() || is_environment_assignment(word)) return;
    found = std::string(word);
  };
  while (i < segment.size() && !found) {
    const utf8::Decoded d = utf8::decode(segment, i);
    if (d.valid && utf8::is_space(d.scalar)) {
      consider(segment.substr(start, i - start));
      start = i + d.length;
    }
    i += d.length;
  }
  // A word that runs to the segment's end has no space after it to trigger the check in the loop.
  if (!found && start < segment.size()) consider(segment.substr(start));
  return found;
}

}  // namespace wendro::handlers
