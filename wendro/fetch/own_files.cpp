// Whether an opened file is one of wendro's own.
//
// A file is wendro's own when its device and inode are those of a file in
// the data or configuration folder. Most files have one link: such a file
// lies in the folder it was opened from, so going up from that folder by
// ".." and comparing each folder's identity with the own folders' decides
// it in a few system calls. Going up by ".." stays in one mount until the
// mount's root and then goes on from the mount point; where a mount shows a
// folder below the top of its file system (a bind mount of a subfolder, or
// of the file alone), what lies above it in that file system is not on the
// way up, so the mount table says where the mount's folder or file lies in
// its file system and whether that is inside an own folder. A file with
// several links (a hard link) may have its other names anywhere on its file
// system: then the own folders are listed and their files compared, but
// only when the file lies on a device that holds one of them. Whatever
// cannot be told on the way up is told by that listing too. A file read
// through an overlay has the overlay's identity, not its layer's: the
// mount table names the layers, and the file at the same place in each is
// checked in its stead. The table keeps a layer as the mount was given it,
// so one given relative to the mounting process's working folder is found
// from the folder whose topmost layer has the overlay's own identity.
#include "wendro/fetch/own_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/config/backup.hpp"
#include "wendro/config/folders.hpp"
#include "wendro/core/files.hpp"

namespace wendro::fetch {

namespace {

namespace fs = std::filesystem;

struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  auto operator<=>(const Identity&) const = default;
};

Identity identity_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// The path the kernel gives for an open descriptor (where it was opened,
// through whichever mount); nothing when it gives none.
std::optional<std::string> descriptor_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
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

// ---- the mount table ----

struct Mount {
  std::uint64_t id = 0;
  dev_t device = 0;   // the file system's, as the table gives it
  std::string root;     // the folder of the file system that the mount shows
  std::string point;    // where it is mounted
  bool overlay = false;  // an overlay's
  std::string options;  // an overlay's own options, as the table writes them
};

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

// This process's mounts; nothing when the table cannot be read.
std::optional<std::vector<Mount>> read_mounts() {
  files::UniqueFd fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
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
  std::vector<Mount> mounts;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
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
        rest.remove_prefix(rest.find(' ') + 1);  // the type
        const std::size_t space = rest.find(' ');  // after the source
        if (space != std::string_view::npos) mount.options = std::string(rest.substr(space + 1));
      }
    }
    mounts.push_back(std::move(mount));
  }
  return mounts;
}

}  // namespace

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

namespace {

// ---- wendro's own places ----

struct OwnFolder {
  files::UniqueFd fd;
  Identity id;
};

// Where a folder lies in its file system: the file system's device as the
// mount table gives it, and the folder's path from the file system's top.
struct Place {
  dev_t device = 0;
  std::string path;
};

class OwnPlaces {
 public:
  // The own folders are the ones this process holds, wherever they are now.
  explicit OwnPlaces(config::OwnFolders own) {
    for (files::UniqueFd& fd : own.held) add_folder(std::move(fd));
    if (own.config_file) add_configuration_file(*own.config_file);
    if (own.named.config_file && own.named.config_file != own.config_file)
      add_configuration_file(*own.named.config_file);
  }

  bool empty() const { return folders_.empty() && kept_files_.empty(); }

  // Whether a folder is an own folder, or the top of a file system mounted
  // inside one.
  bool is_folder(Identity id) {
    for (const auto& folder : folders_)
      if (folder.id == id) return true;
    for (const auto& inner : inner_mounts())
      if (inner.top == id) return true;
    return false;
  }

  bool is_kept_file(Identity id) const { return kept_files_.contains(id); }

  // Whether an own folder lies on the file system of `device`.
  bool has_folder_on(dev_t device) const {
    for (const auto& folder : folders_)
      if (folder.id.device == device) return true;
    return false;
  }

  // An overlay whose layers cannot be placed was taken for one that shows
  // own files.
  void note_unplaced_overlay() { unplaced_overlay_ = true; }
  bool met_unplaced_overlay() const { return unplaced_overlay_; }

