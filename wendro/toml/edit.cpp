/*
 * Turns a wanted change to a parsed document into byte-range splices, then applies a batch of them
 * in one pass and parses the new text. The functions that build splices read the spans and
 * insertion points recorded by the parser and leave the document as it was, so the splices of one
 * batch must come from the same document. Line edits rest on two walks: upward over comment or
 * blank lines, and forward past the next line break. Section edits first put the tables with
 * headers in text order, because where a section ends depends on what follows it in the text.
 */
#include "wendro/toml/edit.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace wendro::toml {

namespace {

bool bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The line may still carry its break, so `\r` and `\n` count as blank here. An empty line is
// accepted, unlike in comment_line, which stops a walk at the first blank line.
bool blank_or_comment(std::string_view line) {
  std::size_t k = line.find_first_not_of(" \t\r\n");
  return k == std::string_view::npos || line[k] == '#';
}

bool comment_line(std::string_view line) {
  std::size_t k = line.find_first_not_of(" \t\r\n");
  return k != std::string_view::npos && line[k] == '#';
}

// The start of the previous line, for a line that starts at `begin` > 0.
std::size_t previous_line(std::string_view text, std::size_t begin) {
  // `begin - 1` is the break that ends the previous line, and line_begin_of searches strictly
  // before the offset it is given, so that break is not found again. In "a\nb\n" with begin 4, the
  // search starts at offset 2, finds the break at 1 and returns 2.
  return line_begin_of(text, begin - 1);
}

// Walks up from the line at `begin` while `keep` accepts the line above.
template <typename Keep>
std::size_t walk_up(std::string_view text, std::size_t begin, Keep keep) {
  while (begin > 0) {
    std::size_t prev = previous_line(text, begin);
    if (!keep(text.substr(prev, begin - prev))) break;
    begin = prev;
  }
  return begin;
}

// The end of the line holding `offset`, after its line break.
std::size_t line_end_of(std::string_view text, std::size_t offset) {
  // Searching from the end of a value also takes in whatever follows it on the line, such as a
  // trailing comment. A last line without a break ends at the end of the text.
  std::size_t lf = text.find('\n', offset);
  return lf == std::string_view::npos ? text.size() : lf + 1;
}

// Every table written with a header, with its path, in text order.
struct HeaderTable {
  std::vector<std::string> path;
  const Value* table;
};

// `path` is one shared buffer: each key is pushed before descending and popped afterwards, so it
// is back to its first state on return. Dotted and implicit tables are walked for headers beneath
// them but not listed. The elements of an array of tables are listed one by one under the same
// path. The stored pointers refer into the document's tree.
void collect_headers(const Value& table, std::vector<std::string>& path, std::vector<HeaderTable>& out) {
  for (const Entry& e : table.entries) {
    path.push_back(e.key);
    const Value& v = e.value;
    if (v.is_array_of_tables()) {
      for (const Value& item : v.items) {
        out.push_back({path, &item});
        collect_headers(item, path, out);
      }
    } else if (v.kind == Kind::table && v.form != TableForm::inline_table) {
      if (v.form == TableForm::header) out.push_back({path, &v});
      collect_headers(v, path, out);
    }
    path.pop_back();
  }
}

// The path must be strictly longer, so a second `[[a]]` does not count as lying beneath the first
// one, although their paths are equal.
bool has_prefix(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
  return path.size() > prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// Where a key-value pair's whole line starts and ends: the directly attached
// comment lines above it and the line break after it.
Span statement_lines(std::string_view text, Span statement) {
  // The upward walk takes comment lines but stops at a blank line, so a comment block set apart by
  // an empty line stays in the text.
  std::size_t begin = line_begin_of(text, statement.begin);
  begin = walk_up(text, begin, comment_line);
  return Span{begin, line_end_of(text, statement.end)};
}

// Gives the smallest range holding the key-value pairs of a table, descending into dotted tables,
// whose pairs may start and end elsewhere than their own entry says. Pairs at [10, 17) and [18,
// 25) give [10, 25). When there are no pairs, `end` stays 0 and `begin` is the largest size_t, so
// callers must test `end` before using the range.
Span covering_statements(const Value& table) {
  Span out{std::numeric_limits<std::size_t>::max(), 0};
  for (const Entry& e : table.entries) {
    Span s = e.statement;
    if (e.value.kind == Kind::table && e.value.form == TableForm::dotted) s = covering_statements(e.value);
    // Tables made by a header have an empty statement, and a dotted table without pairs reports
    // end 0; both would otherwise pull `begin` down to 0 or bring in its huge starting value.
    if (s.end == 0) continue;
    out.begin = std::min(out.begin, s.begin);
    out.end = std::max(out.end, s.end);
  }
  return out;
}

}  // namespace

std::string render_key(std::string_view key) {
  // all_of is true for an empty range, so the empty key needs its own test to be written as a
  // quoted `""`.
  bool bare = !key.empty() && std::all_of(key.begin(), key.end(), bare_key_char);
  return bare ? std::string(key) : render_string(key);
}

std::string render_string(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string render_float(double value) {
  // Not-a-number and the infinities are handled first, because their text has neither a point nor
  // an `e` and would get ".0" added below.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string out(buffer, end);
  // to_chars writes 2.0 as "2", which TOML would read back as an integer; the suffix keeps it a
  // float. Text such as "1e+300" already has an exponent and stays as it is.
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

std::string render_value(const Value& value) {
  switch (value.kind) {
    case Kind::string: return render_string(value.string);
    case Kind::integer: return value.integer.to_string();
    case Kind::floating: return render_float(value.floating);
    case Kind::boolean: return value.boolean ? "true" : "false";
    case Kind::offset_datetime:
    case Kind::local_datetime:
    case Kind::local_date:
    case Kind::local_time: return datetime_text(value.datetime, value.kind);
    case Kind::array: {
      std::string out = "[";
      for (std::size_t k = 0; k < value.items.size(); ++k) {
        if (k > 0) out += ", ";
        out += render_value(value.items[k]);
      }
      return out + "]";
    }
    case Kind::table: {
      if (value.entries.empty()) return "{}";
      std::string out = "{ ";
      for (std::size_t k = 0; k < value.entries.size(); ++k) {
        if (k > 0) out += ", ";
        // Nested tables are rendered by the same call, so a table that was written with dotted
        // keys or headers comes out here as an inline table.
        out += render_key(value.entries[k].key) + " = " + render_value(value.entries[k].value);
      }
      return out + " }";
    }
  }
  return {};
}

Result<std::string> apply_splices(std::string_view text, std::vector<Splice> splices) {
  std::stable_sort(splices.begin(), splices.end(),
                   [](const Splice& a, const Splice& b) {
                     // An insertion at the start of a replaced range goes before it.
                     if (a.range.begin != b.range.begin) return a.range.begin < b.range.begin;
                     return a.range.size() == 0 && b.range.size() != 0;
                   });
  for (std::size_t k = 0; k < splices.size(); ++k) {
    if (splices[k].range.end > text.size() || splices[k].range.begin > splices[k].range.end) {
      return fail("an edit points outside the text");
    }
    // Ranges may touch but not overlap. After a replacement of [3, 6), an insertion at 6 is
    // accepted, while one at 5 fails. Since the list is sorted, comparing neighbours is enough.
    if (k > 0 && splices[k].range.begin < splices[k - 1].range.end) return fail("two edits write the same value");
  }
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (const Splice& s : splices) {
    // `at` is the end of the source text already dealt with. The checks above guarantee that it is
    // not beyond the next range, so the length here cannot wrap around.
    out.append(text.substr(at, s.range.begin - at));
    out += s.text;
    at = s.range.end;
  }
  out.append(text.substr(at));
  return out;
}

// The result is a new document with its own tree, and `doc` keeps its old text and spans. Pointers
// and splices taken from `doc` do not describe the new one. If the edited text is not valid TOML,
// the parse error is returned instead.
Result<Document> apply_edits(const Document& doc, std::vector<Splice> splices) {
  auto text = apply_splices(doc.text(), std::move(splices));
  if (!text) return tl::unexpected(text.error());
  return Document::parse(std::move(*text));
}

Splice replace_value(const Value& value, std::string text) { return Splice{value.span, std::move(text)}; }

// The key's span includes its quotes, so old quotes go with the old name and the new name gets
// quotes just when it needs them.
Splice rename_key(const Entry& entry, std::string_view new_key) {
  return Splice{entry.key_span, render_key(new_key)};
}

std::size_t line_begin_of(std::string_view text, std::size_t offset) {
  // Without this return, `offset - 1` would wrap to the largest size_t and rfind would search the
  // whole text.
  if (offset == 0) return 0;
  std::size_t lf = text.rfind('\n', offset - 1);
  return lf == std::string_view::npos ? 0 : lf + 1;
}

Span leading_trivia(const Document& doc, std::size_t line_begin) {
  return Span{walk_up(doc.text(), line_begin, blank_or_comment), line_begin};
}

// The leading lines may include blank ones, unlike those taken by remove_entry. A pair on a last
// line without a break gets one, so the copy can be followed by other lines.
std::string entry_with_leading_lines(const Document& doc, const Entry& entry) {
  std::string_view text = doc.text();
  std::size_t begin = line_begin_of(text, entry.statement.begin);
  Span trivia = leading_trivia(doc, begin);
  std::size_t end = line_end_of(text, entry.statement.end);
  std::string out(text.substr(trivia.begin, end - trivia.begin));
  if (out.empty() || out.back() != '\n') out += doc.line_break();
  return out;
}

Result<Splice> insert_entry(const Document& doc, const Value& table, std::string_view key,
                            std::string_view value_text, std::string_view leading) {
  if (table.kind != Kind::table) return fail("only a table can take a new key");
  const std::string_view text = doc.text();
  std::string pair = render_key(key) + " = " + std::string(value_text);
  if (table.form == TableForm::inline_table) {
    std::size_t close = table.span.end - 1;
    // An empty table has its whole inside replaced, so `{   }` becomes `{ k = 1 }` and no comma is
    // written.
    if (table.entries.empty()) return Splice{Span{table.span.begin + 1, close}, " " + pair + " "};
    std::size_t at = close;
    while (at > table.span.begin + 1 && (text[at - 1] == ' ' || text[at - 1] == '\t')) --at;
    // `at` has moved back over the blanks before the brace, so the comma follows the last value
    // directly: `{ a = 1 }` becomes `{ a = 1, b = 2 }`, keeping the space before the brace.
    return Splice{Span{at, at}, ", " + pair};
  }
  if (table.form == TableForm::implicit || table.insert_at > text.size()) {
    return fail("the table has no text of its own to add a key to");
  }
  std::size_t at = table.insert_at;
  // A root key has to stand before the first header, since a pair after a header belongs to that
  // header's table.
  if (table.form == TableForm::root && covering_statements(table).end == 0) {
    // No key of its own yet: above the comment lines of the first header.
    at = leading_trivia(doc, line_begin_of(text, at)).begin;
    if (at == table.insert_at) at = line_begin_of(text, at);
  }
  std::string prefix;
  // Each part is rendered on its own, so a part that needs quotes gets them without swallowing the
  // dots. With the path a, b and the key c, the line starts `a.b.c = `.
  for (const std::string& part : table.dotted_path) prefix += render_key(part) + ".";
  std::string out;
  // A last line without a break would otherwise run into the new pair.
  if (at > 0 && text[at - 1] != '\n') out += doc.line_break();
  out += leading;
  if (!leading.empty() && leading.back() != '\n') out += doc.line_break();
  out += prefix + pair;
  out += doc.line_break();
  return Splice{Span{at, at}, std::move(out)};
}

Result<Splice> remove_entry(const Document& doc, const Value& table, std::string_view key) {
  const Entry* entry = table.find_entry(key);
  if (entry == nullptr) return fail(fmt::format("`{}` is not in the table", key));
  const std::string_view text = doc.text();
  Span statement = entry->statement;
  if (entry->value.kind == Kind::table && entry->value.form == TableForm::dotted) {
    statement = covering_statements(entry->value);
    // A dotted table is removable when its pairs stand on lines of their own in a row.
  } else if (statement.end == 0) {
    // Such a table has no statement range of its own; remove_section handles it through its
    // header.
    return fail(fmt::format("`{}` is a table with a header: remove its section", key));
  }
  if (statement.end == 0) return fail(fmt::format("`{}` has no text to remove", key));
  if (table.form == TableForm::inline_table) {
    std::size_t after = statement.end;
    while (after < table.span.end && (text[after] == ' ' || text[after] == '\t')) ++after;
    // With a pair after it, the comma and blanks behind go: removing a from `{ a = 1, b = 2 }`
    // leaves `{ b = 2 }`. For the last pair, the code below takes the comma in front instead, so
    // removing b leaves `{ a = 1 }`. A sole pair has no comma on either side and leaves `{ }`.
    if (text[after] == ',') {
      ++after;
      while (after < table.span.end && (text[after] == ' ' || text[after] == '\t')) ++after;
      return Splice{Span{statement.begin, after}, ""};
    }
    std::size_t before = statement.begin;
    while (before > table.span.begin + 1 && (text[before - 1] == ' ' || text[before - 1] == '\t')) --before;
    if (text[before - 1] == ',') --before;
    return Splice{Span{before, statement.end}, ""};
  }
  return Splice{statement_lines(text, statement), ""};
}

Result<Span> section_span(const Document& doc, const Value& table) {
  if (!(table.kind == Kind::table &&
        (table.form == TableForm::header || table.form == TableForm::array_element))) {
    return fail("only a table written with a header has a section");
  }
  std::vector<HeaderTable> headers;
  std::vector<std::string> path;
  collect_headers(doc.root(), path, headers);
  // The tree groups tables by key, not by place. With `[a]`, `[b]`, `[a.c]` in the text, the walk
  // yields a, a.c, b, while the section end needs the order a, b, a.c.
  std::sort(headers.begin(), headers.end(),
            [](const HeaderTable& a, const HeaderTable& b) { return a.table->span.begin < b.table->span.begin; });
  // The table is found by address, so `table` must be a reference into this document's tree; an
  // equal copy is refused.
  auto self = std::find_if(headers.begin(), headers.end(), [&](const HeaderTable& h) { return h.table == &table; });
  if (self == headers.end()) return fail("the table is not part of this document");
  std::size_t end = table.insert_at;
  // Stops at the first header that is not beneath this one. In the order `[a]`, `[b]`, `[a.c]`,
  // the section of a ends before `[b]`, and `[a.c]` stays outside it.
  for (auto next = self + 1; next != headers.end() && has_prefix(next->path, self->path); ++next) {
    end = next->table->insert_at;
  }
  const std::string_view text = doc.text();
  std::size_t begin = leading_trivia(doc, line_begin_of(text, table.span.begin)).begin;
  return Span{begin, end};
}

Result<Splice> remove_section(const Document& doc, const Value& table) {
  auto span = section_span(doc, table);
  if (!span) return tl::unexpected(span.error());
  return Splice{*span, ""};
}

Result<Splice> insert_after_section(const Document& doc, const Value& table, std::string_view text) {
  auto span = section_span(doc, table);
  if (!span) return tl::unexpected(span.error());
  std::string out;
  // The section may end at the end of a text that has no final line break; the inserted lines must
  // still start on a line of their own.
  if (span->end > 0 && doc.text()[span->end - 1] != '\n') out += doc.line_break();
  out += text;
  return Splice{Span{span->end, span->end}, std::move(out)};
}

Splice append_lines(const Document& doc, std::string_view text) {
  const std::string& all = doc.text();
  std::string out;
  if (!all.empty() && all.back() != '\n') out += doc.line_break();
  out += text;
  return Splice{Span{all.size(), all.size()}, std::move(out)};
}

}  // namespace wendro::toml
