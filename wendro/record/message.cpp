/*
 * Converts messages and their attachments to and from JSON. ImageData and ImageSourceType are
 * tagged variants and are coded by hand: reading takes the tag, looks its name up in a table,
 * reads the payload that belongs to it and closes the variant. Attachments and messages are
 * described by field tables, and the attachments reach the hand-written codecs through their data
 * and source_type fields.
 */
#include "wendro/record/message.hpp"

namespace wendro::codec {

namespace {
// Position in each table is the numeric value of the matching Kind, used for casts when reading
// and, for image data, as an index when writing. Reordering a table or its enum alone would make
// saved names read back as another kind.
constexpr std::array<std::string_view, 2> kImageDataNames{"Base64", "Url"};
constexpr std::array<std::string_view, 3> kSourceNames{"File", "Clipboard", "Url"};

// The error for a bare name where the variant needs a payload, as in "File" without a path.
ReadError unit_variant_for_newtype() {
  return ReadError{msg::invalid_type(msg::found_unit_variant, "newtype variant")};
}

// Lets a variant without data also be spelled as an object: {"Clipboard":null} reads the same as
// "Clipboard", and a payload other than null is refused.
ReadResult<void> read_unit_value(Source& src) {
  auto kind = src.peek();
  if (!kind) return read_fail(std::move(kind.error()));
  if (*kind != Kind::Null) return read_fail(src.invalid_type("unit"));
  return src.read_null();
}
}  // namespace

ReadResult<void> Codec<record::ImageData>::read(Source& src, record::ImageData& out) {
  std::string scratch;
  auto tag = src.begin_variant(scratch);
  if (!tag) return read_fail(std::move(tag.error()));
  int index = detail::match_key(kImageDataNames, tag->name);
  // The name is checked before the bare form, so an unknown bare name is reported as unknown and
  // not as lacking its payload.
  if (index < 0) return read_fail(src.locate(ReadError{msg::unknown_variant(tag->name, kImageDataNames)}, Closing::None));
  if (tag->bare) return read_fail(unit_variant_for_newtype());
  out.kind = static_cast<record::ImageData::Kind>(index);
  if (auto r = Codec<std::string>::read(src, out.text); !r) return r;
  return src.end_variant();
}

// Gives an object with the kind as its only key, for example {"Base64":"QUJD"}.
void Codec<record::ImageData>::write(Writer& w, const record::ImageData& value) {
  w.raw('{');
  w.key(kImageDataNames[static_cast<std::size_t>(value.kind)]);
  w.string(value.text);
  w.raw('}');
}

ReadResult<void> Codec<record::ImageSourceType>::read(Source& src, record::ImageSourceType& out) {
  std::string scratch;
  auto tag = src.begin_variant(scratch);
  if (!tag) return read_fail(std::move(tag.error()));
  int index = detail::match_key(kSourceNames, tag->name);
  if (index < 0) return read_fail(src.locate(ReadError{msg::unknown_variant(tag->name, kSourceNames)}, Closing::None));
  auto kind = static_cast<record::ImageSourceType::Kind>(index);
  // Replaces the whole value, so a path left in a reused out cannot stay behind with Clipboard or
  // Url.
  out = record::ImageSourceType{kind, {}};
  if (tag->bare) {
    if (kind == record::ImageSourceType::Kind::File) return read_fail(unit_variant_for_newtype());
    // A bare name is complete in itself; only the object form goes on to end_variant.
    return {};
  }
  if (kind == record::ImageSourceType::Kind::File) {
    if (auto r = Codec<std::filesystem::path>::read(src, out.path); !r) return r;
  } else {
    if (auto r = read_unit_value(src); !r) return r;
  }
  return src.end_variant();
}

// Only File becomes an object. The other two are written as bare strings, though read takes their
// object form as well.
void Codec<record::ImageSourceType>::write(Writer& w, const record::ImageSourceType& value) {
  switch (value.kind) {
    case record::ImageSourceType::Kind::File:
      w.raw("{\"File\":");
      w.path(value.path);
      w.raw('}');
      break;
    case record::ImageSourceType::Kind::Clipboard: w.string("Clipboard"); break;
    case record::ImageSourceType::Kind::Url: w.string("Url"); break;
  }
}

}  // namespace wendro::codec

namespace wendro::codec {

template <>
struct Record<record::ImageAttachment> {
  using T = record::ImageAttachment;
  static constexpr std::string_view display = "ImageAttachment";
  static constexpr auto fields = std::tuple{
      required("data", &T::data),
      required("media_type", &T::media_type),
      required("source_type", &T::source_type),
      optional("dimensions", &T::dimensions),
      optional("size_bytes", &T::size_bytes),
  };
};

template <>
struct Record<record::VideoAttachment> {
  using T = record::VideoAttachment;
  static constexpr std::string_view display = "VideoAttachment";
  // Only duration_secs is marked to be left out when none; dimensions and size_bytes carry no such
  // mark.
  static constexpr auto fields = std::tuple{
      required("data", &T::data),
      required("media_type", &T::media_type),
      required("source_type", &T::source_type),
      optional("dimensions", &T::dimensions),
      optional("size_bytes", &T::size_bytes),
      optional("duration_secs", &T::duration_secs).omit_when_none(),
  };
};

template <>
struct Record<record::Message> {
  using T = record::Message;
  static constexpr std::string_view display = "Message";
  // Role, content and timestamp must be present. Of the rest, all but cached are left out when
  // they hold none, so a plain text message saves just four keys.
  static constexpr auto fields = std::tuple{
      required("role", &T::role),
      required("content", &T::content),
      required("timestamp", &T::timestamp),
      defaulted("cached", &T::cached),
      defaulted("cache_ttl", &T::cache_ttl).omit_when_none(),
      optional("tool_call_id", &T::tool_call_id).omit_when_none(),
      optional("name", &T::name).omit_when_none(),
      optional("tool_calls", &T::tool_calls).omit_when_none(),
      optional("provider_items", &T::provider_items).omit_when_none(),
      optional("images", &T::images).omit_when_none(),
      optional("videos", &T::videos).omit_when_none(),
      defaulted("thinking", &T::thinking).omit_when_none(),
      optional("id", &T::id).omit_when_none(),
  };
};

}  // namespace wendro::codec

WENDRO_RECORD_CODEC_DEFINE(wendro::record::ImageAttachment)
WENDRO_RECORD_CODEC_DEFINE(wendro::record::VideoAttachment)
WENDRO_RECORD_CODEC_DEFINE(wendro::record::Message)
