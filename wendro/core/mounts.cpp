// The mount table, and the layers of overlays found as folders.
#include "wendro/core/mounts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <linux/capability.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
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

// The sizes of a file system and its id. An overlay reports those of its
// upper layer's (else its first lower one's) file system, the id too
// unless it keeps one of its own: from a uuid of its own (when it gives its
// files handles of its own as well), or zero where it has none.
struct Totals {
  long block_size = 0;
  std::uint64_t blocks = 0, files = 0;
  std::array<int, 2> id{};
};

std::optional<Totals> totals_of(int fd) {
  struct statfs on{};
  if (::fstatfs(fd, &on) != 0) return std::nullopt;
  std::array<int, 2> id{};
  std::memcpy(id.data(), &on.f_fsid, sizeof id);
  return Totals{static_cast<long>(on.f_bsize), on.f_blocks, on.f_files, id};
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

// ---- the identities an overlay gives ----

// Whether this process reads the marks an overlay keeps in trusted.overlay.*:
// without CAP_SYS_ADMIN in the first user namespace they read as absent.
bool reads_trusted_marks() {
  static const bool reads = [] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0 || !(data[CAP_SYS_ADMIN / 32].effective & (1u << (CAP_SYS_ADMIN % 32))))
      return false;
    auto map = read_whole("/proc/self/uid_map");
    if (!map) return false;
    std::string_view text = *map;
    std::vector<std::string_view> words;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t start = text.find_first_not_of(" \t\n", at);
      if (start == std::string_view::npos) break;
      const std::size_t stop = std::min(text.find_first_of(" \t\n", start), text.size());
      words.push_back(text.substr(start, stop - start));
      at = stop;
    }
    return words.size() == 3 && words[0] == "0" && words[1] == "0" && words[2] == "4294967295";
  }();
  return reads;
}

// The handle of the file open on `fd`, as AT_HANDLE_FID gives it: its type
// and bytes.
std::optional<std::pair<int, std::string>> file_handle_of(int fd) {
#ifndef AT_HANDLE_FID
  constexpr int AT_HANDLE_FID = 0x200;
#endif
  alignas(struct file_handle) unsigned char storage[sizeof(struct file_handle) + MAX_HANDLE_SZ] = {};
  auto* handle = reinterpret_cast<struct file_handle*>(storage);
  handle->handle_bytes = MAX_HANDLE_SZ;
  int mount_id = 0;
  if (::name_to_handle_at(fd, "", handle, &mount_id, AT_EMPTY_PATH | AT_HANDLE_FID) != 0) return std::nullopt;
  return std::pair{handle->handle_type,
                   std::string(reinterpret_cast<const char*>(handle->f_handle), handle->handle_bytes)};
}

