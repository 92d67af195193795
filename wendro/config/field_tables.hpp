/*
 * Specialises the codec's Enum and Record templates for the configuration types, so that generic
 * code can match texts with enumerators and keys with struct members. Each record holds a display
 * name, the refusal of unknown keys and a tuple that ties a key to a pointer to member. Nested
 * sections need no mark of their own, since the member's type leads to its specialisation, from
 * ConfigFile downwards. The tables are constant and share no state. Keys are required except teams
 * in the root, and remotes and folders in a team.
 */
#pragma once
// The field tables of the configuration records: from them come the strict
// readers (every key required, unknown keys refused) and the JSON writers.
#include <array>
#include <string_view>
#include <tuple>

#include "wendro/codec/codec.hpp"
#include "wendro/config/config_file.hpp"

namespace wendro::codec {

template <>
struct Enum<config::LogLevel> {
  // No enumerator stands beside a name, so position alone ties the two: "debug" is at index 2.
  // Keep this order in step with the enum. The size must follow as well: with 4 and three names it
  // would still compile, leaving an empty last name.
  static constexpr std::array<std::string_view, 3> names{"none", "info", "debug"};
};
template <>
struct Enum<config::ReasoningEffort> {
  // The same text may stand in several enums: "none" is also a log level, and the type of the
  // member decides which list applies.
  static constexpr std::array<std::string_view, 6> names{"none", "low", "medium", "high", "xhigh", "max"};
};
template <>
struct Enum<config::RequestTransport> {
  static constexpr std::array<std::string_view, 2> names{"http", "websocket"};
};

// The argument is only turned into text, not looked up as a type, so a misspelt name still
// compiles and ends up in display. The body ends in its own semicolon, so uses take none. The
// macro is undefined at the end of the header to keep it out of including files.
#define WENDRO_STRICT_RECORD(Type)                                  \
  static constexpr std::string_view display = #Type;               \
  static constexpr bool deny_unknown_fields = true;

template <>
struct Record<config::ModelProfile> {
  WENDRO_STRICT_RECORD(ModelProfile)
  using T = config::ModelProfile;
  // A key is plain text beside its member pointer: renaming a member breaks the build here, while
  // changing the text changes the file format without any compile error. A struct member left out
  // of the tuple also compiles, but its key is then refused as unknown.
  static constexpr auto fields = std::tuple{
      required("name", &T::name),
      required("reasoning_effort", &T::reasoning_effort),
      required("max_tokens", &T::max_tokens),
      required("max_retries", &T::max_retries),
      required("retry_timeout", &T::retry_timeout),
      required("request_timeout_seconds", &T::request_timeout_seconds),
      required("stream_timeout_seconds", &T::stream_timeout_seconds),
      required("request_transport", &T::request_transport),
  };
};

template <>
struct Record<config::DecisionFile> {
  WENDRO_STRICT_RECORD(DecisionFile)
  using T = config::DecisionFile;
  static constexpr auto fields = std::tuple{
      required("model", &T::model),
      required("recall", &T::recall),
      required("compaction", &T::compaction),
  };
};

template <>
struct Record<config::ServerConfig> {
  WENDRO_STRICT_RECORD(ServerConfig)
  using T = config::ServerConfig;
  static constexpr auto fields = std::tuple{
      required("socket", &T::socket),
      required("idle_exit_minutes", &T::idle_exit_minutes),
  };
};

template <>
struct Record<config::SessionsConfig> {
  WENDRO_STRICT_RECORD(SessionsConfig)
  using T = config::SessionsConfig;
  static constexpr auto fields = std::tuple{
      required("idle_extract_minutes", &T::idle_extract_minutes),
      required("retention_days", &T::retention_days),
  };
};

template <>
struct Record<config::ActivityConfig> {
  WENDRO_STRICT_RECORD(ActivityConfig)
  using T = config::ActivityConfig;
  static constexpr auto fields = std::tuple{required("timeline_days", &T::timeline_days)};
};

template <>
struct Record<config::UpdateConfig> {
  WENDRO_STRICT_RECORD(UpdateConfig)
  using T = config::UpdateConfig;
  // auto is a C++ keyword, so the member ends in an underscore while the key does not.
  static constexpr auto fields = std::tuple{required("auto", &T::auto_)};
};

template <>
struct Record<config::InstanceConfig> {
  WENDRO_STRICT_RECORD(InstanceConfig)
  using T = config::InstanceConfig;
  static constexpr auto fields = std::tuple{
      required("listen", &T::listen),
      required("tls_cert", &T::tls_cert),
      required("tls_key", &T::tls_key),
  };
};

template <>
struct Record<config::TeamLink> {
  WENDRO_STRICT_RECORD(TeamLink)
  using T = config::TeamLink;
  // A team with just name, url and key is accepted; either list may be left out.
  static constexpr auto fields = std::tuple{
      required("name", &T::name),
      required("url", &T::url),
      required("key", &T::key),
      defaulted("remotes", &T::remotes),
      defaulted("folders", &T::folders),
  };
};

template <>
struct Record<config::EvolutionFile> {
  WENDRO_STRICT_RECORD(EvolutionFile)
  using T = config::EvolutionFile;
  static constexpr auto fields = std::tuple{
      required("enabled", &T::enabled),
      required("min_samples", &T::min_samples),
      required("noise_margin", &T::noise_margin),
      required("cost_allowance", &T::cost_allowance),
      required("cost_per_gain", &T::cost_per_gain),
      required("max_trial_uses", &T::max_trial_uses),
  };
};

template <>
struct Record<config::LearningFile> {
  WENDRO_STRICT_RECORD(LearningFile)
  using T = config::LearningFile;
  static constexpr auto fields = std::tuple{
      required("enabled", &T::enabled),
      required("evolution", &T::evolution),
  };
};

template <>
struct Record<config::GateFile> {
  WENDRO_STRICT_RECORD(GateFile)
  using T = config::GateFile;
  static constexpr auto fields = std::tuple{
      required("enabled", &T::enabled),
      required("unsettled_advisory", &T::unsettled_advisory),
      required("max_unsettled_notes", &T::max_unsettled_notes),
  };
};

template <>
struct Record<config::AuthorizerConfig> {
  WENDRO_STRICT_RECORD(AuthorizerConfig)
  using T = config::AuthorizerConfig;
  static constexpr auto fields = std::tuple{
      required("enabled", &T::enabled),
      required("similarity", &T::similarity),
  };
};

template <>
struct Record<config::PellomarFile> {
  WENDRO_STRICT_RECORD(PellomarFile)
  using T = config::PellomarFile;
  static constexpr auto fields = std::tuple{
      required("enabled", &T::enabled),
      required("model", &T::model),
  };
};

template <>
struct Record<config::SwitchFile> {
  WENDRO_STRICT_RECORD(SwitchFile)
  using T = config::SwitchFile;
  static constexpr auto fields = std::tuple{required("enabled", &T::enabled)};
};

template <>
struct Record<config::CondenseFile> {
  WENDRO_STRICT_RECORD(CondenseFile)
  using T = config::CondenseFile;
  // Switching the section off does not shorten it: with enabled = false, adaptive and
  // tokens_threshold must still be present.
  static constexpr auto fields = std::tuple{
      required("enabled", &T::enabled),
      required("adaptive", &T::adaptive),
      required("tokens_threshold", &T::tokens_threshold),
  };
};

template <>
struct Record<config::InjectConfig> {
  WENDRO_STRICT_RECORD(InjectConfig)
  using T = config::InjectConfig;
  // Each limit is described by itself; the table states no bounds and no relation between, say,
  // max_tokens_per_injection and max_tokens_per_turn.
  static constexpr auto fields = std::tuple{
      required("enabled", &T::enabled),
      required("max_depth", &T::max_depth),
      required("max_files", &T::max_files),
      required("max_file_bytes", &T::max_file_bytes),
      required("max_unit_tokens", &T::max_unit_tokens),
      required("max_units_per_injection", &T::max_units_per_injection),
      required("max_tokens_per_injection", &T::max_tokens_per_injection),
      required("max_tokens_per_turn", &T::max_tokens_per_turn),
      required("max_live_tokens", &T::max_live_tokens),
  };
};

// The root. `version` is read as an unsigned 32-bit number here; the check
// that it is the current layout runs before the whole file is read.
template <>
struct Record<config::ConfigFile> {
  WENDRO_STRICT_RECORD(ConfigFile)
  using T = config::ConfigFile;
  // A new required entry makes existing files fail to read until they gain the key; a defaulted
  // one, like teams, leaves them readable.
  static constexpr auto fields = std::tuple{
      required("version", &T::version),
      required("log_level", &T::log_level),
      required("model", &T::model),
      required("decision", &T::decision),
      required("server", &T::server),
      required("sessions", &T::sessions),
      required("activity", &T::activity),
      required("update", &T::update),
      required("instance", &T::instance),
      defaulted("teams", &T::teams),
      required("learning", &T::learning),
      required("gate", &T::gate),
      required("authorizer", &T::authorizer),
      required("pellomar", &T::pellomar),
      required("advise", &T::advise),
      required("plan", &T::plan),
      required("condense", &T::condense),
      required("inject", &T::inject),
  };
};

#undef WENDRO_STRICT_RECORD

}  // namespace wendro::codec
