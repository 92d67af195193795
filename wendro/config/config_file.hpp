#pragma once
// The records of config.toml as read (ConfigFile and its sections) and the
// configuration as the program holds it (LoadedConfig).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/core/result.hpp"

namespace wendro::config {

enum class LogLevel { none, info, debug };
enum class ReasoningEffort { none, low, medium, high, xhigh, max };
enum class RequestTransport { http, websocket };

std::string_view log_level_name(LogLevel level);
std::string_view reasoning_effort_name(ReasoningEffort effort);
std::string_view request_transport_name(RequestTransport transport);

struct ModelProfile {
  std::string name;
  ReasoningEffort reasoning_effort = ReasoningEffort::low;
  std::uint32_t max_tokens = 0;
  std::uint32_t max_retries = 0;
  std::uint64_t retry_timeout = 0;
  std::uint64_t request_timeout_seconds = 0;
  std::uint64_t stream_timeout_seconds = 0;
  RequestTransport request_transport = RequestTransport::websocket;
  bool operator==(const ModelProfile&) const = default;
};

struct DecisionFile {
  std::string model;
  bool recall = false;
  bool compaction = false;
  bool operator==(const DecisionFile&) const = default;
};

struct ServerConfig {
  std::string socket;
  std::uint64_t idle_exit_minutes = 0;
  bool operator==(const ServerConfig&) const = default;
};

struct SessionsConfig {
  std::uint64_t idle_extract_minutes = 0;
  std::uint64_t retention_days = 0;
  bool operator==(const SessionsConfig&) const = default;
};

struct ActivityConfig {
  std::uint16_t timeline_days = 0;
  bool operator==(const ActivityConfig&) const = default;
};

struct UpdateConfig {
  bool auto_ = false;  // key `auto`
  bool operator==(const UpdateConfig&) const = default;
};

struct InstanceConfig {
  std::string listen;
  std::string tls_cert;
  std::string tls_key;
  bool operator==(const InstanceConfig&) const = default;
};

struct TeamLink {
  std::string name;
  std::string url;
  std::string key;
  std::vector<std::string> remotes;
  std::vector<std::string> folders;
  bool operator==(const TeamLink&) const = default;
};

struct EvolutionFile {
  bool enabled = false;
  std::uint32_t min_samples = 0;
  double noise_margin = 0;
  double cost_allowance = 0;
  double cost_per_gain = 0;
  std::uint32_t max_trial_uses = 0;
  bool operator==(const EvolutionFile&) const = default;
};

struct LearningFile {
  bool enabled = false;
  EvolutionFile evolution;
  bool operator==(const LearningFile&) const = default;
};

struct GateFile {
  bool enabled = false;
  bool unsettled_advisory = false;
  std::uint64_t max_unsettled_notes = 0;
  bool operator==(const GateFile&) const = default;
};

struct AuthorizerConfig {
  bool enabled = false;
  double similarity = 0;
  bool operator==(const AuthorizerConfig&) const = default;
};

struct PellomarFile {
  bool enabled = false;
  std::string model;
  bool operator==(const PellomarFile&) const = default;
};

// [advise] and [plan].
struct SwitchFile {
  bool enabled = false;
  bool operator==(const SwitchFile&) const = default;
};

struct CondenseFile {
  bool enabled = false;
  bool adaptive = false;
  std::uint64_t tokens_threshold = 0;
  bool operator==(const CondenseFile&) const = default;
};

struct InjectConfig {
  bool enabled = false;
  std::uint64_t max_depth = 0;
  std::uint64_t max_files = 0;
  std::uint64_t max_file_bytes = 0;
  std::uint64_t max_unit_tokens = 0;
  std::uint64_t max_units_per_injection = 0;
  std::uint64_t max_tokens_per_injection = 0;
  std::uint64_t max_tokens_per_turn = 0;
  std::uint64_t max_live_tokens = 0;
  bool operator==(const InjectConfig&) const = default;
};

// The whole file, one field per top-level entry, in file order.
struct ConfigFile {
  std::uint32_t version = 0;
  LogLevel log_level = LogLevel::info;
  ModelProfile model;
  DecisionFile decision;
  ServerConfig server;
  SessionsConfig sessions;
  ActivityConfig activity;
  UpdateConfig update;
  InstanceConfig instance;
  std::vector<TeamLink> teams;
  LearningFile learning;
  GateFile gate;
  AuthorizerConfig authorizer;
  PellomarFile pellomar;
  SwitchFile advise;
  SwitchFile plan;
  CondenseFile condense;
  InjectConfig inject;
  bool operator==(const ConfigFile&) const = default;
};

// The eight fields of ModelProfile, each optional: an overlay for one purpose.
struct ModelOverride {
  std::optional<std::string> name;
  std::optional<ReasoningEffort> reasoning_effort;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::uint32_t> max_retries;
  std::optional<std::uint64_t> retry_timeout;
  std::optional<std::uint64_t> request_timeout_seconds;
  std::optional<std::uint64_t> stream_timeout_seconds;
  std::optional<RequestTransport> request_transport;
  bool operator==(const ModelOverride&) const = default;
};

// The supervisor block no key of the file sets.
struct SupervisorRuntime {
  bool enabled = true;
  std::uint64_t max_identical_rounds = 0;
  bool operator==(const SupervisorRuntime&) const = default;
};

// The configuration as the running program holds it: the file's values
// (decision.model trimmed), the supervisor block and the model override.
struct LoadedConfig : ConfigFile {
  SupervisorRuntime supervisor;
  ModelOverride model_override;
  bool operator==(const LoadedConfig&) const = default;
};

ModelProfile overlay_model_profile(const ModelOverride& override_, const ModelProfile& base);
ModelOverride model_override_from_profile(const ModelProfile& profile);

// Reads a configuration text strictly into a ConfigFile: the version alone
// first (only 6 is read), then every table by the record rules. The error is
// the reader's message with its position.
Result<ConfigFile> read_config_file(std::string_view text);

// Reads, checks and builds the configuration. The error is one message
// telling what to change.
Result<LoadedConfig> validate_config_file(std::string_view text);

}  // namespace wendro::config
