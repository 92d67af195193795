/*
 * Value types for the state kept about a session as a whole. SessionInfo holds the other two by
 * value, so copying it copies everything it owns, and equality compares member by member. The
 * macros at the end declare the codecs, which lets other records nest these types.
 */
#pragma once
// SessionInfo: the session-level block `info` of the saved record, with the
// compaction anchor and the learning counters.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wendro/codec/codec.hpp"
#include "wendro/record/accounting.hpp"
#include "wendro/record/authorization.hpp"
#include "wendro/record/ledger.hpp"
#include "wendro/record/resolution.hpp"

namespace wendro::record {

// The initial values double as the defaults for absent keys, and empty members are not written, so
// each member should start out empty or zero.
struct Anchor {
  std::string intent;
  std::vector<std::string> changes_made;
  std::vector<std::string> decisions;
  std::vector<std::string> file_refs;
  std::vector<std::string> errors_seen;
  std::vector<std::string> next_steps;
  std::uint64_t intent_task_sig = 0;
  std::uint32_t compactions_folded = 0;
  std::uint64_t last_compacted_at = 0;
  bool operator==(const Anchor&) const = default;
};

struct LearningSessionStats {
  std::uint64_t packs = 0;
  std::uint64_t items = 0;
  std::uint64_t tokens = 0;
  std::uint64_t used = 0;
  std::uint64_t credit_positive = 0;
  std::uint64_t credit_negative = 0;
  std::uint64_t used_without_verdict = 0;
  bool operator==(const LearningSessionStats&) const = default;
};

struct SessionInfo {
  std::string name;
  std::uint64_t created_at = 0;
  std::string model;
  std::string role;
  Cost total_cost;  // not finite: written as null, and null reads back
  // Stays none when the record has no such key, which keeps an unknown cost apart from a cost of
  // zero.
  std::optional<double> main_cost;
  SupervisorAccounting supervisor_accounting;
  Anchor anchor;
  LearningSessionStats learning_stats;
  // Unspecified is also what a record without this key gives, so it means that neither Forbid nor
  // Allow was recorded.
  VerificationPolicy verification_policy = VerificationPolicy::Unspecified;
  std::vector<std::string> session_rules;
  AuthorizationState authorization;
  EvidenceLedger evidence;
  bool operator==(const SessionInfo&) const = default;
};

}  // namespace wendro::record

WENDRO_RECORD_CODEC(wendro::record::Anchor);
WENDRO_RECORD_CODEC(wendro::record::LearningSessionStats);
WENDRO_RECORD_CODEC(wendro::record::SessionInfo);
