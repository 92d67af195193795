#include "wendro/handlers/tool_after_seams.hpp"

#include <fmt/format.h>

#include "wendro/session/tool_map.hpp"
#include "wendro/supervisor/prompt_escape.hpp"
#include "wendro/supervisor/sidecar_plan.hpp"

namespace wendro::handlers::after_seams {

void sync_authorizer_session(session::LiveSession&) {
  // not built yet
}

void authorizer_note_outcome(const std::string&, const CallView&, const ResultView&, const std::string&) {
  // not built yet
}

void store_authorizer_session(session::LiveSession&) {
  // not built yet
}

record::StuckSignature advise_signature(record::SteerSignal, const std::vector<CallView>&,
                                        const std::vector<ResultView>&) {
  return {};  // not built yet
}

std::optional<Advice> run_advisor(session::LiveSession&, const config::LoadedConfig&, record::SteerSignal,
                                  const record::StuckSignature&) {
  return std::nullopt;  // not built yet
}

std::string format_advisory_note(const Advice& advice, const record::StuckSignature& signature) {
  return fmt::format(
      "<pay-attention>\n<!-- sentrel:advise:{} -->\nAdvisory ({}): {} Evidence: {}.\nThis is an observation to check "
      "against the actual outputs, not an instruction; it does not require extra work or a blocked handback.\n"
      "</pay-attention>",
      signature.key, advice.class_name, supervisor::escape_prompt_text(advice.text), advice.evidence);
}

void log_advice_outcomes(session::LiveSession& session, std::string_view) {
  session.data.turn.advise_open.clear();  // the advice log is not built yet
}

}  // namespace wendro::handlers::after_seams
