/*
 * Lets the user narrow a list by typing and choose one entry, on the alternate screen in raw mode.
 * Each turn of the loop filters and ranks the entries against the query, clamps the highlight,
 * asks for the window size, redraws the whole screen and waits for one event. A key changes the
 * query, the cursor or the highlight, or ends the loop with an outcome. The ranked list of a turn
 * serves both the drawing and the key that follows, so Enter picks what is highlighted on screen.
 */
#include "lumolib/terminal/picker.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lumolib/llm/text_helpers.hpp"
#include "lumolib/terminal/fuzzy.hpp"
#include "wendro/core/utf8.hpp"

namespace lumolib::terminal {

using wendro::Error;
using wendro::fail;

namespace {

// Text lines: split at "\n" (a "\r" before it goes too); no line after a
// final line break.
std::vector<std::string_view> text_lines(std::string_view text) {
  // The lines are views into `text`, which must outlive them. "a\n\nb\n" gives "a", "" and "b".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A terminal that reports no width (a serial line, a pseudo-terminal nobody
// sized): what it says and what to do.
std::string unsized_terminal_message(WindowSize size) {
  return fmt::format(
      "terminal width must be positive: this terminal reports a size of {} \u00d7 {}; set its size, for example "
      "with `stty cols 80 rows 24`, or run the command in a terminal window",
      size.columns, size.rows);
}

struct Match {
  // Index into the caller's list, not the ranked one; this is what the pick returns.
  size_t entry;
  int score;
};

struct Picker {
  Terminal& term;
  std::vector<std::string_view> header_lines;
  // Borrowed, like the text behind header_lines: the caller's strings must stay alive while the
  // picker runs.
  const std::vector<std::string>& entries;
  // The entries without escape sequences, index for index, so colour codes are neither matched nor
  // drawn in the highlighted row.
  std::vector<std::string> display;
  std::u32string query;
  // Counts characters of the query, not bytes, and stays within 0..query.size().
  size_t cursor = 0;
  // A position in the ranked matches, not in `entries`.
  size_t selection = 0;

  std::vector<Match> matches() const {
    std::vector<Match> out;
    for (size_t i = 0; i < display.size(); ++i) {
      if (query.empty()) {
        out.push_back({i, 0});
      } else if (auto score = fuzzy_score(query, display[i])) {
        out.push_back({i, *score});
      }
    }
    // Stable, so equal scores keep the caller's order; with an empty query all scores are 0 and
    // the list appears as given.
    std::stable_sort(out.begin(), out.end(), [](const Match& a, const Match& b) { return a.score > b.score; });
    return out;
  }

  Status draw(const std::vector<Match>& found, WindowSize size) {
    size_t header_rows = 0;
    for (auto line : header_lines) {
      size_t chars = std::max<size_t>(wendro::utf8::to_scalars(llm::strip_terminal_escapes(line)).size(), 1);
      // Rounds up to count wrapped rows: 100 characters in 80 columns give (100 + 79) / 80 = 2. An
      // empty line was raised to 1 character above, since it still takes a row.
      header_rows += (chars + size.columns - 1) / size.columns;
    }
    // The test comes before the subtraction because the sizes are unsigned and would wrap in a
    // small window; at least one entry is shown.
    size_t visible = size.rows > header_rows + 4 ? size.rows - header_rows - 4 : 1;
    // Scrolls just far enough to keep the highlight on the last visible row: with 24 rows and 2
    // header rows, 18 entries fit, and selection 20 starts the list at 3.
    size_t first = selection < visible ? 0 : selection - visible + 1;

    std::string out;
    out += clear_screen;
    out += move_cursor(0, 0);
    for (auto line : header_lines) {
      out += line;
      out += "\r\n";
    }
    out += "> " + wendro::utf8::encode(query) + "\r\n\r\n";
    if (found.empty()) {
      out += "  (no matches \u2014 Enter cancels)\r\n";
    } else {
      for (size_t k = first; k < found.size() && k < first + visible; ++k) {
        size_t entry = found[k].entry;
        // Drawn from the stripped text, because a reset sequence inside a coloured entry would end
        // the reverse video early.
        if (k == selection) out += "\x1b[7m> " + display[entry] + "\x1b[0m\r\n";
        else out += "  " + entries[entry] + "\r\n";
      }
    }
    out += show_cursor;
    // The query line is right below the header, so its 0-based row equals header_rows; the 2 skips
    // the "> " prompt.
    out += move_cursor(static_cast<uint32_t>(cursor + 2), static_cast<uint32_t>(header_rows));
    if (auto s = term.write(out); !s) return s;
    return term.flush();
  }

  // An edit reranks the list, so the old position may mean another entry; the highlight returns to
  // the best match.
  void edited() { selection = 0; }

  // The outcome once the pick ends; nothing while it goes on.
  std::optional<Result<std::optional<size_t>>> handle(const KeyEvent& k, const std::vector<Match>& found) {
    using Key = KeyEvent::Key;
    if (k.kind == KeyEvent::Kind::Release) return std::nullopt;
    // Ctrl combinations are settled before the plain keys, so an unassigned one is ignored instead
    // of being typed into the query.
    if (k.key == Key::Char && k.ctrl) {
      switch (k.ch) {
        case U'c':
        case U'd': return Result<std::optional<size_t>>(fail(std::string(picker_cancelled_message)));
        case U'p': return move_up();
        case U'n': return move_down(found);
        case U'a': cursor = 0; return std::nullopt;
        case U'e': cursor = query.size(); return std::nullopt;
        case U'u':
          query.erase(0, cursor);
          cursor = 0;
          edited();
          return std::nullopt;
        // Skips the spaces before the cursor, then the word before them: "foo bar " with the
        // cursor at 8 stops at 4 and leaves "foo ".
        case U'w': {
          size_t start = cursor;
          while (start > 0 && query[start - 1] == U' ') --start;
          while (start > 0 && query[start - 1] != U' ') --start;
          query.erase(start, cursor - start);
          cursor = start;
          edited();
          return std::nullopt;
        }
        case U'k':
          query.erase(cursor);
          edited();
          return std::nullopt;
        default: return std::nullopt;
      }
    }
    switch (k.key) {
      case Key::Enter:
        if (selection < found.size()) return Result<std::optional<size_t>>(found[selection].entry);
        // The outer optional now holds a value, which ends the loop, while the inner one is empty,
        // which means nothing was chosen.
        return Result<std::optional<size_t>>(std::nullopt);
      case Key::Esc: return Result<std::optional<size_t>>(std::nullopt);
      case Key::Up: return move_up();
      case Key::Down: return move_down(found);
      case Key::Left:
        if (cursor > 0) --cursor;
        return std::nullopt;
      case Key::Right:
        if (cursor < query.size()) ++cursor;
        return std::nullopt;
      case Key::Home: cursor = 0; return std::nullopt;
      case Key::End: cursor = query.size(); return std::nullopt;
      case Key::Backspace:
        if (cursor > 0) {
          query.erase(cursor - 1, 1);
          --cursor;
          edited();
        }
        return std::nullopt;
      case Key::Delete:
        if (cursor < query.size()) {
          query.erase(cursor, 1);
          edited();
        }
        return std::nullopt;
      case Key::Char:
        query.insert(query.begin() + static_cast<ptrdiff_t>(cursor), k.ch);
        ++cursor;
        edited();
        return std::nullopt;
      default: return std::nullopt;
    }
  }

  std::optional<Result<std::optional<size_t>>> move_up() {
    if (selection > 0) --selection;
    return std::nullopt;
  }
  std::optional<Result<std::optional<size_t>>> move_down(const std::vector<Match>& found) {
    // Adding 1 on the left avoids size() - 1, which would wrap on an empty list.
    if (selection + 1 < found.size()) ++selection;
    return std::nullopt;
  }

  Result<std::optional<size_t>> run() {
    for (;;) {
      auto found = matches();
      // The list may have shrunk since the last turn, and the caller's initial selection may lie
      // past its end.
      selection = found.empty() ? 0 : std::min(selection, found.size() - 1);
      auto size = term.size();
      if (!size) return fail(size.error());
      // draw divides by the column count, so zero must stop here.
      if (size->columns == 0) return fail(unsized_terminal_message(*size));
      if (auto s = draw(found, *size); !s) return fail(s.error());
      auto event = term.read_event();
      if (!event) return fail(event.error());
      // A resize needs no handling of its own: the next turn reads the size again and redraws.
      if (event->kind != InputEvent::Kind::Key) continue;
      if (auto outcome = handle(event->key, found)) return std::move(*outcome);
    }
  }
};

}  // namespace

Result<std::optional<size_t>> pick_in_terminal(Terminal& term, std::string_view header,
                                               const std::vector<std::string>& entries, size_t initial_selection) {
  Picker picker{term, text_lines(header), entries, {}, {}, 0, initial_selection};
  for (const auto& e : entries) picker.display.push_back(llm::strip_terminal_escapes(e));

  if (auto s = term.enable_raw_mode(); !s) return fail(s.error());
  Result<std::optional<size_t>> outcome;
  Status opened = term.write(enter_alternate_screen);
  if (opened) opened = term.write(hide_cursor);
  if (opened) opened = term.flush();
  outcome = opened ? picker.run() : Result<std::optional<size_t>>(fail(opened.error()));

  // Restore on every way out.
  Status screen = term.write(show_cursor);
  if (screen) screen = term.write(leave_alternate_screen);
  if (screen) screen = term.flush();
  Status raw = term.disable_raw_mode();
  if (!screen) return fail(screen.error());
  if (!raw) return fail(raw.error());
  return outcome;
}

Result<std::optional<size_t>> pick_in_terminal(std::string_view header, const std::vector<std::string>& entries,
                                               size_t initial_selection) {
  auto term = process_terminal();
  return pick_in_terminal(*term, header, entries, initial_selection);
}

std::string strip_control_characters(std::string_view text) {
  std::u32string out;
  // Whole sequences go first: dropping the Esc alone would leave the rest, such as "[31m", as
  // visible text. Testing decoded characters rather than bytes keeps UTF-8 continuation bytes from
  // being taken for the controls 0x80 to 0x9f.
  for (char32_t c : wendro::utf8::to_scalars(llm::strip_terminal_escapes(text))) {
    if (c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f)) continue;
    out.push_back(c);
  }
  return wendro::utf8::encode(out);
}

}  // namespace lumolib::terminal
