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
  std::optional<double> main_cost;
  SupervisorAccounting supervisor_accounting;
  Anchor anchor;
  LearningSessionStats learning_stats;
  VerificationPolicy verification_policy = VerificationPolicy::Unspecified;
  std::vector<std::string> session_rules;
  AuthorizationState authorization;
  EvidenceLedger evidence;
  bool operator==(const SessionInfo&) const = default;
};

}  // namespace wendro::record

namespace wendro::codec {

template <>
struct Record<record::Anchor> {
  using T = record::Anchor;
  static constexpr std::string_view display = "Anchor";
  static T default_instance() { return {}; }
  static constexpr auto fields = std::tuple{
      defaulted("intent", &T::intent).omit_when_empty(),
      defaulted("changes_made", &T::changes_made).omit_when_empty(),
      defaulted("decisions", &T::decisions).omit_when_empty(),
      defaulted("file_refs", &T::file_refs).omit_when_empty(),
      defaulted("errors_seen", &T::errors_seen).omit_when_empty(),
      defaulted("next_steps", &T::next_steps).omit_when_empty(),
      defaulted("intent_task_sig", &T::intent_task_sig).omit_when_empty(),
      defaulted("compactions_folded", &T::compactions_folded).omit_when_empty(),
      defaulted("last_compacted_at", &T::last_compacted_at).omit_when_empty(),
  };
};

template <>
struct Record<record::LearningSessionStats> {
  using T = record::LearningSessionStats;
  static constexpr std::string_view display = "LearningSessionStats";
  static constexpr auto fields = std::tuple{
      required("packs", &T::packs),
      required("items", &T::items),
      required("tokens", &T::tokens),
      required("used", &T::used),
      required("credit_positive", &T::credit_positive),
      required("credit_negative", &T::credit_negative),
      required("used_without_verdict", &T::used_without_verdict),
  };
};

template <>
struct Record<record::SessionInfo> {
  using T = record::SessionInfo;
  static constexpr std::string_view display = "SessionInfo";
  static constexpr auto fields = std::tuple{
      required("name", &T::name),
      required("created_at", &T::created_at),
      required("model", &T::model),
      required("role", &T::role),
      required("total_cost", &T::total_cost),
      defaulted("main_cost", &T::main_cost),
      defaulted("supervisor_accounting", &T::supervisor_accounting, &record::SupervisorAccounting::fresh),
      defaulted("anchor", &T::anchor),
      defaulted("learning_stats", &T::learning_stats),
      defaulted("verification_policy", &T::verification_policy),
      defaulted("session_rules", &T::session_rules),
      defaulted("authorization", &T::authorization),
      defaulted("evidence", &T::evidence),
  };
};

}  // namespace wendro::codec
