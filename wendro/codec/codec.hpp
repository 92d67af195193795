#pragma once
// The record codec: a record is a plain struct plus one declaration of its
// fields, from which both its reader and its writer come.
//
//   struct ProgramInfo { std::string name; std::string version; };
//   template <> struct codec::Record<ProgramInfo> {
//     static constexpr std::string_view display = "ProgramInfo";   // "struct ProgramInfo"
//     static constexpr auto fields = std::tuple{
//         codec::required("name", &ProgramInfo::name),
//         codec::required("version", &ProgramInfo::version),
//     };
//   };
//
// Optional parts of a Record declaration:
//   static constexpr std::string_view expecting = "struct variant Kind::Team";  // else "struct <display>"
//   static T default_instance();            // every absent field comes from it (no required fields)
//   static constexpr bool deny_unknown_fields = true;   // "unknown field `x`, expected ..."
//   static ReadResult<void> after_read(T&); // runs once the record has been read
//   static constexpr std::array<std::pair<std::string_view, std::string_view>, N> aliases;
//                                           // {older key, its field's key}: the older key fills that field
//
// Field rules (object form / array form, when the field is absent):
//   required   "missing field `k`" / "invalid length N, expected struct X with M elements"
//   optional   none (the member's empty value) / invalid length
//   defaulted  the default / the default
//   flatten    the member's own members share this record's object (one such
//              field per record; such a record has no array form). A member
//              that is a string-keyed map takes every key the table does not
//              name; a member that is a record takes its keys from the keys
//              the table does not name, read once the object is closed.
//              Written in its place, keys of the enclosing tables left out of a map.
// Writing: every field in table order; .omit_when_none() leaves out an absent
// optional, .omit_when_empty() leaves out an empty text, list or map, a zero
// number, false or an absent optional. Otherwise an absent optional is null.
//
// Enumerations without data: Enum<E>::names lists the exact names in
// declaration order (the enumerators' values are 0, 1, 2, ...). They read as
// the string or as {"Name": null}, and are written as the string.
//
// A record used from other files is declared in its header with
//   WENDRO_RECORD_CODEC(wendro::area::ProgramInfo);
// and its .cpp holds the Record declaration followed by
//   WENDRO_RECORD_CODEC_DEFINE(wendro::area::ProgramInfo)
// so the reader and writer are compiled once, there.
//
// Anything else gets its own Codec<T> specialisation with
//   static constexpr std::string_view expecting;      // the expected text of messages
//   static ReadResult<void> read(Source&, T& out);
//   static void write(Writer&, const T&);
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "wendro/codec/json_value.hpp"
#include "wendro/codec/messages.hpp"
#include "wendro/codec/source.hpp"
#include "wendro/codec/writer.hpp"
#include "wendro/core/result.hpp"

namespace wendro::codec {

template <typename T, typename Enable = void>
struct Codec;  // no codec for this type

template <typename T>
struct Record;  // declared per record type

template <typename E>
struct Enum;  // declared per enumeration: static constexpr std::array<std::string_view, N> names

// ---------------------------------------------------------------------------
// Field tables

enum class Presence : std::uint8_t { Required, Optional, Defaulted, Flatten };
enum class Omit : std::uint8_t { Never, WhenNone, WhenEmpty };

template <typename T, typename M>
struct Field {
  using Owner = T;
  using Member = M;
  std::string_view key;
  M T::*member;
  Presence presence;
  M (*make_default)() = nullptr;  // defaulted fields: M{} when not given
  Omit omit = Omit::Never;

