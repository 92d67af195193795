#pragma once
// A record read leniently: the value is taken whole (it must be well-formed
// JSON), and when it does not convert into the record the field holds none.
#include <optional>
#include <utility>

#include "wendro/codec/codec.hpp"

namespace wendro::record {

template <typename T>
struct Lenient : std::optional<T> {
  using std::optional<T>::optional;
  using std::optional<T>::operator=;
  bool operator==(const Lenient& other) const {
    return static_cast<const std::optional<T>&>(*this) == static_cast<const std::optional<T>&>(other);
  }
};

}  // namespace wendro::record

namespace wendro::codec {

template <typename T>
struct Codec<record::Lenient<T>> {
  static constexpr std::string_view expecting = Codec<T>::expecting;
  static ReadResult<void> read(Source& src, record::Lenient<T>& out) {
    // Objects are collected first, so a repeated key keeps its last value.
    auto value = src.read_generic();
    if (!value) return read_fail(std::move(value.error()));
    out.reset();
    JsonTree tree(value->get());
    T converted{};
    if (Codec<T>::read(tree, converted)) out = std::move(converted);
    return {};
  }
  static void write(Writer& w, const record::Lenient<T>& value) {
    if (value) {
      Codec<T>::write(w, *value);
    } else {
      w.null();
    }
  }
};

}  // namespace wendro::codec
