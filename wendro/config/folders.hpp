#pragma once
// Where wendro keeps its files: the data folder and its fixed sub-paths, and
// the sibling agent's folders. Every call reads the environment and checks the
// disk again. The data folder, its `config` folder and the folder of the
// file WENDRO_CONFIG_PATH names are held open from the first call that finds
// them: the process keeps to the folders it opened, so that a move, a rename
// or a link pointed elsewhere while it runs changes neither where it writes
// nor which files are its own. A held folder that is removed (a move to
// another file system copies, then removes) is said once and let go, and its
// path is looked at anew.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/core/files.hpp"
#include "wendro/core/mounts.hpp"
#include "wendro/core/result.hpp"

namespace wendro::config {

namespace fs = std::filesystem;

// The user's home folder: $HOME when set and not empty, else the password
// database's entry; nothing when neither gives one.
std::optional<fs::path> profile_folder();

// The variable's value when it is set and not empty; otherwise `folder_name`
// in the user's local application-data folder ($XDG_DATA_HOME when it is an
// absolute path, else .local/share in the home folder). Nothing when the home
// folder cannot be determined.
std::optional<fs::path> local_app_folder(const char* variable, std::string_view folder_name);

// The data folder (WENDRO_DATA_DIR, else `wendro` in the local application-data
// folder); creates nothing. A value folder_value_refusal refuses is the error.
// Once the folder is held, its path names it while it does; when the folder
// has gone elsewhere, the path is where it is now, and the move is said once
// (at log level info).
Result<fs::path> data_dir_path();

// The data folder, created with its parents when nothing exists at its path
// and no folder is held (one held is never made again at the path it left).
Result<fs::path> data_dir();

// A folder open for what is made and read inside it through `fd` (openat
// and the like), which stays the folder opened whatever happens to `path`,
// the path it has now (for messages).
struct OpenFolder {
  files::UniqueFd fd;
  fs::path path;
};

// The data folder as data_dir() gives it, open: a descriptor of its own of
// the folder this process holds.
Result<OpenFolder> open_data_dir();

// The folder `name` inside `folder`, made there (0700) when nothing is at
// that name, open.
Result<OpenFolder> open_folder_in(const OpenFolder& folder, std::string_view name);

// The data folder's `cache` folder, created inside the data folder this
// process holds when nothing exists at its name.
Result<fs::path> cache_dir();

// The data folder's `config` folder, held as the data folder is; never
// creates anything.
Result<fs::path> config_dir();

// WENDRO_CONFIG_PATH when it is set and valid UTF-8 (in the folder that held
// it when that folder has gone elsewhere); otherwise config.toml in
// config_dir(). A value folder_value_refusal refuses (an empty one too) is
// the error.
Result<fs::path> config_file_path();

// A path kept from an earlier call above (a log's, say) as it names its
// place now: inside a held folder that has gone elsewhere, the same place
// inside that folder where it is now; any other path as it is.
fs::path current_place(const fs::path& path);

// The data folder and the configuration file as the environment names them
// now (WENDRO_DATA_DIR or the default folder; WENDRO_CONFIG_PATH, else
// config.toml in the data folder's `config`), whatever this process holds:
// after a held folder went elsewhere, what is made at the path is wendro's
// too. Nothing for a value that is refused or cannot be told.
struct NamedPlaces {
  std::optional<fs::path> data;
  std::optional<fs::path> config_file;
};
NamedPlaces named_places();

// wendro's own places as this process holds them, each looked up once (and
// taken now where it exists and is not held yet): the data folder, its
// `config` folder and the configuration file, where they are now; the
// places the environment names now; and descriptors of their own of the
// data and `config` folders, wherever they have gone, and of the folders at
// the named data folder's path and its `config` now. Where one of these
// folders, or the configuration file's, lies on an overlay, its places in
// the overlay's layers are wendro's too: `layer_places` holds each place
// found (open, with its path now), `config_file_layers` the configuration
// file at its place in each, and `layers_unplaced` says that an overlay on
// the way has layers that cannot be placed (given relative to a folder that
// cannot be told, not proven to be the ones it shows, or not in this
// process's mount table), `layers_unplaced_why` which and why. The places
// of a held folder are those taken with it, held as it is. Nothing for a
// place that cannot be told. That wendro's folders lie on an overlay whose
// layers cannot be placed is said once for each (at log level info).
struct OwnFolders {
  std::optional<fs::path> data;
  std::optional<fs::path> config;
  std::optional<fs::path> config_file;
  NamedPlaces named;
  std::vector<files::UniqueFd> held;
  std::vector<OpenFolder> layer_places;
  std::vector<fs::path> config_file_layers;
  bool layers_unplaced = false;
  std::vector<mounts::UnplacedOverlay> layers_unplaced_why;
};
OwnFolders own_folders();

// Why the value of WENDRO_DATA_DIR or WENDRO_CONFIG_PATH (`variable`) cannot
// be used: it is relative (a client starts wendro in whatever folder it
// likes), starts with "~" or "$" (nothing expands them: neither wendro nor an
// MCP client's entry), starts with white space or holds nothing else, or,
// for WENDRO_CONFIG_PATH, is empty. The error says so, names what the value
// would name (for a relative one, normalised: the folder or file made first
// in the folder wendro starts in, or the folder above it that it leads to),
// and gives the absolute form to use where one can be worked out (the
// current folder joined with a relative value and normalised, HOME or a
// user's home for "~", the variable's value for "$"). Nothing for an
// absolute value, nor for an empty WENDRO_DATA_DIR.
std::optional<Error> folder_value_refusal(std::string_view variable, std::string_view value);

// A relative value joined to `start_folder` and normalised as text: without
// its "." and empty segments, each ".." taking away the segment before it;
// an absolute or empty one as it is.
std::string absolute_folder_value(std::string_view value, const fs::path& start_folder);

// Checks WENDRO_DATA_DIR and WENDRO_CONFIG_PATH once, at start, so that a
// value folder_value_refusal refuses stops every command before anything is
// made.
Status check_folder_variables();

// The sibling agent's data folder (SENTREL_DATA_DIR, else `sentrel` in the
// local application-data folder), only when it exists as a folder.
std::optional<fs::path> sentrel_data_dir();

// `config` inside sentrel_data_dir(); the `config` folder itself is not checked.
std::optional<fs::path> sentrel_config_dir();

}  // namespace wendro::config
