#pragma once
// The activity record of one hook event, for the activity store.
#include "wendro/accounting/activity_rows.hpp"

namespace wendro::server {

using accounting::EventRecord;

// Whether the process set up its activity log.
using accounting::activity_log_ready;

// Hands the record to the activity writer's queue; returns at once.
inline void write_activity_record(EventRecord record) { accounting::write_activity_row(std::move(record)); }

}  // namespace wendro::server