  // The mount table, read once; null when it cannot be read.
  const std::vector<Mount>* mounts() {
    if (!mounts_read_) {
      mounts_ = read_mounts();
      mounts_read_ = true;
    }
    return mounts_ ? &*mounts_ : nullptr;
  }

  const Mount* mount(std::uint64_t id) {
    if (const auto* all = mounts())
      for (const auto& mount : *all)
        if (mount.id == id) return &mount;
    return nullptr;
  }

  // Whether the folder a mount shows lies inside an own folder in its file
  // system; nothing when the mount table does not tell.
  std::optional<bool> mount_lies_inside(const Mount& shown) {
    for (std::size_t i = 0; i < folders_.size(); ++i) {
      auto place = place_of(i);
      if (!place) return std::nullopt;
      if (place->device == shown.device && path_within(shown.root, place->path)) return true;
    }
    for (const auto& inner : inner_mounts())
      if (inner.place.device == shown.device && path_within(shown.root, inner.place.path)) return true;
    return false;
  }

  // Whether a file on `device` can be a file of the own folders: they lie on
  // it, or a file system mounted inside them does.
  bool holds_device(dev_t device) {
    for (const auto& folder : folders_)
      if (folder.id.device == device) return true;
    const auto& inside = inner_mounts();
    if (!inner_told_) return true;  // without the mount table, any device may be one of theirs
    for (const auto& inner : inside)
      if (inner.top.device == device) return true;
    return false;
  }

  // Whether a file of the own folders, at any depth, is `target`.
  bool listing_finds(Identity target) const {
    std::set<Identity> seen;
    for (const auto& folder : folders_) {
      if (!seen.insert(folder.id).second) continue;
      files::UniqueFd copy(::fcntl(folder.fd.get(), F_DUPFD_CLOEXEC, 0));
      if (copy.get() >= 0 && lists(std::move(copy), target, seen, 0)) return true;
    }
    return false;
  }

 private:
  // A file system mounted inside an own folder: the identity of the folder
  // its mount shows, and where that lies in the file system.
  struct InnerMount {
    Identity top;
    Place place;
  };

  const std::vector<InnerMount>& inner_mounts() {
    if (inner_read_) return inner_;
    inner_read_ = true;
    const auto* all = mounts();
    if (!all) return inner_;
    inner_told_ = true;
    for (const auto& folder : folders_) {
      auto path = descriptor_path(folder.fd.get());
      if (!path) {
        inner_told_ = false;
        continue;
      }
      for (const auto& inner : *all) {
        struct stat st{};
        if (inner.point != *path && path_within(inner.point, *path) && ::stat(inner.point.c_str(), &st) == 0)
          inner_.push_back({identity_of(st), {inner.device, inner.root}});
      }
    }
    return inner_;
  }

  void add_folder(files::UniqueFd fd) {
    struct stat st{};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return;
    for (const auto& folder : folders_)
      if (folder.id == identity_of(st)) return;
    folders_.push_back({std::move(fd), identity_of(st)});
  }

  // The configuration file, and what its saves keep beside it: the lock,
  // the backups and the temporary files. In an own folder they are its
  // files like any other.
  void add_configuration_file(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) kept_files_.insert(identity_of(st));
    auto parent = config::config_path_parent(path);
    auto name = config::config_path_file_name(path);
    if (!parent || !name) return;
    files::UniqueFd fd(::open(parent->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return;
    for (const auto& folder : folders_)
      if (folder.id == identity_of(st)) return;
    DIR* dir = ::fdopendir(fd.get());
    if (!dir) return;
    fd.release();
    const std::string lock = "." + *name + ".lock";
    const std::string backup = *name + ".v";
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view entry_name(entry->d_name);
      const bool kept = entry_name == *name || entry_name == lock ||
                        config::is_configuration_temp_name(entry_name, *name) ||
                        (entry_name.starts_with(backup) && entry_name.ends_with(".bak"));
      struct stat file{};
      if (kept && ::fstatat(::dirfd(dir), entry->d_name, &file, AT_SYMLINK_NOFOLLOW) == 0)
        kept_files_.insert(identity_of(file));
    }
    ::closedir(dir);
  }

