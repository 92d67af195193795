#pragma once
// Conversion of fetched bytes to Markdown or plain text by content type.
#include <string>
#include <string_view>

#include "wendro/core/result.hpp"
#include "wendro/fetch/chunker.hpp"
#include "wendro/fetch/page.hpp"

namespace wendro::fetch {

// The largest source, and the largest member of a DOCX archive.
inline constexpr std::size_t kSizeLimit = 52'428'800;

Result<ConvertedDocument> convert_document(ContentType type, std::string bytes);

// The text of word/document.xml: paragraphs on lines of their own.
Result<std::string> extract_docx_text(std::string_view bytes);
Result<std::string> extract_pdf_text(std::string_view bytes);

}  // namespace wendro::fetch
