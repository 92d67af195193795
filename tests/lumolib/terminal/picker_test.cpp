/*
 * Runs the picker against an in-memory terminal and checks the exact bytes it draws. A test queues
 * input events, calls pick, and then reads the result together with the recorded frames. Frame 0
 * enters the alternate screen, the last one leaves it, and the drawn lists lie between, so
 * frames[1] is the screen before the first key. The tests at the end call the fuzzy scorer, the
 * input decoder and the control character filter directly, without a terminal.
 */
#include "lumolib/terminal/picker.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "lumolib/terminal/fuzzy.hpp"

namespace lumolib::terminal {
namespace {

using Key = KeyEvent::Key;

InputEvent press(Key k, char32_t ch = 0, bool ctrl = false) {
  InputEvent e;
  e.kind = InputEvent::Kind::Key;
  e.key.key = k;
  e.key.ch = ch;
  e.key.ctrl = ctrl;
  return e;
}
InputEvent ch(char32_t c) { return press(Key::Char, c); }
InputEvent ctrl(char32_t c) { return press(Key::Char, c, true); }

// A scripted terminal that records every frame it was asked to draw.
class FakeTerminal : public Terminal {
 public:
  // Taken from the front. Once the queue is empty, reads fail with "input closed", so a script
  // without a key that ends the picker gives an error instead of a hang.
  std::deque<InputEvent> events;
  WindowSize window{80, 24};
  std::vector<std::string> frames;  // what each flush sent
  std::string all;
  bool raw = false;
  int raw_switches = 0;
  bool fail_raw_on = false;
  bool fail_raw_off = false;
  bool fail_reads = false;
  int fail_flush_at = -1;  // the flush (0-based) that fails

  Status enable_raw_mode() override {
    if (fail_raw_on) return wendro::fail("not a terminal");
    raw = true;
    ++raw_switches;
    return {};
  }
  Status disable_raw_mode() override {
    if (fail_raw_off) return wendro::fail("cannot leave raw mode");
    raw = false;
    ++raw_switches;
    return {};
  }
  Status write(std::string_view bytes) override {
    pending_ += bytes;
    return {};
  }
  Status flush() override {
    // Before the push, the number of frames is the index of this flush. The failed flush records
    // an empty frame so that the index moves on; without it the restoring flush would fail too.
    if (int(frames.size()) == fail_flush_at) {
      frames.push_back("");
      pending_.clear();
      return wendro::fail("write failed");
    }
    frames.push_back(pending_);
    all += pending_;
    pending_.clear();
    return {};
  }
  Result<WindowSize> size() override { return window; }
  Result<InputEvent> read_event() override {
    if (fail_reads || events.empty()) return wendro::fail("input closed");
    auto e = events.front();
    events.pop_front();
    return e;
  }
  // The last drawn list (the frame before the final restoring one).
  std::string last_screen() const { return frames.size() >= 2 ? frames[frames.size() - 2] : ""; }