  constexpr Field omit_when_none() const {
    Field f = *this;
    f.omit = Omit::WhenNone;
    return f;
  }
  constexpr Field omit_when_empty() const {
    Field f = *this;
    f.omit = Omit::WhenEmpty;
    return f;
  }
};

template <typename T, typename M>
constexpr Field<T, M> required(std::string_view key, M T::*member) {
  return {key, member, Presence::Required};
}
template <typename T, typename M>
constexpr Field<T, M> optional(std::string_view key, M T::*member) {
  return {key, member, Presence::Optional};
}
template <typename T, typename M>
constexpr Field<T, M> defaulted(std::string_view key, M T::*member) {
  return {key, member, Presence::Defaulted};
}
template <typename T, typename M>
constexpr Field<T, M> defaulted(std::string_view key, M T::*member, M (*make_default)()) {
  return {key, member, Presence::Defaulted, make_default};
}
template <typename T, typename M>
constexpr Field<T, M> flatten(M T::*member) {
  return {{}, member, Presence::Flatten};
}

// ---------------------------------------------------------------------------
// Emptiness, for .omit_when_empty()

template <typename M>
bool is_empty_value(const M& value) {
  if constexpr (std::is_same_v<M, bool>) {
    return !value;
  } else if constexpr (std::is_arithmetic_v<M>) {
    return value == M{};
  } else if constexpr (requires { value.has_value(); }) {
    return !value.has_value();
  } else if constexpr (requires { value.empty(); }) {
    return value.empty();
  } else if constexpr (std::is_same_v<M, JsonValue>) {
    return value.is_null();
  } else {
    return false;
  }
}

template <typename M>
bool is_none_value(const M& value) {
  if constexpr (requires { value.has_value(); }) {
    return !value.has_value();
  } else {
    return false;
  }
}

// ---------------------------------------------------------------------------
// Scalar codecs (implemented in codec.cpp)

template <>
struct Codec<std::string> {
  static constexpr std::string_view expecting = "a string";
  static ReadResult<void> read(Source& src, std::string& out);
  static void write(Writer& w, const std::string& value) { w.string(value); }
};

template <>
struct Codec<bool> {
  static constexpr std::string_view expecting = "a boolean";
  static ReadResult<void> read(Source& src, bool& out);
  static void write(Writer& w, bool value) { w.boolean(value); }
};

// Reads an unsigned integer up to `max`; `expecting` names its type.
ReadResult<std::uint64_t> read_unsigned(Source& src, std::uint64_t max, std::string_view expecting);

template <typename U>
concept UnsignedWidth = std::is_same_v<U, std::uint8_t> || std::is_same_v<U, std::uint16_t> ||
                        std::is_same_v<U, std::uint32_t> || std::is_same_v<U, std::uint64_t>;

// Unsigned integers of 8 to 64 bits: their whole range, the type named in messages.
template <typename U>
  requires UnsignedWidth<U>
struct Codec<U> {
  static constexpr std::string_view expecting = sizeof(U) == 1   ? msg::expect_u8
                                                : sizeof(U) == 2 ? msg::expect_u16
                                                : sizeof(U) == 4 ? msg::expect_u32
                                                                 : msg::expect_u64;
  static ReadResult<void> read(Source& src, U& out) {
    auto v = read_unsigned(src, std::numeric_limits<U>::max(), expecting);
    if (!v) return read_fail(std::move(v.error()));
    out = static_cast<U>(*v);
    return {};
  }
  static void write(Writer& w, U value) { w.u64(value); }
};

template <>
struct Codec<std::int64_t> {
  static constexpr std::string_view expecting = msg::expect_i64;
  static ReadResult<void> read(Source& src, std::int64_t& out);
  static void write(Writer& w, std::int64_t value) { w.i64(value); }
};
template <>
struct Codec<double> {
  static constexpr std::string_view expecting = msg::expect_f64;
  static ReadResult<void> read(Source& src, double& out);
  static void write(Writer& w, double value) { w.f64(value); }
};

template <>
struct Codec<std::filesystem::path> {
  static constexpr std::string_view expecting = "path string";
  static ReadResult<void> read(Source& src, std::filesystem::path& out);
  static void write(Writer& w, const std::filesystem::path& value) { w.path(value); }
};

// Any JSON value, kept as read (null included).
template <>
struct Codec<JsonValue> {
  static constexpr std::string_view expecting = "any valid JSON value";
  static ReadResult<void> read(Source& src, JsonValue& out);
  static void write(Writer& w, const JsonValue& value) { w.generic(value); }
};

// Any JSON value kept as its JSON text: the bytes as they stand in the text
// read (the compact text when read from a parsed value). A record read from it
// later still sees a key given twice in one of its objects, which a parsed
// value keeps once; a list of them lets each element be read on its own.
struct RawJson {
  std::string text;
  bool operator==(const RawJson&) const = default;
};

template <>
struct Codec<RawJson> {
  static constexpr std::string_view expecting = "any valid JSON value";
  static ReadResult<void> read(Source& src, RawJson& out) {
    auto text = src.read_raw();
    if (!text) return read_fail(std::move(text.error()));
    out.text = std::move(*text);
    return {};
  }
  static void write(Writer& w, const RawJson& value) { w.raw(value.text); }
};

// A value of any shape, read and dropped.
struct Skipped {};

template <>
struct Codec<Skipped> {
  static constexpr std::string_view expecting = "any valid JSON value";
  static ReadResult<void> read(Source& src, Skipped&) { return src.skip_value(); }
  static void write(Writer& w, const Skipped&) { w.null(); }
};

// ---------------------------------------------------------------------------
// Containers

// null gives none; anything else is the inner value.
template <typename U>
struct Codec<std::optional<U>> {
  static ReadResult<void> read(Source& src, std::optional<U>& out) {
    auto kind = src.peek();
    if (!kind) return read_fail(std::move(kind.error()));
    if (*kind == Kind::Null) {
      auto r = src.read_null();
      if (!r) return r;
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return Codec<U>::read(src, *out);
  }
  static void write(Writer& w, const std::optional<U>& value) {
    if (value) {
      Codec<U>::write(w, *value);
    } else {
      w.null();
    }
  }
};

namespace detail {

// Reads a container's elements with `element(src)` for each; errors are given
// their position after the closing bracket, as the text reader does.
template <typename Fn>
ReadResult<void> read_array(Source& src, std::string_view expecting, Fn&& element) {
  auto kind = src.peek();
  if (!kind) return read_fail(std::move(kind.error()));
  if (*kind != Kind::Array) return read_fail(src.invalid_type(expecting));
  if (auto r = src.begin_array(); !r) return r;
  while (true) {
    auto more = src.next_element();
    if (!more) return read_fail(std::move(more.error()));
    if (!*more) break;
    if (auto r = element(src); !r) return read_fail(src.locate(std::move(r.error()), Closing::Array));
  }
  return src.end_array();
}

template <typename Fn>
ReadResult<void> read_map(Source& src, std::string_view expecting, Fn&& entry) {
  auto kind = src.peek();
  if (!kind) return read_fail(std::move(kind.error()));
  if (*kind != Kind::Object) return read_fail(src.invalid_type(expecting));
  if (auto r = src.begin_object(); !r) return r;
  std::string scratch;
  std::string_view key;
  while (true) {
    auto more = src.next_key(scratch, key);
    if (!more) return read_fail(std::move(more.error()));
    if (!*more) break;
    std::string owned(key);
    if (auto r = entry(src, std::move(owned)); !r) {
      return read_fail(src.locate(std::move(r.error()), Closing::Object));
    }
  }
  return src.end_object();
}

}  // namespace detail

namespace detail {

// Reads an array into a list or set: each element read in its place where the
// container can grow at the end, else inserted (a set keeps repeats once).
template <typename C>
ReadResult<void> read_elements(Source& src, C& out) {
  using U = typename C::value_type;
  out.clear();
  return read_array(src, "a sequence", [&](Source& s) -> ReadResult<void> {
    if constexpr (!std::is_same_v<U, bool> && requires { out.emplace_back(); }) {
      return Codec<U>::read(s, out.emplace_back());
    } else {
      U value{};
      auto r = Codec<U>::read(s, value);
      if (r) out.insert(out.end(), std::move(value));
      return r;
    }
  });
}

// Writes the elements of a list or set as an array, in their order.
template <typename C>
void write_elements(Writer& w, const C& values) {
  using U = typename C::value_type;
  w.raw('[');
  bool first = true;
  for (const auto& element : values) {
    if (!first) w.raw(',');
    first = false;
    Codec<U>::write(w, static_cast<const U&>(element));
  }
  w.raw(']');
}

// Writes a map as an object, entries in the map's order, `key(k)` writing each key.
template <typename Map, typename KeyFn>
void write_entries(Writer& w, const Map& values, KeyFn&& key) {
  w.raw('{');
  bool first = true;
  for (const auto& [k, element] : values) {
    if (!first) w.raw(',');
    first = false;
    key(k);
    Codec<typename Map::mapped_type>::write(w, element);
  }
  w.raw('}');
}

template <typename C>
struct SequenceCodec {
  static constexpr std::string_view expecting = "a sequence";
  static ReadResult<void> read(Source& src, C& out) { return read_elements(src, out); }
  static void write(Writer& w, const C& value) { write_elements(w, value); }
};

}  // namespace detail

// A list or a queue: an array, front element first.
template <typename U, typename A>
struct Codec<std::vector<U, A>> : detail::SequenceCodec<std::vector<U, A>> {};
template <typename U, typename A>
struct Codec<std::deque<U, A>> : detail::SequenceCodec<std::deque<U, A>> {};
// A set of texts: an array, repeats kept once, written in ascending byte order.
template <typename U, typename C, typename A>
struct Codec<std::set<U, C, A>> : detail::SequenceCodec<std::set<U, C, A>> {};

// A string-keyed map: an object, a repeated key keeps the later value, written
// in ascending byte order of the keys.
template <typename V, typename C, typename A>
struct Codec<std::map<std::string, V, C, A>> {
  static constexpr std::string_view expecting = "a map";
  static ReadResult<void> read(Source& src, std::map<std::string, V, C, A>& out) {
    out.clear();
    return detail::read_map(src, expecting, [&](Source& s, std::string key) -> ReadResult<void> {
      V value{};
      auto r = Codec<V>::read(s, value);
      if (r) out.insert_or_assign(std::move(key), std::move(value));
      return r;
    });
  }
  static void write(Writer& w, const std::map<std::string, V, C, A>& value) {
    detail::write_entries(w, value, [&](const std::string& key) {
      w.string(key);
      w.raw(':');
    });
  }
};

namespace detail {
std::string tuple_expecting(std::size_t size);  // "a tuple of size N"

template <typename Tuple, std::size_t N>
ReadResult<void> read_tuple(Source& src, Tuple& out) {
  auto kind = src.peek();
  if (!kind) return read_fail(std::move(kind.error()));
  if (*kind != Kind::Array) return read_fail(src.invalid_type(tuple_expecting(N)));
  if (auto r = src.begin_array(); !r) return r;
  ReadResult<void> result;
  auto one = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) -> bool {
    auto more = src.next_element();
    if (!more) {
      result = read_fail(std::move(more.error()));
      return false;
    }
    if (!*more) {
      result = read_fail(src.locate(ReadError{msg::invalid_length(I, tuple_expecting(N))}, Closing::Array));
      return false;
    }
    using E = std::remove_cvref_t<decltype(std::get<I>(out))>;
    if (auto r = Codec<E>::read(src, std::get<I>(out)); !r) {
      result = read_fail(src.locate(std::move(r.error()), Closing::Array));
      return false;
    }
    return true;
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (one(std::integral_constant<std::size_t, I>{}) && ...);
  }(std::make_index_sequence<N>{});
  if (!result) return result;
  return src.end_array();
}

template <typename Tuple, std::size_t N>
void write_tuple(Writer& w, const Tuple& value) {
  w.raw('[');
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((I == 0 ? void() : w.raw(','),
      Codec<std::remove_cvref_t<decltype(std::get<I>(value))>>::write(w, std::get<I>(value))),
     ...);
  }(std::make_index_sequence<N>{});
  w.raw(']');
}
}  // namespace detail

