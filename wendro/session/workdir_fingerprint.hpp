#pragma once
// Whether the working folder changed: `run_git`, the git snapshot of a work
// tree's dirty files, and the 64-bit fingerprint of a folder (from that
// snapshot inside git, else from a bounded walk). Every digest is SipHash-1-3
// with a zero key. All of it is blocking work; nothing here fails outward:
// failures are debug lines and an unknown result.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/core/process.hpp"
#include "wendro/record/steering.hpp"

namespace wendro::session {

// Runs `git -C folder args…` and gives its standard output (invalid UTF-8
// replaced) when git exits with 0; none otherwise. Nothing the repository
// configures is run: the file-system monitor is off, optional locks are not
// taken (so the agent's own git commands never meet our index.lock), input is
// /dev/null, and after 30 seconds the process group is killed.
std::optional<std::string> run_git(const std::filesystem::path& folder, const std::vector<std::string>& args);

// The child-process command of such a git run: `git -c core.fsmonitor=false
// --literal-pathspecs -C folder args…` with GIT_OPTIONAL_LOCKS=0, input from
// /dev/null, the time limit, and `cancel` killing it like a time-out.
process::Command git_command(const std::filesystem::path& folder, const std::vector<std::string>& args,
                             std::stop_token cancel = {});

// One record of `git status --porcelain=v1 -z`: the two status columns and
// the path (never quoted; for a rename or copy the new path).
struct PorcelainEntry {
  std::string status;
  std::string path;
};
std::vector<PorcelainEntry> read_porcelain_z(std::string_view listing);

// The default limit of one git run.
inline constexpr std::chrono::seconds kGitTimeLimit{30};

// Path of every dirty or untracked file (the top folder joined with git's
// path) to the digest of its state.
using GitTreeFingerprint = std::map<std::string, std::uint64_t>;

// The snapshot of the work tree containing `folder`; none outside git or
// when git fails. A clean tree gives an empty map.
std::optional<GitTreeFingerprint> fingerprint_git_tree(const std::filesystem::path& folder);
// The snapshot of the current session's base working folder.
std::optional<GitTreeFingerprint> workdir_fingerprint();

// The fingerprint of a folder: from its git snapshot, else from a walk of at
// most kWalkEntryLimit entries (more gives none).
inline constexpr std::uint64_t kWalkEntryLimit = 4096;
std::optional<std::uint64_t> fingerprint_folder(const std::filesystem::path& folder);
// The same from the folder's git snapshot taken just before (none: outside
// git or git failed, so the walk), for a caller that reads the snapshot too.
std::optional<std::uint64_t> fingerprint_folder(const std::filesystem::path& folder,
                                                const std::optional<GitTreeFingerprint>& snapshot);

// A fingerprint the caller holds as text ("+42" reads 42; anything not an
// unsigned 64-bit decimal number gives none), or without one the fingerprint
// of the current session's base working folder.
std::optional<std::uint64_t> fingerprint_workdir(std::optional<std::string_view> given = std::nullopt);
std::optional<std::uint64_t> parse_fingerprint(std::string_view text);

// Whether the completion gate must verify the turn: the agent changed
// something and the folder is not known to equal the one last verified.
bool needs_verification(const record::Detectors& detectors, std::optional<std::uint64_t> fp_now);

}  // namespace wendro::session
