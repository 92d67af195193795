#pragma once
// The mount table and the layers of overlays: which folders an overlay
// shows, found again where the mount was made, and where a folder seen
// through an overlay lies in each of its layers.
#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/core/files.hpp"

namespace wendro::mounts {

// One line of the mount table.
struct Mount {
  std::uint64_t id = 0;
  dev_t device = 0;      // the file system's, as the table gives it
  std::string root;      // the folder of the file system that the mount shows
  std::string point;     // where it is mounted
  bool overlay = false;  // an overlay's
  std::string options;   // an overlay's own options, as the table writes them
};

// The mounts of a mount table's text, as /proc/self/mountinfo writes it; a
// line that does not read is left out.
std::vector<Mount> parse_mount_table(std::string_view text);

// This process's mount table, read on first use and kept for the object's
// life; or one recorded before.
class MountTable {
 public:
  MountTable() = default;
  explicit MountTable(std::vector<Mount> recorded) : mounts_(std::move(recorded)), read_(true) {}

  // Null when the table cannot be read.
  const std::vector<Mount>* all();
  const Mount* find(std::uint64_t id);
  // The mount through which the file open on `fd` was reached.
  const Mount* of(int fd);

 private:
  std::optional<std::vector<Mount>> mounts_;
  bool read_ = false;
};

// The path the kernel gives for an open descriptor (where it was opened,
// through whichever mount); nothing when it gives none.
std::optional<std::string> descriptor_path(int fd);

// Whether `inner` is `outer` or lies inside it, compared as paths.
bool path_within(std::string_view inner, std::string_view outer);

// Whether the file open on `fd` lies on an overlay.
bool on_overlay(int fd);

// Where `path`, a path reached through `mount`, lies in the mount's file
// system: its path from the file system's top. Nothing when the path is not
// under the mount point.
std::optional<std::string> place_in(const Mount& mount, std::string_view path);

// One layer of an overlay: its path as the mount was given it (a relative
// one is relative to the folder the mount was made from, which the mount
// table does not say), and its part.
struct OverlayLayer {
  enum class Part { lower, data, upper };
  std::string path;
  Part part = Part::lower;
  bool operator==(const OverlayLayer&) const = default;
};

// The layers of an overlay, from its options as the mount table writes them
// (`lowerdir`, `upperdir`, `lowerdir+`, `datadir+`): the folders whose files
// it shows, lower layers first in their order, then the upper one.
std::vector<OverlayLayer> overlay_layers(std::string_view options);

// How a file that an overlay shows relates to a file of one of its layers:
// it is that file, it is not, or the overlay gives nothing that tells.
enum class Fits { yes, no, untold };

// What the identities an overlay gives its files are made of: its own
// device, and where its layers lie.
struct LayerDevices {
  dev_t overlay = 0;
  std::optional<dev_t> upper;  // the upper layer's file system
  bool one_device = true;      // every layer on one file system
};

// Whether a file the overlay shows with `shown` (its device and inode
// number) is the layer's file `real`, told by those numbers alone. An
// overlay of layers on one file system gives a file its own device and the
// layer file's inode number; of layers on several, a file that is no folder
// the layer file's inode number and a device of the overlay's for that
// layer's file system, unless the overlay puts the layer's number in the
// high bits of the inode number (`xino`), where it keeps its own device and
// gives files of the upper layer's file system their inode numbers
// unchanged. A folder of such an overlay without `xino` has an inode number
// of the overlay's own.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool folder = false;
};
Fits inode_fits(const FileIdentity& shown, const FileIdentity& real, const LayerDevices& on);

// The handle an overlay gives a file it shows (`name_to_handle_at` with
// AT_HANDLE_FID, from Linux 6.6): the handle of the layer's file it shows,
// or of the lower file it was copied up from, with its file system's uuid.
struct OverlayHandle {
  bool upper = false;  // the upper layer's file
  int type = 0;        // the layer file's handle type
  std::string fid;     // and its bytes
  std::array<unsigned char, 16> uuid{};
};
std::optional<OverlayHandle> parse_overlay_handle(int type, std::string_view bytes);