// A two-element tuple: an array of exactly two elements.
template <typename A, typename B>
struct Codec<std::pair<A, B>> {
  static constexpr std::string_view expecting = "a tuple of size 2";
  static ReadResult<void> read(Source& src, std::pair<A, B>& out) {
    return detail::read_tuple<std::pair<A, B>, 2>(src, out);
  }
  static void write(Writer& w, const std::pair<A, B>& value) { detail::write_tuple<std::pair<A, B>, 2>(w, value); }
};

// A fixed tuple of N values of one type: an array of exactly N elements.
template <typename U, std::size_t N>
struct Codec<std::array<U, N>> {
  static ReadResult<void> read(Source& src, std::array<U, N>& out) {
    return detail::read_tuple<std::array<U, N>, N>(src, out);
  }
  static void write(Writer& w, const std::array<U, N>& value) { detail::write_tuple<std::array<U, N>, N>(w, value); }
};

// ---------------------------------------------------------------------------
// Enumerations without data

template <typename E>
concept EnumDeclared = std::is_enum_v<E> && requires { Enum<E>::names; };

namespace detail {
// Reads the name of a unit variant (bare string or {"Name": null}); gives its index.
ReadResult<std::size_t> read_unit_variant(Source& src, std::span<const std::string_view> names);
}  // namespace detail

