#include "wendro/supervisor/chunks.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "wendro/config/snapshots.hpp"
#include "wendro/core/blocking_wait.hpp"
#include "wendro/supervisor/token_estimate.hpp"

namespace wendro::supervisor {

namespace {

struct ChunkOutcome {
  bool done = false;
  std::optional<DecisionFailure> failure;
  std::vector<PieceAnswers> answers;
};

// Asks one chunk piece by piece, halving a piece refused as too large.
void run_chunk(const config::ConfigFile& config, DecisionAsker asker, std::size_t chunk, std::size_t size,
               const PieceBuilder& build, const std::stop_token& cancel, ChunkOutcome& out) {
  std::vector<PieceRange> stack{{chunk, 0, size}};
  while (!stack.empty()) {
    PieceRange piece = stack.back();
    stack.pop_back();
    PieceRequest request = build(piece);
    DecisionResult result = run_decision_evaluation(config, asker, request.state, request.questions, cancel);
    if (result) {
      out.answers.push_back({piece, std::move(*result)});
      continue;
    }
    const std::size_t n = piece.size();
    if (result.error().too_large && n >= 2) {
      write_evaluate_debug_line("\tevaluate " + std::string(accounting::decision_asker_name(asker)) + " split " +
                                std::to_string(n) + " items after: " + result.error().message);
      const std::size_t middle = piece.begin + n / 2;
      stack.push_back({chunk, middle, piece.end});
      stack.push_back({chunk, piece.begin, middle});
      continue;
    }
    out.failure = std::move(result.error());
    return;
  }
}

}  // namespace

std::optional<std::vector<PieceAnswers>> ask_decision_model_in_chunks(const config::ConfigFile& config,
                                                                       DecisionAsker asker,
                                                                       const std::vector<std::size_t>& chunk_sizes,
                                                                       const PieceBuilder& build) {
  if (!decision_model_enabled(config, asker)) return std::nullopt;
  MechanicInterval interval = open_decision_interval(asker);

  // Each chunk runs on a thread of its own inside the caller's task values,
  // so its requests are booked to the caller's session or detached bank.
  const TaskValues values = TaskValues::capture();
  const std::shared_ptr<const config::LoadedConfig> thread_config = config::thread_config();
  // The chunks of a request end with its server's stop: those asked end at
  // once, and no further one is asked.
  const std::stop_token cancel = blocking_wait::request_stop_token();

  const std::size_t n = chunk_sizes.size();
  std::vector<ChunkOutcome> outcomes(n);
  std::mutex mutex;
  std::condition_variable finished;
  std::vector<std::thread> workers;
  std::size_t next = 0;
  std::size_t handed = 0;
  {
    // The chunks are asked on threads of their own: this one only waits.
    // When the server already has as many requests waiting as it allows,
    // none is asked.
    blocking_wait::Scope waiting;
    if (waiting.refused()) {
      blocking_wait::note_unchecked(waiting.refusal());
      record_decision_unavailable(asker, std::string("not asked: ") + waiting.refusal_text());
      return std::nullopt;
    }
    std::unique_lock lock(mutex);
    // Every chunk is asked to its end, also after another failed: what is
    // sent and booked does not depend on which one finishes first. Only the
    // server's stop ends the run early.
    while (handed < n) {
      // A chunk stays outstanding until it and every earlier chunk finished.
      while (next < n && next - handed < ChunkLimits::in_flight && !cancel.stop_requested()) {
        const std::size_t index = next++;
        workers.emplace_back([&, index] {
          if (thread_config) config::install_thread_config(*thread_config);
          TaskValues::Enter scope(values);
          ChunkOutcome outcome;
          run_chunk(config, asker, index, chunk_sizes[index], build, cancel, outcome);
          {
            std::lock_guard guard(mutex);
            outcome.done = true;
            outcomes[index] = std::move(outcome);
          }
          finished.notify_all();
        });
      }
      if (handed == next) break;  // stopped, with none outstanding
      finished.wait(lock, [&] { return outcomes[handed].done; });
      while (handed < next && outcomes[handed].done) ++handed;
    }
  }
  {
    blocking_wait::Scope waiting;
    for (auto& worker : workers) worker.join();
  }

  if (handed < n) {
    record_decision_unavailable(asker, "not asked: the server is stopping");
    return std::nullopt;
  }
  std::vector<PieceAnswers> answers;
  for (std::size_t i = 0; i < n; ++i) {
    if (outcomes[i].failure) {
      record_decision_unavailable(asker, outcomes[i].failure->message);
      return std::nullopt;
    }
    for (auto& piece : outcomes[i].answers) answers.push_back(std::move(piece));
  }
  interval.close();
  return answers;
}

std::uint64_t chunk_token_budget(const nlohmann::json& base_state) {
  const std::uint64_t used = count_tokens_digits_apart(compact_state_text(base_state)) + 256;
  return used >= DecisionLimits::state_tokens ? 0 : DecisionLimits::state_tokens - used;
}

std::optional<std::vector<DecisionAnswers>> ask_gate_decision_questions(const config::ConfigFile& config,
                                                                        const nlohmann::json& base_state,
                                                                        std::string_view evidence,
                                                                        const DecisionQuestions& questions) {
  if (!base_state.is_object()) {
    if (decision_model_enabled(config, DecisionAsker::gate))
      record_decision_unavailable(DecisionAsker::gate, "state is not an object");
    return std::nullopt;
  }
  const std::uint64_t budget = chunk_token_budget(base_state);

  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < evidence.size();) {
    std::size_t end = evidence.find('\n', at);
    end = end == std::string_view::npos ? evidence.size() : end + 1;
    lines.push_back(evidence.substr(at, end - at));
    at = end;
  }

  // Chunks as ranges of lines.
  std::vector<std::vector<std::string_view>> chunks;
  std::uint64_t chunk_tokens = 0;
  for (std::string_view line : lines) {
    const std::uint64_t tokens = count_tokens_digits_apart(compact_state_text(nlohmann::json(std::string(line))));
    if (chunks.empty() || (!chunks.back().empty() && chunk_tokens + tokens > budget)) {
      chunks.emplace_back();
      chunk_tokens = 0;
    }
    chunks.back().push_back(line);
    chunk_tokens += tokens;
  }

  std::vector<std::size_t> sizes;
  for (const auto& chunk : chunks) sizes.push_back(chunk.size());
  auto build = [&](const PieceRange& piece) {
    std::string text;
    for (std::size_t i = piece.begin; i < piece.end; ++i) text += chunks[piece.chunk][i];
    PieceRequest request{base_state, questions};
    request.state["evidence"] = std::move(text);
    return request;
  };
  auto answered = ask_decision_model_in_chunks(config, DecisionAsker::gate, sizes, build);
  if (!answered) return std::nullopt;
  std::vector<DecisionAnswers> out;
  for (auto& piece : *answered) out.push_back(std::move(piece.answers));
  return out;
}

}  // namespace wendro::supervisor
