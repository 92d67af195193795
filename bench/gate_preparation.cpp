// The completion gate's preparation without a model: the working-tree
// fingerprint, the diff collection, the ground-truth text and the verifier's
// prompt, on a
// repository with 5,000 untracked files (present when the task started) and
// about 1 MB of diff in five tracked files the task rewrote.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "wendro/config/config_file.hpp"
#include "wendro/core/process.hpp"
#include "wendro/session/workdir_fingerprint.hpp"
#include "wendro/supervisor/gate/diff.hpp"
#include "wendro/supervisor/gate/ground_truth.hpp"
#include "wendro/supervisor/gate/readback.hpp"
#include "wendro/supervisor/gate_answer/system_prompt.hpp"

namespace {

namespace fs = std::filesystem;
using namespace wendro;

void bench_git(const fs::path& repo, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-c", "user.name=b", "-c", "user.email=b@example.invalid", "-C", repo.string()});
  process::Command command;
  command.argv = std::move(args);
  command.stdin_null = true;
  auto ran = process::run(command);
  if (!ran || !ran->success()) std::abort();
}

void bench_write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string numbered_lines(const char* word, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += std::string(word) + " line " + std::to_string(i) + " of the file body\n";
  return out;
}

struct PreparedRepo {
  fs::path root;
  record::EvidenceLedger ledger;
  PreparedRepo() {
    root = fs::temp_directory_path() / ("wendro-bench-gate-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    bench_git(root, {"init", "-q"});
    for (int f = 0; f < 5; ++f) bench_write(root / ("src/file" + std::to_string(f) + ".txt"), numbered_lines("old", 3200));
    bench_git(root, {"add", "src"});
    bench_git(root, {"commit", "-q", "-m", "base"});
    for (int i = 0; i < 5000; ++i) bench_write(root / ("out/d" + std::to_string(i % 50) + "/u" + std::to_string(i) + ".o"), "build output\n");
    ledger.tree_at_task_start = session::fingerprint_git_tree(root);
    for (int f = 0; f < 5; ++f) {
      const std::string path = "src/file" + std::to_string(f) + ".txt";
      bench_write(root / path, numbered_lines("new", 3200));
      ledger.mutated_paths.push_back(path);
    }
    ledger.recent_commands.push_back({"make test", "all 12 tests passed\n", 7});
  }
  ~PreparedRepo() { fs::remove_all(root); }
};

PreparedRepo& bench_repo() {
  static PreparedRepo repo;
  return repo;
}

void BM_Fingerprint(benchmark::State& state) {
  PreparedRepo& repo = bench_repo();
  for (auto _ : state) benchmark::DoNotOptimize(session::fingerprint_git_tree(repo.root));
}

void BM_DiffCollection(benchmark::State& state) {
  PreparedRepo& repo = bench_repo();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto diffs = supervisor::gate::collect_file_diffs(repo.ledger.mutated_paths, repo.root);
    bytes = 0;
    for (const auto& diff : diffs) bytes += diff.text.size();
  }
  state.counters["diff_bytes"] = static_cast<double>(bytes);
}

supervisor::gate::GroundTruthRequest bench_request(const PreparedRepo& repo) {
  supervisor::gate::GroundTruthRequest request;
  request.workdir = repo.root;
  request.task = "rewrite the five files";
  return request;
}

void BM_GatePreparation(benchmark::State& state) {
  PreparedRepo& repo = bench_repo();
  const supervisor::gate::GroundTruthRequest request = bench_request(repo);
  const config::ConfigFile config;
  std::size_t shown = 0;
  for (auto _ : state) {
    const auto prepared = supervisor::gate::gather_ground_truth(config, repo.ledger, request);
    shown = prepared.ground_truth.text.size();
  }
  state.counters["ground_truth_bytes"] = static_cast<double>(shown);
}

// The whole preparation up to the verifier's request: the fingerprint, the
// ground truth, and the system prompt and user message built from them.
void BM_GatePreparationAndPrompt(benchmark::State& state) {
  PreparedRepo& repo = bench_repo();
  const supervisor::gate::GroundTruthRequest request = bench_request(repo);
  const config::ConfigFile config;
  std::size_t message = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(session::fingerprint_git_tree(repo.root));
    supervisor::gate::VerifierRunInput input;
    input.blocks.original_request = request.task;
    input.blocks.task = request.task;
    input.blocks.final_message = "Rewrote the five files.";
    input.ledger = repo.ledger;
    input.ground_truth = supervisor::gate::gather_ground_truth(config, repo.ledger, request).ground_truth;
    input.blocks.ground_truth = input.ground_truth.text;
    const std::string system = supervisor::gate_answer::build_verifier_system_prompt(true, 0, false);
    const auto visibility = supervisor::gate::classify_output_visibility(input, {});
    const std::string user = supervisor::gate_answer::render_verifier_input_blocks(input.blocks) +
                             supervisor::gate::render_output_visibility(visibility.list);
    message = system.size() + user.size();
  }
  state.counters["prompt_bytes"] = static_cast<double>(message);
}

BENCHMARK(BM_Fingerprint)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiffCollection)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GatePreparation)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GatePreparationAndPrompt)->Unit(benchmark::kMillisecond);

}  // namespace
