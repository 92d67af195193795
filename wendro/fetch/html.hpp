#pragma once
// HTML to Markdown-like text: the readable article where one is found, the
// whole page otherwise.
#include <string>
#include <string_view>

#include "wendro/fetch/chunker.hpp"

namespace wendro::fetch {

// The rendering width of converted HTML.
inline constexpr std::size_t kHtmlRenderWidth = 120;

ConvertedDocument convert_html(std::string_view bytes);

// The HTML fragment rendered as text (scripts, styles and attributes dropped).
std::string render_html_fragment(std::string_view html, std::size_t width = kHtmlRenderWidth);

}  // namespace wendro::fetch
