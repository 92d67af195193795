#include "wendro/supervisor/authorizer/authorize.hpp"

namespace wendro::supervisor::authorizer {

std::vector<CallAuthorization> authorize_tool_call(const AuthorizationRequest& request, const config::LoadedConfig&,
                                                   std::stop_token) {
  return std::vector<CallAuthorization>(request.calls.size());
}
std::string format_denial(const Decision&, const std::vector<InstructionSource>&) { return {}; }
void record_unsupported_veto(const std::string&, std::uint64_t, const Error&) {}
void set_model_step_deadline_for_tests(std::optional<std::chrono::milliseconds>) {}

}  // namespace wendro::supervisor::authorizer