// The uuid of the file system of the file open on `fd`, where it gives one.
std::optional<std::array<unsigned char, 16>> file_system_uuid(int fd) {
  struct {
    unsigned char len;
    unsigned char uuid[16];
  } got{};
  constexpr unsigned long kGetFsUuid = _IOR(0x15, 0, decltype(got));
  // An O_PATH descriptor takes no ioctl: the file is opened again.
  files::UniqueFd file(::open(fd_path(fd).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0 || ::ioctl(file.get(), kGetFsUuid, &got) != 0 || got.len != 16) return std::nullopt;
  std::array<unsigned char, 16> uuid{};
  std::copy(std::begin(got.uuid), std::end(got.uuid), uuid.begin());
  return uuid;
}

bool is_null(const std::array<unsigned char, 16>& uuid) {
  return std::all_of(uuid.begin(), uuid.end(), [](unsigned char c) { return c == 0; });
}

// Whether the file open on `shown` through an overlay is the layer's file
// open on `real`, by the handle the overlay gives; untold where it gives
// none.
Fits handle_fits(int shown, int real) {
  const auto given = file_handle_of(shown);
  if (!given) return Fits::untold;
  const auto parsed = parse_overlay_handle(given->first, given->second);
  const auto own = parsed ? file_handle_of(real) : std::nullopt;
  if (!own) return Fits::untold;
  if (own->first != parsed->type || own->second != parsed->fid) return Fits::no;
  if (is_null(parsed->uuid)) return Fits::yes;
  const auto uuid = file_system_uuid(real);
  return !uuid || is_null(*uuid) || *uuid == parsed->uuid ? Fits::yes : Fits::no;
}

// Whether the overlay module's parameter `name` is on: what an overlay
// mounted without the option does. Taken for on where it cannot be read.
bool overlay_default(std::string_view name) {
  static const auto* read = [] {
    auto* on = new std::set<std::string, std::less<>>();  // lives to the very end of the process
    for (const char* parameter : {"metacopy", "redirect_dir", "redirect_always_follow"}) {
      const auto value = read_whole(("/sys/module/overlay/parameters/" + std::string(parameter)).c_str());
      if (!value || !value->starts_with('N')) on->insert(parameter);
    }
    return on;
  }();
  return read->contains(name);
}

// ---- placing the layers ----

// The overlay's top, through a mount of it that shows it whole: open, with
// the path of that mount.
struct OverlayTop {
  files::UniqueFd fd;
  struct stat st{};
  std::string point;
};
std::optional<OverlayTop> overlay_top(const Mount& mount, MountTable& table) {
  const Mount* whole = mount.root == "/" ? &mount : nullptr;
  if (!whole)
    if (const auto* all = table.all())
      for (const auto& other : *all)
        if (other.overlay && other.device == mount.device && other.root == "/") whole = &other;
  if (!whole) return std::nullopt;
  OverlayTop top{files::UniqueFd(::open(whole->point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), {}, whole->point};
  struct statx sx{};
  if (top.fd.get() < 0 || ::statx(top.fd.get(), "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 ||
      !(sx.stx_mask & STATX_MNT_ID) || sx.stx_mnt_id != whole->id || ::fstat(top.fd.get(), &top.st) != 0)
    return std::nullopt;
  return top;
}

// The layer shown at the overlay's top: the upper one, else the first lower.
std::size_t topmost_of(const std::vector<OverlayLayer>& layers) {
  std::size_t top = layers.size();
  for (std::size_t i = 0; i < layers.size(); ++i)
    if (layers[i].part == OverlayLayer::Part::upper || (top == layers.size() && layers[i].part == OverlayLayer::Part::lower))
      top = i;
  return top;
}

// The layers shown by their names, upper first, then the lower ones in
// their order; a layer that holds only data is shown by no name.
std::vector<std::size_t> shown_order(const std::vector<OverlayLayer>& layers) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < layers.size(); ++i)
    if (layers[i].part == OverlayLayer::Part::upper) order.insert(order.begin(), i);
    else if (layers[i].part == OverlayLayer::Part::lower) order.push_back(i);
  return order;
}

LayerDevices devices_of(const Mount& mount, const std::vector<OverlayLayer>& layers,
                        const std::vector<files::UniqueFd>& opened) {
  LayerDevices devices{mount.device, std::nullopt, true};
  std::optional<dev_t> first;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    struct stat st{};
    if (opened[i].get() < 0 || ::fstat(opened[i].get(), &st) != 0) continue;
    if (layers[i].part == OverlayLayer::Part::upper) devices.upper = st.st_dev;
    if (first && *first != st.st_dev) devices.one_device = false;
    first = first.value_or(st.st_dev);
  }
  return devices;
}

// Whether the overlay's top, which gives no handle of its own (an overlay
// mounted in a user namespace gives the generic handle of its own inode, an
// older kernel none), is the layer folder open on `layer` (`st` its
// status): the overlay passes on that folder's change time, which no folder
// changed at another moment has, and the totals of its file system; and its
// inode number, where the layers lie on one file system (on several, the top
// has one of the overlay's own). The file system's id tells too, where the
// overlay passes that on; an overlay that keeps an id of its own (from a
// uuid of its own, or none: an overlay without an upper layer, or with
// `uuid=null`, gives zero) says nothing of its layers by it.
Fits top_fits_by_numbers(const OverlayTop& top, int layer, const struct stat& st, bool one_device) {
  if ((one_device && st.st_ino != top.st.st_ino) || st.st_ctim.tv_sec != top.st.st_ctim.tv_sec ||
      st.st_ctim.tv_nsec != top.st.st_ctim.tv_nsec)
    return Fits::no;
  const auto shown = totals_of(top.fd.get());
  const auto own = totals_of(layer);
  if (!shown || !own || shown->block_size != own->block_size || shown->blocks != own->blocks ||
      shown->files != own->files)
    return Fits::no;
  if (shown->id == own->id) return Fits::yes;
  const bool id_of_its_own = shown->id == std::array<int, 2>{} || file_system_uuid(top.fd.get()).has_value();
  return id_of_its_own ? Fits::yes : Fits::no;
}

