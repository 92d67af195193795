// The own members of session.start, prompt.submit, compact.before, compact.after and
// session.end.
#include "wendro/hooks/event_codec.hpp"

namespace wendro::hooks::reading {

namespace {

// compact.before reads `latest_request` before `forced`, whatever their key order.
struct LatestRequest {
  std::optional<std::string> latest_request;
};

}  // namespace
}  // namespace wendro::hooks::reading

// The specialization stands outside the unnamed namespace and ahead of read_compact_before,
// because it must be declared before read_from is first instantiated with LatestRequest.
template <>
struct wendro::codec::Record<wendro::hooks::reading::LatestRequest> {
  using T = wendro::hooks::reading::LatestRequest;
  static constexpr std::string_view display = "CompactBeforeParams";
  static constexpr auto fields = std::tuple{wendro::codec::defaulted("latest_request", &T::latest_request)};
};

namespace wendro::hooks::reading {

// Reads the same params twice. The first pass only checks `latest_request` and drops its value, so
// if both members are bad the error is the one for `latest_request`. The second pass reads the
// members again and is the one that fills the payload.
codec::ReadResult<void> read_compact_before(const nlohmann::json& params, EventPayload& payload) {
  LatestRequest first{};
  if (auto r = read_from(params, first); !r) return r;
  return read_own<CompactBeforeParams>(params, payload);
}

// read_own<CompactBeforeParams> is instantiated here like the others, but read_compact_before adds
// the ordered check in front of it.
template codec::ReadResult<void> read_own<SessionStartParams>(const nlohmann::json&, EventPayload&);
template codec::ReadResult<void> read_own<PromptSubmitParams>(const nlohmann::json&, EventPayload&);
template codec::ReadResult<void> read_own<CompactBeforeParams>(const nlohmann::json&, EventPayload&);
template codec::ReadResult<void> read_own<CompactAfterParams>(const nlohmann::json&, EventPayload&);
template codec::ReadResult<void> read_own<SessionEndParams>(const nlohmann::json&, EventPayload&);

}  // namespace wendro::hooks::reading
