#pragma once
// Scoring a trace: each event rendered as a short text, encoded into one
// vector and described by 69 features; the second-level graph reads the
// last `window` events with a few whole-session inputs. Per session the
// worker keeps what it already computed, so a grown trace encodes only its
// new events.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wendro/core/result.hpp"
#include "wendro/pellomar/model.hpp"
#include "wendro/pellomar/protocol.hpp"
#include "wendro/pellomar/trace.hpp"

namespace wendro::pellomar {

inline constexpr std::size_t kFeatureCount = 69;
inline constexpr std::size_t kCachedSessions = 32;
inline constexpr std::size_t kCachedEvents = 8192;

struct PellomarSessionState {
  std::vector<std::vector<float>> vectors;
  std::vector<std::vector<float>> features;
  std::size_t last_user_turn = 0;
  std::size_t processed = 0;
  std::uint64_t prefix_hash;
  PellomarSessionState();
};

struct PellomarSessionCache {
  std::vector<std::pair<std::string, PellomarSessionState>> entries;  // least recently used first
  const PellomarModel* model = nullptr;
  std::uint64_t encoder_runs = 0;  // events encoded so far (observable in tests)
};

std::uint64_t hash_trace_prefix(const std::vector<TraceEvent>& events, std::size_t count);
std::string render_event_text(const TraceEvent& event, std::uint64_t max_chars);
std::vector<float> event_features(const TraceEvent& event, std::size_t index);

std::optional<float> platt_correction_probability(const std::map<std::string, std::pair<float, float>>& platt,
                                                  float logit);
std::optional<std::pair<std::string, float>> calibrate_group_score(
    const std::map<std::string, std::pair<float, float>>& platt, const std::string& group, float logit);
std::vector<std::pair<std::string, float>> collect_group_classes(const PellomarModelConfig& config,
                                                                 const std::vector<float>& logits);

struct ScoreResult {
  Scores scores;
  std::uint64_t events = 0;
};
Result<ScoreResult> score_pellomar_trace(PellomarSessionCache& cache, const std::string& session,
                                         std::vector<TraceEvent> events);

}  // namespace wendro::pellomar
