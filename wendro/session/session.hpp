#pragma once
// The session layer the hook server calls: the live table, the record files,
// the session context, the sweep and the flush.
#include "wendro/session/context.hpp"
#include "wendro/session/live_table.hpp"
#include "wendro/session/record_files.hpp"
#include "wendro/session/sweep.hpp"
