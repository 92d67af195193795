// The own members of request.before and turn.end.
#include "wendro/hooks/event_codec.hpp"

namespace wendro::codec {

// Reads a variant that carries no data and gives its position in `names`. `index` is set before
// the payload is checked, so it means something only when the result is a success.
ReadResult<void> read_unit_name(Source& src, std::span<const std::string_view> names, std::size_t& index) {
  std::string scratch;
  auto tag = src.begin_variant(scratch);
  if (!tag) return read_fail(std::move(tag.error()));
  int found = detail::match_key(names, tag->name);
  if (found < 0) return read_fail(msg::unknown_variant(tag->name, names));
  index = static_cast<std::size_t>(found);
  // A bare name has no payload and no enclosing variant to close, hence the return without
  // end_variant.
  if (tag->bare) return {};
  auto kind = src.peek();
  if (!kind) return read_fail(std::move(kind.error()));
  // The wrapped form allows null or an empty object as its payload. An object with even one key
  // fails, as does a value of another kind.
  if (*kind == Kind::Null) {
    if (auto r = src.read_null(); !r) return r;
  } else if (*kind == Kind::Object) {
    if (auto r = src.begin_object(); !r) return r;
    std::string key_scratch;
    std::string_view key;
    auto more = src.next_key(key_scratch, key);
    if (!more) return read_fail(std::move(more.error()));
    if (*more) return read_fail(msg::invalid_type(msg::found_map, "unit"));
    if (auto r = src.end_object(); !r) return r;
  } else {
    return read_fail(src.invalid_type("unit"));
  }
  return src.end_variant();
}

}  // namespace wendro::codec

namespace wendro::hooks::reading {

template codec::ReadResult<void> read_own<RequestBeforeParams>(const nlohmann::json&, EventPayload&);
template codec::ReadResult<void> read_own<TurnEndParams>(const nlohmann::json&, EventPayload&);

}  // namespace wendro::hooks::reading
