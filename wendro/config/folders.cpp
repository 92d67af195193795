#include "wendro/config/folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "wendro/core/files.hpp"
#include "wendro/core/utf8.hpp"

namespace wendro::config {

namespace {

constexpr const char* kNoHome = "Unable to determine home directory";

// Makes a folder exist: anything already at the path counts as present.
Status ensure_folder(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return {};
  return files::create_dirs(path);
}

}  // namespace

std::optional<fs::path> profile_folder() { return files::profile_folder(); }

std::optional<fs::path> local_app_folder(const char* variable, std::string_view folder_name) {
  if (const char* value = std::getenv(variable); value && *value) return fs::path(value);
  std::optional<fs::path> profile = profile_folder();
  if (!profile) return std::nullopt;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return fs::path(xdg) / folder_name;
  return *profile / ".local" / "share" / folder_name;
}

Result<fs::path> data_dir_path() {
  if (auto path = local_app_folder("WENDRO_DATA_DIR", "wendro")) return *path;
  return fail(kNoHome);
}

Result<fs::path> data_dir() {
  auto path = data_dir_path();
  if (!path) return path;
  if (auto made = ensure_folder(*path); !made) {
    return fail(std::move(made.error()).context("Failed to create wendro data directory: " + path->string()));
  }
  return path;
}

Result<fs::path> cache_dir() {
  auto data = data_dir();
  if (!data) return data;
  fs::path cache = *data / "cache";
  if (auto made = ensure_folder(cache); !made) return fail(std::move(made.error()));
  return cache;
}

Result<fs::path> config_dir() {
  auto data = data_dir_path();
  if (!data) return data;
  return *data / "config";
}

Result<fs::path> config_file_path() {
  if (const char* value = std::getenv("WENDRO_CONFIG_PATH"); value && utf8::valid(value)) return fs::path(value);
  auto folder = config_dir();
  if (!folder) return folder;
  return *folder / "config.toml";
}

std::optional<fs::path> sentrel_data_dir() {
  auto path = local_app_folder("SENTREL_DATA_DIR", "sentrel");
  if (!path) return std::nullopt;
  struct stat st{};
  if (::stat(path->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return path;
}

std::optional<fs::path> sentrel_config_dir() {
  auto data = sentrel_data_dir();
  if (!data) return std::nullopt;
  return *data / "config";
}

}  // namespace wendro::config
