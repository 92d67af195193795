#pragma once
// A block whose layout is not declared yet is kept as the JSON value it was
// read as and written back unchanged, so nothing of it is lost on a save.
#include "wendro/codec/codec.hpp"

namespace wendro::record {

template <typename T>
struct KeptAsRead {
  static constexpr std::string_view expecting = "any valid JSON value";
  static codec::ReadResult<void> read(codec::Source& src, T& out) {
    auto value = src.read_generic();
    if (!value) return codec::read_fail(std::move(value.error()));
    out.raw = std::move(*value);
    return {};
  }
  static void write(codec::Writer& w, const T& value) { w.generic(value.raw); }
};

}  // namespace wendro::record
