// Whether an opened file is one of wendro's own.
//
// A file is wendro's own when its device and inode are those of a file in
// the data or configuration folder, or at their places in the layers of an
// overlay that shows them. Most files have one link: such a file lies in
// the folder it was opened from, so going up from that folder by ".." and
// comparing each folder's identity with the own folders' decides it in a
// few system calls. Going up by ".." stays in one mount until the mount's
// root and then goes on from the mount point; where a mount shows a folder
// below the top of its file system (a bind mount of a subfolder, or of the
// file alone), what lies above it in that file system is not on the way up,
// so the mount table says where the mount's folder or file lies in its file
// system and whether that is inside an own folder. A file with several
// links (a hard link) may have its other names anywhere on its file system:
// then it is looked for among the own folders' files, but only when it lies
// on a device that holds one of them. Whatever cannot be told on the way up
// is told there too. A file read through an overlay has the overlay's
// identity, not its layer's: the mount table names the layers, and the file
// at the same place in each is checked in its stead.
//
// The own folders' files are listed once and the listing kept: a file whose
// last change (a new link, a rename, a write: each sets its change time)
// came before the listing began had all its names then, so a name of it in
// an own folder was listed. A file changed since is looked for in a listing
// made anew. A folder moved in below the top brings files of older changes
// with it, and moving it changes none of theirs: the kernel tells of each
// folder that comes into a listed one (inotify, watched from before each is
// read), and a listing into which one came is made anew.
#include "wendro/fetch/own_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/config/backup.hpp"
#include "wendro/config/folders.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/mounts.hpp"

namespace wendro::fetch {

namespace {

namespace fs = std::filesystem;
using mounts::descriptor_path;
using mounts::Mount;
using mounts::path_within;

struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  auto operator<=>(const Identity&) const = default;
};

Identity identity_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// ---- the kept listings of the own folders ----

std::atomic<std::uint64_t> folders_listed{0};

// A time as nanoseconds since the epoch.
std::int64_t epoch_ns(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::int64_t now_nanoseconds() {
  struct timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return epoch_ns(now);
}

// A change time is taken from a clock that may lag the one read here by a
// tick of the kernel's timer: a file whose change time is this much older
// than the start of a listing was changed before it began.
constexpr std::int64_t kClockSlack = 100'000'000;  // 0.1 s
// A listing of more files than this is not kept: such a folder is listed
// for each file that needs it, as without the keeping.
constexpr std::size_t kMostKeptFiles = std::size_t{1} << 22;

// The identities of the files at any depth in one folder (folders left
// out), from a listing that began at `began`.
struct Listing {
  std::vector<Identity> files;  // sorted
  std::int64_t began = 0;
  std::int64_t folder_changed = 0;  // the folder's own change time then
  bool complete = true;             // every folder inside could be listed
  files::UniqueFd watch;            // tells of the folders that came into the listed ones since
  bool watched = true;              // every listed folder is watched
};

// Watches the folder open on `folder` for folders that come into it (made
// there, or moved in), from before it is read.
void watch_folder(int folder, Listing& listing) {
  if (!listing.watched) return;
  const std::string path = "/proc/self/fd/" + std::to_string(folder);
  if (::inotify_add_watch(listing.watch.get(), path.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) < 0)
    listing.watched = false;
}

// Whether a folder came into one of the listed folders since they were
// watched, or the kernel lost count of what came (its queue ran over).
// Files that came need no listing: their change times are newer than it.
bool folder_came_in(const Listing& listing) {
  alignas(struct inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(listing.watch.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno != EAGAIN;  // nothing more to tell, or the watch cannot be read
    }
    if (n == 0) return true;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
      if ((event->mask & IN_Q_OVERFLOW) || ((event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO))))
        return true;
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
    }
  }
}

// Lists one folder and the folders in it, one open at each depth, adding
// their files' identities. The inode number a listing gives is trusted to
// be the file's where the file system keeps them equal; elsewhere each
// entry is looked at.
void list_into(files::UniqueFd folder, Listing& listing, std::set<Identity>& seen, int depth) {
  constexpr int kDeepest = 1024;
  struct stat here{};
  struct statfs on{};
  if (::fstat(folder.get(), &here) != 0) return;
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
  watch_folder(folder.get(), listing);
  DIR* dir = ::fdopendir(folder.get());
  if (!dir) {
    listing.complete = false;
    return;
  }
  folder.release();
  folders_listed.fetch_add(1, std::memory_order_relaxed);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    const bool folder_entry = entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN;
    if (!folder_entry && numbers_hold) {
      listing.files.push_back({here.st_dev, static_cast<ino_t>(entry->d_ino)});
      continue;
    }
    struct stat st{};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      listing.files.push_back(identity_of(st));
      continue;
    }
    if (depth >= kDeepest) {
      listing.complete = false;
      continue;
    }
    if (!seen.insert(identity_of(st)).second) continue;
    files::UniqueFd inner(::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (inner.get() >= 0) list_into(std::move(inner), listing, seen, depth + 1);
    else listing.complete = false;
  }
  ::closedir(dir);
}