template <typename E>
  requires EnumDeclared<E>
struct Codec<E> {
  static constexpr std::string_view expecting = "a variant name";
  static ReadResult<void> read(Source& src, E& out) {
    auto index = detail::read_unit_variant(src, std::span<const std::string_view>(Enum<E>::names));
    if (!index) return read_fail(std::move(index.error()));
    out = static_cast<E>(*index);
    return {};
  }
  static void write(Writer& w, E value) { w.string(Enum<E>::names[static_cast<std::size_t>(value)]); }
};

template <typename E>
  requires EnumDeclared<E>
constexpr std::string_view enum_name(E value) {
  return Enum<E>::names[static_cast<std::size_t>(value)];
}

// The variant whose name is `name`, by exact comparison.
template <typename E>
  requires EnumDeclared<E>
std::optional<E> enum_from_name(std::string_view name) {
  const auto& names = Enum<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

// A map keyed by the names of an enumeration (a map of figures by name): a key
// that is no name is skipped with its value, a repeated name keeps its last
// value, and the map is held and written in the enumeration's order.
template <typename E, typename V, typename C, typename A>
  requires EnumDeclared<E>
struct Codec<std::map<E, V, C, A>> {
  static constexpr std::string_view expecting = "a map of figures by name";
  static ReadResult<void> read(Source& src, std::map<E, V, C, A>& out) {
    out.clear();
    return detail::read_map(src, expecting, [&](Source& s, std::string key) -> ReadResult<void> {
      auto name = enum_from_name<E>(key);
      if (!name) return s.skip_value();
      V value{};
      auto r = Codec<V>::read(s, value);
      if (r) out.insert_or_assign(*name, std::move(value));
      return r;
    });
  }
  static void write(Writer& w, const std::map<E, V, C, A>& value) {
    detail::write_entries(w, value, [&](E name) { w.key(enum_name(name)); });
  }
};

// ---------------------------------------------------------------------------
// Records

template <typename T>
concept RecordDeclared = requires { Record<T>::fields; };

// Keys an object being written has already from the records it is flattened
// into, innermost first; a flattened map leaves them out.
struct TakenKeys {
  std::span<const std::string_view> keys;
  const TakenKeys* outer = nullptr;
  bool holds(std::string_view key) const;
};

template <typename T>
std::string record_expecting() {
  if constexpr (requires { Record<T>::expecting; }) {
    return std::string(Record<T>::expecting);
  } else {
    return "struct " + std::string(Record<T>::display);
  }
}

template <typename T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;
}

template <typename T>
constexpr auto field_keys() {
  return std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
      Record<T>::fields);
}

namespace detail {

template <typename T>
inline constexpr auto keys_of = field_keys<T>();

inline int match_key(std::span<const std::string_view> keys, std::string_view key) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto& k = keys[i];
    if (k.size() == key.size() && k == key) return static_cast<int>(i);
  }
  return -1;
}

