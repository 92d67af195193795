#pragma once
// The ground truth the verifier gets beside the agent's own account: the
// files the task changed (with their diff or current content), the tails of
// the last commands and the working tree's status.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "wendro/record/ledger.hpp"
#include "wendro/supervisor/gate/shown_text.hpp"

namespace wendro::supervisor::gate {

inline constexpr std::uint64_t kDefaultDiffBudget = 10'000;

// One changed file's diff against HEAD (or against /dev/null when untracked).
struct FileDiff {
  std::string path;  // the changed-file entry it came from
  std::string text;
  bool operator==(const FileDiff&) const = default;
};

// The files changed since `start_tree`: the ledger's mutated paths, then the
// files the current snapshot shows changed and written while calls ran. The
// working folder comes from the session context, and so does the current
// snapshot unless the caller took it a moment before (`current`).
std::vector<std::string> changed_files_since(const record::EvidenceLedger& ledger,
                                             const std::optional<record::StampMap>& start_tree,
                                             const std::optional<record::StampMap>* current = nullptr);
// The same with the snapshot and the folder given.
std::vector<std::string> changed_files_since(const record::EvidenceLedger& ledger,
                                             const std::optional<record::StampMap>& start_tree,
                                             const std::optional<record::StampMap>& current,
                                             const std::filesystem::path& workdir);

// The file diffs joined within `budget` bytes (an even share per file when
// they do not fit).
std::string assemble_diff_text(std::vector<FileDiff> diffs, std::uint64_t budget);

// The ground-truth text: changes section (cut at `changes_limit` bytes),
// recent commands, status; the whole cut at `total_limit` bytes. `workdir` is
// the task's current working folder.
ShownText build_ground_truth(const record::EvidenceLedger& ledger, const std::vector<std::string>& changed_files,
                             const std::set<std::string>& diff_paths, std::string diff_text,
                             std::uint64_t changes_limit, std::uint64_t total_limit,
                             const std::filesystem::path& workdir, std::stop_token cancel = {});

}  // namespace wendro::supervisor::gate
