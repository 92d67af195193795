// Dispatch by content type, PDF text through poppler and DOCX text through
// libzip and a streaming expat reader.
#include "wendro/fetch/convert.hpp"

#include <memory>

#include <expat.h>
#include <fmt/format.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <zip.h>

#include "wendro/core/utf8.hpp"
#include "wendro/fetch/html.hpp"

namespace wendro::fetch {

namespace {

// Replaces poppler's own error output, which would otherwise go to stderr for damaged files.
void quiet_poppler(const std::string&, void*) {}

// The parser is created without namespace handling, so names arrive with their prefix: "w:p"
// becomes "p". The prefix itself is not checked.
std::string_view local_name(const XML_Char* name) {
  std::string_view n(name);
  const auto colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

struct DocxReader {
  std::string out;
  // True between the start and end of a "t" element. Other character data, such as the white space
  // between elements, is left out.
  bool in_text = false;

  static void on_start(void* data, const XML_Char* name, const XML_Char**) {
    auto* self = static_cast<DocxReader*>(data);
    const std::string_view local = local_name(name);
    if (local == "p") {
      // The break goes before a paragraph, not after it, so the text neither starts with one nor
      // gets one after the last paragraph.
      if (!self->out.empty()) self->out += '\n';
    } else if (local == "br" || local == "tab") {
      self->out += ' ';
    } else if (local == "t") {
      self->in_text = true;
    }
  }
  static void on_end(void* data, const XML_Char* name) {
    if (local_name(name) == "t") static_cast<DocxReader*>(data)->in_text = false;
  }
  static void on_text(void* data, const XML_Char* text, int length) {
    auto* self = static_cast<DocxReader*>(data);
    if (self->in_text) self->out.append(text, static_cast<std::size_t>(length));
  }
  // A document type declaration is refused outright: the body of a word
  // processing document never has one, and it is what entity tricks need.
  static void on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    // Here `data` is the parser, not the reader. Stopping with XML_FALSE cannot be resumed and
    // makes XML_Parse fail with XML_ERROR_ABORTED, which extract_docx_text turns into its own
    // message.
    XML_StopParser(static_cast<XML_Parser>(data), XML_FALSE);
  }
};

std::string zip_error_text(zip_error_t* error) { return zip_error_strerror(error); }

}  // namespace

Result<std::string> extract_pdf_text(std::string_view bytes) {
  poppler::set_debug_error_function(quiet_poppler, nullptr);
  // Poppler reads from the caller's buffer without copying it, so `bytes` must outlive the
  // document. That holds because the document ends with this function.
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!doc) return fail(Error("the document is damaged or not a PDF").context("Failed to extract text from PDF"));
  if (doc->is_locked()) return fail(Error("the document is encrypted").context("Failed to extract text from PDF"));
  std::string text;
  const int pages = doc->pages();
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    // A page that cannot be created is left out and the rest are still read.
    if (!page) continue;
    const poppler::byte_array utf8 = page->text().to_utf8();
    // Pages are parted by a blank line, so three pages give "A\n\nB\n\nC". A page without text
    // still adds its separator.
    if (i > 0) text += "\n\n";
    text.append(utf8.data(), utf8.size());
  }
  return utf8::lossy(text);
}

