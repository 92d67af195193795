#pragma once
// Whether a file opened for reading is one of wendro's own, told by the
// file's identity (device and inode), whatever name, hard link or mount
// reached it.
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

namespace wendro::fetch {

// Whether the file open on `fd` (`st` is its fstat) is one of wendro's own:
// a file anywhere in the data folder or the configuration folder, or the
// configuration file and the files its saves keep beside it (its lock,
// backups and temporary files).
bool is_own_file(int fd, const struct stat& st);

// The layers of an overlay, from its options as the mount table writes them
// (`lowerdir`, `upperdir`, `lowerdir+`, `datadir+`): the folders whose files
// it shows, each as an absolute path.
std::vector<std::string> overlay_layers(std::string_view options);

}  // namespace wendro::fetch