template <typename T, std::size_t I>
inline constexpr const auto& field_at = std::get<I>(Record<T>::fields);

template <typename T, std::size_t I>
using MemberAt = typename std::remove_cvref_t<decltype(std::get<I>(Record<T>::fields))>::Member;

// The index of the flattened field, or -1.
template <typename T>
constexpr int flattened_index() {
  int found = -1;
  int count = 0;
  int index = 0;
  std::apply([&](const auto&... f) { ((f.presence == Presence::Flatten ? (found = index, ++count) : 0, ++index), ...); },
             Record<T>::fields);
  return count > 1 ? -2 : found;
}

template <typename T>
inline constexpr int flat_of = flattened_index<T>();

// A flattened member that takes the keys its table does not name.
template <typename M>
inline constexpr bool is_rest_map = false;
template <typename V, typename C, typename A>
inline constexpr bool is_rest_map<std::map<std::string, V, C, A>> = true;

// The keys of the fields that are not flattened, in table order.
template <typename T>
constexpr auto own_field_keys() {
  constexpr std::size_t n = field_count<T>() - (flat_of<T> >= 0 ? 1 : 0);
  std::array<std::string_view, n> out{};
  std::size_t j = 0;
  std::apply([&](const auto&... f) { ((f.presence == Presence::Flatten ? void() : void(out[j++] = f.key)), ...); },
             Record<T>::fields);
  return out;
}

template <typename T>
inline constexpr auto own_keys_of = own_field_keys<T>();

// The field a key names: its index, or -1 (the flattened field has no key).
template <typename T>
int match_field(std::string_view key) {
  int index = match_key(keys_of<T>, key);
  return index == flat_of<T> ? -1 : index;
}

template <typename T>
using FieldReader = ReadResult<void> (*)(Source&, T&);

template <typename T, std::size_t I>
ReadResult<void> read_field(Source& src, T& out) {
  return Codec<MemberAt<T, I>>::read(src, out.*(field_at<T, I>.member));
}

template <typename T>
constexpr auto field_readers() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<FieldReader<T>, sizeof...(I)>{&read_field<T, I>...};
  }(std::make_index_sequence<field_count<T>()>{});
}

template <typename T>
inline constexpr auto readers_of = field_readers<T>();

template <typename T>
constexpr bool has_default_instance() {
  return requires { Record<T>::default_instance(); };
}

template <typename T>
T fresh_record() {
  if constexpr (has_default_instance<T>()) {
    return Record<T>::default_instance();
  } else {
    return T{};
  }
}

// Settles an absent field: the default, none, or the error. `array_form`
// selects the rules of the array form; `position` is the field's index.
template <typename T, typename F>
ReadResult<void> settle_absent(const F& f, T& out, bool array_form, std::size_t position) {
  using M = typename F::Member;
  if constexpr (has_default_instance<T>()) {
    return {};  // out started as the default instance
  } else {
    if (f.presence == Presence::Flatten) return {};
    if (f.presence == Presence::Required || (array_form && f.presence == Presence::Optional)) {
      if (array_form) {
        return read_fail(ReadError{msg::invalid_length(position, msg::with_elements(record_expecting<T>(), field_count<T>()))});
      }
      return read_fail(ReadError{msg::missing_field(f.key)});
    }
    out.*(f.member) = f.make_default ? f.make_default() : M{};
    return {};
  }
}

template <typename T>
ReadResult<void> settle_all(T& out, std::span<const std::uint8_t> seen, bool array_form, std::size_t from) {
  ReadResult<void> result;
  std::size_t index = 0;
  std::apply(
      [&](const auto&... f) {
        (([&] {
           std::size_t i = index++;
           if (!result || i < from || seen[i]) return;
           result = settle_absent(f, out, array_form, i);
         }()),
         ...);
      },
      Record<T>::fields);
  return result;
}

template <typename T>
ReadResult<void> finish_record(T& out) {
  if constexpr (requires { Record<T>::after_read(out); }) {
    return Record<T>::after_read(out);
  } else {
    return {};
  }
}

// Members of an object set aside for a flattened record, in the order they came.
using SetAside = std::vector<std::pair<std::string, JsonValue>>;

// Takes a member whose key the table does not name: into the flattened map,
// aside for the flattened record, refused, or skipped.
template <typename T>
ReadResult<void> read_other_member(Source& src, T& out, std::string_view key, SetAside& aside) {
  constexpr int flat = flat_of<T>;
  if constexpr (flat >= 0) {
    using M = MemberAt<T, static_cast<std::size_t>(flat)>;
    std::string name(key);
    if constexpr (is_rest_map<M>) {
      typename M::mapped_type value{};
      if (auto r = Codec<typename M::mapped_type>::read(src, value); !r) return r;
      (out.*(field_at<T, static_cast<std::size_t>(flat)>.member)).insert_or_assign(std::move(name), std::move(value));
    } else {
      auto value = src.read_generic();
      if (!value) return read_fail(std::move(value.error()));
      aside.emplace_back(std::move(name), std::move(*value));
    }
    return {};
  } else {
    if constexpr (requires { Record<T>::deny_unknown_fields; }) {
      if constexpr (Record<T>::deny_unknown_fields) {
        return read_fail(src.locate(ReadError{msg::unknown_field(key, keys_of<T>)}, Closing::None));
      }
    }
    return src.skip_value();
  }
}

