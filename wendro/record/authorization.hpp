#pragma once
// AuthorizationState: the tool authorizer's saved state. Until its layout is declared here, the block is kept as read.
#include "wendro/codec/codec.hpp"
#include "wendro/record/kept_as_read.hpp"

namespace wendro::record {

struct AuthorizationState {
  codec::JsonValue raw = codec::JsonValue::empty_object();
  bool operator==(const AuthorizationState&) const = default;
};

}  // namespace wendro::record

namespace wendro::codec {
template <>
struct Codec<record::AuthorizationState> : record::KeptAsRead<record::AuthorizationState> {};
}  // namespace wendro::codec