// Whether the file open on `shown`, read through an overlay, is the file of
// a layer open on `real`: by the handle the overlay gives it where it gives
// one, else by the numbers (inode_fits).
Fits shows(int shown, const struct stat& shown_st, int real, const struct stat& real_st, const LayerDevices& on);

// The layers of an overlay as folders, placed only where they are proven:
// a layer given whole as it stands, and layers given relative to the folder
// the mount was made from found from the one folder tried (this process's
// working folder, the folders above the mount point) where each of them is
// a folder reached without following a link. Either way every layer the
// mount names must be found, the topmost must be the one the overlay's top
// shows (by its handle, else by its inode number and sizes), and the names
// at the top of every layer must agree with those the overlay shows there.
// Each comes open (O_PATH). Where they are not proven, no layer is placed
// and `why` says what failed.
struct PlacedLayer {
  OverlayLayer layer;
  std::string folder;
  files::UniqueFd fd;
};
struct PlacedLayers {
  std::vector<PlacedLayer> layers;
  LayerDevices devices;
  bool relative = false;    // some were given relative and were found so
  bool unplaced = false;    // the layers could not be placed: none is
  bool none_found = false;  // given whole, and none is found at its path (the mount was made elsewhere)
  std::string why;          // why they could not be placed
  bool metacopy = false;    // files of a lower layer may keep their bytes in another one
  bool redirects = false;   // a folder renamed through it may lie elsewhere in the layers below
  bool user_attributes = false;  // the overlay keeps its marks in user.overlay.* (userxattr)
  bool marks_readable = false;   // this process reads the marks it keeps
};
PlacedLayers placed_layers(const Mount& overlay, MountTable& table);

// Where `place` (a path from the overlay's top) lies in each placed layer,
// in their order: the same path, except below a folder of a layer that the
// overlay renamed (its redirect, where this process can read it), where
// the layers under it hold it at the path it came from. Nothing for a
// layer that has nothing there.
std::vector<std::optional<std::string>> places_in_layers(const PlacedLayers& placed, std::string_view place);

// An overlay's own mark `name` ("redirect", "metacopy") on the file open on
// `fd`, read in the namespace the mount keeps its marks in. Nothing when it
// has none; `readable` false when this process cannot read such marks
// (trusted.overlay.* without CAP_SYS_ADMIN reads as absent).
struct OverlayMark {
  std::optional<std::string> value;
  bool readable = true;
};
OverlayMark overlay_mark(int fd, const char* name, bool user_attributes);

// `relative` opened from the folder open on `base` without following a link
// on the way (".." goes up as it stands), with `flags` (O_PATH and the like)
// for the last step; a closed descriptor when that cannot be done.
files::UniqueFd open_without_links(int base, std::string_view relative, int flags);

// Where the folder open on `folder` lies in the layers of the overlay that
// shows it, and in the layers of an overlay that shows one of those: a
// folder open at each place that holds it, with its path. The layers are
// taken only where the folder itself is found at its place in one of them
// as the overlay shows it. `unplaced`: an overlay on the way has layers
// that cannot be placed, does not show the folder from its place in them,
// or is not found in the mount table.
struct LayerPlace {
  files::UniqueFd fd;
  std::string path;
};
struct UnplacedOverlay {
  std::string point;  // where it is mounted (the folder it shows, where the mount table lacks it)
  std::string why;
  bool operator==(const UnplacedOverlay&) const = default;
};
struct LayerPlaces {
  std::vector<LayerPlace> places;
  bool unplaced = false;
  std::vector<UnplacedOverlay> why;  // each overlay whose layers cannot be placed
};
LayerPlaces layer_places(int folder, MountTable& table);

}  // namespace wendro::mounts
