#pragma once
// Keeping a session's standing rules up to date: at every tool call the
// tool-before handler asks whether the rules are behind the session's
// instructions; when they are, a background job of the session distils the
// new text and publishes the rules into the session's authorizer entry batch
// by batch. Static rules (of the role texts) go through the shared disk cache;
// session rules (of the user's turns) live in the session state only.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "wendro/core/result.hpp"
#include "wendro/record/authorization.hpp"
#include "wendro/supervisor/authorizer/sources.hpp"

namespace wendro::config {
struct LoadedConfig;
}
namespace wendro::session {
class PendingAnswer;
}

namespace wendro::supervisor::authorizer {

// Decides whether the session's standing rules need a refresh and, when they
// do, starts the job in the background (counted as a job of the session, its
// model calls booked to the session). `sink` is the session's answer sink.
// Never fails.
void start_standing_rules_refresh(const std::string& session_id, const config::LoadedConfig& config,
                                  std::shared_ptr<session::PendingAnswer> sink);

// A batch of sources for one model pass (at most 16,000 tokens) and the
// number of whole sources it completes: a piece of a split source counts 0,
// its last piece what the whole source counted.
struct SourceBatch {
  std::vector<InstructionSource> sources;
  std::uint64_t count = 0;
};
// The token size of one source as a request shows it, plus 1.
std::uint64_t source_tokens(const InstructionSource& source);
std::vector<SourceBatch> batch_sources(const std::vector<InstructionSource>& sources);

// The static rules of the role sources, distilled afresh (batch by batch,
// each published into the session's entry while its key still holds).
Result<std::vector<record::StandingRule>> distill_static_rules(const std::vector<InstructionSource>& static_sources,
                                                               const config::LoadedConfig& config,
                                                               const std::string& session_id, const std::string& key);

}  // namespace wendro::supervisor::authorizer
