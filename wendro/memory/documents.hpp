#pragma once
// The project's reference documents: Markdown files under `.box` at the
// project root, searched beside the notes and lessons.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "wendro/core/result.hpp"

namespace wendro::memory {

namespace fs = std::filesystem;

// One passage of an indexed document, as the document index ranks it.
struct DocPassage {
  std::string source;                     // the page's source text ("file://<path>")
  std::vector<std::string> section_path;  // headings above the passage, outermost first
  std::string excerpt;
  float score = 0.0f;
};

struct DocumentsResult {
  std::vector<DocPassage> passages;
  std::vector<std::string> not_searched;  // one message per file that could not be read
  std::size_t skipped = 0;                // files past the cap
};

// The `.md` files under `folder`, links never followed, the `README.md`
// directly in it left out; sorted by path.
Result<std::vector<fs::path>> list_doc_files(const fs::path& folder);

// The passages of every query text, a passage found twice kept once with its
// better score; best first, at most `limit`.
std::vector<DocPassage> merge_doc_passages(const std::vector<std::vector<DocPassage>>& lists, std::size_t limit);

// The documents under `<project root>/.box` searched with each query text.
Result<DocumentsResult> search_project_documents(const fs::path& workdir, const std::vector<std::string>& queries,
                                                 std::size_t limit);

// The "[project doc]" lines of the passages.
std::string render_doc_passages(const fs::path& project_root, const std::vector<DocPassage>& passages);

}  // namespace wendro::memory
