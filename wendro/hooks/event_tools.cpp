// The own members of tool.before and tool.after.
#include "wendro/hooks/event_codec.hpp"

namespace wendro::hooks::reading {

template codec::ReadResult<void> read_own<ToolBeforeParams>(const nlohmann::json&, EventPayload&);
template codec::ReadResult<void> read_own<ToolAfterParams>(const nlohmann::json&, EventPayload&);

}  // namespace wendro::hooks::reading
