/*
 * Builds the ground truth for a gate run from the ledger and the git diffs of the changed files.
 * Diffs are collected per file, and a large set is split into hunks that the decision model judges
 * in batches; rejected hunks shrink to their first line and line counts. Hunks are numbered across
 * all files in file order, and questions, answers and keep flags all rely on that one numbering.
 * When selection is not possible, the diffs go on whole. The diff budget is settled before the
 * text is assembled, because the final limits are derived from it.
 */
#include "wendro/supervisor/gate/diff.hpp"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "wendro/core/process.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/session/session_tables.hpp"
#include "wendro/session/workdir_fingerprint.hpp"
#include "wendro/supervisor/chunks.hpp"
#include "wendro/supervisor/prompt_escape.hpp"
#include "wendro/supervisor/token_estimate.hpp"
#include "wendro/tokens/token_counter.hpp"
#include "wendro/tokens/truncate_middle.hpp"

namespace wendro::supervisor::gate {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kHunkSelectionBytes = 10'000;
constexpr std::size_t kBatchItems = 96;
// Limits only the text shown in a question. A kept hunk enters the rebuilt diff at full length.
constexpr std::uint64_t kHunkItemTokens = 512;
constexpr std::uint64_t kTaskContextTokens = 3'000;
// Taken off the byte share when the diff budget is computed and added back on top of that budget
// for the ground truth, so the two uses have to stay equal.
constexpr std::uint64_t kDiffLimitsOverhead = 14'000;
constexpr std::string_view kHunkQuestion =
    "Must the verifier read this hunk to judge whether the request's conditions hold? Yes when it makes or changes "
    "something a condition names, or is a check the agent produced for one (a test, an assertion, a worked example, "
    "a verification script); no when it is a rename, formatting, rewording, generated output or boilerplate that no "
    "condition depends on.";

// Turns off external diff programs and text conversion filters from the git configuration, so the
// output is a plain patch whose "@@ " lines can be split.
const std::vector<std::string> kDiffOptions = {"diff", "--no-ext-diff", "--no-textconv"};

std::vector<std::string> diff_args(std::initializer_list<std::string> rest) {
  std::vector<std::string> args = kDiffOptions;
  args.insert(args.end(), rest);
  return args;
}

// Where hunk `number` stands: its file and its place in that file.
std::pair<std::size_t, std::size_t> locate_hunk(const std::vector<FileHunks>& files, std::uint64_t number) {
  for (std::size_t f = 0; f < files.size(); ++f) {
    if (number < files[f].hunks.size()) return {f, static_cast<std::size_t>(number)};
    // With files of 2 and 3 hunks, number 3 becomes 1 after the first file and gives file 1, hunk
    // 1.
    number -= files[f].hunks.size();
  }
  // A number past the last hunk gives a file index equal to the file count, which callers must
  // test before indexing.
  return {files.size(), 0};
}


// The first line of a hunk and its counts of added and removed lines.
std::string dropped_hunk_text(std::string_view hunk) {
  std::size_t end = hunk.find('\n');
  std::string_view first = hunk.substr(0, end);
  if (first.ends_with('\r')) first.remove_suffix(1);
  std::uint64_t added = 0;
  std::uint64_t removed = 0;
  // Looks at the first character after each line break, so the "@@" line itself is not counted. A
  // hunk of "@@ -1 +1 @@", "-a" and "+b" gives +1 -1. The size test stops at a final line break.
  while (end != std::string_view::npos && end + 1 < hunk.size()) {
    const char c = hunk[end + 1];
    added += c == '+';
    removed += c == '-';
    end = hunk.find('\n', end + 1);
  }
  return fmt::format("{}\n(hunk not shown: +{} -{} lines)\n", first, added, removed);
}

}  // namespace

// Returns nothing when the process gives no outcome at all. A git that ran and failed is reported
// through its exit code.
std::optional<GitRun> run_gate_git(const fs::path& folder, const std::vector<std::string>& args,
                                   std::stop_token cancel) {
  auto outcome = process::run(session::git_command(folder, args, std::move(cancel)));
  if (!outcome) return std::nullopt;
  GitRun run;
  const bool exited = outcome->signal == 0 && !outcome->timed_out && !outcome->cancelled;
  // A killed, timed-out or cancelled run gets -1, so partial output cannot pass the callers' tests
  // for exit code 0 or 1.
  run.exit_code = exited ? outcome->exit_code : -1;
  // File contents may be in any encoding, while the text later goes into JSON, which needs valid
  // UTF-8.
  run.out = utf8::lossy(outcome->out);
  return run;
}

