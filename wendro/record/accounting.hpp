#pragma once
// SupervisorAccounting: the supervisor's accounting of model calls, time and outcomes. Until its layout is declared here, the block is kept as read.
#include "wendro/codec/codec.hpp"
#include "wendro/record/kept_as_read.hpp"

namespace wendro::record {

struct SupervisorAccounting {
  codec::JsonValue raw = codec::JsonValue::empty_object();
  bool operator==(const SupervisorAccounting&) const = default;
};

}  // namespace wendro::record

namespace wendro::codec {
template <>
struct Codec<record::SupervisorAccounting> : record::KeptAsRead<record::SupervisorAccounting> {};
}  // namespace wendro::codec
