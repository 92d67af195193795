#pragma once
// The corpus of a session's instruction documents: which documents it keeps
// (size, count, reachability from the roots within the reference depth), their
// units, and the paths each unit applies to.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "wendro/record/session_records.hpp"
#include "wendro/session/inject_state.hpp"

namespace wendro::inject {

struct DocumentFile {
  std::string_view path;  // project-relative, '/' separated
  std::string_view hash;
  std::string_view text;
};

// Adds, refreshes or refuses one document and brings the whole corpus up to
// date. None: accepted.
std::optional<session::NotKeptReason> build_inject_corpus(session::InjectCorpus& corpus, const DocumentFile& file,
                                                          session::DocKind kind);

// Removes the document with that path and its units, then recomputes the
// depths, incoming references and patterns of what is left (documents only
// reachable through it go too). Nothing when the path is not a document.
void remove_document(session::InjectCorpus& corpus, std::string_view path);

const session::InjectUnit* find_unit(const session::InjectCorpus& corpus, std::string_view id);

// What the agent already holds in full: the files it loaded or read.
bool is_loaded_or_read(const session::InjectState& state, const record::SavedInject& saved, std::string_view path);

// The unit exists and the agent does not hold its document in full.
bool unit_available(const session::InjectState& state, const record::SavedInject& saved, std::string_view id);

// The anchor of a heading: ' ' and '-' as '-', '_' kept, letters and digits in
// lower case, everything else dropped.
std::string anchor_slug(std::string_view heading);

// The text of a refusal as the log shows it.
std::string_view not_kept_text(session::NotKeptReason reason);

}  // namespace wendro::inject