 private:
  std::string pending_;
};

Result<std::optional<size_t>> pick(FakeTerminal& t, const std::vector<std::string>& entries, size_t initial = 0,
                                   std::string_view header = "Choose a model") {
  return pick_in_terminal(t, header, entries, initial);
}

// Needs at least one frame, since front and back are undefined on an empty vector. It also expects
// the entering flush to have succeeded, because a failed one is recorded as an empty string.
void expect_restored(const FakeTerminal& t) {
  EXPECT_FALSE(t.raw);
  EXPECT_EQ(t.frames.back(), "\x1b[?25h\x1b[?1049l");
  EXPECT_EQ(t.frames.front(), "\x1b[?1049h\x1b[?25l");
}

TEST(Picker, EmptyListShowsNoMatchesAndEnterCancels) {
  FakeTerminal t;
  t.events = {press(Key::Enter)};
  auto r = pick(t, {});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  // Row 1 is the header, row 2 the query, row 3 is blank and the list starts on row 4. The last
  // escape puts the cursor back on row 2, column 3, just after the "> ".
  EXPECT_EQ(t.last_screen(),
            "\x1b[2J\x1b[1;1HChoose a model\r\n> \r\n\r\n  (no matches \u2014 Enter cancels)\r\n\x1b[?25h\x1b[2;3H");
  expect_restored(t);
}

TEST(Picker, DrawsTheListWithTheHighlightAndChoosesWithEnter) {
  FakeTerminal t;
  t.events = {press(Key::Down), press(Key::Enter)};
  auto r = pick(t, {"alpha", "beta", "gamma"});
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(**r, 1u);
  EXPECT_EQ(t.last_screen(),
            "\x1b[2J\x1b[1;1HChoose a model\r\n> \r\n\r\n  alpha\r\n\x1b[7m> beta\x1b[0m\r\n  gamma\r\n"
            "\x1b[?25h\x1b[2;3H");
}

TEST(Picker, InitialSelectionBeyondTheListIsClamped) {
  FakeTerminal t;
  t.events = {press(Key::Enter)};
  auto r = pick(t, {"a", "b", "c"}, 99);
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(**r, 2u);
  EXPECT_NE(t.frames[1].find("\x1b[7m> c\x1b[0m"), std::string::npos);
}

TEST(Picker, QueryWithoutMatchesThenBackToAll) {
  FakeTerminal t;
  t.events = {ch('z'), ch('z'), press(Key::Enter)};
  auto r = pick(t, {"alpha", "beta"});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_NE(t.last_screen().find("> zz\r\n\r\n  (no matches"), std::string::npos);

  FakeTerminal u;
  u.events = {ch('z'), press(Key::Backspace), press(Key::Enter)};
  r = pick(u, {"beta", "alpha"});
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(**r, 0u);
  EXPECT_NE(u.last_screen().find("\x1b[7m> beta\x1b[0m\r\n  alpha\r\n"), std::string::npos);
}

TEST(Picker, MatchesAreOrderedByScoreAndTiesKeepTheirOrder) {
  FakeTerminal t;
  t.events = {ch('a'), ch('b'), press(Key::Enter)};
  // The answer is an index into this list, not into the sorted rows: "ab" is drawn first but
  // returns 2. The names "zab-2" and "zab-1" stand in falling order, so a tie broken by text would
  // show.
  std::vector<std::string> entries = {"xaxb", "zab-2", "ab", "zab-1", "q"};
  auto r = pick(t, entries);
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(**r, 2u);  // "ab": at the start, in a run
  std::string screen = t.last_screen();
  size_t first = screen.find("zab-2"), second = screen.find("zab-1"), worst = screen.find("xaxb");
  EXPECT_LT(first, second);  // equal scores: the given order
  EXPECT_LT(second, worst);
  EXPECT_EQ(screen.find("  q\r\n"), std::string::npos);
}

TEST(Picker, ColouredEntriesMatchOnTheirPlainText) {
  FakeTerminal t;
  t.events = {ch('m'), press(Key::Enter)};
  // Each colour escape ends in m, so matching on the raw bytes would also find the third entry,
  // whose plain text is 32.
  std::vector<std::string> entries = {"\x1b[32mmodel-a\x1b[0m", "\x1b[31mmodel-b\x1b[0m", "\x1b[1m32\x1b[0m"};
  auto r = pick(t, entries);
  ASSERT_TRUE(r && r->has_value());
  std::string screen = t.last_screen();
  // The selected row is drawn from its plain text, as a colour reset inside it would end the
  // reverse video early; the other rows keep their colours.
  EXPECT_NE(screen.find("\x1b[7m> model-a\x1b[0m\r\n"), std::string::npos);
  EXPECT_NE(screen.find("  \x1b[31mmodel-b\x1b[0m\r\n"), std::string::npos);
  EXPECT_EQ(screen.find("32\x1b"), std::string::npos);  // "m" of the escape does not match
}

TEST(Picker, HeaderRowsCountWrappedAndEmptyLines) {
  FakeTerminal t;
  t.window = {10, 40};
  t.events = {ch(U'\u00e9'), press(Key::Esc)};
  // The bold escapes take no columns and the closing newline adds no row, so the header fills 4
  // rows and the query is on row 5. There the "> " and the é, two bytes but one column, put the
  // cursor at column 4.
  auto r = pick(t, {"a"}, 0, "\x1b[1m12345678901\x1b[0m\n\nabc\n");
  ASSERT_TRUE(r);
  // 11 characters on 10 columns: 2 rows; the empty line 1; "abc" 1.
  EXPECT_TRUE(t.last_screen().ends_with("\x1b[5;4H")) << t.last_screen();
}

TEST(Picker, SmallWindowShowsOneRowHoldingTheSelection) {
  FakeTerminal t;
  t.window = {80, 6};  // header 1 row: 6 - 1 - 4 = 1 visible row
  t.events = {press(Key::Down), press(Key::Down), press(Key::Up), press(Key::Enter)};
  auto r = pick(t, {"a", "b", "c", "d"});
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(**r, 1u);
  // Frames 1 to 4 select a, b, c and b. The pattern runs from the blank row to the escape that
  // shows the cursor, so it matches when the selected row is the sole row drawn.
  EXPECT_NE(t.frames[3].find("\r\n\r\n\x1b[7m> c\x1b[0m\r\n\x1b[?25h"), std::string::npos);
  EXPECT_NE(t.frames[4].find("\r\n\r\n\x1b[7m> b\x1b[0m\r\n\x1b[?25h"), std::string::npos);
  FakeTerminal tiny;
  tiny.window = {80, 2};
  tiny.events = {press(Key::Down), press(Key::Enter)};
  r = pick(tiny, {"a", "b", "c"});
  ASSERT_TRUE(r && r->has_value());
  EXPECT_NE(tiny.last_screen().find("\r\n\r\n\x1b[7m> b\x1b[0m\r\n\x1b[?25h"), std::string::npos);
}

TEST(Picker, EditingKeys) {
  struct Case {
    const char* name;
    std::vector<InputEvent> keys;
    std::string query;
    size_t cursor;
  };
  auto type = [](std::u32string_view text) {
    std::vector<InputEvent> out;
    for (char32_t c : text) out.push_back(ch(c));
    return out;
  };
  auto join = [](std::vector<InputEvent> a, std::vector<InputEvent> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // ctrl-w takes the trailing spaces and the word before them, which leaves "foo ". ctrl-u cuts
  // from the start to the cursor: two Lefts in "abcdef" put it at 4, so "abcd" goes and the cursor
  // lands on 0. ctrl-k cuts from the cursor to the end: Home and Right put it at 1, which leaves
  // "a".
  const Case cases[] = {
      {"ctrl-w", join(type(U"foo bar  "), {ctrl('w')}), "foo ", 4},
      {"ctrl-u mid", join(type(U"abcdef"), {press(Key::Left), press(Key::Left), ctrl('u')}), "ef", 0},
      {"ctrl-k", join(type(U"abcdef"), {press(Key::Home), press(Key::Right), ctrl('k')}), "a", 1},
      {"delete", join(type(U"abc"), {ctrl('a'), press(Key::Delete), press(Key::Delete)}), "c", 0},
      {"delete at end", join(type(U"abc"), {press(Key::Delete)}), "abc", 3},
      {"insert mid", join(type(U"ac"), {press(Key::Left), ch('b')}), "abc", 2},
      {"end", join(type(U"ab"), {press(Key::Home), ctrl('e')}), "ab", 2},
      {"bounds", join(type(U"a"), {press(Key::Right), press(Key::Left), press(Key::Left)}), "a", 0},
      {"backspace at 0", join(type(U"ab"), {press(Key::Home), press(Key::Backspace)}), "ab", 0},
      {"unicode", type(U"\u00fc\u4e2d"), "\u00fc\u4e2d", 2},
      {"ctrl letters do nothing", join(type(U"a"), {ctrl('x'), press(Key::Tab)}), "a", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTerminal t;
    t.events.assign(c.keys.begin(), c.keys.end());
    t.events.push_back(press(Key::Esc));
    ASSERT_TRUE(pick(t, {"x"}));
    std::string screen = t.last_screen();
    EXPECT_NE(screen.find("\r\n> " + c.query + "\r\n\r\n"), std::string::npos) << screen;
    // Terminal columns count from 1 and the "> " takes two, so cursor 0 is column 3.
    EXPECT_TRUE(screen.ends_with("\x1b[2;" + std::to_string(c.cursor + 3) + "H")) << screen;
  }
}

TEST(Picker, EditsResetTheSelectionButCursorMovesDoNot) {
  FakeTerminal t;
  t.events = {press(Key::Down), press(Key::Down), press(Key::Left), press(Key::Enter)};
  auto r = pick(t, {"a", "b", "c"});
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(**r, 2u);
  FakeTerminal u;
  // Typing x and deleting it leaves the query empty again, as it was after Down, but the selection
  // does not come back: the edits sent it to the first row.
  u.events = {press(Key::Down), ctrl('n'), ctrl('p'), ch('x'), press(Key::Backspace), press(Key::Enter)};
  r = pick(u, {"a", "b", "c"});
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(**r, 0u);
}

TEST(Picker, ReleasesAndOtherEventsChangeNothing) {
  FakeTerminal t;
  InputEvent release = ch('a');
  release.key.kind = KeyEvent::Kind::Release;
  InputEvent resize;
  resize.kind = InputEvent::Kind::Resize;
  t.events = {ch('a'), release, resize, press(Key::Esc)};
  ASSERT_TRUE(pick(t, {"a"}));
  // A release counted as a press would make the query aa. The highlighted row has an escape after
  // its a, so just the query row can match this text.
  EXPECT_NE(t.last_screen().find("> a\r\n"), std::string::npos);
}

TEST(Picker, CtrlCAndCtrlDCancelAndRestore) {
  for (char32_t key : {U'c', U'd'}) {
    FakeTerminal t;
    t.events = {ch('a'), ctrl(key)};
    auto r = pick(t, {"a"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "configure cancelled");
    expect_restored(t);
    EXPECT_EQ(t.raw_switches, 2);
  }
}

TEST(Picker, FailuresAreReturnedAfterRestoration) {
  {
    FakeTerminal t;
    t.window = {0, 24};
    auto r = pick(t, {"a"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "terminal width must be positive: this terminal reports a size of 0 \u00d7 24; set its size, for "
              "example with `stty cols 80 rows 24`, or run the command in a terminal window");
    expect_restored(t);
  }
  {
    FakeTerminal t;
    t.fail_reads = true;
    auto r = pick(t, {"a"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "input closed");
    expect_restored(t);
  }
  {
    FakeTerminal t;
    t.fail_raw_on = true;
    auto r = pick(t, {"a"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "not a terminal");
    // Raw mode comes first, so when it is refused nothing has been written and nothing has to be
    // undone on the screen.
    EXPECT_TRUE(t.frames.empty());
  }
  {
    FakeTerminal t;  // entering the alternate screen fails: still restored
    t.fail_flush_at = 0;
    auto r = pick(t, {"a"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "write failed");
    EXPECT_FALSE(t.raw);
  }
  {
    FakeTerminal t;  // a failed restoration replaces the choice
    t.events = {press(Key::Enter)};
    t.fail_raw_off = true;
    auto r = pick(t, {"a"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "cannot leave raw mode");
  }
  {
    FakeTerminal t;  // leaving the alternate screen fails first: that error wins
    t.events = {press(Key::Enter)};
    t.fail_raw_off = true;
    t.fail_flush_at = 2;
    auto r = pick(t, {"a"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "write failed");
  }
}

TEST(FuzzyScore, InOrderCaseInsensitiveWithBonuses) {
  // An empty query scores 0, which is a value and so a match; no match is an empty optional. The
  // EXPECT_TRUE lines below test for a value, not for a score above 0.
  EXPECT_EQ(fuzzy_score(U"", "anything"), 0);
  EXPECT_TRUE(fuzzy_score(U"gpt", "GPT-5"));
  EXPECT_TRUE(fuzzy_score(U"G5", "gpt-5"));
  EXPECT_TRUE(fuzzy_score(U"\u00dc", "\u00fcber"));
  EXPECT_FALSE(fuzzy_score(U"tpg", "gpt"));
  EXPECT_FALSE(fuzzy_score(U"gptx", "gpt"));
  // Word starts, case changes and runs beat scattered letters.
  EXPECT_GT(*fuzzy_score(U"cs", "claude-sonnet"), *fuzzy_score(U"cs", "abcxs"));
  EXPECT_GT(*fuzzy_score(U"ms", "myServer"), *fuzzy_score(U"ms", "mxxsx"));
  // In "s-o-n" each letter starts a word, yet the run in "sonnet" scores higher.
  EXPECT_GT(*fuzzy_score(U"son", "sonnet"), *fuzzy_score(U"son", "s-o-n"));
  EXPECT_EQ(*fuzzy_score(U"ab", "ab-1"), *fuzzy_score(U"ab", "ab-2"));
}

TEST(TerminalInput, DecodesKeys) {
  struct Case {
    std::string bytes;
    Key key;
    char32_t ch;
    bool ctrl;
    // Bytes the event took up, which may be fewer than were given: Esc followed by an arrow
    // sequence gives Esc with 1 used, and the arrow is left for the next call.
    size_t used;
  };
  // A control byte plus 0x60 is its letter: 0x03 becomes 0x63, c, and 0x17 becomes 0x77, w. The
  // byte of Enter, 0x0d, would be ctrl-m by that rule and is taken out of it.
  const Case cases[] = {
      {"\r", Key::Enter, 0, false, 1},
      {"\x7f", Key::Backspace, 0, false, 1},
      {"\x03", Key::Char, U'c', true, 1},
      {"\x04", Key::Char, U'd', true, 1},
      {"\x17", Key::Char, U'w', true, 1},
      {"a", Key::Char, U'a', false, 1},
      {"\xc3\xa9x", Key::Char, U'\u00e9', false, 2},
      {"\x1b[A", Key::Up, 0, false, 3},
      {"\x1bOB", Key::Down, 0, false, 3},
      {"\x1b[1;5C", Key::Right, 0, true, 6},
      {"\x1b[H", Key::Home, 0, false, 3},
      {"\x1b[4~", Key::End, 0, false, 4},
      {"\x1b[3~", Key::Delete, 0, false, 4},
      {"\x1b", Key::Esc, 0, false, 1},
      {"\x1bOA", Key::Up, 0, false, 3},
      // An Esc that starts no sequence is Esc alone; what follows is keys.
      {"\x1bstavrin", Key::Esc, 0, false, 1},
      {"\x1bxy", Key::Esc, 0, false, 1},
      {"\x1b\x1b[A", Key::Esc, 0, false, 1},
      {"\x1bOpenai", Key::Esc, 0, false, 1},
      {"\x1bO", Key::Esc, 0, false, 1},
      {"\x1b[\r", Key::Esc, 0, false, 1},
  };
  for (const auto& c : cases) {
    size_t used = 0;
    // true says that no more bytes belong to this burst, so a lone Esc can be decided. With false,
    // further down, the same byte gives no event, since an arrow key could still follow.
    auto e = decode_input(c.bytes, true, used);
    ASSERT_TRUE(e) << c.bytes;
    EXPECT_EQ(e->key.key, c.key) << c.bytes;
    EXPECT_EQ(e->key.ch, c.ch) << c.bytes;
    EXPECT_EQ(e->key.ctrl, c.ctrl) << c.bytes;
    EXPECT_EQ(used, c.used) << c.bytes;
  }
  size_t used = 0;
  EXPECT_FALSE(decode_input("\x1b", false, used));      // maybe the start of a sequence
  EXPECT_FALSE(decode_input("\x1b[1;", false, used));
  EXPECT_FALSE(decode_input("\xe4\xb8", false, used));  // half a character
  EXPECT_FALSE(decode_input("\x1bO", false, used));
  EXPECT_FALSE(decode_input("\x1bx", false, used));  // Alt+x, or Esc and more keys to come
  // Esc and one character alone in their burst: the character with Alt.
  for (std::string_view bytes : {"\x1bx", "\x1b\xc3\xa9"}) {
    auto alt = decode_input(bytes, true, used);
    ASSERT_TRUE(alt);
    EXPECT_EQ(alt->key.key, Key::Char);
    EXPECT_TRUE(alt->key.alt);
    EXPECT_EQ(used, bytes.size());
  }
  // A complete sequence that is no key becomes one Other event; read as Esc and text it would
  // close the picker.
  auto focus = decode_input("\x1b[I", true, used);
  ASSERT_TRUE(focus);
  EXPECT_EQ(focus->kind, InputEvent::Kind::Other);
}

TEST(StripControlCharacters, LeavesOnlyPrintableText) {
  EXPECT_EQ(strip_control_characters("model-\x1b[31mred\x1b[0m"), "model-red");
  // The literal is split because a hex escape takes in every hex digit after it, and e is one.
  EXPECT_EQ(strip_control_characters("a\rb\nc\td\x07" "e\x7f"), "abcde");
  EXPECT_EQ(strip_control_characters("x\xc2\x9b" "31my"), "x31my");  // C1 CSI
  EXPECT_EQ(strip_control_characters("caf\xc3\xa9 \xe4\xb8\xad"), "caf\xc3\xa9 \xe4\xb8\xad");
  EXPECT_EQ(strip_control_characters("bad\xff"), "bad\xef\xbf\xbd");
}

}  // namespace
}  // namespace lumolib::terminal