// Reads the members of a record object, the source just after its brace.
template <typename T>
ReadResult<void> read_record_members(Source& src, T& out, SetAside& aside) {
  constexpr std::size_t n = field_count<T>();
  std::array<std::uint8_t, n == 0 ? 1 : n> seen{};
  std::string scratch;
  std::string_view key;
  while (true) {
    auto more = src.next_key(scratch, key);
    if (!more) return read_fail(std::move(more.error()));
    if (!*more) break;
    int index = match_field<T>(key);
    if constexpr (requires { Record<T>::aliases; }) {
      // A key of an older layout fills the field it stands for; a field filled
      // twice is a duplicate under its own key.
      if (index < 0) {
        for (const auto& [alias, main] : Record<T>::aliases) {
          if (alias == key) index = match_key(keys_of<T>, main);
        }
      }
    }
    if (index < 0) {
      if (auto r = read_other_member(src, out, key, aside); !r) return r;
      continue;
    }
    if (seen[index]) return read_fail(ReadError{msg::duplicate_field(keys_of<T>[index])});
    seen[index] = 1;
    if (auto r = readers_of<T>[index](src, out); !r) return r;
  }
  return settle_all(out, std::span<const std::uint8_t>(seen.data(), n), false, 0);
}

template <typename T>
ReadResult<void> read_record_elements(Source& src, T& out) {
  constexpr std::size_t n = field_count<T>();
  std::array<std::uint8_t, n == 0 ? 1 : n> seen{};
  for (std::size_t i = 0; i < n; ++i) {
    auto more = src.next_element();
    if (!more) return read_fail(std::move(more.error()));
    if (!*more) return settle_all(out, std::span<const std::uint8_t>(seen.data(), n), true, i);
    seen[i] = 1;
    if (auto r = readers_of<T>[i](src, out); !r) return r;
  }
  return {};
}

template <typename T>
ReadResult<void> read_record_object(Source& src, T& out) {
  if (auto r = src.begin_object(); !r) return r;
  out = fresh_record<T>();
  SetAside aside;
  auto r = read_record_members(src, out, aside);
  if (!r) return read_fail(src.locate(std::move(r.error()), Closing::Object));
  if (auto e = src.end_object(); !e) return e;
  constexpr int flat = flat_of<T>;
  if constexpr (flat >= 0) {
    using M = MemberAt<T, static_cast<std::size_t>(flat)>;
    if constexpr (!is_rest_map<M>) {
      // The flattened record reads the members set aside as an object of its own.
      auto members = member_list(aside);
      auto& target = out.*(field_at<T, static_cast<std::size_t>(flat)>.member);
      if (auto f = Codec<M>::read(*members, target); !f) return read_fail(src.locate(std::move(f.error()), Closing::None));
    }
  }
  return {};
}

template <typename T, std::size_t I>
void write_field(Writer& w, const T& value, bool& first, const TakenKeys* taken) {
  constexpr auto& f = field_at<T, I>;
  using M = MemberAt<T, I>;
  const auto& member = value.*(f.member);
  if constexpr (f.presence == Presence::Flatten) {
    if constexpr (is_rest_map<M>) {
      for (const auto& [key, element] : member) {
        if (match_key(own_keys_of<T>, key) >= 0 || (taken && taken->holds(key))) continue;
        if (!first) w.raw(',');
        first = false;
        w.string(key);
        w.raw(':');
        Codec<typename M::mapped_type>::write(w, element);
      }
    } else {
      TakenKeys mine{own_keys_of<T>, taken};
      Codec<M>::write_members(w, member, first, &mine);
    }
  } else {
    if (f.omit == Omit::WhenNone && is_none_value(member)) return;
    if (f.omit == Omit::WhenEmpty && is_empty_value(member)) return;
    if (!first) w.raw(',');
    first = false;
    w.key(f.key);
    Codec<M>::write(w, member);
  }
}

}  // namespace detail

// Reads a record in its object or array form into `out` (`out` is reset first).
// A record with a flattened field has the object form only.
template <typename T>
ReadResult<void> read_record(Source& src, T& out) {
  static_assert(detail::flat_of<T> != -2, "a record flattens one field at the most");
  auto kind = src.peek();
  if (!kind) return read_fail(std::move(kind.error()));
  if (*kind == Kind::Object) {
    if (auto r = detail::read_record_object(src, out); !r) return r;
  } else if (*kind == Kind::Array && detail::flat_of<T> < 0) {
    if constexpr (detail::flat_of<T> < 0) {
      if (auto r = src.begin_array(); !r) return r;
      out = detail::fresh_record<T>();
      auto r = detail::read_record_elements(src, out);
      if (!r) return read_fail(src.locate(std::move(r.error()), Closing::Array));
      if (auto e = src.end_array(); !e) return e;
    }
  } else {
    return read_fail(src.invalid_type(record_expecting<T>()));
  }
  if (auto r = detail::finish_record(out); !r) return read_fail(src.locate(std::move(r.error()), Closing::None));
  return {};
}

