// The mount table, and the layers of overlays found as folders.
#include "wendro/core/mounts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>

namespace wendro::mounts {

namespace {

// The table writes a space, a tab, a line feed and a backslash as "\ooo".
std::string unescaped(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

template <typename N>
bool number(std::string_view text, N& out) {
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), out);
  return failed == std::errc() && end == text.data() + text.size();
}

std::optional<std::string> read_whole(const char* path) {
  files::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

std::string joined(std::string_view folder, std::string_view rest) {
  std::string out(folder == "/" ? "" : folder);
  if (!rest.starts_with('/')) out += '/';
  out += rest;
  return out;
}

// The folders above `path`, nearest first, ending with "/".
std::vector<std::string> folders_above(std::string_view path) {
  std::vector<std::string> above;
  while (path.size() > 1) {
    const std::size_t slash = path.rfind('/');
    path = slash == 0 ? std::string_view("/") : path.substr(0, slash);
    above.emplace_back(path);
  }
  return above;
}

struct Totals {
  long block_size = 0;
  std::uint64_t blocks = 0, files = 0;
  bool operator==(const Totals&) const = default;
};

std::optional<Totals> totals_of(int fd) {
  struct statfs on{};
  if (::fstatfs(fd, &on) != 0) return std::nullopt;
  return Totals{static_cast<long>(on.f_bsize), on.f_blocks, on.f_files};
}

// ---- the names at the top of an overlay and of its layers ----

struct Entry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// The entries of the folder open on `fd`; nothing when it cannot be listed.
std::optional<std::vector<Entry>> entries_of(int fd) {
  files::UniqueFd copy(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (copy.get() < 0) return std::nullopt;
  DIR* dir = ::fdopendir(copy.get());
  if (!dir) return std::nullopt;
  copy.release();
  std::vector<Entry> entries;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") entries.push_back({std::string(name), entry->d_type});
  }
  const bool failed = errno != 0;
  ::closedir(dir);
  if (failed) return std::nullopt;
  return entries;
}

// An overlay's own extended attribute `name` ("opaque", "whiteout") of the
// file at `path`, in either of the namespaces an overlay keeps them in.
std::optional<std::string> overlay_attribute(const std::string& path, const char* name) {
  for (const char* space : {"trusted.overlay.", "user.overlay."}) {
    const std::string key = std::string(space) + name;
    char value[16];
    const ssize_t n = ::lgetxattr(path.c_str(), key.c_str(), value, sizeof value);
    if (n >= 0) return std::string(value, static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Whether the entry hides the same name in the layers below: a character
// device 0/0, or an empty file the overlay marked so.
bool is_whiteout(int folder, const Entry& entry) {
  if (entry.type != DT_CHR && entry.type != DT_REG && entry.type != DT_UNKNOWN) return false;
  struct stat st{};
  if (::fstatat(folder, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISCHR(st.st_mode)) return st.st_rdev == makedev(0, 0);
  return S_ISREG(st.st_mode) && st.st_size == 0 &&
         overlay_attribute(fd_path(folder) + "/" + entry.name, "whiteout").has_value();
}

// Whether the names at the top of the layers (open on `layers`, upper
// first) agree with those at the top of the overlay (open on `root`): each
// name of a layer that no layer above it hides is shown by the overlay, and
// each name the overlay shows is in a layer. A layer that cannot be read
// does not agree.
bool layer_names_agree(int root, const std::vector<int>& layers) {
  auto shown = entries_of(root);
  if (!shown) return false;
  std::set<std::string> merged;
  for (Entry& entry : *shown) merged.insert(std::move(entry.name));
  std::set<std::string> covered, hidden;
  for (const int layer : layers) {
    auto entries = entries_of(layer);
    if (!entries) return false;
    for (const Entry& entry : *entries) {
      if (hidden.contains(entry.name)) continue;
      if (merged.contains(entry.name)) {
        covered.insert(entry.name);
        continue;
      }
      if (!is_whiteout(layer, entry)) return false;
      hidden.insert(entry.name);
    }
    // An opaque top hides the layers below it.
    if (overlay_attribute(fd_path(layer), "opaque") == "y") break;
  }
  return covered.size() == merged.size();
}

// The folder the layers given relative to it were found from when the
// overlay was mounted (the mounting process's working folder), which the
// mount table does not keep. The overlay's top folder has the inode number
// of its topmost layer's (the upper one, else the first lower one), and it
// reports the sizes of that layer's file system. A folder tried (this
// process's working folder, the folders above the mount point) is that one
// when every layer given relative to it is a folder there, reached without
// following a link, the topmost has that identity, and the names at the
// top of the layers agree with those the overlay shows. Nothing when no
// folder, or folders that disagree, fit, or when the topmost layer was given
// whole.
std::optional<std::string> relative_layers_base(const Mount& mount, const std::vector<OverlayLayer>& layers,
                                                MountTable& table) {
  const OverlayLayer* top = nullptr;
  for (const auto& layer : layers)
    if (layer.part == OverlayLayer::Part::upper || (!top && layer.part == OverlayLayer::Part::lower)) top = &layer;
  if (!top || top->path.starts_with('/')) return std::nullopt;
  // The overlay's top, through a mount of it that shows it.
  const Mount* whole = mount.root == "/" ? &mount : nullptr;
  if (!whole)
    if (const auto* all = table.all())
      for (const auto& other : *all)
        if (other.overlay && other.device == mount.device && other.root == "/") whole = &other;
  if (!whole) return std::nullopt;
  files::UniqueFd root(::open(whole->point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct statx sx{};
  if (root.get() < 0 || ::statx(root.get(), "", AT_EMPTY_PATH, STATX_INO | STATX_MNT_ID, &sx) != 0 ||
      !(sx.stx_mask & STATX_MNT_ID) || sx.stx_mnt_id != whole->id)
    return std::nullopt;
  const auto root_totals = totals_of(root.get());
  if (!root_totals) return std::nullopt;

  std::vector<std::string> tried;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd)) tried.emplace_back(cwd);
  for (auto& folder : folders_above(whole->point)) tried.push_back(std::move(folder));
  std::optional<std::string> found;
  std::vector<std::pair<dev_t, ino_t>> found_layers;
  for (const std::string& base : tried) {
    files::UniqueFd from(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (from.get() < 0) continue;
    std::vector<std::pair<dev_t, ino_t>> identities;
    std::vector<files::UniqueFd> opened;  // the layers shown in the names, upper first
    bool fits = true;
    for (const auto& layer : layers) {
      files::UniqueFd folder = layer.path.starts_with('/')
                                   ? files::UniqueFd(::open(layer.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC))
                                   : open_without_links(from.get(), layer.path, O_PATH | O_DIRECTORY);
      struct stat st{};
      if (folder.get() < 0 || ::fstat(folder.get(), &st) != 0 || !S_ISDIR(st.st_mode) ||
          (&layer == top && (st.st_ino != sx.stx_ino || totals_of(folder.get()) != root_totals))) {
        fits = false;
        break;
      }
      if (!layer.path.starts_with('/')) identities.emplace_back(st.st_dev, st.st_ino);
      if (layer.part == OverlayLayer::Part::upper) opened.insert(opened.begin(), std::move(folder));
      else if (layer.part == OverlayLayer::Part::lower) opened.push_back(std::move(folder));
    }
    if (!fits) continue;
    std::vector<int> shown;
    for (const auto& folder : opened) shown.push_back(folder.get());
    if (!layer_names_agree(root.get(), shown)) continue;
    if (found && identities != found_layers) return std::nullopt;
    if (!found) {
      found = base;
      found_layers = std::move(identities);
    }
  }
  return found;
}

void add_places(int folder, MountTable& table, LayerPlaces& out, int depth) {
  constexpr int kDeepest = 8;  // overlays of overlays
  if (depth >= kDeepest || !on_overlay(folder)) return;
  const Mount* mount = table.of(folder);
  auto path = descriptor_path(folder);
  auto inside = mount && mount->overlay && path ? place_in(*mount, *path) : std::nullopt;
  if (!inside) {
    out.unplaced = true;
    return;
  }
  const PlacedLayers placed = placed_layers(*mount, table);
  out.unplaced = out.unplaced || placed.unplaced;
  for (const PlacedLayer& layer : placed.layers) {
    // The folder at the same place in the layer, reached as the overlay
    // reaches it: a link in a layer is no folder of the overlay's.
    files::UniqueFd place = open_without_links(layer.fd.get(), inside->substr(1), O_RDONLY | O_DIRECTORY);
    if (place.get() < 0) continue;
    add_places(place.get(), table, out, depth + 1);
    out.places.push_back({std::move(place), *inside == "/" ? layer.folder : joined(layer.folder, *inside)});
  }
}

}  // namespace

std::vector<Mount> parse_mount_table(std::string_view text) {
  std::vector<Mount> mounts;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // id parent major:minor root point options [optional fields...] - type source super-options
    std::vector<std::string_view> fields;
    std::size_t from = 0;
    while (fields.size() < 5 && from < line.size()) {
      std::size_t space = line.find(' ', from);
      if (space == std::string_view::npos) space = line.size();
      fields.push_back(line.substr(from, space - from));
      from = space + 1;
    }
    if (fields.size() < 5) continue;
    Mount mount;
    unsigned major = 0, minor = 0;
    const std::string_view device = fields[2];
    const std::size_t colon = device.find(':');
    if (colon == std::string_view::npos || !number(fields[0], mount.id) || !number(device.substr(0, colon), major) ||
        !number(device.substr(colon + 1), minor))
      continue;
    mount.device = makedev(major, minor);
    mount.root = unescaped(fields[3]);
    mount.point = unescaped(fields[4]);
    // Only an overlay's own options are kept: they name its layers.
    if (const std::size_t dash = line.find(" - ", from > 0 ? from - 1 : 0); dash != std::string_view::npos) {
      std::string_view rest = line.substr(dash + 3);
      if (rest.starts_with("overlay ")) {
        mount.overlay = true;
        rest.remove_prefix(rest.find(' ') + 1);    // the type
        const std::size_t space = rest.find(' ');  // after the source
        if (space != std::string_view::npos) mount.options = std::string(rest.substr(space + 1));
      }
    }
    mounts.push_back(std::move(mount));
  }
  return mounts;
}

const std::vector<Mount>* MountTable::all() {
  if (!read_) {
    read_ = true;
    if (auto text = read_whole("/proc/self/mountinfo")) mounts_ = parse_mount_table(*text);
  }
  return mounts_ ? &*mounts_ : nullptr;
}

const Mount* MountTable::find(std::uint64_t id) {
  if (const auto* mounts = all())
    for (const auto& mount : *mounts)
      if (mount.id == id) return &mount;
  return nullptr;
}

const Mount* MountTable::of(int fd) {
  struct statx sx{};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 || !(sx.stx_mask & STATX_MNT_ID)) return nullptr;
  return find(sx.stx_mnt_id);
}

std::optional<std::string> descriptor_path(int fd) {
  const std::string link = fd_path(fd);
  std::string path(4096, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), path.data(), path.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < path.size()) {
      path.resize(static_cast<std::size_t>(n));
      break;
    }
    if (path.size() >= (1u << 20)) return std::nullopt;
    path.resize(path.size() * 2);
  }
  if (!path.starts_with('/')) return std::nullopt;
  return path;
}

bool path_within(std::string_view inner, std::string_view outer) {
  if (outer == "/") return inner.starts_with('/');
  return inner.starts_with(outer) && (inner.size() == outer.size() || inner[outer.size()] == '/');
}

bool on_overlay(int fd) {
  struct statfs on{};
  return ::fstatfs(fd, &on) == 0 && (static_cast<unsigned long>(on.f_type) & 0xffffffffUL) == OVERLAYFS_SUPER_MAGIC;
}

std::optional<std::string> place_in(const Mount& mount, std::string_view path) {
  if (!path_within(path, mount.point)) return std::nullopt;
  std::string rest(mount.point == "/" ? path : path.substr(mount.point.size()));
  if (mount.root != "/") rest = mount.root + rest;
  if (rest.empty()) rest = "/";
  return rest;
}

std::vector<OverlayLayer> overlay_layers(std::string_view options) {
  std::vector<OverlayLayer> layers;
  using Part = OverlayLayer::Part;
  // A layer's path as the mount's options gave it: a backslash takes the
  // character after it as it is.
  auto literal = [](std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\\' && i + 1 < text.size()) ++i;
      out += text[i];
    }
    return out;
  };
  auto add = [&](std::string path, Part part) {
    while (path.size() > 1 && path.ends_with('/')) path.pop_back();
    if (!path.empty()) layers.push_back({std::move(path), part});
  };
  std::optional<std::string> upper;
  std::size_t at = 0;
  while (at <= options.size()) {
    const std::size_t comma = std::min(options.find(',', at), options.size());
    const std::string option = unescaped(options.substr(at, comma - at));
    at = comma + 1;
    const std::size_t equals = option.find('=');
    if (equals == std::string::npos) continue;
    const std::string_view name = std::string_view(option).substr(0, equals);
    const std::string_view value = std::string_view(option).substr(equals + 1);
    if (name == "lowerdir+" || name == "datadir+") {
      add(std::string(value), name == "datadir+" ? Part::data : Part::lower);  // one layer, taken as it stands
    } else if (name == "upperdir") {
      upper = literal(value);
    } else if (name == "lowerdir") {
      // Layers apart by ':' (two before the layers that hold only data); a
      // ':' after a backslash is part of a path.
      std::size_t from = 0;
      Part part = Part::lower;
      for (std::size_t i = 0; i <= value.size(); ++i) {
        if (i < value.size() && value[i] == '\\') {
          ++i;
          continue;
        }
        if (i < value.size() && value[i] != ':') continue;
        if (i > from) {
          add(literal(value.substr(from, i - from)), part);
        } else if (i > 0) {
          part = Part::data;  // "::"
        }
        from = i + 1;
      }
    }
  }
  if (upper) add(std::move(*upper), Part::upper);
  return layers;
}

files::UniqueFd open_without_links(int base, std::string_view relative, int flags) {
  if (relative.starts_with('/')) return files::UniqueFd();
  std::vector<std::string> steps;
  for (std::size_t at = 0; at <= relative.size();) {
    std::size_t slash = relative.find('/', at);
    if (slash == std::string_view::npos) slash = relative.size();
    if (const auto step = relative.substr(at, slash - at); !step.empty() && step != ".") steps.emplace_back(step);
    at = slash + 1;
  }
  if (steps.empty()) return files::UniqueFd(::openat(base, ".", flags | O_CLOEXEC));
  files::UniqueFd here;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const bool last = i + 1 == steps.size();
    const int step_flags = (last ? flags : O_PATH | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC;
    files::UniqueFd next(::openat(i == 0 ? base : here.get(), steps[i].c_str(), step_flags));
    struct stat st{};
    // O_PATH with O_NOFOLLOW opens a link itself: it leads nowhere here.
    if (next.get() < 0 || ::fstat(next.get(), &st) != 0 || S_ISLNK(st.st_mode)) return files::UniqueFd();
    here = std::move(next);
  }
  return here;
}

PlacedLayers placed_layers(const Mount& overlay, MountTable& table) {
  PlacedLayers placed;
  const std::vector<OverlayLayer> layers = overlay_layers(overlay.options);
  std::optional<std::string> base;
  bool relative = false;
  for (const auto& layer : layers) relative = relative || !layer.path.starts_with('/');
  if (relative) {
    base = relative_layers_base(overlay, layers, table);
    placed.relative = base.has_value();
    placed.unplaced = !base;
  }
  files::UniqueFd from(base ? ::open(base->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1);
  for (const auto& layer : layers) {
    const bool whole = layer.path.starts_with('/');
    if (!whole && from.get() < 0) continue;
    files::UniqueFd fd = whole ? files::UniqueFd(::open(layer.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC))
                               : open_without_links(from.get(), layer.path, O_PATH | O_DIRECTORY);
    if (fd.get() >= 0) placed.layers.push_back({layer, whole ? layer.path : joined(*base, layer.path), std::move(fd)});
  }
  return placed;
}

LayerPlaces layer_places(int folder, MountTable& table) {
  LayerPlaces out;
  add_places(folder, table, out, 0);
  return out;
}

}  // namespace wendro::mounts
