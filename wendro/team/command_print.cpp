/*
 * Builds the text of an answer in full, then writes it to standard output in one call. The list
 * functions turn records into rows of cells and leave cleaning, measuring and padding to
 * `render_table`; when JSON is asked for, they pass the record to `pretty_json` and build no rows.
 * Colour is added after a line is laid out, so its escape codes do not count towards column
 * widths. A text that could not be built reaches `print_built` as an error, which is returned in
 * place of output.
 */
#include "wendro/team/command_print.hpp"

#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "wendro/core/terminal.hpp"
#include "wendro/core/utf8.hpp"

namespace wendro::team {

namespace {

// Counted in Unicode scalars, not bytes, and the ellipsis counts as one of them.
constexpr std::size_t kTitleLimit = 60;

// A record's compact JSON again as two-blank indented JSON, members in the
// record's order.
template <typename T>
Result<std::string> pretty_json(const T& record) {
  auto compact = codec::to_json_text(record);
  if (!compact) return fail(compact.error());
  // The last argument turns exceptions off, so text that does not parse gives a discarded value,
  // tested on the next line. `ordered_json` keeps the members as written, where the plain `json`
  // type would sort them by name.
  auto document = nlohmann::ordered_json::parse(*compact, nullptr, false);
  if (document.is_discarded()) return fail("the answer could not be written as JSON");
  // With `replace`, invalid UTF-8 in a string becomes the replacement character; the default
  // handler would throw here.
  return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// The first line of a title (a carriage return before its line feed dropped),
// cut to 59 characters and an ellipsis when it is longer than 60.
std::string title_cell(std::string_view title) {
  // With no line feed, `find` gives `npos` and `substr` keeps the whole title.
  std::string_view line = title.substr(0, title.find('\n'));
  // A line shorter than the title means a line feed was found, so a carriage return at the end
  // belongs to that line break. A title that merely ends in a carriage return keeps it here.
  if (line.size() < title.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (utf8::count_scalars(line) <= kTitleLimit) return std::string(line);
  return std::string(utf8::first_scalars(line, kTitleLimit - 1)) + "…";
}

Status write_out(const std::string& text) {
  // An empty text counts as success, since zero bytes are asked for and zero are written.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
    return fail("failed to write to standard output");
  return {};
}

Status print_built(const Result<std::string>& text) {
  if (!text) return fail(text.error());
  return write_out(*text);
}

}  // namespace

std::string format_table_row(const std::vector<std::string>& cells, const std::vector<std::size_t>& widths) {
  std::string line;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) line += "  ";
    line += cells[i];
    // A cell beyond the known widths gets width 0 and so no padding. With widths 4 and 2, the
    // cells `ab` and `c` give `ab`, two blanks of padding, the two-blank gap and `c`; the blank
    // that pads `c` is cut at the end.
    const std::size_t width = i < widths.size() ? widths[i] : 0;
    const std::size_t length = utf8::count_scalars(cells[i]);
    if (length < width) line.append(width - length, ' ');
  }
  return std::string(utf8::trim_space_end(line));
}

std::string render_table(bool color, const std::vector<std::string>& headers,
                         const std::vector<std::vector<std::string>>& rows, std::string_view empty_text) {
  if (rows.empty()) return terminal::paint_text(color, terminal::kDim, empty_text) + "\n";
  // Texts come from other people through the server: no control character
  // reaches the terminal.
  std::vector<std::vector<std::string>> shown;
  // Cells are cleaned before they are measured, so the widths fit the text that is really shown.
  for (const auto& row : rows) {
    auto& cells = shown.emplace_back();
    for (const std::string& cell : row) cells.push_back(utf8::replace_controls(cell));
  }
  std::vector<std::size_t> widths;
  // Headers set the starting widths, so a column is never narrower than its title; cells past the
  // last header are left out of the measuring.
  for (const std::string& header : headers) widths.push_back(utf8::count_scalars(header));
  for (const auto& row : shown)
    for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i)
      widths[i] = std::max<std::size_t>(widths[i], utf8::count_scalars(row[i]));
  std::string out = terminal::paint_text(color, terminal::kDim, format_table_row(headers, widths)) + "\n";
  for (const auto& row : shown) out += format_table_row(row, widths) + "\n";
  return out;
}

std::string text_or_dash(const std::optional<std::string>& text) { return text ? *text : std::string("-"); }

// These five cells follow the order of the key table's headers in `people_list_output`; change
// both together.
std::vector<std::string> key_table_row(const PersonView& person, const KeyView& key) {
  return {key.id, person.name, key.created, text_or_dash(key.last_used),
          key.revoked ? "revoked " + *key.revoked : std::string("active")};
}

