// The round fold: per-call fingerprints, the working-tree verification state
// and the loop, no-progress and recovery detectors. All hashes are
// SipHash-1-3 with zero keys; a text is hashed as its bytes and a 0xFF byte,
// a flag as one byte, a number as its 8 little-endian bytes.
#include <algorithm>
#include <filesystem>
#include <limits>

#include "wendro/codec/codec.hpp"
#include "wendro/core/siphash.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/handlers/tool_after.hpp"
#include "wendro/session/tool_map.hpp"

namespace wendro::handlers {

namespace {

// A loop needs this many equal round fingerprints in a row, so the earliest signal comes in the
// third equal round.
constexpr std::size_t kLoopWindow = 3;
constexpr std::size_t kNoveltyWindow = 5;
constexpr std::size_t kProgressWindow = 128;
constexpr std::size_t kSeenWindow = 128;
constexpr std::size_t kMutatedPaths = 32;
constexpr std::size_t kFailedCommands = 64;
// The count must exceed this value, so the recovery signal comes in the fifth counted round with a
// failed command, not the fourth.
constexpr std::uint64_t kRecoveryRounds = 4;

// The explicit length of 1 matters for false: read as a C string, "\x00" is empty and would add no
// byte to the hash.
void fold_hash_flag(siphash::Hasher13& hasher, bool flag) { hasher.write(std::string_view(flag ? "\x01" : "\x00", 1)); }

// A sorted list hashed as its count and its values.
std::uint64_t fold_hash_sorted(std::vector<std::uint64_t> values) {
  // The list is a copy, so the caller keeps its order. Sorting makes the order of the calls
  // irrelevant, while duplicates still count: {7, 7} is not hashed like {7}.
  std::sort(values.begin(), values.end());
  siphash::Hasher13 hasher;
  hasher.write_u64(values.size());
  for (std::uint64_t value : values) hasher.write_u64(value);
  return hasher.finish();
}

// The result text a fingerprint sees: a "tap" result's own "tap-…" id is
// masked, so that polling one tap reads the same every time.
std::string fold_fingerprint_text(const FoldCall& call) {
  if (call.tool != "tap") return call.text;
  auto read = codec::read_client_json(call.text);  // what nests too deep is left out
  if (!read || !read->get().is_object()) return call.text;
  nlohmann::json& parsed = read->get_mut();
  const auto id = parsed.find("id");
  if (id == parsed.end() || !id->is_string()) return call.text;
  const auto& text = id->get_ref<const std::string&>();
  if (text.size() < 4 || text.rfind("tap-", 0) != 0) return call.text;
  *id = "tap-[id]";
  return parsed.dump();
}

// Invalid UTF-8 is replaced because dump would otherwise throw on it. Object keys come out sorted,
// so the same arguments in another key order give the same text.
std::string fold_arguments_text(const nlohmann::json& arguments) {
  return arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

template <typename T>
void fold_keep_newest(std::deque<T>& window, std::size_t limit) {
  while (window.size() > limit) window.pop_front();
}

}  // namespace

// An existing path becomes its canonical absolute form, with links resolved, so different
// spellings of one file compare equal. A path that cannot be resolved falls back to its trimmed
// text without leading "./": a missing "././src/a.cpp" gives "src/a.cpp".
std::string normalize_call_path(std::string_view path, std::string_view workdir) {
  const std::string_view trimmed = utf8::trim_space(path);
  std::filesystem::path target{std::string(trimmed)};
  // A relative path is the agent's, so it is taken in the agent's folder,
  // never in the server's own.
  if (target.is_relative() && !workdir.empty()) target = std::filesystem::path(std::string(workdir)) / target;
  std::error_code error;
  // An empty path joined to the agent's folder would resolve to that folder itself, so it skips
  // the lookup and comes back empty, which fold_call ignores.
  if (!trimmed.empty()) {
    const auto canonical = std::filesystem::canonical(target, error);
    if (!error) return canonical.string();
  }
  std::string_view rest = trimmed;
  while (rest.substr(0, 2) == "./") rest.remove_prefix(2);
  return std::string(rest);
}

// Identifies a command by tool and arguments without its outcome, so that run_detectors can match
// a later success to the earlier failure.
std::uint64_t command_fingerprint(const std::string& tool, const nlohmann::json& arguments) {
  siphash::Hasher13 hasher;
  hasher.write_text(tool);
  hasher.write_text(fold_arguments_text(arguments));
  return hasher.finish();
}

std::uint64_t calls_hash(const std::vector<CallView>& views) {
  std::vector<std::uint64_t> values;
  values.reserve(views.size());
  for (const CallView& view : views) values.push_back(command_fingerprint(view.tool, view.arguments));
  return fold_hash_sorted(std::move(values));
}

// Adds one finished call to the round's summary and to the detectors that outlive the round. It
// has to run for the round's calls before run_detectors and update_round_verification, which read
// the flags and fingerprints gathered here.
void fold_call(record::Detectors& detectors, RoundSummary& round, const FoldCall& call, std::string_view workdir) {
  RoundFlags& flags = round.flags;
  const std::vector<std::string> paths = argument_paths(call.arguments);
  const std::string arguments_text = fold_arguments_text(call.arguments);
  const std::string fingerprint_text = fold_fingerprint_text(call);

  if (call.command) {
    round.command_results.emplace_back(command_fingerprint(call.tool, call.arguments), !call.failed);
    // Only a successful command that is not effectful can count as a check of the work.
    if (!call.failed && !session::is_effectful_tool_call(call.tool, call.arguments)) flags.verifier = true;
  }

  // The call hash (the round's part) names the call by its paths, so that
  // the same reads in other words still repeat the round; the fingerprint
  // (novelty) names it by all its arguments.
  siphash::Hasher13 result;
  result.write_text(call.tool);
  // Hashing the count first keeps the last path from being confused with the result text that
  // follows.
  result.write_u64(paths.size());
  for (const std::string& path : paths) result.write_text(path);
  result.write_text(fingerprint_text);
  fold_hash_flag(result, call.failed);
  round.result_fps.push_back(result.finish());

  siphash::Hasher13 novelty;
  novelty.write_text(call.tool);
  novelty.write_text(arguments_text);
  novelty.write_text(fingerprint_text);
  fold_hash_flag(novelty, call.failed);
  const std::uint64_t novelty_fp = novelty.finish();
  bool novel = false;
  if (detectors.seen.contains(novelty_fp)) {
    // A known fingerprint is still novel when an effectful, non-shell call succeeded. A repeated
    // shell command with the same output is not.
    novel = !call.failed && call.effectful && !session::is_shell_tool(call.tool);
  } else {
    detectors.seen.insert(novelty_fp);
    detectors.seen_order.push_back(novelty_fp);
    // The set and the queue hold the same fingerprints. Eviction follows first insertion and a
    // repeat does not renew its place, so an evicted call counts as novel when it comes again.
    if (detectors.seen_order.size() > kSeenWindow) {
      detectors.seen.erase(detectors.seen_order.front());
      detectors.seen_order.pop_front();
    }
    novel = true;
  }
  if (novel) flags.novel = true;

  auto& mutated = detectors.mutated_paths;
  // A successful call without effects that names a changed path is a read-back. Testing for an
  // empty list first spares the file system lookups.
  if (!call.effectful && !call.failed && !mutated.empty()) {
    for (const std::string& path : paths) {
      if (std::find(mutated.begin(), mutated.end(), normalize_call_path(path, workdir)) != mutated.end()) {
        flags.readback = true;
        break;
      }
    }
  }

  if (call.effectful) {
    flags.write_capable = true;
    if (!call.failed) {
      flags.mutation = true;
      for (const std::string& path : paths) {
        std::string normalized = normalize_call_path(path, workdir);
        // A path already listed keeps its old place, and so its turn to be dropped when the list
        // is full.
        if (normalized.empty() || std::find(mutated.begin(), mutated.end(), normalized) != mutated.end()) continue;
        if (mutated.size() >= kMutatedPaths) mutated.erase(mutated.begin());
        mutated.push_back(std::move(normalized));
      }
    }
  } else if (call.command) {
    flags.write_capable = true;
  }
}

std::optional<std::uint64_t> parse_tree_fingerprint(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying: after 1844674407370955161 a last digit 5 still fits
    // the 64-bit maximum, while a 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

void update_round_verification(record::Detectors& detectors, const RoundVerification& tree, const RoundFlags& flags) {
  if (!detectors.verified_fp && tree.before) detectors.verified_fp = tree.before;
  // Without both fingerprints the tree counts as unchanged when no successful effectful call was
  // seen in the round.
  const bool unchanged = (tree.before && tree.after) ? *tree.before == *tree.after : !flags.mutation;
  const bool delegated_clear = tree.delegated_ok && !flags.mutation;
  if (delegated_clear || (unchanged && (flags.verifier || flags.readback))) {
    if (tree.after) detectors.verified_fp = tree.after;
    // Set only when there was something to clear, so a clean round leaves the earlier answer in
    // place.
    if (detectors.agent_dirty)
      detectors.readback_only_clearance = flags.readback && !flags.verifier && !delegated_clear;
    detectors.agent_dirty = false;
    // From here on a read of these files is no longer a read-back, until they are changed again.
    detectors.mutated_paths.clear();
  } else if (tree.write_capable && !unchanged) {
    detectors.agent_dirty = true;
  }
}

record::SteerSignal run_detectors(record::TurnState& turn, const RoundSummary& round, bool progress,
                                  std::uint64_t round_calls_hash) {
  using record::SteerSignal;
  record::Detectors& d = turn.detectors;
  const bool novel = round.flags.novel;
  const std::uint64_t round_fp = fold_hash_sorted(round.result_fps);

  // Looks through all the rounds kept since progress, not just the last one. For non-novel rounds
  // A, B, A, B after a reset, the count of identical rounds goes 1, 1, 2, 3.
  const bool repeated = !novel && std::find(d.rounds_since_progress.begin(), d.rounds_since_progress.end(),
                                            round_fp) != d.rounds_since_progress.end();
  if (novel) d.rounds_since_progress.clear();
  if (repeated) {
    if (d.identical_rounds != std::numeric_limits<std::uint64_t>::max()) ++d.identical_rounds;
  } else {
    d.identical_rounds = 1;
    d.rounds_since_progress.push_back(round_fp);
    fold_keep_newest(d.rounds_since_progress, kProgressWindow);
  }

  d.loop_window.push_back(round_fp);
  fold_keep_newest(d.loop_window, kLoopWindow);
  const bool loop = !novel && d.loop_window.size() == kLoopWindow &&
                    std::all_of(d.loop_window.begin(), d.loop_window.end(), [&](auto fp) { return fp == round_fp; });

  d.novelty_window.push_back(novel);
  fold_keep_newest(d.novelty_window, kNoveltyWindow);
  const bool no_progress = d.novelty_window.size() == kNoveltyWindow &&
                           std::none_of(d.novelty_window.begin(), d.novelty_window.end(), [](bool b) { return b; });

  // Chosen before the progress reset below, so progress in this round does not withdraw a signal
  // already found.
  SteerSignal first = loop ? SteerSignal::Loop : no_progress ? SteerSignal::NoProgress : SteerSignal::None;

  for (record::OpenAdvice& open : turn.advise_open) {
    if (open.rounds_left == 0) continue;
    if (open.calls_hash != round_calls_hash) open.changed = true;
    --open.rounds_left;
  }

  if (progress) {
    d.rounds_since_progress.clear();
    // This round stays as the only known one, so repeating it right after progress already counts
    // as the second identical round.
    if (!d.loop_window.empty()) d.rounds_since_progress.push_back(d.loop_window.back());
    d.identical_rounds = 1;
  }

  bool recovery = false;
  if (!round.command_results.empty()) {
    std::set<std::uint64_t> ok;
    std::set<std::uint64_t> failed;
    for (const auto& [fp, succeeded] : round.command_results) (succeeded ? ok : failed).insert(fp);
    // A command that both succeeded and failed in the round stays listed as failed.
    for (std::uint64_t fp : ok)
      if (!failed.contains(fp)) d.failed_commands.erase(fp);
    if (!failed.empty()) {
      if (d.failed_command_rounds != std::numeric_limits<std::uint64_t>::max()) ++d.failed_command_rounds;
      // When the set is full new failures are left out; nothing older is dropped for them.
      for (std::uint64_t fp : failed)
        if (d.failed_commands.size() < kFailedCommands) d.failed_commands.insert(fp);
    }
    if (d.failed_commands.empty()) {
      d.failed_command_rounds = 0;
    } else if (d.failed_command_rounds > kRecoveryRounds) {
      recovery = true;
      d.failed_command_rounds = 0;
    }
  }

  // Loop and no-progress win over recovery. The recovery count has already been reset by then, so
  // it starts again from zero.
  if (first != SteerSignal::None) return first;
  return recovery ? SteerSignal::Recovery : SteerSignal::None;
}

}  // namespace wendro::handlers
