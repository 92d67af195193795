// The embedded files of the record web application, served from memory.
//
// The application itself is not built yet: the page is a short placeholder
// under the asset names the application will use, so that the addresses,
// content types and cache rules already hold.
#include <array>

#include "wendro/ui/api.hpp"

namespace wendro::ui {

namespace {

constexpr std::string_view kIndexPage = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Wendro record</title>
<link rel="icon" href="/favicon.svg" type="image/svg+xml">
<link rel="stylesheet" href="/assets/style-DqQZcRiT.css">
<script type="module" src="/assets/index-DN6Up_1l.js"></script>
</head>
<body>
<main id="app">
<h1>Wendro record</h1>
<p id="status">The record pages are not part of this build yet. The API under <code>/v1</code> answers already.</p>
</main>
</body>
</html>
)";

constexpr std::string_view kScript = R"(// Placeholder of the record web application: keeps the key out of the
// address bar and asks the server which kind it is.
const match = location.hash.match(/key=([A-Za-z0-9_-]{43})/);
if (match) {
  sessionStorage.setItem("wendro-key", match[1]);
  history.replaceState(null, "", location.pathname + location.search);
}
const key = sessionStorage.getItem("wendro-key");
if (key) {
  fetch("/v1/me", { headers: { Authorization: "Bearer " + key } })
    .then((r) => r.json())
    .then((me) => {
      const status = document.getElementById("status");
      if (status && me.version) status.textContent += " Server version " + me.version + ".";
    })
    .catch(() => {});
}
)";

constexpr std::string_view kStyle = R"(body{font-family:"IBM Plex Sans",system-ui,sans-serif;margin:2rem;color:#1d1d1f}
code{font-family:"IBM Plex Mono",monospace}
)";

constexpr std::string_view kFavicon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16"><rect width="16" height="16" rx="3" fill="#2d5b8a"/><path d="M3 4l2 8 3-6 3 6 2-8" stroke="#fff" fill="none" stroke-width="1.5"/></svg>)";

// The font files come with the web application; until then each name holds
// an empty font body.
constexpr std::string_view kNoFont = "";

struct Entry {
  std::string_view path;
  std::string_view content_type;
  std::string_view bytes;
};

constexpr std::array<Entry, 8> kAssets{{
    {"/assets/ibm-plex-mono-latin-400-normal-DMJ8VG8y.woff2", "font/woff2", kNoFont},
    {"/assets/ibm-plex-mono-latin-600-normal-BgSNZQsw.woff2", "font/woff2", kNoFont},
    {"/assets/ibm-plex-sans-latin-400-normal-CDDApCn2.woff2", "font/woff2", kNoFont},
    {"/assets/ibm-plex-sans-latin-600-normal-CuJfVYMP.woff2", "font/woff2", kNoFont},
    {"/assets/index-DN6Up_1l.js", "text/javascript; charset=utf-8", kScript},
    {"/assets/style-DqQZcRiT.css", "text/css; charset=utf-8", kStyle},
    {"/favicon.svg", "image/svg+xml", kFavicon},
    {"/index.html", "text/html; charset=utf-8", kIndexPage},
}};

}  // namespace

std::optional<StaticAsset> serve_static_asset(std::string_view path) {
  if (path == "/") path = "/index.html";
  for (const auto& asset : kAssets) {
    if (asset.path != path) continue;
    std::string_view cache =
        path.starts_with("/assets/") ? "public, max-age=31536000, immutable" : "no-store";
    return StaticAsset{asset.bytes, asset.content_type, cache};
  }
  return std::nullopt;
}

}  // namespace wendro::ui