std::int64_t folder_change_time(int folder) {
  struct stat st{};
  return ::fstat(folder, &st) == 0 ? epoch_ns(st.st_ctim) : -1;
}

Listing listing_of(int folder, Identity id) {
  Listing listing;
  listing.watch = files::UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  listing.watched = listing.watch.get() >= 0;
  listing.began = now_nanoseconds();
  listing.folder_changed = folder_change_time(folder);
  std::set<Identity> seen{id};
  files::UniqueFd copy(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (copy.get() >= 0) list_into(std::move(copy), listing, seen, 0);
  std::sort(listing.files.begin(), listing.files.end());
  listing.files.erase(std::unique(listing.files.begin(), listing.files.end()), listing.files.end());
  return listing;
}

// The listings kept for this process, by the identity of the folder listed.
class KeptListings {
 public:
  // Whether `target`, whose change time is `changed`, is a file of the
  // folder open on `folder`: from the listing kept when it began after that
  // change, the folder itself is as it was then and no folder came into it
  // or into one below it (a folder moved in brings files of older changes),
  // else from a listing made now (and kept where every folder in it is
  // watched).
  bool holds(int folder, Identity id, Identity target, std::int64_t changed) {
    std::lock_guard lock(mutex_);
    auto kept = listings_.find(id);
    const std::int64_t now = now_nanoseconds();
    // A clock set back makes no listing seem younger than a change.
    if (kept == listings_.end() || now < kept->second.began || changed + kClockSlack >= kept->second.began ||
        folder_change_time(folder) != kept->second.folder_changed || folder_came_in(kept->second)) {
      Listing made = listing_of(folder, id);
      const bool found = std::binary_search(made.files.begin(), made.files.end(), target);
      if (made.files.size() > kMostKeptFiles || !made.complete || !made.watched) {
        if (kept != listings_.end()) listings_.erase(kept);
        return found;
      }
      listings_.insert_or_assign(id, std::move(made));
      return found;
    }
    return std::binary_search(kept->second.files.begin(), kept->second.files.end(), target);
  }

  // Lets go of the listings of folders that are no longer wendro's.
  void keep_only(const std::vector<Identity>& folders) {
    std::lock_guard lock(mutex_);
    std::erase_if(listings_, [&](const auto& kept) {
      return std::find(folders.begin(), folders.end(), kept.first) == folders.end();
    });
  }

 private:
  std::mutex mutex_;
  std::map<Identity, Listing> listings_;
};

KeptListings& kept_listings() {
  static KeptListings listings;
  return listings;
}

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

// Whether `reached` holds for the folder open on `folder` or one above it,
// going up by ".." to the top.
template <typename Reached>
bool climbs_to(int folder, Reached reached) {
  files::UniqueFd here(::openat(folder, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::optional<Identity> below;
  for (int depth = 0; depth < 4096 && here.get() >= 0; ++depth) {
    struct stat st{};
    if (::fstat(here.get(), &st) != 0) return false;
    if (below == identity_of(st)) return false;  // ".." of the top is the top
    if (reached(identity_of(st))) return true;
    below = identity_of(st);
    here = files::UniqueFd(::openat(here.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  return false;
}

class OwnPlaces {
 public:
  // The own folders are the ones this process holds, wherever they are now,
  // and their places in the layers of an overlay that shows them.
  explicit OwnPlaces(config::OwnFolders own) {
    for (files::UniqueFd& fd : own.held) add_folder(std::move(fd));
    for (config::OpenFolder& place : own.layer_places) add_folder(std::move(place.fd));
    if (own.config_file) add_configuration_file(*own.config_file);
    if (own.named.config_file && own.named.config_file != own.config_file)
      add_configuration_file(*own.named.config_file);
    for (const fs::path& file : own.config_file_layers) add_configuration_file(file);
    std::vector<Identity> ids;
    for (const auto& folder : folders_) ids.push_back(folder.id);
    kept_listings().keep_only(ids);
  }

  bool empty() const { return folders_.empty() && kept_files_.empty(); }

  mounts::MountTable& table() { return table_; }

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

  // An overlay that cannot tell whether it shows own files was taken for
  // one that does: the first such cause met, and why.
  void note_untold(OwnFile cause, std::string why) {
    if (untold_ != OwnFile::no) return;
    untold_ = cause;
    untold_why_ = std::move(why);
  }
  OwnCheck verdict() const { return {untold_ == OwnFile::no ? OwnFile::yes : untold_, untold_why_}; }

  // Whether the folder open on `layer` lies inside an own folder or holds
  // one, told by identity on the way up from each.
  bool touches_folder(int layer) {
    struct stat st{};
    if (::fstat(layer, &st) != 0) return true;
    const Identity id = identity_of(st);
    if (climbs_to(layer, [&](Identity up) { return is_folder(up); })) return true;
    for (const auto& folder : folders_)
      if (climbs_to(folder.fd.get(), [&](Identity up) { return up == id; })) return true;
    return false;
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

  // Whether a file of the own folders, at any depth, is `target`, whose
  // change time is `changed`.
  bool listing_finds(Identity target, std::int64_t changed) const {
    std::set<Identity> asked;
    for (const auto& folder : folders_)
      if (asked.insert(folder.id).second && kept_listings().holds(folder.fd.get(), folder.id, target, changed))
        return true;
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
    const auto* all = table_.all();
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
    const Mount* on = table_.of(fd);
    auto path = descriptor_path(fd);
    auto inside = on && path ? mounts::place_in(*on, *path) : std::nullopt;
    if (!inside) return std::nullopt;
    places_[i] = Place{on->device, *inside};
    return places_[i];
  }

  std::vector<OwnFolder> folders_;
  std::set<Identity> kept_files_;
  mounts::MountTable table_;
  std::vector<std::optional<Place>> places_;
  std::vector<InnerMount> inner_;
  bool inner_read_ = false;
  bool inner_told_ = false;  // every own folder's mounts are known
  OwnFile untold_ = OwnFile::no;
  std::string untold_why_;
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
    const Mount* mount = places.table().find(on.stx_mnt_id);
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
      const Mount* mount = places.table().find(sx.stx_mnt_id);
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

std::int64_t change_time(const struct stat& st) { return epoch_ns(st.st_ctim); }

// Where the content of a file read through an overlay comes from, where a
// layer it may come from by a mark (a lower layer under metacopy, a layer
// that holds only data) holds own files: the file the overlay shows (the
// topmost one at its place), or, where that one is marked as keeping only
// its metadata, the file its redirect names in the layers below. Nothing
// when it is told and no own file; else why it cannot be told.
enum class Content { not_own, own, untold };
Content content_source(const mounts::PlacedLayers& placed, const std::vector<std::optional<std::string>>& at,
                       OwnPlaces& places, int depth, std::string& why) {
  using Part = mounts::OverlayLayer::Part;
  std::vector<std::size_t> order;  // upper first, the lower ones, then the layers that hold only data
  for (const Part part : {Part::upper, Part::lower, Part::data})
    for (std::size_t i = 0; i < placed.layers.size(); ++i)
      if (placed.layers[i].layer.part == part) order.push_back(i);
  std::optional<std::string> wanted;  // the path looked for below; at each layer's place first
  std::size_t from = 0;
  for (int step = 0; step < 8; ++step) {
    files::UniqueFd file;
    std::size_t k = from;
    for (; k < order.size(); ++k) {
      const std::size_t i = order[k];
      const bool data = placed.layers[i].layer.part == Part::data;
      if (!wanted && (data || !at[i])) continue;  // a layer that holds only data shows no file at its place
      file = mounts::open_without_links(placed.layers[i].fd.get(), (wanted ? *wanted : *at[i]).substr(1), O_PATH);
      if (file.get() >= 0) break;
    }
    if (file.get() < 0) {
      why = wanted ? "the file " + *wanted + " that holds its content is found in none of the layers below its own"
                   : "it is found at its place in none of its layers";
      return Content::untold;
    }
    struct stat st{};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Content::not_own;
    if (is_own(file.get(), st, nullptr, places, depth + 1)) return Content::own;
    const mounts::OverlayMark metacopy = mounts::overlay_mark(file.get(), "metacopy", placed.user_attributes);
    const mounts::OverlayMark redirect = mounts::overlay_mark(file.get(), "redirect", placed.user_attributes);
    if (!metacopy.readable || !redirect.readable) {
      why = "this process cannot read the marks the overlay keeps on its files (trusted.overlay.*, which need "
            "CAP_SYS_ADMIN)";
      return Content::untold;
    }
    if (!metacopy.value) return Content::not_own;  // its bytes are its own
    const std::string here = wanted ? *wanted : *at[order[k]];
    if (!redirect.value || redirect.value->empty()) {
      wanted = here;
    } else if (redirect.value->starts_with('/')) {
      wanted = *redirect.value;
    } else {
      wanted = here.substr(0, here.rfind('/')) + "/" + *redirect.value;
    }
    from = k + 1;
  }
  why = "its content is marked to lie in other layers more than 8 times over";
  return Content::untold;
}

// A file read through a union mount (an overlay) is a file of one of its
// layers, at its place in it (or below a folder the overlay renamed, where
// that folder came from): the upper layer's, or a lower one's. The file is
// one of wendro's own when one of those is, whichever the overlay shows (a
// file copied up was the lower one's). Layers that cannot be placed (given
// relative to a folder that cannot be told, or given whole and not proven)
// may show any file: a file read through them is taken for wendro's (and
// the places note why), unless wendro's own folders lie on the overlay
// itself (a container's root), where its own files are told by the
// overlay's own identities, or none of the layers named is found at all (a
// mount made where this process does not see: the same). So is a file that
// the placed layers do not hold at its place with the identity the overlay
// gives it (its handle, else its device and inode number), unless the
// upper layer holds it there, whose bytes it then shows. Where a layer that
// holds only data, or a lower one under metacopy, holds own files, the file
// whose bytes are shown is found by the overlay's marks.
bool layer_file_is_own(int fd, const struct stat& seen, OwnPlaces& places, int depth) {
  constexpr int kDeepest = 8;  // overlays of overlays
  if (depth >= kDeepest) return false;
  const Mount* mount = places.table().of(fd);
  auto path = descriptor_path(fd);
  auto inside = mount && mount->overlay && path ? mounts::place_in(*mount, *path) : std::nullopt;
  if (!inside) return false;
  const mounts::PlacedLayers placed = mounts::placed_layers(*mount, places.table());
  const bool own_on_overlay = places.has_folder_on(mount->device);
  const OwnFile untold = placed.relative ? OwnFile::unplaced_overlay : OwnFile::unproven_overlay;
  if (placed.unplaced) {
    if (own_on_overlay || placed.none_found) return false;
    places.note_untold(untold, placed.why);
    return true;
  }
  using Part = mounts::OverlayLayer::Part;
  const auto at = mounts::places_in_layers(placed, *inside);
  std::set<dev_t> layer_devices;
  bool data_only = false;
  bool explained = false;  // a file at its place in a layer is the one the overlay gives
  bool in_upper = false;   // the upper layer holds a file at its place
  bool marked = false;     // a layer that may give its bytes to a file elsewhere holds own files
  for (std::size_t i = 0; i < placed.layers.size(); ++i) {
    const mounts::PlacedLayer& layer = placed.layers[i];
    struct stat st{};
    if (::fstat(layer.fd.get(), &st) != 0) continue;
    layer_devices.insert(st.st_dev);
    const bool data = layer.layer.part == Part::data;
    data_only = data_only || data;
    if ((data || (placed.metacopy && layer.layer.part == Part::lower)) && places.touches_folder(layer.fd.get()))
      marked = true;
    if (!at[i]) continue;
    // Reached as the overlay reaches it: a link in a layer is no folder of
    // the overlay's.
    files::UniqueFd file = mounts::open_without_links(layer.fd.get(), at[i]->substr(1), O_PATH);
    if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (is_own(file.get(), st, nullptr, places, depth + 1)) return true;
    // A layer that holds only data shows none of its files at their places.
    if (data) continue;
    explained = explained || mounts::shows(fd, seen, file.get(), st, placed.devices) == mounts::Fits::yes;
    in_upper = in_upper || layer.layer.part == Part::upper;
  }
  // The upper layer's file at its place is the one shown, with its own
  // bytes unless it may keep only its metadata.
  if (marked) {
    std::string why;
    switch (content_source(placed, at, places, depth, why)) {
      case Content::own: return true;
      case Content::untold: places.note_untold(OwnFile::untold_content, why); return true;
      case Content::not_own: break;
    }
  }
  if (!explained && !(in_upper && !placed.metacopy) && !own_on_overlay) {
    places.note_untold(untold, "it does not show " + *path + " from its place in any of its layers");
    return true;
  }
  // Where the layers lie on one file system, the overlay gives a file the
  // inode number of the layer's file it shows (or was copied up from): found
  // at its place, that file was checked above. A file renamed through the
  // overlay (which then records where it came from) shows the identity of
  // a file at another place than in its layer, and a layer that holds only
  // data gives its bytes to a file found elsewhere: on a file system that
  // holds an own folder, its files tell whether the file shown is one of
  // wendro's.
  if (explained && placed.devices.one_device && !data_only && !placed.metacopy) return false;
  for (const dev_t device : layer_devices)
    if (places.holds_device(device) && places.listing_finds({device, seen.st_ino}, change_time(seen))) return true;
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
  return places.holds_device(file.device) && places.listing_finds(file, change_time(st));
}

}  // namespace

OwnCheck own_file(int fd, const struct stat& st, const struct statfs& on, config::OwnFolders own) {
  OwnPlaces places(std::move(own));
  if (places.empty()) return {};
  if (!is_own(fd, st, &on, places, 0)) return {};
  return places.verdict();
}

std::uint64_t own_folder_listings() { return folders_listed.load(std::memory_order_relaxed); }

}  // namespace wendro::fetch
