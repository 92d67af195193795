#pragma once
// The record web application's files as the build packs them into the
// program: served name, content type and bytes.
#include <span>
#include <string_view>

namespace wendro::ui {

struct EmbeddedAsset {
  std::string_view path;
  std::string_view content_type;
  std::string_view bytes;
};

std::span<const EmbeddedAsset> embedded_assets();

}  // namespace wendro::ui
