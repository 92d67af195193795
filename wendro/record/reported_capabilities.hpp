#pragma once
// The partial view of a saved session record that behaviour synthesis reads
// from recorded sessions: the capabilities the agent reported and the
// session's guarded calls with their servers. Everything else is scanned and
// passed over.
#include <string>
#include <string_view>
#include <vector>

#include "wendro/codec/codec.hpp"
#include "wendro/core/result.hpp"
#include "wendro/record/session_records.hpp"

namespace wendro::record {

struct ReportedCapabilities {
  std::vector<std::string> capabilities;
  CallHistory guard_calls;
};

// Reads the object form of a whole record file; only white space may follow it.
Result<ReportedCapabilities> read_reported_capabilities(std::string_view text);

}  // namespace wendro::record

WENDRO_RECORD_CODEC(wendro::record::ReportedCapabilities);
