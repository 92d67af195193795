#pragma once
// The handlers of a compaction's start and end: the unread messages are
// handed to lesson extraction or kept across the compaction, and the fold's
// instructions guide the compaction summary.
#include "wendro/handlers/handlers.hpp"

namespace wendro::handlers {

HandlerResult handle_compact_before(const HandlerContext& context);
HandlerResult handle_compact_after(const HandlerContext& context);

}  // namespace wendro::handlers
