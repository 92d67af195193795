/*
 * Lists the JSON keys of the session-level block and its two nested blocks. SessionInfo contains
 * the other two, and both may be absent from it as a whole. Each block sets its own rule for
 * missing keys once it is present.
 */
#include "wendro/record/session_info.hpp"

namespace wendro::codec {

template <>
struct Record<record::Anchor> {
  using T = record::Anchor;
  static constexpr std::string_view display = "Anchor";
  static T default_instance() { return {}; }
  // Every entry pairs defaulted with omit_when_empty: what is left out on writing must come back
  // as the member's initial value, so the two belong together. An untouched anchor therefore needs
  // no keys at all.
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
  // The block may be missing from SessionInfo, but once present it needs all seven counters; a
  // partial one is an error.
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
  // The first five keys must be present. The others have defaults, so a record without them still
  // loads.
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

WENDRO_RECORD_CODEC_DEFINE(wendro::record::Anchor)
WENDRO_RECORD_CODEC_DEFINE(wendro::record::LearningSessionStats)
WENDRO_RECORD_CODEC_DEFINE(wendro::record::SessionInfo)