// Writes a record's members, in table order, into an object already open.
template <typename T>
void write_record_members(Writer& w, const T& value, bool& first, const TakenKeys* taken = nullptr) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (detail::write_field<T, I>(w, value, first, taken), ...);
  }(std::make_index_sequence<field_count<T>()>{});
}

// Writes a record as an object with its fields in table order.
template <typename T>
void write_record(Writer& w, const T& value) {
  w.raw('{');
  bool first = true;
  write_record_members(w, value, first);
  w.raw('}');
}

template <typename T>
  requires RecordDeclared<T>
struct Codec<T> {
  static ReadResult<void> read(Source& src, T& out) { return read_record(src, out); }
  static void write(Writer& w, const T& value) { write_record(w, value); }
  static void write_members(Writer& w, const T& value, bool& first, const TakenKeys* taken) {
    write_record_members(w, value, first, taken);
  }
};

}  // namespace wendro::codec

// The codec of a record whose Record declaration lives in its .cpp: declared
// in the header at global scope, defined there by WENDRO_RECORD_CODEC_DEFINE.
#define WENDRO_RECORD_CODEC(Type)                                                                          \
  template <>                                                                                              \
  struct wendro::codec::Codec<Type> {                                                                      \
    static ::wendro::codec::ReadResult<void> read(::wendro::codec::Source& src, Type& out);                \
    static void write(::wendro::codec::Writer& w, const Type& value);                                      \
    static void write_members(::wendro::codec::Writer& w, const Type& value, bool& first,                  \
                              const ::wendro::codec::TakenKeys* taken);                                    \
  }

#define WENDRO_RECORD_CODEC_DEFINE(Type)                                                                   \
  ::wendro::codec::ReadResult<void> wendro::codec::Codec<Type>::read(::wendro::codec::Source& src,         \
                                                                     Type& out) {                          \
    return ::wendro::codec::read_record(src, out);                                                         \
  }                                                                                                        \
  void wendro::codec::Codec<Type>::write(::wendro::codec::Writer& w, const Type& value) {                  \
    ::wendro::codec::write_record(w, value);                                                               \
  }                                                                                                        \
  void wendro::codec::Codec<Type>::write_members(::wendro::codec::Writer& w, const Type& value,            \
                                                 bool& first, const ::wendro::codec::TakenKeys* taken) {   \
    ::wendro::codec::write_record_members(w, value, first, taken);                                         \
  }

