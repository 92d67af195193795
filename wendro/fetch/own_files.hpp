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
// files).
bool is_own_file(int fd, const struct stat& st, const struct statfs& on, config::OwnFolders own);

// The layers of an overlay, from its options as the mount table writes them
// (`lowerdir`, `upperdir`, `lowerdir+`, `datadir+`): the folders whose files
// it shows, each as an absolute path.
std::vector<std::string> overlay_layers(std::string_view options);

}  // namespace wendro::fetch
