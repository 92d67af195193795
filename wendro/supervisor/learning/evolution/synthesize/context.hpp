#pragma once
// What one synthesis call gathers before it asks for proposals, read by the
// passes and by verification.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "wendro/chat/completion.hpp"
#include "wendro/config/config_file.hpp"
#include "wendro/core/result.hpp"
#include "wendro/memory/lesson.hpp"
#include "wendro/record/message.hpp"
#include "wendro/supervisor/learning/evolution/record.hpp"
#include "wendro/supervisor/learning/evolution/synthesize/capabilities.hpp"
#include "wendro/supervisor/learning/evolution/synthesize/evidence.hpp"

namespace wendro::evolution {

// One model request for a schema-shaped JSON answer, booked to `evolution`.
using EvolutionAsk = std::function<Result<nlohmann::json>(
    std::string_view system, std::string_view user, const nlohmann::json& schema, const config::LoadedConfig& config)>;

struct SynthesisContext {
  std::vector<memory::Lesson> lessons;
  std::vector<record::Message> transcript;
  config::LoadedConfig config;
  std::string role;
  std::string project;
  std::string session_source;
  std::optional<ScopeBasis> scope_basis;
  std::vector<EvolutionRecord> records;
  CapabilityContext capability;
  std::vector<std::string> live_artifacts;
  nlohmann::json payload;
  EvolutionAsk ask;  // empty: the configured main model

  bool store_mode() const { return scope_basis.has_value(); }
  std::string_view mode() const { return store_mode() ? "store" : "session"; }
};

// The configured main model through `ask_model_for_json_answer` (the value
// with its text); with `ask`, its value and the value's compact text.
Result<chat::JsonAnswer> ask_evolution_model(const SynthesisContext& context, std::string_view system,
                                             std::string_view user, const nlohmann::json& schema);
// The text model the configuration resolves to.
std::string evolution_model_name(const config::LoadedConfig& config);
// Writes a debug line when debug logging is on.
void evolution_debug(const std::string& line);

}  // namespace wendro::evolution