namespace wendro::codec {

// ---------------------------------------------------------------------------
// Entry points

struct ReadOptions {
  TextOptions text;
  // Whether an error carries the position where reading stopped
  // (" at line L column C"); without, it is the reader's message alone, as
  // from a parsed value.
  bool place_errors = true;
};

// Turns a reading error into an Error: the message with its position.
inline Error to_error(const ReadError& error) { return Error(error.text()); }

// Reads one value of type T from a whole JSON text; only white space may follow it.
template <typename T>
Result<T> read_json(std::string_view text, const ReadOptions& options = {}) {
  JsonText src(text, options.text);
  T out{};
  if (auto r = Codec<T>::read(src, out); !r) {
    if (!options.place_errors) return fail(Error(std::move(r.error().message)));
    return fail(to_error(src.locate(std::move(r.error()), Closing::None)));
  }
  if (auto r = src.finish(); !r) return fail(options.place_errors ? to_error(r.error()) : Error(r.error().message));
  return out;
}

// Reads a whole JSON text that a client sent, by the rules for such texts
// (client_text_options).
inline Result<JsonValue> read_client_json(std::string_view text, std::vector<DeepValue>* deep_values = nullptr) {
  return read_json<JsonValue>(text, ReadOptions{.text = client_text_options(deep_values)});
}

// ---------------------------------------------------------------------------
// Record keys, for a text that a reader reads as a parsed value, which keeps
// one value per key. `check_record_keys<K>(text)` reads the text against the
// keys of its records as `read_record` does: a key of a record given twice in
// one object is refused ("duplicate field `x`"), any other key is skipped with
// its value, and nothing else is checked (kinds, required keys and values are
// the reader's). K is a record whose fields are all defaulted and each a
// Skipped, a Keys<R> or a KeyList<R>, R being such a record in turn.

// The keys of record R where the value is an object; any other value is skipped.
template <typename R>
struct Keys {};

// The keys of each element of an array as Keys<R>; any other value is skipped.
template <typename R>
struct KeyList {};

template <typename R>
struct Codec<Keys<R>> {
  static constexpr std::string_view expecting = "any valid JSON value";
  static ReadResult<void> read(Source& src, Keys<R>&) {
    auto kind = src.peek();
    if (!kind) return read_fail(std::move(kind.error()));
    if (*kind != Kind::Object) return src.skip_value();
    R keys{};
    return read_record(src, keys);
  }
  static void write(Writer& w, const Keys<R>&) { w.null(); }
};

template <typename R>
struct Codec<KeyList<R>> {
  static constexpr std::string_view expecting = "any valid JSON value";
  static ReadResult<void> read(Source& src, KeyList<R>&) {
    auto kind = src.peek();
    if (!kind) return read_fail(std::move(kind.error()));
    if (*kind != Kind::Array) return src.skip_value();
    return detail::read_array(src, "a sequence", [](Source& s) {
      Keys<R> element;
      return Codec<Keys<R>>::read(s, element);
    });
  }
  static void write(Writer& w, const KeyList<R>&) { w.null(); }
};

// For the keys of an internally tagged record, whose tag (among all its keys)
// picks the keys of its variant: the members of the object in front in their
// order, a key as often as it stands, each value as its text; none when the
// value in front is no object (it is skipped).
using RawMembers = std::vector<std::pair<std::string, RawJson>>;
inline ReadResult<std::optional<RawMembers>> read_raw_members(Source& src) {
  auto kind = src.peek();
  if (!kind) return read_fail(std::move(kind.error()));
  if (*kind != Kind::Object) {
    if (auto skipped = src.skip_value(); !skipped) return read_fail(std::move(skipped.error()));
    return std::optional<RawMembers>();
  }
  RawMembers members;
  auto r = detail::read_map(src, "a map", [&](Source& s, std::string key) -> ReadResult<void> {
    RawJson value;
    if (auto v = Codec<RawJson>::read(s, value); !v) return v;
    members.emplace_back(std::move(key), std::move(value));
    return {};
  });
  if (!r) return read_fail(std::move(r.error()));
  return std::optional<RawMembers>(std::move(members));
}

// The member named `key`, if any: a key that stands twice is "duplicate field `key`".
inline ReadResult<const RawJson*> raw_member(const RawMembers& members, std::string_view key) {
  const RawJson* found = nullptr;
  for (const auto& [name, value] : members) {
    if (name != key) continue;
    if (found) return read_fail(ReadError{msg::duplicate_field(key)});
    found = &value;
  }
  return found;
}

// Refuses a key of `keys` that stands twice among the members.
inline ReadResult<void> refuse_repeated_members(const RawMembers& members, std::span<const std::string_view> keys) {
  for (std::string_view key : keys)
    if (auto one = raw_member(members, key); !one) return read_fail(std::move(one.error()));
  return {};
}

// Reads a member's text against the keys type K (Keys<R>, KeyList<R>, ...).
template <typename K>
ReadResult<void> read_member_keys(const RawJson& value) {
  JsonText src(value.text);
  K keys{};
  return Codec<K>::read(src, keys);
}

// Refuses a key of `keys` that stands twice among the members, then reads the
// member `inner`, when it is there, against the keys type K.
template <typename K>
ReadResult<void> check_members(const RawMembers& members, std::span<const std::string_view> keys,
                               std::string_view inner) {
  if (auto once = refuse_repeated_members(members, keys); !once) return once;
  auto value = raw_member(members, inner);
  if (!value) return read_fail(std::move(value.error()));
  if (*value) return read_member_keys<K>(**value);
  return {};
}

// Reads the text as the keys type K: fails with "duplicate field `x`" (no
// position) when a record object of the text repeats one of its record's keys.
// A text that does not read as JSON, or nests past the depth limit, passes:
// that is its parser's to report.
template <typename K>
Status check_keys(std::string_view text) {
  JsonText src(text);
  K keys{};
  auto r = Codec<K>::read(src, keys);
  if (r || r.error().syntax) return {};
  return fail(Error(std::move(r.error().message)));
}

// The same for a text whose value is a record R.
template <typename R>
Status check_record_keys(std::string_view text) {
  return check_keys<Keys<R>>(text);
}

// Reads one value of type T from an already parsed JSON value. Messages carry no position.
template <typename T>
Result<T> read_value(const nlohmann::json& value) {
  JsonTree src(value);
  T out{};
  if (auto r = Codec<T>::read(src, out); !r) return fail(to_error(r.error()));
  return out;
}

template <typename T>
Result<T> read_value(const JsonValue& value) {
  return read_value<T>(value.get());
}

// Appends the compact JSON text of `value` to `out`. Fails only where a value
// cannot be written (a path that is not valid UTF-8); `out` then holds a part.
template <typename T>
Status write_json(std::string& out, const T& value) {
  Writer w(out);
  Codec<T>::write(w, value);
  if (w.failed()) return fail(w.error());
  return {};
}

template <typename T>
Result<std::string> to_json_text(const T& value) {
  std::string out;
  if (auto r = write_json(out, value); !r) return fail(r.error());
  return out;
}

}  // namespace wendro::codec
