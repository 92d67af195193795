#pragma once
// Decision questions over more material than one request may carry: the
// material comes in chunks, up to four chunks are asked side by side, and a
// piece the decision model refuses as too large is halved and asked again.
// The run succeeds or fails as one.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/supervisor/evaluate.hpp"

namespace wendro::supervisor {

// A consecutive run [begin, end) of the items of one chunk.
struct PieceRange {
  std::size_t chunk = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t size() const { return end - begin; }
  bool operator==(const PieceRange&) const = default;
};

struct PieceRequest {
  nlohmann::json state;
  DecisionQuestions questions;
};

struct PieceAnswers {
  PieceRange piece;
  DecisionAnswers answers;
};

using PieceBuilder = std::function<PieceRequest(const PieceRange& piece)>;

struct ChunkLimits {
  static constexpr std::size_t in_flight = 4;
};

// `chunk_sizes[i]` items in chunk i. The answers of every piece asked, chunks
// in order and pieces in the order of their first item; or nothing when the
// asker may not ask or any chunk failed (one unavailable answer is recorded,
// for the first failed chunk). Every chunk is asked to its end, also once
// another has failed.
std::optional<std::vector<PieceAnswers>> ask_decision_model_in_chunks(const config::ConfigFile& config,
                                                                       DecisionAsker asker,
                                                                       const std::vector<std::size_t>& chunk_sizes,
                                                                       const PieceBuilder& build);

// The gate's evidence questions: the evidence text cut into lines, packed
// into chunks within the budget the base state leaves, each piece asked with
// the base state whose "evidence" member holds the piece's lines. The answer
// sets of the pieces in order, or nothing.
std::optional<std::vector<DecisionAnswers>> ask_gate_decision_questions(const config::ConfigFile& config,
                                                                        const nlohmann::json& base_state,
                                                                        std::string_view evidence,
                                                                        const DecisionQuestions& questions);

// The budget of a chunk's material beside a base state: 24,000 less the
// state's tokens and 256, at least 0.
std::uint64_t chunk_token_budget(const nlohmann::json& base_state);

}  // namespace wendro::supervisor