  std::optional<Place> place_of(std::size_t i) {
    if (i < places_.size() && places_[i]) return places_[i];
    if (places_.size() < folders_.size()) places_.resize(folders_.size());
    const int fd = folders_[i].fd.get();
    struct statx sx{};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 || !(sx.stx_mask & STATX_MNT_ID)) return std::nullopt;
    const Mount* on = mount(sx.stx_mnt_id);
    auto path = descriptor_path(fd);
    if (!on || !path || !path_within(*path, on->point)) return std::nullopt;
    std::string rest = on->point == "/" ? *path : path->substr(on->point.size());
    Place place{on->device, on->root == "/" ? (rest.empty() ? "/" : rest) : on->root + rest};
    places_[i] = place;
    return place;
  }

  // Lists one folder and the folders in it, one open at each depth: true
  // when `target` is among their files. The inode number a listing gives is
  // trusted to be the file's where the file system keeps them equal;
  // elsewhere each entry is looked at.
  static bool lists(files::UniqueFd folder, Identity target, std::set<Identity>& seen, int depth) {
    constexpr int kDeepest = 1024;
    struct statfs on{};
    bool numbers_hold = false;
    if (::fstatfs(folder.get(), &on) == 0) {
      switch (static_cast<unsigned long>(on.f_type) & 0xffffffffUL) {
        case EXT4_SUPER_MAGIC:
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case F2FS_SUPER_MAGIC: numbers_hold = true; break;
        default: break;
      }
    }
    DIR* dir = ::fdopendir(folder.get());
    if (!dir) return false;
    folder.release();
    bool found = false;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      const bool folder_entry = entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN;
      if (!folder_entry && numbers_hold && entry->d_ino != target.inode) continue;
      struct stat st{};
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (depth >= kDeepest || !seen.insert(identity_of(st)).second) continue;
        files::UniqueFd inner(::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (inner.get() >= 0 && lists(std::move(inner), target, seen, depth + 1)) found = true;
      } else if (identity_of(st) == target) {
        found = true;
      }
      if (found) break;
    }
    ::closedir(dir);
    return found;
  }

  std::vector<OwnFolder> folders_;
  std::set<Identity> kept_files_;
  std::optional<std::vector<Mount>> mounts_;
  bool mounts_read_ = false;
  std::vector<std::optional<Place>> places_;
  std::vector<InnerMount> inner_;
  bool inner_read_ = false;
  bool inner_told_ = false;  // every own folder's mounts are known
  bool unplaced_overlay_ = false;
};

// ---- the way up from a file's folder ----

enum class Verdict { own, not_own, untold };

