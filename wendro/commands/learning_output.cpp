// The view of a learning outcome: what the command line prints and what a
// session's /learning answer shows.
#include <cmath>

#include <fmt/format.h>

#include "wendro/commands/learning.hpp"
#include "wendro/core/terminal.hpp"
#include "wendro/core/utf8.hpp"

namespace wendro::commands {

namespace {

using nlohmann::json;
using hooks::AnswerViewBody;
using hooks::SpanTone;
using hooks::ViewRowKind;
using hooks::ViewSpan;

// Returns a reference to a shared null when the value is no object or lacks the name, so lookups
// can be chained without checks in between. A reference to a found member lives only as long as
// `value`, so do not pass a temporary.
const json& outcome_member(const json& value, std::string_view name) {
  static const json missing;
  if (!value.is_object()) return missing;
  auto found = value.find(name);
  return found == value.end() ? missing : *found;
}

// The fallback replaces a missing member or one of another type, but not an empty string: a title
// of "" stays empty.
std::string text_of(const json& value, std::string_view name, std::string_view fallback = "") {
  const json& m = outcome_member(value, name);
  return m.is_string() ? m.get<std::string>() : std::string(fallback);
}

// Accepts signed integers too, since a JSON number built from a plain `int` is stored as signed.
// Negative numbers, fractions, text and missing members all count as 0, so 0 does not prove that
// the member was there.
std::uint64_t count_of(const json& value, std::string_view name) {
  const json& m = outcome_member(value, name);
  if (m.is_number_unsigned()) return m.get<std::uint64_t>();
  if (m.is_number_integer() && m.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(m.get<std::int64_t>());
  return 0;
}

std::uint64_t array_size(const json& value, std::string_view name) {
  const json& m = outcome_member(value, name);
  return m.is_array() ? m.size() : 0;
}

// Items that are not strings are left out along with their separator: `["a", 3, "b"]` gives `a,
// b`. A member that is no array gives an empty text, which callers take as nothing to show.
std::string join_json_strings(const json& value, std::string_view name) {
  const json& m = outcome_member(value, name);
  std::string out;
  if (!m.is_array()) return out;
  for (const json& item : m) {
    if (!item.is_string()) continue;
    if (!out.empty()) out += ", ";
    out += item.get<std::string>();
  }
  return out;
}

// The key is the label of a `pair` row; the other row kinds used here are pushed without one.
void push_row(AnswerViewBody& view, ViewRowKind kind, std::vector<ViewSpan> spans, std::optional<std::string> key = {}) {
  view.rows.push_back(hooks::ViewRow{kind, std::move(key), std::move(spans)});
}

void push_row_text(AnswerViewBody& view, ViewRowKind kind, std::string text, SpanTone tone) {
  push_row(view, kind, {ViewSpan{std::move(text), tone}});
}

// Counts Unicode scalars, not bytes, so no character is cut in half. A text of 80 stays whole; one
// of 81 becomes its first 79 and an ellipsis, which is 80 again.
std::string cut_display(const std::string& text) {
  if (utf8::count_scalars(text) <= 80) return text;
  return std::string(utf8::first_scalars(text, 79)) + "…";
}

// Builds the view from top to bottom: subtitle, storage totals, one block per lesson, page links
// and the command hint. An empty list ends early, after the totals, so those are shown even when a
// filter matches nothing.
void learning_list_form(AnswerViewBody& view, const json& data, std::string_view prefix) {
  const std::string role = text_of(data, "role", "?");
  const std::string project = text_of(data, "project", "?");
  const json& pattern = outcome_member(data, "pattern");
  view.subtitle = pattern.is_string() ? fmt::format("{}/{} · filter '{}'", role, project, pattern.get<std::string>())
                                      : fmt::format("{}/{}", role, project);
  // Without storage figures this is the shared null. The test below then leaves the row out, as
  // the counts would otherwise all read 0.
  const json& storage = outcome_member(data, "storage");
  if (data.is_object() && data.contains("storage")) {
    push_row_text(view, ViewRowKind::text,
             fmt::format("hot: {} item(s) / {} tok · cold: {} item(s) / {} tok · scope: {} local + {} global",
                         count_of(storage, "hot_items"), count_of(storage, "hot_tokens"),
                         count_of(storage, "cold_items"), count_of(storage, "cold_tokens"),
                         count_of(storage, "scoped_hot") + count_of(storage, "scoped_cold"),
                         count_of(storage, "global_hot") + count_of(storage, "global_cold")),
             SpanTone::muted);
  }
  // When the storage is missing this lookup goes through the null as well and finds no object, so
  // the types row is dropped without a test of its own.
  const json& by_type = outcome_member(storage, "by_type");
  if (by_type.is_object()) {
    std::vector<std::string> totals;
    for (const auto& [type, counts] : by_type.items())
      totals.push_back(fmt::format("{} {}/{}", type, count_of(counts, "hot"), count_of(counts, "cold")));
    if (!totals.empty())
      push_row_text(view, ViewRowKind::text, fmt::format("types hot/cold: {}", fmt::join(totals, " · ")), SpanTone::muted);
  }

  const json& lessons = outcome_member(data, "lessons");
  if (!lessons.is_array() || lessons.empty()) {
    push_row_text(view, ViewRowKind::line, "No lessons found.", SpanTone::warn);
    view.summary = "empty";
    return;
  }
  for (const json& row : lessons) {
    const json& imp = outcome_member(row, "importance");
    // An importance that is not a number, such as the null written for NaN, counts as 0.5 and so
    // shows as medium.
    const double importance = imp.is_number() ? imp.get<double>() : 0.5;
    std::vector<ViewSpan> heading{ViewSpan{fmt::format("#{} ", count_of(row, "index")), SpanTone::plain}};
    // The limits belong to the upper class: 0.7 is high, 0.4 is medium and 0.39 is low. The
    // shorter labels carry a trailing space so that all three are six characters wide and the text
    // after them lines up.
    if (importance >= 0.7)
      heading.push_back({"[high]", SpanTone::highlight});
    else
      heading.push_back({importance >= 0.4 ? "[med] " : "[low] ", SpanTone::muted});
    const std::string scope = text_of(row, "scope");
    if (scope == "global") heading.push_back({" (global)", SpanTone::accent});
    const std::string memory_type = text_of(row, "memory_type", "learning");
    heading.push_back({fmt::format(" ({})", memory_type), SpanTone::plain});
    push_row(view, ViewRowKind::section, std::move(heading));

    const std::string title = text_of(row, "title");
    // An `experience` is shown by its title when it has one; every other type, and an untitled
    // experience, is shown by its content.
    const std::string display = memory_type == "experience" && !title.empty() ? title : text_of(row, "content");
    push_row_text(view, ViewRowKind::text, cut_display(display), SpanTone::strong);

    // Collects only what has something to say, so a lesson without details gets no empty row and
    // the separator never stands at either end.
    std::vector<std::string> details;
    if (auto c = text_of(row, "confidence"); !c.empty()) details.push_back("confidence: " + c);
    if (auto t = join_json_strings(row, "tags"); !t.empty()) details.push_back("tags: " + t);
    // Ten characters are the date part of an ISO timestamp; the time of day is dropped to keep the
    // row short.
    if (auto c = text_of(row, "created"); !c.empty())
      details.push_back("created: " + std::string(utf8::first_scalars(c, 10)));
    if (auto o = text_of(row, "outcome"); !o.empty() && o != "unknown") details.push_back("outcome: " + o);
    if (auto n = array_size(row, "related"); n != 0) details.push_back(fmt::format("links: {}", n));
    if (auto n = array_size(row, "evidence"); n != 0) details.push_back(fmt::format("evidence: {}", n));
    if (!details.empty()) push_row_text(view, ViewRowKind::text, fmt::format("{}", fmt::join(details, " | ")), SpanTone::muted);
  }
  const json& page_member = outcome_member(data, "page");
  // Needed because `count_of` gives 0 both for a missing page and for a real 0. Only a missing or
  // unusable page becomes 1; a number that is there is shown as it stands.
  const bool page_counts = page_member.is_number_unsigned() ||
                          (page_member.is_number_integer() && page_member.get<std::int64_t>() >= 0);
  const std::uint64_t page = page_counts ? count_of(data, "page") : 1;
  const std::uint64_t total_pages = count_of(data, "total_pages");
  // A single page needs no links. On page 2 of 3 both `list 1` and `list 3` are offered, on the
  // first page only the next one and on the last only the previous one.
  if (total_pages >= 2) {
    std::vector<std::string> nav;
    if (page > 1) nav.push_back(fmt::format("{} list {}", prefix, page - 1));
    if (page < total_pages) nav.push_back(fmt::format("{} list {}", prefix, page + 1));
    push_row_text(view, ViewRowKind::line, fmt::format("Page {}/{}  {}", page, total_pages, fmt::join(nav, "  ")),
             SpanTone::muted);
  }
  push_row_text(view, ViewRowKind::line, fmt::format("{0} show <n> · {0} delete <n> · {0} clear", prefix), SpanTone::muted);
  // Counts all matches, not the rows of this page: page 3 with one row out of 31 still says 31.
  view.summary = fmt::format("{} lesson(s)", count_of(data, "total"));
}

// Shows the content uncut, one row for each display line, where the list form shortens it to a
// single row.
void learning_show_form(AnswerViewBody& view, const json& data) {
  view.subtitle = fmt::format("#{} · {} · {}", count_of(data, "index"), text_of(data, "memory_type", "learning"),
                              text_of(data, "title"));
  for (std::string& line : terminal::display_lines(text_of(data, "content")))
    push_row_text(view, ViewRowKind::text, std::move(line), SpanTone::plain);
  // Gathered before anything is pushed, so the `provenance` heading appears only when at least one
  // line follows it.
  std::vector<std::string> provenance;
  // Pairs the label with the member it is read from; they differ only for `file`, which reads
  // `path`. A null path counts as empty and is left out. An outcome of `unknown` is printed here,
  // although the list hides it.
  for (const auto& [label, name] : {std::pair{"outcome", "outcome"}, {"confidence", "confidence"},
                                    {"scope", "scope"}, {"file", "path"}})
    if (auto value = text_of(data, name); !value.empty()) provenance.push_back(fmt::format("{}: {}", label, value));
  for (const char* name : {"related", "evidence"})
    if (auto value = join_json_strings(data, name); !value.empty())
      provenance.push_back(fmt::format("{}: {}", name, value));
  if (!provenance.empty()) {
    push_row_text(view, ViewRowKind::section, "provenance", SpanTone::plain);
    for (std::string& line : provenance) push_row_text(view, ViewRowKind::text, std::move(line), SpanTone::muted);
  }
  view.summary = "memory inspected";
}

void learning_clear_form(AnswerViewBody& view, const json& data) {
  // With 0 deleted and 2 errors the view shows both rows and the summary `cleared 0`; only when
  // both are 0 does it say there was nothing to clear.
  const std::uint64_t deleted = count_of(data, "deleted");
  const std::uint64_t errors = array_size(data, "errors");
  // A clear whose deletions all failed still says so.
  if (deleted == 0 && errors == 0) {
    push_row_text(view, ViewRowKind::line, "No lessons to clear.", SpanTone::warn);
    view.summary = "empty";
    return;
  }
  // The trailing space in the key makes it as wide as `warnings`, so the values of the two rows
  // line up.
  push_row(view, ViewRowKind::pair, {ViewSpan{fmt::format("{} lesson(s)", deleted), SpanTone::good}}, "cleared ");
  if (errors > 0)
    push_row(view, ViewRowKind::pair, {ViewSpan{fmt::format("{} file(s) could not be removed", errors), SpanTone::warn}},
         "warnings");
  view.summary = fmt::format("cleared {}", deleted);
}

}  // namespace

// Picks the form by the `subcommand` text, so a new outcome needs a branch here or it gets no
// view. Members are read through the tolerant helpers above: a missing one gives a fallback text
// or 0 instead of an exception.
std::optional<hooks::AnswerViewBody> render_learning_output(const json& data, std::string_view prefix) {
  const json& subcommand = outcome_member(data, "subcommand");
  if (!subcommand.is_string()) return std::nullopt;
  const std::string form = subcommand.get<std::string>();
  AnswerViewBody view;
  view.title = std::string(prefix);
  if (form == "list") {
    learning_list_form(view, data, prefix);
  } else if (form == "show") {
    learning_show_form(view, data);
  } else if (form == "delete") {
    // The preview was taken before the file was removed, so it can still be shown. The ellipsis is
    // added whatever its length.
    push_row(view, ViewRowKind::pair,
         {ViewSpan{fmt::format("#{}: {}…", count_of(data, "index"), text_of(data, "content_preview")), SpanTone::good}},
         "deleted");
    view.summary = fmt::format("deleted #{}", count_of(data, "index"));
  } else if (form == "clear") {
    learning_clear_form(view, data);
  } else if (form == "error") {
    // An error has no rows: the status and the summary carry everything, and the title still tells
    // which command was called.
    view.status = hooks::ViewStatus::error;
    view.summary = text_of(data, "message", "unknown error");
  } else if (form == "evolution_list") {
    // The evolution forms put their own title in place of the prefix, so it reads the same
    // wherever the command was given.
    view.title = "/learning evolution";
    view.subtitle = fmt::format("{}/{}", text_of(data, "project", "?"), text_of(data, "domain", "?"));
    const json& records = outcome_member(data, "records");
    // Anything but an array counts as 0 and gives the warning row, and the guard below then keeps
    // the loop from walking over it.
    const std::uint64_t count = records.is_array() ? records.size() : 0;
    if (count == 0) push_row_text(view, ViewRowKind::line, "No matching evolved behavior.", SpanTone::warn);
    if (records.is_array())
      for (const json& record : records) {
        push_row_text(view, ViewRowKind::section,
                 fmt::format("{} · {} · {}", text_of(record, "name", "?"), text_of(record, "kind", "?"),
                             text_of(record, "state", "?")),
                 SpanTone::plain);
        push_row_text(view, ViewRowKind::text, text_of(record, "id", "?"), SpanTone::muted);
      }
    push_row_text(view, ViewRowKind::line, "/learning evolution show <id> · approve · reject · rollback", SpanTone::muted);
    view.summary = fmt::format("{} artifact(s)", count);
  } else if (form == "evolution_show") {
    view.title = "/learning evolution";
    const json& record = outcome_member(data, "record");
    view.subtitle = fmt::format("{} · {}", text_of(record, "name", "?"), text_of(record, "state", "?"));
    const json& artifact = outcome_member(data, "native_artifact");
    // An artifact that could not be read arrives as an empty text, so the form still names the
    // record and its state in the subtitle.
    if (artifact.is_string())
      for (std::string& line : terminal::display_lines(artifact.get<std::string>()))
        push_row_text(view, ViewRowKind::text, std::move(line), SpanTone::plain);
    view.summary = "artifact inspected";
  } else if (form == "evolution_action") {
    view.title = "/learning evolution";
    const json& record = outcome_member(data, "record");
    const std::string action = text_of(data, "action", "updated");
    // Serves the state changes and the start of a distilling alike. Approving a record named
    // `tidy` reads `approve: tidy -> trial` when its state is written as `trial`.
    push_row_text(view, ViewRowKind::text,
             fmt::format("{}: {} -> {}", action, text_of(record, "name", "?"), text_of(record, "state", "?")),
             SpanTone::good);
    view.summary = action;
  } else {
    // Drops the view begun above, so the caller gets nothing and not a view with only a title.
    return std::nullopt;
  }
  return view;
}

}  // namespace wendro::commands
