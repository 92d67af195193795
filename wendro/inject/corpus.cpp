/*
 * Maintains the set of documents that can be injected, their units, and the references between
 * them. build_inject_corpus and remove_document change the set, and each change is followed by
 * bring_up_to_date, which recomputes depths, incoming references and patterns from the whole
 * corpus. Documents of a kind other than `referenced` are roots; a referenced document stays only
 * while a chain of references from a root reaches it within the depth limit. The queries at the
 * end combine the units with what a session has already loaded or read.
 */
#include "wendro/inject/corpus.hpp"

#include <algorithm>
#include <deque>

#include <unicode/ustring.h>

#include "wendro/core/utf8.hpp"
#include "wendro/inject/refs.hpp"
#include "wendro/inject/units.hpp"

namespace wendro::inject {

namespace {

using session::DocKind;
using session::InjectCorpus;
using session::InjectDocument;
using session::NotKeptReason;

bool is_root(const InjectDocument& document) { return document.kind != DocKind::referenced; }

// Removes the document and the units it still owns, but leaves the derived data of the others as
// it was. Callers must run bring_up_to_date, or the rest of it, afterwards.
void drop_document(InjectCorpus& corpus, std::string_view path) {
  const auto it = corpus.documents.find(path);
  if (it == corpus.documents.end()) return;
  for (const std::string& id : it->second.unit_ids) {
    // A unit replaced by a namesake of another document stays with it.
    const auto unit = corpus.units.find(id);
    if (unit != corpus.units.end() && unit->second.path == path) corpus.units.erase(unit);
  }
  corpus.documents.erase(it);
}

// The document a reference leads to: its first candidate that is a document.
const std::string* reference_target(const InjectCorpus& corpus, const session::DocReference& reference) {
  for (const std::string& candidate : reference.candidates)
    if (auto it = corpus.documents.find(candidate); it != corpus.documents.end()) return &it->first;
  return nullptr;
}

// A breadth-first walk from all roots, so the first depth found for a document is its smallest.
// With `max_depth` 2 and a chain root, a, b, c, the depths are 0, 1 and 2, and c is dropped as
// unreached.
void recompute_depths(InjectCorpus& corpus) {
  std::map<std::string, std::uint64_t, std::less<>> depth;
  std::deque<std::string> queue;
  for (const auto& [path, document] : corpus.documents) {
    if (!is_root(document)) continue;
    depth[path] = 0;
    queue.push_back(path);
  }
  while (!queue.empty()) {
    const std::string path = std::move(queue.front());
    queue.pop_front();
    const std::uint64_t d = depth[path];
    if (d >= corpus.max_depth) continue;
    for (const session::DocReference& reference : corpus.documents.at(path).references) {
      const std::string* target = reference_target(corpus, reference);
      // Skipping documents that already have a depth also ends the walk when references form a
      // circle.
      if (!target || depth.contains(*target)) continue;
      depth[*target] = d + 1;
      queue.push_back(*target);
    }
  }
  // The paths are collected first because drop_document erases from the map this loop walks over.
  std::vector<std::string> unreached;
  for (const auto& [path, document] : corpus.documents)
    if (!depth.contains(path)) unreached.push_back(path);
  for (const std::string& path : unreached) drop_document(corpus, path);
  for (auto& [path, document] : corpus.documents) document.depth = depth[path];
}

// Any heading of the path may match, so a reference to a section also reaches the units nested
// under it.
bool heading_path_has_anchor(const session::InjectUnit& unit, std::string_view fragment) {
  for (const std::string& heading : unit.headings)
    if (anchor_slug(heading) == fragment) return true;
  return false;
}

// Rebuilt from nothing on each call, so references from removed documents disappear. A reference
// without a fragment counts for every unit of its target.
void recompute_incoming(InjectCorpus& corpus) {
  for (auto& [id, unit] : corpus.units) unit.incoming.clear();
  for (const auto& [path, document] : corpus.documents) {
    for (const session::DocReference& reference : document.references) {
      const std::string* target = reference_target(corpus, reference);
      if (!target) continue;
      for (const std::string& id : corpus.documents.at(*target).unit_ids) {
        const auto unit = corpus.units.find(id);
        if (unit == corpus.units.end()) continue;
        if (reference.fragment && !heading_path_has_anchor(unit->second, *reference.fragment)) continue;
        unit->second.incoming.push_back({reference.path, reference.quote, reference.line});
      }
    }
  }
}

// Keeps the order of first appearance and ignores repeats.
void add_pattern(std::vector<std::string>& patterns, std::string pattern) {
  if (std::find(patterns.begin(), patterns.end(), pattern) == patterns.end()) patterns.push_back(std::move(pattern));
}

// Joins the paths the unit mentions, the glob of its location if it is scoped, and the paths in
// quotes that refer to it. It reads `incoming`, which must be current.
void recompute_patterns(InjectCorpus& corpus) {
  for (auto& [id, unit] : corpus.units) {
    std::vector<std::string> patterns;
    for (const std::string& mention : unit.mentions) add_pattern(patterns, mention);
    if (unit.scoped)
      if (auto glob = doc_scope_glob(unit.path)) add_pattern(patterns, std::move(*glob));
    for (const session::IncomingReference& incoming : unit.incoming)
      for (std::string& mention : extract_path_mentions(incoming.quote)) add_pattern(patterns, std::move(mention));
    unit.patterns = std::move(patterns);
  }
}

// The order is required: recompute_depths may drop documents whose references must not be counted,
// and patterns are drawn from the incoming references.
void bring_up_to_date(InjectCorpus& corpus) {
  recompute_depths(corpus);
  recompute_incoming(corpus);
  recompute_patterns(corpus);
}

// Takes the UTF-8 bytes of one character, which need at most two UTF-16 units. The output buffers
// are larger because lowercasing can lengthen a character: U+0130 becomes "i" plus a combining
// dot. The empty locale selects ICU's root rules, so results do not vary with the system's
// language. On failure the piece is returned unchanged.
std::string lower_case(std::string_view piece) {
  UChar in[4];
  int32_t in_length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(in, 4, &in_length, piece.data(), static_cast<int32_t>(piece.size()), &status);
  if (U_FAILURE(status)) return std::string(piece);
  UChar out[16];
  const int32_t out_length = u_strToLower(out, 16, in, in_length, "", &status);
  if (U_FAILURE(status)) return std::string(piece);
  char bytes[64];
  int32_t byte_length = 0;
  u_strToUTF8(bytes, sizeof bytes, &byte_length, out, out_length, &status);
  if (U_FAILURE(status)) return std::string(piece);
  return std::string(bytes, static_cast<std::size_t>(byte_length));
}

}  // namespace

std::string_view not_kept_text(NotKeptReason reason) {
  switch (reason) {
    case NotKeptReason::over_size: return "file is over the size limit";
    case NotKeptReason::corpus_full: return "corpus already holds the maximum number of files";
    case NotKeptReason::unreachable: return "no document within the depth limit refers to this file";
  }
  return {};
}

// "Set-up: Step 2" becomes "set-up-step-2". Other punctuation is dropped and each space gives its
// own hyphen, so "A & B" becomes "a--b". Invalid bytes are skipped.
std::string anchor_slug(std::string_view heading) {
  std::string slug;
  const auto* p = reinterpret_cast<const unsigned char*>(heading.data());
  for (std::size_t i = 0; i < heading.size();) {
    const auto d = utf8::decode(p + i, heading.size() - i);
    const std::string_view piece = heading.substr(i, d.length);
    i += d.length;
    if (!d.valid) continue;
    if (d.scalar == U' ' || d.scalar == U'-')
      slug += '-';
    else if (d.scalar == U'_')
      slug += '_';
    else if (is_letter_or_digit(d.scalar))
      slug += lower_case(piece);
  }
  return slug;
}

// Adds or replaces one document. Returns nothing when it is held afterwards, otherwise the reason,
// which is also recorded in `rejected`.
std::optional<NotKeptReason> build_inject_corpus(InjectCorpus& corpus, const DocumentFile& file, DocKind kind) {
  const std::string path(file.path);
  // A refused new version also removes the old one, so the corpus does not go on offering text the
  // file no longer has.
  const auto refuse = [&](NotKeptReason reason) -> std::optional<NotKeptReason> {
    if (corpus.documents.contains(path)) {
      drop_document(corpus, path);
      bring_up_to_date(corpus);
    }
    corpus.rejected[path] = reason;
    return reason;
  };
  if (file.text.size() > corpus.max_file_bytes) return refuse(NotKeptReason::over_size);
  const auto existing = corpus.documents.find(path);
  // The kind is compared too, since it decides whether the document is a root and whether its
  // units are scoped.
  if (existing != corpus.documents.end() && existing->second.hash == file.hash && existing->second.kind == kind) {
    corpus.rejected.erase(path);
    return std::nullopt;
  }
  // Only a new path is refused when the corpus is full; replacing a held document does not raise
  // the count.
  if (existing == corpus.documents.end() && corpus.documents.size() >= corpus.max_files)
    return refuse(NotKeptReason::corpus_full);

  // From here on `existing` must not be used, because this erases the entry it points to.
  drop_document(corpus, path);
  corpus.missing.erase(path);
  InjectDocument document{.hash = std::string(file.hash),
                          .references = collect_doc_references(path, file.text),
                          .depth = 0,
                          .kind = kind};
  for (session::InjectUnit& unit :
       build_document_units(path, file.text, corpus.max_unit_tokens, corpus.min_section_tokens)) {
    unit.scoped = kind == DocKind::nested;
    document.unit_ids.push_back(unit.id);
    // The id is copied first because the unit is moved in the same call. A unit with an equal id
    // from another document is replaced, and drop_document then leaves it to its new owner.
    std::string id = unit.id;
    corpus.units.insert_or_assign(std::move(id), std::move(unit));
  }
  corpus.documents.emplace(path, std::move(document));
  bring_up_to_date(corpus);
  // bring_up_to_date may just have dropped this document, if it is a referenced one that no root
  // reaches.
  if (!corpus.documents.contains(path)) {
    corpus.rejected[path] = NotKeptReason::unreachable;
    return NotKeptReason::unreachable;
  }
  corpus.rejected.erase(path);
  return std::nullopt;
}

// Can remove more than the named document: those reached only through it go as well.
void remove_document(InjectCorpus& corpus, std::string_view path) {
  if (!corpus.documents.contains(path)) return;
  drop_document(corpus, path);
  bring_up_to_date(corpus);
}

// The pointer leads into the corpus and holds only until that unit is erased.
const session::InjectUnit* find_unit(const InjectCorpus& corpus, std::string_view id) {
  const auto it = corpus.units.find(std::string(id));
  return it == corpus.units.end() ? nullptr : &it->second;
}

bool is_loaded_or_read(const session::InjectState& state, const record::SavedInject& saved, std::string_view path) {
  const std::string key(path);
  return saved.loaded.contains(key) || state.read.contains(key);
}

// False without a corpus, for an unknown id, and for a unit whose whole document the session has
// already loaded or read.
bool unit_available(const session::InjectState& state, const record::SavedInject& saved, std::string_view id) {
  if (!state.corpus) return false;
  const session::InjectUnit* unit = find_unit(*state.corpus, id);
  return unit && !is_loaded_or_read(state, saved, unit->path);
}

}  // namespace wendro::inject
