#pragma once
// The built-in embedding model: one hub repository at one commit, fixed at
// build time. Vectors stored on disk are stamped with the revision, so a
// build pinned to another commit recomputes them.
#include <cstddef>
#include <string_view>

namespace wendro::memory {

inline constexpr std::string_view kEmbeddingModelRepository = "zanth/sentrel-embed";
inline constexpr std::string_view kEmbeddingModelRevision = "8b6d3c1f0e7a2d94c5b1e6f3a70d2c8e9f41b5a6";
inline constexpr std::size_t kEmbeddingDimension = 384;

}  // namespace wendro::memory