Result<std::string> extract_docx_text(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the buffer with the caller: libzip does not free it, and it must stay valid while
  // the archive is open.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    // Copied before zip_error_fini, which frees the memory the message may live in.
    std::string cause = zip_error_text(&error);
    zip_error_fini(&error);
    return fail(Error(cause).context("Failed to open DOCX as ZIP archive"));
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!archive) {
    std::string cause = zip_error_text(&error);
    zip_error_fini(&error);
    // A failed open leaves the source with the caller. After a successful one the archive owns it,
    // and freeing it here would free it twice.
    zip_source_free(source);
    return fail(Error(cause).context("Failed to open DOCX as ZIP archive"));
  }
  zip_error_fini(&error);
  // The archive is only read, so it is discarded without writing. It is declared before
  // file_closer, so the entry is closed first and the archive after it.
  std::unique_ptr<zip_t, void (*)(zip_t*)> closer(archive, [](zip_t* z) { zip_discard(z); });
  const zip_int64_t index = zip_name_locate(archive, "word/document.xml", ZIP_FL_ENC_RAW);
  if (index < 0) return fail(Error(zip_strerror(archive)).context("DOCX missing word/document.xml"));
  zip_stat_t stat;
  zip_stat_init(&stat);
  // Refuses an entry by its declared size before anything is unpacked. The size may be absent, so
  // the read loop counts the real bytes as well.
  if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) &&
      stat.size > kSizeLimit)
    return fail(fmt::format("Error parsing DOCX XML: word/document.xml is larger than {} bytes", kSizeLimit));
  zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0);
  if (!file) return fail(Error(zip_strerror(archive)).context("DOCX missing word/document.xml"));
  std::unique_ptr<zip_file_t, void (*)(zip_file_t*)> file_closer(file, [](zip_file_t* f) { zip_fclose(f); });

  std::unique_ptr<std::remove_pointer_t<XML_Parser>, void (*)(XML_Parser)> parser(XML_ParserCreate(nullptr),
                                                                                   XML_ParserFree);
  if (!parser) return fail("Error parsing DOCX XML: out of memory");
  DocxReader reader;
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetStartDoctypeDeclHandler(parser.get(), DocxReader::on_doctype);
  // From here the handlers get the parser as their argument, and XML_SetUserData below sets only
  // what XML_GetUserData returns.
  XML_UseParserAsHandlerArg(parser.get());
  XML_SetUserData(parser.get(), &reader);
  // Handlers get the parser (the doctype handler stops it) and find the
  // reader through the user data.
  XML_SetElementHandler(
      parser.get(),
      [](void* p, const XML_Char* name, const XML_Char** attrs) {
        DocxReader::on_start(XML_GetUserData(static_cast<XML_Parser>(p)), name, attrs);
      },
      [](void* p, const XML_Char* name) { DocxReader::on_end(XML_GetUserData(static_cast<XML_Parser>(p)), name); });
  XML_SetCharacterDataHandler(parser.get(), [](void* p, const XML_Char* text, int length) {
    DocxReader::on_text(XML_GetUserData(static_cast<XML_Parser>(p)), text, length);
  });

  std::size_t total = 0;
  char buffer[64 * 1024];
  while (true) {
    const zip_int64_t got = zip_fread(file, buffer, sizeof buffer);
    if (got < 0)
      return fail(fmt::format("Error parsing DOCX XML: {}", zip_file_strerror(file)));
    total += static_cast<std::size_t>(got);
    // Checked before the block is parsed, so the reader never sees data past the limit, however
    // small the packed entry is.
    if (total > kSizeLimit)
      return fail(fmt::format("Error parsing DOCX XML: word/document.xml is larger than {} bytes", kSizeLimit));
    // A read of zero bytes is the end of the entry. It is still passed on as the final, empty
    // block, so that expat reports a document that breaks off before its root element is closed.
    const bool last = got == 0;
    if (XML_Parse(parser.get(), buffer, static_cast<int>(got), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
      const XML_Error code = XML_GetErrorCode(parser.get());
      if (code == XML_ERROR_ABORTED) return fail("Error parsing DOCX XML: a document type declaration is not allowed");
      return fail(fmt::format("Error parsing DOCX XML: {} at line {}", XML_ErrorString(code),
                              XML_GetCurrentLineNumber(parser.get())));
    }
    if (last) break;
  }
  // A member is not moved implicitly on return, so without std::move the whole text would be
  // copied.
  return std::move(reader.out);
}

Result<ConvertedDocument> convert_document(ContentType type, std::string bytes) {
  switch (type) {
    case ContentType::Markdown:
    case ContentType::PlainText:
      // Invalid UTF-8 does not fail the conversion. PDF and DOCX text takes the same path from
      // here on, so title, hash and chunks are made alike.
      return build_text_document(utf8::lossy(bytes));
    case ContentType::Pdf: {
      auto text = extract_pdf_text(bytes);
      if (!text) return fail(text.error());
      return build_text_document(std::move(*text));
    }
    case ContentType::Docx: {
      auto text = extract_docx_text(bytes);
      if (!text) return fail(text.error());
      return build_text_document(std::move(*text));
    }
    case ContentType::Html:
      return convert_html(bytes);
  }
  // Reached only for a value outside the listed types, which is treated as HTML. Leaving out a
  // default case lets the compiler warn when a new type has no case.
  return convert_html(bytes);
}

}  // namespace wendro::fetch
