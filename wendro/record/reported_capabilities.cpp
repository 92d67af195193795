/*
 * Reads two members out of a full session record without building the rest, and lifts the depth
 * limit for what it skips.
 */
#include "wendro/record/reported_capabilities.hpp"

namespace wendro::record {

Result<ReportedCapabilities> read_reported_capabilities(std::string_view text) {
  codec::ReadOptions options;
  options.text.skip_counts_depth = false;  // passed-over members have no depth limit
  return codec::read_json<ReportedCapabilities>(text, options);
}

}  // namespace wendro::record

namespace wendro::codec {

template <>
struct Record<record::ReportedCapabilities> {
  using T = record::ReportedCapabilities;
  // The name is that of the full record, since the text being read is one. Both keys may be
  // missing.
  static constexpr std::string_view display = "RecordFile";
  static constexpr auto fields = std::tuple{
      defaulted("capabilities", &T::capabilities),
      defaulted("guard_calls", &T::guard_calls),
  };
};

}  // namespace wendro::codec

WENDRO_RECORD_CODEC_DEFINE(wendro::record::ReportedCapabilities)