std::vector<FileDiff> collect_file_diffs(const std::vector<std::string>& changed_files, const fs::path& workdir,
                                         std::stop_token cancel) {
  std::vector<FileDiff> diffs;
  for (const std::string& path : changed_files) {
    // Cancellation keeps the diffs gathered so far, so the result may cover only part of the
    // files.
    if (cancel.stop_requested()) break;
    auto tracked = run_gate_git(workdir, diff_args({"HEAD", "--", path}), cancel);
    // If git cannot be run for one file, the whole collection is given up; a mere failing exit
    // code below skips just that file.
    if (!tracked) return {};
    if (tracked->exit_code != 0) continue;
    std::string text = std::move(tracked->out);
    // An empty diff against HEAD means an unchanged or an untracked file. Only a path that git
    // lists as untracked and not ignored is then compared with /dev/null, which shows its whole
    // content as added.
    if (text.empty()) {
      auto listed = run_gate_git(workdir, {"ls-files", "--others", "--exclude-standard", "--", path}, cancel);
      if (listed && listed->exit_code == 0 && !listed->out.empty()) {
        auto added = run_gate_git(workdir, diff_args({"--no-index", "--", "/dev/null", path}), cancel);
        // With --no-index, exit code 1 means that differences were found, so it is the success
        // case here.
        if (added && added->exit_code == 1) text = std::move(added->out);
      }
    }
    if (!text.empty()) diffs.push_back({path, std::move(text)});
  }
  return diffs;
}

// Cuts each diff at its hunk lines without losing a byte: the header followed by the hunks in
// order gives the original text again.
std::vector<FileHunks> split_file_hunks(const std::vector<FileDiff>& diffs) {
  std::vector<FileHunks> files;
  files.reserve(diffs.size());
  for (const FileDiff& diff : diffs) {
    FileHunks file;
    file.path = diff.path;
    const std::string_view text = diff.text;
    std::size_t hunk_start = std::string_view::npos;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      end = end == std::string_view::npos ? text.size() : end + 1;
      const std::string_view line = text.substr(at, end - at);
      const std::string_view bare = line.ends_with('\n') ? line.substr(0, line.size() - 1) : line;
      // Content lines in a patch start with a space, "+" or "-", so file text that contains "@@ "
      // is not taken for a new hunk.
      if (bare.size() > 2 && bare.starts_with("@@ ")) {
        if (hunk_start == std::string_view::npos) {
          file.header = std::string(text.substr(0, at));
        } else {
          file.hunks.emplace_back(text.substr(hunk_start, at - hunk_start));
        }
        hunk_start = at;
      }
      at = end;
    }
    // A diff without hunks, such as a mode change or a binary file, becomes all header. It is
    // never asked about and never dropped.
    if (hunk_start == std::string_view::npos) {
      file.header = diff.text;
    } else {
      file.hunks.emplace_back(text.substr(hunk_start));
    }
    files.push_back(std::move(file));
  }
  return files;
}

std::string task_context_for_condense(std::string_view text) {
  const std::string_view trimmed = utf8::trim_space(text);
  // An empty task would leave the model without a measure of relevance, so it is told to keep what
  // might matter.
  if (trimmed.empty()) return "(task context unavailable \xe2\x80\x94 be conservative, keep anything plausibly useful)";
  return tokens::truncate_middle_to_tokens(trimmed, kTaskContextTokens, tokens::kCondenserBudgetMarker);
}

// The item carries the hunk number counted over all files, not its place within the file. A number
// past the end gives an empty object.
nlohmann::json hunk_question_item(const std::vector<FileHunks>& files, std::uint64_t number) {
  const auto [f, h] = locate_hunk(files, number);
  if (f >= files.size()) return nlohmann::json::object();
  return {{"file", files[f].path},
          {"index", number},
          {"text", tokens::truncate_middle_to_tokens(files[f].hunks[h], kHunkItemTokens, tokens::kCondenserBudgetMarker)}};
}

std::vector<FileDiff> rebuild_diffs_from_kept_hunks(const std::vector<FileHunks>& files, const std::vector<bool>& keep) {
  std::vector<FileDiff> diffs;
  diffs.reserve(files.size());
  std::size_t flag = 0;
  for (const FileHunks& file : files) {
    // The header is always copied, so a file whose hunks were all dropped still appears in the
    // diff.
    FileDiff diff{file.path, file.header};
    for (const std::string& hunk : file.hunks) {
      // One flag per hunk; a missing flag keeps the hunk.
      const bool kept = flag >= keep.size() || keep[flag];
      // Advances for dropped hunks as well, which keeps the flags in step with the numbering over
      // all files.
      ++flag;
      diff.text += kept ? hunk : dropped_hunk_text(hunk);
    }
    diffs.push_back(std::move(diff));
  }
  return diffs;
}

