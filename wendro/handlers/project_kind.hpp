#pragma once
// The pieces of the project kind (classify_project_kind in handlers.hpp):
// git run under a time limit, the count of distinct author e-mails, and the
// process-wide cache of the answer per repository root.
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/record/session_records.hpp"

namespace wendro::handlers {

inline constexpr std::uint64_t kProjectKindWindowDays = 90;
inline constexpr std::uint64_t kTeamCommitterThreshold = 2;
inline constexpr std::chrono::seconds kGitTimeLimit{5};

// Runs `git` with `args` in `folder`: an argument vector, standard input
// closed, no terminal prompt, the process group killed after 5 seconds. The
// standard output, or none when git could not run, failed or ran too long.
std::optional<std::string> run_git(const std::vector<std::string>& args, const std::filesystem::path& folder);

// Adds the distinct non-empty lines of `text`, each trimmed of white space,
// to `lines` (compared exactly).
void count_distinct_lines(std::string_view text, std::set<std::string>& lines);

// The project kind cache: repository root (as git printed it, trimmed) to
// its classification. Entries live as long as the process.
struct ProjectKindCache {
  std::map<std::string, record::ProjectKind> kinds;
};
class LockedProjectKindCache {
 public:
  explicit LockedProjectKindCache(ProjectKindCache& cache, std::mutex& mutex) : lock_(mutex), cache_(cache) {}
  ProjectKindCache& operator*() { return cache_; }
  ProjectKindCache* operator->() { return &cache_; }

 private:
  std::unique_lock<std::mutex> lock_;
  ProjectKindCache& cache_;
};
LockedProjectKindCache lock_project_kind_cache();
// Inserts or replaces the root's entry.
void cache_project_kind(LockedProjectKindCache& cache, const std::string& root, record::ProjectKind kind);

}  // namespace wendro::handlers
