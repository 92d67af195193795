/*
 * Finds passages of the project's Markdown documents that match a set of query texts, and renders
 * them as text. A search lists the files under `.box`, turns each into an indexed page with
 * vectors, runs every query over the same pages and merges the ranked lists into one. A file that
 * cannot be indexed becomes a message in the result, while a failed folder listing, a failed
 * vector step or a failed query ends the search with an error.
 */
#include "wendro/memory/documents.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "wendro/core/project_root.hpp"
#include "wendro/fetch/fetch_index.hpp"
#include "wendro/fetch/search.hpp"

namespace wendro::memory {

namespace {

// Files past this number in path order are not indexed; the search reports how many were left out
// in `skipped`.
constexpr std::size_t kDocFileCap = 500;

// A file of the documents folder as a page of the document index, with its
// chunk vectors. A file that cannot be read or converted is the inner error
// (the file is not searched); a page without vectors ends the search.
Result<Result<fetch::Page>> index_document_source(const std::string& source) {
  auto page = fetch::fetch_and_index_source(source);
  if (!page) return Result<fetch::Page>(fail(page.error()));
  if (auto vectors = fetch::ensure_page_vectors(*page); !vectors) return fail(vectors.error());
  return Result<fetch::Page>(std::move(*page));
}

// The view holds pointers into `pages`, so that vector must not change while the search runs. The
// passages found belong to this call, which is why their texts can be moved out.
Result<std::vector<DocPassage>> search_indexed_pages(const std::vector<fetch::Page>& pages, const std::string& query,
                                                     std::size_t limit) {
  std::vector<const fetch::Page*> view;
  view.reserve(pages.size());
  for (const auto& page : pages) view.push_back(&page);
  auto found = fetch::search_page_passages(view, query, limit);
  if (!found) return fail(found.error());
  std::vector<DocPassage> out;
  out.reserve(found->size());
  for (auto& passage : *found)
    out.push_back({std::move(passage.source), std::move(passage.section_path), std::move(passage.text), passage.score});
  return out;
}

}  // namespace

// Walks the tree with an explicit stack instead of recursion. One unreadable folder or entry fails
// the whole listing, so a caller does not mistake a partial list for a full one.
Result<std::vector<fs::path>> list_doc_files(const fs::path& folder) {
  std::vector<fs::path> files;
  std::vector<fs::path> stack{folder};
  while (!stack.empty()) {
    fs::path current = stack.back();
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(current, ec);
    if (ec) return fail(Error(ec.message()).context(fmt::format("read doc folder {}", current.string())));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail(Error(ec.message()));
      std::error_code kind;
      // The status is that of the entry itself, not of a link's target. Skipping links keeps the
      // walk inside `folder` and free of cycles.
      const fs::file_status status = it->symlink_status(kind);
      if (kind) return fail(Error(kind.message()));
      if (fs::is_symlink(status)) continue;
      const fs::path& path = it->path();
      if (fs::is_directory(status)) {
        stack.push_back(path);
      } else if (path.extension() == ".md" && !(current == folder && path.filename() == "README.md")) {
        files.push_back(path);
      }
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops before its
    // own check can run. This check catches that case.
    if (ec) return fail(Error(ec.message()));
  }
  // Directory order is unspecified; sorting makes the cut at the file cap pick the same files on
  // every run.
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<DocPassage> merge_doc_passages(const std::vector<std::vector<DocPassage>>& lists, std::size_t limit) {
  std::vector<DocPassage> kept;
  for (const auto& list : lists) {
    for (const auto& passage : list) {
      // A passage is the same when source and excerpt both match. The first copy keeps its place
      // and section path and only its score can rise: lists {A 0.4, B 0.7} and {A 0.6} give B 0.7,
      // A 0.6.
      auto same = std::find_if(kept.begin(), kept.end(), [&](const DocPassage& k) {
        return k.source == passage.source && k.excerpt == passage.excerpt;
      });
      if (same == kept.end()) {
        kept.push_back(passage);
      } else if (!std::isnan(passage.score) && (std::isnan(same->score) || passage.score > same->score)) {
        same->score = passage.score;
      }
    }
  }
  // The sort is stable, so equal scores stay in the order they were first found. Comparing raw NaN
  // scores would break the strict ordering the sort requires, hence the mapped key.
  std::stable_sort(kept.begin(), kept.end(), [](const DocPassage& a, const DocPassage& b) {
    // A total order: NaN above every number, as the float's bits order it.
    auto key = [](float f) { return std::isnan(f) ? std::numeric_limits<float>::infinity() : f; };
    return key(a.score) > key(b.score);
  });
  if (kept.size() > limit) kept.resize(limit);
  return kept;
}

Result<DocumentsResult> search_project_documents(const fs::path& workdir, const std::vector<std::string>& queries,
                                                 std::size_t limit) {
  DocumentsResult result;
  const fs::path root = project::find_project_root(workdir);
  const fs::path folder = root / ".box";
  std::error_code ec;
  // A project without the folder gives an empty result, not an error.
  if (!fs::is_directory(folder, ec)) return result;
  auto files = list_doc_files(folder);
  if (!files) return fail(files.error());
  if (files->size() > kDocFileCap) {
    // With 620 files, `skipped` becomes 120 and the first 500 stay. The count must be taken before
    // the resize.
    result.skipped = files->size() - kDocFileCap;
    files->resize(kDocFileCap);
  }
  std::vector<fetch::Page> pages;
  for (const auto& file : *files) {
    auto indexed = index_document_source("file://" + file.string());
    if (!indexed) return fail(indexed.error());
    auto& page = *indexed;
    // The outer result was checked above; this is the inner one, which concerns a single file, so
    // the loop goes on with the next.
    if (!page) {
      fs::path shown = file.lexically_relative(root);
      if (shown.empty() || shown.string().starts_with("..")) shown = file;
      result.not_searched.push_back(fmt::format("{}: {}", shown.string(), page.error().to_string()));
      continue;
    }
    pages.push_back(std::move(*page));
  }
  std::vector<std::vector<DocPassage>> lists;
  for (const auto& query : queries) {
    // Each query may fill the whole limit by itself; the merge removes duplicates across queries
    // and cuts to the limit again.
    auto found = search_indexed_pages(pages, query, limit);
    if (!found) return fail(found.error());
    lists.push_back(std::move(*found));
  }
  result.passages = merge_doc_passages(lists, limit);
  return result;
}

std::string render_doc_passages(const fs::path& project_root, const std::vector<DocPassage>& passages) {
  // The closing slash keeps a sibling folder from matching: with root `/a/app`, a source under
  // `/a/app2` keeps its full text.
  const std::string prefix = "file://" + project_root.string() + "/";
  std::string out;
  for (const auto& p : passages) {
    std::string title = p.source.starts_with(prefix) ? p.source.substr(prefix.size()) : p.source;
    for (const auto& heading : p.section_path) title += " > " + heading;
    // The score is shown as a rounded percentage: 0.837 prints as 84%.
    out += fmt::format("[project doc] {} (relevance {}%)\n{}\n\n", title,
                       static_cast<long long>(std::lround(p.score * 100.0f)), p.excerpt);
  }
  return out;
}

}  // namespace wendro::memory
