#include "wendro/config/folders.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "wendro/core/files.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/mounts.hpp"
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

// ---- the folders this process holds ----

// What a held folder is, for the lines that say it moved or was removed.
struct FolderKind {
  std::string_view what;
  std::string_view after_removal;  // what the process does once the folder was removed
};
constexpr FolderKind kDataFolder{
    "wendro's data folder",
    "what this process writes from now on goes into a new folder made at that path, and what the folder held "
    "before is only where it was copied to"};
constexpr FolderKind kConfigFolder{
    "wendro's configuration folder",
    "this process goes on with the settings it read, and takes its configuration from that path from now on"};
constexpr FolderKind kConfigFileFolder{
    "The folder of WENDRO_CONFIG_PATH",
    "this process goes on with the settings it read, and takes its configuration from that path from now on"};

// A folder this process took as one of its own the first time it found it
// at its path: held open, so that it stays the same folder wherever it goes
// (moved, renamed, or the link that named it pointed elsewhere).
struct HeldFolder {
  std::string named;  // the path it was found at
  const FolderKind* kind = nullptr;
  files::UniqueFd fd;
  dev_t device = 0;
  ino_t inode = 0;
  std::string said;  // the place it was last said to be at
  bool removal_said = false;
  // Where it lay in the layers of an overlay that showed it, taken with it
  // and held as it is: a layer renamed, or reached by a link pointed
  // elsewhere, since, keeps its place.
  mounts::LayerPlaces layers;
};

struct HeldFolders {
  std::mutex mutex;
  std::optional<HeldFolder> data;
  std::optional<HeldFolder> config;
  std::optional<HeldFolder> config_file_folder;
};

HeldFolders& held_folders() {
  static auto* held = new HeldFolders();  // lives to the very end of the process
  return *held;
}

bool is_within(std::string_view inner, std::string_view outer) {
  while (outer.size() > 1 && outer.ends_with('/')) outer.remove_suffix(1);
  if (outer == "/") return inner.starts_with('/');
  return inner.starts_with(outer) && (inner.size() == outer.size() || inner[outer.size()] == '/');
}

enum class Whereabouts { at_its_path, moved, removed };

bool is_removed(const HeldFolder& folder) {
  struct stat st{};
  return ::fstat(folder.fd.get(), &st) != 0 || st.st_nlink == 0;
}

// Says once that a held folder was removed. A held folder inside it that
// went with it (the data folder's `config`) is said as the folder around it.
void say_removed(HeldFolders& held, HeldFolder& removed) {
  HeldFolder* outer = &removed;
  for (auto* slot : {&held.data, &held.config, &held.config_file_folder})
    if (*slot && is_within(outer->named, (*slot)->named) && is_removed(**slot)) outer = &**slot;
  if (outer->removal_said) return;
  for (auto* slot : {&held.data, &held.config, &held.config_file_folder})
    if (*slot && is_within((*slot)->named, outer->named) && is_removed(**slot)) (*slot)->removal_said = true;
  log::info("{} {} was removed while this process ran (a move to another file system copies a folder, then "
            "removes it): {}",
            outer->kind->what, outer->named, outer->kind->after_removal);
}

// Whether a held folder is still at the path it was found at; when it is
// not and still exists, `now` is where it is: its path as the kernel gives
// it for the descriptor, or the descriptor's own name when the kernel gives
// none (the descriptor still leads there). A move to a new place, and the
// folder's removal, are said once. The caller holds the lock.
Whereabouts whereabouts(HeldFolders& held, HeldFolder& folder, std::string& now) {
  struct stat st{};
  if (::stat(folder.named.c_str(), &st) == 0 && st.st_dev == folder.device && st.st_ino == folder.inode)
    return Whereabouts::at_its_path;
  if (is_removed(folder)) {
    say_removed(held, folder);
    return Whereabouts::removed;
  }
  const std::string link = "/proc/self/fd/" + std::to_string(folder.fd.get());
  std::string path(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), path.data(), path.size());
  if (n > 0 && static_cast<std::size_t>(n) < path.size() && path[0] == '/') {
    path.resize(static_cast<std::size_t>(n));
    now = std::move(path);
  } else {
    now = link;
  }
  if (folder.said != now) {
    folder.said = now;
    log::info("{} {} no longer names the folder this process opened, {}: it keeps its files there", folder.kind->what,
              folder.named, now);
  }
  return Whereabouts::moved;
}

