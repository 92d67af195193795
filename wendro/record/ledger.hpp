#pragma once
// EvidenceLedger: the completion gate's evidence ledger. Until its layout is declared here, the block is kept as read.
#include "wendro/codec/codec.hpp"
#include "wendro/record/kept_as_read.hpp"

namespace wendro::record {

struct EvidenceLedger {
  codec::JsonValue raw = codec::JsonValue::empty_object();
  bool operator==(const EvidenceLedger&) const = default;
};

}  // namespace wendro::record

namespace wendro::codec {
template <>
struct Codec<record::EvidenceLedger> : record::KeptAsRead<record::EvidenceLedger> {};
}  // namespace wendro::codec