// Returns nothing whenever the caller should go on with the diffs as they are: when they are
// small, the model is off, there are no hunks, there are no answers, or no hunk was kept.
std::optional<std::vector<FileDiff>> select_diff_hunks(const config::ConfigFile& config,
                                                       const std::vector<FileDiff>& diffs, std::string_view task,
                                                       const std::vector<std::string>& checklist) {
  std::uint64_t total = 0;
  for (const FileDiff& diff : diffs) total += diff.text.size();
  if (total <= kHunkSelectionBytes || !decision_model_enabled(config, DecisionAsker::gate)) return std::nullopt;

  const std::vector<FileHunks> files = split_file_hunks(diffs);
  std::uint64_t hunk_count = 0;
  for (const FileHunks& file : files) hunk_count += file.hunks.size();
  if (hunk_count == 0) return std::nullopt;

  nlohmann::json state = {{"task", task_context_for_condense(task)}, {"conditions", checklist}, {"hunks", nlohmann::json::array()}};
  // Measured while the hunk list is still empty, so the budget takes account of the task and the
  // conditions that every request repeats.
  const std::uint64_t budget = chunk_token_budget(state);

  std::vector<nlohmann::json> items;
  items.reserve(hunk_count);
  std::vector<std::size_t> batch_sizes;
  std::vector<std::size_t> batch_starts;
  std::uint64_t batch_tokens = 0;
  for (std::uint64_t n = 0; n < hunk_count; ++n) {
    items.push_back(hunk_question_item(files, n));
    // Past the budget a hunk fills a batch of its own whatever its count.
    const std::uint64_t tokens = json_tokens_digits_apart_up_to(items.back(), budget);
    // Fills batches greedily in hunk order. With a budget of 1,000 and hunks of 600, 500 and 300
    // tokens, the second hunk opens a new batch and the third joins it, giving sizes 1 and 2 and
    // starts 0 and 1.
    if (batch_sizes.empty() || (batch_sizes.back() > 0 && (batch_tokens + tokens > budget || batch_sizes.back() >= kBatchItems))) {
      batch_starts.push_back(static_cast<std::size_t>(n));
      batch_sizes.push_back(0);
      batch_tokens = 0;
    }
    batch_sizes.back() += 1;
    batch_tokens += tokens;
  }

  // Builds the request for one piece of a batch. Piece bounds count within the batch, while
  // question names count within the request. If batch 1 starts at hunk 96, a piece from 10 to 12
  // asks about hunks 106 and 107 as h0 and h1.
  const auto build = [&](const PieceRange& piece) {
    PieceRequest request;
    // Copies the state with its empty hunk list, so each request holds only the hunks of its own
    // piece.
    request.state = state;
    nlohmann::json& asked = request.state["hunks"];
    for (std::size_t i = piece.begin; i < piece.end; ++i) {
      const std::size_t n = batch_starts[piece.chunk] + i;
      const std::size_t j = i - piece.begin;
      asked.push_back(items[n]);
      request.questions.emplace(fmt::format("h{}", j),
                                lumolib::evaluation::EvaluationQuestion::predicate(fmt::format(
                                    "`hunks[{}]` (hunk {}, {}): {}", j, n, items[n]["file"].get<std::string>(), kHunkQuestion)));
    }
    return request;
  };
  const auto answered = ask_decision_model_in_chunks(config, DecisionAsker::gate, batch_sizes, build);
  if (!answered) return std::nullopt;

  // Every hunk starts as kept, so a missing answer or one of another kind cannot remove anything.
  std::vector<bool> keep(hunk_count, true);
  for (const PieceAnswers& piece : *answered) {
    for (std::size_t i = piece.piece.begin; i < piece.piece.end; ++i) {
      const auto found = piece.answers.find(fmt::format("h{}", i - piece.piece.begin));
      if (found == piece.answers.end()) continue;
      const auto& answer = found->second;
      // Only a value below one half drops a hunk; exactly 0.5 keeps it.
      if (answer.kind == lumolib::evaluation::Answer::Kind::Noul && answer.noul < 0.5)
        keep[batch_starts[piece.piece.chunk] + i] = false;
    }
  }
  const std::uint64_t kept = static_cast<std::uint64_t>(std::count(keep.begin(), keep.end(), true));
  write_evaluate_debug_line(fmt::format("evaluate gate: kept {} of {} diff hunks", kept, hunk_count));
  // Dropping everything would leave the verifier with headers and counts only, so that outcome is
  // treated as no selection. The return comes before the count, so no answers are booked for it.
  if (kept == 0) return std::nullopt;
  count_decision_answers(DecisionAsker::gate, hunk_count - kept);
  return rebuild_diffs_from_kept_hunks(files, keep);
}