Result<std::string> lesson_list_output(bool json, const LessonList& list, bool color) {
  // JSON carries the record's full titles; the cut made by `title_cell` applies to the table
  // alone.
  if (json) return pretty_json(list);
  std::vector<std::vector<std::string>> rows;
  for (const LessonView& lesson : list.lessons) {
    rows.push_back({lesson.id, std::string(team_lesson_scope_name(lesson.scope)), lesson.kind, title_cell(lesson.title),
                    text_or_dash(lesson.project), lesson.author ? lesson.author->name : std::string("-"),
                    std::to_string(lesson.use_count), std::to_string(lesson.flags)});
  }
  return render_table(color, {"ID", "SCOPE", "KIND", "TITLE", "PROJECT", "AUTHOR", "USED", "FLAGS"}, rows,
                      "No lessons.");
}

Result<std::string> rule_list_output(bool json, const RuleList& list, bool color) {
  if (json) return pretty_json(list);
  std::vector<std::vector<std::string>> rows;
  for (const RuleView& rule : list.rules) {
    // The eight cells must stay in the order of the headers below. Results are shown as pairs: 3
    // successes and 1 failure read `3/1`.
    rows.push_back({rule.id, rule.name, rule.kind, rule.state, text_or_dash(rule.project),
                    std::to_string(rule.trial_uses), fmt::format("{}/{}", rule.successes, rule.failures),
                    fmt::format("{}/{}", rule.control_successes, rule.control_failures)});
  }
  return render_table(color,
                      {"ID", "NAME", "KIND", "STATE", "PROJECT", "TRIALS", "APPLIED PASS/FAIL", "WITHHELD PASS/FAIL"},
                      rows, "No generated rules.");
}

Result<std::string> people_list_output(bool json, const PeopleList& list, bool color) {
  if (json) return pretty_json(list);
  std::vector<std::vector<std::string>> people;
  std::vector<std::vector<std::string>> keys;
  for (const PersonView& person : list.people) {
    // Revoked keys are left out of this count but still get a row in the key table: a person with
    // three keys, one of them revoked, shows 2 here and three rows there.
    std::size_t active = 0;
    for (const KeyView& key : person.keys) {
      if (!key.revoked) ++active;
      keys.push_back(key_table_row(person, key));
    }
    people.push_back({person.id, person.name, std::to_string(active), person.created});
  }
  return render_table(color, {"ID", "NAME", "ACTIVE KEYS", "ADDED"}, people, "Nobody is added yet.") + "\n" +
         terminal::paint_text(color, terminal::kBold, "Keys") + "\n" +
         render_table(color, {"KEY", "PERSON", "CREATED", "LAST USED", "STATE"}, keys, "No keys.");
}

Result<std::string> issued_key_json(const IssuedKey& issued) { return pretty_json(issued); }

// Three lines: who got the key, the key itself, and the notice that it is shown this once. The
// server's texts bypass `render_table` here, so each is cleaned of control characters on its own.
std::string format_issued_key(bool color, std::string_view verb, const IssuedKey& issued) {
  return fmt::format(
      "{} {} (person {}, key {}).\n{} {}\n{}\n", verb, utf8::replace_controls(issued.person.name),
      utf8::replace_controls(issued.person.id), utf8::replace_controls(issued.key_id),
      terminal::paint_text(color, terminal::kCyan, "Key:"), utf8::replace_controls(issued.key),
      terminal::paint_text(color, terminal::kYellow,
                           "This key is shown only now: the server keeps only its hash, so it cannot show it again."));
}

std::string team_success_output(bool json, bool color, std::string_view sentence) {
  // The JSON form is a fixed object and ignores the sentence, so scripts need not parse wording.
  if (json) return "{\"ok\":true}\n";
  return terminal::paint_text(color, terminal::kGreen, sentence) + "\n";
}

Status print_lesson_list(bool json, const LessonList& list, bool color) {
  return print_built(lesson_list_output(json, list, color));
}
Status print_rule_list(bool json, const RuleList& list, bool color) {
  return print_built(rule_list_output(json, list, color));
}
Status print_people_list(bool json, const PeopleList& list, bool color) {
  return print_built(people_list_output(json, list, color));
}
Status print_issued_key(bool json, bool color, std::string_view verb, const IssuedKey& issued) {
  // Only the JSON form can fail to build, so the plain text goes straight to `write_out`.
  if (json) return print_built(issued_key_json(issued));
  return write_out(format_issued_key(color, verb, issued));
}
Status print_team_success(bool json, bool color, std::string_view sentence) {
  return write_out(team_success_output(json, color, sentence));
}

}  // namespace wendro::team