// For a file of one link: whether the folder it lies in is inside an own
// folder, going up from it by identity.
Verdict way_up(int fd, Identity file, OwnPlaces& places) {
  // A file mounted on its own (a bind mount of one file) lies where its
  // mount says, not in the folder of its mount point.
  struct statx on{};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &on) != 0 || !(on.stx_mask & STATX_MNT_ID) ||
      !(on.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT))
    return Verdict::untold;
  if (on.stx_attributes & STATX_ATTR_MOUNT_ROOT) {
    const Mount* mount = places.mount(on.stx_mnt_id);
    auto inside = mount ? places.mount_lies_inside(*mount) : std::nullopt;
    if (!inside) return Verdict::untold;
    return *inside ? Verdict::own : Verdict::not_own;
  }
  auto path = descriptor_path(fd);
  if (!path) return Verdict::untold;
  const std::size_t slash = path->rfind('/');
  const std::string folder_path = slash == 0 ? "/" : path->substr(0, slash);
  const std::string name = path->substr(slash + 1);
  files::UniqueFd folder(::open(folder_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st{};
  // The folder found by the path must hold the file itself.
  if (folder.get() < 0 || ::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      identity_of(st) != file)
    return Verdict::untold;
  std::optional<Identity> below;
  for (int depth = 0; depth < 4096; ++depth) {
    struct statx sx{};
    if (::statx(folder.get(), "", AT_EMPTY_PATH, STATX_INO | STATX_MNT_ID, &sx) != 0 ||
        !(sx.stx_mask & STATX_MNT_ID) || !(sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT))
      return Verdict::untold;
    const Identity here{makedev(sx.stx_dev_major, sx.stx_dev_minor), static_cast<ino_t>(sx.stx_ino)};
    if (below == here) return Verdict::not_own;  // ".." of the top is the top
    if (places.is_folder(here)) return Verdict::own;
    if (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) {
      const Mount* mount = places.mount(sx.stx_mnt_id);
      if (!mount) return Verdict::untold;
      if (mount->root != "/") {
        auto inside = places.mount_lies_inside(*mount);
        if (!inside) return Verdict::untold;
        if (*inside) return Verdict::own;
      }
    }
    files::UniqueFd up(::openat(folder.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (up.get() < 0) return Verdict::untold;
    folder = std::move(up);
    below = here;
  }
  return Verdict::untold;
}

bool is_own(int fd, const struct stat& st, const struct statfs* on, OwnPlaces& places, int depth);

std::string joined(std::string_view folder, std::string_view rest) {
  std::string out(folder == "/" ? "" : folder);
  out += '/';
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

// The folder the layers given relative to it were found from when the
// overlay was mounted (the mounting process's working folder), which the
// mount table does not keep. The overlay's top folder has the inode number
// of its topmost layer's (the upper one, else the first lower one), and it
// reports the sizes of that layer's file system: a folder tried (this
// process's working folder, the folders above the mount point) is that one
// when the topmost layer found from it has that identity and every other
// layer given relative to it is a folder there. Nothing when no folder, or
// folders that disagree, fit, or when the topmost layer was given whole.
std::optional<std::string> relative_layers_base(const Mount& mount, const std::vector<OverlayLayer>& layers,
                                                OwnPlaces& places) {
  const OverlayLayer* top = nullptr;
  for (const auto& layer : layers)
    if (layer.part == OverlayLayer::Part::upper || (!top && layer.part == OverlayLayer::Part::lower)) top = &layer;
  if (!top || top->path.starts_with('/')) return std::nullopt;
  // The overlay's top, through a mount of it that shows it.
  const Mount* whole = mount.root == "/" ? &mount : nullptr;
  if (!whole)
    if (const auto* all = places.mounts())
      for (const auto& other : *all)
        if (other.overlay && other.device == mount.device && other.root == "/") whole = &other;
  if (!whole) return std::nullopt;
  files::UniqueFd root(::open(whole->point.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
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
  std::vector<Identity> found_layers;
  for (const std::string& base : tried) {
    std::vector<Identity> identities;
    bool fits = true;
    for (const auto& layer : layers) {
      if (layer.path.starts_with('/')) continue;
      files::UniqueFd folder(::open(joined(base, layer.path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      struct stat st{};
      if (folder.get() < 0 || ::fstat(folder.get(), &st) != 0 ||
          (&layer == top && (st.st_ino != sx.stx_ino || totals_of(folder.get()) != root_totals))) {
        fits = false;
        break;
      }
      identities.push_back(identity_of(st));
    }
    if (!fits) continue;
    if (found && identities != found_layers) return std::nullopt;
    if (!found) {
      found = base;
      found_layers = std::move(identities);
    }
  }
  return found;
}

// A file read through a union mount (an overlay) is a file of one of its
// layers, at the same place in it: the upper layer's, or a lower one's. The
// file is one of wendro's own when one of those is, whichever the overlay
// shows (a file copied up was the lower one's). Layers given relative to a
// folder that cannot be told may show any file: a file read through them is
// taken for wendro's (and the places note it), unless wendro's own folders
// lie on the overlay itself (a container's root), where its own files are
// told by the overlay's own identities.
bool layer_file_is_own(int fd, const struct stat& seen, OwnPlaces& places, int depth) {
  constexpr int kDeepest = 8;  // overlays of overlays
  if (depth >= kDeepest) return false;
  struct statx sx{};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 || !(sx.stx_mask & STATX_MNT_ID)) return false;
  const Mount* mount = places.mount(sx.stx_mnt_id);
  auto path = descriptor_path(fd);
  if (!mount || !mount->overlay || !path || !path_within(*path, mount->point)) return false;
  std::string inside = mount->point == "/" ? *path : path->substr(mount->point.size());
  if (mount->root != "/") inside = mount->root + inside;
  const std::vector<OverlayLayer> layers = overlay_layers(mount->options);
  std::optional<std::string> base;
  bool unplaced = false;
  for (const auto& layer : layers) {
    if (layer.path.starts_with('/')) continue;
    base = relative_layers_base(*mount, layers, places);
    if (!base) {
      if (!places.has_folder_on(mount->device)) {
        places.note_unplaced_overlay();
        return true;
      }
      unplaced = true;
    }
    break;
  }
  std::set<dev_t> layer_devices;
  bool shown_found = false;  // the file at its place in a layer has the shown file's inode number
  bool data_only = false;
  for (const auto& layer : layers) {
    data_only = data_only || layer.part == OverlayLayer::Part::data;
    if (!layer.path.starts_with('/') && unplaced) continue;
    const std::string folder = layer.path.starts_with('/') ? layer.path : joined(*base, layer.path);
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0) continue;
    const dev_t device = st.st_dev;
    layer_devices.insert(device);
    const std::string candidate = (folder == "/" ? std::string() : folder) + inside;
    files::UniqueFd file(::open(candidate.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (is_own(file.get(), st, nullptr, places, depth + 1)) return true;
    shown_found = shown_found || (st.st_dev == device && st.st_ino == seen.st_ino);
  }
  // Where the layers lie on one file system, the overlay gives a file the
  // inode number of the layer's file it shows (or was copied up from): found
  // at its place, that file was checked above. A folder renamed through the
  // overlay (which then records where it came from) shows its files at
  // another place than in its layer, and a layer that holds only data gives
  // its bytes to a file found elsewhere: on a file system that holds an own
  // folder, the listing tells whether the file shown is one of wendro's.
  if (shown_found && layer_devices.size() == 1 && !data_only) return false;
  for (const dev_t device : layer_devices)
    if (places.holds_device(device) && places.listing_finds({device, seen.st_ino})) return true;
  return false;
}

bool is_overlay(const struct statfs& on) {
  return (static_cast<unsigned long>(on.f_type) & 0xffffffffUL) == OVERLAYFS_SUPER_MAGIC;
}

// `on` is the file's file system, when the caller knows it.
bool is_own(int fd, const struct stat& st, const struct statfs* on, OwnPlaces& places, int depth) {
  const Identity file = identity_of(st);
  if (places.is_kept_file(file)) return true;
  struct statfs own_on{};
  if (!on && ::fstatfs(fd, &own_on) == 0) on = &own_on;
  if (on && is_overlay(*on) && layer_file_is_own(fd, st, places, depth)) return true;
  if (st.st_nlink == 1) {
    switch (way_up(fd, file, places)) {
      case Verdict::own: return true;
      case Verdict::not_own: return false;
      case Verdict::untold: break;
    }
  }
  return places.holds_device(file.device) && places.listing_finds(file);
}

}  // namespace

OwnFile own_file(int fd, const struct stat& st, const struct statfs& on, config::OwnFolders own) {
  OwnPlaces places(std::move(own));
  if (places.empty()) return OwnFile::no;
  if (!is_own(fd, st, &on, places, 0)) return OwnFile::no;
  return places.met_unplaced_overlay() ? OwnFile::unplaced_overlay : OwnFile::yes;
}

}  // namespace wendro::fetch
