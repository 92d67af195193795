#pragma once
// The per-user runtime folder and the owner locks of the machine-wide local
// model workers (the shared embedding model, the turn scorer).
//
// Endpoint files carry access tokens, so the folder is private: made 0700,
// owned by this user, never a link. A folder that fails a check is refused,
// never repaired.
#include <filesystem>
#include <optional>
#include <string_view>

#include "wendro/core/files.hpp"
#include "wendro/core/result.hpp"

namespace wendro::runtime {

namespace fs = std::filesystem;

// `$XDG_RUNTIME_DIR/wendro`, else `wendro-<uid>` in `$TMPDIR` (or /tmp);
// created 0700 when missing, then checked: a folder of this user, not a link,
// closed to other users.
Result<fs::path> ensure_temp_dir();

// `path` with the extension of its last component replaced: everything from
// the last '.' on, unless that dot starts the component (or the component is
// ".."), in which case '.' and the extension are appended.
fs::path replace_extension(const fs::path& path, std::string_view extension);

// The exclusive lock beside an endpoint file (its extension replaced by
// `lock`), created 0600 when missing and never truncated. Waits as long as it
// takes; the lock is held until the returned file is closed.
// Errors: "failed to open <lock path>" or "failed to lock <lock path>".
Result<files::LockFile> acquire_owner_lock(const fs::path& endpoint_path);

// The same lock taken only when it is free at once: none while another
// holder has it.
Result<std::optional<files::LockFile>> try_owner_lock(const fs::path& endpoint_path);

}  // namespace wendro::runtime
