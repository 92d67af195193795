#pragma once
// A reader of safetensors checkpoints: an 8-byte little-endian header length,
// a JSON header naming each tensor's dtype, shape and byte range, then the
// tensor bytes. F32, F16 and BF16 tensors are read as 32-bit floats. The bytes
// come from the network: every length, range and shape is checked before use.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "wendro/core/result.hpp"

namespace lumolib::embedding {

struct Tensor {
  std::vector<std::uint64_t> shape;
  std::vector<float> values;  // row-major
};

using NamedTensors = std::unordered_map<std::string, Tensor>;

// The tensors of a whole safetensors file held in memory.
wendro::Result<NamedTensors> parse_safetensors(std::string_view bytes);
// Reads the file (at most `max_bytes`) and parses it.
wendro::Result<NamedTensors> read_safetensors_file(const std::filesystem::path& path,
                                                   std::uint64_t max_bytes = 64ull << 30);

// "[2, 3]"
inline std::string shape_text(const std::vector<std::uint64_t>& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

}  // namespace lumolib::embedding
