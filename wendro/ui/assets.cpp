// The embedded files of the record web application, served from memory. The
// table comes from the build (wendro/ui/app/embed.cmake), so the names the
// index page asks for are exactly the names served here.
#include "wendro/ui/api.hpp"
#include "wendro/ui/embedded_assets.hpp"

namespace wendro::ui {

std::optional<StaticAsset> serve_static_asset(std::string_view path) {
  if (path == "/") path = "/index.html";
  for (const auto& asset : embedded_assets()) {
    if (asset.path != path) continue;
    // Hashed names never change their content; the index page and the icon do.
    std::string_view cache =
        path.starts_with("/assets/") ? "public, max-age=31536000, immutable" : "no-store";
    return StaticAsset{asset.bytes, asset.content_type, cache};
  }
  return std::nullopt;
}

}  // namespace wendro::ui
