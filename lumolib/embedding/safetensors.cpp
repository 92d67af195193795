/*
 * Turns the bytes of a safetensors file into named float tensors. The length prefix bounds the
 * JSON header, the header is read into raw JSON values by name, and each value is then decoded
 * through the Record specialisation into an entry. An entry's dtype, byte range and shape must
 * agree before memory is reserved or tensor bytes are read, and the first bad entry fails the
 * whole parse. The file reader adds only a size-limited read in front of the parser.
 */
#include "lumolib/embedding/safetensors.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "lumolib/embedding/hub.hpp"
#include "wendro/codec/codec.hpp"

namespace lumolib::embedding {

// One tensor's header entry as written. The offsets count from the start of the tensor data, which
// is after the header, not from the start of the file.
struct SafetensorsEntry {
  std::string dtype;
  std::vector<std::uint64_t> shape;
  std::vector<std::uint64_t> data_offsets;
};

}  // namespace lumolib::embedding

namespace wendro::codec {
// Has to be declared before read_value is used with this type further down, which is why the
// library namespace is closed and reopened around it.
template <>
struct Record<lumolib::embedding::SafetensorsEntry> {
  using T = lumolib::embedding::SafetensorsEntry;
  static constexpr std::string_view display = "TensorInfo";
  static constexpr auto fields = std::tuple{
      required("dtype", &T::dtype),
      required("shape", &T::shape),
      required("data_offsets", &T::data_offsets),
  };
};
}  // namespace wendro::codec

namespace lumolib::embedding {

using wendro::fail;
using wendro::Result;

namespace {

// The header may not be larger than this (the format's own limit).
constexpr std::uint64_t kMaxHeaderBytes = 100'000'000;

// Widens an IEEE half to a float without loss by moving the exponent bias from 15 to 127. For
// 0x3c00 the exponent 15 becomes 127 and the mantissa is 0, giving 0x3f800000, which is 1.0.
float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  std::uint32_t exponent = (h >> 10) & 0x1fu;
  std::uint32_t mantissa = h & 0x3ffu;
  std::uint32_t bits;
  if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {  // subnormal: renormalise
      // A half subnormal is a normal float, so the mantissa is shifted until its implicit bit
      // appears, lowering the exponent each time. For 0x0001 that takes ten shifts, 113 falls to
      // 103, and the result is 2^-24. The loop ends because the mantissa is not zero here.
      exponent = 127 - 15 + 1;
      while ((mantissa & 0x400u) == 0) {
        mantissa <<= 1;
        --exponent;
      }
      mantissa &= 0x3ffu;
      bits = sign | (exponent << 23) | (mantissa << 13);
    }
  } else if (exponent == 0x1f) {
    // Infinity and NaN keep the all-ones exponent; a NaN also keeps its mantissa bits, so it
    // cannot turn into infinity.
    bits = sign | 0x7f800000u | (mantissa << 13);
  } else {
    bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
  }
  return std::bit_cast<float>(bits);
}

// Both loaders assemble the value byte by byte, so the pointer needs no alignment and the host's
// byte order does not matter.
std::uint16_t load_u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t load_u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

Result<NamedTensors> parse_safetensors(std::string_view bytes) {
  if (bytes.size() < 8) return fail("The safetensors file is shorter than its 8-byte header length");
  const auto* raw = reinterpret_cast<const unsigned char*>(bytes.data());
  std::uint64_t header_len = 0;
  // Little-endian: starting at byte 7 leaves byte 0 in the lowest place.
  for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | raw[i];
  if (header_len > kMaxHeaderBytes) return fail(fmt::format("The safetensors header length {} is too large", header_len));
  // Compared by subtraction, which cannot wrap because the size is at least 8 here.
  if (header_len > bytes.size() - 8)
    return fail(fmt::format("The safetensors header length {} runs past the end of the {}-byte file", header_len,
                            bytes.size()));
  std::string_view header = bytes.substr(8, header_len);
  std::string_view data = bytes.substr(8 + header_len);

  // Values stay undecoded at first, because __metadata__ does not have the form of a tensor entry
  // and must be skipped before decoding.
  auto entries = wendro::codec::read_json<std::map<std::string, wendro::codec::JsonValue>>(header);
  if (!entries) return tl::unexpected(std::move(entries.error()).context("The safetensors header is not readable"));

  NamedTensors out;
  for (const auto& [name, value] : *entries) {
    if (name == "__metadata__") continue;
    auto entry = wendro::codec::read_value<SafetensorsEntry>(value);
    if (!entry) return tl::unexpected(std::move(entry.error()).context(fmt::format("Tensor {}", name)));
    size_t width = 0;
    if (entry->dtype == "F32") width = 4;
    else if (entry->dtype == "F16" || entry->dtype == "BF16") width = 2;
    else
      return fail(fmt::format("Tensor {} has dtype {}; only F32, F16 and BF16 are supported", name, entry->dtype));
    if (entry->data_offsets.size() != 2)
      return fail(fmt::format("Tensor {} has {} data offsets, not 2", name, entry->data_offsets.size()));
    const std::uint64_t begin = entry->data_offsets[0], end = entry->data_offsets[1];
    if (begin > end || end > data.size())
      return fail(fmt::format("Tensor {} lies at bytes {}..{}, outside the {} bytes of tensor data", name, begin, end,
                              data.size()));
    // Starting from 1 makes an empty shape a scalar with one element. Shape [2, 3] in F32 gives 6
    // elements and needs 24 bytes.
    std::uint64_t count = 1;
    for (auto d : entry->shape) {
      // Dividing first keeps both count * d and the later count * width from overflowing. A zero
      // dimension skips the division and makes the count 0.
      if (d != 0 && count > std::numeric_limits<std::uint64_t>::max() / d / width)
        return fail(fmt::format("Tensor {} has a shape too large to hold: {}", name, shape_text(entry->shape)));
      count *= d;
    }
    // Exact equality also bounds the resize below: the element count cannot exceed what the bytes
    // present in the file can hold.
    if (count * width != end - begin)
      return fail(fmt::format("Tensor {} of shape {} and dtype {} needs {} bytes but its range holds {}", name,
                              shape_text(entry->shape), entry->dtype, count * width, end - begin));
    Tensor tensor;
    tensor.shape = entry->shape;
    tensor.values.resize(static_cast<size_t>(count));
    const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + begin;
    if (entry->dtype == "F32") {
      for (size_t i = 0; i < count; ++i) tensor.values[i] = std::bit_cast<float>(load_u32(p + 4 * i));
    } else if (entry->dtype == "F16") {
      for (size_t i = 0; i < count; ++i) tensor.values[i] = half_to_float(load_u16(p + 2 * i));
    } else {
      // A BF16 value is the upper half of an F32, so a shift is enough: 0x3f80 becomes 0x3f800000,
      // which is 1.0.
      for (size_t i = 0; i < count; ++i)
        tensor.values[i] = std::bit_cast<float>(static_cast<std::uint32_t>(load_u16(p + 2 * i)) << 16);
    }
    out.emplace(name, std::move(tensor));
  }
  return out;
}

Result<NamedTensors> read_safetensors_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  auto bytes = read_bounded_file(path, max_bytes);
  // Only a failed read has the path added to its message; a parse error is returned without it.
  if (!bytes) return tl::unexpected(std::move(bytes.error()).context("Failed to read " + path.string()));
  return parse_safetensors(*bytes);
}

}  // namespace lumolib::embedding
