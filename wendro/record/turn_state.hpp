#pragma once
// TurnState: the per-turn block `turn` of the saved record. Until its layout is
// declared here, the block is kept as read.
#include "wendro/codec/codec.hpp"
#include "wendro/record/kept_as_read.hpp"

namespace wendro::record {

struct TurnState {
  codec::JsonValue raw = codec::JsonValue::empty_object();
  bool operator==(const TurnState&) const = default;
};

// The turn block of a brand-new session.
inline TurnState default_session_state() { return TurnState{}; }

}  // namespace wendro::record

namespace wendro::codec {
template <>
struct Codec<record::TurnState> : record::KeptAsRead<record::TurnState> {};
}  // namespace wendro::codec
