/*
 * Replaces a configuration file in one step, and keeps a copy of the old text when the layout is
 * upgraded. New text goes to a temporary file in the same folder, is flushed, gets its mode and is
 * then renamed over the target. An upgrade first secures the backup and only then replaces the
 * configuration by that same route. The temporary names are both built and recognised here, so the
 * two sides must agree on their form.
 */
#include "wendro/config/backup.hpp"

#include "wendro/core/random.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <openssl/sha.h>

#include "wendro/core/files.hpp"

namespace wendro::config {

namespace fs = std::filesystem;

namespace {


// Writes, flushes, applies the mode and flushes again.
Status fill(int fd, std::string_view bytes, std::optional<mode_t> mode) {
  if (auto s = files::write_all(fd, bytes); !s) return s;
  // The content is flushed before the caller renames the file, so that after a crash the target
  // name does not stand for text that never reached the disk.
  if (::fsync(fd) != 0) return fail(errno_text(errno));
  // fchmod sets the mode whatever the umask is, and comes after the write so that the file keeps
  // its creation mode while it is being filled. The second flush covers the changed mode.
  if (mode) {
    if (::fchmod(fd, *mode) != 0) return fail(errno_text(errno));
    if (::fsync(fd) != 0) return fail(errno_text(errno));
  }
  return {};
}

std::string hex(const unsigned char* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

}  // namespace

// "config.toml" gives ".", "a/config.toml" gives "a", and "/" or an empty path is an error.
Result<fs::path> config_path_parent(const fs::path& path) {
  if (path.empty() || !path.has_relative_path())
    return fail("configuration path has no parent: " + path.string());
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

Result<std::string> config_path_file_name(const fs::path& path) {
  fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..")
    return fail("configuration path has no file name: " + path.string());
  return name.string();
}

// is_configuration_temp_name looks for exactly these 32 lower-case digits; change the two
// together.
std::string random_uuid_hex() {
  const auto bytes = random::uuid_v4_bytes();
  return hex(bytes.data(), bytes.size());
}

Status replace_configuration_file(const fs::path& path, std::string_view text, std::optional<mode_t> mode) {
  auto parent = config_path_parent(path);
  if (!parent) return tl::unexpected(parent.error());
  auto name = config_path_file_name(path);
  if (!name) return tl::unexpected(name.error());
  if (auto made = files::create_dirs(*parent); !made) return made;
  fs::path temp;
  // Held until it is renamed or removed: a start in another process removes
  // only the temporary files whose writer is gone.
  auto fd = files::create_held_temp([&] { return *parent / ("." + *name + "." + random_uuid_hex() + ".tmp"); },
                                    temp, O_NOFOLLOW);
  if (!fd) return fail(std::move(fd.error()));
  Status filled = fill(fd->get(), text, mode);
  if (!filled) {
    ::unlink(temp.c_str());
    return filled;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // Saved first, because unlink may overwrite errno.
    int e = errno;
    ::unlink(temp.c_str());
    return fail(Error("failed to replace configuration at " + path.string()).caused_by(errno_text(e)));
  }
  return {};
}

bool is_configuration_temp_name(std::string_view name, std::string_view file_name) {
  const std::string dotted = "." + std::string(file_name);
  if (files::is_temp_name(name, dotted + ".tmp") || files::is_temp_name(name, dotted + ".new")) return true;
  // ".<name>.<32 hexadecimal digits>.tmp", made by replace_configuration_file.
  const std::size_t head = dotted.size() + 1;
  // For "config.toml" `head` is 13, so a match has 49 characters with the digits at 13 to 44.
  // Checking the length first keeps the substr below in range.
  if (name.size() != head + 32 + 4 || !name.starts_with(dotted + ".") || !name.ends_with(".tmp")) return false;
  return name.substr(head, 32).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

void remove_stale_configuration_temps(const fs::path& path) {
  auto parent = config_path_parent(path);
  auto name = config_path_file_name(path);
  if (!parent || !name) return;
  files::remove_stale_temps_once(*parent, "configuration " + *name,
                                 [&](std::string_view entry) { return is_configuration_temp_name(entry, *name); });
}

// The digest part sets apart backups of different texts with the same version. "config.toml" at
// version 5 gives "config.toml.v5.", eight digits and ".bak".
std::string backup_file_name(std::string_view file_name, std::uint32_t from_version, std::string_view old_text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(old_text.data()), old_text.size(), digest);
  return std::string(file_name) + ".v" + std::to_string(from_version) + "." + hex(digest, 4) + ".bak";
}

Result<fs::path> backup_configuration(const fs::path& path, std::string_view old_text,
                                      const MigratedConfiguration& migrated) {
  // Read before anything is written, since the migrated file must get the same permission bits as
  // the old one.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0)
    return fail(Error("failed to read configuration metadata at " + path.string()).caused_by(errno_text(errno)));
  const mode_t old_mode = st.st_mode & 07777;
  auto parent = config_path_parent(path);
  if (!parent) return tl::unexpected(parent.error());
  auto name = config_path_file_name(path);
  if (!name) return tl::unexpected(name.error());
  const fs::path backup = *parent / backup_file_name(*name, migrated.from_version, old_text);
  // The backup holds team keys: never readable by others.
  const mode_t backup_mode = (old_mode & 0700) | 0400;

  bool write_backup = true;
  // O_EXCL makes the open fail with EEXIST instead of touching a file that already has this name.
  int fd = ::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && errno == EEXIST) {
    // A backup of this name is reused only when it holds exactly the old text
    // (one left by a crash half-way through writing is rewritten).
    auto existing = files::read_file(backup, {.max_size = files::kSettingsFileLimit});
    if (existing && *existing == old_text) {
      write_backup = false;
    } else {
      auto rewritten = replace_configuration_file(backup, old_text, backup_mode);
      if (!rewritten)
        return fail(Error("failed to create configuration backup " + backup.string())
                        .caused_by(rewritten.error().to_string()));
      // The replacement has already written the backup and `fd` is negative here, so the fill
      // below must be skipped.
      write_backup = false;
    }
  } else if (fd < 0) {
    return fail(Error("failed to create configuration backup " + backup.string()).caused_by(errno_text(errno)));
  }
  if (write_backup) {
    // A configuration with mode 0644 gives a backup with 0600, and one with 0440 gives 0400.
    Status filled = fill(fd, old_text, backup_mode);
    ::close(fd);
    if (!filled) {
      ::unlink(backup.c_str());
      return tl::unexpected(filled.error());
    }
  }
  // Comes last, so the old text is already in the backup when the configuration changes. If this
  // step fails, the backup stays.
  if (auto replaced = replace_configuration_file(path, migrated.text, old_mode); !replaced)
    return tl::unexpected(replaced.error());
  return backup;
}

}  // namespace wendro::config