// Turns the tokens left in the request into a byte budget, using the kept text's own ratio of
// bytes to tokens. With 80,000 tokens left and 40,000 bytes measuring 10,000 tokens, the share is
// 320,000 bytes, and 306,000 remain after the overhead.
std::uint64_t diff_budget(const DiffBudgetInputs& inputs, std::string_view kept_text) {
  if (!inputs.max_input_tokens) return kDefaultDiffBudget;
  const std::uint64_t used = inputs.fixed_request_tokens + inputs.max_tokens;
  // The values are unsigned, so a request already over its limit must give 0 here instead of
  // wrapping to a huge remainder.
  const std::uint64_t remaining = *inputs.max_input_tokens > used ? *inputs.max_input_tokens - used : 0;
  const std::uint64_t bytes = kept_text.size();
  // Tokens are counted on the escaped text but bytes on the raw text, so the ratio includes what
  // escaping adds.
  const std::uint64_t kept_tokens = tokens::count_tokens(escape_prompt_text(kept_text));
  // Also keeps the division below from dividing by zero.
  if (kept_tokens == 0) return kDefaultDiffBudget;
  std::uint64_t product = 0;
  // Multiplying before dividing keeps the precision, and a product that would overflow is held at
  // the largest value instead.
  if (bytes != 0 && remaining > std::numeric_limits<std::uint64_t>::max() / bytes) {
    product = std::numeric_limits<std::uint64_t>::max();
  } else {
    product = remaining * bytes;
  }
  const std::uint64_t share = product / kept_tokens;
  const std::uint64_t budget = share > kDiffLimitsOverhead ? share - kDiffLimitsOverhead : 0;
  // The computed budget can only raise the default, never lower it.
  return std::max(budget, kDefaultDiffBudget);
}

PreparedGroundTruth gather_ground_truth(const config::ConfigFile& config, const record::EvidenceLedger& ledger,
                                        const GroundTruthRequest& request, std::stop_token cancel) {
  PreparedGroundTruth prepared;
  const bool from_session = request.workdir.empty();
  const fs::path workdir = from_session ? session::resolve_workdir() : request.workdir;
  // With a tree from the start of the task, changes are found by comparison with the current tree.
  // Without one, only the paths the ledger recorded as mutated are known.
  if (ledger.tree_at_task_start) {
    std::optional<record::StampMap> taken;
    // A current tree supplied by the caller saves taking a fingerprint of the working directory.
    if (!request.current_tree)
      taken = from_session ? session::workdir_fingerprint() : session::fingerprint_git_tree(workdir);
    const std::optional<record::StampMap>& current = request.current_tree ? *request.current_tree : taken;
    prepared.changed_files = changed_files_since(ledger, ledger.tree_at_task_start, current, workdir);
  } else {
    prepared.changed_files = ledger.mutated_paths;
  }
  std::vector<FileDiff> diffs = collect_file_diffs(prepared.changed_files, workdir, cancel);
  std::set<std::string> diff_paths;
  for (const FileDiff& diff : diffs) diff_paths.insert(diff.path);

  // Selection takes no stop token, so this test is what keeps a cancelled run from starting model
  // requests.
  if (!cancel.stop_requested()) {
    if (auto selected = select_diff_hunks(config, diffs, request.task, request.checklist)) {
      std::string kept;
      for (const FileDiff& diff : *selected) kept += diff.text;
      // The budget inputs are requested only after a successful selection. Otherwise the budget
      // keeps its initial value.
      prepared.diff_budget = diff_budget(request.budget_inputs ? request.budget_inputs() : DiffBudgetInputs{}, kept);
      diffs = std::move(*selected);
    }
  }
  std::string diff_text = assemble_diff_text(std::move(diffs), prepared.diff_budget);
  // Both limits grow with the diff budget, which leaves room for the other parts beside a diff
  // that uses its budget fully.
  prepared.ground_truth =
      build_ground_truth(ledger, prepared.changed_files, diff_paths, std::move(diff_text), prepared.diff_budget + 4'000,
                         prepared.diff_budget + kDiffLimitsOverhead, workdir, cancel);
  return prepared;
}

}  // namespace wendro::supervisor::gate
