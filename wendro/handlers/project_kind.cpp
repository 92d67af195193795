/*
 * Tells a team's repository from a personal one by asking git twice: first for the repository
 * root, then for the author e-mails of the last 90 days, where two distinct ones make a team.
 * Answers are cached by root, behind a holder that keeps the mutex locked while it lives. When git
 * fails the answer is personal and isn't cached, so the next call tries again.
 */
#include "wendro/handlers/project_kind.hpp"

#include "wendro/handlers/handlers.hpp"

#include <fmt/format.h>

#include "wendro/core/process.hpp"
#include "wendro/core/utf8.hpp"

namespace wendro::handlers {

namespace {

ProjectKindCache g_project_kinds;
std::mutex g_project_kinds_mutex;

}  // namespace

std::optional<std::string> run_git(const std::vector<std::string>& args, const std::filesystem::path& folder) {
  process::Command command;
  command.argv.reserve(args.size() + 1);
  command.argv.push_back("git");
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.cwd = folder;
  command.stdin_null = true;
  command.env_overrides["GIT_TERMINAL_PROMPT"] = "0";
  command.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kGitTimeLimit);
  auto outcome = process::run(command);
  if (!outcome || !outcome->success()) return std::nullopt;
  return utf8::lossy(outcome->out);
}

void count_distinct_lines(std::string_view text, std::set<std::string>& lines) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // On the last line `end` is npos and the rest is taken. The break below must come before the
    // removal, since npos + 1 wraps to 0 and the loop would never end.
    const std::string_view line = utf8::trim_space(text.substr(0, end));
    if (!line.empty()) lines.emplace(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

LockedProjectKindCache lock_project_kind_cache() {
  return LockedProjectKindCache(g_project_kinds, g_project_kinds_mutex);
}

void cache_project_kind(LockedProjectKindCache& cache, const std::string& root, record::ProjectKind kind) {
  cache->kinds.insert_or_assign(root, kind);
}

record::ProjectKind classify_project_kind(const std::string& workdir) {
  // A missing working folder makes the child fail to start in it, which
  // counts as a failure of git.
  if (workdir.empty()) return record::ProjectKind::personal();
  auto top = run_git({"rev-parse", "--show-toplevel"}, workdir);
  if (!top) return record::ProjectKind::personal();
  const std::string root(utf8::trim_space(*top));
  {
    // The lock covers the lookup alone, so other callers don't wait while git runs. Two callers
    // may both miss and both ask git; the later answer replaces the earlier.
    auto cache = lock_project_kind_cache();
    if (auto found = cache->kinds.find(root); found != cache->kinds.end()) return found->second;
  }
  auto authors = run_git({"log", fmt::format("--since={}.days", kProjectKindWindowDays), "--format=%ae"}, root);
  if (!authors) return record::ProjectKind::personal();
  std::set<std::string> committers;
  count_distinct_lines(*authors, committers);
  const record::ProjectKind kind = committers.size() >= kTeamCommitterThreshold
                                       ? record::ProjectKind::team(committers.size())
                                       : record::ProjectKind::personal();
  auto cache = lock_project_kind_cache();
  cache_project_kind(cache, root, kind);
  return kind;
}

}  // namespace wendro::handlers