// Whether the layers open in `opened` (one for each of `layers`, closed
// where it was not found) are those of the overlay whose top is `top`; else
// `why` says what failed.
bool layers_prove(const OverlayTop& top, const std::vector<OverlayLayer>& layers,
                  const std::vector<files::UniqueFd>& opened, std::string& why) {
  std::vector<struct stat> seen(layers.size());
  std::set<dev_t> devices;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    struct stat& st = seen[i];
    if (opened[i].get() < 0) {
      why = "its layer " + layers[i].path + " is not found";
      return false;
    }
    if (::fstat(opened[i].get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      why = "its layer " + layers[i].path + " is no folder";
      return false;
    }
    devices.insert(st.st_dev);
  }
  const std::size_t topmost = topmost_of(layers);
  if (topmost == layers.size()) {
    why = "the mount table names no layer it shows";
    return false;
  }
  // The top is the topmost layer's: by the handle the overlay gives, else
  // by the numbers it passes on.
  Fits fits = handle_fits(top.fd.get(), opened[topmost].get());
  if (fits == Fits::untold)
    fits = top_fits_by_numbers(top, opened[topmost].get(), seen[topmost], devices.size() == 1);
  if (fits != Fits::yes) {
    why = "its topmost layer " + layers[topmost].path + " is not the folder it shows at its top";
    return false;
  }
  std::vector<int> shown;
  for (const std::size_t i : shown_order(layers)) shown.push_back(opened[i].get());
  if (!layer_names_agree(top.fd.get(), shown)) {
    why = "the names at the top of its layers do not agree with those it shows";
    return false;
  }
  return true;
}

std::vector<files::UniqueFd> open_layers(const std::vector<OverlayLayer>& layers, int base) {
  std::vector<files::UniqueFd> opened;
  for (const auto& layer : layers)
    opened.push_back(layer.path.starts_with('/')
                         ? files::UniqueFd(::open(layer.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC))
                         : base >= 0 ? open_without_links(base, layer.path, O_PATH | O_DIRECTORY) : files::UniqueFd());
  return opened;
}

