#pragma once
// Whether a file opened for reading is one of wendro's own, told by the
// file's identity (device and inode), whatever name, hard link or mount
// reached it.
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cstdint>
#include <string>

#include "wendro/config/folders.hpp"

namespace wendro::fetch {

// Whether the file open on `fd` (`st` is its fstat, `on` its fstatfs) is one
// of wendro's own (`own`, which it takes the descriptors of): a file anywhere
// in the data folder or the configuration folder, or the configuration file
// and the files its saves keep beside it (its lock, backups and temporary
// files), or one of those at their places in the layers of an overlay that
// shows them. Or it may be one, read through an overlay that cannot tell:
// `unplaced_overlay`, whose layers were given relative to a folder that
// cannot be told, or found from a folder that does not prove to be it;
// `unproven_overlay`, whose layers given whole do not prove to be the ones
// it shows (moved, or a link on the way pointed elsewhere, since it was
// mounted); `untold_content`, whose layers that hold only data, or whose
// lower layers under metacopy, hold wendro's files, where the file's
// content may come from one of those. `why` says what failed.
enum class OwnFile { no, yes, unplaced_overlay, unproven_overlay, untold_content };
struct OwnCheck {
  OwnFile verdict = OwnFile::no;
  std::string why;
};
OwnCheck own_file(int fd, const struct stat& st, const struct statfs& on, config::OwnFolders own);

// How many folders the check has listed in this process, for tests and
// benchmarks: a file of several links is looked for among the own folders'
// files, listed once and kept while they tell the file apart.
std::uint64_t own_folder_listings();

}  // namespace wendro::fetch
