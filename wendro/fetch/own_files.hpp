#pragma once
// Whether a file opened for reading is one of wendro's own, told by the
// file's identity (device and inode), whatever name, hard link or mount
// reached it.
#include <sys/stat.h>
#include <sys/statfs.h>

#include <string>
#include <string_view>
#include <vector>

#include "wendro/config/folders.hpp"

namespace wendro::fetch {

// Whether the file open on `fd` (`st` is its fstat, `on` its fstatfs) is one
// of wendro's own (`own`, which it takes the descriptors of): a file anywhere
// in the data folder or the configuration folder, or the configuration file
// and the files its saves keep beside it (its lock, backups and temporary
// files). `unplaced_overlay`: it is read through an overlay whose layers were
// given relative to a folder that cannot be told, so it may be one.
enum class OwnFile { no, yes, unplaced_overlay };
OwnFile own_file(int fd, const struct stat& st, const struct statfs& on, config::OwnFolders own);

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

}  // namespace wendro::fetch
