#pragma once
// The self-update run: the signed release manifest, the streamed download,
// in-process extraction, the install by two renames, the record of the check,
// the `update` command and the daily background check.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "wendro/core/result.hpp"
#include "wendro/update/update.hpp"

namespace wendro::config {
struct LoadedConfig;
}

namespace wendro::update {

namespace fs = std::filesystem;

using ReleaseKey = std::array<unsigned char, 32>;

inline constexpr std::size_t kMaxReleaseFileBytes = 1048576;
inline constexpr std::uint64_t kMaxArchiveBytes = 1073741824;
inline constexpr std::string_view kProgramName = "wendro";
inline constexpr std::string_view kBuildTarget = "x86_64-unknown-linux-gnu";

struct UpdateContext {
  std::string base_url;  // no trailing slash
  ReleaseKey release_key{};
  std::string current_version;
  std::string target;
  fs::path program_path;
  // Limits, shortened by tests only.
  std::chrono::seconds fetch_limit{30};
  std::chrono::seconds download_limit{600};
  std::chrono::seconds extract_limit{30};
};

struct TargetEntry {
  std::string url;
  std::string sha256;
};

struct Manifest {
  std::string version;
  std::string released;
  std::map<std::string, TargetEntry> targets;
};

// What the build carries (CMake cache variables).
std::optional<std::string> build_release_date();
std::string built_in_base_url();
std::string pinned_release_key_text();

// Strict base64 (standard alphabet, canonical padding, no stray bits).
std::optional<std::string> decode_base64_strict(std::string_view text);

Result<ReleaseKey> decode_release_key(std::string_view text);
Result<std::string> fetch_release_file(const std::string& url, std::chrono::seconds limit = std::chrono::seconds(30));
Status verify_manifest_signature(std::string_view manifest, std::string_view signature, const ReleaseKey& key);
Result<Manifest> read_manifest(std::string_view bytes);

enum class Decision { up_to_date, go_on };
Result<Decision> decide_update(const Manifest& manifest, const UpdateContext& context);

// "archive.tar.gz" or "archive.zip" by the url's ending; an error otherwise.
Result<std::string> archive_name(std::string_view url);

// The canonical path of the running program; deletes its ".old" copy.
Result<fs::path> prepare_update();

// Extracts regular files and folders of a .tar.gz or .zip into `folder`.
Status extract_archive(const fs::path& archive, const fs::path& folder,
                       std::chrono::seconds limit = std::chrono::seconds(30));

// The manifest, then staging, download, extraction and install.
Result<UpdateOutcome> run_update_steps(const UpdateContext& context);

// The value of `WENDRO_UPDATE_TEST_URL` when set: an http address on
// 127.0.0.1 or [::1] (without a trailing slash), or an error.
Result<std::optional<std::string>> update_test_url();

// The shared run of the `update` command, the daily check and the setup
// page. `current_version` replaces the build's version (the daily check
// passes the version it installed).
Result<UpdateOutcome> run_update_check(const std::optional<std::string>& current_version = std::nullopt);

// `update-check.json`: "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z".
std::string format_checked_at(std::chrono::system_clock::time_point moment);
Status write_update_check_record(const fs::path& data_dir, std::chrono::system_clock::time_point moment);
std::optional<UpdateCheckRecord> last_update_check_record(const fs::path& data_dir);
// Writes the record (a failure is one line on standard error) and hands the
// result back unchanged.
Result<UpdateOutcome> record_update_check(Result<UpdateOutcome> result);

// The `update` command.
Status run_update_command(bool color);

// The first wait of the daily check after a last check at `last` (none: 0).
std::chrono::seconds first_update_wait(std::optional<std::chrono::system_clock::time_point> last,
                                       std::chrono::system_clock::time_point now);

// Starts the daily check on a thread of its own, when this build updates
// itself (or the test hook is set) and `[update] auto` is on.
void start_background_update_check(const config::LoadedConfig& config);

}  // namespace wendro::update
