#pragma once
// Layout-keeping edits of a parsed TOML document.
//
// An edit is a list of splices (a byte range of the document's text and the
// text to put there), built against one parsed document and applied in one
// pass. Bytes outside the splices never change, so comments, blank lines, key
// order and the form of untouched values stay as the user wrote them.
#include <string>
#include <string_view>
#include <vector>

#include "wendro/core/result.hpp"
#include "wendro/toml/document.hpp"

namespace wendro::toml {

// ---- rendering of new values (the editor's default form) -------------------

// A bare key when every byte allows it, else a basic string.
std::string render_key(std::string_view key);
// A basic string in double quotes; quotes, backslashes and control characters
// escaped.
std::string render_string(std::string_view text);
// The shortest text that reads back to the same double, always with a decimal
// point or an exponent (0.15, 2.0, 1e+300), or inf, -inf, nan.
std::string render_float(double value);
// Any plain value: arrays as "[a, b]", tables as "{ k = v, ... }".
std::string render_value(const Value& value);

// ---- splices ------------------------------------------------------------------

struct Splice {
  Span range;        // bytes to replace; an empty range inserts
  std::string text;  // what goes in their place
};

// Applies the splices to `text`. They are sorted by the start of their range
// (stable, so insertions at one place keep their order, and go before a range
// replaced from that place); a range that starts
// before the previous one ends fails with "two edits write the same value".
Result<std::string> apply_splices(std::string_view text, std::vector<Splice> splices);

// Applies the splices to the document's text and parses the result.
Result<Document> apply_edits(const Document& doc, std::vector<Splice> splices);

// Replaces a value's own text; whitespace and a trailing comment around it stay.
Splice replace_value(const Value& value, std::string text);

// Gives a key (one part of a possibly dotted key) a new name.
Splice rename_key(const Entry& entry, std::string_view new_key);

// Adds `key = value_text` at the end of `table`: a new line after the table's
// last key line (with `leading`, whole comment lines ending in a line break,
// above it), or ", key = value" before the closing brace of an inline table.
// Dotted tables get the dotted prefix in front of the key. Fails for a table
// that has no text of its own (one only named on the way to a header).
Result<Splice> insert_entry(const Document& doc, const Value& table, std::string_view key,
                            std::string_view value_text, std::string_view leading = {});

// Removes the key-value pair `key` of `table` (a key whose value is a plain
// value or a dotted table made of such pairs): its line or lines together
// with the comment lines directly above them; in an inline table the pair and
// one neighbouring comma.
Result<Splice> remove_entry(const Document& doc, const Value& table, std::string_view key);

// The blank and comment lines directly above the line that starts at
// `line_begin`, up to the previous line of TOML.
Span leading_trivia(const Document& doc, std::size_t line_begin);

// The start of the line holding `offset`.
std::size_t line_begin_of(std::string_view text, std::size_t offset);

// The text of a key-value pair together with the blank and comment lines
// above it, each line ending in a line break: for copying a key into
// another document.
std::string entry_with_leading_lines(const Document& doc, const Entry& entry);

// A table written with a header ([a] or [[a]]): from the blank and comment
// lines above its header to the end of its last key line, including the
// sections of tables beneath it that follow it directly ([a.b] after [a]).
Result<Span> section_span(const Document& doc, const Value& table);

// Removes a table's whole section (see section_span).
Result<Splice> remove_section(const Document& doc, const Value& table);

// Inserts `text` (whole lines) right after the section of `table`.
Result<Splice> insert_after_section(const Document& doc, const Value& table, std::string_view text);

// Appends `text` (whole lines) at the end of the document, after a line break
// when the document does not end with one.
Splice append_lines(const Document& doc, std::string_view text);

}  // namespace wendro::toml
