#pragma once
// The mount table and the layers of overlays: which folders an overlay
// shows, found again where the mount was made, and where a folder seen
// through an overlay lies in each of its layers.
#include <sys/types.h>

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

// The layers of an overlay as folders: a layer given whole as it stands, and
// layers given relative to the folder the mount was made from found from the
// one folder tried (this process's working folder, the folders above the
// mount point) where each of them is a folder reached without following a
// link, the topmost has the overlay's own identity and sizes, and the names
// at the top of every layer agree with those the overlay shows there. Each
// comes open (O_PATH); a layer that is no folder now is left out.
struct PlacedLayer {
  OverlayLayer layer;
  std::string folder;
  files::UniqueFd fd;
};
struct PlacedLayers {
  std::vector<PlacedLayer> layers;
  bool relative = false;  // some were given relative and were found so
  bool unplaced = false;  // some were given relative to a folder that cannot be told: they are left out
};
PlacedLayers placed_layers(const Mount& overlay, MountTable& table);

// `relative` opened from the folder open on `base` without following a link
// on the way (".." goes up as it stands), with `flags` (O_PATH and the like)
// for the last step; a closed descriptor when that cannot be done.
files::UniqueFd open_without_links(int base, std::string_view relative, int flags);

// Where the folder open on `folder` lies in the layers of the overlay that
// shows it, and in the layers of an overlay that shows one of those: a
// folder open at each place that holds it, with its path. `unplaced`: an
// overlay on the way has layers that cannot be placed, or is not found in
// the mount table.
struct LayerPlace {
  files::UniqueFd fd;
  std::string path;
};
struct LayerPlaces {
  std::vector<LayerPlace> places;
  bool unplaced = false;
};
LayerPlaces layer_places(int folder, MountTable& table);

}  // namespace wendro::mounts
