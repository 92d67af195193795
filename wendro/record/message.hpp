/*
 * Defines messages and attachments as plain values that own their data and compare member by
 * member. A message may carry lists of pictures and clips, and each of these joins an ImageData
 * with an ImageSourceType. Those two have codecs declared in full here because they are saved as
 * tagged variants, while the other types use the record macro.
 */
#pragma once
// The conversation messages of the saved record, with their attachments.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wendro/codec/codec.hpp"

namespace wendro::record {

// The content of a picture or clip: inline (base64) or by address.
struct ImageData {
  enum class Kind { Base64, Url };
  Kind kind = Kind::Base64;
  std::string text;
  bool operator==(const ImageData&) const = default;
};

// Where a picture or clip came from; File carries its path.
struct ImageSourceType {
  // Url is 2 here but 1 in ImageData::Kind, so a value of one enum must not be cast to the other.
  enum class Kind { File, Clipboard, Url };
  Kind kind = Kind::Clipboard;
  // Equality looks at the path for every kind, so it should stay empty unless the kind is File.
  std::filesystem::path path;  // File only
  bool operator==(const ImageSourceType&) const = default;
};

struct ImageAttachment {
  ImageData data;
  std::string media_type;
  ImageSourceType source_type;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> dimensions;
  std::optional<std::uint64_t> size_bytes;
  bool operator==(const ImageAttachment&) const = default;
};

struct VideoAttachment {
  ImageData data;
  std::string media_type;
  ImageSourceType source_type;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> dimensions;
  std::optional<std::uint64_t> size_bytes;
  std::optional<double> duration_secs;
  bool operator==(const VideoAttachment&) const = default;
};

struct Message {
  std::string role;
  std::string content;
  std::uint64_t timestamp = 0;
  bool cached = false;
  std::optional<std::string> cache_ttl;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> name;
  // Held as generic JSON, as are provider_items and thinking, so this type sets no layout for
  // them.
  std::optional<codec::JsonValue> tool_calls;
  std::optional<codec::JsonValue> provider_items;
  // None and an empty list are different states: they compare unequal, and only none drops the key
  // on a save.
  std::optional<std::vector<ImageAttachment>> images;
  std::optional<std::vector<VideoAttachment>> videos;
  std::optional<codec::JsonValue> thinking;
  std::optional<std::string> id;
  bool operator==(const Message&) const = default;
};

}  // namespace wendro::record

namespace wendro::codec {

template <>
struct Codec<record::ImageData> {
  static constexpr std::string_view expecting = "enum ImageData";
  static ReadResult<void> read(Source& src, record::ImageData& out);
  static void write(Writer& w, const record::ImageData& value);
};

template <>
struct Codec<record::ImageSourceType> {
  static constexpr std::string_view expecting = "enum ImageSourceType";
  static ReadResult<void> read(Source& src, record::ImageSourceType& out);
  static void write(Writer& w, const record::ImageSourceType& value);
};

}  // namespace wendro::codec

WENDRO_RECORD_CODEC(wendro::record::ImageAttachment);
WENDRO_RECORD_CODEC(wendro::record::VideoAttachment);
WENDRO_RECORD_CODEC(wendro::record::Message);
