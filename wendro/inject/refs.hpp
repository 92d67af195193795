#pragma once
// Paths in instruction documents: the relative-path join, the path mentions
// of a text, the folder scope of a nested document and the references of a
// document to other documents.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/session/inject_state.hpp"

namespace wendro::inject {

// `relative` joined onto the folder `base`, both '/' separated; none when
// ".." climbs above the root or nothing is left.
std::optional<std::string> join_relative_path(std::string_view base, std::string_view relative);

// The project-relative file paths, folders (ending in '/') and globs the
// text names, in order of first appearance.
std::vector<std::string> extract_path_mentions(std::string_view text);

// "<folder>/**" for a path with a folder; none for a path without one.
std::optional<std::string> doc_scope_glob(std::string_view path);

// The references to other documents in the document at `path`.
std::vector<session::DocReference> collect_doc_references(std::string_view path, std::string_view text);

// The characters trimmed around a word before it is read as a path; the
// trailing ones also include '.'.
std::string_view trim_path_word(std::string_view word);

// Unicode letters and digits.
bool is_letter_or_digit(char32_t c);

}  // namespace wendro::inject