// The path to use for the folder found at `named`: `named` while it names
// the folder held in `slot`, else where that folder is now. A folder that
// `slot` does not hold yet (none, another path's, or one removed since) is
// taken now when something is at `named`. The caller holds the lock.
std::string held_path(HeldFolders& held, std::optional<HeldFolder>& slot, const std::string& named,
                      const FolderKind& kind) {
  if (slot && slot->named == named) {
    std::string now;
    switch (whereabouts(held, *slot, now)) {
      case Whereabouts::at_its_path: return named;
      case Whereabouts::moved: return now;
      case Whereabouts::removed: break;
    }
  }
  slot.reset();
  files::UniqueFd fd(::open(named.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st{};
  if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0) {
    mounts::MountTable table;
    mounts::LayerPlaces layers = mounts::layer_places(fd.get(), table);
    slot = HeldFolder{named, &kind, std::move(fd), st.st_dev, st.st_ino, {}, false, std::move(layers)};
  }
  return named;
}

std::string held_path(std::optional<HeldFolder> HeldFolders::*slot, const std::string& named, const FolderKind& kind) {
  auto& held = held_folders();
  std::lock_guard lock(held.mutex);
  return held_path(held, held.*slot, named, kind);
}

// A descriptor of its own (its own listing offset) of a held folder.
files::UniqueFd reopened(const HeldFolder& folder) {
  return files::UniqueFd(::openat(folder.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The data folder's path as the environment names it now, checked.
Result<std::string> named_data_path() {
  if (const char* value = std::getenv(kDataVariable)) {
    if (auto refusal = folder_value_refusal(kDataVariable, value)) return fail(std::move(*refusal));
  }
  auto path = local_app_folder(kDataVariable, "wendro");
  if (!path) return fail(kNoHome);
  return path->string();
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

namespace {

// The data folder this process holds, taken now when it holds none and a
// folder is at the path (made there first when `make` and nothing is at
// the path); its path is where it is now. Nothing is made while a held
// folder exists, wherever it has gone. The caller holds the lock.
Result<std::string> data_folder(HeldFolders& held, bool make) {
  auto named = named_data_path();
  if (!named) return fail(std::move(named.error()));
  std::string now = held_path(held, held.data, *named, kDataFolder);
  struct stat st{};
  if (!make || held.data || ::stat(named->c_str(), &st) == 0) return now;
  if (auto made = files::create_dirs(*named); !made)
    return fail(std::move(made.error()).context("Failed to create wendro data directory: " + *named));
  // The folder made is the one this process holds from now on.
  return held_path(held, held.data, *named, kDataFolder);
}

}  // namespace

Result<fs::path> data_dir_path() {
  auto& held = held_folders();
  std::lock_guard lock(held.mutex);
  auto path = data_folder(held, false);
  if (!path) return fail(std::move(path.error()));
  return fs::path(*path);
}

Result<fs::path> data_dir() {
  auto& held = held_folders();
  std::lock_guard lock(held.mutex);
  auto path = data_folder(held, true);
  if (!path) return fail(std::move(path.error()));
  return fs::path(*path);
}

Result<OpenFolder> open_data_dir() {
  auto& held = held_folders();
  std::lock_guard lock(held.mutex);
  auto path = data_folder(held, true);
  if (!path) return fail(std::move(path.error()));
  // Nothing is held when what stands at the path is no folder.
  files::UniqueFd fd =
      held.data ? reopened(*held.data) : files::UniqueFd(::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(errno_text(errno));
  return OpenFolder{std::move(fd), fs::path(*path)};
}

Result<OpenFolder> open_folder_in(const OpenFolder& folder, std::string_view name) {
  const std::string child(name);
  const fs::path path = folder.path / child;
  files::UniqueFd fd(::openat(folder.fd.get(), child.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 && errno == ENOENT) {
    if (::mkdirat(folder.fd.get(), child.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(Error(errno_text(errno)).context("Failed to create " + path.string()));
    fd = files::UniqueFd(::openat(folder.fd.get(), child.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (fd.get() < 0) return fail(Error(errno_text(errno)).context("Failed to open " + path.string()));
  return OpenFolder{std::move(fd), path};
}

Result<fs::path> cache_dir() {
  auto data = open_data_dir();
  if (!data) return fail(std::move(data.error()));
  auto cache = open_folder_in(*data, "cache");
  if (!cache) return fail(std::move(cache.error()));
  return std::move(cache->path);
}

Result<fs::path> config_dir() {
  auto data = data_dir_path();
  if (!data) return data;
  return fs::path(held_path(&HeldFolders::config, (*data / "config").string(), kConfigFolder));
}

Result<fs::path> config_file_path() {
  if (const char* value = std::getenv(kConfigVariable); value && utf8::valid(value)) {
    if (auto refusal = folder_value_refusal(kConfigVariable, value)) return fail(std::move(*refusal));
    const fs::path file(value);
    const fs::path name = file.filename();
    if (name.empty() || name == "." || name == "..") return file;
    const std::string folder = file.parent_path().string();
    const std::string now = held_path(&HeldFolders::config_file_folder, folder, kConfigFileFolder);
    return now == folder ? file : fs::path(now) / name;
  }
  auto folder = config_dir();
  if (!folder) return folder;
  return *folder / "config.toml";
}

fs::path current_place(const fs::path& path) {
  auto& held = held_folders();
  std::lock_guard lock(held.mutex);
  const std::string text = path.string();
  // The innermost held folder that holds the path decides.
  HeldFolder* holder = nullptr;
  for (auto* slot : {&held.data, &held.config, &held.config_file_folder})
    if (*slot && is_within(text, (*slot)->named) && (!holder || (*slot)->named.size() > holder->named.size()))
      holder = &**slot;
  std::string now;
  if (!holder || whereabouts(held, *holder, now) != Whereabouts::moved) return path;
  std::string_view named = holder->named;
  while (named.size() > 1 && named.ends_with('/')) named.remove_suffix(1);
  return fs::path(now + text.substr(named.size()));
}

NamedPlaces named_places() {
  NamedPlaces named;
  if (auto data = named_data_path()) named.data = fs::path(*data);
  if (const char* value = std::getenv(kConfigVariable); value && utf8::valid(value)) {
    if (!folder_value_refusal(kConfigVariable, value)) named.config_file = fs::path(value);
  } else if (named.data) {
    named.config_file = *named.data / "config" / "config.toml";
  }
  return named;
}

namespace {

// The places of the own folders, and of the configuration file, in the
// layers of the overlays that show them: those of a held folder as they
// were taken with it, those of a folder not held found now.
class LayerPlaceAdder {
 public:
  explicit LayerPlaceAdder(OwnFolders& own) : own_(own) {}

  // The places of the folder open on `folder`; `held` when it is a held one.
  void add_folder(int folder, const HeldFolder* held) {
    for (const mounts::LayerPlace& place : places_of(folder, held).places) {
      files::UniqueFd copy(::openat(place.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      struct stat st{};
      if (copy.get() < 0 || ::fstat(copy.get(), &st) != 0 || !seen_.insert({st.st_dev, st.st_ino}).second) continue;
      own_.layer_places.push_back({std::move(copy), fs::path(path_now(place))});
    }
  }

  // The configuration file at its place in each layer of its folder; the
  // folder is no own folder unless it is one of those above.
  void add_file(const fs::path& file, HeldFolders& held) {
    files::UniqueFd folder(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st{};
    if (folder.get() < 0 || ::fstat(folder.get(), &st) != 0) return;
    const HeldFolder* holder = nullptr;
    for (auto* slot : {&held.data, &held.config, &held.config_file_folder})
      if (*slot && (*slot)->device == st.st_dev && (*slot)->inode == st.st_ino) holder = &**slot;
    for (const mounts::LayerPlace& place : places_of(folder.get(), holder).places) {
      fs::path at = fs::path(path_now(place)) / file.filename();
      auto& files = own_.config_file_layers;
      if (std::find(files.begin(), files.end(), at) == files.end()) files.push_back(std::move(at));
    }
  }

 private:
  const mounts::LayerPlaces& places_of(int folder, const HeldFolder* held) {
    const mounts::LayerPlaces* places = held ? &held->layers : &found_.emplace_back(mounts::layer_places(folder, table_));
    own_.layers_unplaced = own_.layers_unplaced || places->unplaced;
    // One cause for each overlay.
    auto& whys = own_.layers_unplaced_why;
    for (const mounts::UnplacedOverlay& why : places->why)
      if (std::none_of(whys.begin(), whys.end(), [&](const auto& known) { return known.point == why.point; }))
        whys.push_back(why);
    return *places;
  }

  // Where a place is now: the path of the folder held there.
  static std::string path_now(const mounts::LayerPlace& place) {
    return mounts::descriptor_path(place.fd.get()).value_or(place.path);
  }

  OwnFolders& own_;
  mounts::MountTable table_;
  std::deque<mounts::LayerPlaces> found_;
  std::set<std::pair<dev_t, ino_t>> seen_;
};

// Says once, for each overlay, that the own folders lie on one whose layers
// cannot be placed. Said while the logger speaks: before the configuration
// sets its level, nothing is said and nothing is marked said.
void say_unplaced(const std::vector<mounts::UnplacedOverlay>& whys) {
  if (whys.empty() || !log::enabled(log::Level::info)) return;
  static std::mutex mutex;
  static auto* said = new std::set<std::string>();  // lives to the very end of the process
  std::lock_guard lock(mutex);
  for (const mounts::UnplacedOverlay& why : whys)
    if (said->insert(why.point).second)
      log::info("wendro's folders lie on the overlay mounted at {}, whose layers it cannot place ({}): their copies "
                "in those layers are not guarded",
                why.point, why.why);
}

}  // namespace

OwnFolders own_folders() {
  OwnFolders own;
  // Each looked up once (and taken now where it was not yet and exists).
  if (auto data = data_dir_path()) {
    own.data = *data;
    own.config = fs::path(held_path(&HeldFolders::config, (*data / "config").string(), kConfigFolder));
  }
  const char* value = std::getenv(kConfigVariable);
  if (value && utf8::valid(value)) {
    if (auto file = config_file_path()) own.config_file = *file;
  } else if (own.config) {
    own.config_file = *own.config / "config.toml";
  }
  own.named = named_places();
  {
    auto& held = held_folders();
    std::lock_guard lock(held.mutex);
    LayerPlaceAdder layers(own);
    // Opened anew, not duplicated: a listing through the copy has an offset
    // of its own.
    for (auto* slot : {&held.data, &held.config})
      if (*slot)
        if (files::UniqueFd copy = reopened(**slot); copy.get() >= 0) {
          layers.add_folder(copy.get(), &**slot);
          own.held.push_back(std::move(copy));
        }
    // What the configured paths name now, where that is not a held folder:
    // one made there since, or that a link points at now.
    if (own.named.data) {
      for (const fs::path& folder : {*own.named.data, *own.named.data / "config"}) {
        struct stat st{};
        if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        bool is_held = false;
        for (auto* slot : {&held.data, &held.config})
          is_held = is_held || (*slot && (*slot)->device == st.st_dev && (*slot)->inode == st.st_ino);
        if (is_held) continue;
        if (files::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); fd.get() >= 0) {
          layers.add_folder(fd.get(), nullptr);
          own.held.push_back(std::move(fd));
        }
      }
    }
    std::vector<fs::path> files;
    for (const auto& file : {own.config_file, own.named.config_file})
      if (file && !file->filename().empty() && std::find(files.begin(), files.end(), *file) == files.end())
        files.push_back(*file);
    for (const fs::path& file : files) layers.add_file(file, held);
  }
  say_unplaced(own.layers_unplaced_why);
  return own;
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