void add_places(int folder, MountTable& table, LayerPlaces& out, int depth) {
  constexpr int kDeepest = 8;  // overlays of overlays
  if (depth >= kDeepest || !on_overlay(folder)) return;
  const Mount* mount = table.of(folder);
  auto path = descriptor_path(folder);
  auto inside = mount && mount->overlay && path ? place_in(*mount, *path) : std::nullopt;
  if (!inside) {
    out.unplaced = true;
    out.why.push_back({path.value_or(fd_path(folder)), "it is not in this process's mount table"});
    return;
  }
  PlacedLayers placed = placed_layers(*mount, table);
  if (placed.unplaced) {
    out.unplaced = true;
    out.why.push_back({mount->point, placed.why});
    return;
  }
  struct stat shown{};
  ::fstat(folder, &shown);
  const auto at = places_in_layers(placed, *inside);
  // A folder renamed through the overlay lies elsewhere in its lower layers,
  // which only its marks tell: the places at the same path are kept.
  if (placed.redirects && !placed.marks_readable && *inside != "/") {
    out.unplaced = true;
    out.why.push_back({mount->point, "a folder renamed through it lies elsewhere in its lower layers, which this "
                                     "process cannot read (trusted.overlay.redirect needs CAP_SYS_ADMIN)"});
  }
  Fits found = Fits::no;
  for (std::size_t i = 0; i < placed.layers.size(); ++i) {
    if (!at[i]) continue;
    const PlacedLayer& layer = placed.layers[i];
    // The folder at its place in the layer, reached as the overlay reaches
    // it: a link in a layer is no folder of the overlay's.
    files::UniqueFd place = open_without_links(layer.fd.get(), at[i]->substr(1), O_RDONLY | O_DIRECTORY);
    struct stat st{};
    if (place.get() < 0 || ::fstat(place.get(), &st) != 0) continue;
    if (layer.layer.part != OverlayLayer::Part::data) {
      const Fits fits = shows(folder, shown, place.get(), st, placed.devices);
      if (fits == Fits::yes || (fits == Fits::untold && found == Fits::no)) found = fits;
    }
    add_places(place.get(), table, out, depth + 1);
    out.places.push_back({std::move(place), *at[i] == "/" ? layer.folder : joined(layer.folder, *at[i])});
  }
  if (found == Fits::no) {
    out.unplaced = true;
    out.why.push_back({mount->point, "it does not show " + *path +
                                         " from its place in any of its layers (renamed through it, or a layer moved "
                                         "or reached by a link pointed elsewhere since it was mounted)"});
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
  for (const auto& layer : layers) placed.relative = placed.relative || !layer.path.starts_with('/');
  // The options as the table writes them (`metacopy=on`, `redirect_dir=`,
  // `userxattr`), each left out where it is the kernel's default.
  std::optional<bool> metacopy;
  std::optional<std::string_view> redirect;
  for (std::size_t at = 0; at <= overlay.options.size();) {
    const std::size_t comma = std::min(overlay.options.find(',', at), overlay.options.size());
    const std::string_view option = std::string_view(overlay.options).substr(at, comma - at);
    if (option.starts_with("metacopy=")) metacopy = option == "metacopy=on";
    if (option.starts_with("redirect_dir=")) redirect = option.substr(13);
    placed.user_attributes = placed.user_attributes || option == "userxattr";
    at = comma + 1;
  }
  placed.metacopy = metacopy.value_or(overlay_default("metacopy"));
  // A redirect is followed unless the overlay says not to, or keeps its
  // marks as user.overlay.*, which rules them out.
  const bool creates = redirect ? *redirect != "off" : overlay_default("redirect_dir");
  placed.redirects =
      !placed.user_attributes && redirect != "nofollow" && (creates || overlay_default("redirect_always_follow"));
  placed.marks_readable = placed.user_attributes || reads_trusted_marks();
  auto unplaced = [&](std::string why) {
    placed.unplaced = true;
    placed.why = std::move(why);
    return std::move(placed);
  };
  if (layers.empty()) return unplaced("the mount table names none of its layers");
  bool none_found = !placed.relative;
  for (const auto& layer : layers) {
    struct stat st{};
    none_found = none_found && ::stat(layer.path.c_str(), &st) != 0;
  }
  auto top = overlay_top(overlay, table);
  if (!top) {
    placed.none_found = none_found;
    return unplaced("its top is not mounted where this process sees it");
  }

  std::vector<files::UniqueFd> opened;
  std::optional<std::string> base;
  if (!placed.relative) {
    opened = open_layers(layers, -1);
    std::string why;
    if (!layers_prove(*top, layers, opened, why)) {
      placed.none_found = none_found;
      return unplaced(why + " (moved, or a link on its path pointed elsewhere, since it was mounted)");
    }
  } else {
    // The folder the mount was made from, which the table does not keep:
    // the one folder tried that holds the layers as the overlay shows them.
    std::vector<std::string> tried;
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) tried.emplace_back(cwd);
    for (auto& folder : folders_above(top->point)) tried.push_back(std::move(folder));
    std::vector<std::pair<dev_t, ino_t>> found_layers;
    for (const std::string& from : tried) {
      files::UniqueFd fd(::open(from.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (fd.get() < 0) continue;
      std::vector<files::UniqueFd> candidate = open_layers(layers, fd.get());
      std::string why;
      if (!layers_prove(*top, layers, candidate, why)) continue;
      std::vector<std::pair<dev_t, ino_t>> identities;
      for (const auto& layer : candidate) {
        struct stat st{};
        ::fstat(layer.get(), &st);
        identities.emplace_back(st.st_dev, st.st_ino);
      }
      if (base && identities != found_layers)
        return unplaced("its layers were given relative to the folder it was mounted from, and more than one "
                        "folder tried holds them");
      if (!base) {
        base = from;
        found_layers = std::move(identities);
        opened = std::move(candidate);
      }
    }
    if (!base)
      return unplaced("its layers were given relative to the folder it was mounted from, which the mount table "
                      "does not keep, and no folder tried holds them as the overlay shows them");
  }
  placed.devices = devices_of(overlay, layers, opened);
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const bool whole = layers[i].path.starts_with('/');
    placed.layers.push_back({layers[i], whole ? layers[i].path : joined(*base, layers[i].path), std::move(opened[i])});
  }
  return placed;
}

std::vector<std::optional<std::string>> places_in_layers(const PlacedLayers& placed, std::string_view place) {
  const std::size_t n = placed.layers.size();
  std::vector<std::string> at(n);
  std::vector<std::size_t> order;  // upper first, then the lower ones; data layers keep the path as it is
  for (std::size_t i = 0; i < n; ++i)
    if (placed.layers[i].layer.part == OverlayLayer::Part::upper) order.insert(order.begin(), i);
    else if (placed.layers[i].layer.part == OverlayLayer::Part::lower) order.push_back(i);
  for (std::size_t from = 0; from <= place.size();) {
    const std::size_t slash = std::min(place.find('/', from), place.size());
    const std::string_view name = place.substr(from, slash - from);
    from = slash + 1;
    if (name.empty() || name == ".") continue;
    for (std::size_t i = 0; i < n; ++i) at[i] += "/" + std::string(name);
    // A folder the overlay renamed keeps, in the layer that holds it now,
    // where the layers below hold it.
    for (std::size_t k = 0; k < order.size(); ++k) {
      const std::size_t i = order[k];
      files::UniqueFd folder = open_without_links(placed.layers[i].fd.get(), at[i].substr(1), O_RDONLY | O_DIRECTORY);
      if (folder.get() < 0) continue;
      const OverlayMark redirect = overlay_mark(folder.get(), "redirect", placed.user_attributes);
      if (!redirect.value || redirect.value->empty()) continue;
      for (std::size_t below = k + 1; below < order.size(); ++below) {
        std::string& there = at[order[below]];
        if (redirect.value->starts_with('/')) {
          there = *redirect.value;
        } else {
          const std::size_t up = there.rfind('/');
          there = there.substr(0, up) + "/" + *redirect.value;
        }
      }
    }
  }
  std::vector<std::optional<std::string>> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = at[i].empty() ? std::string("/") : at[i];
  return out;
}

OverlayMark overlay_mark(int fd, const char* name, bool user_attributes) {
  OverlayMark mark;
  const std::string key = std::string(user_attributes ? "user.overlay." : "trusted.overlay.") + name;
  const std::string path = fd_path(fd);
  mark.readable = user_attributes || reads_trusted_marks();
  for (std::size_t size = 256; size <= 65536; size *= 4) {
    std::string value(size, '\0');
    const ssize_t n = ::getxattr(path.c_str(), key.c_str(), value.data(), value.size());
    if (n >= 0) {
      value.resize(static_cast<std::size_t>(n));
      mark.value = std::move(value);
      return mark;
    }
    if (errno == ERANGE) continue;
    if (errno != ENODATA && errno != ENOTSUP) mark.readable = false;
    return mark;
  }
  mark.readable = false;
  return mark;
}

Fits inode_fits(const FileIdentity& shown, const FileIdentity& real, const LayerDevices& on) {
  const bool on_upper_fs = on.upper && real.device == *on.upper;
  if (shown.device != on.overlay) {
    // A device of the overlay's for the layer's file system: layers on
    // several, without `xino`; folders keep the overlay's own.
    return !shown.folder && !on.one_device && shown.inode == real.inode ? Fits::yes : Fits::no;
  }
  if (shown.inode == real.inode) {
    if (on.one_device || on_upper_fs) return Fits::yes;
    return shown.folder ? Fits::untold : Fits::no;
  }
  // `xino`: the layer's number in the high bits, over the layer file's own.
  const std::uint64_t high = static_cast<std::uint64_t>(shown.inode) ^ static_cast<std::uint64_t>(real.inode);
  if ((high & 0xffffffffULL) == 0 && (static_cast<std::uint64_t>(real.inode) & high) == 0)
    return !on.one_device && !on_upper_fs ? Fits::yes : Fits::no;
  // Without `xino`, a folder of an overlay of layers on several file
  // systems has an inode number of the overlay's own.
  return shown.folder && !on.one_device ? Fits::untold : Fits::no;
}

std::optional<OverlayHandle> parse_overlay_handle(int type, std::string_view bytes) {
  // The overlay's handle: [3 bytes of padding (type 0xf8)] version, magic
  // 0xfb, length, flags, the layer file's handle type, its file system's
  // uuid (16 bytes), its handle.
  std::size_t at = 0;
  if (type == 0xf8) at = 3;
  else if (type != 0xfb) return std::nullopt;
  if (bytes.size() < at + 21 || static_cast<unsigned char>(bytes[at + 1]) != 0xfb) return std::nullopt;
  const std::size_t length = static_cast<unsigned char>(bytes[at + 2]);
  if (length < 21 || at + length > bytes.size()) return std::nullopt;
  OverlayHandle handle;
  handle.upper = (static_cast<unsigned char>(bytes[at + 3]) & 4) != 0;
  handle.type = static_cast<unsigned char>(bytes[at + 4]);
  for (std::size_t i = 0; i < 16; ++i) handle.uuid[i] = static_cast<unsigned char>(bytes[at + 5 + i]);
  handle.fid = std::string(bytes.substr(at + 21, length - 21));
  return handle;
}

Fits shows(int shown, const struct stat& shown_st, int real, const struct stat& real_st, const LayerDevices& on) {
  if (const Fits by_handle = handle_fits(shown, real); by_handle != Fits::untold) return by_handle;
  return inode_fits({shown_st.st_dev, shown_st.st_ino, S_ISDIR(shown_st.st_mode)},
                    {real_st.st_dev, real_st.st_ino, S_ISDIR(real_st.st_mode)}, on);
}

LayerPlaces layer_places(int folder, MountTable& table) {
  LayerPlaces out;
  add_places(folder, table, out, 0);
  return out;
}

}  // namespace wendro::mounts
